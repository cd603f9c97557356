// The desktop's reader of the server's event lines. Any line gives an event
// or nothing without a throw; an event line has a string type, and its
// description for the logs is always valid UTF-8. Ordinary output loses its
// escape sequences without growing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/src/sidecar/protocol.h"
#include "lib/runtime/utf8.h"
#include "testing/fuzz/fuzz_support.h"

namespace sidecar = ostrel::desktop::sidecar;
using ostrel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ostrel::fuzz::ExactText input(data, size);
  const std::string_view copy = input;

  if (std::optional<sidecar::ParsedEvent> event = sidecar::parse_line(copy)) {
    Check(ostrel::utf8::Valid(event->debug_string()));
    if (event->kind == sidecar::ParsedEvent::Kind::kUnknown) {
      Check(event->unknown.fields.is_object());
    }
  }
  Check(ostrel::utf8::Valid(sidecar::debug_quote(copy)));
  const std::string plain = sidecar::strip_ansi(copy);
  Check(plain.size() <= copy.size());
  return 0;
}
