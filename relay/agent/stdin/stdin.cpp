/*
 * Reads newline-ended control lines from a file descriptor and acts on them. ReadInit creates the
 * LineScanner, takes the first line with a deadline and returns the scanner together with the
 * message, because bytes after the init line may already sit in the scanner's buffer. Reader must
 * therefore be given that same scanner, not a new one on the same descriptor. Its Run loops over
 * Next, passes each line to HandleLine, which offers valid ports to the channel, and cancels the
 * caller's context when the lines end.
 */
#include "relay/agent/stdin/stdin.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/runtime/gotext.h"
#include "lib/runtime/json.h"
#include "lib/runtime/text.h"

namespace ostrel::relay::stdin {
namespace {

using Json = nlohmann::json;

// A control line is a flat record of at most one line's bytes.
constexpr json::Bounds kLineBounds{16, kMaxLineBytes};

// The member of `obj` whose key matches `key` without regard to letter case,
// the exact spelling preferred; nullptr when none.
const Json* Member(const Json& obj, std::string_view key) {
  const Json* match = nullptr;
  for (const auto& [k, v] : obj.items()) {
    if (k == key) return &v;
    // The first key that differs in case is remembered, but the search goes on, since an exact
    // match later in the object still wins: with "Type" and "type" both there, "type" is taken.
    if (match == nullptr && EqualFoldAscii(k, key)) match = &v;
  }
  return match;
}

// Decodes a text member: absent or null reads as empty; another type fails.
Status TextMember(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Member(obj, key);
  // out is left as it was, so the caller must pass in an empty string for absent to read as empty.
  if (v == nullptr || v->is_null()) return OkStatus();
  if (!v->is_string()) {
    return Fail("json: cannot unmarshal " + std::string(v->type_name()) + " into field \"" +
                std::string(key) + "\" of type string");
  }
  out = v->get<std::string>();
  return OkStatus();
}

}  // namespace

LineScanner::LineScanner(int fd) : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

LineScanner::~LineScanner() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Result<std::optional<std::string>> LineScanner::Next(const Context& ctx, SteadyTime deadline) {
  const int wake = wake_fd_;
  // poll cannot watch a context, so its end is turned into a write that makes the eventfd readable
  // and wakes the poll below.
  DoneCallback on_done = ctx.OnDone([wake] {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  for (;;) {
    // Buffered lines are served before the context or the deadline is looked at, so a complete
    // line is returned even after the context has ended.
    if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
      if (nl + 1 > kMaxLineBytes) return Fail("line too long");
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    // The buffer is full and holds no newline. The longest line that passes is 65535 bytes plus
    // its newline; an unterminated last line may also have at most 65535 bytes.
    if (buffer_.size() >= kMaxLineBytes) return Fail("line too long");
    if (eof_) {
      // A last line without a newline still counts as a line. The exchange empties the buffer, so
      // the call after it reports the end of the input.
      if (buffer_.empty()) return std::optional<std::string>();
      std::string line = std::exchange(buffer_, std::string());
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    if (auto err = ctx.Err()) return Fail(*err);

    int timeout_ms = -1;
    if (deadline != SteadyTime::max()) {
      // Rounded up, so that 0.4 ms left becomes a wait of 1 ms; rounding down would give 0 and
      // make the loop spin until the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail(kErrTimeout);
      // The cap keeps the value within an int. A longer wait just comes round the loop again and
      // has its remaining time worked out anew.
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("poll", "", errno));
    }
    if (n == 0) continue;  // the deadline check above decides
    if (fds[1].revents != 0) continue;  // the context ended: checked above
    char chunk[4096];
    // Reading no more than the space left keeps the buffer from growing past kMaxLineBytes: with
    // 65000 bytes held, at most 536 are read.
    const size_t room = std::min(sizeof chunk, kMaxLineBytes - buffer_.size());
    // The input's revents need no check: a hangup also wakes poll, and read then returns the
    // remaining bytes or 0.
    const ssize_t got = ::read(fd_, chunk, room);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(OsError("read", "", errno));
    }
    if (got == 0) {
      eof_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

Result<InitResult> ReadInit(int fd, std::chrono::nanoseconds timeout) {
  auto scanner = std::make_unique<LineScanner>(fd);
  // One deadline covers the whole line, so input that trickles in byte by byte does not extend it.
  const SteadyTime deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  Result<std::optional<std::string>> line = scanner->Next(Context::Background(), deadline);
  if (!line) {
    if (Is(line.error(), kErrTimeout)) {
      return Fail("stdin init timeout after " + FormatDuration(timeout));
    }
    return Fail(Wrap(line.error(), "read stdin"));
  }
  if (!line->has_value()) return Fail("stdin closed before init message");

  Result<Json> parsed = json::ParseBounded(**line, kLineBounds);
  // A line over the bounds keeps its own error text; other parse failures are reduced to "invalid
  // JSON".
  if (!parsed && json::IsOverBounds(parsed.error())) return Fail(Wrap(parsed.error(), "parse init message"));
  if (!parsed) return Fail("parse init message: invalid JSON");
  const Json& doc = *parsed;
  InitMessage msg;
  // A JSON null is read as a message with no members, and so fails below with an empty type rather
  // than as a wrong document kind.
  if (!doc.is_null()) {
    if (!doc.is_object()) {
      return Fail("parse init message: json: cannot unmarshal " + std::string(doc.type_name()) +
                  " into an init message");
    }
    if (Status s = TextMember(doc, "type", msg.type); !s) {
      return Fail(Wrap(s.error(), "parse init message"));
    }
    if (Status s = TextMember(doc, "subdomain", msg.subdomain); !s) {
      return Fail(Wrap(s.error(), "parse init message"));
    }
  }
  if (msg.type != "init") return Fail("expected type \"init\", got " + Quote(msg.type));
  return InitResult{std::move(msg), std::move(scanner)};
}

Reader::Reader(std::unique_ptr<LineScanner> scanner, Channel<int>& ports, log::Logger logger)
    : scanner_(std::move(scanner)), ports_(ports), log_(std::move(logger)) {}

void Reader::Run(const Context& ctx, const CancelFunc& cancel) {
  for (;;) {
    // Next can return a buffered line although ctx has ended, hence the extra look at ctx.Done()
    // before a line is handled.
    Result<std::optional<std::string>> line = scanner_->Next(ctx);
    // The end of the input, a read failure, a line over the limit or the
    // context's end: either way no more control lines come.
    if (!line || !line->has_value() || ctx.Done()) break;
    HandleLine(**line);
  }
  cancel();
}

void Reader::HandleLine(const std::string& line) {
  // A line that fails to parse becomes a JSON null here and is skipped by the object check.
  const Json doc = json::ParseBounded(line, kLineBounds).value_or(nullptr);
  if (!doc.is_object()) return;
  std::string type;
  if (!TextMember(doc, "type", type) || type != "port_changed") return;
  const Json* port = Member(doc, "port");
  if (port == nullptr || port->is_null()) return;  // a port of 0: out of range
  if (!port->is_number_integer()) return;
  // The range is checked at full width before the cast to int: 4294967376 would otherwise shrink
  // to 80 and pass. Negative numbers are refused here too, while 0 gets through as unsigned and is
  // stopped by the check after the cast.
  if (port->is_number_unsigned() ? port->get<uint64_t>() > 65535 : port->get<int64_t>() < 1) {
    return;
  }
  const int p = static_cast<int>(port->get<int64_t>());
  if (p < 1 || p > 65535) return;
  // Sending without waiting keeps this thread reading, so it still notices the end of the input
  // when nobody takes ports.
  if (Status s = ports_.TrySend(p); !s) {
    log_.Warn("port_changed dropped: channel full", {{"port", p}});
  }
}

}  // namespace ostrel::relay::stdin
