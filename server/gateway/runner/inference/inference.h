#pragma once

// LLMAdapter is the InferenceProvider over the LLM client's providers, held
// in a table by provider name: it turns a runner completion request into an
// LLM request for the configured model, calls the named provider and turns
// the response back. Provider errors come back wrapped, their kinds still
// recognisable for error classification.
//
// The adapter keeps no mutable state and serves any number of runs at once;
// the providers must outlive it.

#include <map>
#include <string>
#include <string_view>

#include "lib/llm/message.h"
#include "lib/llm/provider.h"
#include "server/gateway/runner/runner.h"

namespace ostrel::gateway::runner::inference {

// The provider used when a model configuration names none.
inline constexpr std::string_view kDefaultProvider = "openai";

class LLMAdapter final : public InferenceProvider {
 public:
  // Provider name to provider; an empty table is allowed.
  explicit LLMAdapter(std::map<std::string, llm::Provider*, std::less<>> providers)
      : providers_(std::move(providers)) {}

  // InferenceProvider. The context's error when it is already done;
  // "llm adapter: no provider for \"x\"" when the table lacks the provider
  // (the model's, or "openai"); a schema that cannot be encoded as
  // "tool \"name\": <cause>"; a provider failure as "llm complete: <cause>".
  [[nodiscard]] Result<Completion> Complete(const Context& ctx, const CompletionRequest& request,
                                            const ModelConfig& model) override;

 private:
  const std::map<std::string, llm::Provider*, std::less<>> providers_;
};

// The LLM request of `request` (null: only the model) for `model`: system
// messages joined by a blank line into the system text; "tool" messages as
// user messages with one tool result; user and assistant messages with a
// text block when their content is not empty, assistant tool calls as
// tool_use blocks ("{}" for empty arguments); other roles as user text; max
// tokens and temperature when positive; tools from their schemas.
[[nodiscard]] Result<llm::Request> BuildRequest(const CompletionRequest* request, std::string_view model);

// The completion of `response` (null: only the model ID): the text blocks
// concatenated, the usage's token counts, the stop reason ("stop" when
// empty), `model` as model ID, and the tool_use blocks as calls ("{}" for
// empty arguments).
Completion ConvertResponse(const llm::Response* response, std::string_view model);

}  // namespace ostrel::gateway::runner::inference
