// The dotenv line reader over arbitrary lines: a pair it returns has a
// name, and a name is never padded with white space.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/env/env.h"
#include "testing/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ostrel::fuzz::ExactText line(data, size);
  std::optional<ostrel::env::Pair> pair = ostrel::env::ParseLine(line);
  if (!pair) return 0;
  if (pair->name.empty()) __builtin_trap();
  const char first = pair->name.front();
  const char last = pair->name.back();
  if (first == ' ' || first == '\t' || last == ' ' || last == '\t') __builtin_trap();
  return 0;
}
