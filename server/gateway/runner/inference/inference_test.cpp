/*
 * Tests the two converters directly, and the adapter through fake providers that record what they
 * receive. The call counts matter as much as the answers: they show that an unknown provider, a
 * cancelled context and a bad schema each end the call before a provider is reached.
 */
#include "server/gateway/runner/inference/inference.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "lib/llm/errors.h"
#include "testing/matchers.h"

namespace ostrel::gateway::runner::inference {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;

// Records the request and answers with a fixed response or error.
class FakeProvider final : public llm::Provider {
 public:
  // Counts and records before answering, so a call that returns an error leaves its request behind
  // too.
  Result<llm::Response> Complete(const Context&, const llm::Request& request) override {
    ++calls;
    last = request;
    if (error) return Fail(*error);
    return response;
  }
  // The adapter calls only Complete; a stream asked for here would come back as an error.
  Result<std::unique_ptr<llm::StreamIterator>> Stream(const Context&, const llm::Request&) override {
    return Fail("not used");
  }
  int calls = 0;
  // Empty until the first call, so a test must make one before reading through it.
  std::optional<llm::Request> last;
  llm::Response response;
  // When set, it wins over response and stays in force for later calls.
  std::optional<Error> error;
};

// System messages stand before, between and after the user's, so both the joining and the removal
// from the conversation are covered.
TEST(BuildRequestTest, SystemMessagesBecomeTheSystemText) {
  CompletionRequest req{.messages = {{.role = "system", .content = "P"},
                                     {.role = "system", .content = "M"},
                                     {.role = "user", .content = "hi"},
                                     {.role = "system", .content = "H"},
                                     {.role = "assistant", .content = "yo"}}};
  Result<llm::Request> out = BuildRequest(&req, "gpt");
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->system, "P\n\nM\n\nH");
  // Three of the five messages were system ones; the other two keep their order.
  ASSERT_EQ(out->messages.size(), 2u);
  EXPECT_EQ(out->messages[0], llm::NewTextMessage("user", "hi"));
  EXPECT_EQ(out->messages[1], llm::NewTextMessage("assistant", "yo"));
  EXPECT_EQ(out->model, "gpt");
}

// Each of the five messages takes a different path: calls without text, a tool result, an empty
// user message, and an unknown role with and without text. The negative token limit and the
// positive temperature cover both sides of the clamping, and the second tool has no parameters.
TEST(BuildRequestTest, ConvertsEveryRole) {
  CompletionRequest req{
      .messages = {{.role = "assistant", .tool_calls = {{"c1", "read", ""}, {"c2", "ls", R"({"p":1})"}}},
                   {.role = "tool", .content = "R", .tool_call_id = "c1"},
                   {.role = "user", .content = ""},
                   {.role = "custom", .content = "odd"},
                   {.role = "custom", .content = ""}},
      .max_tokens = -5,
      .temperature = 0.3,
      .tools = {{.name = "read", .description = "Read", .parameters = {{"type", "object"}}},
                {.name = "ls", .description = "List"}}};
  Result<llm::Request> out = BuildRequest(&req, "m");
  ASSERT_THAT(out, IsOk());
  ASSERT_EQ(out->messages.size(), 5u);
  // Tool calls only, empty arguments sent as {}.
  const llm::Message& calls = out->messages[0];
  EXPECT_EQ(calls.role, "assistant");
  ASSERT_EQ(calls.content.size(), 2u);
  EXPECT_EQ(calls.content[0].type, "tool_use");
  EXPECT_EQ(calls.content[0].tool_use_id, "c1");
  EXPECT_EQ(calls.content[0].args, "{}");
  // Arguments that are not empty pass through as the same text.
  EXPECT_EQ(calls.content[1].args, R"({"p":1})");
  // A tool message is a user message with one tool result.
  EXPECT_EQ(out->messages[1].role, "user");
  ASSERT_EQ(out->messages[1].content.size(), 1u);
  EXPECT_EQ(out->messages[1].content[0].type, "tool_result");
  EXPECT_EQ(out->messages[1].content[0].tool_use_id, "c1");
  EXPECT_EQ(out->messages[1].content[0].result, "R");
  EXPECT_FALSE(out->messages[1].content[0].result_error);
  // Empty user message: sent without blocks; other roles as user text.
  EXPECT_TRUE(out->messages[2].content.empty());
  EXPECT_EQ(out->messages[3], llm::NewTextMessage("user", "odd"));
  EXPECT_EQ(out->messages[4].role, "user");
  EXPECT_TRUE(out->messages[4].content.empty());

  // The limit of -5 is clamped to 0, while 0.3 is positive and kept.
  EXPECT_EQ(out->options.max_tokens, 0);
  EXPECT_DOUBLE_EQ(out->options.temperature, 0.3);
  ASSERT_EQ(out->tools.size(), 2u);
  // The schema arrives as JSON text. A tool without parameters gives an empty string, unlike empty
  // call arguments, which become {}.
  EXPECT_EQ(out->tools[0].parameters, R"({"type":"object"})");
  EXPECT_EQ(out->tools[1].parameters, "");

  // A null request is no error: the result still carries the model.
  EXPECT_EQ(BuildRequest(nullptr, "only")->model, "only");
}

// The two text blocks are split by a thinking block and a tool call, so "Hello" shows that text is
// joined across other blocks and that the thinking text is left out.
TEST(ConvertResponseTest, TextUsageStopAndCalls) {
  llm::Response resp;
  resp.content = {{.type = "text", .text = "Hel"},
                  {.type = "thinking", .text = "hmm"},
                  {.type = "tool_use", .tool_use_id = "t1", .name = "read"},
                  {.type = "text", .text = "lo"}};
  resp.usage.input_tokens = 12;
  resp.usage.output_tokens = 7;
  // Differs from the name passed in, to show that the response's own model is ignored.
  resp.model = "provider-says-otherwise";
  Completion c = ConvertResponse(&resp, "asked");
  EXPECT_EQ(c.text, "Hello");
  EXPECT_EQ(c.input_tokens, 12);
  EXPECT_EQ(c.output_tokens, 7);
  // No stop reason was set, so the default appears.
  EXPECT_EQ(c.stop_reason, "stop");
  EXPECT_EQ(c.model_id, "asked");
  // The block had no arguments, hence the {}.
  EXPECT_EQ(c.tool_calls, (std::vector<ToolCall>{{"t1", "read", "{}"}}));

  // A reason that is set passes through unchanged instead of the default.
  resp.stop_reason = "max_tokens";
  EXPECT_EQ(ConvertResponse(&resp, "m").stop_reason, "max_tokens");
  EXPECT_EQ(ConvertResponse(nullptr, "m").model_id, "m");
}

// The steps share both fakes, so their counts add up: the first call leaves openai at 1, and the
// later checks rely on that number.
TEST(LLMAdapterTest, PicksTheProviderAndWrapsItsErrors) {
  FakeProvider openai, other;
  openai.response.content = {{.type = "text", .text = "answer"}};
  LLMAdapter adapter({{"openai", &openai}, {"other", &other}});
  CompletionRequest req{.messages = {{.role = "user", .content = "q"}}};

  // An empty provider name means "openai".
  Result<Completion> c = adapter.Complete(Context::Background(), req, {.model = "gpt-4o"});
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->text, "answer");
  // The model name reaches the provider from the ModelConfig, as the request has none set.
  EXPECT_EQ(openai.last->model, "gpt-4o");

  Result<Completion> missing = adapter.Complete(Context::Background(), req, {.provider = "gemini"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "llm adapter: no provider for \"gemini\"");
  // Still the 1 from the first call: the failed lookup reached neither fake.
  EXPECT_EQ(openai.calls + other.calls, 1);

  // The error's kind must survive the wrapping, so it is matched by kind as well as by the start
  // of the message.
  other.error = llm::KindError(llm::kErrRateLimit, "slow down");
  Result<Completion> failed = adapter.Complete(Context::Background(), req, {.provider = "other"});
  EXPECT_THAT(failed, ErrorIs(llm::kErrRateLimit));
  EXPECT_TRUE(failed.error().message().starts_with("llm complete: llm: rate limit exceeded"))
      << failed.error().message();

  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  // The empty configuration would select openai, so only the cancelled context can stop this call;
  // the unchanged count confirms it.
  EXPECT_THAT(adapter.Complete(done, req, {}), ErrorIs(kErrCanceled));
  EXPECT_EQ(openai.calls, 1);

  // A schema that cannot be encoded fails the call before the provider.
  CompletionRequest bad = req;
  // The byte 0xFF never occurs in valid UTF-8, so this value cannot be encoded as JSON.
  bad.tools = {{.name = "t", .description = "d", .parameters = {{"k", std::string("\xFF")}}}};
  Result<Completion> schema = adapter.Complete(Context::Background(), bad, {});
  ASSERT_FALSE(schema.has_value());
  EXPECT_TRUE(schema.error().message().starts_with("tool \"t\": ")) << schema.error().message();
  // The request is built before the provider is called, so the count has not moved.
  EXPECT_EQ(openai.calls, 1);
}

}  // namespace
}  // namespace ostrel::gateway::runner::inference
