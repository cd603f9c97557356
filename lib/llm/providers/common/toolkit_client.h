#pragma once

// ToolkitClient is the llm::Provider of the providers that run on one
// multi-provider toolkit plugin (OpenAI, Gemini): each request is prepared
// for the toolkit (the plugin's model prefix, the provider's generation
// parameters folded into Config) and handed to the generic adapter over a
// toolkit of that plugin alone, which has no default model. A subclass says
// how to prepare. Safe from any thread, as the adapter and plugin are.

#include <memory>

#include "lib/llm/multiprovider/provider.h"
#include "lib/llm/multiprovider/toolkit.h"
#include "lib/llm/provider.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/worker_threads.h"

namespace ostrel::llm::providers::common {

class ToolkitClient : public llm::Provider {
 public:
  ToolkitClient(const ToolkitClient&) = delete;
  ToolkitClient& operator=(const ToolkitClient&) = delete;

  // llm::Provider
  //
  // The generic adapter's outcomes for the prepared request: "model name is
  // empty" for a request without a model, API refusals mapped to kinds by
  // their text.
  [[nodiscard]] Result<Response> Complete(const Context& ctx, const Request& request) final;
  [[nodiscard]] Result<std::unique_ptr<StreamIterator>> Stream(const Context& ctx,
                                                              const Request& request) final;

 protected:
  // Streams are produced on `threads`, which outlives them. Requires:
  // `plugin` is not null.
  explicit ToolkitClient(std::unique_ptr<multiprovider::ModelPlugin> plugin,
                         WorkerThreads& threads = SharedWorkerThreads());

  // The request as the toolkit takes it; called on the caller's thread.
  virtual Request Prepare(const Request& request) const = 0;

 private:
  const std::unique_ptr<multiprovider::Provider> toolkit_;
};

}  // namespace ostrel::llm::providers::common
