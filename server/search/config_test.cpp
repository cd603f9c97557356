/*
 * Checks the search settings from both ends: what Validate says about a changed Config, and what
 * LoadConfig makes of stored text. The validation cases start from the defaults, change a few
 * fields and compare the complete message, so wording and order are both pinned. The loading cases
 * feed LoadConfig from an in-memory map, once with values it must ignore and once with values it
 * must take.
 */
#include "server/search/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace ostrel::search {
namespace {

using namespace std::chrono_literals;

// Success becomes the empty string, so a case in the table that wants "" is one that must pass
// validation.
std::string Text(const Status& s) { return s ? std::string() : s.error().message(); }

// Settings from a map; every key is plain text, secrets included.
class MapSettings final : public SettingsReader {
 public:
  explicit MapSettings(std::map<std::string, std::string, std::less<>> values)
      : values_(std::move(values)) {}
  bool Has(std::string_view key) const override { return values_.contains(key); }
  std::string GetString(std::string_view key) const override {
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
  }
  // Secrets and ordinary settings share one map, so a test sets an API key like any other entry.
  std::string GetSecret(std::string_view key) const override { return GetString(key); }
  bool GetBool(std::string_view key) const override {
    const std::string v = GetString(key);
    return v == "1" || v == "true" || v == "yes";
  }

 private:
  // The transparent comparator std::less<> lets find and contains take a string_view without first
  // building a std::string.
  std::map<std::string, std::string, std::less<>> values_;
};

TEST(SearchConfigTest, ValidateReportsEveryFailure) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(Config&);
    std::string want;
  };
  // The unknown engine name ends in a double quote on purpose: the expected text shows it escaped,
  // which pins the quoting of the reported value as well as the rule.
  const Case cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"unknown engine", [](Config& c) { c.default_engine = "bing\""; },
       R"(DefaultEngine must be 'auto', 'perplexity', 'brave', or 'google', got "bing\"")"},
      {"empty engine", [](Config& c) { c.default_engine = ""; }, ""},
      {"warning share and safe search",
       [](Config& c) {
         // The two broken fields are checked far apart in Validate, and the expected text has them
         // in check order, joined by one newline.
         c.budget_warning_pct = 1.5;
         c.google_safe_search = "strict";
       },
       "BudgetWarningPct must be between 0 and 1\n"
       "GoogleSafeSearch must be 'active' or 'off', got \"strict\""},
      {"every numeric rule in order",
       [](Config& c) {
         // Breaks twelve rules at once and expects twelve messages. The engine, warning share and
         // safe search keep valid defaults, so they add none.
         c.perplexity_rpm = -1;
         c.brave_rps = -1;
         c.google_rpd = -1;
         c.max_budget_usd = -1;
         c.max_cost_per_call_usd = -1;
         c.budget_period = "yearly";
         c.search_timeout = -1s;
         c.research_timeout = -1s;
         c.deep_research_max_rounds = -1;
         c.deep_research_max_sources = -1;
         c.max_query_length = -1;
         // This is reported because the cache is on by default; the next case sets the same
         // lifetime with the cache off and expects no message.
         c.cache_ttl = -1h;
       },
       "PerplexityRPM must be non-negative\nBraveRPS must be non-negative\n"
       "GoogleRPD must be non-negative\nMaxBudgetUSD must be non-negative\n"
       "MaxCostPerCallUSD must be non-negative\n"
       "BudgetPeriod must be 'daily', 'weekly', or 'monthly', got \"yearly\"\n"
       "SearchTimeout must be non-negative\nResearchTimeout must be non-negative\n"
       "DeepResearchMaxRounds must be non-negative\nDeepResearchMaxSources must be non-negative\n"
       "MaxQueryLength must be non-negative\n"
       "CacheTTL must be non-negative when caching is enabled"},
      {"negative TTL with the cache off",
       [](Config& c) {
         c.cache_enabled = false;
         c.cache_ttl = -1h;
       },
       ""},
  };
  for (const Case& c : cases) {
    // Names the case in any failure message, since all cases share the one EXPECT_EQ below.
    SCOPED_TRACE(c.name);
    // A fresh Config for each case keeps one case's changes out of the next.
    Config config = DefaultConfig();
    c.change(config);
    EXPECT_EQ(Text(Validate(config)), c.want);
  }
}

TEST(SearchConfigTest, EnginesNeedTheirKeys) {
  Config c = DefaultConfig();
  EXPECT_FALSE(c.HasAnyEngine());
  c.google_api_key = "g";
  EXPECT_FALSE(c.HasGoogle());  // the engine identifier is missing
  c.google_search_engine_id = "cx";
  c.brave_api_key = "b";
  EXPECT_TRUE(c.HasAnyEngine());
  // Brave was set after Google yet is listed first: the order is fixed and does not follow the
  // order in which keys were set.
  EXPECT_THAT(c.AvailableEngines(), ::testing::ElementsAre("brave", "google"));
  c.perplexity_api_key = "p";
  EXPECT_THAT(c.AvailableEngines(), ::testing::ElementsAre("perplexity", "brave", "google"));
}

TEST(SearchConfigTest, LoadKeepsDefaultsForUnusableValues) {
  // Each entry is unusable in its own way: zero, a word, trailing text, a negative number, an
  // empty text. The expected values are therefore the defaults from Config.
  const Config c = LoadConfig(MapSettings({
      {"search.cache.ttl_hours", "0"},
      {"search.max_budget_usd", "ten"},
      {"search.max_cost_per_call_usd", "0.5x"},
      {"search.perplexity.rpm", "-3"},
      {"search.brave.rps", "fast"},
      {"search.cache.enabled", ""},
      {"search.default_recency", "any"},
  }));
  EXPECT_EQ(c.cache_ttl, 24h);
  EXPECT_EQ(c.max_budget_usd, 10);
  EXPECT_EQ(c.max_cost_per_call_usd, 1);
  EXPECT_EQ(c.perplexity_rpm, 50);
  EXPECT_EQ(c.brave_rps, 1);
  EXPECT_TRUE(c.cache_enabled);
  // "any" is turned into the empty filter, which is also the default.
  EXPECT_EQ(c.default_recency, "");
  EXPECT_EQ(c.default_engine, "auto");
}

TEST(SearchConfigTest, LoadTakesSetValuesAndPrefersDottedKeys) {
  const Config c = LoadConfig(MapSettings({
      {"search.perplexity.api_key", "p-new"},
      {"search.perplexity_api_key", "p-old"},
      {"search.brave_api_key", "b-old"},
      {"search.google.api_key", ""},
      {"search.google_api_key", "g-old"},
      {"search.google.engine_id", "cx-new"},
      {"search.google_engine_id", "cx-old"},
      {"search.default_engine", "perplexity"},
      {"search.default_depth", "deep"},
      {"search.default_recency", "week"},
      {"search.max_budget_usd", "2.5e1"},
      {"search.max_cost_per_call_usd", "+0.25"},
      {"search.cache.enabled", "false"},
      {"search.cache.ttl_hours", "6"},
      {"search.perplexity.rpm", "20"},
      {"search.brave.rps", "3"},
      {"search.google.rpd", "1000"},
  }));
  EXPECT_EQ(c.perplexity_api_key, "p-new");
  // Only the older key is set for Brave, so its value is used.
  EXPECT_EQ(c.brave_api_key, "b-old");
  // The dotted Google key is present but empty, which must not hide the older one.
  EXPECT_EQ(c.google_api_key, "g-old");
  EXPECT_EQ(c.google_search_engine_id, "cx-new");
  EXPECT_EQ(c.default_engine, "perplexity");
  // The stored "deep" is not kept: the depth comes out as "medium", which is also the default.
  EXPECT_EQ(c.default_depth, "medium");
  EXPECT_EQ(c.default_recency, "week");
  // Exponent form is accepted: 2.5e1 is 25. Both this and 0.25 are exact in binary, so comparing
  // with EXPECT_EQ is sound.
  EXPECT_EQ(c.max_budget_usd, 25);
  EXPECT_EQ(c.max_cost_per_call_usd, 0.25);
  EXPECT_FALSE(c.cache_enabled);
  EXPECT_EQ(c.cache_ttl, 6h);
  EXPECT_EQ(c.perplexity_rpm, 20);
  EXPECT_EQ(c.brave_rps, 3);
  EXPECT_EQ(c.google_rpd, 1000);
  // Settings the configuration does not reach keep their defaults.
  EXPECT_EQ(c.budget_period, "monthly");
  EXPECT_EQ(c.budget_warning_pct, 0.8);
  EXPECT_EQ(c.google_safe_search, "off");
}

}  // namespace
}  // namespace ostrel::search
