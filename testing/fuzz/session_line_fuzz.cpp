// The session JSONL line reader over arbitrary lines: a message it accepts
// is written back as a line it reads again to the same message.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/session/session.h"
#include "testing/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ostrel::fuzz::ExactText line(data, size);
  ostrel::Result<ostrel::session::Message> message = ostrel::session::UnmarshalMessage(line);
  if (!message) return 0;
  ostrel::Result<std::string> written = ostrel::session::MarshalMessage(*message);
  if (!written) return 0;
  ostrel::Result<ostrel::session::Message> again = ostrel::session::UnmarshalMessage(*written);
  if (!again) __builtin_trap();
  ostrel::Result<std::string> rewritten = ostrel::session::MarshalMessage(*again);
  if (!rewritten || *rewritten != *written) __builtin_trap();
  return 0;
}
