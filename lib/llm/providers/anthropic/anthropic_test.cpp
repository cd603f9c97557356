#include "lib/llm/providers/anthropic/anthropic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/llm/errors.h"
#include "lib/llm/retry/retry.h"
#include "testing/deep_json.h"
#include "testing/fakes/anthropic/fake_anthropic.h"
#include "testing/http_server.h"
#include "testing/llm/provider_fixtures.h"
#include "testing/matchers.h"

namespace ostrel::llm::providers::anthropic {
namespace {

using ordered_json = nlohmann::ordered_json;
using ostrel::testing::DrainEvents;
using ostrel::testing::ErrorIs;
using ostrel::testing::FakeAnthropic;
using ostrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr char kKey[] = "sk-ant-test";
constexpr auto kWait = std::chrono::seconds(10);

ThinkingCapability BudgetCap() {
  return ThinkingCapability{.supported = true, .mechanism = std::string(kMechanismBudget)};
}

// A conversation whose last tool result carries an image: the direct path.
std::vector<Message> ImageResultConversation() {
  return {
      NewTextMessage(kRoleUser, "What is on screen?"),
      Message{.role = std::string(kRoleAssistant),
              .content = {{.type = std::string(kBlockToolUse),
                           .tool_use_id = "call_0",
                           .name = "screenshot",
                           .args = "{}"}}},
      Message{.role = std::string(kRoleUser),
              .content = {{.type = std::string(kBlockToolResult),
                           .tool_use_id = "call_0",
                           .result = "captured"},
                          {.type = std::string(kBlockImage),
                           .image = "PNGDATA",
                           .mime_type = "image/png"}}},
  };
}

std::vector<std::string> Keys(const ordered_json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

std::vector<std::string> Types(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const StreamEvent& e : events) out.push_back(e.type);
  return out;
}

class AnthropicClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(fake_.Start(), IsOk());
    client_ = std::make_unique<Client>(
        MessagesClient::Options{.api_key = kKey, .base_url = fake_.base_url()});
  }

  std::unique_ptr<StreamIterator> OpenStream(const Request& req, const Context& ctx) {
    Result<std::unique_ptr<StreamIterator>> it = client_->Stream(ctx, req);
    EXPECT_TRUE(it.has_value()) << it.error().message();
    return it ? std::move(*it) : nullptr;
  }
  std::unique_ptr<StreamIterator> OpenStream(const Request& req) {
    return OpenStream(req, Context::Background());
  }

  Request DirectRequest() const {
    return Request{.model = "claude-sonnet-4-5", .messages = ImageResultConversation()};
  }

  FakeAnthropic fake_{FakeAnthropic::Options{.api_key = kKey}};
  std::unique_ptr<Client> client_;
};

// ---- Requests as the service sees them ----------------------------------------------------

TEST_F(AnthropicClientTest, DirectCompleteSendsTheParameterTable) {
  fake_.Enqueue(FakeAnthropic::Answer(FakeAnthropic::Message(
      {FakeAnthropic::Text("A terminal.")}, "end_turn",
      {.input_tokens = 1000, .output_tokens = 500, .cache_read_input_tokens = 200})));
  Request req = DirectRequest();
  req.model = "anthropic/claude-sonnet-4-5";
  req.system = "You are terse.";
  req.tools = {{.name = "screenshot",
                .description = "Takes a screenshot",
                .parameters = R"({"type":"object","properties":{"display":{"type":"integer"}},"required":["display"]})"}};
  req.options = {.temperature = 0.5, .thinking_level = "medium", .thinking_capability = BudgetCap()};
  req.pricing = CostInfo{.input_per_million = 3, .output_per_million = 15, .cache_read_per_million = 0.3};

  Result<Response> r = client_->Complete(Context::Background(), req);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->model, "claude-sonnet-4-5");  // the request's bare name, not the service's
  EXPECT_EQ(r->Text(), "A terminal.");
  EXPECT_EQ(r->usage.total_tokens, 1700);
  EXPECT_DOUBLE_EQ(r->usage.cost.total, 0.003 + 0.0075 + 0.00006);

  ASSERT_EQ(fake_.requests().size(), 1u);
  const FakeAnthropic::Recorded sent = fake_.requests()[0];
  EXPECT_EQ(sent.path, "/v1/messages");
  EXPECT_EQ(sent.Header("x-api-key"), kKey);
  EXPECT_EQ(sent.Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent.Header("content-type"), "application/json");
  EXPECT_EQ(sent.Header("anthropic-beta"), "");
  EXPECT_THAT(Keys(sent.json), ElementsAre("model", "max_tokens", "temperature", "thinking",
                                           "system", "tools", "messages"));
  EXPECT_EQ(sent.json["model"], "claude-sonnet-4-5");
  EXPECT_EQ(sent.json["max_tokens"], 9216);  // the 8192 default raised for the budget
  EXPECT_EQ(sent.json["thinking"].dump(), R"({"type":"enabled","budget_tokens":8192})");
  EXPECT_EQ(sent.json["system"].dump(), R"([{"type":"text","text":"You are terse."}])");
  EXPECT_EQ(sent.json["tools"][0]["input_schema"].dump(),
            R"({"type":"object","properties":{"display":{"type":"integer"}},"required":["display"]})");
  EXPECT_EQ(sent.json["messages"][2].dump(),
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_0","is_error":false,)"
            R"("content":[{"type":"text","text":"captured"},{"type":"image","source":{"type":"base64",)"
            R"("media_type":"image/png","data":"UE5HREFUQQ=="}}]}]})");
}

TEST_F(AnthropicClientTest, ToolkitPathDefaultsMaxTokensAndKeepsRequired) {
  // The fake refuses a request without max_tokens, as the service does.
  fake_.Enqueue(FakeAnthropic::Answer(FakeAnthropic::Message({FakeAnthropic::Text("hello")})));
  Request req{.model = "claude-haiku-4-20250514",
              .messages = {NewTextMessage(kRoleUser, "hi")},
              .tools = {{.name = "read",
                         .description = "Reads",
                         .parameters = R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"}},
              .system = "Be kind."};
  Result<Response> r = client_->Complete(Context::Background(), req);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Text(), "hello");
  EXPECT_EQ(r->model, "anthropic/claude-haiku-4-20250514");

  const ordered_json sent = fake_.requests().at(0).json;
  EXPECT_THAT(Keys(sent), ElementsAre("model", "max_tokens", "system", "tools", "messages"));
  EXPECT_EQ(sent["model"], "claude-haiku-4-20250514");
  EXPECT_EQ(sent["max_tokens"], 8192);
  EXPECT_EQ(sent["system"].dump(), R"([{"type":"text","text":"Be kind."}])");
  EXPECT_EQ(sent["tools"][0]["input_schema"]["required"].dump(), R"(["path"])");
  EXPECT_EQ(sent["messages"].dump(), R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])");
}

TEST_F(AnthropicClientTest, ToolkitPathCarriesThinkingAndGathersToolResults) {
  fake_.Enqueue(FakeAnthropic::Answer(FakeAnthropic::Message(
      {FakeAnthropic::Thinking("plan"), FakeAnthropic::ToolUse("toolu_7", "read", {{"path", "/x"}})},
      "tool_use")));
  Request req{
      .model = "claude-sonnet-4-5",
      .messages = {NewTextMessage(kRoleUser, "read both"),
                   Message{.role = std::string(kRoleAssistant),
                           .content = {{.type = std::string(kBlockToolUse), .tool_use_id = "toolu_a",
                                        .name = "read", .args = R"({"path":"/a"})"},
                                       {.type = std::string(kBlockToolUse), .tool_use_id = "toolu_b",
                                        .name = "read", .args = R"({"path":"/b"})"}}},
                   Message{.role = std::string(kRoleUser),
                           .content = {{.type = std::string(kBlockToolResult), .tool_use_id = "toolu_a",
                                        .result = "A"},
                                       {.type = std::string(kBlockToolResult), .tool_use_id = "toolu_b",
                                        .result = "B"}}}},
      .options = {.max_tokens = 4000, .temperature = 0.7, .thinking_level = "medium",
                  .stop_sequences = {"END"}, .thinking_capability = BudgetCap()}};
  Result<Response> r = client_->Complete(Context::Background(), req);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->stop_reason, "tool_use");
  ASSERT_EQ(r->content.size(), 2u);
  EXPECT_EQ(r->content[0].type, "thinking");
  EXPECT_EQ(r->content[0].text, "plan");
  EXPECT_EQ(r->content[1].args, R"({"path":"/x"})");

  const ordered_json sent = fake_.requests().at(0).json;
  EXPECT_THAT(Keys(sent), ElementsAre("model", "max_tokens", "temperature", "stop_sequences",
                                      "thinking", "messages"));
  EXPECT_EQ(sent["max_tokens"], 9216);
  EXPECT_EQ(sent["temperature"], 0.7);
  EXPECT_EQ(sent["stop_sequences"].dump(), R"(["END"])");
  EXPECT_EQ(nlohmann::json(sent["thinking"]),
            (nlohmann::json{{"type", "enabled"}, {"budget_tokens", 8192}}));
  // Both results in the one user message after the calls, under the
  // renumbered ids.
  ASSERT_EQ(sent["messages"].size(), 3u);
  EXPECT_EQ(sent["messages"][1]["content"][0]["id"], "call_0");
  EXPECT_EQ(sent["messages"][1]["content"][1]["id"], "call_1");
  const ordered_json results = sent["messages"][2];
  EXPECT_EQ(results["role"], "user");
  ASSERT_EQ(results["content"].size(), 2u);
  EXPECT_EQ(results["content"][0]["tool_use_id"], "call_0");
  EXPECT_EQ(results["content"][0]["content"][0]["text"], "A");
  EXPECT_EQ(results["content"][1]["tool_use_id"], "call_1");
}

// ---- Refusals ----------------------------------------------------------------------------

TEST_F(AnthropicClientTest, RefusalsCarryTheirKindOnBothPaths) {
  struct Case {
    std::string name;
    FakeAnthropic::Reply reply;
    const Sentinel* kind;  // nullptr: no kind
    int64_t retry_after;
  };
  const Case cases[] = {
      {"too long", FakeAnthropic::Refusal(400, "invalid_request_error", "prompt is too long: 208311 tokens > 200000 maximum"),
       &kErrContextLength, 0},
      {"bad key", FakeAnthropic::Refusal(401, "authentication_error", "invalid x-api-key"), &kErrAuthentication, 0},
      {"no permission", FakeAnthropic::Refusal(403, "permission_error", "Your API key does not have permission"),
       &kErrAuthentication, 0},
      {"unknown model", FakeAnthropic::Refusal(404, "not_found_error", "model: claude-nope"), &kErrInvalidRequest, 0},
      {"rate limit", FakeAnthropic::Refusal(429, "rate_limit_error", "Number of requests exceeded", 7),
       &kErrRateLimit, 7},
      {"server error", FakeAnthropic::Refusal(500, "api_error", "Internal server error"), nullptr, 0},
      {"overloaded", FakeAnthropic::Refusal(529, "overloaded_error", "Overloaded", 2),
       &kErrProviderOverloaded, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool direct : {true, false}) {
      SCOPED_TRACE(direct ? "direct" : "toolkit");
      fake_.Enqueue(c.reply);
      Request req = direct ? DirectRequest()
                           : Request{.model = "claude-x", .messages = {NewTextMessage(kRoleUser, "hi")}};
      Result<Response> r = client_->Complete(Context::Background(), req);
      ASSERT_FALSE(r.has_value());
      if (c.kind != nullptr) {
        EXPECT_THAT(r, ErrorIs(*c.kind));
      } else {
        EXPECT_EQ(RefusalStatus(r.error()), 500) << r.error().message();
      }
      EXPECT_EQ(retry::RetryAfterSeconds(r.error()), c.retry_after) << r.error().message();
    }
  }
}

TEST_F(AnthropicClientTest, WrongKeyIsAnAuthenticationError) {
  Client wrong(MessagesClient::Options{.api_key = "sk-wrong", .base_url = fake_.base_url()});
  EXPECT_THAT(wrong.Complete(Context::Background(), DirectRequest()), ErrorIs(kErrAuthentication));
}

// ---- The direct stream ---------------------------------------------------------------------

TEST_F(AnthropicClientTest, StreamedTextSplitAcrossReads) {
  FakeAnthropic::Reply reply = FakeAnthropic::Answer(FakeAnthropic::Message(
      {FakeAnthropic::Text("Hello, streaming world.")}, "", {.input_tokens = 9, .output_tokens = 4}));
  reply.write_bytes = 5;  // lines and events cut at every fifth byte
  fake_.Enqueue(reply);
  std::unique_ptr<StreamIterator> it = OpenStream(DirectRequest());
  ASSERT_NE(it, nullptr);
  const std::vector<StreamEvent> events = DrainEvents(*it);

  std::string text;
  for (const StreamEvent& e : events) {
    if (e.type == kEventTextDelta) text += e.delta;
  }
  EXPECT_EQ(text, "Hello, streaming world.");
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 2].type, kEventUsage);
  EXPECT_EQ(events[events.size() - 2].usage->total_tokens, 13);
  EXPECT_EQ(events.back().type, kEventDone);
  for (const StreamEvent& e : events) EXPECT_EQ(e.content_index, 0);

  StreamResult result = it->Result();
  ASSERT_TRUE(result.ok()) << result.error->message();
  EXPECT_EQ(result.response.model, "claude-sonnet-4-5");
  EXPECT_EQ(result.response.stop_reason, "end_turn");
  EXPECT_THAT(result.response.content,
              ElementsAre(ContentBlock{.type = "text", .text = "Hello, streaming world."}));
  EXPECT_TRUE(fake_.requests().at(0).json["stream"].get<bool>());
}

// A stream read to its "message_stop" leaves its connection to the next
// call, on the toolkit's path and the direct one alike.
TEST_F(AnthropicClientTest, StreamedAnswersShareOneConnection) {
  const Request toolkit{.model = "claude-x", .messages = {NewTextMessage(kRoleUser, "hi")}};
  using std::chrono::milliseconds;
  for (const auto& [req, end_delay] :
       {std::pair{toolkit, milliseconds(0)}, std::pair{toolkit, milliseconds(2)},
        std::pair{DirectRequest(), milliseconds(0)}, std::pair{DirectRequest(), milliseconds(2)}}) {
    SCOPED_TRACE(::testing::Message() << req.messages.size() << " messages, body ends after " << end_delay.count()
                                      << " ms");
    const size_t before = fake_.requests().size();
    for (int i = 0; i < 3; ++i) {
      FakeAnthropic::Reply reply = FakeAnthropic::Answer(FakeAnthropic::Message({FakeAnthropic::Text("ok")}));
      reply.end_delay = end_delay;
      fake_.Enqueue(reply);
      std::unique_ptr<StreamIterator> it = OpenStream(req);
      ASSERT_NE(it, nullptr);
      (void)DrainEvents(*it);
      ASSERT_TRUE(it->Result().ok());
    }
    std::set<int> ports;
    const std::vector<FakeAnthropic::Recorded> reqs = fake_.requests();
    for (size_t i = before; i < reqs.size(); ++i) ports.insert(reqs[i].remote_port);
    EXPECT_EQ(ports.size(), 1u);
  }
}

TEST_F(AnthropicClientTest, StalledServiceIsGivenUp) {
  // By default the exchange has a time limit and the answer a size bound.
  const MessagesClient::Options defaults;
  EXPECT_EQ(defaults.http.timeout, kDefaultTimeout);
  EXPECT_EQ(defaults.http.max_body_bytes, common::kDefaultMaxBodyBytes);

  Client impatient(MessagesClient::Options{
      .api_key = kKey, .base_url = fake_.base_url(), .http = {.timeout = std::chrono::milliseconds(300)}});
  FakeAnthropic::Reply stalled = FakeAnthropic::Answer(FakeAnthropic::Message({FakeAnthropic::Text("never")}));
  stalled.omit_message_stop = true;
  stalled.stall = true;
  fake_.Enqueue(stalled);
  Result<std::unique_ptr<StreamIterator>> it =
      impatient.Stream(Context::Background(), Request{.model = "claude-x", .messages = {NewTextMessage(kRoleUser, "hi")}});
  ASSERT_TRUE(it.has_value());
  (void)DrainEvents(**it);
  EXPECT_THAT((*it)->Result().error, ErrorIs(http::kErrTimeout));
}

TEST_F(AnthropicClientTest, StreamsOutliveTheirClient) {
  // A configuration rebuild drops the client while its streams still read.
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "toolkit");
    FakeAnthropic::Reply reply = FakeAnthropic::Answer(FakeAnthropic::Message({FakeAnthropic::Text("still here")}));
    reply.write_bytes = 3;
    fake_.Enqueue(reply);
    Request req = direct ? DirectRequest()
                         : Request{.model = "claude-x", .messages = {NewTextMessage(kRoleUser, "hi")}};
    std::unique_ptr<StreamIterator> it = OpenStream(req);
    ASSERT_NE(it, nullptr);
    client_.reset();
    const std::vector<StreamEvent> events = DrainEvents(*it);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, kEventDone);
    StreamResult result = it->Result();
    ASSERT_TRUE(result.ok()) << result.error->message();
    EXPECT_EQ(result.response.Text(), "still here");
    client_ = std::make_unique<Client>(MessagesClient::Options{.api_key = kKey, .base_url = fake_.base_url()});
  }
}

TEST_F(AnthropicClientTest, StreamedToolCallStartsWithEmptyObject) {
  fake_.Enqueue(FakeAnthropic::Answer(FakeAnthropic::Message(
      {FakeAnthropic::Text("Reading."),
       FakeAnthropic::ToolUse("toolu_1", "read", {{"path", "/etc/hosts"}})},
      "tool_use")));
  std::unique_ptr<StreamIterator> it = OpenStream(DirectRequest());
  ASSERT_NE(it, nullptr);
  const std::vector<StreamEvent> events = DrainEvents(*it);

  std::vector<StreamEvent> calls;
  for (const StreamEvent& e : events) {
    if (e.type == kEventToolCallStart || e.type == kEventToolCallDelta) calls.push_back(e);
  }
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].type, kEventToolCallStart);
  EXPECT_EQ(calls[0].tool_call_id, "toolu_1");
  EXPECT_EQ(calls[0].name, "read");
  EXPECT_EQ(calls[1].type, kEventToolCallDelta);
  EXPECT_EQ(calls[1].args, "{}");
  std::string input;
  for (size_t i = 2; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].type, kEventToolCallDelta);
    EXPECT_FALSE(calls[i].args.empty());
    EXPECT_TRUE(calls[i].tool_call_id.empty());
    input += calls[i].args;
  }
  EXPECT_EQ(input, R"({"path":"/etc/hosts"})");
  EXPECT_EQ(events.back().type, kEventDone);

  StreamResult result = it->Result();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.response.stop_reason, "tool_use");
  ASSERT_EQ(result.response.ToolCalls().size(), 1u);
  EXPECT_EQ(result.response.ToolCalls()[0].arguments, R"({"path":"/etc/hosts"})");
}

TEST_F(AnthropicClientTest, StreamedThinkingAndZeroUsage) {
  fake_.Enqueue(FakeAnthropic::Answer(FakeAnthropic::Message(
      {FakeAnthropic::Thinking("Weigh the options."), FakeAnthropic::Text("B.")}, "end_turn", {})));
  std::unique_ptr<StreamIterator> it = OpenStream(DirectRequest());
  ASSERT_NE(it, nullptr);
  const std::vector<StreamEvent> events = DrainEvents(*it);
  std::string thinking;
  for (const StreamEvent& e : events) {
    if (e.type == kEventThinkingDelta) thinking += e.thinking;
  }
  EXPECT_EQ(thinking, "Weigh the options.");
  // All counts 0: no "usage" event, though the response carries the zeros.
  EXPECT_THAT(Types(events), ::testing::Not(::testing::Contains(std::string(kEventUsage))));
  EXPECT_EQ(events.back().type, kEventDone);
  StreamResult result = it->Result();
  ASSERT_TRUE(result.ok());
  EXPECT_THAT(result.response.content,
              ElementsAre(ContentBlock{.type = "thinking", .text = "Weigh the options."},
                          ContentBlock{.type = "text", .text = "B."}));
  EXPECT_FALSE(result.response.usage.HasTokens());
}

TEST_F(AnthropicClientTest, CleanEndWithoutMessageStopStillBuildsTheResponse) {
  FakeAnthropic::Reply reply = FakeAnthropic::Answer(
      FakeAnthropic::Message({FakeAnthropic::Text("partial answer")}, "max_tokens"));
  reply.omit_message_stop = true;
  fake_.Enqueue(reply);
  std::unique_ptr<StreamIterator> it = OpenStream(DirectRequest());
  ASSERT_NE(it, nullptr);
  const std::vector<StreamEvent> events = DrainEvents(*it);
  EXPECT_THAT(Types(events), ::testing::Not(::testing::Contains(std::string(kEventUsage))));
  EXPECT_EQ(events.back().type, kEventDone);
  StreamResult result = it->Result();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.response.Text(), "partial answer");
  EXPECT_EQ(result.response.stop_reason, "max_tokens");
  EXPECT_EQ(result.response.usage.output_tokens, 7);
}

TEST_F(AnthropicClientTest, ErrorEventMidStreamEndsIt) {
  FakeAnthropic::Reply reply =
      FakeAnthropic::Answer(FakeAnthropic::Message({FakeAnthropic::Text("abcdefghijkl")}));
  reply.error_at = 5;  // message_start, ping, block start, two deltas, then the error
  fake_.Enqueue(reply);
  std::unique_ptr<StreamIterator> it = OpenStream(DirectRequest());
  ASSERT_NE(it, nullptr);
  const std::vector<StreamEvent> events = DrainEvents(*it);
  EXPECT_THAT(Types(events), ElementsAre("text_delta", "text_delta", "error", "done"));
  ASSERT_TRUE(events[2].err.has_value());

  StreamResult result = it->Result();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error->message(), events[2].err->message());
  EXPECT_THAT(result.error->message(), ::testing::HasSubstr("received error while streaming"));
  const APIError* detail = result.error->As<APIError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->type, "overloaded_error");
  EXPECT_EQ(result.response.model, "claude-sonnet-4-5");
  EXPECT_TRUE(result.response.content.empty());
}

// A whole answer nested 200,000 levels deep (a tool call's input here) is
// refused before it is built; it overflowed the stack when it was copied.
TEST_F(AnthropicClientTest, DeepWholeAnswerIsRefused) {
  using ::ostrel::testing::DeepJson;
  using ::ostrel::testing::DeepShape;
  for (DeepShape shape : {DeepShape::kArrays, DeepShape::kObjects}) {
    SCOPED_TRACE(shape == DeepShape::kArrays ? "arrays" : "objects");
    const std::string body =
        R"({"id":"m","type":"message","role":"assistant","model":"claude-sonnet-4-5","stop_reason":"tool_use",)"
        R"("content":[{"type":"tool_use","id":"t","name":"f","input":)" +
        DeepJson(::ostrel::testing::kHostileLevels, shape) + "}]}";
    ::ostrel::testing::HttpServer server;
    server.server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
    ASSERT_THAT(server.Start(), IsOk());
    Client deep(MessagesClient::Options{.api_key = kKey, .base_url = server.Url()});
    Result<Response> r = deep.Complete(Context::Background(), DirectRequest());
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr("anthropic: messages: JSON nested deeper than 256 levels"));
  }
}

// A streamed event nested 200,000 levels deep (a tool call's input here) is
// refused before it is built: the stream ends with an error, not a crash.
TEST_F(AnthropicClientTest, DeepStreamedEventEndsTheStream) {
  using ::ostrel::testing::DeepJson;
  using ::ostrel::testing::DeepShape;
  for (DeepShape shape : {DeepShape::kArrays, DeepShape::kObjects}) {
    SCOPED_TRACE(shape == DeepShape::kArrays ? "arrays" : "objects");
    FakeAnthropic::Reply reply = FakeAnthropic::Answer(FakeAnthropic::Message({FakeAnthropic::Text("hi")}));
    const ordered_json start = {{"type", "message_start"},
                                {"message", FakeAnthropic::Message({}, "tool_use")}};
    reply.events = {FakeAnthropic::Event("message_start", start),
                    "event: content_block_start\ndata: "
                    R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f","input":)" +
                        DeepJson(::ostrel::testing::kHostileLevels, shape) + "}}\n\n"};
    fake_.Enqueue(reply);
    std::unique_ptr<StreamIterator> it = OpenStream(DirectRequest());
    ASSERT_NE(it, nullptr);
    const std::vector<StreamEvent> events = DrainEvents(*it);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].type, "error");
    StreamResult result = it->Result();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->message(),
              R"(anthropic: decode stream event "content_block_start": JSON nested deeper than 256 levels)");
  }
}

TEST_F(AnthropicClientTest, RefusedStreamGivesErrorThenDone) {
  fake_.Enqueue(FakeAnthropic::Refusal(429, "rate_limit_error", "slow down", 3));
  std::unique_ptr<StreamIterator> it = OpenStream(DirectRequest());
  ASSERT_NE(it, nullptr);
  const std::vector<StreamEvent> events = DrainEvents(*it);
  EXPECT_THAT(Types(events), ElementsAre("error", "done"));
  StreamResult result = it->Result();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error->message(), events[0].err->message());
  const APIError* detail = result.error->As<APIError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->status, 429);
  EXPECT_EQ(detail->retry_after, std::chrono::seconds(3));
  EXPECT_EQ(result.response.model, "claude-sonnet-4-5");
}

TEST_F(AnthropicClientTest, CancelAndResultTwiceGiveTheSameOutcome) {
  FakeAnthropic::Reply reply = FakeAnthropic::Answer(FakeAnthropic::Message({FakeAnthropic::Text("abc")}));
  reply.omit_message_stop = true;
  reply.stall = true;  // then waits for more that never comes
  fake_.Enqueue(reply);
  std::unique_ptr<StreamIterator> it = OpenStream(DirectRequest());
  ASSERT_NE(it, nullptr);
  std::optional<StreamEvent> first = it->Events().Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->type, kEventTextDelta);

  it->Cancel();
  it->Cancel();
  StreamResult a = it->Result();
  StreamResult b = it->Result();
  EXPECT_THAT(a.error, ErrorIs(kErrCanceled));
  ASSERT_TRUE(b.error.has_value());
  EXPECT_EQ(a.error->message(), b.error->message());
  EXPECT_EQ(a.response.model, "claude-sonnet-4-5");
  EXPECT_TRUE(a.response.content.empty());
  const std::vector<StreamEvent> rest = DrainEvents(*it);
  ASSERT_GE(rest.size(), 2u);
  EXPECT_EQ(rest[rest.size() - 2].type, kEventError);
  EXPECT_THAT(rest[rest.size() - 2].err, ErrorIs(kErrCanceled));
  EXPECT_EQ(rest.back().type, kEventDone);
}

TEST_F(AnthropicClientTest, CallerContextEndAbortsTheTransfer) {
  FakeAnthropic::Reply reply = FakeAnthropic::Answer(FakeAnthropic::Message({FakeAnthropic::Text("abc")}));
  reply.omit_message_stop = true;
  reply.stall = true;
  fake_.Enqueue(reply);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::unique_ptr<StreamIterator> it = OpenStream(DirectRequest(), ctx);
  ASSERT_NE(it, nullptr);
  ASSERT_TRUE(it->Events().Receive().has_value());
  cancel();
  EXPECT_THAT(it->Result().error, ErrorIs(kErrCanceled));
}

TEST_F(AnthropicClientTest, ConsumerThatStopsReadingStillGetsItsResult) {
  std::string long_text(200, 'x');
  FakeAnthropic::Reply reply = FakeAnthropic::Answer(FakeAnthropic::Message({FakeAnthropic::Text(long_text)}));
  reply.piece_bytes = 2;  // 100 deltas: far more than the queue holds
  reply.stall = true;
  fake_.Enqueue(reply);
  std::unique_ptr<StreamIterator> it = OpenStream(DirectRequest());
  ASSERT_NE(it, nullptr);
  ASSERT_TRUE(fake_.WaitForStalls(1, kWait));  // every event is on its way
  it->Cancel();
  StreamResult result = it->Result();
  EXPECT_THAT(result.error, ErrorIs(kErrCanceled));
  EXPECT_EQ(result.response.model, "claude-sonnet-4-5");
}

// ---- The toolkit path's stream ---------------------------------------------------------------

TEST_F(AnthropicClientTest, ToolkitStreamDeliversTextAndWholeToolCalls) {
  FakeAnthropic::Reply reply = FakeAnthropic::Answer(FakeAnthropic::Message(
      {FakeAnthropic::Text("On it."), FakeAnthropic::ToolUse("toolu_2", "grep", {{"q", "main"}})},
      "tool_use"));
  reply.write_bytes = 7;
  fake_.Enqueue(reply);
  Request req{.model = "claude-x",
              .messages = {NewTextMessage(kRoleUser, "find main")},
              .options = {.max_tokens = 100}};
  std::unique_ptr<StreamIterator> it = OpenStream(req);
  ASSERT_NE(it, nullptr);
  const std::vector<StreamEvent> events = DrainEvents(*it);
  std::string text;
  std::vector<StreamEvent> calls;
  for (const StreamEvent& e : events) {
    if (e.type == kEventTextDelta) text += e.delta;
    if (e.type == kEventToolCallStart || e.type == kEventToolCallDelta) calls.push_back(e);
  }
  EXPECT_EQ(text, "On it.");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].tool_call_id, "toolu_2");
  EXPECT_EQ(calls[1].args, R"({"q":"main"})");
  const std::vector<std::string> types = Types(events);
  ASSERT_GE(types.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(types.end() - 2, types.end()), ElementsAre("usage", "done"));
  StreamResult result = it->Result();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.response.model, "anthropic/claude-x");
  EXPECT_EQ(result.response.ToolCalls().at(0).arguments, R"({"q":"main"})");
  EXPECT_EQ(fake_.requests().at(0).json["max_tokens"], 100);
}

TEST_F(AnthropicClientTest, ToolkitStreamErrorEvent) {
  FakeAnthropic::Reply reply = FakeAnthropic::Answer(FakeAnthropic::Message({FakeAnthropic::Text("abcdef")}));
  reply.error_at = 4;
  fake_.Enqueue(reply);
  std::unique_ptr<StreamIterator> it =
      OpenStream(Request{.model = "claude-x", .messages = {NewTextMessage(kRoleUser, "hi")}});
  ASSERT_NE(it, nullptr);
  const std::vector<StreamEvent> events = DrainEvents(*it);
  const std::vector<std::string> types = Types(events);
  ASSERT_GE(types.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(types.end() - 2, types.end()), ElementsAre("error", "done"));
  StreamResult result = it->Result();
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error->message(), ::testing::HasSubstr("overloaded_error"));
}

}  // namespace
}  // namespace ostrel::llm::providers::anthropic
