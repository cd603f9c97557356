// The JSON-RPC request reader over arbitrary bodies: it never reads outside
// the body, never throws, and what it accepts echoes an id that is itself
// JSON.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/rpc/wire.h"
#include "testing/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A block of exactly `size` bytes, so that AddressSanitizer sees any read
  // past the end of the body, even by one byte.
  const ostrel::fuzz::ExactText body(data, size);
  ostrel::Result<ostrel::rpc::Request> request = ostrel::rpc::ParseRequest(body);
  if (!request) return 0;
  if (!request->id.empty() && !nlohmann::json::accept(request->id)) __builtin_trap();
  if (!request->params.empty() && !nlohmann::json::accept(request->params)) __builtin_trap();
  return 0;
}
