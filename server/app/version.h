#pragma once

// The version the server reports in its version event line, server.info and
// its logs: the project version of the build, followed by "+g" and the git
// revision of the sources (read when the program was built) in a git checkout
// ("0.1.0+g1a2b3c4d5e6f"); "dev" when the build sets none. Constant; safe
// from any thread.

#include <string_view>

namespace ostrel::app {

std::string_view ServerVersion();

}  // namespace ostrel::app
