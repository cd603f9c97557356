/*
 * Writes parameter schemas as JSON text, and reads such text back to check a schema or a call's
 * arguments. Both checks parse through ParseJson, which returns errors as values, and name
 * mismatched kinds with KindName. ValidateArgs decodes the schema afresh on each call and keeps
 * nothing between calls. ValidateSchemaObject looks no deeper than the top-level "type", so a
 * schema such as {"properties":[]} passes it and still fails the stricter decoding in
 * ValidateArgs.
 */
#include "coder/schema/schema.h"

#include "lib/runtime/gotext.h"
#include "lib/runtime/json.h"

namespace ostrel::coder::schema {
namespace {


// Valid text is parsed once. Text that fails is parsed a second time, just to obtain the library's
// message for the error.
Result<nlohmann::json> ParseJson(std::string_view text) {
  nlohmann::json v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) {
    // Empty or blank text gets a fixed message here instead of the library's wording.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Fail("unexpected end of JSON input");
    }
    // The library's own messages need exceptions; the non-throwing parse is
    // only the quick path.
    try {
      nlohmann::json again = nlohmann::json::parse(text);
      (void)again;
    } catch (const nlohmann::json::exception& e) {
      return Fail(std::string(e.what()));
    }
    // Reached only if the second parse accepts what the first refused; it keeps a discarded value
    // from being returned as a document.
    return Fail("invalid JSON");
  }
  return v;
}

// A text member of a decoded record: absent and null leave it empty.
Status TextField(const nlohmann::json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return OkStatus();
  // For {"type":5} the error reads: cannot unmarshal number into field "type" of type string. The
  // output string is left untouched in that case.
  if (!it->is_string()) {
    return Fail("cannot unmarshal " + std::string(KindName(*it)) + " into field " + Quote(key) +
                " of type string");
  }
  *out = it->get<std::string>();
  return OkStatus();
}

// The parts of a schema that decoding keeps. A default one declares and requires nothing, so it
// accepts any argument object.
struct ParsedSchema {
  std::string type;
  std::map<std::string, Property> properties;
  std::vector<std::string> required;
};

Result<ParsedSchema> DecodeSchema(std::string_view text) {
  Result<nlohmann::json> doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  ParsedSchema s;
  // A null schema decodes to the default ParsedSchema, the same as {}.
  if (doc->is_null()) return s;
  if (!doc->is_object()) return Fail("cannot unmarshal " + std::string(KindName(*doc)) + " into a schema object");
  if (auto st = TextField(*doc, "type", &s.type); !st) return Fail(st.error());
  if (auto it = doc->find("properties"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) {
      return Fail("cannot unmarshal " + std::string(KindName(*it)) + " into field \"properties\" of type object");
    }
    for (const auto& [name, value] : it->items()) {
      Property p;
      if (value.is_null()) {
        // A null property still counts as declared but has an empty type, so ValidateArgs lets any
        // value through for it.
        s.properties.emplace(name, std::move(p));
        continue;
      }
      if (!value.is_object()) {
        return Fail("cannot unmarshal " + std::string(KindName(value)) + " into property " + Quote(name));
      }
      if (auto st = TextField(value, "type", &p.type); !st) return Fail(st.error());
      if (auto st = TextField(value, "description", &p.description); !st) return Fail(st.error());
      // Enum values are decoded but not compared with arguments. Their shape still matters:
      // "enum":[1,2] makes the whole schema invalid, because each item has to be a string.
      if (auto e = value.find("enum"); e != value.end() && !e->is_null()) {
        if (!e->is_array()) return Fail("cannot unmarshal " + std::string(KindName(*e)) + " into field \"enum\" of type array");
        for (const nlohmann::json& item : *e) {
          if (!item.is_string()) {
            return Fail("cannot unmarshal " + std::string(KindName(item)) + " into field \"enum\" of type string");
          }
          p.enum_values.push_back(item.get<std::string>());
        }
      }
      s.properties.emplace(name, std::move(p));
    }
  }
  if (auto it = doc->find("required"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) {
      return Fail("cannot unmarshal " + std::string(KindName(*it)) + " into field \"required\" of type array");
    }
    for (const nlohmann::json& item : *it) {
      if (!item.is_string()) {
        return Fail("cannot unmarshal " + std::string(KindName(item)) + " into field \"required\" of type string");
      }
      s.required.push_back(item.get<std::string>());
    }
  }
  return s;
}

}  // namespace

std::string_view KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    // Signed, unsigned and floating-point values are separate kinds in the library; all of them
    // are reported as "number".
    default:
      return "number";
  }
}

// ordered_json writes keys in the order they are inserted, so the order of the assignments below
// is the order in the output.
std::string Object(const std::map<std::string, Property>& properties,
                   const std::vector<std::string>& required) {
  nlohmann::ordered_json props = nlohmann::ordered_json::object();
  for (const auto& [name, p] : properties) {  // std::map: sorted names
    nlohmann::ordered_json prop = nlohmann::ordered_json::object();
    prop["type"] = p.type;
    if (!p.description.empty()) prop["description"] = p.description;
    // The default is held as plain json while the document is ordered_json; dumping and parsing
    // again converts between the two types.
    if (p.default_value) prop["default"] = nlohmann::ordered_json::parse(p.default_value->dump());
    if (!p.enum_values.empty()) prop["enum"] = p.enum_values;
    props[name] = std::move(prop);
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // These keys are inserted in alphabetical order by hand. A new top-level key has to go in at its
  // sorted place to keep the documented order.
  doc["$schema"] = kDraft202012;
  doc["properties"] = std::move(props);
  if (!required.empty()) doc["required"] = required;
  doc["type"] = "object";
  return json::MarshalOrdered(doc);
}

Status ValidateSchemaObject(std::string_view raw) {
  if (raw.empty()) return Fail("parameters schema is required");
  Result<nlohmann::json> doc = ParseJson(raw);
  std::string type;
  // A wrong kind and a bad "type" are folded into doc as errors, so that they share the one
  // "parameters must be valid JSON" prefix with parse failures.
  if (doc && !doc->is_null() && !doc->is_object()) {
    doc = Fail("cannot unmarshal " + std::string(KindName(*doc)) + " into a schema object");
  }
  if (doc && doc->is_object()) {
    if (auto st = TextField(*doc, "type", &type); !st) doc = Fail(st.error());
  }
  if (!doc) return Fail(Wrap(doc.error(), "parameters must be valid JSON"));
  // A missing "type" passes, since it leaves the string empty; {"type":"array"} is refused.
  if (!type.empty() && type != "object") {
    return Fail("parameters schema must have type \"object\" (got " + Quote(type) + ")");
  }
  return OkStatus();
}

Status ValidateArgs(std::string_view schema_text, std::string_view args) {
  // Returns before the arguments are parsed, so without a schema even text that is not JSON is
  // accepted.
  if (schema_text.empty()) return OkStatus();
  Result<ParsedSchema> schema = DecodeSchema(schema_text);
  if (!schema) return Fail(Wrap(schema.error(), "invalid schema"));

  Result<nlohmann::json> parsed = ParseJson(args);
  if (parsed && !parsed->is_null() && !parsed->is_object()) {
    parsed = Fail("cannot unmarshal " + std::string(KindName(*parsed)) + " into an object");
  }
  if (!parsed) return Fail(Wrap(parsed.error(), "invalid JSON"));
  const nlohmann::json empty = nlohmann::json::object();
  // obj refers to either empty or the parsed value without copying, so both must live until the
  // loops are done.
  const nlohmann::json& obj = parsed->is_null() ? empty : *parsed;

  for (const std::string& name : schema->required) {
    // Only presence counts here: {"path":null} satisfies a required "path", and the type loop then
    // skips the null.
    if (!obj.contains(name)) return Fail("missing required parameter " + Quote(name));
  }
  // The library's default object type iterates in key order, so when several arguments have the
  // wrong type, the first by name is reported, whatever their order in the call.
  for (const auto& [name, value] : obj.items()) {
    auto prop = schema->properties.find(name);
    if (prop == schema->properties.end() || value.is_null()) continue;
    const std::string& type = prop->second.type;
    if (type == "string" && !value.is_string()) {
      return Fail("parameter " + Quote(name) + " must be a string");
    }
    if (type == "boolean" && !value.is_boolean()) {
      return Fail("parameter " + Quote(name) + " must be a boolean");
    }
    if (type == "integer" && !value.is_number()) {
      return Fail("parameter " + Quote(name) + " must be an integer");
    }
  }
  return OkStatus();
}

}  // namespace ostrel::coder::schema
