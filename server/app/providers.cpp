#include "server/app/providers.h"

#include <utility>
#include <vector>

#include "lib/llm/message.h"
#include "lib/llm/providers/providers.h"
#include "lib/llm/retry_provider.h"
#include "lib/runtime/gotext.h"
#include "server/config/manager.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAnthropicKey = "llm.anthropic.api_key";
constexpr std::string_view kOpenAIKey = "llm.openai.api_key";
constexpr std::string_view kOpenAIBaseURL = "llm.openai.base_url";
constexpr std::string_view kGeminiKey = "llm.gemini.api_key";
constexpr std::string_view kOllamaBaseURL = "llm.ollama.base_url";
constexpr std::string_view kOllamaKey = "llm.ollama.api_key";

// The local Ollama server when the tester is given no address.
constexpr std::string_view kOllamaDefaultAddress = "http://127.0.0.1:11434";
// The one prompt of a provider test.
constexpr std::string_view kTestPrompt = "Say hello in one word.";
constexpr int kTestMaxTokens = 32;
// The overall limit of the OpenAI client in the provider map.
constexpr std::chrono::milliseconds kOpenAIClientTimeout = 90s;

std::string Or(std::string value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::shared_ptr<llm::Provider> WithRetries(std::unique_ptr<llm::Provider> inner) {
  return std::make_shared<llm::RetryProvider>(
      std::shared_ptr<llm::Provider>(std::move(inner)),
      llm::RetryOptions{.max_attempts = 3, .initial_backoff = 1s, .max_backoff = 30s});
}

template <typename T>
Result<std::unique_ptr<llm::Provider>> Upcast(Result<std::unique_ptr<T>> r) {
  if (!r) return Fail(r.error());
  return std::unique_ptr<llm::Provider>(std::move(*r));
}

// The model of `listed` to test for `asked`: `asked` itself when listed, the
// listed name that differs from it only by a ":latest" tag, else the first
// listed. Requires: !listed.empty().
std::string PickListedModel(const std::vector<std::string>& listed, std::string_view asked) {
  constexpr std::string_view kLatest = ":latest";
  const auto untagged = [&](std::string_view name) {
    return name.ends_with(kLatest) ? name.substr(0, name.size() - kLatest.size()) : name;
  };
  for (const std::string& name : listed) {
    if (name == asked) return name;
  }
  for (const std::string& name : listed) {
    if (untagged(name) == untagged(asked)) return name;
  }
  return listed.front();
}

}  // namespace

ProviderConstructors DefaultProviderConstructors() {
  namespace providers = llm::providers;
  ProviderConstructors c;
  c.anthropic = [](std::string_view api_key) -> Result<std::unique_ptr<llm::Provider>> {
    return std::unique_ptr<llm::Provider>(providers::NewAnthropic(api_key));
  };
  c.gemini = [](const Context& ctx, std::string_view api_key) {
    providers::gemini::ClientConfig config;
    config.api_key = std::string(api_key);
    return Upcast(providers::NewGemini(ctx, &config));
  };
  c.openai = [](std::string_view api_key, std::string_view base_url, std::chrono::milliseconds timeout) {
    std::vector<providers::openai::RequestOption> options;
    if (timeout > 0ms) options.push_back(providers::openai::WithTimeout(timeout));
    if (!base_url.empty()) options.push_back(providers::openai::WithBaseURL(std::string(base_url)));
    return Upcast(providers::NewOpenAI(api_key, std::move(options)));
  };
  c.openai_compat = [](std::string_view base_url, std::string_view api_key) {
    return Upcast(providers::OpenAICompat(base_url, api_key));
  };
  c.list_models = [](const Context& ctx, std::string_view base_url, std::string_view api_key) {
    return providers::ListOpenAICompatModels(ctx, base_url, api_key);
  };
  return c;
}

std::string OllamaBaseURL(std::string_view address) {
  std::string base = TrimTrailingSlashes(address);
  if (!base.ends_with("/v1")) base += "/v1";
  return base;
}

ProviderEnv TryResolveProvider(const config::Manager& config, std::string_view name) {
  if (name == kProviderAnthropic) {
    std::string key = config.GetSecret(kAnthropicKey);
    if (key.empty()) return {};
    return {std::string(kProviderAnthropic), std::move(key),
            Or(config.GetString("llm.anthropic.model"), "claude-sonnet-4-6"),
            config.GetString("llm.anthropic.base_url")};
  }
  if (name == kProviderOpenAI) {
    std::string key = config.GetSecret(kOpenAIKey);
    if (key.empty()) return {};
    return {std::string(kProviderOpenAI), std::move(key),
            Or(config.GetString("llm.openai.model"), "gpt-4.1-mini"), config.GetString(kOpenAIBaseURL)};
  }
  if (name == kProviderGemini) {
    std::string key = config.GetSecret(kGeminiKey);
    if (key.empty()) return {};
    return {std::string(kProviderGemini), std::move(key),
            Or(config.GetString("llm.gemini.model"), "gemini-2.5-flash"), ""};
  }
  if (name == kProviderOllama) {
    const std::string base = config.GetString(kOllamaBaseURL);
    if (base.empty()) return {};
    return {std::string(kProviderOllama), Or(config.GetString(kOllamaKey), "ollama"),
            Or(config.GetString("llm.ollama.model"), "llama3.2"), OllamaBaseURL(base)};
  }
  return {};
}

ProviderEnv ResolveProviderFromConfig(const config::Manager& config) {
  if (std::optional<config::store::ResolvedValue> chosen = config.Get("llm.provider");
      chosen && chosen->state == config::store::ConfigState::kDB && !chosen->effective_value.empty()) {
    // A provider chosen in the store never falls back to another one.
    ProviderEnv env = TryResolveProvider(config, chosen->effective_value);
    return env.Configured() ? env : ProviderEnv{};
  }
  for (std::string_view name : {kProviderAnthropic, kProviderOpenAI, kProviderGemini, kProviderOllama}) {
    ProviderEnv env = TryResolveProvider(config, name);
    if (env.Configured()) return env;
  }
  return {};
}

ProviderMap BuildProviderMap(const config::Manager& config, const log::Logger& logger,
                             const ProviderConstructors& constructors) {
  ProviderMap map;
  if (std::string key = config.GetSecret(kOpenAIKey); !key.empty()) {
    auto p = constructors.openai(key, config.GetString(kOpenAIBaseURL), kOpenAIClientTimeout);
    if (p) {
      map.emplace(kProviderOpenAI, WithRetries(std::move(*p)));
    } else {
      logger.Error("Failed to create OpenAI provider", {{"error", p.error()}});
    }
  }
  if (std::string key = config.GetSecret(kAnthropicKey); !key.empty()) {
    auto p = constructors.anthropic(key);
    if (p) {
      map.emplace(kProviderAnthropic, WithRetries(std::move(*p)));
    } else {
      logger.Error("Failed to create Anthropic provider", {{"error", p.error()}});
    }
  }
  if (std::string key = config.GetSecret(kGeminiKey); !key.empty()) {
    auto p = constructors.gemini(Context::Background(), key);
    if (p) {
      map.emplace(kProviderGemini, WithRetries(std::move(*p)));
    } else {
      logger.Error("Failed to create Gemini provider", {{"error", p.error()}});
    }
  }
  if (std::string base = config.GetString(kOllamaBaseURL); !base.empty()) {
    auto p = constructors.openai_compat(OllamaBaseURL(base), Or(config.GetString(kOllamaKey), "ollama"));
    if (p) {
      map.emplace(kProviderOllama, WithRetries(std::move(*p)));
    } else {
      logger.Error("Failed to create Ollama provider", {{"error", p.error()}});
    }
  }
  return map;
}

std::string HumaniseProviderError(const Error& err, std::string_view model) {
  const std::string& t = err.message();
  if (const size_t at = t.find(R"({"message":")"); at != std::string::npos) {
    const nlohmann::json body = nlohmann::json::parse(t.substr(at), nullptr, false);
    if (body.is_object()) {
      const auto it = body.find("message");
      if (it != body.end() && it->is_string() && !it->get<std::string>().empty()) {
        return it->get<std::string>();
      }
    }
  }
  const auto has = [&](std::string_view s) { return t.find(s) != std::string::npos; };
  if (has("connection refused")) return "Cannot connect to server — is it running?";
  if (has("404") && has("not found")) return "Model " + Quote(model) + " not found — is it pulled/available?";
  if (has("401") || has("Unauthorized")) return "Authentication failed — check your API key";
  if (has("403") || has("Forbidden")) return "Access denied — check your API key permissions";
  // A key refused with another status (Google answers 400 "API key not valid").
  if (Is(err, llm::kErrAuthentication)) return "Authentication failed — check your API key";
  if (has("429") || has("rate limit")) return "Rate limited — try again in a moment";
  if (has("timeout") || has("deadline exceeded")) {
    return "Request timed out — the model may be loading, try again";
  }
  return t;
}

nlohmann::ordered_json ToJson(const LLMTestResult& result) {
  nlohmann::ordered_json j;
  j["ok"] = result.ok;
  if (!result.model.empty()) j["model"] = result.model;
  if (!result.message.empty()) j["message"] = result.message;
  if (result.latency_ms != 0) j["latency_ms"] = result.latency_ms;
  if (!result.error.empty()) j["error"] = result.error;
  return j;
}

ProviderTester NewProviderTester(const config::Manager* config, log::Logger logger,
                                 ProviderConstructors constructors) {
  return [config, logger = std::move(logger), constructors = std::move(constructors)](
             const Context& ctx, std::string_view provider_name, std::string_view api_key,
             std::string_view model, std::string_view base_url) -> LLMTestResult {
    const auto start = std::chrono::steady_clock::now();
    const std::string p(provider_name);
    std::string k(api_key);
    std::string b(base_url);

    // The stored key of a provider that talks to an address of its own goes
    // only to the stored address: a caller who names another address must
    // bring the key for it.
    const auto same_address = [&](std::string_view stored, bool ollama) {
      if (b.empty()) return true;
      return ollama ? OllamaBaseURL(b) == OllamaBaseURL(stored)
                    : TrimTrailingSlashes(b) == TrimTrailingSlashes(stored);
    };
    std::string key_name;  // the configuration key of the provider's secret
    if (p == kProviderAnthropic) key_name = kAnthropicKey;
    if (p == kProviderOpenAI) key_name = kOpenAIKey;
    if (p == kProviderGemini) key_name = kGeminiKey;

    if (config != nullptr) {
      if (p == kProviderAnthropic || p == kProviderGemini) {
        if (k.empty()) k = config->GetSecret(key_name);
      } else if (p == kProviderOpenAI) {
        const std::string stored_base = config->GetString(kOpenAIBaseURL);
        if (k.empty()) {
          if (same_address(stored_base, false)) {
            k = config->GetSecret(kOpenAIKey);
          } else {
            logger.Warn("llm.test: stored API key not used for a different base URL",
                        {{"provider", p}});
          }
        }
        if (b.empty()) b = stored_base;
      } else if (p == kProviderOllama) {
        const std::string stored_base = config->GetString(kOllamaBaseURL);
        if (k.empty()) {
          if (same_address(stored_base, true)) {
            k = config->GetString(kOllamaKey);
          } else {
            logger.Warn("llm.test: stored API key not used for a different base URL",
                        {{"provider", p}});
          }
        }
        if (b.empty()) b = stored_base;
      }
      if (!key_name.empty() && k.empty()) {
        const std::optional<config::store::ResolvedValue> entry = config->Get(key_name);
        logger.Warn("llm.test: " + p + " API key fallback returned empty",
                    {{"found", entry.has_value()},
                     {"state", entry ? std::string(config::store::ConfigStateName(entry->state)) : ""},
                     {"error", entry ? entry->error : ""}});
      }
    }
    if (p == kProviderOllama) b = OllamaBaseURL(b.empty() ? kOllamaDefaultAddress : b);

    LLMTestResult result;
    const auto missing_key = [&] {
      std::string diag = "no config manager";
      if (config != nullptr) {
        const std::optional<config::store::ResolvedValue> entry = config->Get(key_name);
        diag = std::string("found=") + (entry ? "true" : "false") +
               " state=" + (entry ? std::string(config::store::ConfigStateName(entry->state)) : "") +
               " err=" + Quote(entry ? entry->error : "");
      }
      result.error = "API key is required — configure it above (diag: " + diag + ")";
      return result;
    };

    Result<std::unique_ptr<llm::Provider>> created = Fail(std::string("unknown provider: ") + p);
    if (p == kProviderAnthropic) {
      if (k.empty()) return missing_key();
      created = constructors.anthropic(k);
    } else if (p == kProviderOpenAI) {
      if (k.empty()) return missing_key();
      created = constructors.openai(k, b, std::chrono::milliseconds::zero());
    } else if (p == kProviderGemini) {
      if (k.empty()) return missing_key();
      created = constructors.gemini(ctx, k);
    } else if (p == kProviderOllama) {
      created = constructors.openai_compat(b, k.empty() ? "ollama" : k);
    } else {
      result.error = "unknown provider: " + p;
      return result;
    }
    if (!created) {
      result.error = "failed to create provider: " + created.error().message();
      return result;
    }

    std::string tested(model);
    if (p == kProviderOllama && constructors.list_models) {
      Result<std::vector<std::string>> listed = constructors.list_models(ctx, b, k.empty() ? "ollama" : k);
      if (!listed) {
        logger.Warn("llm.test: listing the Ollama models failed; testing the model asked for",
                    {{"error", listed.error()}});
      } else if (!listed->empty()) {
        tested = PickListedModel(*listed, model);
      }
    }

    llm::Request request;
    request.model = tested;
    request.messages.push_back(llm::Message{
        .role = std::string(llm::kRoleUser),
        .content = {llm::ContentBlock{.type = std::string(llm::kBlockText), .text = std::string(kTestPrompt)}}});
    request.options.max_tokens = kTestMaxTokens;
    Result<llm::Response> response = (*created)->Complete(ctx, request);
    if (!response) {
      result.error = HumaniseProviderError(response.error(), tested);
      return result;
    }
    result.ok = true;
    result.model = tested;
    for (const llm::ContentBlock& block : response->content) {
      if (block.type == llm::kBlockText) {
        result.message = block.text;
        break;
      }
    }
    result.latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    return result;
  };
}

}  // namespace ostrel::app
