#pragma once

// The generic provider adapter: an llm::Provider over a multi-provider
// Toolkit. It turns a request into one toolkit generation (the conversation
// and tools converted by convert.h, the request's Config passed on as the
// provider's parameters), and the toolkit's response, usage and stream chunks
// back into a Response and stream events. The Gemini, OpenAI and (for most
// calls) Anthropic adapters prefix the model name, fold their parameters into
// Config and delegate here. Tools are never run: tool requests come back to
// the caller.
//
// Holds no per-call state: safe from any thread. Streams run on one of the
// provider's worker threads each (lib/llm/stream.h) and share the toolkit with the Provider, so
// a stream may outlive the Provider that opened it (a configuration rebuild
// replaces providers while runs still stream).

#include <memory>
#include <string>

#include "lib/llm/multiprovider/toolkit.h"
#include "lib/llm/provider.h"
#include "lib/runtime/worker_threads.h"

namespace ostrel::llm::multiprovider {

class Provider final : public llm::Provider {
 public:
  // `toolkit` may be null: every call then fails with kErrInvalidRequest.
  // `default_model` (prefixed, may be empty) serves requests that name no
  // model. Streams are produced on `threads`, which outlives the streams.
  Provider(std::unique_ptr<Toolkit> toolkit, std::string default_model,
           WorkerThreads& threads = SharedWorkerThreads());
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // llm::Provider
  //
  // Both check first, in order: the context has not ended (else its error);
  // there is a toolkit; the model (the request's, else the default) is not
  // empty ("llm: invalid request: model name is empty"). Complete returns
  // toolkit errors through llm::MapProviderFailure, so a refusal carries the
  // kind of its status (or of its text where the status does not decide), and prices the usage when the request has Pricing.
  [[nodiscard]] Result<Response> Complete(const Context& ctx, const Request& request) override;
  // After the checks the iterator comes back at once; every later failure is
  // an "error" event (the toolkit's error unmapped, or the context's) followed
  // by "done", and the error of Result(). A successful stream ends with
  // "usage" (always sent, zero counts included) and "done"; its Result() is
  // built from the toolkit's final response, not from the chunks.
  [[nodiscard]] Result<std::unique_ptr<StreamIterator>> Stream(const Context& ctx,
                                                              const Request& request) override;

  const std::string& default_model() const { return default_model_; }

 private:
  // The checks shared by Complete and Stream; the model name on success.
  Result<std::string> Check(const Context& ctx, const Request& request) const;

  const std::shared_ptr<Toolkit> toolkit_;  // shared with the streams it opened
  const std::string default_model_;
  WorkerThreads& threads_;
};

// A Provider over `toolkit` with `default_model`, streaming on `threads`.
std::unique_ptr<Provider> NewProvider(std::unique_ptr<Toolkit> toolkit, std::string default_model,
                                      WorkerThreads& threads = SharedWorkerThreads());

}  // namespace ostrel::llm::multiprovider
