#pragma once

// A shallow check of a tool call's arguments against the tool's JSON-schema
// parameters, run before the call: required fields present, and each argument
// that the schema lists under "properties" of the JSON type it names. Only the
// top level is looked at; this is not a full JSON Schema validator. Pure;
// safe from any thread.

#include <nlohmann/json.hpp>

#include "lib/runtime/error.h"

namespace ostrel::gateway::loop::schema {

// The cause of every failed check.
inline constexpr Sentinel kErrInvalidParams{"invalid params"};

// OK when `arguments` (a decoded JSON object; null counts as empty) satisfy
// `schema` (null or a non-object means no schema: everything passes).
// Failures, all answering Is(err, kErrInvalidParams):
//   "invalid params: missing required field \"name\"" for the first name of
//   "required" (a list; non-text and empty elements ignored) that is absent;
//   "invalid params: field \"name\" expected string, got number" for an
//   argument whose property schema's "type" (a text) is "string", "boolean",
//   "number", "integer" (any number passes, fractions too), "array" or
//   "object" and does not match. Other types, a "type" that is not a text and
//   arguments not under "properties" accept every value. Which mismatch is
//   reported when there are several is not defined.
[[nodiscard]] Status ValidateParams(const nlohmann::json& schema, const nlohmann::json& arguments);

}  // namespace ostrel::gateway::loop::schema
