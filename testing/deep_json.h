#pragma once

// Hostile JSON for the readers of outside input: a value nested `levels`
// deep, as arrays or as objects, and a valid text of exactly `bytes` bytes.
// Writing, copying or comparing a parsed value recurses once per level, so a
// reader that builds a value 200,000 levels deep crashes the next code that
// touches it.
//
//   DeepJson(kHostileLevels, DeepShape::kArrays)   // [[[ ... ]]]
//   DeepJson(kHostileLevels, DeepShape::kObjects)  // {"a":{"a": ... 1}}
//   JsonStringOfSize(kMaxBytes + 1)                 // "xxx...x"

#include <cstddef>
#include <string>

namespace ostrel::testing {

inline constexpr size_t kHostileLevels = 200000;

enum class DeepShape { kArrays, kObjects };

inline std::string DeepJson(size_t levels, DeepShape shape) {
  std::string out;
  if (shape == DeepShape::kArrays) {
    out.reserve(2 * levels);
    out.append(levels, '[');
    out.append(levels, ']');
    return out;
  }
  out.reserve(7 * levels + 1);
  for (size_t i = 0; i < levels; ++i) out += R"({"a":)";
  out += '1';
  out.append(levels, '}');
  return out;
}

// A JSON string value of exactly `bytes` bytes (at least 2), quotes included.
inline std::string JsonStringOfSize(size_t bytes) { return '"' + std::string(bytes - 2, 'x') + '"'; }

}  // namespace ostrel::testing
