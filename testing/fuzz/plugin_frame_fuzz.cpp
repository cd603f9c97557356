// The plugin frame reader over any byte stream: it never reads outside what
// it was given, each payload fits the size limit and the stream, and it
// stops with an error by the end of the stream. A payload written by the
// writer reads back unchanged.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/plugin/transport/frame.h"
#include "testing/fuzz/fuzz_support.h"

namespace transport = ostrel::plugin::transport;
using ostrel::fuzz::Check;

namespace {

// A descriptor holding `bytes`, positioned at the start.
int StreamOf(const std::string& bytes) {
  const int fd = ::memfd_create("frames", MFD_CLOEXEC);
  if (fd < 0) return -1;
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    at += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // The input as the stream, under a small limit so that the size check is
  // reached too.
  if (const int fd = StreamOf(input); fd >= 0) {
    transport::FrameReader reader(fd, 4096);
    size_t consumed = 0;
    for (int frames = 0;; ++frames) {
      ostrel::Result<std::string> payload = reader.Read();
      if (!payload) break;
      Check(static_cast<int64_t>(payload->size()) <= reader.max_size());
      consumed += payload->size() + transport::kHeaderPrefix.size();
      Check(consumed <= size + 1);
      Check(frames <= static_cast<int>(size));
    }
    ::close(fd);
  }

  // The input as one payload: written and read back, then the stream ends.
  const int fd = ::memfd_create("frame", MFD_CLOEXEC);
  if (fd < 0) return 0;
  {
    transport::FrameWriter writer(fd);
    Check(writer.Write(input).has_value());
  }
  ::lseek(fd, 0, SEEK_SET);
  transport::FrameReader reader(fd, 0);
  ostrel::Result<std::string> back = reader.Read();
  Check(back.has_value() && *back == input);
  ostrel::Result<std::string> end = reader.Read();
  Check(!end.has_value() && ostrel::Is(end.error(), transport::kErrEOF));
  ::close(fd);
  return 0;
}
