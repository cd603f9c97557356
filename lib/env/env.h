#pragma once

// Start-up settings from environment variables: a table of variable
// rows (`EnvVar`), the check that resolves and validates a table
// (`Load`), the validators the tables use, and the dotenv loader that merges
// `.env` files into the process environment before anything reads it.
//
// Thread contract: the loaders change the process environment and must run
// while the process has a single thread (at start-up, before any background
// work exists). `Load` without an env file only reads the environment; the
// validators are pure and safe from any thread.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/error.h"

namespace ostrel::env {

// A grouping label for people ("security", "database", "server").
using Group = std::string;

// How much a variable is needed. `Load` treats every level other than
// kRequired alike.
enum class Requirement : int {
  kRequired = 0,
  kOptional = 1,
};

// Checks a non-empty value; an error's text says what is wrong with it.
using ValidateFn = std::function<Status(std::string_view value)>;
// Produces a value for a variable. Kept for table authors; nothing calls it.
using GenerateFn = std::function<Result<std::string>()>;

// One row of a variable table: name, requirement, default and validator.
struct EnvVar {
  std::string name;
  Group group;
  Requirement requirement = Requirement::kOptional;
  std::string description;  // one line for people
  std::string default_value;  // used when unset or blank; empty = no default
  ValidateFn validate;        // optional
  GenerateFn generate;        // optional; never called by Load
  std::string example;        // informational only
  std::string deprecated;     // informational only
};

// The outcome of a successful Load: every row's resolved value (the empty
// text for an optional variable left unset) and the rows it went through.
class Config {
 public:
  Config(std::map<std::string, std::string> values, std::vector<EnvVar> spec)
      : values_(std::move(values)), spec_(std::move(spec)) {}

  // The resolved value of `name`; the empty text for names not in the table.
  std::string Get(std::string_view name) const;
  const std::map<std::string, std::string>& values() const { return values_; }
  const std::vector<EnvVar>& spec() const { return spec_; }

 private:
  std::map<std::string, std::string> values_;
  std::vector<EnvVar> spec_;
};

// One failed variable. Text() is "<name>: <message>".
struct ConfigError {
  std::string var_name;
  std::string message;

  std::string Text() const;
};

// Every failed row of one Load, in table order. Load's error carries this as
// its detail: `err.As<ConfigErrors>()`.
class ConfigErrors final : public ErrorDetail {
 public:
  explicit ConfigErrors(std::vector<ConfigError> errors) : errors_(std::move(errors)) {}

  bool HasErrors() const { return !errors_.empty(); }
  const std::vector<ConfigError>& errors() const { return errors_; }
  // Empty for no errors; otherwise "configuration validation failed:" and, per
  // error, a newline, "  - " and the error's text, with no newline at the end.
  std::string Text() const;
  // An error whose message is Text() and whose detail is a copy of this list.
  Error ToError() const;

 private:
  std::vector<ConfigError> errors_;
};

struct LoadOptions {
  // A dotenv file merged into the environment (as LoadFile) before checking.
  std::string env_file;
  // Skip every row's validator.
  bool skip_validation = false;
  // Let required variables be unset.
  bool allow_missing = false;
};

// The line reader's failure for a line of more than kMaxLineBytes bytes.
inline constexpr Sentinel kErrTokenTooLong{"token too long"};

// The longest line a dotenv file may hold, its line feed included.
inline constexpr size_t kMaxLineBytes = 65536;

// Resolves and checks every row of `spec` against the process environment:
// values are trimmed, blanks take the row's default, required rows must end up
// non-empty, validators run on non-empty values. All failing rows are
// reported at once: the error carries a ConfigErrors detail (rows in table
// order) and reads as its Text(). With options.env_file set, a failure to load
// that file returns "failed to load env file: <cause>" with the cause
// reachable.
[[nodiscard]] Result<Config> Load(const std::vector<EnvVar>& spec, const LoadOptions& options = {});

// Merges dotenv files from `dir` into the process environment, never
// overriding a variable the environment had before the call. When the
// variable named `file_var` holds anything but white space, exactly that file
// (trimmed) is loaded; otherwise `dir`/.env and then `dir`/.env.local, later
// values overriding earlier ones. A missing file is no error. Errors: the
// opening or reading failure of a file ("open <path>: ...", "read <path>:
// ..."), or kErrTokenTooLong; lines before the failure stay applied.
[[nodiscard]] Status LoadForService(std::string_view dir, std::string_view file_var);

// Merges one dotenv file against a fresh snapshot of the environment. Same
// errors as LoadForService.
[[nodiscard]] Status LoadFile(std::string_view path);

// One parsed dotenv line.
struct Pair {
  std::string name;
  std::string value;
  bool operator==(const Pair&) const = default;
};

// Parses one dotenv line: "NAME=value" with an optional "export " prefix,
// white space trimmed around line, name and value, one level of matching
// single or double quotes removed (with \' or \" inside turned into the
// quote). No pair for blank lines, comments ("#..."), lines without "=" or
// with an empty name. No inline comments, expansion or other escapes.
std::optional<Pair> ParseLine(std::string_view line);

// "must be a number, got '<v>'" unless `value` is a decimal integer, and
// "must be between 1-65535, got <n>" unless it lies in 1..65535.
[[nodiscard]] Status ValidatePort(std::string_view value);

// The value, lower-cased, must be debug, info, warn, error or fatal; else
// "must be debug, info, warn, error, or fatal, got '<value as given>'".
[[nodiscard]] Status ValidateLogLevel(std::string_view value);

// A validator failing with "must be at least <n> characters, got <len>" for
// values of fewer than `n` bytes.
ValidateFn ValidateMinLength(size_t n);

// The variable `name` of the process environment, or `fallback` when it is
// unset or empty.
std::string EnvOr(std::string_view name, std::string fallback);

}  // namespace ostrel::env
