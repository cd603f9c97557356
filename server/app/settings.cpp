/*
 * Turns the text of a setting into a port or a positive duration, or into the caller's default.
 * The Env forms only fetch the variable and pass it on, so the parsing can be tested without
 * touching the environment. Unset and empty values fall back silently; other rejected values log a
 * warning first.
 */
#include "server/app/settings.h"

#include <algorithm>
#include <cstdlib>

#include "lib/runtime/gotext.h"

namespace ostrel::app {
namespace {

// The name is copied because a string_view need not end in a null, which std::getenv requires.
std::optional<std::string> GetEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string ParsePort(std::string_view env, const std::optional<std::string>& value,
                      std::string_view def, const log::Logger& logger) {
  if (!value.has_value() || value->empty()) return std::string(def);
  // Decimal digits with an optional sign, as an integer parser takes them.
  std::string_view digits = *value;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A sign alone, such as "+", leaves no digits and is refused.
  bool valid = !digits.empty();
  long port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    // Capping at each step keeps the product small, so twenty nines cannot overflow.
    port = std::min<long>(port * 10 + (c - '0'), 1000000);  // anything this big is out of range
  }
  if (negative) port = -port;
  // `valid` matters even when the number is in range: "80a" stops with port at 80.
  if (!valid || port < 1 || port > 65535) {
    logger.Warn("Invalid port (must be 1-65535), using default", {{"env", env}, {"value", *value}});
    return std::string(def);
  }
  return *value;
}

std::string ParsePortEnv(std::string_view env, std::string_view def, const log::Logger& logger) {
  return ParsePort(env, GetEnv(env), def, logger);
}

std::chrono::nanoseconds ParseDuration(std::string_view env, const std::optional<std::string>& value,
                                       std::chrono::nanoseconds def, const log::Logger& logger) {
  if (!value.has_value() || value->empty()) return def;
  // Qualified, since the plain name would find this function's own overloads in ostrel::app.
  Result<std::chrono::nanoseconds> d = ostrel::ParseDuration(*value);
  if (!d) {
    logger.Warn("Invalid duration, using default", {{"env", env}, {"value", *value}, {"error", d.error()}});
    return def;
  }
  // "0s" and "-5s" parse well, so they need this separate check.
  if (*d <= std::chrono::nanoseconds::zero()) {
    logger.Warn("Duration must be positive, using default", {{"env", env}, {"value", *value}});
    return def;
  }
  return *d;
}

std::chrono::nanoseconds ParseDurationEnv(std::string_view env, std::chrono::nanoseconds def,
                                          const log::Logger& logger) {
  return ParseDuration(env, GetEnv(env), def, logger);
}

}  // namespace ostrel::app
