#pragma once

// Small texts the desktop's components share: an environment variable read
// as text, and a duration as the logs write it. Pure functions, safe from any
// thread.

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "lib/runtime/utf8.h"

namespace ostrel::desktop::utils {

// The variable's value when it is set (an empty value included) and valid
// UTF-8; nullopt otherwise.
inline std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !utf8::Valid(v)) return std::nullopt;
  return std::string(v);
}

// "2s", or "250ms" below whole seconds.
inline std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace ostrel::desktop::utils
