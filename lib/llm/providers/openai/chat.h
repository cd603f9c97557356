#pragma once

// ChatPlugin is the OpenAI back end of the multi-provider toolkit (the model
// plugin named "openai"): one model turn over the Chat Completions API,
// POST <base URL>/chat/completions, as OpenAI serves it and as
// OpenAI-compatible endpoints (a local Ollama) do. ChatStreamDecoder turns the
// server-sent chunks of a streamed answer into toolkit parts and the final
// response; the plugin and the benchmarks use it.
//
// Wire mapping. Toolkit messages: system -> {"role":"system","content":text};
// user -> "content" as a string for one text part, else a list of
// {"type":"text"} and {"type":"image_url","image_url":{"url":<data URL>}}
// parts; model -> {"role":"assistant","content":text or null,"tool_calls":
// [{"id","type":"function","function":{"name","arguments":<JSON text>}}]};
// each tool response -> {"role":"tool","tool_call_id","content":output}.
// Tool responses outside tool messages go as text parts; reasoning parts are
// not sent. Tools -> {"type":"function","function":{"name","description",
// "parameters"}}. The configuration value, a JSON object, is merged into the
// request body ("reasoning_effort", "max_completion_tokens" or "max_tokens",
// "temperature", "stop", ...).
// Answers: "content" -> text, "reasoning_content" or "reasoning" ->
// reasoning, "tool_calls" -> tool requests (arguments that are no JSON give
// an absent input), "finish_reason", "usage" with "cached_tokens" and
// "reasoning_tokens".
//
// The plugin holds an http::Client and no per-call state: safe from any
// thread. A decoder is for one stream, one thread at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http/client.h"
#include "lib/llm/multiprovider/toolkit.h"
#include "lib/llm/providers/common/plugin_call.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::llm::providers::openai {

inline constexpr std::string_view kPluginName = "openai";
inline constexpr std::string_view kDefaultBaseURL = "https://api.openai.com/v1";
// The whole exchange, a streamed answer included.
inline constexpr std::chrono::minutes kDefaultTimeout{10};

struct ChatOptions {
  // The API root; "/chat/completions" is appended.
  std::string base_url = std::string(kDefaultBaseURL);
  // Sent as "Authorization: Bearer <api_key>" when non-empty.
  std::string api_key;
  // Limits of the HTTP exchange: `timeout` abandons a stalled server,
  // `max_body_bytes` an answer that never ends.
  http::Client::Options http{.timeout = kDefaultTimeout, .max_body_bytes = common::kDefaultMaxBodyBytes};

  // Behaviour. OpenAI's own API (true) takes the output limit as
  // "max_completion_tokens" and refuses "temperature" for its reasoning
  // models; other endpoints that speak the protocol (false) take
  // "max_tokens" and any temperature.
  bool openai_api = true;
};

class ChatPlugin final : public multiprovider::ModelPlugin {
 public:
  explicit ChatPlugin(ChatOptions options);
  ChatPlugin(const ChatPlugin&) = delete;
  ChatPlugin& operator=(const ChatPlugin&) = delete;

  // multiprovider::ModelPlugin
  std::string_view Name() const override { return kPluginName; }
  // Errors read "openai: ..." and keep the cause reachable: an API refusal
  // "openai: status <code> <reason>: <the API's message> (code <code>) (type <type>)",
  // carrying llm::ProviderRefusal; transport failures and
  // timeouts (http::kErrTimeout), the context's error (kErrCanceled,
  // kErrDeadlineExceeded); a configuration value that is not an object,
  // kErrInvalidRequest.
  [[nodiscard]] Result<multiprovider::GenerateResponse> Generate(
      const Context& ctx, const multiprovider::GenerateRequest& request) override;
  // The stream asks for a usage chunk. Text and reasoning pieces go to
  // `on_chunk` as they come; tool requests once complete (at the finish
  // chunk). Errors as Generate, plus an error event in the stream, a broken
  // transfer, and a stream that ends before the answer was finished.
  [[nodiscard]] Result<multiprovider::GenerateResponse> GenerateStream(
      const Context& ctx, const multiprovider::GenerateRequest& request,
      const multiprovider::ChunkCallback& on_chunk) override;

  const ChatOptions& options() const { return options_; }

 private:
  http::Request MakeRequest(std::string body, bool stream) const;

  const ChatOptions options_;
  http::Client http_;
};

// The request body for `request` (model bare), as sent: the configuration's
// members, "model", "messages" and "tools" (the request's, in place of any
// the configuration has), with `stream` "stream" and "stream_options"; keys
// in byte order, written as json::MarshalGo writes them. Fails when the
// configuration value is not an object.
[[nodiscard]] Result<std::string> ChatBodyText(const multiprovider::GenerateRequest& request, bool stream);

// The toolkit form of a chat.completion object.
[[nodiscard]] Result<multiprovider::GenerateResponse> ParseChatCompletion(std::string_view body);

// The error for a refusal with `status`, its headers and the API's error
// body: common::RefusalError with the API's message, code and type.
Error ChatAPIError(int status, const http::Headers& headers, std::string_view body);

// The ids of the models the endpoint at `base_url` offers, in the order it
// lists them: GET <base URL>/models, with "Authorization: Bearer <api_key>"
// when the key is non-empty, answered {"object":"list","data":[{"id":...}]}.
// Entries without a string id are left out, so the list may be empty.
// Errors as ChatPlugin::Generate's (a refusal, the transport, `ctx`), and
// "openai: decode model list: ..." for an answer of another shape.
[[nodiscard]] Result<std::vector<std::string>> ListModels(const Context& ctx, http::Client& client,
                                                          std::string_view base_url, std::string_view api_key);

// Turns the "data" of each server-sent event of a streamed answer into parts.
class ChatStreamDecoder {
 public:
  // The parts to hand on now for one event's data: text and reasoning pieces,
  // and, at the finish chunk, the complete tool requests in call order.
  // Errors: data that is not a JSON chunk, an error the API sent in the
  // stream.
  [[nodiscard]] Result<std::vector<multiprovider::Part>> Feed(std::string_view data);

  // "data: [DONE]" was seen: nothing more comes.
  bool done() const { return done_; }
  // The answer is complete: [DONE] or a finish reason arrived.
  bool complete() const { return done_ || !finish_reason_.empty(); }
  // Tool requests not yet handed on (a stream that ended without a finish
  // chunk); each is handed on once.
  std::vector<multiprovider::Part> TakePending();

  // The answer assembled so far: reasoning, text and tool requests in one
  // model message, the finish reason, the last usage.
  multiprovider::GenerateResponse Response() const;

 private:
  struct PendingCall {
    std::string id;
    std::string name;
    std::string arguments;
  };

  std::string reasoning_;
  std::string text_;
  std::map<int64_t, PendingCall> calls_;  // by the call's index
  bool calls_emitted_ = false;
  std::string finish_reason_;
  std::optional<multiprovider::Usage> usage_;
  bool done_ = false;
};

}  // namespace ostrel::llm::providers::openai
