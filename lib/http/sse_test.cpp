/*
 * Checks SseParser by feeding it server-sent event streams and comparing the events it returns
 * with expected ones. One table of named streams serves two tests: the first feeds each stream
 * whole, the second cuts it at every position and then feeds it byte by byte, so the result must
 * not depend on how the bytes arrive. Two more tests cover what the parser keeps between calls:
 * the last id, the retry time and its error.
 */
#include "lib/http/sse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace ostrel::http {

// gtest finds this overload through the namespace of SseEvent, so it has to stay outside the
// unnamed namespace below. PrintToString quotes and escapes, which makes an LF or NUL in the data
// visible.
void PrintTo(const SseEvent& e, std::ostream* os) {
  *os << "{event=" << ::testing::PrintToString(e.event)
      << " data=" << ::testing::PrintToString(e.data) << " id=" << ::testing::PrintToString(e.id)
      << " retry=" << (e.retry ? std::to_string(e.retry->count()) : "none") << "}";
}

namespace {

using std::chrono::milliseconds;
using namespace std::string_literals;

// The event expected when the stream names no type: its event field is then "message".
SseEvent Message(std::string data, std::string id = "",
                 std::optional<milliseconds> retry = std::nullopt) {
  return SseEvent{"message", std::move(data), std::move(id), retry};
}

// One parser takes all pieces, so a line begun in one can end in the next. Nothing marks the end
// of the stream, so an event still lacking its blank line is not returned.
std::vector<SseEvent> FeedAll(const std::vector<std::string_view>& pieces) {
  SseParser parser;
  std::vector<SseEvent> events;
  for (std::string_view piece : pieces) {
    for (SseEvent& e : parser.Feed(piece)) events.push_back(std::move(e));
  }
  return events;
}

struct Case {
  std::string name;
  std::string stream;
  std::vector<SseEvent> want;
};

// Built on first use and never destroyed, so views into its streams stay valid. The stream with a
// NUL needs its s suffix, as a plain literal would convert to a string ending at the NUL. The byte
// order marks are separate literals because the last hex escape would otherwise swallow the "da"
// of "data".
const std::vector<Case>& Cases() {
  static const std::vector<Case>* cases = new std::vector<Case>{
      {"one event", "data: hello\n\n", {Message("hello")}},
      {"data lines joined with LF", "data: a\ndata: b\ndata:\ndata: c\n\n", {Message("a\nb\n\nc")}},
      {"empty data line gives an empty event", "data:\n\n", {Message("")}},
      {"field without colon is an empty value", "data\n\n", {Message("")}},
      {"only one leading space is removed",
       "data:no space\n\ndata:  two\n\n",
       {Message("no space"), Message(" two")}},
      {"value keeps its colons", "data: {\"a\":1}\n\n", {Message("{\"a\":1}")}},
      {"named event, type reset after dispatch",
       "event: delta\ndata: x\n\ndata: y\n\n",
       {SseEvent{"delta", "x", "", std::nullopt}, Message("y")}},
      {"block without data dispatches nothing and forgets its type",
       "event: ping\n\ndata: after\n\n",
       {Message("after")}},
      {"comments and unknown fields ignored",
       ": keepalive\nfoo: bar\ndata: x\n:another\n\n",
       {Message("x")}},
      {"id persists across events",
       "id: 7\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
       {Message("a", "7"), Message("b", "7"), Message("c", "")}},
      {"id with NUL ignored",
       "id: 1\ndata: a\n\nid: 2\0x\ndata: b\n\n"s,
       {Message("a", "1"), Message("b", "1")}},
      {"id alone updates the stream state", "id: 5\n\ndata: a\n\n", {Message("a", "5")}},
      {"retry digits only",
       "retry: 1500\ndata: a\n\nretry: 2s\nretry: \ndata: b\n\n",
       {Message("a", "", milliseconds(1500)), Message("b", "", milliseconds(1500))}},
      {"CRLF line ends",
       "event: e\r\ndata: a\r\ndata: b\r\n\r\n",
       {SseEvent{"e", "a\nb", "", std::nullopt}}},
      {"CR line ends", "data: a\rdata: b\r\r", {Message("a\nb")}},
      {"mixed line ends",
       "data: a\r\n\ndata: b\r\rdata: c\n\r\n",
       {Message("a"), Message("b"), Message("c")}},
      {"byte order mark at the start dropped",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {Message("a")}},
      {"a later byte order mark belongs to its line",
       "\xEF\xBB\xBF"
       "data: a\n\n\xEF\xBB\xBF"
       "data: b\n\n",
       {Message("a")}},
      {"byte order mark only at the start", "data: \xEF\xBB\xBF\n\n", {Message("\xEF\xBB\xBF")}},
      {"incomplete event at the end dropped", "data: a\n\ndata: b\n", {Message("a")}},
      {"field names are case-sensitive", "Data: a\nDATA: b\ndata: c\n\n", {Message("c")}},
  };
  return *cases;
}

TEST(SseParserTest, ParsesWholeStreams) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FeedAll({c.stream}), c.want);
  }
}

// Every cut of the stream into two pieces, and one byte at a time, gives the
// same events: a line end, a CR LF pair or the byte order mark may be split.
TEST(SseParserTest, SameEventsAtAnySplit) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string_view s = c.stream;
    // Runs up to and including the full size, so an empty first and an empty last piece are fed
    // too.
    for (size_t cut = 0; cut <= s.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      ASSERT_EQ(FeedAll({s.substr(0, cut), s.substr(cut)}), c.want);
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
    EXPECT_EQ(FeedAll(bytes), c.want);
  }
}

TEST(SseParserTest, ReportsStreamState) {
  SseParser parser;
  // The block has no data line and so yields no event, yet its id and retry must still take
  // effect.
  EXPECT_THAT(parser.Feed("id: abc\nretry: 250\n\n"), ::testing::IsEmpty());
  EXPECT_EQ(parser.last_event_id(), "abc");
  EXPECT_EQ(parser.retry(), milliseconds(250));
  // A retry value too large for the counter is ignored like any invalid one.
  EXPECT_THAT(parser.Feed("retry: 99999999999999999999999\ndata: x\n\n"),
              ::testing::ElementsAre(Message("x", "abc", milliseconds(250))));
}

TEST(SseParserTest, BoundsLinesAndEvents) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string want_text;
  };
  // The third case reaches only the event bound: each line is exactly 16 bytes, two of them join
  // to 21 bytes of data, and the third makes 32, over 24. The first case passes 16 only with its
  // last piece, at 22 bytes.
  const SseParser::Options bounds{.max_line_bytes = 16, .max_event_bytes = 24};
  const Case cases[] = {
      {"a line that never ends, fed in pieces", {"data: ok\n\n", "data: 0123", "456789", "abcdef"},
       "server-sent event too large: line longer than 16 bytes"},
      {"one long line at once", {"data: ok\n\ndata: 0123456789abcdef\n\n"},
       "server-sent event too large: line longer than 16 bytes"},
      {"an event of many short lines", {"data: ok\n\n", "data: 0123456789\ndata: 0123456789\ndata: 0123456789\n"},
       "server-sent event too large: event data longer than 24 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SseParser parser(bounds);
    std::vector<SseEvent> events;
    for (const std::string& piece : c.pieces) {
      for (SseEvent& e : parser.Feed(piece)) events.push_back(std::move(e));
    }
    // What completed before the bound is delivered; nothing after it.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, "ok");
    ASSERT_TRUE(parser.error().has_value());
    EXPECT_TRUE(Is(*parser.error(), kErrEventTooLarge));
    EXPECT_EQ(parser.error()->message(), c.want_text);
    // The blank lines would close the pending event and a complete one follows, but after an error
    // the parser returns nothing more.
    EXPECT_THAT(parser.Feed("\n\ndata: late\n\n"), ::testing::IsEmpty());
  }
  // Right at the bounds is still fine.
  SseParser parser(bounds);
  // Both lines are 16 bytes, the second without the optional space. Joined with an LF, the data is
  // 22 bytes.
  EXPECT_EQ(parser.Feed("data: 0123456789\ndata:0123456789a\n\n").size(), 1u);
  EXPECT_FALSE(parser.error().has_value());
}

}  // namespace
}  // namespace ostrel::http
