// The server's event-line writer and a reader of its lines: whatever texts
// the writer is given, every call gives exactly one line, each line reads
// back as one JSON object, and valid UTF-8 texts come back unchanged.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/runtime/utf8.h"
#include "server/shared/sidecar/emitter.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

// The whole content of `fd` from its start.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The input is split in two texts at its first zero byte (or its middle).
  size_t cut = input.find('\0');
  if (cut == std::string_view::npos) cut = size / 2;
  const ostrel::fuzz::ExactText code_text(input.substr(0, cut));
  const ostrel::fuzz::ExactText message_text(input.substr(std::min(cut + 1, size)));
  const std::string_view code = code_text;
  const std::string_view message = message_text;

  const int fd = ::memfd_create("event-lines", MFD_CLOEXEC);
  if (fd < 0) return 0;
  {
    ostrel::shared::sidecar::Emitter events(fd, /*active=*/true);
    events.Fatal(code, message, 1);
    events.Error(code, message);
    events.Stopping(message);
  }
  const std::string written = ReadAll(fd);
  ::close(fd);

  size_t lines = 0;
  for (size_t at = 0; at < written.size();) {
    const size_t nl = written.find('\n', at);
    if (nl == std::string::npos) __builtin_trap();  // a line without its end
    const std::string_view line(written.data() + at, nl - at);
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object() || !j.contains("type") || !j.contains("@timestamp") || !j.contains("@message")) {
      __builtin_trap();
    }
    if ((j["type"] == "fatal" || j["type"] == "error") && ostrel::utf8::Valid(code) &&
        ostrel::utf8::Valid(message)) {
      if (j["code"] != std::string(code) || j["error"] != std::string(message)) __builtin_trap();
    }
    ++lines;
    at = nl + 1;
  }
  if (lines != 3) __builtin_trap();
  return 0;
}
