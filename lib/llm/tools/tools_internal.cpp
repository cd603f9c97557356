#include "lib/llm/tools/tools_internal.h"

#include <utf8proc.h>

#include "lib/runtime/utf8.h"

namespace ostrel::llm::tools::internal {
namespace {

// An invalid byte decodes as U+FFFD (width one), which is neither white space
// nor a letter.
bool IsSpace(char32_t cp) {
  if ((cp >= '\t' && cp <= '\r') || cp == ' ' || cp == 0x85) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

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

// The start of the last code point of non-empty `s`.
size_t LastRuneStart(std::string_view s) {
  size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && !utf8::IsRuneStart(static_cast<unsigned char>(s[start]))) {
    --start;
  }
  // An invalid sequence at the end counts one byte at a time.
  if (start + utf8::Decode(s.substr(start)).size != s.size()) return s.size() - 1;
  return start;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    utf8::Decoded d = utf8::Decode(s);
    if (d.code_point == utf8::kReplacement && d.size == 1) break;
    if (!IsSpace(d.code_point)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    size_t start = LastRuneStart(s);
    utf8::Decoded d = utf8::Decode(s.substr(start));
    if (d.code_point == utf8::kReplacement && d.size == 1) break;
    if (!IsSpace(d.code_point)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

bool OnlyLettersDigitsUnderscore(std::string_view name) {
  while (!name.empty()) {
    utf8::Decoded d = utf8::Decode(name);
    name.remove_prefix(d.size);
    if (d.code_point == '_') continue;
    if (d.code_point == utf8::kReplacement && d.size == 1) return false;  // invalid byte
    if (!IsLetterOrDecimalDigit(d.code_point)) return false;
  }
  return true;
}

}  // namespace ostrel::llm::tools::internal
