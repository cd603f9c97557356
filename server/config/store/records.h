#pragma once

// The records of the configuration system and its fixed errors: what the
// store reads from and writes to the configuration tables, and what the
// manager resolves from them. Plain values, safe to copy and to share between
// threads once built. The JSON forms (to_json) are the ones the JSON-RPC
// configuration methods show, fields in record order.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/error.h"

namespace ostrel::config::store {

// Value types of a definition's value_type column.
inline constexpr std::string_view kTypeString = "string";
inline constexpr std::string_view kTypeInt = "int";
inline constexpr std::string_view kTypeFloat = "float";
inline constexpr std::string_view kTypeBool = "bool";
inline constexpr std::string_view kTypeDuration = "duration";
inline constexpr std::string_view kTypeEnum = "enum";
inline constexpr std::string_view kTypeSecret = "secret";
inline constexpr std::string_view kTypeUrl = "url";
inline constexpr std::string_view kTypeJson = "json";

// What the history shows instead of a sensitive key's values.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// The key has no definition.
inline constexpr Sentinel kErrUnknownKey{"configstore: unknown config key"};
// The key's definition is read-only; nothing is written.
inline constexpr Sentinel kErrReadOnly{"configstore: key is read-only"};
// A value fails its definition's checks; the error carries a ValidationError.
inline constexpr Sentinel kErrValidation{"configstore: validation failed"};

using TimePoint = std::chrono::system_clock::time_point;

// A definition applies only while the effective value of `key` is one of
// `values` (any non-empty value when `values` is empty).
struct DependsOnRule {
  std::string key;
  std::vector<std::string> values;
};

// One row of config_definitions.
struct Definition {
  std::string key;
  std::string category;
  std::string display_name;
  std::string description;
  std::string value_type;
  std::optional<std::string> default_value;  // absent: no default; "" is a default
  std::map<std::string, nlohmann::json> validation;  // the rules object's members
  std::string env_var;                               // "" = no environment override
  std::optional<DependsOnRule> depends_on;
  bool read_only = false;
  bool required = false;
  int sort_order = 0;
  bool sensitive = false;
  bool deprecated = false;
  std::string deprecated_msg;
  TimePoint created_at;
  TimePoint updated_at;
};

// One row of config_values; `value` is the stored form (secrets encrypted).
struct Value {
  std::string key;
  std::string value;
  int version = 0;
  std::string updated_by;
  std::string reason;
  TimePoint created_at;
  TimePoint updated_at;
};

// One row of config_change_history.
struct ChangeRecord {
  int64_t id = 0;
  std::string key;
  std::optional<std::string> old_value;  // absent when the key had no stored value
  std::string new_value;
  int version = 0;
  std::string changed_by;
  std::string reason;
  std::optional<int> old_version;  // absent when there was no previous version
  std::string change_source;
  TimePoint created_at;
};

// Where a resolved value came from, or why it has none.
enum class ConfigState {
  kNotSet,      // "not_set": no value, no default, key optional
  kEnv,         // "env": the definition's environment variable
  kDB,          // "db": a stored value
  kDefault,     // "default": the definition's default
  kMissing,     // "missing": no value, no default, key required
  kInvalid,     // "invalid": fails validation or cannot be decrypted
  kDepMissing,  // "dep_missing": the definition's dependency does not hold
};

// The state's text ("env", "db", "default", "missing", "not_set", "invalid",
// "dep_missing").
std::string_view ConfigStateName(ConfigState state);

// Values of ResolvedValue::source.
inline constexpr std::string_view kSourceEnv = "env";
inline constexpr std::string_view kSourceDB = "db";
inline constexpr std::string_view kSourceDefault = "default";

// One definition as the manager resolved it.
struct ResolvedValue {
  Definition definition;
  std::string effective_value;  // secrets decrypted
  ConfigState state = ConfigState::kNotSet;
  std::string source;  // kSourceEnv, kSourceDB, kSourceDefault or ""
  int version = 0;     // the stored row's version; 0 without one
  std::string error;
};

// One element of a batch write.
struct SetItem {
  std::string key;
  std::string value;
  std::string reason;
  std::string updated_by;  // "" means "system"
};

// A value that fails its definition's checks. As an Error (see
// MakeValidationError) its text is Text() and it answers Is(kErrValidation).
struct ValidationError final : ErrorDetail {
  ValidationError(std::string k, std::string m) : key(std::move(k)), message(std::move(m)) {}
  // "configstore: validation failed for <key>: <message>".
  std::string Text() const;

  std::string key;
  std::string message;
};

// The error form of a ValidationError: Text() as message, the record reachable
// through Error::As<ValidationError>(), and Is(err, kErrValidation) true.
Error MakeValidationError(std::string key, std::string message);

// The empty text for an empty text, else one asterisk per byte, at most 12.
std::string MaskSecret(std::string_view text);
// Whether `text` is what MaskSecret shows of some non-empty text: one to 12
// asterisks and nothing else.
bool IsMaskedSecret(std::string_view text);

// JSON forms, fields in record order; optional fields are left out when
// absent (and the texts the record comments name when empty).
void to_json(nlohmann::ordered_json& j, const DependsOnRule& r);
void to_json(nlohmann::ordered_json& j, const Definition& d);
void to_json(nlohmann::ordered_json& j, const Value& v);
void to_json(nlohmann::ordered_json& j, const ChangeRecord& c);
void to_json(nlohmann::ordered_json& j, const ResolvedValue& r);
void to_json(nlohmann::ordered_json& j, const SetItem& s);
void to_json(nlohmann::ordered_json& j, const ValidationError& e);

}  // namespace ostrel::config::store
