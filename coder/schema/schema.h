#pragma once

// Parameter schemas of the coding agent's tools: building the JSON Schema
// document a tool advertises (`Object`), checking that a text can serve as
// such a schema (`ValidateSchemaObject`) and testing a call's arguments
// against one (`ValidateArgs`). The argument test is deliberately shallow:
// required names and the scalar types string, boolean and integer. Pure
// functions, safe from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/error.h"

namespace ostrel::coder::schema {

// The meta-schema every document built here names under "$schema".
inline constexpr std::string_view kDraft202012 = "https://json-schema.org/draft/2020-12/schema";

// One parameter. JSON keys, in this order: "type" (always), "description"
// (left out when empty), "default" (left out only when absent: 0 and false
// are written), "enum" (left out when empty).
struct Property {
  std::string type;
  std::string description;
  std::optional<nlohmann::json> default_value;
  std::vector<std::string> enum_values;
};

// The schema document: {"$schema", "properties", "required", "type":"object"}
// as compact JSON, top-level keys and property names in sorted order,
// "required" left out when `required` is empty.
std::string Object(const std::map<std::string, Property>& properties,
                   const std::vector<std::string>& required);

// Whether `raw` can be a tool's parameter schema. Errors: "parameters schema
// is required" (empty text); "parameters must be valid JSON: <cause>" (not a
// JSON object, or a "type" that is not a string); "parameters schema must have
// type \"object\" (got \"<type>\")". {} and null pass.
[[nodiscard]] Status ValidateSchemaObject(std::string_view raw);

// Tests the raw call arguments `args` against `schema_text`. An empty schema
// accepts anything. Errors: "invalid schema: <cause>"; "invalid JSON: <cause>"
// (arguments that are not a JSON object; null counts as an empty object);
// "missing required parameter \"<name>\"" for the first missing name in list
// order; "parameter \"<name>\" must be a string|a boolean|an integer" for a
// declared scalar of the wrong kind (null passes; an integer may carry a
// fraction). Undeclared arguments, other types and enums are not tested.
[[nodiscard]] Status ValidateArgs(std::string_view schema_text, std::string_view args);

// The kind of a JSON value in the words a decoding error uses: "null", "bool",
// "string", "array", "object" or "number".
std::string_view KindName(const nlohmann::json& v);

}  // namespace ostrel::coder::schema
