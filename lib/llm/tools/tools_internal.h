#pragma once

// Text helpers shared by the files of this folder.

#include <string_view>

namespace ostrel::llm::tools::internal {

// True when `name` is made only of Unicode letters, Unicode decimal digits and
// "_" (invalid UTF-8 is not). Empty gives true.
bool OnlyLettersDigitsUnderscore(std::string_view name);

}  // namespace ostrel::llm::tools::internal
