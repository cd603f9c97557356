#pragma once

// Client is the Provider for Claude models behind the Anthropic Messages API.
// It has two paths with the same request semantics. Normally it names the
// model "anthropic/<model>", folds max tokens, temperature, stop sequences and
// thinking into the request's config and hands the request to the generic
// provider adapter (lib/llm/multiprovider), whose Anthropic plugin speaks the
// API. When a user message carries an image as part of a tool result, it
// builds the whole Messages API request itself (BuildMessageNewParams) and
// sends it with its own MessagesClient (the direct path), streaming through
// an iterator of its own (NewSDKStreamIterator).
//
// A Client holds no per-call state and serves concurrent calls from any
// thread; each call works on its own copy of the request. Streams share what
// they read from with the Client and may outlive it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/llm/message.h"
#include "lib/llm/multiprovider/provider.h"
#include "lib/llm/provider.h"
#include "lib/llm/providers/anthropic/messages_client.h"
#include "lib/llm/stream.h"
#include "lib/llm/usage.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/worker_threads.h"

namespace ostrel::llm::providers::anthropic {

// Read by New when it is given no key.
inline constexpr std::string_view kAPIKeyEnv = "ANTHROPIC_API_KEY";
// Read by New: when set, the endpoint in place of the default one.
inline constexpr std::string_view kBaseURLEnv = "ANTHROPIC_BASE_URL";

class Client final : public llm::Provider {
 public:
  // Both paths use `options` (key, endpoint, HTTP limits) and produce their
  // streams on `threads`, which outlives the streams. The generic adapter
  // gets no default model, so every request must name its model.
  explicit Client(MessagesClient::Options options, WorkerThreads& threads = SharedWorkerThreads());
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // llm::Provider
  //
  // The toolkit path returns what the generic adapter returns (its
  // "model name is empty" for a request without a model among them). The
  // direct path's Complete returns refusals and transport errors through
  // llm::MapProviderFailure, so they carry the kind of their status; its
  // Stream always returns an iterator, and failures arrive through it. Direct
  // responses name the model without the "anthropic/" prefix.
  [[nodiscard]] Result<Response> Complete(const Context& ctx, const Request& request) override;
  [[nodiscard]] Result<std::unique_ptr<StreamIterator>> Stream(const Context& ctx,
                                                              const Request& request) override;

 private:
  multiprovider::Provider toolkit_provider_;
  const std::shared_ptr<MessagesClient> sdk_client_;  // shared with direct-path streams
  WorkerThreads& threads_;
};

// A Client for `api_key`, or for the environment's ANTHROPIC_API_KEY (read
// now) when `api_key` is empty, at the endpoint ANTHROPIC_BASE_URL names
// (read now), else the default one. Contacts nobody; a
// key the service does not take fails on the first call (authentication
// kind). Requires: a non-empty key, which callers check first.
std::unique_ptr<Client> New(std::string_view api_key);

// The iterator of a direct-path stream: opens the streaming request for
// `params` under a context derived from `ctx` (so ending `ctx`, or Cancel(),
// also aborts the transfer), turns the service's events into stream events
// and, at the end, into the Response a non-streamed call would give for
// `model` (priced when `pricing` is given).
//
// Events: "text_delta", "thinking_delta", "tool_call_start" (id and name) with
// a "tool_call_delta" of the block's opening input (normally "{}"), then a
// "tool_call_delta" per input piece; "usage" at "message_stop" when any count
// is above 0; "done" last. A refusal, a broken transfer or an "error" event
// ends it with "error" and "done", and Result() gives a model-only response
// with that error (not mapped to a kind); a cancel gives the context's error.
// A clean end without "message_stop" builds the response from what arrived,
// without "usage". The iterator keeps a share of `client`; its producer runs
// on `threads`. Requires: `client` is not null.
std::unique_ptr<StreamIterator> NewSDKStreamIterator(const Context& ctx, WorkerThreads& threads, std::string model,
                                                     std::shared_ptr<MessagesClient> client,
                                                     nlohmann::ordered_json params,
                                                     std::optional<CostInfo> pricing);

}  // namespace ostrel::llm::providers::anthropic
