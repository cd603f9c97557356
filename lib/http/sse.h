#pragma once

// Server-sent events: SseParser turns the bytes of a text/event-stream body,
// fed in pieces of any size, into events, by the interpretation rules of the
// HTML EventSource standard: lines end in CR LF, LF or CR; one UTF-8 byte
// order mark at the very start is dropped; lines starting with ":" are
// comments; "event", "data", "id" and "retry" fields build the event; a blank
// line dispatches it when it has data; other fields are ignored; an event
// left incomplete at the end of the stream is dropped. SseReader reads such
// events from a ResponseStream.
//
// Both are plain objects for one thread at a time.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/client.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::http {

struct SseEvent {
  // The "event" field of the event's block; "message" when it had none.
  std::string event;
  // The "data" fields of the block joined with "\n" ("" for one empty
  // "data:" line).
  std::string data;
  // The stream's last event ID when the event was dispatched: set by the
  // latest "id" field, in this block or an earlier one ("" when none, or
  // after an empty "id:").
  std::string id;
  // The stream's reconnection time, set by the latest valid "retry" field so
  // far (in this block or an earlier one); nullopt when none was given.
  std::optional<std::chrono::milliseconds> retry;

  bool operator==(const SseEvent&) const = default;
};

// A line or an event of the stream is longer than the reader's bound: a
// server that never ends a line or an event would otherwise grow the buffer
// without limit.
inline constexpr Sentinel kErrEventTooLarge{"server-sent event too large"};

class SseParser {
 public:
  struct Options {
    // The longest line, its end not counted.
    size_t max_line_bytes = 4u << 20;
    // The most data one event gathers (its "data" lines together).
    size_t max_event_bytes = 16u << 20;
  };

  SseParser() : SseParser(Options{}) {}
  explicit SseParser(Options options) : options_(options) {}

  // Consumes the next bytes of the stream and returns the events they
  // complete, in order. A line may span any number of calls. Once a line or
  // an event passes its bound, the parser keeps the error (error()) and
  // consumes nothing more; the events completed before it are returned.
  std::vector<SseEvent> Feed(std::string_view bytes);

  // kErrEventTooLarge (its text naming the bound) once a bound was passed.
  const std::optional<Error>& error() const { return error_; }

  // The stream state events report.
  const std::string& last_event_id() const { return last_event_id_; }
  std::optional<std::chrono::milliseconds> retry() const { return retry_; }

 private:
  void Consume(std::string_view bytes, std::vector<SseEvent>& out);
  void ProcessLine(std::string_view line, std::vector<SseEvent>& out);

  void Overflow(std::string_view what, size_t limit);

  const Options options_;
  std::optional<Error> error_;  // set once a bound is passed
  bool at_start_ = true;    // the byte order mark is still possible
  std::string start_;       // bytes held while at_start_
  bool skip_lf_ = false;    // the last line ended with CR: drop a LF that follows
  std::string line_;        // the current line, without its end
  std::string event_type_;  // of the event being built
  std::string data_;        // of the event being built, each line followed by "\n"
  bool has_data_ = false;
  std::string last_event_id_;  // stream state
  std::optional<std::chrono::milliseconds> retry_;
};

// Reads the events of a server-sent-event response body. It does not look at
// the status or headers: check those on the stream before handing it over.
class SseReader {
 public:
  explicit SseReader(ResponseStream stream, SseParser::Options options = {})
      : stream_(std::move(stream)), parser_(options) {}

  // The next event; nullopt once the body has ended (a partial event at the
  // end is dropped). Errors are those of ResponseStream::Read, including the
  // context's when `ctx` (or the stream's own context) ends while waiting,
  // and kErrEventTooLarge for a line or event beyond the parser's bounds
  // (after the events completed before it; the stream is closed then).
  [[nodiscard]] Result<std::optional<SseEvent>> Next(const Context& ctx);

  // For a reader done after the last event the service sends: lets the
  // body end, when it does within kFinishWait and kFinishBytes, so that the
  // connection carries the next exchange (closing it with the body's end
  // unread would drop the connection); the stream is closed either way.
  void Finish(const Context& ctx) { stream_.Finish(ctx, kFinishWait, kFinishBytes); }
  static constexpr std::chrono::milliseconds kFinishWait{50};
  static constexpr size_t kFinishBytes = 16 * 1024;

  // The stream being read, for its status and headers, or to Close() it.
  ResponseStream& stream() { return stream_; }
  const SseParser& parser() const { return parser_; }

 private:
  ResponseStream stream_;
  SseParser parser_;
  std::deque<SseEvent> ready_;
  bool ended_ = false;
};

}  // namespace ostrel::http
