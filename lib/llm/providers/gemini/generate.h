#pragma once

// GeneratePlugin is the Gemini back end of the multi-provider toolkit (the
// model plugin named "googleai"): one model turn over the Gemini API,
// POST <base URL>/v1beta/models/<model>:generateContent, or
// :streamGenerateContent?alt=sse for a stream, with the key in
// "x-goog-api-key". GeminiStreamDecoder turns the server-sent responses of a
// stream into toolkit parts and the final response.
//
// Wire mapping. Toolkit messages become "contents": user -> role "user",
// model -> role "model", tool -> role "user" holding the function responses;
// system messages become "systemInstruction". Parts: text -> {"text"}; media
// -> {"inlineData":{"mimeType","data"}} for a base64 data URL, else
// {"fileData":{"mimeType","fileUri"}}; tool request -> {"functionCall":
// {"name","args"}}; tool response -> {"functionResponse":{"name","response":
// {"output":<output>}}}; reasoning parts are not sent. Tools -> one
// {"functionDeclarations":[{"name","description","parametersJsonSchema"}]}
// (the schema without its "$schema" member, a keyword the API does not
// take). The configuration value, a JSON object, is the "generationConfig"
// ("maxOutputTokens", "temperature", "stopSequences", "thinkingConfig").
// Answers: text parts -> text, "thought": true parts -> reasoning,
// "functionCall" -> tool requests (reference: the call's "id", else "call_<n>"
// by its place among the answer's calls), "finishReason" (the prompt's
// "blockReason" when there is no candidate), "usageMetadata" with
// "cachedContentTokenCount" and "thoughtsTokenCount".
//
// The plugin holds an http::Client and no per-call state: safe from any
// thread. A decoder is for one stream, one thread at a time.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http/client.h"
#include "lib/llm/providers/common/plugin_call.h"
#include "lib/llm/multiprovider/toolkit.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::llm::providers::gemini {

inline constexpr std::string_view kPluginName = "googleai";
inline constexpr std::string_view kDefaultBaseURL = "https://generativelanguage.googleapis.com";
// The whole exchange, a streamed answer included.
inline constexpr std::chrono::minutes kDefaultTimeout{10};

struct GenerateOptions {
  // The API root; "/v1beta/models/..." is appended.
  std::string base_url = std::string(kDefaultBaseURL);
  // Sent as "x-goog-api-key".
  std::string api_key;
  // Limits of the HTTP exchange: `timeout` abandons a stalled server,
  // `max_body_bytes` an answer that never ends.
  http::Client::Options http{.timeout = kDefaultTimeout, .max_body_bytes = common::kDefaultMaxBodyBytes};
};

class GeneratePlugin final : public multiprovider::ModelPlugin {
 public:
  explicit GeneratePlugin(GenerateOptions options);
  GeneratePlugin(const GeneratePlugin&) = delete;
  GeneratePlugin& operator=(const GeneratePlugin&) = delete;

  // multiprovider::ModelPlugin
  std::string_view Name() const override { return kPluginName; }
  // Errors read "gemini: ..." and keep the cause reachable: an API refusal
  // "gemini: status <code>: <the API's message> (<status>)"; transport
  // failures and timeouts (http::kErrTimeout), the context's error; a
  // configuration value that is not an object, kErrInvalidRequest.
  [[nodiscard]] Result<multiprovider::GenerateResponse> Generate(
      const Context& ctx, const multiprovider::GenerateRequest& request) override;
  // Text and reasoning pieces and whole function calls go to `on_chunk` as
  // they come. Errors as Generate, plus an error event in the stream, a
  // broken transfer, and a stream that ends without a finish reason.
  [[nodiscard]] Result<multiprovider::GenerateResponse> GenerateStream(
      const Context& ctx, const multiprovider::GenerateRequest& request,
      const multiprovider::ChunkCallback& on_chunk) override;

 private:
  http::Request MakeRequest(std::string_view model, std::string body, bool stream) const;

  const GenerateOptions options_;
  http::Client http_;
};

// The request body for `request`. Fails when the configuration value is not
// an object.
[[nodiscard]] Result<nlohmann::json> BuildGenerateBody(const multiprovider::GenerateRequest& request);

// The toolkit form of a GenerateContentResponse.
[[nodiscard]] Result<multiprovider::GenerateResponse> ParseGenerateResponse(std::string_view body);

// The error for a refusal with `status`, its headers and the API's error
// body: common::RefusalError with the API's message and its "status" as the
// error type.
Error GeminiAPIError(int status, const http::Headers& headers, std::string_view body);

// Turns the "data" of each server-sent event of a stream into parts.
class GeminiStreamDecoder {
 public:
  // The parts of one streamed response, in order. Errors: data that is not
  // a JSON object, an error the API sent in the stream.
  [[nodiscard]] Result<std::vector<multiprovider::Part>> Feed(std::string_view data);

  // A finish reason arrived: the answer is complete.
  bool complete() const { return !finish_reason_.empty(); }

  // The answer so far: the parts in order (neighbouring text pieces, and
  // reasoning pieces, joined), the finish reason, the last usage.
  multiprovider::GenerateResponse Response() const;

 private:
  std::vector<multiprovider::Part> parts_;
  int64_t calls_ = 0;  // function calls so far, for references
  std::string finish_reason_;
  std::optional<multiprovider::Usage> usage_;
};

}  // namespace ostrel::llm::providers::gemini
