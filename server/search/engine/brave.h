#pragma once

// Brave is the "brave" search engine, a client of the Brave Search API. A new
// client asks the LLM-context endpoint (page content and a summary per
// search); requests with a recency filter go to the web-search endpoint, and
// the first answer saying the subscription lacks the LLM-context endpoint
// switches the client to the web endpoint for good.
//
// Thread contract: safe from any thread (see ClientCore).

#include <atomic>
#include <map>
#include <string>
#include <string_view>

#include "server/search/engine/common.h"

namespace ostrel::search::engine {

inline constexpr std::string_view kBraveBaseURL = "https://api.search.brave.com";

struct BraveOptions {
  // Defaults: base kBraveBaseURL, 30 s, 2 MiB, 300 ms between attempts.
  ClientOptions client{.base_url = std::string(kBraveBaseURL), .wait_unit = std::chrono::milliseconds(300)};
  std::string goggles_id;  // sent only when set
};

class Brave final : public SearchEngine {
 public:
  Brave(std::string api_key, log::Logger logger, BraveOptions options = {});

  EngineCapabilities Capabilities() const override;
  EngineHealth Health(const Context& ctx) override;
  std::string Name() const override { return std::string(kEngineBrave); }
  [[nodiscard]] Result<SearchResponse> Search(const Context& ctx, const SearchRequest& req) override;

  // The query text sent: the query, the allowed domains as
  // " (site:a OR site:b)", then " -site:c" per excluded domain.
  static std::string BuildQuery(const SearchRequest& req);
  // Now minus the "<n> hour|day|week|month|year" of an age text; nullopt
  // when the text holds no such count, or when the date it names is beyond
  // what a TimePoint holds (before 1678 or after 2262).
  static std::optional<TimePoint> ParseAge(std::string_view age, TimePoint now);

 private:
  Result<SearchResponse> SearchLLMContext(const Context& ctx, const SearchRequest& req);
  Result<SearchResponse> SearchWeb(const Context& ctx, const SearchRequest& req);
  // GET `path` with `params`, retried as ClientCore retries; the answer's
  // JSON. `retry_message` is logged before each retry.
  Result<nlohmann::json> Fetch(const Context& ctx, std::string_view path,
                               const std::map<std::string, std::string>& params, std::string_view retry_message);
  Error Classify(int status, const std::string& body);

  ClientCore core_;
  std::string api_key_;
  std::string goggles_id_;
  std::atomic<bool> use_llm_context_{true};
};

}  // namespace ostrel::search::engine
