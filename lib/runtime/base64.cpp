/*
 * Converts bytes to padded base64 and back, using one alphabet and a reverse table built from it
 * at compile time. Encoding packs three bytes into 24 bits and cuts them into four 6-bit indexes.
 * Decoding first drops line breaks, then checks the whole text, and only then builds the bytes.
 */
#include "lib/runtime/base64.h"

#include <array>
#include <cstdint>
#include <vector>

namespace ostrel {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each alphabet character; -1 for any other byte.
constexpr std::array<int8_t, 256> kValue = [] {
  std::array<int8_t, 256> t{};
  // Zero is the value of 'A', so bytes outside the alphabet need another mark.
  t.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Without the unsigned char step, a byte from 0x80 up could sign-extend and overwrite its
  // neighbours' bits.
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  std::vector<size_t> offsets;  // input offset of each kept character
  offsets.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    clean.push_back(text[i]);
    offsets.push_back(i);
  }
  auto illegal = [&](size_t at) {
    const size_t offset = at < offsets.size() ? offsets[at] : text.size();
    return Fail("illegal base64 data at input byte " + std::to_string(offset));
  };
  size_t data_size = clean.size();  // characters before the padding
  for (size_t i = 0; i < clean.size(); ++i) {
    const char c = clean[i];
    if (c == '=') {
      // Padding only in the last one or two places of the last quantum.
      const size_t remaining = clean.size() - i;
      // A byte needs at least two characters, so '=' in the first two places of a quantum is
      // refused.
      if (remaining > 2 || clean.size() % 4 != 0 || i % 4 < 2) return illegal(i);
      if (remaining == 2 && clean[i + 1] != '=') return illegal(i + 1);
      data_size = i;
      break;
    }
    if (kValue[static_cast<unsigned char>(c)] < 0) return illegal(i);
  }
  // Points at the start of the incomplete quantum: 5 characters give 5 - 1 = 4.
  if (clean.size() % 4 != 0) return illegal(clean.size() - clean.size() % 4);

  std::string out;
  out.reserve(clean.size() / 4 * 3);
  uint32_t v = 0;
  int bits = 0;
  for (size_t i = 0; i < data_size; ++i) {
    // Old bits are not cleared; they shift out of the top, and the mask below picks out the newest
    // whole byte.
    v = v << 6 | static_cast<uint32_t>(kValue[static_cast<unsigned char>(clean[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((v >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace ostrel
