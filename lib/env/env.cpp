/*
 * Resolves a table of variables against the process environment and gathers the failures into one
 * error. Load first merges the optional dotenv file, then takes each row through trimming,
 * default, requirement and validator, and returns a Config only if no row failed. The validators
 * are plain functions that tables can refer to.
 */
#include "lib/env/env.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "lib/runtime/text.h"

namespace ostrel::env {
namespace {

constexpr std::string_view kRequiredButNotSet = "required but not set";

// A decimal integer with an optional sign, as a 64-bit value.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  // from_chars accepts a leading minus but no plus, so the plus is taken off by hand; "++5" and
  // "+-5" must then be refused explicitly.
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return std::nullopt;
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  // The end check refuses trailing text such as "80x", and ec reports overflow.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string Config::Get(std::string_view name) const {
  auto it = values_.find(std::string(name));
  return it == values_.end() ? std::string() : it->second;
}

std::string ConfigError::Text() const { return var_name + ": " + message; }

std::string ConfigErrors::Text() const {
  if (errors_.empty()) return "";
  std::string text = "configuration validation failed:";
  for (const ConfigError& e : errors_) text.append("\n  - ").append(e.Text());
  return text;
}

Error ConfigErrors::ToError() const {
  return Error::WithDetail(Text(), std::make_shared<const ConfigErrors>(*this));
}

Result<Config> Load(const std::vector<EnvVar>& spec, const LoadOptions& options) {
  if (!options.env_file.empty()) {
    // Must come before the loop, because the file's pairs reach the rows through getenv.
    if (Status st = LoadFile(options.env_file); !st) {
      return Fail(Wrap(st.error(), "failed to load env file"));
    }
  }
  std::vector<ConfigError> errors;
  std::map<std::string, std::string> values;
  for (const EnvVar& var : spec) {
    const char* raw = std::getenv(var.name.c_str());
    std::string value(TrimSpace(raw == nullptr ? "" : raw));
    // A value of nothing but white space is already empty here and takes the default, which is not
    // trimmed but does go through the validator.
    if (value.empty() && !var.default_value.empty()) value = var.default_value;
    if (value.empty()) {
      if (var.requirement == Requirement::kRequired && !options.allow_missing) {
        errors.push_back({var.name, std::string(kRequiredButNotSet)});
        continue;
      }
      values[var.name] = "";
      continue;
    }
    if (!options.skip_validation && var.validate) {
      // A failed check is recorded without leaving the loop, so later rows are reported too; the
      // value stored below is dropped with the error return.
      if (Status st = var.validate(value); !st) errors.push_back({var.name, st.error().message()});
    }
    values[var.name] = std::move(value);
  }
  if (!errors.empty()) return Fail(ConfigErrors(std::move(errors)).ToError());
  return Config(std::move(values), spec);
}

Status ValidatePort(std::string_view value) {
  std::optional<int64_t> port = ParseDecimal(value);
  if (!port) return Fail("must be a number, got '" + std::string(value) + "'");
  if (*port < 1 || *port > 65535) return Fail("must be between 1-65535, got " + std::to_string(*port));
  return OkStatus();
}

Status ValidateLogLevel(std::string_view value) {
  const std::string lower = AsciiLower(value);
  for (std::string_view ok : {"debug", "info", "warn", "error", "fatal"}) {
    if (lower == ok) return OkStatus();
  }
  return Fail("must be debug, info, warn, error, or fatal, got '" + std::string(value) + "'");
}

ValidateFn ValidateMinLength(size_t n) {
  return [n](std::string_view value) -> Status {
    if (value.size() < n) {
      return Fail("must be at least " + std::to_string(n) + " characters, got " +
                  std::to_string(value.size()));
    }
    return OkStatus();
  };
}

std::string EnvOr(std::string_view name, std::string fallback) {
  const char* v = std::getenv(std::string(name).c_str());
  // Unlike Load this does not trim, so a value of blanks is returned as it is.
  return v != nullptr && *v != '\0' ? std::string(v) : std::move(fallback);
}

}  // namespace ostrel::env
