/*
 * Answers look-ups of model records and remembers the context windows that refused requests
 * reveal. Row and Price build the built-in table, which is loaded into a DefaultRegistry;
 * installing a registry in the process-wide slot lets the free Resolve find it. Learned windows
 * live apart from the records in a second process-wide map: WindowAfterRefusal computes a size
 * without storing it, LowerContextWindow stores it, and LearnedContextWindow reads it back.
 * Registry, slot and learned map have a lock each, and no function here holds two at once.
 */
#include "lib/llm/registry.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

#include "lib/llm/errors.h"

namespace ostrel::llm {
namespace {

// Both the registry and the learned windows use this key. Nothing is normalised, so "qwen3" and
// "qwen3:8b" are separate entries.
std::string Key(std::string_view provider, std::string_view model) {
  std::string key(provider);
  key.append("/").append(model);
  return key;
}

// The server names two providers differently from the registry's families:
// its "gemini" provider serves the "google" rows and "ollama" the
// "openai-compat" rows. Without this, their look-ups find no prices and no
// context window.
std::string_view ProviderFamily(std::string_view provider) {
  // The result views either a constant or the caller's own text, so it must not outlive
  // `provider`. Other names come back unchanged, which lets Resolve skip a second look-up.
  if (provider == "gemini") return kProviderGoogle;
  if (provider == "ollama") return kProviderOpenAICompat;
  return provider;
}

constexpr bool kYes = true;
constexpr bool kNo = false;
constexpr std::optional<CostInfo> kNoPrice = std::nullopt;

// The four doubles are positional and compile in any order, so a new row must keep to input,
// output, cache read, cache write.
std::optional<CostInfo> Price(double input, double output, double cache_read, double cache_write) {
  return CostInfo{.input_per_million = input,
                  .output_per_million = output,
                  .cache_read_per_million = cache_read,
                  .cache_write_per_million = cache_write};
}

// `flags`: S supported, A adaptive, O supports off, X supports xhigh.
ModelInfo Row(std::string_view id, std::string_view provider, std::string_view api,
              int context_window, int max_output, std::string_view flags,
              std::string_view mechanism, bool vision, bool tools, std::optional<CostInfo> cost) {
  // Letters may stand in any order, a missing one means false and an unknown one is ignored: "SO"
  // gives supported and supports_off, but neither adaptive nor supports_xhigh.
  auto has = [&](char f) { return flags.find(f) != std::string_view::npos; };
  return ModelInfo{.id = std::string(id),
                   .provider = std::string(provider),
                   .api = std::string(api),
                   .context_window = context_window,
                   .max_output = max_output,
                   .thinking = {.supported = has('S'),
                                .adaptive = has('A'),
                                .supports_off = has('O'),
                                .supports_xhigh = has('X'),
                                .mechanism = std::string(mechanism)},
                   .vision = vision,
                   .tools = tools,
                   .cost = cost};
}

// The default registry slot: a never-destroyed function-local static, so it
// serves until the very end of the process.
struct DefaultSlot {
  std::mutex mu;
  std::shared_ptr<const Registry> registry;  // guarded by mu
};

// Initialisation of a function-local static is thread-safe, so concurrent first callers all get
// the same slot.
DefaultSlot& Slot() {
  static DefaultSlot* slot = new DefaultSlot();
  return *slot;
}

// The windows refusals taught, keyed like the registry's records.
struct LearnedWindows {
  std::mutex mu;
  std::unordered_map<std::string, int> windows;  // guarded by mu
};

// Never deleted, like the default slot, so a call during process exit still finds a live mutex and
// map.
LearnedWindows& Learned() {
  static LearnedWindows* learned = new LearnedWindows();
  return *learned;
}

}  // namespace

void DefaultRegistry::RegisterModel(ModelInfo info) {
  // The key is built before the move below empties the fields it reads, and before the lock to
  // keep the exclusive section short.
  std::string key = Key(info.provider, info.id);
  std::unique_lock lock{mu_};
  models_.insert_or_assign(std::move(key), std::move(info));
}

Result<std::vector<ModelInfo>> DefaultRegistry::List(std::string_view provider) const {
  const std::string_view family = ProviderFamily(provider);
  std::vector<ModelInfo> out;
  std::shared_lock lock{mu_};
  for (const auto& [key, info] : models_) {
    // For "gemini" this takes records filed under "gemini" and under "google" alike, with none of
    // the preference Resolve has. For a name without a family both tests are the same.
    if (info.provider == provider || info.provider == family) out.push_back(info);
  }
  return out;
}

// Tries the exact name first and the family second, so a "gemini" record hides the "google" one of
// the same id. One shared lock covers both look-ups and the copy, so a concurrent RegisterModel
// cannot change the record midway.
Result<ModelInfo> DefaultRegistry::Resolve(std::string_view provider, std::string_view model) const {
  std::shared_lock lock{mu_};
  if (auto it = models_.find(Key(provider, model)); it != models_.end()) return it->second;
  if (std::string_view family = ProviderFamily(provider); family != provider) {
    if (auto it = models_.find(Key(family, model)); it != models_.end()) return it->second;
  }
  return Fail(kErrModelNotFound);
}

// Row order is visible to callers: the priced models come first and the unpriced ones follow,
// which the tests check by index. Tagged variants such as "llava:7b" need rows of their own
// because look-ups match ids exactly.
std::vector<ModelInfo> BuiltinModels() {
  // id, provider, API, context window, max output, thinking flags, mechanism,
  // vision, tools, prices per million (input, output, cache read, cache write).
  return {
      Row("claude-opus-4-6", "anthropic", "anthropic", 1000000, 128000, "SAOX", "effort", kYes, kYes, Price(5, 25, 0.5, 6.25)),
      Row("claude-sonnet-4-6", "anthropic", "anthropic", 1000000, 64000, "SAOX", "effort", kYes, kYes, Price(3, 15, 0.3, 3.75)),
      Row("claude-haiku-4-5-20251001", "anthropic", "anthropic", 200000, 64000, "SO", "budget", kYes, kYes, Price(1, 5, 0.1, 1.25)),
      Row("claude-sonnet-4-5-20250929", "anthropic", "anthropic", 1000000, 64000, "SAOX", "effort", kYes, kYes, Price(3, 15, 0.3, 3.75)),
      Row("claude-opus-4-5-20251101", "anthropic", "anthropic", 200000, 64000, "SAOX", "effort", kYes, kYes, Price(5, 25, 0.5, 6.25)),
      Row("gpt-5.2", "openai", "openai-responses", 128000, 16384, "SX", "effort", kYes, kYes, Price(2, 8, 0.5, 0)),
      Row("gpt-5-mini", "openai", "openai-responses", 128000, 16384, "", "", kYes, kYes, Price(0.25, 2, 0.025, 0)),
      Row("gpt-5-nano", "openai", "openai-responses", 128000, 16384, "", "", kYes, kYes, Price(0.05, 0.4, 0.005, 0)),
      Row("gpt-4.1", "openai", "openai-responses", 128000, 16384, "", "", kYes, kYes, Price(2, 8, 0.5, 0)),
      Row("gemini-3-pro-preview", "google", "google", 1048576, 65536, "S", "level", kYes, kYes, Price(2, 12, 0.2, 0)),
      Row("gemini-3-flash-preview", "google", "google", 1048576, 65536, "S", "level", kYes, kYes, Price(0.5, 3, 0.05, 0)),
      Row("gemini-2.5-pro", "google", "google", 1048576, 65536, "S", "budget", kYes, kYes, Price(1.25, 10, 0.315, 0)),
      Row("gemini-2.5-flash", "google", "google", 1048576, 65536, "SO", "budget", kYes, kYes, Price(0.15, 0.6, 0.0375, 0)),
      Row("gemini-2.5-flash-lite", "google", "google", 1048576, 65536, "SO", "budget", kYes, kYes, Price(0.1, 0.4, 0.01, 0)),
      Row("gemini-2.0-flash", "google", "google", 1048576, 8192, "", "", kYes, kYes, Price(0.1, 0.4, 0.025, 0)),
      Row("llama3.2", "openai-compat", "openai-compat", 128000, 8192, "", "", kNo, kYes, kNoPrice),
      Row("llama3.2:70b", "openai-compat", "openai-compat", 128000, 8192, "", "", kNo, kYes, kNoPrice),
      Row("codellama", "openai-compat", "openai-compat", 16384, 8192, "", "", kNo, kYes, kNoPrice),
      Row("codellama:34b", "openai-compat", "openai-compat", 16384, 8192, "", "", kNo, kYes, kNoPrice),
      Row("qwen2.5-coder", "openai-compat", "openai-compat", 32768, 8192, "", "", kNo, kYes, kNoPrice),
      Row("qwen3", "openai-compat", "openai-compat", 32768, 8192, "", "", kNo, kYes, kNoPrice),
      Row("qwen3:4b", "openai-compat", "openai-compat", 32768, 8192, "", "", kNo, kYes, kNoPrice),
      Row("qwen3:8b", "openai-compat", "openai-compat", 32768, 8192, "", "", kNo, kYes, kNoPrice),
      Row("qwen3:14b", "openai-compat", "openai-compat", 32768, 8192, "", "", kNo, kYes, kNoPrice),
      Row("qwen3:32b", "openai-compat", "openai-compat", 32768, 8192, "", "", kNo, kYes, kNoPrice),
      Row("llama3.2-vision", "openai-compat", "openai-compat", 128000, 8192, "", "", kYes, kNo, kNoPrice),
      Row("llama3.2-vision:11b", "openai-compat", "openai-compat", 128000, 8192, "", "", kYes, kNo, kNoPrice),
      Row("llama3.2-vision:90b", "openai-compat", "openai-compat", 128000, 8192, "", "", kYes, kNo, kNoPrice),
      Row("llava", "openai-compat", "openai-compat", 4096, 2048, "", "", kYes, kNo, kNoPrice),
      Row("llava:7b", "openai-compat", "openai-compat", 4096, 2048, "", "", kYes, kNo, kNoPrice),
      Row("llava:13b", "openai-compat", "openai-compat", 4096, 2048, "", "", kYes, kNo, kNoPrice),
      Row("llava:34b", "openai-compat", "openai-compat", 4096, 2048, "", "", kYes, kNo, kNoPrice),
      Row("deepseek-r1", "openai-compat", "openai-compat", 128000, 8192, "S", "effort", kNo, kNo, kNoPrice),
      Row("deepseek-r1:32b", "openai-compat", "openai-compat", 128000, 8192, "S", "effort", kNo, kNo, kNoPrice),
      Row("deepseek-r1:70b", "openai-compat", "openai-compat", 128000, 8192, "S", "effort", kNo, kNo, kNoPrice),
      Row("deepseek-chat", "openai-compat", "openai-compat", 64000, 8192, "", "", kNo, kYes, kNoPrice),
      Row("deepseek-reasoner", "openai-compat", "openai-compat", 64000, 8192, "S", "effort", kNo, kYes, kNoPrice),
  };
}

void RegisterBuiltinModels(DefaultRegistry& registry) {
  // The loop keeps the temporary list alive to its end, and the non-const reference lets each
  // record be moved out of it.
  for (ModelInfo& info : BuiltinModels()) registry.RegisterModel(std::move(info));
}

void RegisterDefaultRegistry(std::shared_ptr<const Registry> registry) {
  DefaultSlot& slot = Slot();
  std::lock_guard lock{slot.mu};
  slot.registry = std::move(registry);
}

Result<ModelInfo> Resolve(std::string_view provider, std::string_view model) {
  // The pointer is copied under the lock and used after its release, so a look-up does not block
  // other users of the slot, and the local reference keeps the registry alive if it is replaced
  // meanwhile.
  std::shared_ptr<const Registry> registry;
  {
    DefaultSlot& slot = Slot();
    std::lock_guard lock{slot.mu};
    registry = slot.registry;
  }
  if (!registry) return Fail(kErrModelNotFound);
  return registry->Resolve(provider, model);
}

// Uses the name as given, without ProviderFamily, so a window learned for "ollama" is not seen
// under "openai-compat". Zero can mean that nothing was learned because stored values are at least
// kMinLearnedContextWindow.
int LearnedContextWindow(std::string_view provider, std::string_view model) {
  if (provider.empty()) return 0;
  LearnedWindows& learned = Learned();
  std::lock_guard lock{learned.mu};
  auto it = learned.windows.find(Key(provider, model));
  return it != learned.windows.end() ? it->second : 0;
}

bool LowerContextWindow(std::string_view provider, std::string_view model, int tokens) {
  if (provider.empty()) return false;
  // Raised before the comparison, so a second tiny value equals the stored floor and counts as no
  // change.
  tokens = std::max(tokens, kMinLearnedContextWindow);
  LearnedWindows& learned = Learned();
  std::lock_guard lock{learned.mu};
  // The first window for a key is stored and reported as a fall, whatever the registry's record
  // says; later ones must be strictly smaller.
  auto [it, added] = learned.windows.try_emplace(Key(provider, model), tokens);
  if (added) return true;
  if (tokens >= it->second) return false;
  it->second = tokens;
  return true;
}

int WindowAfterRefusal(const Error& refusal, int64_t sent, int current) {
  const RefusedSize size = RefusedSizeOf(refusal);
  int64_t taught = 0;
  // Checking prompt_tokens also keeps the division defined. A window of 8192, a counted prompt of
  // 10000 and 5000 sent give 8192 * 5000 / 10000 = 4096. The product must come first, as 5000 /
  // 10000 alone is 0 in integers.
  if (size.window > 0 && size.prompt_tokens > 0 && sent > 0) {
    // The model counts its own tokens (and the tool definitions and the
    // formatting the estimate leaves out): its window holds what the
    // estimate measures in this proportion.
    taught = size.window * sent / size.prompt_tokens;
  } else if (size.window > 0) {
    // With no count to scale by, a quarter is held back as a margin: 8192 gives 6144.
    taught = size.window - size.window / 4;
  } else {
    taught = sent - sent / 4;
  }
  // An estimate at or above the window in use would lower nothing, so the result is taken from
  // `current` instead. A `current` of 0 or less skips this step.
  if (current > 0 && taught >= current) taught = current - current / 4;
  // Clamped last and in 64 bits, so the floor wins over the reductions above and the cast to int
  // cannot overflow.
  return static_cast<int>(std::clamp<int64_t>(taught, kMinLearnedContextWindow, INT32_MAX));
}

// The views are copied into strings, so the request does not depend on the caller's buffers; lists
// and options are moved in to spare a second copy.
Request BuildRequest(std::string_view model, std::vector<Message> messages, std::string_view system,
                     std::vector<tools::ToolDef> tool_defs, RequestOptions options,
                     std::optional<CostInfo> pricing) {
  return Request{.model = std::string(model),
                 .messages = std::move(messages),
                 .tools = std::move(tool_defs),
                 .system = std::string(system),
                 .options = std::move(options),
                 .pricing = pricing};
}

}  // namespace ostrel::llm
