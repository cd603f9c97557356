/*
 * Sends a search request as a GET to one of two Brave endpoints and turns the JSON answer into
 * results and citations. Search chooses the endpoint from the request's recency and the shared
 * atomic use_llm_context_, and reports the final outcome to ClientCore once, however many attempts
 * were made. Both paths build on CommonParams and go through Fetch, where ClientCore runs the
 * attempts and Classify names the error behind a failed status. A member of the wrong JSON type
 * ends the search as a parse error instead of giving partial results.
 */
#include "server/search/engine/brave.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace ostrel::search::engine {
namespace {

using json = nlohmann::json;
using Steady = std::chrono::steady_clock;

// Anything below 1 means "not set" and asks for 10; larger counts are capped at 20, the maximum
// Capabilities reports. So -1 gives 10, 7 stays 7 and 50 gives 20.
int Count(int max_results) { return max_results < 1 ? 10 : std::min(max_results, 20); }

std::map<std::string, std::string> CommonParams(const SearchRequest& req) {
  std::map<std::string, std::string> p{{"q", Brave::BuildQuery(req)},
                                       {"count", std::to_string(Count(req.max_results))}};
  if (!req.language.empty()) p["search_lang"] = req.language;
  if (!req.country.empty()) p["country"] = req.country;
  return p;
}

// Measured on the steady clock, so an adjustment of the wall clock cannot make a duration
// negative. Part milliseconds are dropped.
int64_t SinceMs(Steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
}

}  // namespace

// core_ is given api_key before api_key_ moves it away. Members are initialised in the order the
// class declares them, so core_ must stay declared ahead of api_key_, or it would receive a
// moved-from string.
Brave::Brave(std::string api_key, log::Logger logger, BraveOptions options)
    : core_(std::string(kEngineBrave), api_key, std::move(logger), std::move(options.client)),
      api_key_(std::move(api_key)),
      goggles_id_(std::move(options.goggles_id)) {}

// The full-content flag follows use_llm_context_, so the answer can change from true to false
// during the life of one client.
EngineCapabilities Brave::Capabilities() const {
  return {.supports_summary = true,
          .supports_full_content = use_llm_context_.load(),
          .supports_recency = true,
          .supports_deep_search = false,
          .supports_domain_limit = true,
          .max_results = 20};
}

EngineHealth Brave::Health(const Context&) { return core_.Health(); }

std::string Brave::BuildQuery(const SearchRequest& req) {
  std::string q = req.query;
  if (!req.domain_filter.empty()) {
    q += " (";
    for (size_t i = 0; i < req.domain_filter.size(); ++i) {
      if (i > 0) q += " OR ";
      q += "site:" + req.domain_filter[i];
    }
    q += ")";
  }
  for (const std::string& d : req.domain_exclude) q += " -site:" + d;
  return q;
}

// Works on a trimmed, lower-case copy, and a unit matches as a prefix: "2 Days ago" reads as 2 and
// "day", which is 48 hours back. A month counts as 30 days and a year as 365, so "5 months ago" is
// 150 days.
std::optional<TimePoint> Brave::ParseAge(std::string_view age, TimePoint now) {
  std::string s;
  while (!age.empty() && std::isspace(static_cast<unsigned char>(age.front()))) age.remove_prefix(1);
  while (!age.empty() && std::isspace(static_cast<unsigned char>(age.back()))) age.remove_suffix(1);
  for (char c : age) s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // An integer, at least one space, then the unit word; anything may follow.
  size_t i = 0;
  // True for either sign, and used only to step over it. The sign stays in the text given to
  // stoll, so "-2 days" becomes -2 and names a time 48 hours ahead of now.
  const bool neg = i < s.size() && (s[i] == '-' || s[i] == '+');
  if (neg) ++i;
  const size_t digits = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  if (i == digits) return std::nullopt;
  int64_t n = 0;
  // The text is known to be digits by now, but stoll still throws when the count does not fit, as
  // with twenty nines.
  try {
    n = std::stoll(s.substr(0, i));
  } catch (...) {
    return std::nullopt;
  }
  const size_t spaces = i;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  if (i == spaces) return std::nullopt;
  const std::string_view rest = std::string_view(s).substr(i);
  using std::chrono::hours;
  const std::pair<std::string_view, hours> units[] = {
      {"hour", hours(1)}, {"day", hours(24)}, {"week", hours(24 * 7)},
      {"month", hours(24 * 30)}, {"year", hours(24 * 365)}};
  for (const auto& [word, unit] : units) {
    if (!rest.starts_with(word)) continue;
    // An age whose date the clock cannot hold (before 1678 or after 2262)
    // names no date.
    int64_t back = 0;
    // Catches counts that fit until multiplied by the unit. The largest int64 count of hours
    // passes here, as its factor is 1, and is refused by the range test below.
    if (__builtin_mul_overflow(n, unit.count(), &back)) return std::nullopt;
    using std::chrono::duration_cast;
    // now is split into whole hours and a rest, which is added back on return. At 12:30, "3 hours
    // ago" goes from hour 12 to hour 9 and regains the 30 minutes.
    const int64_t now_h = duration_cast<hours>(now.time_since_epoch()).count();
    // The rest added on return is less than an hour in either direction, so one hour is kept free
    // at both ends of the range and that addition cannot overflow.
    const int64_t min_h = duration_cast<hours>(TimePoint::min().time_since_epoch()).count() + 1;
    const int64_t max_h = duration_cast<hours>(TimePoint::max().time_since_epoch()).count() - 1;
    int64_t at_h = 0;
    if (__builtin_sub_overflow(now_h, back, &at_h) || at_h < min_h || at_h > max_h) return std::nullopt;
    // Counted in hours from 1970: the count of nanoseconds in `back` alone
    // can overflow where the date it leads to does not.
    return TimePoint(hours(at_h)) + (now.time_since_epoch() - hours(now_h));
  }
  return std::nullopt;
}

// A body that does not parse becomes null JSON, leaves all four texts empty, and the error then
// rests on the status alone.
Error Brave::Classify(int status, const std::string& body) {
  const json j = core_.ParseAnswer(body).value_or(nullptr);
  std::string code, detail, message, top_detail;
  if (j.is_object()) {
    if (auto e = j.find("error"); e != j.end() && e->is_object()) {
      code = LenientString(*e, "code");
      detail = LenientString(*e, "detail");
    }
    message = LenientString(j, "message");
    top_detail = LenientString(j, "detail");
  }
  // Tested before the status, whatever that is: Search recognises this sentinel and falls back to
  // the web endpoint on it.
  if (code == "OPTION_NOT_IN_PLAN") {
    return Error::FromSentinel(kErrFeatureNotInPlan,
                               std::string(kErrFeatureNotInPlan.text()) + ": " + detail);
  }
  // The nested error detail wins over the top-level message. The top-level detail counts only for
  // a 400 with neither, so {"detail":"top"} gives "top" there and is ignored for other statuses.
  std::string provider = !detail.empty() ? detail : message;
  if (status == 400 && provider.empty()) provider = top_detail;
  return core_.MapStatus(status, provider);
}

Result<SearchResponse> Brave::Search(const Context& ctx, const SearchRequest& req) {
  Steady::time_point start = Steady::now();
  // Returns before anything is recorded, so an empty query leaves the engine's health as it was.
  if (req.query.empty()) return Fail(kErrEmptyQuery);
  Result<SearchResponse> out;
  if (use_llm_context_.load() && req.recency.empty()) {
    out = SearchLLMContext(ctx, req);
    if (!out && Is(out.error(), kErrFeatureNotInPlan)) {
      core_.log().Info("LLM Context not available, falling back to Web Search");
      // Nothing here sets the flag back to true. A concurrent search that has already read true
      // still sends its own first request and falls back by itself.
      use_llm_context_.store(false);
      // The clock restarts so that duration_ms covers the web search alone. The plan error is
      // overwritten by the new outcome and never reaches RecordError.
      start = Steady::now();
      out = SearchWeb(ctx, req);
    }
  } else {
    out = SearchWeb(ctx, req);
  }
  if (!out) {
    core_.RecordError(out.error());
    return out;
  }
  core_.RecordSuccess();
  out->duration_ms = SinceMs(start);
  return out;
}

namespace {

http::Request BraveRequest(const ClientCore& core, const std::string& key, std::string_view path,
                           const std::map<std::string, std::string>& params) {
  http::Request r{.method = "GET", .url = core.options().base_url + std::string(path) + "?" + EncodeQuery(params)};
  r.headers.Set("Accept", "application/json");
  r.headers.Set("X-Subscription-Token", key);
  return r;
}

// Adds the hit at `index` of an answer to `out`: as a result of this engine,
// and as the citation numbered index + 1.
void AddHit(SearchResponse& out, SearchResult r, size_t index) {
  r.source = std::string(kEngineBrave);
  // The citation copies url and title, so it must be made before r is moved into the results.
  out.citations.push_back({.index = static_cast<int>(index) + 1, .url = r.url, .title = r.title});
  out.results.push_back(std::move(r));
}

SearchResponse Base(const SearchRequest& req) {
  SearchResponse r;
  r.engine = std::string(kEngineBrave);
  r.query = req.query;
  // A fixed estimate for one search; retries inside Fetch do not raise it.
  r.usage = {.search_calls = 1, .est_cost_usd = 0.005};
  return r;
}

}  // namespace

Result<nlohmann::json> Brave::Fetch(const Context& ctx, std::string_view path,
                                    const std::map<std::string, std::string>& params,
                                    std::string_view retry_message) {
  const http::Request request = BraveRequest(core_, api_key_, path, params);
  const StatusClassifier classify = [this](int s, const std::string& b) { return Classify(s, b); };
  // Parsing happens inside the attempt, so an unreadable body is that attempt's failure just as a
  // failed exchange is. The request is built once and sent unchanged by each attempt.
  return core_.Attempts<json>(ctx, retry_message, [&]() -> Result<json> {
    Result<std::string> body = core_.Exchange(ctx, request, "Brave API error response", classify);
    if (!body) return Fail(body.error());
    return core_.ParseAnswer(*body);
  });
}

Result<SearchResponse> Brave::SearchLLMContext(const Context& ctx, const SearchRequest& req) {
  std::map<std::string, std::string> params = CommonParams(req);
  if (!goggles_id_.empty()) params["goggles"] = goggles_id_;
  Result<json> answer = Fetch(ctx, "/res/v1/llm/context", params, "retrying LLM context request");
  if (!answer) return Fail(answer.error());
  const TimePoint now = core_.options().clock->Now();
  SearchResponse out = Base(req);
  try {
    out.summary = StringMember(*answer, "summary");
    // The pointers lead into *answer, which must stay alive and unmodified until the loop is done.
    const std::vector<const json*> hits = ObjectsOf(*answer, "results");
    for (size_t i = 0; i < hits.size(); ++i) {
      const json& h = *hits[i];
      SearchResult r{.title = StringMember(h, "title"), .url = StringMember(h, "url"),
                     .snippet = StringMember(h, "snippet"), .content = StringMember(h, "content")};
      r.domain = ExtractHost(r.url);
      const auto rel = h.find("relevance");
      const double relevance = rel != h.end() && rel->is_number() ? rel->get<double>() : 0;
      // A relevance that is missing, not a number or zero gives way to a score by rank: index 0
      // gets 1, index 1 gets 0.95, and index 19, the last of a full 20, gets 0.05.
      r.score = relevance != 0 ? relevance : 1 - 0.05 * static_cast<double>(i);
      if (const std::string age = StringMember(h, "age"); !age.empty()) r.published_at = ParseAge(age, now);
      AddHit(out, std::move(r), i);
    }
  } catch (const DecodeError& e) {
    return Fail(Wrap(Error(e.what()), "parse response"));
  }
  return out;
}

Result<SearchResponse> Brave::SearchWeb(const Context& ctx, const SearchRequest& req) {
  std::map<std::string, std::string> params = CommonParams(req);
  params["text_decorations"] = "false";
  if (!req.recency.empty()) {
    const std::string& r = req.recency;
    // "hour" shares the one-day filter "pd". A recency outside these four, such as "any", still
    // uses this endpoint but sends an empty freshness.
    params["freshness"] = r == "day" || r == "hour" ? "pd" : r == "week" ? "pw" : r == "month" ? "pm" : "";
  }
  if (!goggles_id_.empty()) params["goggles_id"] = goggles_id_;
  Result<json> answer = Fetch(ctx, "/res/v1/web/search", params, "retrying web search request");
  if (!answer) return Fail(answer.error());
  const TimePoint now = core_.options().clock->Now();
  SearchResponse out = Base(req);
  try {
    std::vector<const json*> hits;
    // Without a "web" object hits stays empty, and the search succeeds with no results.
    if (const json* web = ObjectMember(*answer, "web")) hits = ObjectsOf(*web, "results");
    for (size_t i = 0; i < hits.size(); ++i) {
      const json& h = *hits[i];
      SearchResult r{.title = StringMember(h, "title"), .url = StringMember(h, "url"),
                     .snippet = StringMember(h, "description")};
      r.score = 1 - 0.05 * static_cast<double>(i);
      // The host name in meta_url takes precedence; the address is consulted only when that object
      // is absent.
      if (const json* meta = ObjectMember(h, "meta_url")) {
        r.domain = StringMember(*meta, "hostname");
      } else {
        r.domain = ExtractHost(r.url);
      }
      if (const std::string age = StringMember(h, "page_age"); !age.empty()) r.published_at = ParseAge(age, now);
      AddHit(out, std::move(r), i);
    }
  } catch (const DecodeError& e) {
    return Fail(Wrap(Error(e.what()), "parse response"));
  }
  return out;
}

}  // namespace ostrel::search::engine
