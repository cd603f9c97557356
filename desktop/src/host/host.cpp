/*
 * Works out the per-user data directory from environment variables alone, without creating it or
 * checking that it exists.
 */
#include "desktop/src/host/host.h"

#include <cstdlib>

namespace ostrel::desktop::host {

Result<std::filesystem::path> default_app_data_dir() {
  // An empty or relative value such as "data" fails the slash test and falls through to HOME.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / kAppIdentifier;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".local" / "share" / kAppIdentifier;
  }
  return Fail("neither $XDG_DATA_HOME nor $HOME is defined");
}

}  // namespace ostrel::desktop::host
