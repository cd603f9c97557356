/*
 * Drives the OpenAI client over HTTP against a scripted fake server and checks both the request
 * that goes out and the answer or error that comes back. A test queues replies with Enqueue before
 * it calls Complete or Stream, as the fake serves them in order, and then compares what the fake
 * recorded. Streams are read through DrainEvents or Events(), and Result() gives the final
 * outcome. Tests on the fixture get a fresh fake each, the client tests build their own, and the
 * decoder tests at the end feed JSON text straight to the decoders without a server.
 */
#include "lib/llm/providers/openai/openai.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/http/client.h"
#include "lib/llm/errors.h"
#include "lib/llm/retry/retry.h"
#include "lib/runtime/json.h"
#include "testing/deep_json.h"
#include "testing/fakes/openai/fake_openai.h"
#include "testing/llm/provider_fixtures.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"

namespace ostrel::llm::providers::openai {
namespace {

using ::ostrel::testing::DrainEvents;
using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::FakeOpenAI;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::ScopedEnv;
using ::ostrel::testing::ToolConversation;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Upper bound for waits that should end much sooner. It must stay above the sum of the request
// timeouts used in one test: the stalled-server test spends up to 2 s on each of two calls, about
// 4 s in total.
constexpr std::chrono::seconds kWait{10};

// GoogleTest builds a new fixture for each test, so queued replies and recorded requests do not
// carry over from one test to the next. A client made in a test body is destroyed before the
// fixture's fake.
class OpenAITest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a fake that
  // did not start.
  void SetUp() override { ASSERT_THAT(fake_.Start(), IsOk()); }

  // The base URL goes in first and the extra options after it, so an extra option can override it.
  // The result is null when New fails.
  std::unique_ptr<Client> NewClient(std::vector<RequestOption> extra = {}) {
    std::vector<RequestOption> options = {WithBaseURL(fake_.base_url())};
    for (RequestOption& o : extra) options.push_back(std::move(o));
    Result<std::unique_ptr<Client>> client = New("sk-test", std::move(options));
    // EXPECT is used because the ASSERT macros return void and cannot stand in a function with a
    // result. The streamed message is evaluated only on failure, so error() is not called on a
    // good result.
    EXPECT_TRUE(client.has_value()) << client.error().message();
    return client ? std::move(*client) : nullptr;
  }

  // Gives a null JSON value when nothing was recorded, so a comparison fails with a readable
  // difference instead of calling back() on an empty vector.
  nlohmann::json LastBody() {
    std::vector<::ostrel::testing::RecordedRequest> reqs = fake_.requests();
    return reqs.empty() ? nlohmann::json() : reqs.back().Json();
  }

  // The key must match the one NewClient passes to New.
  FakeOpenAI fake_{FakeOpenAI::Options{.api_key = "sk-test"}};
};

// The body ToolConversation("gpt-4o") goes out as.
nlohmann::json ToolConversationBody() {
  // Comparisons are made on parsed values, so the order of members here does not matter. The image
  // of the tool result is expected as a separate user message after the "tool" message, which
  // carries only the text.
  return nlohmann::json::parse(R"({
    "model": "gpt-4o",
    "messages": [
      {"role": "system", "content": "You are terse."},
      {"role": "user", "content": "What is in a.txt?"},
      {"role": "assistant", "content": "Reading.", "tool_calls": [
        {"id": "call_0", "type": "function", "function": {"name": "read", "arguments": "{\"path\":\"a.txt\"}"}}]},
      {"role": "tool", "tool_call_id": "call_0", "content": "hello"},
      {"role": "user", "content": [
        {"type": "text", "text": "Image from tool result:"},
        {"type": "image_url", "image_url": {"url": "data:image/png;base64,UE5H"}}]}
    ],
    "tools": [{"type": "function", "function": {"name": "read", "description": "Reads a file", "parameters": {
      "$schema": "https://json-schema.org/draft/2020-12/schema", "type": "object",
      "properties": {"path": {"type": "string"}}, "required": ["path"]}}}]
  })");
}

// Reading /proc/self/fd needs a descriptor of its own, which is counted too. That adds the same
// amount to each count, so only differences between two counts mean anything.
size_t CountEntries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Follows one call both ways: the request's messages, tools and options into the body, then the
// text, tool call and token usage back out of the reply.
TEST_F(OpenAITest, CompleteWithToolsSendsTheMappedRequestAndReadsTheCalls) {
  std::unique_ptr<Client> client = NewClient();
  // The prompt count includes the cached tokens, so 1000 prompt tokens with 800 cached must be
  // reported below as 200 input tokens and 800 cache-read tokens.
  fake_.Enqueue(FakeOpenAI::Calls({{.id = "call_abc", .name = "read", .arguments = R"({"path":"b.txt"})"}}, "Let me look.",
                                  FakeOpenAI::Usage{.prompt_tokens = 1000, .completion_tokens = 20, .cached_tokens = 800}));
  Request req = ToolConversation("gpt-4o");
  // Without a capability Prepare ignores thinking_level, so both have to be set for
  // "reasoning_effort" to appear.
  req.options.thinking_capability = ThinkingCapability{.supported = true, .mechanism = "effort"};
  req.options.thinking_level = "high";
  req.options.max_tokens = 1000;
  // Prepare changes the model and config on a copy. This snapshot lets the test show that the
  // caller's request did not change with it.
  const Request before = req;

  Result<Response> r = client->Complete(Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().message();

  // The expected body is the plain conversation plus the two members folded in from the options.
  // The equality covers the whole body, so an unexpected extra member fails as well.
  nlohmann::json want = ToolConversationBody();
  want["reasoning_effort"] = "high";
  want["max_completion_tokens"] = 1000;
  const std::vector<::ostrel::testing::RecordedRequest> reqs = fake_.requests();
  // Fatal, because the checks that follow index the first element.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(reqs[0].Json(), want);
  EXPECT_EQ(req.model, before.model);  // the caller's request is left alone
  EXPECT_TRUE(req.config.is_null());

  // The response names the model with the toolkit's prefix, while the body sent to the server has
  // the bare "gpt-4o".
  EXPECT_EQ(r->model, "openai/gpt-4o");
  EXPECT_EQ(r->stop_reason, "tool_calls");
  EXPECT_THAT(r->content, ElementsAre(ContentBlock{.type = "text", .text = "Let me look."},
                                      ContentBlock{.type = "tool_use",
                                                   .tool_use_id = "call_abc",
                                                   .name = "read",
                                                   .args = R"({"path":"b.txt"})"}));
  EXPECT_EQ(r->usage.input_tokens, 200);
  EXPECT_EQ(r->usage.cache_read_tokens, 800);
  EXPECT_EQ(r->usage.output_tokens, 20);
  // The total counts the cached tokens once: 200 + 800 + 20 = 1020.
  EXPECT_EQ(r->usage.total_tokens, 1020);
}

// The body is written piece by piece, the tools' schemas straight from the
// request: its bytes must still be MarshalGo's of the same value (keys in
// byte order, "<" and ">" escaped), with "tools" among the configuration's
// members in its place, and a configuration's own tools kept only when the
// request has none.
TEST_F(OpenAITest, TheBodyIsTheCanonicalTextOfItsValue) {
  struct Case {
    std::string name;
    bool with_tools;
    nlohmann::json config;
  };
  // The outermost braces make an array with one object in it, the shape "tools" has in the body.
  const nlohmann::json own_tools = {{{"type", "function"}, {"function", {{"name", "own"}}}}};
  // The configuration's names are chosen around "tools" in byte order. In the first case the
  // members must come out as messages, model, seed, tools, user, so "tools" has to be written
  // between two configuration members.
  const Case cases[] = {
      {"members on both sides of tools", true, {{"seed", 7}, {"user", "<me>"}}},
      {"no configuration", true, nullptr},
      {"the request's tools replace the configuration's", true, {{"tools", own_tools}, {"user", "u"}}},
      {"the configuration's tools without the request's", false, {{"tools", own_tools}, {"top_p", 0.5}}},
  };
  std::unique_ptr<Client> client = NewClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Enqueue(FakeOpenAI::Text("ok"));
    Request req = ToolConversation("gpt-4o");
    if (c.with_tools) {
      // Inserted at the front to show that the request's tool order is kept. The name and
      // description hold characters that need escaping, and no schema is given, so the default one
      // must be filled in.
      req.tools.insert(req.tools.begin(), {.name = "<first>", .description = "a & b"});
    } else {
      req.tools.clear();
    }
    // The conversation sets no option that Prepare would fold in, so this config goes on
    // unchanged. A folded option would replace it.
    req.config = c.config;
    ASSERT_THAT(client->Complete(Context::Background(), req), IsOk());
    const ::ostrel::testing::RecordedRequest sent = fake_.requests().back();
    const nlohmann::json body = sent.Json();
    // Parsing drops the member order and the escaping style. Marshalling the parsed value again
    // and getting the same bytes therefore proves that the text sent was already canonical.
    EXPECT_EQ(sent.body, json::MarshalGo(body));
    nlohmann::json want = ToolConversationBody();
    // The order of these steps mirrors the precedence. The conversation's tools are dropped, the
    // configuration is merged and may bring its own, and the request's tools then overwrite those
    // when there are any.
    want.erase("tools");
    if (c.config.is_object()) want.update(c.config);
    if (c.with_tools) {
      // A tool without a schema is expected to go out with an object schema that has empty
      // properties, not with "parameters" left out.
      nlohmann::json first = {{"type", "function"},
                              {"function",
                               {{"name", "<first>"},
                                {"description", "a & b"},
                                {"parameters",
                                 {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
                                  {"type", "object"},
                                  {"properties", nlohmann::json::object()}}}}}};
      want["tools"] = ToolConversationBody()["tools"];
      want["tools"].insert(want["tools"].begin(), first);
    }
    EXPECT_EQ(body, want);
  }
}

// Every shape of message is written as its value's canonical text: a call
// without text has null content, an empty answer "", a lone tool result or
// text a plain string.
TEST_F(OpenAITest, EveryMessageShapeIsWrittenCanonically) {
  std::unique_ptr<Client> client = NewClient();
  fake_.Enqueue(FakeOpenAI::Text("ok"));
  Request req = ToolConversation("gpt-4o");
  // A tool call with no text block beside it. The angle brackets in its arguments test the
  // escaping at two levels: in the arguments string and in the body around it.
  req.messages.push_back(Message{.role = "assistant",
                                 .content = {ContentBlock{.type = "tool_use", .tool_use_id = "call_1", .name = "read",
                                                          .args = R"({"path":"<c>"})"}}});
  req.messages.push_back(Message{
      .role = "user", .content = {ContentBlock{.type = "tool_result", .tool_use_id = "call_1", .result = "line\n2"}}});
  req.messages.push_back(Message{.role = "assistant", .content = {ContentBlock{.type = "text", .text = ""}}});
  // U+2028 and "&" are legal inside a JSON string, but Go's encoder escapes both, so a writer that
  // passed them through would differ in the byte comparison.
  req.messages.push_back(NewTextMessage("user", "\u2028 & done"));
  ASSERT_THAT(client->Complete(Context::Background(), req), IsOk());
  const ::ostrel::testing::RecordedRequest sent = fake_.requests().back();
  const nlohmann::json body = sent.Json();
  EXPECT_EQ(sent.body, json::MarshalGo(body));
  const nlohmann::json& messages = body["messages"];
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages.back(), (nlohmann::json{{"role", "user"}, {"content", "\u2028 & done"}}));
  // These point into `body`, which is const and lives to the end of the test, so they stay valid
  // after the loop.
  const nlohmann::json* call = nullptr;
  const nlohmann::json* result = nullptr;
  for (const nlohmann::json& m : messages) {
    // The conversation already has a call and a result under "call_0". Matching on "call_1" picks
    // out the ones added above.
    if (m.contains("tool_calls") && m["tool_calls"][0]["id"] == "call_1") call = &m;
    if (m.value("tool_call_id", "") == "call_1") result = &m;
  }
  ASSERT_NE(call, nullptr);
  EXPECT_TRUE((*call)["content"].is_null());
  // The body has been parsed once by now, so the escapes still visible here belong to the
  // arguments string itself: it is canonical JSON text of its own, nested in the body as a string.
  EXPECT_EQ((*call)["tool_calls"][0]["function"]["arguments"], R"({"path":"\u003cc\u003e"})");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ((*result)["content"], "line\n2");
}

// Each case gives a model, options and a config, and names the exact members that must stand
// beside model and messages. The body is compared as a whole, so a parameter that should be left
// out fails the case if it is sent.
TEST_F(OpenAITest, GenerationOptionsReachTheBody) {
  // supports_off lets the "off" case use the same capability. No effort may be sent for it, yet
  // the token limit must still go out.
  const ThinkingCapability effort{.supported = true, .supports_off = true, .mechanism = "effort"};
  struct Case {
    std::string name;
    std::string model;
    RequestOptions options;
    // Reaches the body only when no option is folded in. With max_tokens at 256 and {"seed": 7}
    // here, the new table takes the config's place and "seed" is gone.
    nlohmann::json config;  // the caller's own
    nlohmann::json want;    // members beside model and messages
  };
  // OpenAI's API takes "max_completion_tokens" for every chat model and
  // refuses "max_tokens" and a temperature for its reasoning models; the fake
  // refuses them as the API does, so each of these calls must succeed.
  const Case cases[] = {
      {"effort with max tokens", "gpt-5", {.max_tokens = 1000, .thinking_level = "high", .thinking_capability = effort},
       nullptr, {{"reasoning_effort", "high"}, {"max_completion_tokens", 1000}}},
      {"thinking off still passes max tokens", "gpt-5",
       {.max_tokens = 1000, .thinking_level = "off", .thinking_capability = effort}, nullptr,
       {{"max_completion_tokens", 1000}}},
      {"no capability: temperature and stop", "openai/gpt-4o",
       {.temperature = 0.5, .stop_sequences = {"END"}}, nullptr, {{"temperature", 0.5}, {"stop", {"END"}}}},
      {"reasoning model: no temperature", "gpt-5-mini", {.max_tokens = 32, .temperature = 0.7}, nullptr,
       {{"max_completion_tokens", 32}}},
      {"o-series: no temperature", "o4-mini", {.max_tokens = 64, .temperature = 0.2, .stop_sequences = {"END"}},
       nullptr, {{"max_completion_tokens", 64}, {"stop", {"END"}}}},
      {"nothing to fold in keeps the caller's config", "gpt-4o", {}, {{"seed", 7}}, {{"seed", 7}}},
      {"a folded table replaces the caller's config", "gpt-4o", {.max_tokens = 256}, {{"seed", 7}},
       {{"max_completion_tokens", 256}}},
  };
  std::unique_ptr<Client> client = NewClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Enqueue(FakeOpenAI::Text("ok"));
    Request req{.model = c.model, .messages = {NewTextMessage("user", "hi")}, .options = c.options, .config = c.config};
    ASSERT_THAT(client->Complete(Context::Background(), req), IsOk());
    nlohmann::json want = c.want;
    // Drops the 7 characters of "openai/" when the case has them. A model given with or without
    // the prefix must reach the server under the same bare name.
    want["model"] = c.model.starts_with("openai/") ? c.model.substr(7) : c.model;
    want["messages"] = {{{"role", "user"}, {"content", "hi"}}};
    EXPECT_EQ(LastBody(), want);
  }
}

// Shows the effect of Compat clearing openai_api: the rules for token limits and temperature no
// longer depend on the model's name.
TEST_F(OpenAITest, CompatibleEndpointsGetMaxTokensAndTemperature) {
  // A compatible server (Ollama) knows only "max_tokens" and takes any
  // temperature, whatever the model is called.
  FakeOpenAI local{FakeOpenAI::Options{.reasoning_model_rules = false}};
  ASSERT_THAT(local.Start(), IsOk());
  Result<std::unique_ptr<Client>> client = Compat(local.base_url(), "ollama");
  ASSERT_THAT(client, IsOk());
  // "gpt-5-mini" is the telling case. A client from New would drop its temperature and rename the
  // limit, while this one must send both as "llama3.2" gets them.
  for (const std::string model : {"llama3.2", "gpt-5-mini"}) {
    SCOPED_TRACE(model);
    local.Enqueue(FakeOpenAI::Text("ok"));
    Request req{.model = model,
                .messages = {NewTextMessage("user", "hi")},
                .options = {.max_tokens = 32, .temperature = 0.7}};
    ASSERT_THAT((*client)->Complete(Context::Background(), req), IsOk());
    const nlohmann::json body = local.requests().back().Json();
    EXPECT_EQ(body["max_tokens"], 32);
    EXPECT_EQ(body["temperature"], 0.7);
    EXPECT_FALSE(body.contains("max_completion_tokens"));
  }
}

TEST_F(OpenAITest, AnswersAreBoundedInTimeAndSize) {
  // Default options must already carry a time limit and a size limit, so a client made without
  // HTTP options is bounded too.
  const ChatOptions defaults;
  EXPECT_GT(defaults.http.timeout.count(), 0);
  EXPECT_EQ(defaults.http.max_body_bytes, common::kDefaultMaxBodyBytes);

  // An answer past the bound fails instead of growing without limit, whole
  // or streamed.
  std::unique_ptr<Client> client =
      NewClient({WithHTTPOptions({.timeout = std::chrono::seconds(30), .max_body_bytes = 4096})});
  // The text alone is 8000 bytes, well over the 4096 set above, so the result does not depend on
  // how much JSON surrounds it.
  fake_.Enqueue(FakeOpenAI::Text(std::string(8000, 'a')));
  EXPECT_THAT(client->Complete(Context::Background(), ToolConversation("gpt-4o")), ErrorIs(http::kErrBodyTooLarge));
  FakeOpenAI::Reply long_stream = FakeOpenAI::Text(std::string(8000, 'a'));
  // Splits the same text into 80 pieces. Each event is far below the bound, so the failure shows
  // that the limit counts the whole stream and not a single event.
  long_stream.text_piece = 100;
  fake_.Enqueue(long_stream);
  auto it = client->Stream(Context::Background(), ToolConversation("gpt-4o"));
  // Opening the stream succeeds, because the bound is passed only while the body is read. The
  // error is then found in Result().
  ASSERT_TRUE(it.has_value());
  (void)DrainEvents(**it);
  EXPECT_THAT((*it)->Result().error, ErrorIs(http::kErrBodyTooLarge));
}

TEST_F(OpenAITest, StreamWithToolCallsSplitAcrossChunks) {
  std::unique_ptr<Client> client = NewClient();
  // The first call's arguments have "path" before "lines" and the second call's are empty. They
  // must come out with sorted keys and as "{}".
  FakeOpenAI::Reply reply = FakeOpenAI::Calls(
      {{.id = "call_x", .name = "read", .arguments = R"({"path":"a.txt","lines":[1,2]})"},
       {.id = "call_y", .name = "list", .arguments = ""}},
      "Héllo wörld", FakeOpenAI::Usage{.prompt_tokens = 30, .completion_tokens = 9, .cached_tokens = 10});
  reply.reasoning = "think";
  // Text and arguments are cut into pieces of different sizes, and the transport cuts once more
  // without regard to either, so the decoder must join fragments on several levels.
  reply.text_piece = 2;
  reply.args_piece = 3;
  reply.transport.write_bytes = 7;  // events, lines and UTF-8 sequences cut anywhere
  fake_.Enqueue(reply);

  auto it = client->Stream(Context::Background(), ToolConversation("gpt-4o"));
  ASSERT_TRUE(it.has_value()) << it.error().message();
  const std::vector<StreamEvent> events = DrainEvents(**it);

  std::string text, thinking;
  std::vector<std::string> tail;
  // How many text and thinking deltas arrive depends on the cutting, so they are joined and
  // compared as strings. The remaining events have a fixed number and order and are kept by type.
  for (const StreamEvent& ev : events) {
    if (ev.type == "text_delta") {
      text += ev.delta;
    } else if (ev.type == "thinking_delta") {
      thinking += ev.thinking;
    } else {
      tail.push_back(ev.type);
    }
  }
  EXPECT_EQ(text, "Héllo wörld");
  EXPECT_EQ(thinking, "think");
  EXPECT_THAT(tail, ElementsAre("tool_call_start", "tool_call_delta", "tool_call_start", "tool_call_delta", "usage", "done"));
  // Index of the first of the six closing events: start and arguments of call_x at +0 and +1, the
  // same for call_y at +2 and +3, usage at +4 and done at +5. The lookups below hold only if the
  // deltas all come before these.
  const size_t first_call = events.size() - 6;
  EXPECT_EQ(events[first_call].tool_call_id, "call_x");
  EXPECT_EQ(events[first_call].name, "read");
  // The arguments arrived in small fragments but are passed on as one delta, complete and with
  // sorted keys.
  EXPECT_EQ(events[first_call + 1].args, R"({"lines":[1,2],"path":"a.txt"})");
  EXPECT_EQ(events[first_call + 3].args, "{}");
  ASSERT_TRUE(events[first_call + 4].usage.has_value());
  // 30 prompt tokens less the 10 cached ones.
  EXPECT_EQ(events[first_call + 4].usage->input_tokens, 20);

  nlohmann::json want = ToolConversationBody();
  // A stream's body differs from that of a whole call only by these two members. The second asks
  // the server to report usage, on which the usage event depends.
  want["stream"] = true;
  want["stream_options"] = {{"include_usage", true}};
  EXPECT_EQ(LastBody(), want);

  StreamResult result = (*it)->Result();
  ASSERT_TRUE(result.ok()) << result.error->message();
  EXPECT_EQ(result.response.Text(), "Héllo wörld");
  EXPECT_EQ(result.response.stop_reason, "tool_calls");
  ASSERT_EQ(result.response.ToolCalls().size(), 2u);
  EXPECT_EQ(result.response.ToolCalls()[0].arguments, R"({"lines":[1,2],"path":"a.txt"})");
  EXPECT_EQ(result.response.content[0].type, "thinking");
  // 20 uncached input + 10 cached + 9 output tokens.
  EXPECT_EQ(result.response.usage.total_tokens, 39);
}

// A stream read to its [DONE] leaves its connection to the next call: the
// body's end that follows is read, not abandoned with the connection. The
// end comes with the last event, and a moment after it.
TEST_F(OpenAITest, StreamedAnswersShareOneConnection) {
  std::unique_ptr<Client> client = NewClient();
  // The second delay lets the decoder see the last event before the body has ended, so the client
  // must still wait for that end to be able to use the connection again.
  for (std::chrono::milliseconds end_delay : {std::chrono::milliseconds(0), std::chrono::milliseconds(2)}) {
    SCOPED_TRACE(end_delay.count());
    // Requests are recorded across both rounds. Starting from this index keeps the first round's
    // ports out of the second round's count.
    const size_t before = fake_.requests().size();
    for (int i = 0; i < 3; ++i) {
      FakeOpenAI::Reply reply = FakeOpenAI::Text("ok");
      reply.transport.end_delay = end_delay;
      fake_.Enqueue(reply);
      auto it = client->Stream(Context::Background(), ToolConversation("gpt-4o"));
      ASSERT_TRUE(it.has_value()) << it.error().message();
      (void)DrainEvents(**it);
      StreamResult result = (*it)->Result();
      ASSERT_TRUE(result.ok()) << result.error->message();
      EXPECT_EQ(result.response.Text(), "ok");
    }
    std::set<int> ports;
    const std::vector<::ostrel::testing::RecordedRequest> reqs = fake_.requests();
    for (size_t i = before; i < reqs.size(); ++i) ports.insert(reqs[i].remote_port);
    // A new connection would normally come from another client port, so one distinct port over
    // three requests means they shared a connection.
    EXPECT_EQ(ports.size(), 1u);
  }
}

// Each refusal must map to the error kind callers branch on and still keep the server's wording.
// Both 401 and 403 count as authentication, and an unknown model counts as an invalid request.
TEST_F(OpenAITest, RefusalsCarryTheirKind) {
  FakeOpenAI::Reply throttled = FakeOpenAI::Refusal(429, "Rate limit reached for gpt-4o", "requests", "rate_limit_exceeded");
  throttled.retry_after = 20;
  struct Case {
    std::string name;
    FakeOpenAI::Reply reply;
    // The null case below compares against a fixed 500 message, so a second case without a kind
    // would need its own expected text.
    const Sentinel* want;  // nullptr: no kind
  };
  const Case cases[] = {
      {"too long",
       FakeOpenAI::Refusal(400, "This model's maximum context length is 128000 tokens.", "invalid_request_error",
                           "context_length_exceeded"),
       &kErrContextLength},
      {"bad key", FakeOpenAI::Refusal(401, "Incorrect API key provided", "invalid_request_error", "invalid_api_key"),
       &kErrAuthentication},
      {"no access", FakeOpenAI::Refusal(403, "Project does not have access to this model", "invalid_request_error"),
       &kErrAuthentication},
      {"unknown model",
       FakeOpenAI::Refusal(404, "The model `gpt-9` does not exist or you do not have access to it.",
                           "invalid_request_error", "model_not_found"),
       &kErrInvalidRequest},
      {"rate limit", throttled, &kErrRateLimit},
      {"server error", FakeOpenAI::Refusal(500, "The server had an error", "server_error"), nullptr},
      {"overloaded", FakeOpenAI::Refusal(529, "The engine is currently busy", "server_error"), &kErrProviderOverloaded},
  };
  // One client serves the whole table, so a refusal must also leave it fit for the next call.
  std::unique_ptr<Client> client = NewClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Enqueue(c.reply);
    Result<Response> r = client->Complete(Context::Background(), ToolConversation("gpt-4o"));
    ASSERT_FALSE(r.has_value());
    // The status and the API's error type stay in the text.
    EXPECT_THAT(r.error().message(), HasSubstr("openai: status " + std::to_string(c.reply.status)));
    EXPECT_THAT(r.error().message(), HasSubstr(c.reply.error_message));
    EXPECT_THAT(r.error().message(), HasSubstr("(type " + c.reply.error_type + ")"));
    if (c.want != nullptr) {
      EXPECT_THAT(r, ErrorIs(*c.want));
    } else {
      // With no kind to test for, the full text is compared. It has no "(code ...)" part because
      // this refusal was built without a code.
      EXPECT_EQ(r.error().message(),
                "openai: status 500 Internal Server Error: The server had an error (type server_error)");
      // The status can also be read from the error as a number, so callers need not parse the
      // message.
      EXPECT_EQ(RefusalStatus(r.error()), 500);
    }
  }
  // The hint of the throttled answer is one the retry layers read.
  fake_.Enqueue(throttled);
  Result<Response> r = client->Complete(Context::Background(), ToolConversation("gpt-4o"));
  ASSERT_FALSE(r.has_value());
  // The number of seconds set as retry_after on the reply has to survive the conversion into an
  // error.
  EXPECT_EQ(retry::RetryAfterSeconds(r.error()), 20);
}

// Whatever breaks a stream, the consumer sees the same ending: an "error" event, then "done", with
// the cause in Result().
TEST_F(OpenAITest, StreamFailuresGiveErrorThenDone) {
  FakeOpenAI::Reply refused = FakeOpenAI::Refusal(429, "Rate limit reached", "requests", "rate_limit_exceeded");
  FakeOpenAI::Reply cut = FakeOpenAI::Text(std::string(200, 'a'));
  cut.text_piece = 5;
  // The text is 200 characters in pieces of 5, so 40 deltas, and the connection drops after 700
  // bytes, before the stream is complete.
  cut.transport.cut_after_bytes = 700;
  FakeOpenAI::Reply error_event = FakeOpenAI::Text("abcdef");
  error_event.text_piece = 2;
  // "abcdef" in pieces of 2 makes three deltas. The error comes after the second, so part of the
  // answer has already been delivered.
  error_event.error_after_deltas = 2;
  error_event.error_message = "The model is overloaded";
  struct Case {
    std::string name;
    FakeOpenAI::Reply reply;
    // Empty for the cut connection, where only the kind of the error is compared and not its text.
    std::string want_text;
  };
  const Case cases[] = {
      {"refused before the stream", refused,
       "openai: status 429 Too Many Requests: Rate limit reached (code rate_limit_exceeded) (type requests)"},
      {"connection cut mid-way", cut, ""},
      {"error event mid-way", error_event, "openai: stream error: The model is overloaded"},
  };
  std::unique_ptr<Client> client = NewClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Enqueue(c.reply);
    auto it = client->Stream(Context::Background(), ToolConversation("gpt-4o"));
    // Stream() succeeds even when the server refuses the request. The refusal arrives through the
    // events and Result(), so a caller must check there as well.
    ASSERT_TRUE(it.has_value());
    const std::vector<StreamEvent> events = DrainEvents(**it);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].type, "error");
    EXPECT_EQ(events.back().type, "done");
    StreamResult result = (*it)->Result();
    ASSERT_FALSE(result.ok());
    // The model is filled in on failure too, so a caller can tell which model the failed answer
    // belongs to.
    EXPECT_EQ(result.response.model, "openai/gpt-4o");
    if (!c.want_text.empty()) {
      EXPECT_EQ(result.error->message(), c.want_text);
    } else {
      EXPECT_THAT(result.error, ErrorIs(http::kErrTransport));
    }
  }
}

// Covers a stall at two points, before the headers in a whole call and in the middle of a stream.
// One request timeout must end both with the same kind of error.
TEST_F(OpenAITest, StalledServerIsAbandonedAtTheRequestTimeout) {
  std::unique_ptr<Client> client = NewClient({WithTimeout(std::chrono::seconds(2))});
  FakeOpenAI::Reply before_headers = FakeOpenAI::Text("never");
  before_headers.transport.stall_before_headers = true;
  fake_.Enqueue(before_headers);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(client->Complete(Context::Background(), ToolConversation("gpt-4o")), ErrorIs(http::kErrTimeout));

  FakeOpenAI::Reply mid_stream = FakeOpenAI::Text("some words that never all arrive");
  mid_stream.text_piece = 3;
  mid_stream.transport.stall_after_bytes = 1000;  // a few events, then silence
  fake_.Enqueue(mid_stream);
  auto it = client->Stream(Context::Background(), ToolConversation("gpt-4o"));
  ASSERT_TRUE(it.has_value());
  const std::vector<StreamEvent> events = DrainEvents(**it);
  // At least one delta from before the silence, then "error" and "done". What had arrived is
  // delivered and not dropped by the timeout.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().type, "text_delta");
  EXPECT_EQ(events[events.size() - 2].type, "error");
  EXPECT_EQ(events.back().type, "done");
  EXPECT_THAT((*it)->Result().error, ErrorIs(http::kErrTimeout));
  // Both calls together should take about 4 s, so the bound leaves room for a slow machine and
  // still catches a wait that ignores the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWait);
}

// A producer blocked on a full queue must wake up when the consumer cancels, even though nobody
// takes another event.
TEST_F(OpenAITest, ConsumerThatCancelsWithEventsQueuedLetsTheProducerFinish) {
  std::unique_ptr<Client> client = NewClient();
  FakeOpenAI::Reply slow = FakeOpenAI::Text(std::string(400, 'z'));
  slow.text_piece = 1;  // far more deltas than the queue holds
  fake_.Enqueue(slow);
  auto it = client->Stream(Context::Background(), ToolConversation("gpt-4o"));
  ASSERT_TRUE(it.has_value());
  // Receiving one event first makes sure that the stream is under way when it is cancelled.
  std::optional<StreamEvent> first = (*it)->Events().Receive();
  ASSERT_TRUE(first.has_value());
  (*it)->Cancel();  // and read nothing more
  auto result = std::async(std::launch::async, [&] { return (*it)->Result(); });
  // Result() has to finish while events are still unread. If it waited for the queue to be
  // emptied, it would not become ready.
  ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
  EXPECT_THAT(result.get().error, ErrorIs(kErrCanceled));
  size_t queued = 0;
  // The loop ends once the queue is closed and empty. What is left cannot exceed the capacity,
  // which shows that the producer stopped and did not deliver the rest of its 400 deltas.
  for ([[maybe_unused]] StreamEvent& ev : (*it)->Events()) ++queued;
  EXPECT_LE(queued, kStreamQueueCapacity);
}

TEST_F(OpenAITest, CallerContextEndsTheTransfer) {
  std::unique_ptr<Client> client = NewClient();
  FakeOpenAI::Reply stalled = FakeOpenAI::Text("x");
  stalled.transport.stall_before_headers = true;
  fake_.Enqueue(stalled);
  // The two-argument WithTimeout makes a context with a deadline, unlike the client option of the
  // same name that takes only a duration. The deadline must end the call with its own error kind
  // and not with the HTTP timeout's.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  EXPECT_THAT(client->Complete(ctx, ToolConversation("gpt-4o")), ErrorIs(kErrDeadlineExceeded));
  cancel();
}

// Covers where the key comes from (argument, then environment), how key and URL are trimmed, and
// what happens when an option throws or a request has no model.
TEST(OpenAIClientTest, KeysAndEndpoints) {
  FakeOpenAI fake(FakeOpenAI::Options{.api_key = "ollama"});
  ASSERT_THAT(fake.Start(), IsOk());
  {
    ScopedEnv no_key("OPENAI_API_KEY", nullptr);
    // Blanks trim to an empty key, which sends New to the environment. With nothing there either,
    // it fails before any client is built.
    Result<std::unique_ptr<Client>> spaces = New("   ");
    ASSERT_FALSE(spaces.has_value());
    EXPECT_EQ(spaces.error().message(), "openai: API key is required (set via parameter or OPENAI_API_KEY env)");
    // Compat adds no key option for an empty key and leaves the decision to New, so it fails in
    // the same way.
    EXPECT_FALSE(Compat(fake.base_url(), "").has_value());

    Result<std::unique_ptr<Client>> local = Compat("  " + fake.base_url() + " ", " ollama ");
    ASSERT_TRUE(local.has_value()) << local.error().message();
    fake.Enqueue(FakeOpenAI::Text("hi from llama"));
    Result<Response> r = (*local)->Complete(Context::Background(),
                                            Request{.model = "llama3.2", .messages = {NewTextMessage("user", "hi")}});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Text(), "hi from llama");
    EXPECT_EQ(fake.requests().back().Header("Authorization"), "Bearer ollama");
    EXPECT_EQ(fake.requests().back().Json()["model"], "llama3.2");

    // A key with spaces around it is used trimmed.
    Result<std::unique_ptr<Client>> trimmed = New(" ollama\n", {WithBaseURL(fake.base_url())});
    ASSERT_TRUE(trimmed.has_value());
    fake.Enqueue(FakeOpenAI::Text("ok"));
    EXPECT_THAT((*trimmed)->Complete(Context::Background(),
                                     Request{.model = "m", .messages = {NewTextMessage("user", "hi")}}),
                IsOk());
  }
  {
    // The environment's value is trimmed just as an argument is. The fake expects "ollama" without
    // the blanks.
    ScopedEnv env_key("OPENAI_API_KEY", " ollama ");
    Result<std::unique_ptr<Client>> from_env = Compat(fake.base_url(), "");
    ASSERT_TRUE(from_env.has_value());
    fake.Enqueue(FakeOpenAI::Text("ok"));
    EXPECT_THAT((*from_env)->Complete(Context::Background(),
                                      Request{.model = "m", .messages = {NewTextMessage("user", "hi")}}),
                IsOk());
  }
  // The exception leaves the option inside Guard, which turns it into an error made of the fixed
  // prefix and the exception's text.
  Result<std::unique_ptr<Client>> throws = New("k", {[](ChatOptions&) { throw std::runtime_error("bad option"); }});
  ASSERT_FALSE(throws.has_value());
  EXPECT_EQ(throws.error().message(), "openai: toolkit initialisation failed: bad option");

  Result<std::unique_ptr<Client>> client = New("k", {WithBaseURL(fake.base_url())});
  ASSERT_TRUE(client.has_value());
  // Prepare leaves an empty model empty and does not turn it into a bare "openai/", so the missing
  // name is still recognised and reported as an invalid request.
  EXPECT_THAT((*client)->Complete(Context::Background(), Request{.messages = {NewTextMessage("user", "hi")}}),
              ErrorIs(kErrInvalidRequest));
}

// Runs a complete call, a stream, a cancelled stream and a timed-out stream
// against a fresh fake and client, destroys both, and returns the threads and
// open descriptors of the process.
std::pair<size_t, size_t> RunAndCount() {
  {
    FakeOpenAI fake;
    EXPECT_THAT(fake.Start(), IsOk());
    // Declared after the fake, so the client is destroyed first, while the server it talks to
    // still exists.
    Result<std::unique_ptr<Client>> client =
        New("k", {WithBaseURL(fake.base_url()), WithTimeout(std::chrono::seconds(3))});
    EXPECT_TRUE(client.has_value());
    const Request req{.model = "gpt-4o", .messages = {NewTextMessage("user", "hi")}};
    // Replies are used up in the order queued, so it must match the calls below: the whole answer,
    // the drained stream, the cancelled stream, then the stalled one.
    fake.Enqueue(FakeOpenAI::Text("one"));
    EXPECT_THAT((*client)->Complete(Context::Background(), req), IsOk());
    FakeOpenAI::Reply pieces = FakeOpenAI::Text(std::string(100, 'p'));
    pieces.text_piece = 1;
    fake.Enqueue(pieces);
    fake.Enqueue(pieces);
    FakeOpenAI::Reply stalled = FakeOpenAI::Text("s");
    stalled.transport.stall_after_bytes = 10;
    fake.Enqueue(stalled);
    {
      auto it = (*client)->Stream(Context::Background(), req);
      EXPECT_EQ(DrainEvents(**it).size(), 102u);  // 100 deltas, usage, done
      EXPECT_TRUE((*it)->Result().ok());
    }
    {
      auto it = (*client)->Stream(Context::Background(), req);
      (void)(*it)->Events().Receive();
      (*it)->Cancel();
    }  // destroyed with events queued
    {
      auto it = (*client)->Stream(Context::Background(), req);
      // Nothing reads the events here. Result() alone must wait until the 3 s timeout ends the
      // stalled transfer.
      EXPECT_THAT((*it)->Result().error, ErrorIs(http::kErrTimeout));
    }
  }
  // Stands outside the inner block on purpose: fake, client and streams are already destroyed, so
  // whatever they failed to release shows up in the counts.
  return {CountEntries("/proc/self/task"), CountEntries("/proc/self/fd")};
}

TEST(OpenAIClientTest, LeavesNoThreadOrConnectionBehind) {
  // The first run's counts serve as the baseline, since threads and descriptors that live as long
  // as the process appear during it. Comparing with the state before that run would report them as
  // leaks.
  const auto warm = RunAndCount();  // process-wide helpers start once
  const auto after = RunAndCount();
  EXPECT_EQ(after.first, warm.first) << "threads";
  EXPECT_EQ(after.second, warm.second) << "open descriptors";
}

TEST(ChatStreamDecoderTest, AStreamWithoutFinishIsIncomplete) {
  ChatStreamDecoder decoder;
  ASSERT_TRUE(decoder.Feed(R"({"choices":[{"index":0,"delta":{"content":"hi"}}]})").has_value());
  // Only the opening part of the arguments, {"a", which is not valid JSON by itself.
  Result<std::vector<multiprovider::Part>> calls =
      decoder.Feed(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{\"a\""}}]}}]})");
  ASSERT_TRUE(calls.has_value());
  EXPECT_TRUE(calls->empty());  // held until the call is complete
  // This fragment has no id or name and is matched to the call by its index, 0. Joined, the two
  // parts read {"a":1}.
  ASSERT_TRUE(decoder.Feed(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]})").has_value());
  // Neither a finish reason nor [DONE] has been fed, so a stream ending here would count as cut
  // short although its call can be parsed.
  EXPECT_FALSE(decoder.complete());
  std::vector<multiprovider::Part> pending = decoder.TakePending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].input, (nlohmann::json{{"a", 1}}));
  // TakePending hands the calls over, so a second request for them gives nothing and no call is
  // delivered twice.
  EXPECT_TRUE(decoder.TakePending().empty());
  // A chunk that fails to parse and an error event each give an error, yet the decoder still
  // accepts the [DONE] that follows.
  EXPECT_FALSE(decoder.Feed("{not json").has_value());
  EXPECT_FALSE(decoder.Feed(R"({"error":{"message":"boom"}})").has_value());
  ASSERT_TRUE(decoder.Feed("[DONE]").has_value());
  EXPECT_TRUE(decoder.complete());
}

// A whole answer, a streamed chunk or a call's arguments nested 200,000
// levels deep would be built as a value that the next copy or write of it
// overflows the stack on; each is refused (the arguments read as absent) and
// so is an answer one byte over the size bound.
TEST(ChatDecodersTest, DeepAndOversizedAnswersAreRefused) {
  using ::ostrel::testing::DeepJson;
  using ::ostrel::testing::DeepShape;
  // Arrays and objects are tested separately, as either kind of nesting must count towards the
  // depth limit.
  for (DeepShape shape : {DeepShape::kArrays, DeepShape::kObjects}) {
    SCOPED_TRACE(shape == DeepShape::kArrays ? "arrays" : "objects");
    const std::string deep = DeepJson(::ostrel::testing::kHostileLevels, shape);
    // The deep value sits under a member that is no part of an answer. The limit therefore has to
    // apply to the whole text and not just to the fields that are read.
    const std::string answer = R"({"choices":[],"extra":)" + deep + "}";
    Result<multiprovider::GenerateResponse> whole = ParseChatCompletion(answer);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().message(), "openai: decode response: JSON nested deeper than 256 levels");
    ChatStreamDecoder decoder;
    Result<std::vector<multiprovider::Part>> chunk = decoder.Feed(answer);
    ASSERT_FALSE(chunk.has_value());
    EXPECT_EQ(chunk.error().message(), "openai: decode stream chunk: JSON nested deeper than 256 levels");

    // Here the deep text is a JSON string, so the answer around it is shallow and parses. The
    // depth matters only when the arguments are decoded: the call keeps its name, and its input is
    // absent.
    const nlohmann::json call = {{"id", "c1"}, {"function", {{"name", "f"}, {"arguments", deep}}}};
    const nlohmann::json message = {{"role", "assistant"}, {"tool_calls", {call}}};
    whole = ParseChatCompletion(nlohmann::json{{"choices", {{{"message", message}}}}}.dump());
    ASSERT_TRUE(whole.has_value()) << whole.error().message();
    ASSERT_EQ(whole->message->content.size(), 1u);
    EXPECT_EQ(whole->message->content[0].name, "f");
    EXPECT_FALSE(whole->message->content[0].input.has_value());
  }
  const std::string prefix = R"({"choices":[],"extra":)";
  // The prefix and the string together fill the bound of 33554432 bytes exactly, and the closing
  // brace makes it 33554433, the smallest size that must be refused.
  const std::string oversized =
      prefix + ::ostrel::testing::JsonStringOfSize(common::kDefaultMaxBodyBytes - prefix.size()) + "}";
  Result<multiprovider::GenerateResponse> whole = ParseChatCompletion(oversized);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().message(), "openai: decode response: JSON text of 33554433 bytes is over the 33554432-byte bound");
}

}  // namespace
}  // namespace ostrel::llm::providers::openai
