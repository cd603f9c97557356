#pragma once

// Text helpers shared by the files of this folder.

#include <string_view>

namespace ostrel::llm::tools::internal {

// `s` without leading and trailing Unicode white space (the White_Space
// property: ASCII blanks and controls \t \n \v \f \r, U+0085 and the Zs, Zl
// and Zp categories). Invalid UTF-8 is never white space.
std::string_view TrimSpace(std::string_view s);

// True when `name` is made only of Unicode letters, Unicode decimal digits and
// "_" (invalid UTF-8 is not). Empty gives true.
bool OnlyLettersDigitsUnderscore(std::string_view name);

}  // namespace ostrel::llm::tools::internal
