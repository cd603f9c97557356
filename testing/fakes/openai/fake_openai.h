#pragma once

// FakeOpenAI is a loopback OpenAI Chat Completions API for tests, also
// standing in for the OpenAI-compatible endpoints (a local Ollama) that speak
// it. POST /v1/chat/completions answers with the replies a test queued, in
// order, in the API's own formats: a chat.completion object as JSON, or, for
// "stream": true, the server-sent events of chat.completion.chunk objects (a
// role delta, reasoning and content deltas, tool calls opened with id and name
// and their arguments split across chunks, the finish chunk, the usage chunk
// when "stream_options" asks for it, "data: [DONE]"). A reply can also be a
// refusal (an error status with the API's {"error": {...}} body), a stream
// with an error event in the middle or without [DONE], and it can travel in
// pieces of any byte size, slowly, cut off mid-way or stalled until the fake
// stops. Like a server with a model of a small window it can refuse, before
// anything queued is taken, every request larger than a limit in bytes or
// tokens, in the forms the compatible servers use (SetContextLimit). GET
// /v1/models lists the models of Options::models as the API's list object.
// Like the API it refuses a request whose bearer key differs from the one it
// expects (when one is set), and a request for a reasoning model with
// parameters those models refuse. Every request is recorded
// before it is answered: completions in requests(), listings in
// model_list_requests().
//
//   FakeOpenAI fake;
//   ASSERT_THAT(fake.Start(), IsOk());
//   fake.Enqueue(FakeOpenAI::Text("Hello!"));
//   fake.Enqueue(FakeOpenAI::Calls({{.id = "call_a", .name = "read", .arguments = R"({"p":1})"}}));
//   ... a client with base URL fake.base_url() ...
//   EXPECT_EQ(fake.requests()[0].Json()["model"], "gpt-4o");
//
// With nothing queued, the responder set by SetResponder answers (for tests
// that run a whole conversation), else the request gets 500. Start, Stop and
// SetResponder are for the test's thread; Enqueue, SetContextLimit,
// requests() and WaitForRequests are safe from any thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

class FakeOpenAI {
 public:
  struct Options {
    // When non-empty, requests without "Authorization: Bearer <api_key>" get
    // 401 (invalid_api_key).
    std::string api_key;
    // Refuse, as the API does, a request for a reasoning model (the o-series,
    // gpt-5...) that sends "max_tokens" or a "temperature" other than 1: 400
    // invalid_request_error with code "unsupported_parameter" or
    // "unsupported_value". Off for a fake that stands for a compatible server.
    bool reasoning_model_rules = true;
    // The ids GET /v1/models lists, in order, each as {"id", "object":
    // "model", "created", "owned_by": "system"}; empty: an empty list.
    std::vector<std::string> models;
  };

  // How a server refuses a request too long for its model's window; each is
  // HTTP 400.
  enum class ContextRefusal {
    // OpenAI: {"error": {"message": "This model's maximum context length is
    // N tokens. However, your messages resulted in M tokens. ...", "type":
    // "invalid_request_error", "param": "messages", "code":
    // "context_length_exceeded"}}; with the completion counted, "However,
    // you requested T tokens (M in the messages, C in the completion)".
    kOpenAI,
    // vLLM: {"object": "error", "message": "This model's maximum context
    // length is N tokens. However, you requested T tokens (M in the
    // messages, C in the completion). ...", "type": "BadRequestError",
    // "param": null, "code": 400}. It counts the completion asked for.
    kVllm,
    // The llama.cpp server: {"error": {"code": 400, "message": "the request
    // exceeds the available context size, try increasing it", "type":
    // "exceed_context_size_error", "n_prompt_tokens": M, "n_ctx": N}}.
    kLlamaCpp,
    // A server that names no size: OpenAI's body with the message "maximum
    // context length is exceeded: the request has B bytes".
    kUnsized,
  };

  // A model's window. A request's tokens are its body's bytes divided by
  // three, rounded up (a tokenizer takes about that for code and JSON),
  // plus, where the form counts the completion, its "max_tokens" (or
  // "max_completion_tokens").
  struct ContextLimit {
    size_t max_bytes = 0;    // refuse a body longer than this; 0: no bound
    int64_t max_tokens = 0;  // refuse more tokens than this; 0: no bound
    ContextRefusal form = ContextRefusal::kOpenAI;
    bool count_completion = false;  // for kOpenAI; kVllm always counts it
    // Which requests the limit holds for; empty: every one.
    std::function<bool(const RecordedRequest&)> applies;
  };

  struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // raw JSON text; the API sends it as a string
  };

  struct Usage {
    int64_t prompt_tokens = 0;
    int64_t completion_tokens = 0;
    int64_t cached_tokens = 0;     // "prompt_tokens_details": {"cached_tokens"}
    int64_t reasoning_tokens = 0;  // "completion_tokens_details": {"reasoning_tokens"}
  };

  // One queued answer.
  struct Reply {
    // 200 answers with these. `text` is the "content" (null in a JSON answer
    // when empty); `reasoning` goes out as "reasoning_content", as
    // OpenAI-compatible reasoning servers send it (omitted when empty).
    int status = 200;
    std::string text;
    std::string reasoning;
    std::vector<ToolCall> tool_calls;
    std::string finish_reason;  // "" = "tool_calls" when there are calls, else "stop"
    std::optional<Usage> usage;  // a JSON answer without it has no "usage"
    std::string model;           // "model" of the answer; "" = the request's

    // Any other status is a refusal with the API's body
    // {"error":{"message","type","param":null,"code"}}, or `raw_body` as given.
    std::string error_message;
    std::string error_type;
    std::string error_code;
    std::string raw_body;
    std::optional<int> retry_after;  // seconds, sent as "retry-after" with a refusal

    // Streamed answers: code points per reasoning and content delta, bytes
    // per tool-argument delta; 0 = all in one delta.
    size_t text_piece = 0;
    size_t args_piece = 0;
    bool omit_done = false;  // end the stream without "data: [DONE]"
    // After this many content deltas, send an error event
    // (data: {"error": {...}} with error_message) and end the stream.
    std::optional<size_t> error_after_deltas;

    ReplyTransport transport;
  };

  FakeOpenAI() : FakeOpenAI(Options{}) {}
  explicit FakeOpenAI(Options options);
  FakeOpenAI(const FakeOpenAI&) = delete;
  FakeOpenAI& operator=(const FakeOpenAI&) = delete;
  ~FakeOpenAI();  // Stop()

  [[nodiscard]] Status Start();
  // Releases stalled replies, closes connections and joins. Idempotent.
  void Stop();
  // "http://127.0.0.1:<port>/v1", the client's base URL.
  std::string base_url() const { return http_.Url("/v1"); }
  HttpServer& http() { return http_; }

  // Queues the answer to the next request.
  void Enqueue(Reply reply);
  // From now on, refuses the requests `limit` does not let through; a
  // default ContextLimit lets every one through.
  void SetContextLimit(ContextLimit limit);
  // How many requests the context limit refused.
  size_t context_refusals() const;
  // The tokens a request holds as the context limit counts them.
  static int64_t RequestTokens(const RecordedRequest& request, bool count_completion);
  // Answers requests that find nothing queued; runs on a handler thread.
  void SetResponder(std::function<Reply(const RecordedRequest&)> responder);

  // The completion requests, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // The GET /v1/models requests, in arrival order.
  std::vector<RecordedRequest> model_list_requests() const;
  // Waits until at least `n` requests have arrived.
  [[nodiscard]] ::testing::AssertionResult WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // ---- Builders ----

  // Answers with `usage`, by default 12 prompt and 7 completion tokens.
  static Reply Text(std::string text);
  static Reply Text(std::string text, std::optional<Usage> usage);
  static Reply Calls(std::vector<ToolCall> calls, std::string text = "");
  static Reply Calls(std::vector<ToolCall> calls, std::string text, std::optional<Usage> usage);
  // A refusal: 429 "rate_limit_exceeded", 401 "invalid_api_key", 500 "server_error", ...
  static Reply Refusal(int status, std::string message, std::string type = "invalid_request_error",
                       std::string code = "");
  // The last word of the latest user message of a chat completion request:
  // the words a test's message ends with, whatever context the server put
  // before them.
  static std::string LastUserWord(const nlohmann::json& request);
  // A responder that answers "re: " and the request's LastUserWord, and
  // whose answers stall before their headers (until the fake stops) while
  // `*hold` is true. The responder keeps `hold`, as it may outlive a test's
  // body.
  static std::function<Reply(const RecordedRequest&)> EchoLastWord(std::shared_ptr<const std::atomic<bool>> hold);

  // The event stream `reply` is sent as for a request of `model` (the whole
  // SSE body, "data: [DONE]" included unless omitted; the usage chunk when
  // `include_usage`), for recording a stream to replay elsewhere.
  static std::string RenderStream(const Reply& reply, std::string_view model, bool include_usage);

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);
  void HandleModelList(const httplib::Request& req, httplib::Response& res);
  // Sends the API's 401 and returns true when `request` lacks the expected key.
  bool RefuseKey(const RecordedRequest& request, httplib::Response& res);
  // Sends the context limit's refusal and returns true when `request` is
  // too long for it.
  bool RefuseTooLong(const RecordedRequest& request, httplib::Response& res);
  Reply Next(const RecordedRequest& request);

  const Options options_;
  HttpServer http_;
  ScriptedReplies<Reply> script_{"fake openai"};

  std::mutex responder_mu_;
  std::function<Reply(const RecordedRequest&)> responder_;  // guarded by responder_mu_

  mutable std::mutex limit_mu_;
  ContextLimit limit_;         // guarded by limit_mu_
  size_t limit_refusals_ = 0;  // guarded by limit_mu_

  mutable std::mutex list_mu_;
  std::vector<RecordedRequest> list_requests_;  // guarded by list_mu_
};

}  // namespace ostrel::testing
