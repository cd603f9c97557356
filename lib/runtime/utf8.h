#pragma once

// UTF-8 helpers with the decoding rules of Go's unicode/utf8: a byte that does
// not start a valid, shortest-form sequence (surrogates and values above
// U+10FFFF are invalid) decodes as U+FFFD of width one, so every invalid byte
// counts, and is replaced, on its own. Pure functions, safe from any thread.
// Returned views point into the caller's text and live as long as it does.

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::utf8 {

// U+FFFD REPLACEMENT CHARACTER.
inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t code_point;  // kReplacement for an invalid byte
  size_t size;          // bytes consumed: 1..4; 1 for an invalid byte
};

// Decodes the first code point of `s`. Requires: !s.empty().
Decoded Decode(std::string_view s);

// True for a byte that is not a continuation byte (10xxxxxx).
constexpr bool IsRuneStart(unsigned char b) { return (b & 0xC0) != 0x80; }

// Appends the UTF-8 encoding of `cp`; a surrogate or a value above U+10FFFF
// is written as U+FFFD.
void Append(std::string& out, char32_t cp);

// The number of code points, an invalid byte counting as one.
size_t CodePointCount(std::string_view s);

// True when `s` is entirely valid UTF-8.
bool Valid(std::string_view s);

// The longest prefix of at most `max_bytes` bytes whose end does not fall
// inside a character: the cut starts at `max_bytes` and moves back while the
// byte at the cut is a continuation byte (and the cut is above 0).
std::string_view TruncateBytes(std::string_view s, size_t max_bytes);

// The prefix holding the first `max_code_points` code points (all of `s`
// when it has no more).
std::string_view TruncateCodePoints(std::string_view s, size_t max_code_points);

// `s` with every invalid byte replaced by U+FFFD (valid text comes back
// unchanged).
std::string ReplaceInvalid(std::string_view s);

}  // namespace ostrel::utf8
