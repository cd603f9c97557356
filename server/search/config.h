#pragma once

// The search settings: `Config` with its defaults, its validation and the
// steps that read it from the configuration. A Config is a plain value built
// afresh whenever the search system is built; the functions here are pure
// (LoadConfig only reads through the given reader) and safe from any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/error.h"
#include "server/search/search.h"

namespace ostrel::search {

struct Config {
  std::string perplexity_api_key;  // secret
  std::string brave_api_key;       // secret
  std::string google_api_key;      // secret
  std::string default_engine = "auto";
  SearchDepth default_depth = "medium";
  RecencyFilter default_recency;
  double max_budget_usd = 10;
  double max_cost_per_call_usd = 1;
  std::string budget_period = "monthly";
  double budget_warning_pct = 0.8;
  bool cache_enabled = true;
  std::chrono::nanoseconds cache_ttl = std::chrono::hours(24);
  int64_t perplexity_rpm = 50;
  int64_t brave_rps = 1;
  int64_t google_rpd = 100;
  int64_t deep_research_max_rounds = 5;
  int64_t deep_research_max_sources = 20;
  std::string brave_goggles_id;
  bool brave_use_llm_context = true;
  std::string google_search_engine_id;
  std::string google_safe_search = "off";
  std::chrono::nanoseconds search_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds research_timeout = std::chrono::seconds(300);
  int64_t max_query_length = 2000;

  bool HasPerplexity() const { return !perplexity_api_key.empty(); }
  bool HasBrave() const { return !brave_api_key.empty(); }
  bool HasGoogle() const { return !google_api_key.empty() && !google_search_engine_id.empty(); }
  bool HasAnyEngine() const { return HasPerplexity() || HasBrave() || HasGoogle(); }
  // The configured engines in the order "perplexity", "brave", "google".
  std::vector<std::string> AvailableEngines() const;
};

// The defaults above.
Config DefaultConfig();

// Checks every field and reports every failure at once: one error whose text
// is the messages in check order, one per line.
[[nodiscard]] Status Validate(const Config& config);

// What LoadConfig needs of the configuration manager: effective values of
// keys, environment overrides already applied. Unknown keys read as empty
// or zero. Implementations are safe from any thread.
class SettingsReader {
 public:
  virtual ~SettingsReader() = default;
  // True when the key is defined at all.
  virtual bool Has(std::string_view key) const = 0;
  virtual std::string GetString(std::string_view key) const = 0;
  // The decrypted value of a secret key.
  virtual std::string GetSecret(std::string_view key) const = 0;
  // The key's truth value ("1", "true", "yes" in any case).
  virtual bool GetBool(std::string_view key) const = 0;
};

// The settings read from `settings` over DefaultConfig. A value that is not
// a number, and an integer setting of 0 or less, leave the default without a
// message; dotted API-key names win over the older underscore names.
Config LoadConfig(const SettingsReader& settings);

}  // namespace ostrel::search
