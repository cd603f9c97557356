/*
 * Checks the arguments in two passes and returns at the first failure: required names first, then
 * the types of the arguments actually given. Schema parts of an unexpected shape are skipped, not
 * reported, so a malformed schema lets more through. Failures from both passes are built by one
 * helper, which gives them the same sentinel and prefix.
 */
#include "server/gateway/loop/schema/schema.h"

#include <optional>
#include <string>
#include <string_view>

#include "lib/runtime/gotext.h"

namespace ostrel::gateway::loop::schema {
namespace {

// The type error's text, or nullopt when `value` fits `type`.
std::optional<std::string> TypeMismatch(std::string_view type, const nlohmann::json& value) {
  std::string_view expected;
  bool ok = true;
  if (type == "string") {
    expected = "string";
    ok = value.is_string();
  } else if (type == "boolean") {
    expected = "boolean";
    ok = value.is_boolean();
  } else if (type == "number" || type == "integer") {
    // "integer" is checked as loosely as "number": 1.5 passes.
    expected = "number";
    ok = value.is_number();
  } else if (type == "array") {
    expected = "array";
    ok = value.is_array();
  } else if (type == "object") {
    expected = "object";
    ok = value.is_object();
  } else {
    return std::nullopt;  // "null" and unknown types accept everything
  }
  if (ok) return std::nullopt;
  std::string text = "expected ";
  // For type "integer" and the value "5" in quotes, the text is "expected number, got string".
  text.append(expected).append(", got ").append(value.type_name());
  return text;
}

Error Invalid(std::string detail) {
  // This is the sentinel of the schema namespace, a different object from the loop's constant of
  // the same name.
  return Error::FromSentinel(kErrInvalidParams,
                             std::string(kErrInvalidParams.text()) + ": " + detail);
}

}  // namespace

Status ValidateParams(const nlohmann::json& schema, const nlohmann::json& arguments) {
  if (!schema.is_object()) return OkStatus();
  static const nlohmann::json kNoArguments = nlohmann::json::object();
  // Anything but an object is treated as having no fields; an array would otherwise be walked
  // below under the keys "0", "1" and so on.
  const nlohmann::json& args = arguments.is_object() ? arguments : kNoArguments;

  if (auto it = schema.find("required"); it != schema.end() && it->is_array()) {
    for (const nlohmann::json& name : *it) {
      if (!name.is_string()) continue;
      const std::string& field = name.get_ref<const std::string&>();
      if (field.empty()) continue;
      // Presence is enough here: a required field given as null passes, and fails later only if
      // its listed type rejects null.
      if (!args.contains(field)) return Fail(Invalid("missing required field " + Quote(field)));
    }
  }

  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return OkStatus();
  // Walking the arguments, not the properties, means an absent optional field is never an error.
  for (const auto& [name, value] : args.items()) {
    auto prop = props->find(name);
    if (prop == props->end() || !prop->is_object()) continue;
    auto type = prop->find("type");
    if (type == prop->end() || !type->is_string()) continue;
    if (std::optional<std::string> mismatch =
            TypeMismatch(type->get_ref<const std::string&>(), value)) {
      return Fail(Invalid("field " + Quote(name) + " " + *mismatch));
    }
  }
  return OkStatus();
}

}  // namespace ostrel::gateway::loop::schema
