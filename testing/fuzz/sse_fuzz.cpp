// The server-sent-event decoder over arbitrary streams: the same bytes give
// the same events whether they arrive at once or in pieces.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "lib/http/sse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ostrel::http::SseParser whole;
  const std::vector<ostrel::http::SseEvent> at_once = whole.Feed(bytes);

  // Piece sizes taken from the input itself.
  ostrel::http::SseParser pieces;
  std::vector<ostrel::http::SseEvent> fed;
  for (size_t at = 0, i = 0; at < size; ++i) {
    const size_t n = 1 + static_cast<size_t>(data[i % size]) % 7;
    for (ostrel::http::SseEvent& e : pieces.Feed(bytes.substr(at, n))) fed.push_back(std::move(e));
    at += n;
  }
  if (fed != at_once) __builtin_trap();
  return 0;
}
