#pragma once

// Helpers the host's own files share.

#include <string>
#include <string_view>

namespace ostrel::desktop::host {

// Lower-case hex of `bytes`.
inline std::string hex_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace ostrel::desktop::host
