#pragma once

// The desktop's build mode. It is fixed when the program is compiled (the
// CMake option OSTREL_DESKTOP_DEVELOPMENT) and handed down from the entry
// point; nothing reads it from the environment. Start-up never selects
// preview; it exists for the account and relay configuration.

#include <string_view>

namespace ostrel::desktop::utils {

enum class BuildMode { kDevelopment, kPreview, kRelease };

// "development", "preview", "release".
constexpr std::string_view display(BuildMode mode) {
  switch (mode) {
    case BuildMode::kDevelopment: return "development";
    case BuildMode::kPreview: return "preview";
    case BuildMode::kRelease: return "release";
  }
  return "release";
}

constexpr bool is_development(BuildMode mode) { return mode == BuildMode::kDevelopment; }

// "debug" for development and preview, "info" for release.
constexpr std::string_view log_level_name(BuildMode mode) {
  return mode == BuildMode::kRelease ? "info" : "debug";
}

}  // namespace ostrel::desktop::utils
