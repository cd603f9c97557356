/*
 * Turns the configuration records into JSON, names the states, and builds validation errors and
 * secret masks. The to_json overloads are found by nlohmann::json through argument-dependent
 * lookup, so a record nested in another, such as the definition in a ResolvedValue, is converted
 * by its own overload. ordered_json keeps insertion order, so the order of the assignments is the
 * order of the output.
 */
#include "server/config/store/records.h"

#include <algorithm>
#include <memory>

#include "lib/runtime/gotext.h"

namespace ostrel::config::store {
namespace {

// Shared by MaskSecret and IsMaskedSecret, which must agree on it for a produced mask to be
// recognised.
constexpr size_t kMaskMaxLength = 12;

std::string Timestamp(TimePoint t) { return FormatRFC3339Nano(t); }

}  // namespace

std::string_view ConfigStateName(ConfigState state) {
  switch (state) {
    case ConfigState::kNotSet: return "not_set";
    case ConfigState::kEnv: return "env";
    case ConfigState::kDB: return "db";
    case ConfigState::kDefault: return "default";
    case ConfigState::kMissing: return "missing";
    case ConfigState::kInvalid: return "invalid";
    case ConfigState::kDepMissing: return "dep_missing";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast. With no default
  // case in the switch, compilers can warn when a new state is not handled.
  return "not_set";
}

std::string ValidationError::Text() const {
  std::string text = "configstore: validation failed for ";
  text.append(key).append(": ").append(message);
  return text;
}

Error MakeValidationError(std::string key, std::string message) {
  auto detail = std::make_shared<const ValidationError>(std::move(key), std::move(message));
  const Error sentinel{kErrValidation};
  // Taken before the call because detail is moved there, and the order in which arguments are
  // evaluated is not fixed.
  std::string text = detail->Text();
  return Error::WithDetail(std::move(text), std::move(detail), &sentinel);
}

std::string MaskSecret(std::string_view text) {
  // Counts bytes, not characters: 5 bytes give 5 asterisks, 40 bytes give 12.
  return std::string(std::min(text.size(), kMaskMaxLength), '*');
}

bool IsMaskedSecret(std::string_view text) {
  // The empty text needs its own test, because find_first_not_of returns npos for it as well.
  // Twelve asterisks pass, thirteen do not.
  return !text.empty() && text.size() <= kMaskMaxLength && text.find_first_not_of('*') == std::string_view::npos;
}

void to_json(nlohmann::ordered_json& j, const DependsOnRule& r) {
  j = nlohmann::ordered_json::object();
  j["key"] = r.key;
  j["values"] = r.values;
}

void to_json(nlohmann::ordered_json& j, const Definition& d) {
  j = nlohmann::ordered_json::object();
  j["key"] = d.key;
  j["category"] = d.category;
  j["display_name"] = d.display_name;
  j["description"] = d.description;
  j["value_type"] = d.value_type;
  // Tests presence, not content, so a default of "" is still written, whereas an empty env_var
  // below is left out.
  if (d.default_value) j["default_value"] = *d.default_value;
  // Starts as an object so that a definition without rules shows {} and not null. The rules come
  // out in name order, as the map holds them.
  nlohmann::ordered_json rules = nlohmann::ordered_json::object();
  for (const auto& [name, rule] : d.validation) rules[name] = nlohmann::ordered_json(rule);
  j["validation"] = std::move(rules);
  if (!d.env_var.empty()) j["env_var"] = d.env_var;
  if (d.depends_on) j["depends_on"] = *d.depends_on;
  j["read_only"] = d.read_only;
  j["required"] = d.required;
  j["sort_order"] = d.sort_order;
  j["sensitive"] = d.sensitive;
  j["deprecated"] = d.deprecated;
  if (!d.deprecated_msg.empty()) j["deprecated_msg"] = d.deprecated_msg;
  j["created_at"] = Timestamp(d.created_at);
  j["updated_at"] = Timestamp(d.updated_at);
}

void to_json(nlohmann::ordered_json& j, const Value& v) {
  j = nlohmann::ordered_json::object();
  j["key"] = v.key;
  j["value"] = v.value;
  j["version"] = v.version;
  j["updated_by"] = v.updated_by;
  if (!v.reason.empty()) j["reason"] = v.reason;
  j["created_at"] = Timestamp(v.created_at);
  j["updated_at"] = Timestamp(v.updated_at);
}

void to_json(nlohmann::ordered_json& j, const ChangeRecord& c) {
  j = nlohmann::ordered_json::object();
  j["id"] = c.id;
  j["key"] = c.key;
  // An old value of "" is written; only an absent one is left out.
  if (c.old_value) j["old_value"] = *c.old_value;
  j["new_value"] = c.new_value;
  j["version"] = c.version;
  j["changed_by"] = c.changed_by;
  if (!c.reason.empty()) j["reason"] = c.reason;
  if (c.old_version) j["old_version"] = *c.old_version;
  j["change_source"] = c.change_source;
  j["created_at"] = Timestamp(c.created_at);
}

void to_json(nlohmann::ordered_json& j, const ResolvedValue& r) {
  j = nlohmann::ordered_json::object();
  j["definition"] = r.definition;
  j["effective_value"] = r.effective_value;
  j["state"] = std::string(ConfigStateName(r.state));
  j["source"] = r.source;
  // Version 0 means there is no stored row, since stored versions start at 1.
  if (r.version != 0) j["version"] = r.version;
  if (!r.error.empty()) j["error"] = r.error;
}

void to_json(nlohmann::ordered_json& j, const SetItem& s) {
  j = nlohmann::ordered_json::object();
  j["key"] = s.key;
  j["value"] = s.value;
  if (!s.reason.empty()) j["reason"] = s.reason;
  if (!s.updated_by.empty()) j["updated_by"] = s.updated_by;
}

void to_json(nlohmann::ordered_json& j, const ValidationError& e) {
  j = nlohmann::ordered_json::object();
  j["key"] = e.key;
  j["message"] = e.message;
}

}  // namespace ostrel::config::store
