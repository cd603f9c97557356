#pragma once

// Start-up settings read from environment variables with a fallback: the
// HTTP port and the HTTP time limits. An unusable value is logged as a
// warning and the default is used instead, so a typo never stops the server.
// Safe from any thread (they only read the environment).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/runtime/log.h"

namespace ostrel::app {

// The port text of `value` when it is a decimal integer from 1 to 65535
// (kept as written), else `def`. Unset or empty: `def`; anything else
// unusable: `def` with the warning "Invalid port (must be 1-65535), using
// default" (fields "env", "value").
std::string ParsePort(std::string_view env, const std::optional<std::string>& value,
                      std::string_view def, const log::Logger& logger);
// ParsePort of the variable `env`.
std::string ParsePortEnv(std::string_view env, std::string_view def,
                         const log::Logger& logger = log::Default());

// The duration of `value` ("30s", "2m", "1h30m"), else `def`. Unset or
// empty: `def`; not a duration: the warning "Invalid duration, using
// default" (fields "env", "value", "error"); zero or less: "Duration must be
// positive, using default" (fields "env", "value").
std::chrono::nanoseconds ParseDuration(std::string_view env, const std::optional<std::string>& value,
                                       std::chrono::nanoseconds def, const log::Logger& logger);
// ParseDuration of the variable `env`.
std::chrono::nanoseconds ParseDurationEnv(std::string_view env, std::chrono::nanoseconds def,
                                          const log::Logger& logger = log::Default());

}  // namespace ostrel::app
