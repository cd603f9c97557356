/*
 * Turns a plugin's "config" JSON into a ConfigSchema and back, and checks both schemas and the
 * values entered for them. Decoding settles only the JSON shape and stops at the first wrong type;
 * ValidateConfigSchema then judges the meaning and collects the problems it finds.
 * ValidateConfigValues and CheckConfigRequired both skip properties that EvaluateShowWhen hides,
 * but only the latter fills in defaults first. The member tables drive both the decoder and
 * ConfigSchemaKeys, whereas EncodeConfigSchema spells its member names out, so a new member has to
 * be added there by hand as well.
 */
#include "server/plugin/config_schema.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>

#include <re2/re2.h>

#include "lib/runtime/gotext.h"
#include "lib/runtime/json.h"
#include "server/plugin/plugin_internal.h"

namespace ostrel::plugin {
namespace {

using Json = nlohmann::json;

const std::set<std::string, std::less<>>& ValidTypes() {
  // Allocated once and never deleted, so a call made while the process shuts down still finds the
  // set.
  static const auto* types = new std::set<std::string, std::less<>>{
      "string", "secret", "boolean", "integer", "number", "select"};
  return *types;
}

Error FieldError(std::string_view where, std::string_view want, const Json& got) {
  return Error("field " + Quote(where) + ": expected " + std::string(want) + ", got " +
               std::string(JsonTypeName(got)));
}

// Reads obj[key] into `out` when present and not null; wrong types fail.
Status ReadString(const Json& obj, std::string_view key, std::string& out, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return OkStatus();
  if (!it->is_string()) return Fail(FieldError(std::string(where) + std::string(key), "string", *it));
  out = it->get<std::string>();
  return OkStatus();
}
Status ReadBool(const Json& obj, std::string_view key, bool& out, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return OkStatus();
  if (!it->is_boolean()) return Fail(FieldError(std::string(where) + std::string(key), "boolean", *it));
  out = it->get<bool>();
  return OkStatus();
}
Status ReadFloat(const Json& obj, std::string_view key, std::optional<double>& out,
                 std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return OkStatus();
  if (!it->is_number()) return Fail(FieldError(std::string(where) + std::string(key), "number", *it));
  out = it->get<double>();
  return OkStatus();
}
Status ReadInt(const Json& obj, std::string_view key, std::optional<int64_t>& out,
               std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return OkStatus();
  // Looks at how the number is stored, not at its value: 5 is accepted, but 5.0 is a float and
  // fails. CheckValueType is more lenient with an "integer" property's value.
  if (!it->is_number_integer()) {
    return Fail(FieldError(std::string(where) + std::string(key), "integer", *it));
  }
  out = it->get<int64_t>();
  return OkStatus();
}
// Folds a null member into a missing one, so a default, eq or neq written as null is the same as
// none at all. The value is returned as a copy and does not depend on `obj`.
std::optional<Json> NonNull(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return *it;
}

// The schema's members, by kind; ConfigSchemaKeys lists them, so a member
// read here is one the plugin guide names.
constexpr std::string_view kPropertiesMember = "properties";
constexpr std::string_view kGroupsMember = "groups";
// Each entry pairs a JSON member name with the field it fills. The decoder loops over the table
// and writes through the member pointer, so adding an entry here extends both decoding and
// ConfigSchemaKeys.
constexpr std::pair<std::string_view, std::string PropertyDef::*> kPropertyText[] = {
    {"key", &PropertyDef::key},         {"type", &PropertyDef::type},
    {"label", &PropertyDef::label},     {"description", &PropertyDef::description},
    {"placeholder", &PropertyDef::placeholder}, {"group", &PropertyDef::group},
    {"pattern", &PropertyDef::pattern},
};
constexpr std::pair<std::string_view, bool PropertyDef::*> kPropertyFlags[] = {{"required", &PropertyDef::required}};
constexpr std::string_view kDefaultMember = "default";
constexpr std::pair<std::string_view, std::optional<double> PropertyDef::*> kPropertyNumbers[] = {
    {"min", &PropertyDef::min}, {"max", &PropertyDef::max}};
constexpr std::pair<std::string_view, std::optional<int64_t> PropertyDef::*> kPropertyCounts[] = {
    {"min_length", &PropertyDef::min_length}, {"max_length", &PropertyDef::max_length}};
constexpr std::string_view kShowWhenMember = "show_when";
constexpr std::pair<std::string_view, std::optional<Json> ShowWhen::*> kShowWhenValues[] = {
    {"eq", &ShowWhen::eq}, {"neq", &ShowWhen::neq}};
constexpr std::string_view kShowWhenKey = "key";
constexpr std::string_view kShowWhenIn = "in";
constexpr std::string_view kOptionsMember = "options";
constexpr std::pair<std::string_view, std::string ConfigOption::*> kOptionText[] = {
    {"value", &ConfigOption::value}, {"label", &ConfigOption::label}};
constexpr std::pair<std::string_view, std::string GroupDef::*> kGroupText[] = {
    {"key", &GroupDef::key}, {"label", &GroupDef::label}};
constexpr std::pair<std::string_view, bool GroupDef::*> kGroupFlags[] = {{"collapsed", &GroupDef::collapsed}};

Result<ShowWhen> DecodeShowWhen(const Json& j, const std::string& where) {
  if (!j.is_object()) return Fail(FieldError(where, "object", j));
  ShowWhen sw;
  if (auto st = ReadString(j, kShowWhenKey, sw.key, where + "."); !st) return Fail(st.error());
  for (auto [key, member] : kShowWhenValues) sw.*member = NonNull(j, key);
  if (auto it = j.find(kShowWhenIn); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(FieldError(where + ".in", "array", *it));
    // Null entries are kept here, unlike a null eq or neq. EqualAny treats two nulls as equal, so
    // a null in the list matches a property that has no value.
    for (const Json& x : *it) sw.in.push_back(x);
  }
  return sw;
}

// Gives up at the first member of the wrong type, and the caller then drops the whole schema. An
// unknown type name or a limit on the wrong kind of property still decodes, since only
// ValidateConfigSchema looks at those.
Result<PropertyDef> DecodeProperty(const Json& j, const std::string& where) {
  if (!j.is_object()) return Fail(FieldError(where, "object", j));
  PropertyDef p;
  const std::string w = where + ".";
  for (auto [key, member] : kPropertyText) {
    if (auto st = ReadString(j, key, p.*member, w); !st) return Fail(st.error());
  }
  for (auto [key, member] : kPropertyFlags) {
    if (auto st = ReadBool(j, key, p.*member, w); !st) return Fail(st.error());
  }
  p.default_value = NonNull(j, kDefaultMember);
  for (auto [key, member] : kPropertyNumbers) {
    if (auto st = ReadFloat(j, key, p.*member, w); !st) return Fail(st.error());
  }
  for (auto [key, member] : kPropertyCounts) {
    if (auto st = ReadInt(j, key, p.*member, w); !st) return Fail(st.error());
  }
  if (auto it = j.find(kShowWhenMember); it != j.end() && !it->is_null()) {
    auto sw = DecodeShowWhen(*it, w + "show_when");
    if (!sw) return Fail(sw.error());
    p.show_when = std::move(*sw);
  }
  if (auto it = j.find(kOptionsMember); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(FieldError(w + "options", "array", *it));
    for (const Json& o : *it) {
      if (!o.is_object()) return Fail(FieldError(w + "options", "object", o));
      ConfigOption opt;
      for (auto [key, member] : kOptionText) {
        if (auto st = ReadString(o, key, opt.*member, w + "options."); !st) return Fail(st.error());
      }
      p.options.push_back(std::move(opt));
    }
  }
  return p;
}

std::string Prefix(size_t i) { return "properties[" + std::to_string(i) + "]"; }

// Tells "no value" from a real one: a missing key and a null are both no value, while false, 0 and
// an empty string count as values and satisfy `required`.
bool HasValue(const ConfigValues& values, const std::string& key) {
  auto it = values.find(key);
  return it != values.end() && !it->second.is_null();
}

}  // namespace

const std::vector<std::string>& ConfigSchemaKeys() {
  // Built on the first call, with the language guaranteeing a single initialization even when
  // threads race, and never freed. The order follows the tables and is not the order in which a
  // manifest has to write its members.
  static const auto* keys = [] {
    auto* k = new std::vector<std::string>();
    const std::string prop = std::string(kPropertiesMember) + "[].";
    // Works for any of the tables, because it uses the name of each pair and ignores the member
    // pointer. With the prefix "properties[]." and the entry "min" it adds "properties[].min".
    auto add = [&](const std::string& prefix, const auto& members) {
      for (const auto& [key, member] : members) k->push_back(prefix + std::string(key));
    };
    add(prop, kPropertyText);
    add(prop, kPropertyFlags);
    k->push_back(prop + std::string(kDefaultMember));
    add(prop, kPropertyNumbers);
    add(prop, kPropertyCounts);
    const std::string when = prop + std::string(kShowWhenMember) + ".";
    k->push_back(when + std::string(kShowWhenKey));
    add(when, kShowWhenValues);
    k->push_back(when + std::string(kShowWhenIn));
    add(prop + std::string(kOptionsMember) + "[].", kOptionText);
    const std::string group = std::string(kGroupsMember) + "[].";
    add(group, kGroupText);
    add(group, kGroupFlags);
    return k;
  }();
  return *keys;
}

// A missing or null "properties" gives an empty list and still succeeds here. ValidateConfigSchema
// is what reports a schema without properties.
Result<ConfigSchema> DecodeConfigSchema(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(FieldError("config", "object", j));
  ConfigSchema schema;
  if (auto it = j.find(kPropertiesMember); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(FieldError("config.properties", "array", *it));
    for (size_t i = 0; i < it->size(); ++i) {
      auto p = DecodeProperty((*it)[i], "config.properties[" + std::to_string(i) + "]");
      if (!p) return Fail(p.error());
      schema.properties.push_back(std::move(*p));
    }
  }
  if (auto it = j.find(kGroupsMember); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(FieldError("config.groups", "array", *it));
    for (const Json& g : *it) {
      if (!g.is_object()) return Fail(FieldError("config.groups", "object", g));
      GroupDef group;
      for (auto [key, member] : kGroupText) {
        if (auto st = ReadString(g, key, group.*member, "config.groups."); !st) return Fail(st.error());
      }
      for (auto [key, member] : kGroupFlags) {
        if (auto st = ReadBool(g, key, group.*member, "config.groups."); !st) return Fail(st.error());
      }
      schema.groups.push_back(std::move(group));
    }
  }
  return schema;
}

nlohmann::json EncodeConfigSchema(const ConfigSchema& schema) {
  Json props = Json::array();
  for (const PropertyDef& p : schema.properties) {
    // Key, type and label are written even when empty, and so are an option's value and label. The
    // other members appear only when they differ from what the decoder would assume for a missing
    // one, so leaving them out loses nothing on the way back.
    Json j = {{"key", p.key}, {"type", p.type}, {"label", p.label}};
    if (!p.description.empty()) j["description"] = p.description;
    if (p.required) j["required"] = true;
    if (p.default_value) j["default"] = *p.default_value;
    if (!p.placeholder.empty()) j["placeholder"] = p.placeholder;
    if (!p.group.empty()) j["group"] = p.group;
    if (p.show_when) {
      Json sw = {{"key", p.show_when->key}};
      if (p.show_when->eq) sw["eq"] = *p.show_when->eq;
      // An empty list is left out because EvaluateShowWhen treats it as no condition.
      if (!p.show_when->in.empty()) sw["in"] = p.show_when->in;
      if (p.show_when->neq) sw["neq"] = *p.show_when->neq;
      j["show_when"] = std::move(sw);
    }
    if (p.min) j["min"] = *p.min;
    if (p.max) j["max"] = *p.max;
    if (p.min_length) j["min_length"] = *p.min_length;
    if (p.max_length) j["max_length"] = *p.max_length;
    if (!p.pattern.empty()) j["pattern"] = p.pattern;
    if (!p.options.empty()) {
      Json opts = Json::array();
      for (const ConfigOption& o : p.options) opts.push_back({{"value", o.value}, {"label", o.label}});
      j["options"] = std::move(opts);
    }
    props.push_back(std::move(j));
  }
  Json out = {{"properties", std::move(props)}};
  if (!schema.groups.empty()) {
    Json groups = Json::array();
    for (const GroupDef& g : schema.groups) {
      Json j = {{"key", g.key}, {"label", g.label}};
      if (g.collapsed) j["collapsed"] = true;
      groups.push_back(std::move(j));
    }
    out["groups"] = std::move(groups);
  }
  return out;
}

std::string FormatFloat(double d) {
  // NaN and the infinities go first, because their text has no exponent for the split below to
  // find.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // The shortest digits that read back exactly, then laid out as %v does.
  char buf[64];
  // The shortest exact scientific form of a double needs about 24 characters, so the buffer cannot
  // overflow and the result's error code is not looked at.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // "-1.5e-05" form: mantissa, 'e', exponent
  const size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  const int exp = std::stoi(sci.substr(e + 1));
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.erase(0, 1);
  // The digits without their point, which the branches below place again from the exponent. For
  // 12.5 the text is "1.25e+01", giving digits "125" and exponent 1.
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string out = negative ? "-" : "";
  // Exponent form: 0.000015 has digits "15" and exponent -5 and becomes "1.5e-05", while 1234567
  // has exponent 6 and becomes "1.234567e+06". A single digit gets no point, so a million is
  // "1e+06".
  if (exp < -4 || exp >= 21 || (exp >= 6)) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[8];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return out + ebuf;
  }
  // Exponents -4 to -1: 0.00015 has digits "15" and exponent -4, so three zeros follow the point.
  if (exp < 0) return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  const size_t int_len = static_cast<size_t>(exp) + 1;
  // Pads whole numbers whose trailing zeros the shortest form dropped: 1200 has digits "12" and
  // exponent 3, so int_len is 4 and two zeros are added. Otherwise the point goes after int_len
  // digits, as in "12" and "5" for 12.5.
  if (digits.size() <= int_len) return out + digits + std::string(int_len - digits.size(), '0');
  return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

std::string FormatValue(const nlohmann::json& value) {
  switch (value.type()) {
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(value.get<int64_t>());
    // Kept apart from the signed case, so that values above the int64_t maximum print in full.
    case Json::value_t::number_unsigned: return std::to_string(value.get<uint64_t>());
    case Json::value_t::number_float: return FormatFloat(value.get<double>());
    case Json::value_t::null: return "<nil>";
    default: return json::MarshalGo(value);  // lists and objects: their JSON text
  }
}

Status CheckValueType(const std::string& type, const nlohmann::json& value) {
  if (type == "number") {
    if (!value.is_number()) return Fail("must be a number");
  } else if (type == "integer") {
    // A float with no fraction counts as whole: 3.0 passes and 3.5 does not. The isfinite test is
    // needed because an infinity equals its own truncation.
    const bool whole = value.is_number_integer() ||
                       (value.is_number_float() && std::isfinite(value.get<double>()) &&
                        value.get<double>() == std::trunc(value.get<double>()));
    if (!whole) return Fail("must be an integer");
  } else if (type == "string" || type == "secret" || type == "select") {
    if (!value.is_string()) return Fail("must be a string");
  } else if (type == "boolean") {
    if (!value.is_boolean()) return Fail("must be a boolean");
  }
  return OkStatus();
}

double ToFloat64(const nlohmann::json& value) {
  return value.is_number() ? value.get<double>() : 0;
}

bool EqualAny(const nlohmann::json& a, const nlohmann::json& b) {
  // Nulls are settled before the text comparison, since FormatValue turns null into "<nil>" and a
  // null would otherwise equal a string with that very text.
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  return FormatValue(a) == FormatValue(b);
}

std::vector<ConfigValidationError> ValidateConfigSchema(const ConfigSchema& schema) {
  // Returns at once with a single problem that has no key, so the groups are not looked at in this
  // case.
  if (schema.properties.empty()) return {{"", "config schema must have at least one property"}};
  std::set<std::string> groups;
  for (const GroupDef& g : schema.groups) groups.insert(g.key);
  std::vector<ConfigValidationError> problems;
  std::set<std::string> seen;
  for (size_t i = 0; i < schema.properties.size(); ++i) {
    const PropertyDef& p = schema.properties[i];
    const std::string P = Prefix(i);
    auto add = [&](std::string message) { problems.push_back({p.key, std::move(message)}); };
    if (seen.contains(p.key)) add(P + ": duplicate key " + Quote(p.key));
    // Inserted before the type check, so a property with an invalid type can still be named by a
    // later show_when without causing a second problem there.
    seen.insert(p.key);
    if (p.key.empty()) problems.push_back({"", P + ": key is required"});
    if (!ValidTypes().contains(p.type)) {
      add(P + ": invalid type " + Quote(p.type));
      // The checks below depend on the type, so with an unknown one they would only add misleading
      // follow-up problems.
      continue;
    }
    if (p.type == "select" && p.options.empty()) add(P + ": select type requires options");
    if (p.type != "select" && !p.options.empty()) add(P + ": options only allowed for select type");
    if (p.default_value) {
      if (auto st = CheckValueType(p.type, *p.default_value); !st) {
        add(P + ": default " + st.error().message());
      } else if (p.type == "select" && p.default_value->is_string()) {
        const std::string d = p.default_value->get<std::string>();
        bool found = false;
        for (const ConfigOption& o : p.options) found = found || o.value == d;
        if (!found) add(P + ": default " + Quote(d) + " not in options");
      }
    }
    const bool numeric = p.type == "integer" || p.type == "number";
    const bool textual = p.type == "string" || p.type == "secret";
    if ((p.min || p.max) && !numeric) add(P + ": min/max only allowed for integer/number");
    if ((p.min_length || p.max_length) && !textual) {
      add(P + ": min_length/max_length only allowed for string/secret");
    }
    if (!p.pattern.empty()) {
      if (p.type != "string") add(P + ": pattern only allowed for string type");
      // Compiled whatever the property's type, so a bad pattern on a "secret" is reported twice:
      // once as not allowed there and once as invalid. Quiet keeps RE2 from logging the failure,
      // which is reported through `add` instead.
      RE2 re(p.pattern, RE2::Quiet);
      if (!re.ok()) add(P + ": invalid pattern: " + re.error());
    }
    // `seen` holds the earlier keys and by now this property's own key too, hence the separate
    // test against p.key. Allowing only earlier keys means that conditions cannot form a cycle.
    if (p.show_when && (!seen.contains(p.show_when->key) || p.show_when->key == p.key)) {
      add(P + ": show_when references unknown or forward key " + Quote(p.show_when->key));
    }
    if (!p.group.empty() && !groups.contains(p.group)) {
      add(P + ": group " + Quote(p.group) + " not declared in groups");
    }
  }
  return problems;
}

bool EvaluateShowWhen(const ShowWhen& cond, const ConfigValues& values) {
  // A key without an entry is compared as null. So eq "on" hides the property while the other one
  // is unset, and neq "on" shows it.
  Json v = nullptr;
  if (auto it = values.find(cond.key); it != values.end()) v = it->second;
  // The first comparison present decides alone, in the order eq, in, neq; they are not combined.
  // With both eq and neq set, neq is never looked at.
  if (cond.eq) return EqualAny(v, *cond.eq);
  if (!cond.in.empty()) {
    for (const Json& x : cond.in) {
      if (EqualAny(v, x)) return true;
    }
    return false;
  }
  if (cond.neq) return !EqualAny(v, *cond.neq);
  // A condition with no comparison at all hides nothing.
  return true;
}

std::vector<ConfigValidationError> ValidateConfigValues(const ConfigSchema& schema,
                                                        const ConfigValues& values) {
  std::vector<ConfigValidationError> errors;
  for (const PropertyDef& p : schema.properties) {
    // The condition sees just the values passed in, without defaults. A caller that wants defaults
    // to count has to fill them in beforehand.
    if (p.show_when && !EvaluateShowWhen(*p.show_when, values)) continue;
    if (!HasValue(values, p.key)) {
      if (p.required) errors.push_back({p.key, "required"});
      continue;
    }
    // HasValue has just found the key, so at() cannot throw.
    const Json& v = values.at(p.key);
    if (auto st = CheckValueType(p.type, v); !st) {
      errors.push_back({p.key, st.error().message()});
      // The checks below read the value as the type declared, and get_ref would throw on a value
      // that is not a string.
      continue;
    }
    if (p.type == "string" || p.type == "secret") {
      // Cast to signed to match the limits. A negative min_length then never fails, where an
      // unsigned comparison would turn it into a huge number.
      const auto len = static_cast<int64_t>(v.get_ref<const std::string&>().size());
      if (p.min_length && len < *p.min_length) {
        errors.push_back({p.key, "must be at least " + std::to_string(*p.min_length) + " characters"});
      }
      if (p.max_length && len > *p.max_length) {
        errors.push_back({p.key, "must be at most " + std::to_string(*p.max_length) + " characters"});
      }
      if (p.type == "string" && !p.pattern.empty()) {
        RE2 re(p.pattern, RE2::Quiet);
        // A pattern that does not compile is skipped, as ValidateConfigSchema already reports it.
        // PartialMatch accepts a match anywhere, so "[a-z]+" passes "1a2"; a pattern for the whole
        // text needs ^ and $.
        if (re.ok() && !RE2::PartialMatch(v.get_ref<const std::string&>(), re)) {
          errors.push_back({p.key, "must match pattern " + Quote(p.pattern)});
        }
      }
    } else if (p.type == "select") {
      bool found = false;
      // Only an option's value is accepted, not its label. The type check has ensured that v is a
      // string, so EqualAny compares the two texts exactly.
      for (const ConfigOption& o : p.options) found = found || EqualAny(v, Json(o.value));
      if (!found) errors.push_back({p.key, "must be one of the allowed options"});
    } else if (p.type == "integer" || p.type == "number") {
      const double x = ToFloat64(v);
      // Both limits are inclusive: with min 1 and max 5, the value 5 passes and 5.5 gives "must be
      // <= 5".
      if (p.min && x < *p.min) errors.push_back({p.key, "must be >= " + FormatFloat(*p.min)});
      if (p.max && x > *p.max) errors.push_back({p.key, "must be <= " + FormatFloat(*p.max)});
    }
  }
  return errors;
}

// Answers yes or no and stops at the first gap without naming the property; ValidateConfigValues
// gives the details per field. Types and limits are not checked here.
Status CheckConfigRequired(const ConfigSchema& schema, const ConfigValues& values) {
  ConfigValues completed = values;
  for (const PropertyDef& p : schema.properties) {
    // Only an absent key takes the default. A key present with null stays null, so a required
    // property with default "a" still fails when its value is an explicit null.
    if (p.default_value && !completed.contains(p.key)) completed[p.key] = *p.default_value;
  }
  // A second loop, so that the conditions are evaluated with the defaults already in place. If
  // "mode" defaults to "custom", a required property shown when mode is "custom" is demanded even
  // when the caller set no mode.
  for (const PropertyDef& p : schema.properties) {
    if (!p.required) continue;
    if (p.show_when && !EvaluateShowWhen(*p.show_when, completed)) continue;
    if (!HasValue(completed, p.key)) return Fail(kErrConfigRequired);
  }
  return OkStatus();
}

}  // namespace ostrel::plugin
