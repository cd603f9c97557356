/*
 * Reads and writes length-prefixed messages on raw descriptors. FrameReader::Read takes a header
 * line and a separator line through a small buffer, then fills the payload first from what that
 * buffer still holds and then straight from the descriptor. Its waiting happens in one place,
 * ReadSome, which polls the input together with an eventfd so that another thread can end the
 * wait. FrameWriter::Write sends header and payload under one mutex; a deadline, where there is
 * one, covers the wait for the mutex as well as the bytes.
 */
#include "server/plugin/transport/frame.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <optional>
#include <string>

#include "lib/runtime/gotext.h"
#include "lib/runtime/process.h"
#include "lib/runtime/text.h"
#include "lib/runtime/utf8.h"

namespace ostrel::plugin::transport {
namespace {

constexpr size_t kBufferSize = 4096;

std::string_view StripLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

// A decimal integer with an optional "+" or "-" sign and nothing else.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Catches both an empty string and a sign with no digits after it.
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed as negative so that the most negative value still fits.
  int64_t value = 0;
  for (char c : s) {
    // Checked before the multiplication, since signed overflow is undefined. After
    // 922337203685477580 a digit 8 gives exactly INT64_MIN and passes; for a 9 the bound is
    // -922337203685477579, which the value is already below, so the number is refused.
    if (value < (INT64_MIN + (c - '0')) / 10) return std::nullopt;
    value = value * 10 - (c - '0');
  }
  if (!negative) {
    // Without a minus sign, 9223372036854775808 has no int64_t value, and negating INT64_MIN would
    // overflow.
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

// The start of `text`, quoted, for an error: a line from the plugin can be
// long, and the error text goes to logs and the user.
std::string Excerpt(std::string_view text) {
  constexpr size_t kMax = 64;
  if (text.size() <= kMax) return Quote(text);
  return Quote(utf8::TruncateBytes(text, kMax)) + "...";
}

Error Malformed(std::string detail) {
  return Error::FromSentinel(kErrMalformedHeader,
                             std::string(kErrMalformedHeader.text()) + ": " + detail);
}

}  // namespace

FrameReader::FrameReader(int fd, int64_t max_size)
    : fd_(fd),
      max_size_(max_size <= 0 ? kDefaultMaxFrameSize : max_size),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void FrameReader::Stop() {
  // Cleared before the eventfd is written, so a reader woken by that write already sees that
  // pending bytes no longer count. Nothing sets it back, so a StopWhenDrained after a Stop changes
  // nothing.
  drain_ = false;
  StopWhenDrained();
}

void FrameReader::StopWhenDrained() {
  const uint64_t one = 1;
  // The eventfd is not read anywhere, so it stays readable and later polls return at once. That
  // makes a stop permanent.
  [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
}

Result<size_t> FrameReader::ReadSome(char* out, size_t n) {
  // The constructor cannot report a failed eventfd, so the failure comes out here, at the first
  // read that needs the descriptor.
  if (!stop_) return Fail(OsError("eventfd", "", EMFILE));
  for (;;) {
    // The stop descriptor is polled beside the input with no timeout; without it a reader could
    // wait for as long as some process holds the write end open.
    pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("poll", "", errno));
    }
    // A Stop wins over bytes still coming: whoever stops the reader no
    // longer wants them, and a writer that never pauses must not hold it.
    // After StopWhenDrained, only bytes there already are still read.
    if (fds[0].revents != 0 && (!drain_ || fds[1].revents == 0)) return Fail(kErrReaderStopped);
    if (fds[1].revents == 0) continue;
    const ssize_t r = ::read(fd_, out, n);
    // 0 is end of stream. A hang-up also sets revents, so a closed and empty pipe gets here too,
    // even after StopWhenDrained.
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR || errno == EAGAIN) continue;
    return Fail(OsError("read", "", errno));
  }
}

Result<bool> FrameReader::Fill() {
  // Drops the consumed front first, so the buffer does not grow with the frames already read. This
  // moves the unread bytes to offset 0, and offsets into the buffer held by a caller become stale.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[kBufferSize];
  auto n = ReadSome(chunk, sizeof chunk);
  if (!n) return Fail(n.error());
  if (*n == 0) return false;
  buf_.append(chunk, *n);
  return true;
}

Result<std::string> FrameReader::ReadLine() {
  for (size_t scanned = pos_;;) {
    const size_t nl = buf_.find('\n', scanned);
    // The distance excludes the newline, so a line of 4095 bytes plus "\n" is the longest
    // accepted.
    if (nl != std::string::npos && nl - pos_ < kMaxHeaderLine) {
      std::string line = buf_.substr(pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return line;
    }
    // No header line is this long: the stream is not frames, and reading
    // on for a newline would hold any amount of it in memory.
    if (nl != std::string::npos || buf_.size() - pos_ >= kMaxHeaderLine) {
      return Fail(Malformed("header line longer than " + std::to_string(kMaxHeaderLine) + " bytes, starting " +
                            Excerpt(std::string_view(buf_).substr(pos_))));
    }
    // Kept relative to pos_, so bytes already searched are not searched again. With pos_ 10 and 16
    // bytes buffered it is 6; Fill moves those 6 bytes to the front and the new ones start at
    // index 6.
    scanned = buf_.size() - pos_;  // offset survives the compaction in Fill
    auto more = Fill();
    if (!more) return Fail(more.error());
    if (!*more) return Fail(kErrEOF);
    scanned += pos_;
  }
}

Status FrameReader::ReadFull(char* out, size_t n) {
  size_t got = 0;
  // Reading a header may have pulled in payload bytes, which must go out before anything newer
  // from the descriptor.
  const size_t buffered = std::min(n, buf_.size() - pos_);
  buf_.copy(out, buffered, pos_);
  pos_ += buffered;
  got += buffered;
  while (got < n) {
    // Asks for no more than is still missing, so the start of the next frame stays in the stream.
    // For n of 0 the loop does not run, and an empty payload needs no wait.
    auto r = ReadSome(out + got, n - got);
    if (!r) return Fail(r.error());
    if (*r == 0) return Fail(kErrUnexpectedEOF);
    got += *r;
  }
  return OkStatus();
}

Result<std::string> FrameReader::Read() {
  auto header = ReadLine();
  if (!header) return Fail(header.error());  // end of stream stays recognisable
  const std::string_view line = StripLineEnd(*header);
  if (!line.starts_with(kHeaderPrefix)) {
    return Fail(Malformed("expected " + Quote(kHeaderPrefix) + " prefix, got " + Excerpt(line)));
  }
  const std::string_view rest = line.substr(kHeaderPrefix.size());
  const std::optional<int64_t> length = ParseInt(TrimAsciiSpace(rest));
  if (!length) return Fail(Malformed(Excerpt(rest) + " is not a valid integer"));
  if (*length < 0) {
    return Fail(Error::FromSentinel(
        kErrNegativeLength, std::string(kErrNegativeLength.text()) + ": " + std::to_string(*length)));
  }
  // Must come before the payload string is created, because that allocates the declared length
  // before a single payload byte has arrived.
  if (*length > max_size_) {
    return Fail(Error::FromSentinel(kErrFrameTooLarge, std::string(kErrFrameTooLarge.text()) + ": " +
                                                           std::to_string(*length) + " bytes (max " +
                                                           std::to_string(max_size_) + ")"));
  }
  auto separator = ReadLine();
  if (!separator) return Fail(Wrap(separator.error(), "reading header separator"));
  if (const std::string_view blank = StripLineEnd(*separator); !blank.empty()) {
    return Fail(Malformed("expected blank separator line, got " + Excerpt(blank)));
  }
  std::string payload(static_cast<size_t>(*length), '\0');
  if (auto st = ReadFull(payload.data(), payload.size()); !st) {
    return Fail(Wrap(st.error(), "reading payload"));
  }
  return payload;
}

Status FrameWriter::Write(std::string_view payload, std::optional<SteadyTime> deadline) {
  const std::string header =
      std::string(kHeaderPrefix) + std::to_string(payload.size()) + "\r\n\r\n";
  if (timeout_.count() > 0) {
    // Taken before the mutex is requested, so time spent queueing counts. With a 200 ms timeout
    // and a caller's deadline 50 ms away, the 50 ms one holds.
    const SteadyTime own = std::chrono::steady_clock::now() + timeout_;
    deadline = deadline ? std::min(*deadline, own) : own;
  }
  if (!deadline) {
    std::lock_guard lock{mu_};
    if (auto st = WriteAll(fd_, header); !st) return Fail(Wrap(st.error(), "writing frame header"));
    if (auto st = WriteAll(fd_, payload); !st) return Fail(Wrap(st.error(), "writing frame payload"));
    return OkStatus();
  }
  std::unique_lock lock{mu_, std::defer_lock};
  if (!lock.try_lock_until(*deadline)) {
    return Fail(Error::FromSentinel(kErrWriteTimeout,
                                    std::string(kErrWriteTimeout.text()) + ": waiting for an earlier frame"));
  }
  // Read under the mutex: the frame this call waited for may be the one that was cut.
  if (broken_) {
    return Fail(Error::FromSentinel(kErrWriteTimeout,
                                    std::string(kErrWriteTimeout.text()) + ": an earlier frame was cut short"));
  }
  for (auto [part, what] : {std::pair{std::string_view(header), "writing frame header"},
                            {payload, "writing frame payload"}}) {
    // Both parts share one deadline; the payload gets what time the header left.
    if (auto st = WriteAllBy(fd_, part, *deadline); !st) {
      if (!Is(st.error(), kErrDeadlineExceeded)) return Fail(Wrap(st.error(), what));
      // Part of the frame may be in the stream already, and a reader would take the next header
      // for the missing payload bytes.
      broken_ = true;
      return Fail(Error::FromSentinel(kErrWriteTimeout, std::string(what) + ": " + std::string(kErrWriteTimeout.text())));
    }
  }
  return OkStatus();
}

}  // namespace ostrel::plugin::transport
