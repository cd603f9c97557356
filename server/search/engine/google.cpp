/*
 * Turns a search request into a Custom Search API call and the JSON answer into results and
 * citations. Search builds the URL with QueryParams and runs up to three attempts through core_;
 * Classify gives each failure its error kind, including an error record inside a 200 answer. Only
 * the final outcome of the attempts is recorded in core_'s health, after which the items are
 * decoded and their text cleaned. The count of the day's requests is reset from Health, under
 * day_mu_, when it is asked for on a later day.
 */
#include "server/search/engine/google.h"

#include <cctype>
#include <ctime>

#include <nlohmann/json.hpp>

#include "lib/runtime/gotext.h"

namespace ostrel::search::engine {
namespace {

using json = nlohmann::json;
using Steady = std::chrono::steady_clock;


// Midnight of the local calendar day that holds `t`.
TimePoint StartOfDay(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // -1 makes mktime work out whether daylight saving holds at midnight. The flag from localtime_r
  // describes `t`: on a day the clocks go forward at 2:00, noon has it set and midnight does not,
  // and keeping it would shift the result by an hour.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// An RFC 3339 date-time ("2024-05-01T10:00:00Z", "...+02:00", fractions
// allowed), or nullopt, also for a time the clock can't hold (a page that
// says it was published in 4048).
std::optional<TimePoint> ParseRFC3339(const std::string& s) {
  // The leading :: picks the library's function; an unqualified name would find this one and
  // recurse.
  Result<std::chrono::system_clock::time_point> t = ::ostrel::ParseRFC3339(s);
  if (!t) return std::nullopt;
  return std::chrono::time_point_cast<TimePoint::duration>(*t);
}

// True when at least one entry carries one of the reasons. Entries of an unexpected shape are
// passed over rather than thrown on, since this runs while an error is being classified.
bool HasReason(const json& record, std::initializer_list<std::string_view> reasons) {
  auto es = record.find("errors");
  if (es == record.end() || !es->is_array()) return false;
  for (const json& e : *es) {
    if (!e.is_object()) continue;
    const std::string r = LenientString(e, "reason");
    for (std::string_view want : reasons) {
      if (r == want) return true;
    }
  }
  return false;
}

}  // namespace

// core_ receives a copy of the key, as api_key_ takes the string itself by move. Any safe_search
// text other than "active" becomes "off".
Google::Google(std::string api_key, std::string search_engine_id, log::Logger logger,
               GoogleOptions options)
    : core_(std::string(kEngineGoogle), api_key, std::move(logger), options.client),
      api_key_(std::move(api_key)),
      cx_(std::move(search_engine_id)),
      safe_search_(options.safe_search == "active" ? "active" : "off"),
      daily_reset_(StartOfDay(options.client.clock->Now())) {}

EngineCapabilities Google::Capabilities() const {
  return {.supports_summary = false,
          .supports_full_content = false,
          .supports_recency = true,
          .supports_deep_search = false,
          .supports_domain_limit = true,
          .max_results = 10};
}

EngineHealth Google::Health(const Context&) {
  const TimePoint now = core_.options().clock->Now();
  {
    std::lock_guard lock(day_mu_);
    // Nothing resets the count at midnight itself; the first call more than 24 hours after
    // daily_reset_ does. Taking the start of the current day, not adding 24 hours, catches up
    // after several idle days in one step.
    if (now > daily_reset_ + std::chrono::hours(24)) {
      core_.ResetRequestsToday();
      daily_reset_ = StartOfDay(now);
    }
  }
  return core_.Health();
}

// Two or more wanted domains go into the text, as in "q (site:a.com OR site:b.com)", while a
// single one uses the siteSearch parameter. A single exclusion may use that parameter too, unless
// a single wanted domain has already taken it; then it becomes " -site:d" in the text.
std::map<std::string, std::string> Google::QueryParams(const SearchRequest& req) const {
  std::string q = req.query;
  if (req.domain_filter.size() >= 2) {
    q += " (";
    for (size_t i = 0; i < req.domain_filter.size(); ++i) {
      if (i > 0) q += " OR ";
      q += "site:" + req.domain_filter[i];
    }
    q += ")";
  }
  std::map<std::string, std::string> p{{"key", api_key_}, {"cx", cx_}};
  if (req.domain_filter.size() == 1) {
    p["siteSearch"] = req.domain_filter[0];
    p["siteSearchFilter"] = "i";
  }
  if (req.domain_exclude.size() == 1 && req.domain_filter.size() != 1) {
    p["siteSearch"] = req.domain_exclude[0];
    p["siteSearchFilter"] = "e";
  } else if (!req.domain_exclude.empty()) {
    // One site restriction per request: an exclusion beside an inclusion, or
    // several exclusions, go into the query text.
    for (const std::string& d : req.domain_exclude) q += " -site:" + d;
  }
  // Set only now, because the domain rules above may still have added to `q`.
  p["q"] = q;
  // A count outside 1 to 10 is replaced, not clamped to the nearer end: 0 and 50 both ask for 10,
  // but so does -3.
  p["num"] = std::to_string(req.max_results >= 1 && req.max_results <= 10 ? req.max_results : 10);
  if (!safe_search_.empty()) p["safe"] = safe_search_;
  if (!req.language.empty()) p["lr"] = "lang_" + req.language;
  if (!req.country.empty()) p["gl"] = req.country;
  const std::string& r = req.recency;
  // An hour is widened to a day, so results for it can be up to a day old.
  if (r == kRecencyDay || r == kRecencyHour) p["dateRestrict"] = "d1";
  if (r == kRecencyWeek) p["dateRestrict"] = "w1";
  if (r == kRecencyMonth) p["dateRestrict"] = "m1";
  return p;
}

// One pass from left to right, in which replaced text is not looked at again: "&amp;lt;" gives "&"
// and then copies "lt;", ending as "&lt;" and not "<". The ends are trimmed last, so spaces made
// from "&nbsp;" or "<br>" go as well.
std::string Google::CleanHTMLEntities(std::string_view s) {
  constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"},
      {"&nbsp;", " "}, {"<b>", ""}, {"</b>", ""}, {"<br>", " "}, {"\n", " "}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool replaced = false;
    for (const auto& [from, to] : kTable) {
      if (s.substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(s[i++]);
  }
  const size_t b = out.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  const size_t e = out.find_last_not_of(" \t\r\n\v\f");
  return out.substr(b, e - b + 1);
}

namespace {

// The error record of an answer: its "error" member, or nullptr.
const json* ErrorRecord(const json& j) {
  if (!j.is_object()) return nullptr;
  auto e = j.find("error");
  return e != j.end() && e->is_object() ? &*e : nullptr;
}

}  // namespace

Error Google::Classify(int status, const std::string& body) {
  // An unusable body becomes a JSON null, for which ErrorRecord returns nullptr. `record` points
  // into `j`, so `j` has to stay alive to the end of the method.
  const json j = core_.ParseAnswer(body).value_or(nullptr);
  const json* record = ErrorRecord(j);
  auto api_error = [&](const json& rec) -> Error {
    const auto code_it = rec.find("code");
    const int code = code_it != rec.end() && code_it->is_number_integer() ? code_it->get<int>() : 0;
    core_.log().Debug("Google API error",
                      {{"code", code}, {"status", LenientString(rec, "status")}, {"message", core_.Mask(LenientString(rec, "message"))}});
    // The record's own code is judged before its reasons, and the first reason that is known
    // decides. A record with code 400 and reason "keyInvalid" thus ends as kErrAuthFailed.
    if (code == 401 || code == 403) return kErrAuthFailed;
    if (code == 429) {
      core_.MarkRateLimited();
      return kErrRateLimited;
    }
    if (auto es = rec.find("errors"); es != rec.end() && es->is_array()) {
      for (const json& e : *es) {
        if (!e.is_object()) continue;
        const std::string r = LenientString(e, "reason");
        if (r == "dailyLimitExceeded" || r == "quotaExceeded") return kErrRateLimited;
        if (r == "keyInvalid" || r == "accessNotConfigured") return kErrAuthFailed;
      }
    }
    return Error::FromSentinel(kErrEngineUnavailable,
                               std::string(kErrEngineUnavailable.text()) + ": " + LenientString(rec, "message"));
  };
  switch (status) {
    case 200:
      // Status 200 may be passed only with a body that holds an error record, as Search does after
      // checking the same text; `record` is not null then.
      return api_error(*record);
    case 400:
      if (record != nullptr) {
        Error e = api_error(*record);
        // The caller's own mistake: not retried, not counted.
        if (Is(e, kErrEngineUnavailable)) return BadRequest(e.message());
        return e;
      }
      return BadRequest(std::string(kErrEngineUnavailable.text()) + ": bad request");
    case 401:
      return kErrAuthFailed;
    case 403:
      // The reasons are read here and not through api_error, which would take a code of 403 for an
      // authentication failure before it looked at them.
      if (record != nullptr &&
          HasReason(*record, {"dailyLimitExceeded", "quotaExceeded", "rateLimitExceeded"})) {
        core_.MarkRateLimited();
        return kErrRateLimited;
      }
      return kErrAuthFailed;
    case 429:
      core_.MarkRateLimited();
      return kErrRateLimited;
    case 502:
    case 503:
    case 504:
      return kErrEngineUnavailable;
    default:
      if (record != nullptr) {
        return Error::FromSentinel(kErrEngineUnavailable, std::string(kErrEngineUnavailable.text()) +
                                                              ": " + LenientString(*record, "message"));
      }
      return Error::FromSentinel(kErrEngineUnavailable, std::string(kErrEngineUnavailable.text()) +
                                                            ": status " + std::to_string(status));
  }
}

Result<SearchResponse> Google::Search(const Context& ctx, const SearchRequest& req) {
  // The steady clock keeps the duration right when the system time is changed. It covers all
  // attempts and the waits between them.
  const Steady::time_point start = Steady::now();
  // Both checks return before anything is sent and leave the health record alone.
  if (req.query.empty()) return Fail(kErrEmptyQuery);
  if (cx_.empty()) {
    return Fail(Error::FromSentinel(
        kErrEngineConfig, std::string(kErrEngineConfig.text()) + ": search engine ID (cx) is required"));
  }
  http::Request request{.method = "GET", .url = core_.options().base_url + "/customsearch/v1?" +
                                                EncodeQuery(QueryParams(req))};
  request.headers.Set("Accept", "application/json");
  const StatusClassifier classify = [this](int s, const std::string& b) { return Classify(s, b); };
  Result<json> answer = core_.Attempts<json>(ctx, "retrying request", [&]() -> Result<json> {
    Result<std::string> text =
        core_.Exchange(ctx, request, "Google Custom Search API error response", classify);
    if (!text) return Fail(text.error());
    Result<json> j = core_.ParseAnswer(*text);
    // The check sits inside the attempt so that an error record in a 200 answer can be retried
    // like a failed status. Exchange masks only the errors it returns itself, so this one is
    // masked here.
    if (j && ErrorRecord(*j) != nullptr) return Fail(core_.Mask(classify(200, *text)));
    return j;
  });
  if (!answer) {
    // A search given up by its caller says nothing about the provider.
    if (!ctx.Done()) core_.RecordError(answer.error());
    return Fail(answer.error());
  }
  // The provider has answered by now, so a DecodeError below fails the search but is not counted
  // against health.
  core_.RecordSuccess();

  SearchResponse out;
  out.engine = std::string(kEngineGoogle);
  out.query = req.query;
  // The usage is one call at a fixed price, however many attempts were made.
  out.usage = {.search_calls = 1, .est_cost_usd = 0.005};
  // The readers throw on a member of the wrong type; one such item fails the whole search, and the
  // results gathered so far are dropped.
  try {
    const std::vector<const json*> items = ObjectsOf(*answer, "items");
    for (size_t i = 0; i < items.size(); ++i) {
      const json& it = *items[i];
      SearchResult r{.title = CleanHTMLEntities(StringMember(it, "title")), .url = StringMember(it, "link"),
                     .snippet = CleanHTMLEntities(StringMember(it, "snippet"))};
      r.domain = StringMember(it, "displayLink");
      // The score follows the rank alone: 1 for the first item, 0.95 for the second, 0.55 for the
      // tenth.
      r.score = 1 - 0.05 * static_cast<double>(i);
      r.source = std::string(kEngineGoogle);
      // The page's own metadata is free-form: what is not a date text is skipped.
      if (auto pm = it.find("pagemap"); pm != it.end() && pm->is_object()) {
        if (auto mt = pm->find("metatags"); mt != pm->end() && mt->is_array() && !mt->empty() &&
                                            (*mt)[0].is_object()) {
          // The order is the preference. A date that does not parse falls through to the next key,
          // and with none left published_at stays unset.
          for (const char* key : {"article:published_time", "og:updated_time", "datePublished"}) {
            const std::string v = LenientString((*mt)[0], key);
            if (v.empty()) continue;
            if (auto t = ParseRFC3339(v)) {
              r.published_at = t;
              break;
            }
          }
        }
      }
      // The citation copies the URL and title before `r` is moved away on the next line. Its index
      // counts from 1.
      out.citations.push_back({.index = static_cast<int>(i) + 1, .url = r.url, .title = r.title});
      out.results.push_back(std::move(r));
    }
    if (const json* sp = ObjectMember(*answer, "spelling")) {
      if (const std::string c = StringMember(*sp, "correctedQuery"); !c.empty()) out.summary = "Did you mean: " + c;
    }
  } catch (const DecodeError& e) {
    return Fail(Wrap(Error(e.what()), "parse response"));
  }
  out.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
  return out;
}

}  // namespace ostrel::search::engine
