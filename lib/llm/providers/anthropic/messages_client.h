#pragma once

// MessagesClient is this adapter's client of the Anthropic Messages API over
// lib/http: POST <base_url>/v1/messages with the "X-Api-Key" and
// "anthropic-version" headers, as a whole answer or as a stream of
// server-sent events. It sends the parameters it is given and makes no retry
// of its own (the retry layers above decide); the "retry-after" of a refusal
// travels in the error. Safe from any thread; concurrent calls run in
// parallel on the calling threads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/http/client.h"
#include "lib/llm/errors.h"
#include "lib/llm/providers/anthropic/api_message.h"
#include "lib/llm/providers/common/plugin_call.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::llm::providers::anthropic {

inline constexpr std::string_view kDefaultBaseURL = "https://api.anthropic.com";
inline constexpr std::string_view kDefaultAPIVersion = "2023-06-01";
// The whole exchange, a streamed answer included.
inline constexpr std::chrono::minutes kDefaultTimeout{10};

// Carried by errors the service answered with (find it with
// `err.As<APIError>()`): a refusal status, or an "error" event in a stream
// (status 0 there).
// `status` and `type` (the service's error type, "rate_limit_error"; may be
// empty) are the llm::ProviderRefusal the error kinds read.
struct APIError final : llm::ProviderRefusal {
  std::string message;     // the service's message; may be empty
  std::string request_id;  // the "request-id" header; may be empty
  std::optional<std::chrono::seconds> retry_after;  // the "retry-after" header, when a number
};

// One server-sent event of a streamed answer: its event name (the data's
// "type" when the event had none) and its decoded data.
struct ServerEvent {
  std::string type;
  nlohmann::ordered_json data;
};

class MessageStream;

class MessagesClient {
 public:
  struct Options {
    std::string api_key;  // sent as "X-Api-Key"
    // Scheme, host and port of the API; requests go to <base_url>/v1/messages.
    std::string base_url = std::string(kDefaultBaseURL);
    // Sent as "anthropic-version".
    std::string api_version = std::string(kDefaultAPIVersion);
    // Time limits, the answer's size bound and connection reuse of the
    // underlying HTTP client: `timeout` abandons a stalled service,
    // `max_body_bytes` an answer that never ends.
    http::Client::Options http{.timeout = kDefaultTimeout, .max_body_bytes = common::kDefaultMaxBodyBytes};
  };

  explicit MessagesClient(Options options);
  MessagesClient(const MessagesClient&) = delete;
  MessagesClient& operator=(const MessagesClient&) = delete;

  // One answer for `params` (a Messages API request body). Errors: a
  // transport failure or the context's end (wrapping lib/http's error, so
  // Is(err, kErrCanceled) holds after a cancel), a refusal (text "anthropic:
  // messages: status <code> <reason> (<hints>): <body>", with an APIError), or
  // an answer that does not decode.
  [[nodiscard]] Result<ApiMessage> Create(const Context& ctx, const nlohmann::ordered_json& params);

  // Opens the stream of `params` with "stream" set to true; returns once the
  // service has accepted it. Errors as Create. `ctx` governs the whole
  // transfer: when it ends, the stream's reads fail with its error.
  [[nodiscard]] Result<MessageStream> CreateStream(const Context& ctx,
                                                   nlohmann::ordered_json params);

 private:
  http::Request MakeRequest(const nlohmann::ordered_json& params, bool stream) const;
  // The error for a refusal with `status`, `headers` and (the start of) `body`.
  Error RefusalError(int status, const http::Headers& headers, std::string_view body) const;

  const Options options_;
  http::Client http_;
};

// The events of one streamed answer, in order. Move-only; one thread at a
// time. Destroying it, or Close(), ends the transfer.
class MessageStream {
 public:
  MessageStream(MessageStream&&) noexcept;
  MessageStream& operator=(MessageStream&&) noexcept;
  ~MessageStream();

  // The next event; nullopt once the stream has ended cleanly. Fails when the
  // transfer fails (transport, time limit, the context's end), when an event's
  // data does not decode, or on an "error" event ("anthropic: received error
  // while streaming: <data>", with an APIError). "ping" events are passed on
  // like the others.
  [[nodiscard]] Result<std::optional<ServerEvent>> Next(const Context& ctx);

  // Ends the transfer now. Idempotent.
  void Close();
  // After "message_stop", the last event: lets the body end so that the
  // connection carries the next exchange (http::SseReader::Finish), then
  // closes.
  void Finish(const Context& ctx);

 private:
  friend class MessagesClient;
  struct State;
  explicit MessageStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ostrel::llm::providers::anthropic
