/*
 * Decodes, encodes, measures and cuts UTF-8 text. Decode holds the validity rules, and the
 * functions that count, check, cut by code points or repair walk the text by its `size`, which is
 * at least 1, so their loops end. They call it only while bytes remain, since it reads the first
 * byte unchecked.
 */
#include "lib/runtime/utf8.h"

namespace ostrel::utf8 {

Decoded Decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  constexpr Decoded kInvalid{kReplacement, 1};
  // Lead byte: the sequence length and the allowed range of the second byte,
  // which is what rules out overlong forms, surrogates and values past
  // U+10FFFF (the table of Go's utf8.acceptRanges).
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  // C0 and C1 are left out because they could only encode values below U+0080, which take one
  // byte. They end in the last branch with lone continuation bytes and F5 to FF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
    // Without these limits E0 9F BF would give U+07FF in three bytes, and ED A0 80 the surrogate
    // U+D800.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  // Must come before s[1] is read. A cut-off sequence has width one, so its remaining bytes are
  // decoded one by one after it.
  if (s.size() < n) return kInvalid;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return kInvalid;
  // Each continuation byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
  cp = (cp << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) return kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, n};
}

void Append(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

size_t CodePointCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i += Decode(s.substr(i)).size) ++count;
  return count;
}

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Decoded d = Decode(s.substr(i));
    // A literal U+FFFD is three bytes wide; width one means an invalid byte.
    if (d.code_point == kReplacement && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string_view TruncateBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[cut] is in range because the return above leaves only max_bytes < s.size(). For "a€b" and 3
  // bytes, the cut moves from 3 over two continuation bytes to 1, giving "a".
  size_t cut = max_bytes;
  while (cut > 0 && !IsRuneStart(static_cast<unsigned char>(s[cut]))) --cut;
  return s.substr(0, cut);
}

std::string_view TruncateCodePoints(std::string_view s, size_t max_code_points) {
  size_t i = 0;
  for (size_t n = 0; n < max_code_points && i < s.size(); ++n) i += Decode(s.substr(i)).size;
  return s.substr(0, i);
}

std::string ReplaceInvalid(std::string_view s) {
  std::string out;
  // Only a starting size: each invalid byte grows from one byte to three.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Decoded d = Decode(s.substr(i));
    if (d.code_point == kReplacement && d.size == 1) {
      Append(out, kReplacement);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

}  // namespace ostrel::utf8
