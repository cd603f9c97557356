#pragma once

// Perplexity is the "perplexity" search engine: one search is one chat
// completion of the Perplexity API, whose "sonar" models search the web and
// answer in prose with citations. The answer gives the summary, the search
// results the provider reports and numbered citations; the token usage gives
// the estimated cost.
//
// Thread contract: safe from any thread (see ClientCore).

#include <string>

#include "server/search/engine/common.h"

namespace ostrel::search::engine {

inline constexpr std::string_view kPerplexityBaseURL = "https://api.perplexity.ai";

// Defaults: base kPerplexityBaseURL, 90 s, 1 MiB, 500 ms between attempts.
inline ClientOptions DefaultPerplexityOptions() {
  return {.base_url = std::string(kPerplexityBaseURL),
          .timeout = std::chrono::seconds(90),
          .max_body_bytes = 1024 * 1024};
}

class Perplexity final : public SearchEngine {
 public:
  Perplexity(std::string api_key, log::Logger logger,
             ClientOptions options = DefaultPerplexityOptions());

  EngineCapabilities Capabilities() const override;
  EngineHealth Health(const Context& /*ctx*/) override { return core_.Health(); }
  std::string Name() const override { return std::string(kEnginePerplexity); }
  [[nodiscard]] Result<SearchResponse> Search(const Context& ctx, const SearchRequest& req) override;

  // US dollars for the tokens under `model`, by its price per million.
  static double EstimateCost(std::string_view model, int prompt_tokens, int completion_tokens);

 private:
  Error Classify(int status, const std::string& body);

  ClientCore core_;
  std::string api_key_;
};

}  // namespace ostrel::search::engine
