/*
 * Checks the rules of the conversation vocabulary by building small conversations and comparing
 * whole results. Short builders make the blocks and messages, and table-driven cases run them
 * through the merge and pairing functions, with SCOPED_TRACE naming the case that failed. Equality
 * is the defaulted operator== of Message and ContentBlock, so an unexpected difference in any
 * field, not just the text, fails a case. The remaining tests cover request limits, response
 * accessors, tool-call numbering, schema encoding and the stream logger kept in a context.
 */
#include "lib/llm/message.h"

#include <gtest/gtest.h>

#include "lib/llm/errors.h"
#include "testing/matchers.h"

namespace ostrel::llm {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;

ContentBlock Text(std::string t) { return {.type = "text", .text = std::move(t)}; }
// Name and arguments are fixed to "read" and "{}", so cases differ by id alone; ResponseTest below
// relies on these two values.
ContentBlock Use(std::string id) {
  return {.type = "tool_use", .tool_use_id = std::move(id), .name = "read", .args = "{}"};
}
// Defaults to a successful result "ok"; Skipped reuses it with the error flag set.
ContentBlock Res(std::string id, std::string result = "ok", bool is_error = false) {
  return {.type = "tool_result", .tool_use_id = std::move(id), .result = std::move(result),
          .result_error = is_error};
}
ContentBlock Img(std::string bytes) { return {.type = "image", .image = std::move(bytes), .mime_type = "image/png"}; }
Message User(std::vector<ContentBlock> b) { return {.role = "user", .content = std::move(b)}; }
Message Asst(std::vector<ContentBlock> b) { return {.role = "assistant", .content = std::move(b)}; }
// Spells out the expected placeholder instead of calling SkippedToolResult, so a change of its
// text or error flag fails these tests.
ContentBlock Skipped(std::string id) { return Res(std::move(id), "Skipped.", true); }

TEST(MergeToolResultMessagesTest, Rules) {
  // Two expected blocks for the same call id: `with_details` must survive merging with its
  // details, while `joined` is the result after it took the bytes and media type of the following
  // image and so carries no details.
  ContentBlock with_details = Res("b", "done");
  with_details.details = {{"lines", 3}};
  ContentBlock joined = Res("b", "shot");
  joined.image = "PNG";
  joined.mime_type = "image/png";

  struct Case {
    std::string name;
    std::vector<Message> in, want;
  };
  // Each case gives the input and the complete expected output. In the first, calls a and b get
  // only b's result: the answer message must list a's placeholder before b's result, because the
  // order follows the calls and not the arrival of results.
  const Case cases[] = {
      {"unanswered call gets Skipped first",
       {Asst({Use("a"), Use("b")}), User({Res("b")})},
       {Asst({Use("a"), Use("b")}), User({Skipped("a"), Res("b")})}},
      {"results split over two messages are gathered; unknown id dropped",
       {Asst({Use("a"), Use("b")}), User({Res("b")}), User({Res("zzz"), Res("a")})},
       {Asst({Use("a"), Use("b")}), User({Res("a"), Res("b")})}},
      {"later duplicate wins",
       {Asst({Use("a")}), User({Res("a", "first")}), User({Res("a", "second")})},
       {Asst({Use("a")}), User({Res("a", "second")})}},
      {"result followed by image joins it; details dropped with the join",
       {Asst({Use("b")}), User({[&] { auto r = Res("b", "shot"); r.details = 1; return r; }(), Img("PNG")})},
       {Asst({Use("b")}), User({joined})}},
      {"image elsewhere in a consumed message is dropped, details kept",
       {Asst({Use("b")}), User({Img("PNG"), with_details, Text("")})},
       {Asst({Use("b")}), User({with_details})}},
      {"call with no following results",
       {Asst({Text("let me look"), Use("a")}), User({Text("never mind")})},
       {Asst({Text("let me look"), Use("a")}), User({Skipped("a")}), User({Text("never mind")})}},
      {"image-only user message after a text answer is dropped",
       {User({Text("hi")}), Asst({Text("hello")}), User({Img("PNG")}), User({Text("again")})},
       {User({Text("hi")}), Asst({Text("hello")}), User({Text("again")})}},
      {"leading tool-result message is dropped",
       {User({Res("x")}), User({Text("start")})},
       {User({Text("start")})}},
      {"system and plain messages copied",
       {Message{.role = "system", .content = {Text("s")}}, Asst({Text("a")})},
       {Message{.role = "system", .content = {Text("s")}}, Asst({Text("a")})}},
  };
  for (const Case& c : cases) {
    // The trace is scoped to one loop pass, so a failed EXPECT prints the case name and the
    // remaining cases still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MergeToolResultMessages(c.in), c.want);
  }
}

TEST(MergeToolResultMessagesTest, InputUnchanged) {
  const std::vector<Message> in = {Asst({Use("a")}), User({Res("a"), Img("P")})};
  // The conversation includes an image that gets joined to a result, the step where a merge
  // working in place or moving out of its input would show up as a difference from this copy.
  const std::vector<Message> copy = in;
  (void)MergeToolResultMessages(in);
  EXPECT_EQ(in, copy);
}

TEST(ValidateToolPairingTest, Rules) {
  struct Case {
    std::string name;
    std::vector<Message> in;
    std::string want_error;  // empty = valid
  };
  // Errors are compared as full text, so the message index is part of the contract. In "text
  // closes the set" the index is 2: the assistant is message 0, the user text that closes its
  // calls is 1, and the late result is 2.
  const Case cases[] = {
      {"answered", {User({Text("q")}), Asst({Use("a")}), User({Res("a")})}, ""},
      {"two result messages share the assistant", {Asst({Use("a"), Use("b")}), User({Res("a")}), User({Res("b")})}, ""},
      {"leading result", {User({Res("a")})},
       "orphan tool_result at message 0: tool_use_id \"a\" not found in preceding assistant"},
      {"text closes the set",
       {Asst({Use("a")}), User({Text("wait")}), User({Res("a")})},
       "orphan tool_result at message 2: tool_use_id \"a\" not found in preceding assistant"},
      {"result with text in the same message is still checked first",
       {Asst({Use("a")}), User({Res("a"), Text("and")})}, ""},
      {"new assistant replaces the set",
       {Asst({Use("a")}), Asst({Text("hm")}), User({Res("a")})},
       "orphan tool_result at message 2: tool_use_id \"a\" not found in preceding assistant"},
      {"id quoted with escapes", {Asst({}), User({Res("x\"y")})},
       "orphan tool_result at message 1: tool_use_id \"x\\\"y\" not found in preceding assistant"},
      {"system messages change nothing",
       {Asst({Use("a")}), Message{.role = "system", .content = {Text("s")}}, User({Res("a")})}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = ValidateToolPairing(c.in);
    if (c.want_error.empty()) {
      EXPECT_THAT(s, IsOk());
    } else {
      // Must be fatal: reading error() from a successful Status is not valid, so the test stops
      // here instead of going on to the message check.
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.want_error);
      EXPECT_FALSE(Is(s.error(), kErrToolPairing));  // a plain error, not a kind
    }
  }
}

TEST(ValidateRequestTest, InclusiveLimits) {
  // The conversation is built to sit exactly on both limits: 500 messages of 800 bytes are
  // 400,000, and the system prompt adds 100,000, giving 500,000. One more message or one more byte
  // must then fail.
  const ValidationOptions limits{.max_messages = 500, .max_content_chars = 500'000};
  Request at_limit;
  at_limit.system = std::string(100'000, 's');
  for (int i = 0; i < 500; ++i) at_limit.messages.push_back(NewTextMessage("user", std::string(800, 'x')));
  // Thinking, tool and image blocks do not count.
  at_limit.messages[0].content.push_back({.type = "thinking", .text = std::string(9000, 't')});
  // Together with the thinking block this adds 18,000 bytes; if either block were counted, the
  // total would pass 500,000 and the next check would fail.
  at_limit.messages[0].content.push_back(Res("a", std::string(9000, 'r')));
  EXPECT_THAT(ValidateRequest(at_limit, limits), IsOk());

  Request too_many = at_limit;
  // The added message has empty text, so only the message count crosses its limit (501) while the
  // content stays at 500,000.
  too_many.messages.push_back(NewTextMessage("user", ""));
  Status s = ValidateRequest(too_many, limits);
  EXPECT_THAT(s, ErrorIs(kErrInvalidRequest));
  EXPECT_EQ(s.error().message(), "llm: invalid request: messages count 501 exceeds max 500");

  Request too_long = at_limit;
  // One byte in the system prompt gives 500,001 and shows that the prompt counts toward the
  // content length; the message count stays at 500.
  too_long.system += "!";
  s = ValidateRequest(too_long, limits);
  EXPECT_THAT(s, ErrorIs(kErrInvalidRequest));
  EXPECT_EQ(s.error().message(), "llm: invalid request: content length 500001 exceeds max 500000");

  // Zero limits accept the request with too many messages. The next check pairs a negative message
  // limit with a zero content limit, so both ways of saying "no limit" are exercised.
  EXPECT_THAT(ValidateRequest(too_many, ValidationOptions{}), IsOk());
  EXPECT_THAT(ValidateRequest(too_long, ValidationOptions{.max_messages = -1}), IsOk());
}

TEST(ResponseTest, TextAndToolCalls) {
  // The tool call sits between two text blocks and a thinking block ends the list, so Text() must
  // skip both kinds and still join the text in order.
  Response r{.content = {Text("Hello, "), Use("call_1"), Text("world"), {.type = "thinking", .text = "hm"}}};
  EXPECT_EQ(r.Text(), "Hello, world");
  std::vector<tools::ToolCall> calls = r.ToolCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "call_1");
  EXPECT_EQ(calls[0].name, "read");
  EXPECT_EQ(calls[0].arguments, "{}");
  EXPECT_EQ(Response{}.Text(), "");
  EXPECT_TRUE(Response{}.ToolCalls().empty());
}

TEST(NextToolCallIndexTest, ContinuesAfterTheHighestId) {
  EXPECT_EQ(NextToolCallIndex({}), 0);
  // "toolu_9" does not have the "call_N" form, so its 9 is ignored and numbering starts at 0.
  EXPECT_EQ(NextToolCallIndex({User({Text("hi")}), Asst({Use("toolu_9")})}), 0);
  // The highest number, 12, appears only in a result block, which shows that results count as well
  // as calls: 12 + 1 = 13, not the 8 that the calls alone would give.
  EXPECT_EQ(NextToolCallIndex({Asst({Use("call_0"), Use("call_1")}), User({Res("call_1")}),
                               Asst({Use("call_7")}), User({Res("call_12")})}),
            13);

  // Two tool-using replies numbered in turn never share an id.
  std::vector<Message> conv = {Asst({Use("call_0"), Use("call_1")}), User({Res("call_0"), Res("call_1")})};
  std::vector<tools::ToolCall> next = {{.id = "x"}, {.id = "y"}};
  // The conversation already uses 0 and 1, so numbering starts at 2 and the placeholder ids "x"
  // and "y" are replaced in order.
  tools::NormalizeToolCalls(next, NextToolCallIndex(conv));
  EXPECT_EQ(next[0].id, "call_2");
  EXPECT_EQ(next[1].id, "call_3");
}

TEST(ToolDefFromSchemaTest, EmptySchemaGivesNoParameters) {
  Result<tools::ToolDef> none = ToolDefFromSchema("t", "d", nlohmann::json::object());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->parameters, "");
  // nullptr becomes a JSON null here, the second form of "no schema" besides the empty object.
  Result<tools::ToolDef> null_schema = ToolDefFromSchema("t", "d", nullptr);
  ASSERT_TRUE(null_schema.has_value());
  EXPECT_EQ(null_schema->parameters, "");
  Result<tools::ToolDef> some = ToolDefFromSchema("t", "d", {{"type", "object"}});
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(some->parameters, R"({"type":"object"})");
  // The byte 0xFF can never occur in valid UTF-8, so encoding the schema fails and the call must
  // report an error.
  EXPECT_FALSE(ToolDefFromSchema("t", "d", {{"x", "\xff"}}).has_value());
}

TEST(StreamDebugTest, StoredInContext) {
  EXPECT_EQ(GetStreamDebug(Context::Background()), nullptr);
  std::vector<std::string> lines;
  // The logger captures `lines` by reference, so `lines` has to be declared before the context and
  // outlive it.
  Context ctx = WithStreamDebug(Context::Background(), [&](std::string_view l) { lines.emplace_back(l); });
  const StreamDebugLog* log = GetStreamDebug(ctx);
  // A fatal check, because the pointer is dereferenced right after it; the pointer stays usable
  // because `ctx` is still alive.
  ASSERT_NE(log, nullptr);
  (*log)("first chunk");
  EXPECT_EQ(lines, std::vector<std::string>{"first chunk"});
}

}  // namespace
}  // namespace ostrel::llm
