#pragma once

// The server's LLM providers, as the configuration names them: the main
// provider (ProviderEnv: which one, its key, model and address), the map of
// every provider that has credentials (each wrapped in retries), and the
// provider tester behind the API's "llm.test", which sends one tiny request
// so that a user can check a key before saving it.
//
// Everything here reads the configuration afresh on every call and keeps no
// state; the functions and the tester are safe from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/llm/provider.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"

namespace ostrel::config {
class Manager;
}  // namespace ostrel::config

namespace ostrel::app {

inline constexpr std::string_view kProviderAnthropic = "anthropic";
inline constexpr std::string_view kProviderOpenAI = "openai";
inline constexpr std::string_view kProviderGemini = "gemini";
inline constexpr std::string_view kProviderOllama = "ollama";

// The main provider. All four empty: no provider.
struct ProviderEnv {
  std::string provider;  // "anthropic", "openai", "gemini" or "ollama"
  std::string api_key;
  std::string model;
  std::string base_url;

  // A key or an address is set.
  bool Configured() const { return !api_key.empty() || !base_url.empty(); }
  bool operator==(const ProviderEnv&) const = default;
};

// Provider name to provider, every entry wrapped in retries (3 calls in all,
// 1 s first back-off, 30 s at most). Built whole and never changed
// afterwards.
using ProviderMap = std::map<std::string, std::shared_ptr<llm::Provider>, std::less<>>;

// How the provider objects are made. The defaults call the real adapters;
// tests point them at loopback fakes.
struct ProviderConstructors {
  // The Anthropic adapter for a key.
  std::function<Result<std::unique_ptr<llm::Provider>>(std::string_view api_key)> anthropic;
  // The Gemini adapter for a key.
  std::function<Result<std::unique_ptr<llm::Provider>>(const Context& ctx, std::string_view api_key)>
      gemini;
  // The OpenAI adapter for a key; `base_url` empty for OpenAI's own, a
  // `timeout` of zero for no overall limit.
  std::function<Result<std::unique_ptr<llm::Provider>>(
      std::string_view api_key, std::string_view base_url, std::chrono::milliseconds timeout)>
      openai;
  // An OpenAI-compatible adapter (Ollama) at `base_url`.
  std::function<Result<std::unique_ptr<llm::Provider>>(std::string_view base_url,
                                                       std::string_view api_key)>
      openai_compat;
  // The ids of the models the OpenAI-compatible endpoint at `base_url`
  // lists (GET <base_url>/models), bounded by `ctx`. Unset: nothing is
  // listed.
  std::function<Result<std::vector<std::string>>(const Context& ctx, std::string_view base_url,
                                                 std::string_view api_key)>
      list_models;
};
ProviderConstructors DefaultProviderConstructors();

// `address` without its trailing slashes, ending in "/v1" (appended unless
// already there).
std::string OllamaBaseURL(std::string_view address);

// The ProviderEnv of `name` from the configuration, or the empty record when
// that provider has no key (no address, for Ollama) or the name is unknown.
ProviderEnv TryResolveProvider(const config::Manager& config, std::string_view name);

// The main provider: the one named by a stored (not defaulted) "llm.provider"
// when that one is configured, and none otherwise; without a stored choice
// the first configured of anthropic, openai, gemini, ollama.
ProviderEnv ResolveProviderFromConfig(const config::Manager& config);

// A provider for every name whose credentials are set; a provider that
// cannot be made is logged ("Failed to create OpenAI provider", "... Gemini
// ...", "... Ollama ...") and left out. Never fails.
ProviderMap BuildProviderMap(const config::Manager& config, const log::Logger& logger,
                             const ProviderConstructors& constructors = DefaultProviderConstructors());

// The sentence a user sees for a failed provider call with `model`.
std::string HumaniseProviderError(const Error& err, std::string_view model);

// The answer of one provider test. JSON keys "ok", "model", "message",
// "latency_ms", "error", the last four left out when empty or 0.
struct LLMTestResult {
  bool ok = false;
  std::string model;
  std::string message;
  int64_t latency_ms = 0;
  std::string error;
  bool operator==(const LLMTestResult&) const = default;
};
nlohmann::ordered_json ToJson(const LLMTestResult& result);

// Tests provider `provider` with `api_key`, `model` and `base_url` (key and
// address may be empty). Never fails: every failure is the result's `error`.
using ProviderTester = std::function<LLMTestResult(const Context& ctx, std::string_view provider,
                                                   std::string_view api_key, std::string_view model,
                                                   std::string_view base_url)>;

// A tester that fills a key the caller left empty from `config` (nullable),
// but only while the caller gives no address other than the stored one, so a
// stored key is never sent to an address the caller chose.
//
// Ollama answers only for the models pulled into it, so for "ollama" the
// tester first asks the instance for its models: the asked model when listed
// (also as "<model>:latest", or without that tag), else the first one listed.
// The result's `model` names the model tested. When the listing fails or is
// empty the asked model is tested as given.
ProviderTester NewProviderTester(const config::Manager* config,
                                 log::Logger logger = log::ForComponent("llm.test"),
                                 ProviderConstructors constructors = DefaultProviderConstructors());

}  // namespace ostrel::app
