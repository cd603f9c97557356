#include "lib/llm/providers/gemini/gemini.h"

#include <cstdlib>
#include <utility>

#include "lib/llm/errors.h"

namespace ostrel::llm::providers::gemini {
namespace {

std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? v : "";
}

// The thinking configuration of a request with a supported capability, or
// null: a level name for level models, else a budget (0 switches thinking
// off; a model without a budget table keeps its own default).
nlohmann::json ThinkingConfig(const Request& request, std::string_view model) {
  const RequestOptions& o = request.options;
  if (!o.thinking_capability || !o.thinking_capability->supported) return nullptr;
  std::string_view bare = model;
  if (bare.starts_with(kModelPrefix) && bare.size() > kModelPrefix.size()) bare.remove_prefix(kModelPrefix.size());
  const GoogleThinking mapped = MapGoogleThinking(bare, o.thinking_level, *o.thinking_capability);
  if (mapped.use_level) {
    if (mapped.level.empty()) return nullptr;
    return {{"thinkingLevel", mapped.level}};
  }
  if (mapped.budget_tokens < 0) return nullptr;
  return {{"thinkingBudget", mapped.budget_tokens}};
}

// The request for the toolkit: the model prefixed, and a Gemini generation
// configuration in Config. A request with nothing to fold in goes on as it
// is (its own Config included).
Request WithGoogleAIParams(const Request& request) {
  Request out = request;
  if (!out.model.empty() && !out.model.starts_with(kModelPrefix)) out.model = std::string(kModelPrefix) + out.model;
  const RequestOptions& o = request.options;
  nlohmann::json config = nlohmann::json::object();
  // Passed on every request, so a caller's output limit holds.
  if (o.max_tokens > 0) config["maxOutputTokens"] = o.max_tokens;
  if (o.temperature > 0) config["temperature"] = o.temperature;
  if (!o.stop_sequences.empty()) config["stopSequences"] = o.stop_sequences;
  if (nlohmann::json thinking = ThinkingConfig(out, out.model); !thinking.is_null()) {
    config["thinkingConfig"] = std::move(thinking);
  }
  if (!config.empty()) out.config = std::move(config);
  return out;
}

}  // namespace

Client::Client(GenerateOptions options) : ToolkitClient(std::make_unique<GeneratePlugin>(std::move(options))) {}

Request Client::Prepare(const Request& request) const { return WithGoogleAIParams(request); }

Result<std::unique_ptr<Client>> New(const Context& /*ctx*/, const ClientConfig* config) {
  std::string key = config != nullptr ? config->api_key : "";
  if (key.empty()) key = Getenv(kAPIKeyEnv);
  if (key.empty()) key = Getenv(kGoogleAPIKeyEnv);
  if (key.empty()) {
    return Fail(KindError(kErrInvalidRequest,
                          "gemini requires API key (config.APIKey or GEMINI_API_KEY or GOOGLE_API_KEY)"));
  }
  GenerateOptions options{.api_key = std::move(key)};
  if (config != nullptr) {
    if (!config->base_url.empty()) options.base_url = config->base_url;
    options.http = config->http;
  }
  return std::make_unique<Client>(std::move(options));
}

}  // namespace ostrel::llm::providers::gemini
