/*
 * Walks a UTF-8 name one code point at a time and accepts it only if each is an underscore or has
 * a Unicode letter or decimal-digit category.
 */
#include "lib/llm/tools/tools_internal.h"

#include <utf8proc.h>

#include "lib/runtime/utf8.h"

namespace ostrel::llm::tools::internal {
namespace {

bool IsLetterOrDecimalDigit(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool OnlyLettersDigitsUnderscore(std::string_view name) {
  while (!name.empty()) {
    utf8::Decoded d = utf8::Decode(name);
    name.remove_prefix(d.size);
    if (d.code_point == '_') continue;
    // U+FFFD itself takes three bytes in UTF-8, so a size of 1 marks a byte that did not decode.
    if (d.code_point == utf8::kReplacement && d.size == 1) return false;  // invalid byte
    if (!IsLetterOrDecimalDigit(d.code_point)) return false;
  }
  return true;
}

}  // namespace ostrel::llm::tools::internal
