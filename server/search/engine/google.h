#pragma once

// Google is the "google" search engine, a client of the Google Custom Search
// JSON API: a programmable search engine named by its identifier ("cx")
// answers at most 10 results per request. One allowed domain becomes a site
// restriction, several become operators in the query text; the API's error
// record and its reasons map onto the search error kinds; titles and
// snippets lose their HTML entities; the successful requests are counted per
// local day.
//
// The API key travels in the request address; errors and logs never show it
// (ClientCore masks it).
//
// Thread contract: safe from any thread (see ClientCore).

#include <mutex>
#include <string>

#include "server/search/engine/common.h"

namespace ostrel::search::engine {

inline constexpr std::string_view kGoogleBaseURL = "https://www.googleapis.com";

struct GoogleOptions {
  // Defaults: base kGoogleBaseURL, 30 s, 2 MiB, 500 ms between attempts.
  ClientOptions client{.base_url = std::string(kGoogleBaseURL)};
  // "off" or "active"; any other value keeps "off".
  std::string safe_search = "off";
};

class Google final : public SearchEngine {
 public:
  Google(std::string api_key, std::string search_engine_id, log::Logger logger,
         GoogleOptions options = {});

  EngineCapabilities Capabilities() const override;
  // Starts the day's request count again once a local midnight has passed.
  EngineHealth Health(const Context& ctx) override;
  std::string Name() const override { return std::string(kEngineGoogle); }
  [[nodiscard]] Result<SearchResponse> Search(const Context& ctx, const SearchRequest& req) override;

  // The query parameters of `req`, the key and "cx" included.
  std::map<std::string, std::string> QueryParams(const SearchRequest& req) const;
  // Entities and bold or break tags of a provider text replaced in one pass,
  // then trimmed.
  static std::string CleanHTMLEntities(std::string_view s);

 private:
  Error Classify(int status, const std::string& body);

  ClientCore core_;
  std::string api_key_;
  std::string cx_;
  std::string safe_search_;
  std::mutex day_mu_;
  TimePoint daily_reset_;  // guarded by day_mu_
};

}  // namespace ostrel::search::engine
