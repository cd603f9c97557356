#pragma once

// Framing of the plugin wire protocol. Each message is one frame:
//
//   "Content-Length: <n>\r\n" "\r\n" <n bytes of payload>
//
// FrameWriter writes exactly that; FrameReader also takes a bare "\n" as a
// line end and white space around the number, and nothing else: no second
// header line, and no blank line between frames.
//
// Both work on a descriptor they do not own (a pipe to or from a plugin);
// whoever created the descriptor closes it. A FrameReader is used by one
// thread at a time, except for Stop, which any thread may call; a
// FrameWriter is safe from any thread and keeps the two writes of one frame
// together.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/unique_fd.h"

namespace ostrel::plugin::transport {

// The header line is not "Content-Length: <integer>", or the line after it
// is not empty.
inline constexpr Sentinel kErrMalformedHeader{"malformed Content-Length header"};
// The header declares a length below zero.
inline constexpr Sentinel kErrNegativeLength{"negative Content-Length value"};
// The header declares a length above the reader's maximum.
inline constexpr Sentinel kErrFrameTooLarge{"frame exceeds max allowed size"};
// The stream ended before a frame began (or in the middle of the header line).
inline constexpr Sentinel kErrEOF{"EOF"};
// The stream ended inside a payload.
inline constexpr Sentinel kErrUnexpectedEOF{"unexpected EOF"};
// The reader took no frame in time (it has stopped reading its input).
inline constexpr Sentinel kErrWriteTimeout{"write timed out"};
// FrameReader::Stop was called: the stream is read no further.
inline constexpr Sentinel kErrReaderStopped{"reader stopped"};

// The largest payload a reader accepts unless told otherwise: 16 MiB.
inline constexpr int64_t kDefaultMaxFrameSize = 16777216;

inline constexpr std::string_view kHeaderPrefix = "Content-Length: ";

// The longest header or separator line a reader takes, line end included;
// a longer one is kErrMalformedHeader.
inline constexpr size_t kMaxHeaderLine = 4096;

class FrameReader {
 public:
  // Reads from `fd` (not owned) through a 4096-byte buffer. A `max_size` of
  // 0 or less means kDefaultMaxFrameSize.
  FrameReader(int fd, int64_t max_size);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The payload of the next frame (empty for a length of 0). A failure to
  // read the header line, kErrEOF included, is returned unwrapped; then
  // kErrMalformedHeader, kErrNegativeLength or kErrFrameTooLarge with the
  // offending text; "reading header separator: ..." and
  // "reading payload: ..." (kErrUnexpectedEOF for a short payload).
  [[nodiscard]] Result<std::string> Read();

  // Ends reading from any thread: a Read waiting for bytes, and every later
  // one, fails with kErrReaderStopped. The end of a stream cannot be relied
  // on to end a reader: a process the writer started may hold the stream's
  // other end open long after the writer is gone.
  void Stop();
  // The same once the stream holds no more bytes for now: what the writer
  // wrote before it went is still read, but no wait for more.
  void StopWhenDrained();

  int64_t max_size() const { return max_size_; }

 private:
  // Up to and including the next "\n"; kErrEOF when the stream ends first.
  Result<std::string> ReadLine();
  // Exactly `n` bytes; kErrUnexpectedEOF when the stream ends first.
  Status ReadFull(char* out, size_t n);
  // Refills the buffer: false at end of stream.
  Result<bool> Fill();
  // One read(2) of up to `n` bytes into `out`, after waiting until `fd_` has
  // bytes or Stop is called: 0 at end of stream, kErrReaderStopped.
  Result<size_t> ReadSome(char* out, size_t n);

  const int fd_;
  const int64_t max_size_;
  UniqueFd stop_;     // an eventfd, readable once Stop or StopWhenDrained was called
  std::atomic<bool> drain_ = true;  // false once Stop was called
  std::string buf_;   // bytes read from fd_ and not yet consumed, from pos_
  size_t pos_ = 0;
};

class FrameWriter {
 public:
  // Writes to `fd` (not owned). A positive `timeout` bounds every Write, the
  // wait for a frame in progress included, so a reader that stops reading
  // cannot hold a writer for good; the descriptor is then used in
  // non-blocking mode.
  explicit FrameWriter(int fd, std::chrono::nanoseconds timeout = {}) : fd_(fd), timeout_(timeout) {}
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Writes one frame: "writing frame header: ..." or
  // "writing frame payload: ..." on failure (a closed reader gives
  // "write: broken pipe", without SIGPIPE). With a timeout, or with
  // `deadline` (whichever comes first), a frame not written in time fails
  // with kErrWriteTimeout; a frame cut short that way leaves the stream
  // broken, and every later Write fails with it at once.
  [[nodiscard]] Status Write(std::string_view payload, std::optional<SteadyTime> deadline = std::nullopt);

 private:
  const int fd_;
  const std::chrono::nanoseconds timeout_;
  std::timed_mutex mu_;  // one frame at a time
  bool broken_ = false;  // guarded by mu_: a frame was cut short
};

}  // namespace ostrel::plugin::transport
