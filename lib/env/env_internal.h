#pragma once

// Helpers shared by the files of lib/env.

#include <string>
#include <string_view>

namespace ostrel::env::internal {

// `s` without leading and trailing white space: the ASCII blanks (space, \t,
// \n, \v, \f, \r) and the UTF-8 encoded Unicode White_Space characters.
std::string_view TrimSpace(std::string_view s);

// "<op> <path>: <reason>" for a failed system call, the reason being the
// lower-case strerror text of `err` ("open /x/.env: permission denied").
std::string PathErrorText(std::string_view op, std::string_view path, int err);

}  // namespace ostrel::env::internal
