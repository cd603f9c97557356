/*
 * Builds the search settings from stored text and checks the finished result. LoadConfig starts
 * from the defaults and overwrites a field only when its setting holds something usable, so a bad
 * number never stops loading. The small parsers return nullopt for text they cannot read whole,
 * and that is what leaves a default in place. LoadConfig does not call Validate: a negative budget
 * or an unknown engine name gets into the Config, and it takes a separate call to Validate to
 * report it.
 */
#include "server/search/config.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "lib/runtime/gotext.h"

namespace ostrel::search {
namespace {

// A decimal floating-point number making up the whole text, as Go's
// ParseFloat reads one (an optional sign, exponent form allowed). Infinities
// and NaN are refused: a budget of either would disable every limit.
std::optional<double> ParseFloat(std::string_view s) {
  // from_chars reads a leading minus but not a leading plus, so one plus is removed first; "+0.25"
  // then reads as 0.25.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Each test catches a different failure: ec a text with no number or one out of range, end a
  // number with something after it ("0.5x" stops at the x), and isfinite the words "inf" and
  // "nan", which from_chars accepts.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A base-10 integer making up the whole text, with an optional sign.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow sets ec, so a number too large for 64 bits is refused rather than clamped. "12.5" is
  // refused too, because reading stops at the dot.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The secret under `key`, else the one under the older `legacy` name.
std::string SecretOf(const SettingsReader& settings, std::string_view key,
                     std::string_view legacy) {
  std::string v = settings.GetSecret(key);
  // A key that is present but blank counts as unset here, so blanking the newer key brings the
  // older one back into use.
  if (v.empty()) v = settings.GetSecret(legacy);
  return v;
}

// Writes `field` only for a number above zero and otherwise leaves it alone, so the caller must
// have put the fallback there beforehand. With a field of 50, "-3" and "fast" both keep 50.
void PositiveInt(const SettingsReader& settings, std::string_view key, int64_t& field) {
  std::optional<int64_t> v = ParseInt(settings.GetString(key));
  if (v && *v > 0) field = *v;
}

}  // namespace

std::vector<std::string> Config::AvailableEngines() const {
  std::vector<std::string> names;
  if (HasPerplexity()) names.emplace_back(kEnginePerplexity);
  if (HasBrave()) names.emplace_back(kEngineBrave);
  if (HasGoogle()) names.emplace_back(kEngineGoogle);
  return names;
}

Config DefaultConfig() { return Config{}; }

// Runs through every rule without stopping at the first failure. The order of the checks is the
// order of the messages, and the tests compare the whole text, so moving a check changes the
// result.
Status Validate(const Config& c) {
  std::vector<Error> failures;
  auto fail = [&](std::string message) { failures.emplace_back(std::move(message)); };
  if (c.perplexity_rpm < 0) fail("PerplexityRPM must be non-negative");
  if (c.brave_rps < 0) fail("BraveRPS must be non-negative");
  if (c.google_rpd < 0) fail("GoogleRPD must be non-negative");
  if (c.max_budget_usd < 0) fail("MaxBudgetUSD must be non-negative");
  if (c.max_cost_per_call_usd < 0) fail("MaxCostPerCallUSD must be non-negative");
  if (c.budget_warning_pct < 0 || c.budget_warning_pct > 1) {
    fail("BudgetWarningPct must be between 0 and 1");
  }
  const std::string& period = c.budget_period;
  // An empty period passes; PeriodLength in the cost tracker counts it as monthly.
  if (!period.empty() && period != "daily" && period != "weekly" && period != "monthly") {
    fail("BudgetPeriod must be 'daily', 'weekly', or 'monthly', got " + Quote(period));
  }
  if (c.search_timeout < std::chrono::nanoseconds::zero()) {
    fail("SearchTimeout must be non-negative");
  }
  if (c.research_timeout < std::chrono::nanoseconds::zero()) {
    fail("ResearchTimeout must be non-negative");
  }
  if (c.deep_research_max_rounds < 0) fail("DeepResearchMaxRounds must be non-negative");
  if (c.deep_research_max_sources < 0) fail("DeepResearchMaxSources must be non-negative");
  const std::string& safe = c.google_safe_search;
  if (!safe.empty() && safe != "active" && safe != "off") {
    fail("GoogleSafeSearch must be 'active' or 'off', got " + Quote(safe));
  }
  if (c.max_query_length < 0) fail("MaxQueryLength must be non-negative");
  // With caching off the lifetime is not judged, so a leftover negative value does not make the
  // settings invalid.
  if (c.cache_enabled && c.cache_ttl < std::chrono::nanoseconds::zero()) {
    fail("CacheTTL must be non-negative when caching is enabled");
  }
  const std::string& engine = c.default_engine;
  if (engine != "auto" && engine != kEnginePerplexity && engine != kEngineBrave &&
      engine != kEngineGoogle && !engine.empty()) {
    fail("DefaultEngine must be 'auto', 'perplexity', 'brave', or 'google', got " + Quote(engine));
  }
  // A single failure is returned as it is; Join is used only for two or more.
  if (failures.empty()) return OkStatus();
  if (failures.size() == 1) return Fail(std::move(failures.front()));
  return Fail(Error::Join(std::move(failures)));
}

Config LoadConfig(const SettingsReader& settings) {
  Config c = DefaultConfig();
  c.perplexity_api_key =
      SecretOf(settings, "search.perplexity.api_key", "search.perplexity_api_key");
  c.brave_api_key = SecretOf(settings, "search.brave.api_key", "search.brave_api_key");
  c.google_api_key = SecretOf(settings, "search.google.api_key", "search.google_api_key");
  c.google_search_engine_id =
      SecretOf(settings, "search.google.engine_id", "search.google_engine_id");

  // The name is stored unchecked, and an unknown one is refused only by Validate. An empty text
  // keeps "auto".
  if (std::string v = settings.GetString("search.default_engine"); !v.empty()) {
    c.default_engine = std::move(v);
  }
  if (std::string v = settings.GetString("search.default_depth"); !v.empty()) {
    c.default_depth = ParseSearchDepth(v);
  }
  if (std::string v = settings.GetString("search.default_recency"); !v.empty()) {
    c.default_recency = ParseRecency(v);
  }
  // Unlike the integer settings below, 0 and negative amounts are taken over here; Validate
  // objects to the negative ones.
  if (auto v = ParseFloat(settings.GetString("search.max_budget_usd"))) c.max_budget_usd = *v;
  if (auto v = ParseFloat(settings.GetString("search.max_cost_per_call_usd"))) {
    c.max_cost_per_call_usd = *v;
  }
  // The second test matters because an empty text would read as false and switch off a cache that
  // is on by default.
  if (settings.Has("search.cache.enabled") && !settings.GetString("search.cache.enabled").empty()) {
    c.cache_enabled = settings.GetBool("search.cache.enabled");
  }
  // Zero stands for "no usable value", since PositiveInt never writes a zero.
  int64_t ttl_hours = 0;
  PositiveInt(settings, "search.cache.ttl_hours", ttl_hours);
  // Beyond this many hours the lifetime no longer fits a duration.
  constexpr int64_t kMaxTTLHours = 2'562'047;
  // A duration here is a 64-bit count of nanoseconds, at most about 9.22e18, and an hour is 3.6e12
  // of them, which gives 2,562,047 whole hours. A larger setting keeps the default of 24 hours
  // instead of overflowing in the conversion.
  if (ttl_hours > 0 && ttl_hours <= kMaxTTLHours) c.cache_ttl = std::chrono::hours(ttl_hours);
  PositiveInt(settings, "search.perplexity.rpm", c.perplexity_rpm);
  PositiveInt(settings, "search.brave.rps", c.brave_rps);
  PositiveInt(settings, "search.google.rpd", c.google_rpd);
  return c;
}

}  // namespace ostrel::search
