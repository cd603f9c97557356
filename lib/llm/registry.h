#pragma once

// What the server knows about models: ModelInfo records (context window,
// output limit, thinking capability, vision and tool support, prices) in a
// thread-safe registry keyed by provider and model id, the 37 built-in
// models, and the process-wide default registry that the composition root
// installs at start-up. DefaultRegistry is safe from any thread; the default
// slot is written once at start-up and read afterwards.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/llm/message.h"
#include "lib/llm/thinking.h"
#include "lib/llm/tools/tool.h"
#include "lib/llm/usage.h"
#include "lib/runtime/error.h"

namespace ostrel::llm {

// Provider families of the registry.
inline constexpr std::string_view kProviderAnthropic = "anthropic";
inline constexpr std::string_view kProviderOpenAI = "openai";
inline constexpr std::string_view kProviderGoogle = "google";
inline constexpr std::string_view kProviderOpenAICompat = "openai-compat";

// No record under the (provider, model) key: "llm: model not found".
inline constexpr Sentinel kErrModelNotFound{"llm: model not found"};

struct ModelInfo {
  std::string id;        // the provider's model id
  std::string provider;  // "anthropic", "openai", "google" or "openai-compat"
  std::string api;       // "anthropic", "openai-responses", "google" or "openai-compat"
  int context_window = 0;  // tokens
  int max_output = 0;      // tokens
  ThinkingCapability thinking;
  bool vision = false;  // accepts images
  bool tools = false;   // supports tool calls
  std::optional<CostInfo> cost;  // per million tokens; absent for local models
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Copies of every record of `provider`, in no fixed order; empty, not an
  // error, when there is none.
  [[nodiscard]] virtual Result<std::vector<ModelInfo>> List(std::string_view provider) const = 0;
  // A copy of the record of (provider, model), or kErrModelNotFound.
  [[nodiscard]] virtual Result<ModelInfo> Resolve(std::string_view provider,
                                                  std::string_view model) const = 0;
};

// Records keyed "<provider>/<id>", compared exactly. The server's own provider
// names "gemini" and "ollama" also find the records filed under "google" and
// "openai-compat" when nothing is registered under the name itself.
class DefaultRegistry final : public Registry {
 public:
  DefaultRegistry() = default;
  DefaultRegistry(const DefaultRegistry&) = delete;
  DefaultRegistry& operator=(const DefaultRegistry&) = delete;

  // Stores `info` under its key, replacing a record with the same key.
  void RegisterModel(ModelInfo info);

  // Registry
  [[nodiscard]] Result<std::vector<ModelInfo>> List(std::string_view provider) const override;
  [[nodiscard]] Result<ModelInfo> Resolve(std::string_view provider,
                                          std::string_view model) const override;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, ModelInfo> models_;  // guarded by mu_
};

// The 37 built-in models, a fresh list on every call.
std::vector<ModelInfo> BuiltinModels();
// Registers each built-in model in order.
void RegisterBuiltinModels(DefaultRegistry& registry);

// Installs the process-wide default registry (null uninstalls it).
void RegisterDefaultRegistry(std::shared_ptr<const Registry> registry);
// Asks the default registry; kErrModelNotFound when none is installed.
[[nodiscard]] Result<ModelInfo> Resolve(std::string_view provider, std::string_view model);

// ---- Windows learned from refusals ----
//
// A model the registry does not know, or knows wrongly (a local server run
// with a smaller context), refuses requests as too long. Such a refusal
// teaches the window the server then uses for that model for the rest of
// the process. Learned windows are in the server's own estimate of tokens
// (about four bytes of text each, what its compaction measures), not in the
// model's tokens. Safe from any thread.

// The least window a refusal can teach.
inline constexpr int kMinLearnedContextWindow = 2048;

// The window refusals taught for (provider, model); 0 when none did, and
// for an empty provider name (a caller without a registry name).
int LearnedContextWindow(std::string_view provider, std::string_view model);

// Lowers the learned window of (provider, model) to `tokens` (at least
// kMinLearnedContextWindow); a learned window is never raised. True when
// the window fell; false, and nothing is kept, for an empty provider name.
bool LowerContextWindow(std::string_view provider, std::string_view model, int tokens);

// The window a refusal as too long (`refusal`) of a request the server
// estimated at `sent` tokens teaches, when the window used for it was
// `current`: where the refusal names the model's window and the prompt it
// counted, that window scaled from the model's tokens to the estimate; where
// it names the window only, three quarters of it; where it names neither,
// three quarters of what was sent. Always below `current` (by a quarter at
// least, as a window that let the refused request through was wrong) and
// never below kMinLearnedContextWindow.
int WindowAfterRefusal(const Error& refusal, int64_t sent, int current);

// A request of these parts; `pricing` is set only when given.
Request BuildRequest(std::string_view model, std::vector<Message> messages, std::string_view system,
                     std::vector<tools::ToolDef> tool_defs, RequestOptions options,
                     std::optional<CostInfo> pricing = std::nullopt);

}  // namespace ostrel::llm
