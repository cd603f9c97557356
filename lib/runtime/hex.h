#pragma once

// Bytes as lower-case hexadecimal text, two digits a byte: the form of the
// digests, random identifiers and signatures the server writes. Pure, safe
// from any thread.

#include <span>
#include <string>
#include <string_view>

namespace ostrel {

inline std::string HexLower(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

inline std::string HexLower(std::string_view bytes) {
  return HexLower(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

}  // namespace ostrel
