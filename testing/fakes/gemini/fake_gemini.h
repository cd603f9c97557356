#pragma once

// FakeGemini is a loopback Gemini API (generativelanguage) for tests: POST
// /v1beta/models/<model>:generateContent answers with a GenerateContentResponse
// as JSON, and POST /v1beta/models/<model>:streamGenerateContent?alt=sse with
// the server-sent events of such responses, one per piece (thought text,
// answer text, function calls whole, the last with "finishReason" and
// "usageMetadata"), as the API streams. A reply can also be a refusal (an
// error status with the API's {"error": {"code","message","status"}} body), a
// stream with an error event in the middle or without a finish reason, and it
// can travel in pieces of any byte size, slowly, cut off mid-way or stalled
// until the fake stops. Like the API it refuses a request whose
// "x-goog-api-key" differs from the key it expects (when one is set). Every
// request is recorded before it is answered.
//
//   FakeGemini fake;
//   ASSERT_THAT(fake.Start(), IsOk());
//   fake.Enqueue(FakeGemini::Text("Hello!"));
//   ... a client with base URL fake.base_url() ...
//   EXPECT_EQ(fake.requests()[0].path, "/v1beta/models/gemini-2.5-flash:generateContent");
//
// With nothing queued a request gets 500. Start and Stop are for the test's
// thread; Enqueue, requests() and WaitForRequests are safe from any thread.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/error.h"
#include "testing/fakes/common/scripted_replies.h"
#include "testing/fakes/common/shaped_reply.h"
#include "testing/http_server.h"

namespace ostrel::testing {

class FakeGemini {
 public:
  struct Options {
    // When non-empty, requests whose "x-goog-api-key" differs get 400
    // (INVALID_ARGUMENT, "API key not valid").
    std::string api_key;
  };

  struct FunctionCall {
    std::string name;
    nlohmann::ordered_json args = nlohmann::ordered_json::object();
    std::string id;  // sent only when non-empty
  };

  struct Usage {
    int64_t prompt_tokens = 0;      // "promptTokenCount"
    int64_t candidates_tokens = 0;  // "candidatesTokenCount"
    int64_t cached_tokens = 0;      // "cachedContentTokenCount", sent when above 0
    int64_t thoughts_tokens = 0;    // "thoughtsTokenCount", sent when above 0
  };

  // One queued answer.
  struct Reply {
    // 200 answers with these: the thought summary ("thought": true), the
    // answer text, the function calls, in that order.
    int status = 200;
    std::string thought;
    std::string text;
    std::vector<FunctionCall> calls;
    std::string finish_reason = "STOP";
    std::optional<Usage> usage;
    std::string model_version = "gemini-2.5-flash";

    // Any other status is a refusal with the API's body
    // {"error":{"code","message","status"}}, or `raw_body` as given.
    std::string error_message;
    std::string error_status;  // "RESOURCE_EXHAUSTED", "INVALID_ARGUMENT", ...
    std::string raw_body;
    std::optional<int> retry_after;  // seconds, sent as "retry-after" with a refusal

    // Streamed answers: code points of thought and text per event; 0 = all
    // in one event.
    size_t text_piece = 0;
    // End the stream without the event carrying "finishReason".
    bool omit_finish = false;
    // After this many events, send an error event (data: {"error": {...}}
    // with error_message) and end the stream.
    std::optional<size_t> error_after_events;

    ReplyTransport transport;
  };

  FakeGemini() : FakeGemini(Options{}) {}
  explicit FakeGemini(Options options);
  FakeGemini(const FakeGemini&) = delete;
  FakeGemini& operator=(const FakeGemini&) = delete;
  ~FakeGemini();  // Stop()

  [[nodiscard]] Status Start();
  // Releases stalled replies, closes connections and joins. Idempotent.
  void Stop();
  // "http://127.0.0.1:<port>", the client's base URL.
  std::string base_url() const { return http_.Url(); }
  HttpServer& http() { return http_; }

  // Queues the answer to the next request.
  void Enqueue(Reply reply);

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `n` requests have arrived.
  [[nodiscard]] ::testing::AssertionResult WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // ---- Builders ----

  // Answers with 12 prompt and 7 candidate tokens.
  static Reply Text(std::string text);
  static Reply Calls(std::vector<FunctionCall> calls, std::string text = "");
  // A refusal: 429 "RESOURCE_EXHAUSTED", 400 "INVALID_ARGUMENT", 503 "UNAVAILABLE", ...
  static Reply Refusal(int status, std::string message, std::string error_status);

  // The event stream `reply` is sent as (the whole SSE body), for recording
  // a stream to replay elsewhere.
  static std::string RenderStream(const Reply& reply);

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);

  const Options options_;
  HttpServer http_;
  ScriptedReplies<Reply> script_{"fake gemini"};
};

}  // namespace ostrel::testing
