#pragma once

// The vocabulary of web search: the records that engines, router, cache,
// aggregator and service hand to one another, the interfaces each of them
// implements, the sentinel error kinds, the request validators, the parsing
// of the string kinds, and the cache key and lifetime rule.
//
// Records are plain values; copying one copies everything it holds. The free
// functions are pure and safe from any thread. Implementations of the
// interfaces say their own thread contract; all of them are shared by many
// searches at once.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::search {

using TimePoint = std::chrono::system_clock::time_point;

// String kinds. Comparisons are exact and case-sensitive.
using QueryIntent = std::string;     // what a query is after (kIntent*)
using SearchDepth = std::string;     // "low", "medium", "high"; empty = not stated
using RecencyFilter = std::string;   // "hour", "day", "week", "month"; empty = any time
using ResearchDepth = std::string;   // "quick", "standard", "comprehensive"
using ReportStyle = std::string;     // "brief", "standard", "comprehensive"
using ResponseFormat = std::string;  // free text handed to the engines

inline constexpr std::string_view kIntentFactual = "factual";
inline constexpr std::string_view kIntentNews = "news";
inline constexpr std::string_view kIntentResearch = "research";
inline constexpr std::string_view kIntentComparison = "comparison";
inline constexpr std::string_view kIntentAcademic = "academic";
inline constexpr std::string_view kIntentTechnical = "technical";
inline constexpr std::string_view kIntentLocal = "local";
inline constexpr std::string_view kIntentShopping = "shopping";

inline constexpr std::string_view kDepthLow = "low";
inline constexpr std::string_view kDepthMedium = "medium";
inline constexpr std::string_view kDepthHigh = "high";

inline constexpr std::string_view kRecencyHour = "hour";
inline constexpr std::string_view kRecencyDay = "day";
inline constexpr std::string_view kRecencyWeek = "week";
inline constexpr std::string_view kRecencyMonth = "month";

inline constexpr std::string_view kResearchQuick = "quick";
inline constexpr std::string_view kResearchStandard = "standard";
inline constexpr std::string_view kResearchComprehensive = "comprehensive";

inline constexpr std::string_view kStyleBrief = "brief";
inline constexpr std::string_view kStyleStandard = "standard";
inline constexpr std::string_view kStyleComprehensive = "comprehensive";

// Engine names, as each engine's Name() answers.
inline constexpr std::string_view kEnginePerplexity = "perplexity";
inline constexpr std::string_view kEngineBrave = "brave";
inline constexpr std::string_view kEngineGoogle = "google";

// Sentinel error kinds. Callers recognise them with Is(), through wrapping.
// The router, when no engine is registered.
inline constexpr Sentinel kErrNoEnginesConfigured{"no search engines configured"};
// The Google engine, when its search engine identifier is empty.
inline constexpr Sentinel kErrEngineConfig{"search engine configuration error"};
// An engine, on a rate-limit answer.
inline constexpr Sentinel kErrRateLimited{"search engine rate limited"};
// Counted as retryable by IsRetryable.
inline constexpr Sentinel kErrEngineTimeout{"search engine timeout"};
// An engine, on a rejected key.
inline constexpr Sentinel kErrAuthFailed{"search engine authentication failed"};
// An engine, on server failures.
inline constexpr Sentinel kErrEngineUnavailable{"search engine unavailable"};
// The Brave engine, for a feature the subscription lacks.
inline constexpr Sentinel kErrFeatureNotInPlan{"search engine feature not in subscription"};
// The router when no engine is usable; the service.
inline constexpr Sentinel kErrAllEnginesFailed{"all search engines failed"};
// The service, when the cost tracker refuses a search.
inline constexpr Sentinel kErrBudgetExhausted{"search budget exhausted"};
// An engine, on an empty query.
inline constexpr Sentinel kErrEmptyQuery{"search query is empty"};
// The service, when every chosen engine failed.
inline constexpr Sentinel kErrNoResults{"no search results found"};

// True when `err` is, or wraps, kErrEngineTimeout or kErrEngineUnavailable.
bool IsRetryable(const Error& err);
// False: there is no error to retry.
inline bool IsRetryable(const std::optional<Error>& err) { return err && IsRetryable(*err); }

struct SearchRequest {
  std::string query;
  int max_results = 0;  // engines apply their own limits
  RecencyFilter recency;
  SearchDepth search_depth;
  std::string language;
  std::string country;
  std::vector<std::string> domain_filter;
  std::vector<std::string> domain_exclude;
  ResponseFormat response_format;
  std::map<std::string, std::string> metadata;

  bool operator==(const SearchRequest&) const = default;
};

struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;
  std::string content;  // often empty
  std::optional<TimePoint> published_at;
  double score = 0;  // the engine's relevance; after aggregation the final score
  std::string domain;
  std::string source;  // engine name; after aggregation possibly "a,b"

  bool operator==(const SearchResult&) const = default;
};

struct Citation {
  int index = 0;  // numbered from 1
  std::string url;
  std::string title;
  std::string quote;

  bool operator==(const Citation&) const = default;
};

struct SearchUsage {
  int input_tokens = 0;
  int output_tokens = 0;
  int search_calls = 0;
  double est_cost_usd = 0;

  // The field-wise sum of this usage and `other`.
  SearchUsage Add(const SearchUsage& other) const;
  bool operator==(const SearchUsage&) const = default;
};

struct SearchResponse {
  std::string engine;
  std::string query;
  std::vector<SearchResult> results;
  std::string summary;
  std::vector<Citation> citations;
  SearchUsage usage;
  std::optional<TimePoint> cached_at;  // set only on copies served by the cache
  int64_t duration_ms = 0;
  std::string error;  // error text of a partial answer

  bool operator==(const SearchResponse&) const = default;
};

struct EngineSummary {
  std::string engine;
  std::string summary;

  bool operator==(const EngineSummary&) const = default;
};

struct AggregatedResults {
  std::string query;
  std::vector<SearchResult> results;  // ranked
  std::vector<Citation> citations;
  std::vector<EngineSummary> summaries;
  int total_sources = 0;
  std::vector<std::string> engines_used;  // sorted
  SearchUsage total_usage;
  int64_t duration_ms = 0;

  bool operator==(const AggregatedResults&) const = default;
};

struct EngineCapabilities {
  bool supports_summary = false;
  bool supports_full_content = false;
  bool supports_recency = false;
  bool supports_deep_search = false;
  bool supports_domain_limit = false;
  int max_results = 0;

  bool operator==(const EngineCapabilities&) const = default;
};

// An engine's own bookkeeping. Usable when Healthy and not RateLimited.
struct EngineHealth {
  bool healthy = false;
  TimePoint last_check{};
  std::string last_error;
  int error_count = 0;
  bool rate_limited = false;
  std::optional<TimePoint> rate_limited_at;
  int requests_today = 0;
  double cost_today = 0;

  bool Usable() const { return healthy && !rate_limited; }
  bool operator==(const EngineHealth&) const = default;
};

struct UserSearchPrefs {
  std::string default_engine;
  std::map<std::string, std::string> engine_overrides;  // intent name -> engine name
  SearchDepth preferred_depth;
  RecencyFilter preferred_recency;
  std::vector<std::string> domain_blacklist;
  std::vector<std::string> domain_whitelist;
  std::string language;
  std::string country;
};

struct RoutingRequest {
  std::string query;
  std::optional<UserSearchPrefs> user_prefs;
  std::string explicit_engine;
  QueryIntent query_intent;  // empty: the router classifies
  std::string channel_type;
  std::string session_context;
  SearchDepth search_depth;  // empty: the router chooses
};

class SearchEngine;

struct RoutingDecision {
  std::shared_ptr<SearchEngine> engine;
  int priority = 0;  // 1 = first choice
  SearchDepth search_depth;
  std::string reason;
  bool concurrent = false;  // may run beside the first choice
};

struct CacheStats {
  int entries = 0;
  int64_t hits = 0;
  int64_t misses = 0;
  double hit_rate = 0;
  TimePoint oldest_entry{};  // the zero timestamp when there are no entries
  int64_t size_bytes = 0;

  bool operator==(const CacheStats&) const = default;
};

struct AggregatorConfig {
  double relevance_weight = 0;
  double authority_weight = 0;
  double quality_weight = 0;
  double recency_weight = 0;
  double title_similarity_threshold = 0;
  int max_results_after_dedup = 0;
};

struct ResearchRequest {
  std::string topic;
  std::vector<std::string> sub_questions;
  int max_rounds = 0;   // 0: the depth's plan
  int max_sources = 0;  // 0: the depth's plan
  ResearchDepth depth;
  std::string output_format;  // "chat", "markdown_file", "email" or empty
  std::string output_path;
  RecencyFilter recency;
  std::vector<std::string> focus_areas;
  std::string preferred_engine;
  std::string channel;
};

struct ReportSection {
  std::string title;
  std::string content;
  std::vector<int> citations;  // citation numbers
  double confidence = 0;
};

struct ResearchResult {
  std::string topic;
  std::string report;
  std::string content_type;
  std::vector<Citation> citations;
  std::vector<ReportSection> sections;
  double confidence = 0;
  int total_sources = 0;
  int rounds_used = 0;
  SearchUsage total_usage;
  int64_t duration_ms = 0;
  std::string file_path;
  std::vector<std::string> queries;
};

struct FormattedResult {
  std::string content;
  std::string content_type;
  std::vector<Citation> citations;
  std::string file_path;
  bool truncated = false;
};

// A web-search provider. Implementations are safe from any thread.
class SearchEngine {
 public:
  virtual ~SearchEngine() = default;
  virtual EngineCapabilities Capabilities() const = 0;
  // A copy of the engine's current health record.
  virtual EngineHealth Health(const Context& ctx) = 0;
  // The fixed, unique, lower-case name ("perplexity", "brave", "google").
  virtual std::string Name() const = 0;
  // Runs the query. On success the response's Engine is Name(); a failure
  // is, or wraps, one of the kinds above where one applies.
  [[nodiscard]] virtual Result<SearchResponse> Search(const Context& ctx,
                                                      const SearchRequest& req) = 0;
};

// Chooses the engines of one search. Safe from any thread.
class SearchRouter {
 public:
  virtual ~SearchRouter() = default;
  virtual std::map<std::string, search::EngineHealth> EngineHealth(const Context& ctx) = 0;
  // The chosen engines in priority order. kErrNoEnginesConfigured or
  // kErrAllEnginesFailed when there is none to choose.
  [[nodiscard]] virtual Result<std::vector<RoutingDecision>> Route(const Context& ctx,
                                                                   const RoutingRequest& req) = 0;
};

// Recent engine answers. Implementations keep and hand out copies, so what a
// caller does with a response never changes a stored one. Safe from any
// thread.
class SearchCache {
 public:
  virtual ~SearchCache() = default;
  [[nodiscard]] virtual Status Clear(const Context& ctx) = 0;
  [[nodiscard]] virtual Status Delete(const Context& ctx, std::string_view key) = 0;
  // The stored answer, or nullopt when absent or expired.
  virtual std::optional<SearchResponse> Get(const Context& ctx, std::string_view key) = 0;
  [[nodiscard]] virtual Status Set(const Context& ctx, std::string_view key,
                                   const SearchResponse& response,
                                   std::chrono::nanoseconds lifetime) = 0;
  virtual CacheStats Stats(const Context& ctx) = 0;
};

// Rounds and sources of a research plan: "quick" 2 and 10, "comprehensive"
// 5 and 20, anything else 3 and 15.
struct ResearchPlan {
  int rounds = 0;
  int sources = 0;
  bool operator==(const ResearchPlan&) const = default;
};
ResearchPlan ResearchConfig(std::string_view depth);

// "low" and "high" kept; anything else "medium".
SearchDepth ParseSearchDepth(std::string_view s);
// "hour", "day", "week", "month" kept; anything else ("any" included) empty.
RecencyFilter ParseRecency(std::string_view s);
// "quick" and "comprehensive" kept; anything else "standard".
ResearchDepth ParseResearchDepth(std::string_view s);
// "brief" and "comprehensive" kept; anything else "standard".
ReportStyle ParseReportStyle(std::string_view s);

// Checks a search request against every rule and reports every failure at
// once: one error whose text is the failed rules' messages in check order,
// one per line. A `max_query_length` of 0 or less allows any length.
[[nodiscard]] Status Validate(const SearchRequest& req, int max_query_length);
// The same for a research request.
[[nodiscard]] Status Validate(const ResearchRequest& req);

// The cache key of one engine's answer to `req`: 64 lower-case hex digits
// of a SHA-256 over the engine, the normalised query, depth, recency and the
// sorted domain filter. Requests that differ only in other fields share a key.
std::string GenerateCacheKey(std::string_view engine, const SearchRequest& req);

// `s` with every code point in lower case (full Unicode simple mapping, as
// Go's strings.ToLower); an invalid UTF-8 byte becomes U+FFFD.
std::string LowerUnicode(std::string_view s);

// How long an answer stays cached: "hour" 15 min, "day" 1 h, "week" 6 h,
// "month" and anything else 24 h.
std::chrono::nanoseconds TTLForRecency(std::string_view recency);

}  // namespace ostrel::search
