#pragma once

// Helpers shared by the files of lib/env.

#include <string_view>

namespace ostrel::env::internal {

// `s` without leading and trailing white space: the ASCII blanks (space, \t,
// \n, \v, \f, \r) and the UTF-8 encoded Unicode White_Space characters.
std::string_view TrimSpace(std::string_view s);

}  // namespace ostrel::env::internal
