/*
 * Checks decoding, conversion and stream accumulation on literal JSON, with no client or network
 * involved. The conversion tests decode a whole message through Parse and compare the resulting
 * Response. The accumulator tests feed events by hand, in the order a stream would bring them, and
 * read the message back afterwards. Between them they cover the full case, empty and null input,
 * and the events that have to be refused.
 */
#include "lib/llm/providers/anthropic/api_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace ostrel::llm::providers::anthropic {
namespace {

using ordered_json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::Field;

// Uses EXPECT because the ASSERT macros need a function returning void. On a failed decode the
// test is marked as failed and goes on with an empty message, so no failed Result is dereferenced.
ApiMessage Parse(std::string_view json) {
  Result<ApiMessage> m = ParseApiMessage(ordered_json::parse(json));
  EXPECT_TRUE(m.has_value());
  return m.value_or(ApiMessage{});
}

// The input mixes the three block kinds that are converted with two that are dropped, placed
// between them, so the check covers both the filtering and the order of what remains.
TEST(ResponseFromSDKMessageTest, ConvertsBlocksUsageAndStopReason) {
  const ApiMessage m = Parse(R"({
    "id":"msg_1","type":"message","role":"assistant","model":"claude-reported",
    "content":[
      {"type":"thinking","thinking":"let me see","signature":"sig"},
      {"type":"redacted_thinking","data":"xx"},
      {"type":"text","text":"Looking."},
      {"type":"server_tool_use","id":"srv_1","name":"web_search","input":{"q":"x"}},
      {"type":"tool_use","id":"toolu_1","name":"read","input":{"path":"/a","n":1}}
    ],
    "stop_reason":"tool_use","stop_sequence":null,
    "usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":3,"cache_creation_input_tokens":2}})");
  // The JSON reports a different model name, which shows that the name passed in wins over the
  // service's.
  const Response r = ResponseFromSDKMessage(&m, "claude-bare");
  EXPECT_EQ(r.model, "claude-bare");
  EXPECT_EQ(r.stop_reason, "tool_use");
  EXPECT_EQ(r.usage.input_tokens, 10);
  EXPECT_EQ(r.usage.output_tokens, 5);
  EXPECT_EQ(r.usage.cache_read_tokens, 3);
  EXPECT_EQ(r.usage.cache_write_tokens, 2);
  // The total takes in the cache counts as well: 10 + 5 + 3 + 2 = 20.
  EXPECT_EQ(r.usage.total_tokens, 20);
  // Matches the whole list, so a leaked "redacted_thinking" or "server_tool_use" block would fail
  // it. The args keep "path" before "n", the order they had in the input.
  EXPECT_THAT(r.content,
              ElementsAre(ContentBlock{.type = "thinking", .text = "let me see"},
                          ContentBlock{.type = "text", .text = "Looking."},
                          ContentBlock{.type = "tool_use",
                                       .tool_use_id = "toolu_1",
                                       .name = "read",
                                       .args = R"({"path":"/a","n":1})"}));
}

// Walks through the fallbacks: a null stop reason, no blocks, zero usage, a tool call without
// input, and no message.
TEST(ResponseFromSDKMessageTest, EmptyMessageStillHasOneTextBlock) {
  const ApiMessage m = Parse(R"({"content":[],"stop_reason":null,"usage":{"input_tokens":0,"output_tokens":0}})");
  const Response r = ResponseFromSDKMessage(&m, "claude-x");
  EXPECT_EQ(r.stop_reason, "end_turn");
  EXPECT_THAT(r.content, ElementsAre(ContentBlock{.type = "text"}));
  EXPECT_FALSE(r.usage.HasTokens());
  EXPECT_EQ(r.usage.total_tokens, 0);

  const ApiMessage no_input = Parse(R"({"content":[{"type":"tool_use","id":"t","name":"n"}]})");
  // With no "input" key the decoded string is empty, and the "{}" is supplied by the conversion.
  EXPECT_EQ(ResponseFromSDKMessage(&no_input, "m").content[0].args, "{}");

  // A null message gets no filler text block, unlike the message with empty content above, so
  // callers can tell the two apart.
  const Response none = ResponseFromSDKMessage(nullptr, "claude-x");
  EXPECT_EQ(none.model, "claude-x");
  EXPECT_TRUE(none.content.empty());
}

// An array is valid JSON but not an object, so the failure comes from the type check and not from
// the parser.
TEST(ParseApiMessageTest, RefusesNonObjects) {
  EXPECT_FALSE(ParseApiMessage(ordered_json::array()).has_value());
}

// The events of a streamed answer with thinking, text and a tool call.
TEST(MessageAccumulatorTest, BuildsTheMessageFromItsEvents) {
  // Each row holds an event name and its data, passed to Accumulate as they stand. Three blocks
  // are opened at indexes 0, 1 and 2, matching their positions in the message. The stop and ping
  // rows check that such events pass without effect. The tool call first gets an empty piece,
  // which must leave its "{}" in place, and then two pieces that each hold only part of the JSON.
  const char* events[][2] = {
      {"message_start", R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"m","content":[],"stop_reason":null,"usage":{"input_tokens":25,"cache_read_input_tokens":4,"output_tokens":1}}})"},
      {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})"},
      {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"First, "}})"},
      {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"think."}})"},
      {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQB"}})"},
      {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
      {"ping", R"({"type":"ping"})"},
      {"content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})"},
      {"content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hi"}})"},
      {"content_block_stop", R"({"type":"content_block_stop","index":1})"},
      {"content_block_start", R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_9","name":"read","input":{}}})"},
      {"content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":""}})"},
      {"content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"path\": "}})"},
      {"content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"/x\"}"}})"},
      {"content_block_stop", R"({"type":"content_block_stop","index":2})"},
      {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":42}})"},
      {"message_stop", R"({"type":"message_stop"})"},
  };
  MessageAccumulator acc;
  for (const auto& [type, data] : events) {
    // Adds the event's JSON to a failure message, since the assertion's line is the same for every
    // row.
    SCOPED_TRACE(data);
    ASSERT_THAT(acc.Accumulate(type, ordered_json::parse(data)), testing::IsOk());
  }
  const ApiMessage& m = acc.message();
  EXPECT_EQ(m.stop_reason, "tool_use");
  // The closing delta carries only output_tokens, so 25 and 4 must survive from the start event,
  // while the output count moves from 1 to 42.
  EXPECT_EQ(m.usage.input_tokens, 25);
  EXPECT_EQ(m.usage.cache_read_input_tokens, 4);
  EXPECT_EQ(m.usage.output_tokens, 42);
  ASSERT_EQ(m.content.size(), 3u);
  EXPECT_EQ(m.content[0].thinking, "First, think.");
  EXPECT_EQ(m.content[0].signature, "EqQB");
  EXPECT_EQ(m.content[1].text, "Hi");
  // The space after the colon shows that the pieces are joined as text and not parsed and written
  // out again; compact output would have none.
  EXPECT_EQ(m.content[2].input, R"({"path": "/x"})");
}

TEST(MessageAccumulatorTest, ToolInputWithoutPiecesStaysEmptyObject) {
  MessageAccumulator acc;
  // No "message_start" comes first: a block can be opened on the accumulator's default message.
  ASSERT_THAT(acc.Accumulate("content_block_start", ordered_json::parse(
      R"({"index":0,"content_block":{"type":"tool_use","id":"t","name":"now","input":{}}})")),
              testing::IsOk());
  // This "{}" comes from writing out the empty input object, not from the conversion's fallback.
  EXPECT_EQ(acc.message().content[0].input, "{}");
}

TEST(MessageAccumulatorTest, RefusesEventsItCannotFold) {
  MessageAccumulator acc;
  // No block is open yet, so even index 0 is out of range.
  EXPECT_FALSE(acc.Accumulate("content_block_delta", ordered_json::parse(
      R"({"index":0,"delta":{"type":"text_delta","text":"x"}})")).has_value());
  EXPECT_FALSE(acc.Accumulate("message_start", ordered_json::parse(R"({"type":"message_start"})"))
                   .has_value());
  EXPECT_FALSE(acc.Accumulate("content_block_start", ordered_json::parse(R"({"index":0})"))
                   .has_value());
  // Unknown kinds change nothing.
  EXPECT_THAT(acc.Accumulate("future_event", ordered_json::object()), testing::IsOk());
  // One accumulator takes all four events, so this also confirms that the refused ones left no
  // block behind.
  EXPECT_TRUE(acc.message().content.empty());
}

}  // namespace
}  // namespace ostrel::llm::providers::anthropic
