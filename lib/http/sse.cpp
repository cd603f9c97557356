/*
 * Parses a byte stream into events in stages: Feed settles the byte order mark, Consume cuts lines
 * and ProcessLine applies each one to the event being built. Unfinished lines and events stay in
 * members between calls, so the pieces must be fed in stream order. SseReader::Next pulls chunks,
 * queues the events they complete and hands them out one by one.
 */
#include "lib/http/sse.h"

#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>

namespace ostrel::http {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Needed because std::from_chars would accept a leading minus sign; "-5" and an empty value are
// rejected here.
bool AllAsciiDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

void SseParser::Overflow(std::string_view what, size_t limit) {
  // The first error is kept. Setting it stops the loop in Consume and makes later Feed calls
  // return nothing, so the partial buffers can be dropped.
  if (error_) return;
  error_ = Error::FromSentinel(kErrEventTooLarge, std::string(kErrEventTooLarge.text()) + ": " + std::string(what) +
                                                      " longer than " + std::to_string(limit) + " bytes");
  line_.clear();
  data_.clear();
  start_.clear();
}

std::vector<SseEvent> SseParser::Feed(std::string_view bytes) {
  std::vector<SseEvent> out;
  if (error_) return out;
  if (!at_start_) {
    Consume(bytes, out);
    return out;
  }
  // Hold the first bytes until they are known to be, or not to be, a byte
  // order mark; it may arrive split across calls.
  start_.append(bytes);
  // A lone EF, or EF BB, is still undecided and waits; "da" cannot begin the mark and goes on at
  // once.
  if (start_.size() < kByteOrderMark.size() && kByteOrderMark.starts_with(start_)) return out;
  at_start_ = false;
  // `rest` views this local string, which stays alive and unchanged through Consume.
  const std::string held = std::exchange(start_, std::string());
  std::string_view rest = held;
  if (rest.starts_with(kByteOrderMark)) rest.remove_prefix(kByteOrderMark.size());
  Consume(rest, out);
  return out;
}

void SseParser::Consume(std::string_view bytes, std::vector<SseEvent>& out) {
  while (!bytes.empty() && !error_) {
    // The flag outlives the call, so a CR LF pair split between two chunks still counts as one
    // line end. Otherwise the LF would read as a blank line and dispatch the event early.
    if (skip_lf_) {
      skip_lf_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    const size_t end = bytes.find_first_of("\r\n");
    // Checked before anything is appended, so line_ cannot outgrow the bound. With a bound of 10
    // and 8 bytes held, 2 more pass and 3 overflow.
    const size_t line_bytes = line_.size() + (end == std::string_view::npos ? bytes.size() : end);
    if (line_bytes > options_.max_line_bytes) {
      Overflow("line", options_.max_line_bytes);
      return;
    }
    if (end == std::string_view::npos) {
      line_.append(bytes);
      return;
    }
    skip_lf_ = bytes[end] == '\r';
    // A line lying wholly within this chunk is parsed in place, without a copy into line_.
    if (line_.empty()) {
      ProcessLine(bytes.substr(0, end), out);
    } else {
      line_.append(bytes.substr(0, end));
      ProcessLine(line_, out);
      line_.clear();
    }
    bytes.remove_prefix(end + 1);
  }
}

void SseParser::ProcessLine(std::string_view line, std::vector<SseEvent>& out) {
  if (line.empty()) {  // dispatch
    // A block without data yields no event and loses its type, but an id or retry it set remains
    // for later events.
    if (!has_data_) {
      event_type_.clear();
      return;
    }
    SseEvent event;
    event.event = event_type_.empty() ? "message" : std::move(event_type_);
    // has_data_ guarantees a trailing newline here, even for one empty data line: "a\nb\n" becomes
    // "a\nb".
    data_.pop_back();  // the "\n" after the last data line
    event.data = std::move(data_);
    event.id = last_event_id_;
    event.retry = retry_;
    out.push_back(std::move(event));
    event_type_.clear();
    data_.clear();
    has_data_ = false;
    return;
  }
  if (line.front() == ':') return;  // comment

  std::string_view field = line;
  std::string_view value;
  // Without a colon the whole line is the field name and the value is empty. Only one space is
  // stripped, so "data:  x" gives " x".
  if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }

  if (field == "event") {
    event_type_.assign(value);
  } else if (field == "data") {
    // data_ already counts a newline per earlier line, so the sum is the length of the joined
    // data.
    if (data_.size() + value.size() > options_.max_event_bytes) {
      Overflow("event data", options_.max_event_bytes);
      return;
    }
    data_.append(value).push_back('\n');
    has_data_ = true;
  } else if (field == "id") {
    // An id containing a NUL is ignored and the previous one stays.
    if (value.find('\0') == std::string_view::npos) last_event_id_.assign(value);
  } else if (field == "retry") {
    if (!AllAsciiDigits(value)) return;
    int64_t ms = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // Digits too large for int64_t fail here and leave the earlier retry_ in place.
    if (ec == std::errc() && ptr == value.data() + value.size()) {
      retry_ = std::chrono::milliseconds(ms);
    }
  }
}

Result<std::optional<SseEvent>> SseReader::Next(const Context& ctx) {
  // Queued events go out before an error or the end is reported. A chunk may complete no event, in
  // which case the loop reads again.
  while (ready_.empty()) {
    if (parser_.error()) {
      stream_.Close();
      return Fail(*parser_.error());
    }
    if (ended_) return std::optional<SseEvent>();
    Result<std::string> chunk = stream_.Read(ctx);
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) {
      // An empty chunk marks the end of the body; the flag keeps later calls from reading the
      // stream again.
      ended_ = true;
      continue;
    }
    for (SseEvent& e : parser_.Feed(*chunk)) ready_.push_back(std::move(e));
  }
  SseEvent event = std::move(ready_.front());
  ready_.pop_front();
  return std::optional<SseEvent>(std::move(event));
}

}  // namespace ostrel::http
