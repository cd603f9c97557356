/*
 * Exercises the Gemini client end to end: requests go through the client, the toolkit and the
 * plugin over real HTTP to a local fake server, which records what arrives and plays back queued
 * replies. A typical test enqueues a reply, calls Complete or Stream, then checks both the
 * recorded request and the decoded answer. Replies must be queued before the call that consumes
 * them, and a stream must be drained before its Result is read. The key lookup test works without
 * the shared fixture, and the decoder test feeds answers straight to the parsing code with no
 * server.
 */
#include "lib/llm/providers/gemini/gemini.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "lib/llm/errors.h"
#include "lib/llm/retry/retry.h"
#include "testing/deep_json.h"
#include "testing/fakes/gemini/fake_gemini.h"
#include "testing/llm/provider_fixtures.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"

namespace ostrel::llm::providers::gemini {
namespace {

using ::ostrel::testing::DrainEvents;
using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::FakeGemini;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::ScopedEnv;
using ::ostrel::testing::ToolConversation;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives each test its own server and client, so queued replies and recorded requests do not carry
// over from one test to the next. Loops inside one test do share them, which is why such loops
// look at the latest request.
class GeminiTest : public ::testing::Test {
 protected:
  // The server has to be started before its base_url is read for the configuration. The fatal
  // assertions stop a test whose setup failed before it dereferences an empty client_.
  void SetUp() override {
    ASSERT_THAT(fake_.Start(), IsOk());
    ClientConfig config{.api_key = "g-key", .base_url = fake_.base_url()};
    // Bounds how long a call can hang when a reply goes wrong, so a broken test fails instead of
    // blocking the run.
    config.http.timeout = std::chrono::seconds(5);
    Result<std::unique_ptr<Client>> client = New(Context::Background(), &config);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    client_ = std::move(*client);
  }

  // Gives null JSON when nothing was recorded, so a comparison with an expected body fails cleanly
  // instead of reading the back of an empty vector.
  nlohmann::json LastBody() {
    std::vector<::ostrel::testing::RecordedRequest> reqs = fake_.requests();
    return reqs.empty() ? nlohmann::json() : reqs.back().Json();
  }

  // Accepts the same key that SetUp gives the client; the two literals must change together. Being
  // declared before client_, the server is destroyed after it, so it outlasts the client that
  // talks to it.
  FakeGemini fake_{FakeGemini::Options{.api_key = "g-key"}};
  std::unique_ptr<Client> client_;
};

// The body ToolConversation("gemini-2.5-flash") goes out as.
nlohmann::json ToolConversationBody() {
  // The system text is expected at the head of the first user turn, with a blank line between, and
  // not as a systemInstruction. The tool's image follows in a user turn of its own, because a
  // functionResponse carries just the output text.
  return nlohmann::json::parse(R"({
    "contents": [
      {"role": "user", "parts": [{"text": "You are terse.\n\nWhat is in a.txt?"}]},
      {"role": "model", "parts": [{"text": "Reading."}, {"functionCall": {"name": "read", "args": {"path": "a.txt"}}}]},
      {"role": "user", "parts": [{"functionResponse": {"name": "read", "response": {"output": "hello"}}}]},
      {"role": "user", "parts": [{"text": "Image from tool result:"}, {"inlineData": {"mimeType": "image/png", "data": "UE5H"}}]}
    ],
    "tools": [{"functionDeclarations": [{"name": "read", "description": "Reads a file", "parametersJsonSchema": {
      "type": "object", "properties": {"path": {"type": "string"}}, "required": ["path"]}}]}]
  })");
}

// Follows one complete call in both directions: conversation, tools and options into the request
// body, then thought, text, tool call and usage back out of the answer.
TEST_F(GeminiTest, CompleteWithToolsSendsTheMappedRequestAndReadsTheCalls) {
  FakeGemini::Reply reply = FakeGemini::Calls({{.name = "read", .args = {{"path", "b.txt"}}}}, "Let me look.");
  reply.thought = "The user wants b.";
  reply.usage = FakeGemini::Usage{.prompt_tokens = 100, .candidates_tokens = 20, .cached_tokens = 40, .thoughts_tokens = 50};
  fake_.Enqueue(reply);
  Request req = ToolConversation("gemini-2.5-flash");
  // The capability is what lets the level count: without it ThinkingConfig returns null and "low"
  // would be dropped without an error.
  req.options.thinking_capability = ThinkingCapability{.supported = true, .mechanism = "budget"};
  req.options.thinking_level = "low";
  req.options.max_tokens = 256;

  Result<Response> r = client_->Complete(Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().message();

  const std::vector<::ostrel::testing::RecordedRequest> reqs = fake_.requests();
  // Fatal, since the lines below index reqs[0]; it also shows that one Complete makes one HTTP
  // request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1beta/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(reqs[0].Header("x-goog-api-key"), "g-key");
  nlohmann::json want = ToolConversationBody();
  // Level "low" maps to a budget of 2048 tokens on this model. The output limit of 256 is sent
  // beside it as given; neither number is adjusted for the other.
  want["generationConfig"] = {{"maxOutputTokens", 256}, {"thinkingConfig", {{"thinkingBudget", 2048}}}};
  EXPECT_EQ(reqs[0].Json(), want);
  EXPECT_EQ(req.model, "gemini-2.5-flash");  // the caller's request is left alone

  // The response names the model with the toolkit's prefix, although the caller asked for it
  // without one.
  EXPECT_EQ(r->model, "googleai/gemini-2.5-flash");
  EXPECT_EQ(r->stop_reason, "STOP");
  // Blocks keep the order of the answer's parts: thought, text, call. The fake's call has no id,
  // so the decoder numbers it call_0, and its arguments come back as compact JSON text.
  EXPECT_THAT(r->content, ElementsAre(ContentBlock{.type = "thinking", .text = "The user wants b."},
                                      ContentBlock{.type = "text", .text = "Let me look."},
                                      ContentBlock{.type = "tool_use",
                                                   .tool_use_id = "call_0",
                                                   .name = "read",
                                                   .args = R"({"path":"b.txt"})"}));
  EXPECT_EQ(r->usage.input_tokens, 100);
  EXPECT_EQ(r->usage.cache_read_tokens, 40);
  // Thinking tokens count as output: 20 candidate tokens + 50 thought tokens = 70.
  EXPECT_EQ(r->usage.output_tokens, 70);
  // The total adds cached tokens on top of the input count: 100 + 40 + 70 = 210.
  EXPECT_EQ(r->usage.total_tokens, 210);
}

// Checks which request options reach "generationConfig" and when the field is left out altogether.
// To cover a new option or model rule, add a row; the loop compares the whole body.
TEST_F(GeminiTest, GenerationConfigFromTheRequestOptions) {
  // supports_off is set here so that the "off" row can expect a budget of 0.
  const ThinkingCapability budget{.supported = true, .supports_off = true, .mechanism = "budget"};
  const ThinkingCapability level{.supported = true, .mechanism = "level"};
  struct Case {
    std::string name;
    std::string model;
    RequestOptions options;
    nlohmann::json config;  // the caller's own
    nlohmann::json want;    // "generationConfig"; null = none sent
  };
  // The rows cover the ways out of ThinkingConfig: a budget, a level name, no budget table and no
  // supported capability. Medium stays MEDIUM on the flash model but becomes HIGH on 3-pro. In the
  // last row the caller's config survives because no option is set; any folded option would
  // replace that config, not merge with it. The temperature 0.5 has an exact binary form, so it
  // compares equal after the trip through JSON.
  const Case cases[] = {
      {"budget, level low", "gemini-2.5-flash", {.thinking_level = "low", .thinking_capability = budget}, nullptr,
       {{"thinkingConfig", {{"thinkingBudget", 2048}}}}},
      {"budget, off", "googleai/gemini-2.5-flash", {.thinking_level = "off", .thinking_capability = budget}, nullptr,
       {{"thinkingConfig", {{"thinkingBudget", 0}}}}},
      {"level, medium", "gemini-3-flash-preview", {.thinking_level = "medium", .thinking_capability = level}, nullptr,
       {{"thinkingConfig", {{"thinkingLevel", "MEDIUM"}}}}},
      {"level, medium on 3-pro", "gemini-3-pro-preview", {.thinking_level = "medium", .thinking_capability = level},
       nullptr, {{"thinkingConfig", {{"thinkingLevel", "HIGH"}}}}},
      {"model without a budget table keeps its default", "gemini-2.0-flash",
       {.thinking_level = "low", .thinking_capability = budget}, nullptr, nullptr},
      {"no capability: limits still sent", "gemini-2.5-flash",
       {.max_tokens = 100, .temperature = 0.5, .stop_sequences = {"END"}}, nullptr,
       {{"maxOutputTokens", 100}, {"temperature", 0.5}, {"stopSequences", {"END"}}}},
      {"unsupported capability: nothing", "gemini-2.5-flash",
       {.thinking_level = "high", .thinking_capability = ThinkingCapability{}}, nullptr, nullptr},
      {"nothing to fold in keeps the caller's config", "gemini-2.5-flash", {}, {{"candidateCount", 1}},
       {{"candidateCount", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Enqueue(FakeGemini::Text("ok"));
    Request req{.model = c.model, .messages = {NewTextMessage("user", "hi")}, .options = c.options, .config = c.config};
    ASSERT_THAT(client_->Complete(Context::Background(), req), IsOk());
    // The expected body starts without "generationConfig" and gains it just for rows that want
    // one. As whole bodies are compared, a field sent needlessly fails the test as much as a
    // missing one.
    nlohmann::json want = {{"contents", {{{"role", "user"}, {"parts", {{{"text", "hi"}}}}}}}};
    if (!c.want.is_null()) want["generationConfig"] = c.want;
    EXPECT_EQ(LastBody(), want);
    // Drops the 9 characters of "googleai/", so prefixed and bare names are both expected at the
    // same URL path.
    std::string bare = c.model.starts_with("googleai/") ? c.model.substr(9) : c.model;
    EXPECT_EQ(fake_.requests().back().path, "/v1beta/models/" + bare + ":generateContent");
  }
}

// Checks that a streamed answer split into small pieces yields the same text, calls and usage as a
// whole one, first as events and then as the gathered result.
TEST_F(GeminiTest, StreamWithToolCallsInPieces) {
  FakeGemini::Reply reply = FakeGemini::Calls({{.name = "read", .args = {{"path", "a.txt"}}},
                                               {.name = "list", .args = nlohmann::ordered_json::object(), .id = "fc-9"}},
                                              "Héllo wörld");
  reply.thought = "hmm";
  // Small text pieces and small transport writes make the answer arrive in many parts. The
  // accented letters take two bytes each in UTF-8, so a character damaged at a split would show up
  // in the joined text.
  reply.text_piece = 3;
  reply.usage = FakeGemini::Usage{.prompt_tokens = 10, .candidates_tokens = 5, .thoughts_tokens = 2};
  reply.transport.write_bytes = 5;
  fake_.Enqueue(reply);

  auto it = client_->Stream(Context::Background(), ToolConversation("gemini-2.5-flash"));
  ASSERT_TRUE(it.has_value()) << it.error().message();
  const std::vector<StreamEvent> events = DrainEvents(**it);
  // How many deltas the text is cut into is not part of the contract, so deltas are joined before
  // comparing. The remaining events are kept in order, because their sequence is checked one by
  // one.
  std::string text, thinking;
  std::vector<StreamEvent> rest;
  for (const StreamEvent& ev : events) {
    if (ev.type == "text_delta") {
      text += ev.delta;
    } else if (ev.type == "thinking_delta") {
      thinking += ev.thinking;
    } else {
      rest.push_back(ev);
    }
  }
  EXPECT_EQ(text, "Héllo wörld");
  EXPECT_EQ(thinking, "hmm");
  // Two events for each of the two calls, then usage and done: 2 * 2 + 2 = 6. The assertion is
  // fatal because the checks below index into the list.
  ASSERT_EQ(rest.size(), 6u);
  EXPECT_EQ(rest[0].type, "tool_call_start");
  EXPECT_EQ(rest[0].tool_call_id, "call_0");
  EXPECT_EQ(rest[1].args, R"({"path":"a.txt"})");
  // An id sent by the server is kept as it is; a number is made up just for a call without one.
  EXPECT_EQ(rest[2].tool_call_id, "fc-9");
  // A call with no arguments still delivers an empty JSON object, so a consumer can parse args
  // without a special case.
  EXPECT_EQ(rest[3].args, "{}");
  EXPECT_EQ(rest[4].type, "usage");
  // 5 candidate tokens + 2 thought tokens = 7, the same sum as for a whole answer.
  EXPECT_EQ(rest[4].usage->output_tokens, 7);
  EXPECT_EQ(rest[5].type, "done");

  const ::ostrel::testing::RecordedRequest sent = fake_.requests().back();
  EXPECT_EQ(sent.path, "/v1beta/models/gemini-2.5-flash:streamGenerateContent");
  EXPECT_EQ(sent.query.find("alt")->second, "sse");
  // Streaming changes the URL and not the body: the JSON is the one a plain call would send.
  EXPECT_EQ(sent.Json(), ToolConversationBody());

  // Read after the events are drained, when the gathered response is complete.
  StreamResult result = (*it)->Result();
  ASSERT_TRUE(result.ok()) << result.error->message();
  EXPECT_EQ(result.response.Text(), "Héllo wörld");
  EXPECT_EQ(result.response.content.size(), 4u);  // thinking, text, two calls
  EXPECT_EQ(result.response.stop_reason, "STOP");
}

// The model name is one segment of the URL: a "?", "#" or space in it stays
// in the name instead of starting a query or a fragment.
TEST_F(GeminiTest, ModelNameIsEscapedInTheURL) {
  // The fake records the path in decoded form, so the name is expected with its space, "?" and "#"
  // intact. Left unescaped, "?v=2" would have ended the path and shown up as a query.
  fake_.Enqueue(FakeGemini::Text("ok"));
  Request req{.model = "tuned model?v=2#x", .messages = {NewTextMessage("user", "hi")}};
  ASSERT_THAT(client_->Complete(Context::Background(), req), IsOk());
  const ::ostrel::testing::RecordedRequest sent = fake_.requests().back();
  EXPECT_EQ(sent.path, "/v1beta/models/tuned model?v=2#x:generateContent");
  EXPECT_TRUE(sent.query.empty());
}

// Google refuses a wrong key with 400 INVALID_ARGUMENT "API key not valid",
// not 401: it is still an authentication failure.
TEST_F(GeminiTest, RefusedKeyIsAnAuthenticationFailure) {
  // Needs a client of its own, as the fixture's client holds the right key.
  ClientConfig config{.api_key = "not-the-key", .base_url = fake_.base_url()};
  config.http.timeout = std::chrono::seconds(5);
  Result<std::unique_ptr<Client>> wrong = New(Context::Background(), &config);
  // New succeeds with a wrong key because it contacts nobody; the refusal can surface only at the
  // first call.
  ASSERT_TRUE(wrong.has_value()) << wrong.error().message();
  Result<Response> r = (*wrong)->Complete(Context::Background(), ToolConversation("gemini-2.5-flash"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r, ErrorIs(kErrAuthentication));
  EXPECT_THAT(r.error().message(), HasSubstr("status 400"));
  EXPECT_THAT(r.error().message(), HasSubstr("API key not valid"));
}

// Maps each refusal status, and for 400 also its message, to the error kind callers branch on.
// Whatever the kind, the message must keep the status, the server's text and its error type.
TEST_F(GeminiTest, RefusalsCarryTheKindOfTheirStatus) {
  FakeGemini::Reply throttled =
      FakeGemini::Refusal(429, "Resource has been exhausted (e.g. check quota).", "RESOURCE_EXHAUSTED");
  // Set on a named reply because it is used twice: as a row of the table and for the exact message
  // check after the loop.
  throttled.retry_after = 7;
  struct Case {
    std::string name;
    FakeGemini::Reply reply;
    const Sentinel* want;  // nullptr: no kind
  };
  // Status alone does not settle the kind. The 400 here counts as a context length error because
  // of its text, while the 400 for a refused key is an authentication error. 401 and 403 share one
  // kind. 529 has the overloaded kind, but 503 has none, even though both messages speak of
  // overload.
  const Case cases[] = {
      {"too long", FakeGemini::Refusal(400, "The input token count exceeds the maximum number of tokens allowed "
                                            "(context window 1048576).", "INVALID_ARGUMENT"),
       &kErrContextLength},
      {"unauthenticated", FakeGemini::Refusal(401, "Request had invalid authentication credentials.", "UNAUTHENTICATED"),
       &kErrAuthentication},
      {"denied", FakeGemini::Refusal(403, "Permission denied: Consumer has been suspended.", "PERMISSION_DENIED"),
       &kErrAuthentication},
      {"unknown model", FakeGemini::Refusal(404, "models/gemini-9 is not found for API version v1beta", "NOT_FOUND"),
       &kErrInvalidRequest},
      {"rate limit", throttled, &kErrRateLimit},
      {"server error", FakeGemini::Refusal(500, "Internal error encountered.", "INTERNAL"), nullptr},
      {"overloaded 503", FakeGemini::Refusal(503, "The model is overloaded. Please try again later.", "UNAVAILABLE"),
       nullptr},
      {"overloaded 529", FakeGemini::Refusal(529, "The model is overloaded.", "UNAVAILABLE"), &kErrProviderOverloaded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Enqueue(c.reply);
    Result<Response> r = client_->Complete(Context::Background(), ToolConversation("gemini-2.5-flash"));
    ASSERT_FALSE(r.has_value());
    // Builds the expected text from the row's own reply, so a new row needs no message of its own.
    EXPECT_THAT(r.error().message(), HasSubstr("gemini: status " + std::to_string(c.reply.status)));
    EXPECT_THAT(r.error().message(), HasSubstr(c.reply.error_message + " (type " + c.reply.error_status + ")"));
    if (c.want != nullptr) {
      EXPECT_THAT(r, ErrorIs(*c.want));
    } else {
      // Server errors keep no kind; the retry layers judge them by status.
      EXPECT_EQ(RefusalStatus(r.error()), c.reply.status);
      // Having no kind must not make a server error final: 500 and 503 are still worth another
      // try.
      EXPECT_TRUE(retry::IsRetryable(r.error()));
    }
  }
  // The loop already consumed its copy of this reply, so it is queued again.
  fake_.Enqueue(throttled);
  Result<Response> limited = client_->Complete(Context::Background(), ToolConversation("gemini-2.5-flash"));
  ASSERT_FALSE(limited.has_value());
  // Pins the full layout: kind, provider, status line, retry delay, server text, error type. The
  // delay is part of the text, so a change in wording may affect code that reads it back.
  EXPECT_EQ(limited.error().message(),
            "llm: rate limit exceeded: gemini: status 429 Too Many Requests (retry-after: 7): Resource has been "
            "exhausted (e.g. check quota). (type RESOURCE_EXHAUSTED)");
  // The delay of 7 seconds can still be recovered from the finished error, which is what a retry
  // layer needs to wait long enough.
  EXPECT_EQ(retry::RetryAfterSeconds(limited.error()), 7);
}

// Covers streams that fail before the first event, in the middle and at the very end. In each case
// the failure is delivered through the stream itself, as an error event followed by done.
TEST_F(GeminiTest, StreamFailures) {
  // 300 characters in pieces of 10 make 30 events. With the JSON around each piece that is well
  // over 900 bytes, so the cut falls before the finish reason is sent.
  FakeGemini::Reply cut = FakeGemini::Text(std::string(300, 'c'));
  cut.text_piece = 10;
  cut.transport.cut_after_bytes = 900;
  // Pieces of 2 characters would take 5 events; the error comes after 2 of them, when only "abcd"
  // has been sent.
  FakeGemini::Reply error_event = FakeGemini::Text("abcdefghij");
  error_event.text_piece = 2;
  error_event.error_after_events = 2;
  error_event.error_message = "Internal error encountered.";
  // All the text arrives and the body ends normally, yet the answer counts as incomplete because
  // no finish reason came.
  FakeGemini::Reply unfinished = FakeGemini::Text("abc");
  unfinished.omit_finish = true;
  struct Case {
    std::string name;
    FakeGemini::Reply reply;
    std::string want_text;  // "" = a transport error
  };
  const Case cases[] = {
      {"refused before the stream", FakeGemini::Refusal(400, "Invalid JSON payload received.", "INVALID_ARGUMENT"),
       "gemini: status 400 Bad Request: Invalid JSON payload received. (type INVALID_ARGUMENT)"},
      {"connection cut mid-way", cut, ""},
      {"error event mid-way", error_event, "gemini: stream error: Internal error encountered. (INTERNAL)"},
      {"no finish reason", unfinished, "gemini: stream ended without a finish reason"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Enqueue(c.reply);
    auto it = client_->Stream(Context::Background(), ToolConversation("gemini-2.5-flash"));
    // Stream itself succeeds even in the refused case, so callers have to look at the events or at
    // Result to learn of the failure.
    ASSERT_TRUE(it.has_value());
    const std::vector<StreamEvent> events = DrainEvents(**it);
    // A failure before any text leaves just error and done. The fatal check also protects the
    // size() - 2 index below.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].type, "error");
    EXPECT_EQ(events.back().type, "done");
    StreamResult result = (*it)->Result();
    ASSERT_FALSE(result.ok());
    // The model name is filled in even for a failed stream, so a caller can still tell which model
    // the failure belongs to.
    EXPECT_EQ(result.response.model, "googleai/gemini-2.5-flash");
    if (c.want_text.empty()) {
      // The text of a transport error depends on how the connection broke, so the kind is checked
      // and not the message.
      EXPECT_THAT(result.error, ErrorIs(http::kErrTransport));
    } else {
      EXPECT_EQ(result.error->message(), c.want_text);
    }
  }
}

// Checks the timeout at two points: before any response header, and midway through a stream that
// has already delivered text.
TEST_F(GeminiTest, StalledServerIsAbandonedAtTheRequestTimeout) {
  ClientConfig config{.api_key = "g-key", .base_url = fake_.base_url()};
  // Shorter than the fixture's 5 seconds, because this test has to wait for the limit to run out,
  // once for each stalled reply.
  config.http.timeout = std::chrono::seconds(2);
  Result<std::unique_ptr<Client>> client = New(Context::Background(), &config);
  ASSERT_TRUE(client.has_value());
  FakeGemini::Reply stalled = FakeGemini::Text("never");
  stalled.transport.stall_before_headers = true;
  fake_.Enqueue(stalled);
  EXPECT_THAT((*client)->Complete(Context::Background(), ToolConversation("gemini-2.5-flash")), ErrorIs(http::kErrTimeout));
  FakeGemini::Reply mid = FakeGemini::Text("words words words words");
  mid.text_piece = 4;
  // 500 bytes let at least one text event through before the server goes quiet, so the timeout
  // hits a stream that is under way.
  mid.transport.stall_after_bytes = 500;
  fake_.Enqueue(mid);
  auto it = (*client)->Stream(Context::Background(), ToolConversation("gemini-2.5-flash"));
  ASSERT_TRUE(it.has_value());
  const std::vector<StreamEvent> events = DrainEvents(**it);
  // Text that arrived before the stall is still delivered, so at least one delta, the error and
  // done are expected.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().type, "text_delta");
  EXPECT_EQ(events.back().type, "done");
  EXPECT_THAT((*it)->Result().error, ErrorIs(http::kErrTimeout));
}

// Checks where New takes its key from. The fake accepts only "from-google", so a successful call
// proves which key was sent.
TEST(GeminiClientTest, KeyFromConfigOrEnvironment) {
  FakeGemini fake(FakeGemini::Options{.api_key = "from-google"});
  ASSERT_THAT(fake.Start(), IsOk());
  {
    // Both variables are overridden in each block, so keys set in the environment of whoever runs
    // the tests cannot change the outcome.
    ScopedEnv gemini("GEMINI_API_KEY", nullptr);
    ScopedEnv google("GOOGLE_API_KEY", nullptr);
    Result<std::unique_ptr<Client>> none = New(Context::Background(), nullptr);
    EXPECT_THAT(none, ErrorIs(kErrInvalidRequest));
    EXPECT_EQ(none.error().message(),
              "llm: invalid request: gemini requires API key (config.APIKey or GEMINI_API_KEY or GOOGLE_API_KEY)");
  }
  {
    ScopedEnv gemini("GEMINI_API_KEY", nullptr);
    ScopedEnv google("GOOGLE_API_KEY", "from-google");
    EXPECT_THAT(New(Context::Background(), nullptr), IsOk());
    // A configuration with an empty key falls back to the environment just as a null one does,
    // while its base URL still applies.
    ClientConfig config{.base_url = fake.base_url()};
    Result<std::unique_ptr<Client>> client = New(Context::Background(), &config);
    ASSERT_TRUE(client.has_value());
    fake.Enqueue(FakeGemini::Text("hi"));
    Result<Response> r = (*client)->Complete(Context::Background(),
                                             Request{.model = "gemini-2.5-flash", .messages = {NewTextMessage("user", "hi")}});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Text(), "hi");
    // An empty model name is left without the prefix by the client and is then refused as an
    // invalid request. No reply is queued for this call.
    EXPECT_THAT((*client)->Complete(Context::Background(), Request{.messages = {NewTextMessage("user", "hi")}}),
                ErrorIs(kErrInvalidRequest));
  }
}

// A call's arguments come as a JSON object inside the answer: nested
// 200,000 levels deep they were copied into the call and overflowed the
// stack. Whole and streamed answers that deep are refused, and so is an answer
// one byte over the size bound.
TEST(GeminiDecodersTest, DeepAndOversizedAnswersAreRefused) {
  using ::ostrel::testing::DeepJson;
  using ::ostrel::testing::DeepShape;
  // Arrays and objects are both tried, since a bound on nesting has to count each kind of level.
  for (DeepShape shape : {DeepShape::kArrays, DeepShape::kObjects}) {
    SCOPED_TRACE(shape == DeepShape::kArrays ? "arrays" : "objects");
    // The raw string stops right after the key "a", the deep value fills the gap, and the tail
    // closes the open objects and arrays. The answer is well formed, so depth is the one reason to
    // refuse it.
    const std::string answer = R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"f","args":{"a":)" +
                               DeepJson(::ostrel::testing::kHostileLevels, shape) + "}}}]}}]}";
    Result<multiprovider::GenerateResponse> whole = ParseGenerateResponse(answer);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().message(), "gemini: decode response: JSON nested deeper than 256 levels");
    // Feed takes the JSON of one event without its "data:" framing, so the same text serves both
    // decoders; just the prefix of the error differs.
    GeminiStreamDecoder decoder;
    Result<std::vector<multiprovider::Part>> chunk = decoder.Feed(answer);
    ASSERT_FALSE(chunk.has_value());
    EXPECT_EQ(chunk.error().message(), "gemini: decode stream chunk: JSON nested deeper than 256 levels");
  }
  const std::string prefix = R"({"candidates":[],"extra":)";
  // The string takes up the bound less the prefix, and the closing brace adds one byte: 33554432 +
  // 1 = 33554433. The field is one the decoder does not read, so size alone decides.
  const std::string oversized =
      prefix + ::ostrel::testing::JsonStringOfSize(common::kDefaultMaxBodyBytes - prefix.size()) + "}";
  Result<multiprovider::GenerateResponse> whole = ParseGenerateResponse(oversized);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().message(), "gemini: decode response: JSON text of 33554433 bytes is over the 33554432-byte bound");
}

}  // namespace
}  // namespace ostrel::llm::providers::gemini
