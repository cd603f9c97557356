#pragma once

// The configuration form a plugin's manifest may declare under "config":
// typed properties with labels, defaults, limits, choices, groups and
// show-when conditions, and the checks on a schema and on a set of values.
// Values are a map from key to JSON value; a key present with null counts as
// having no value. Pure functions, safe from any thread.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/error.h"

namespace ostrel::plugin {

// CheckConfigRequired: a required, shown property has no value.
inline constexpr Sentinel kErrConfigRequired{"plugin: configuration required"};

struct ShowWhen {
  std::string key;                      // an earlier property's key
  std::optional<nlohmann::json> eq;     // null counts as absent
  std::vector<nlohmann::json> in;
  std::optional<nlohmann::json> neq;    // null counts as absent
};

struct ConfigOption {
  std::string value;
  std::string label;
};

struct PropertyDef {
  std::string key;
  std::string type;  // "string", "secret", "boolean", "integer", "number", "select"
  std::string label;
  std::string description;
  bool required = false;
  std::optional<nlohmann::json> default_value;  // null counts as absent
  std::string placeholder;
  std::string group;
  std::optional<ShowWhen> show_when;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<int64_t> min_length;  // bytes of the UTF-8 text
  std::optional<int64_t> max_length;
  std::string pattern;  // RE2, searched anywhere in the value
  std::vector<ConfigOption> options;
};

struct GroupDef {
  std::string key;
  std::string label;
  bool collapsed = false;
};

struct ConfigSchema {
  std::vector<PropertyDef> properties;  // display order
  std::vector<GroupDef> groups;
};

// One problem with a schema or one field error in a set of values.
struct ConfigValidationError {
  std::string key;  // the property's key; empty for a schema-wide problem
  std::string message;
  bool operator==(const ConfigValidationError&) const = default;
};

using ConfigValues = std::map<std::string, nlohmann::json>;

// Every member of a schema that DecodeConfigSchema reads, as a path from the
// schema: "properties[].key", "properties[].show_when.eq", "groups[].label"
// and so on. Members not listed are ignored.
const std::vector<std::string>& ConfigSchemaKeys();

// Decodes a schema from its JSON form; fails with a text naming the field of
// the wrong type.
Result<ConfigSchema> DecodeConfigSchema(const nlohmann::json& j);
// The JSON form, with empty and absent fields left out.
nlohmann::json EncodeConfigSchema(const ConfigSchema& schema);

// Every problem of the schema, in property order; empty when valid.
std::vector<ConfigValidationError> ValidateConfigSchema(const ConfigSchema& schema);
// Every field error of `values` against `schema`, in schema order; hidden
// properties and undeclared keys are not checked.
std::vector<ConfigValidationError> ValidateConfigValues(const ConfigSchema& schema,
                                                        const ConfigValues& values);
// Whether a property with this condition is shown for `values`.
bool EvaluateShowWhen(const ShowWhen& cond, const ConfigValues& values);
// Success when every required, shown property has a value once defaults
// fill absent keys; kErrConfigRequired otherwise.
Status CheckConfigRequired(const ConfigSchema& schema, const ConfigValues& values);

// Helpers of the checks, public for their own tests.
// "must be a number" and the like, or success; unknown types accept anything.
Status CheckValueType(const std::string& type, const nlohmann::json& value);
// A number as a float; number text parsed; anything else 0.
double ToFloat64(const nlohmann::json& value);
// Equal when both null, or when their default text forms are identical
// (so 1 equals "1" and true equals "true").
bool EqualAny(const nlohmann::json& a, const nlohmann::json& b);
// The default text form of a value: strings unchanged, booleans, integers in
// decimal, floats in shortest form with an exponent below 1e-4 or from 1e+06.
std::string FormatValue(const nlohmann::json& value);
std::string FormatFloat(double d);

}  // namespace ostrel::plugin
