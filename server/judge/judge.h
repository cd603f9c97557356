#pragma once

// The safety judge decides, before a risky tool call runs, whether it may run
// ("approve"), must not run ("deny") or needs the user's approval
// ("escalate"). LLMJudge asks a small model and wraps that call in the rules
// that make it safe to depend on: calls below "high" risk (after the
// configured overrides, which only raise) are approved without the model; a
// per-session and per-day budget caps the model calls; a verdict cache avoids
// asking twice about the same call; a verdict below the confidence threshold,
// and an approval of a "critical" call, become escalations; and every failure
// of the model call ends in an escalation, never in an approval or a denial.
// AllowAll approves everything (the judge when none is configured).
//
// Both are safe from any thread: Review is called from many runs at once. The
// budget and the cache each have their own short-held lock, never held while
// the model is asked; the counters are atomic.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "lib/llm/provider.h"
#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/events/bus.h"
#include "server/judge/budget.h"
#include "server/judge/cache.h"
#include "server/judge/verdict.h"

namespace ostrel::judge {

inline constexpr std::string_view kReviewerAllowAll = "judge:allow-all";
inline constexpr std::string_view kReviewerAuto = "judge:auto";
inline constexpr std::string_view kReviewerBudget = "judge:budget";
// The model-backed reviewer is "judge:" followed by the model name.
inline constexpr std::string_view kReviewerPrefix = "judge:";

// Output token limit of one review call.
inline constexpr int kReviewMaxTokens = 256;

// JSON: "enabled", "ttl" (nanoseconds), "max_entries".
struct CacheConfig {
  bool enabled = false;
  std::chrono::nanoseconds ttl{0};
  int max_entries = 0;
};

// JSON: "max_calls_per_session", "max_calls_per_day", "max_tokens_per_day";
// 0 or less: no limit.
struct BudgetConfig {
  int max_calls_per_session = 0;
  int max_calls_per_day = 0;
  int max_tokens_per_day = 0;
};

// Raises the risk of one tool. JSON: "tool", "level".
struct RiskOverride {
  std::string tool;
  std::string level;

  friend bool operator==(const RiskOverride&, const RiskOverride&) = default;
};

// The judge's settings. DefaultConfig() gives the defaults; a zero-valued
// Config means "no cache, no budget limits, no threshold".
struct Config {
  bool enabled = false;                 // carried, not read by the judge
  std::string model;                    // the model of every review call; part of the reviewer id
  std::string provider;                 // carried, not read by the judge
  std::chrono::nanoseconds timeout{0};  // deadline of one model call; 0 or less: none
  double confidence_threshold = 0;      // below it a verdict becomes an escalation
  CacheConfig cache;
  BudgetConfig budget;
  int max_context_tokens = 0;   // carried, not read by the judge
  int max_prior_decisions = 0;  // carried, not read by the judge
  std::vector<RiskOverride> risk_overrides;
};

// Enabled; "claude-haiku" on "anthropic"; 30 s; threshold 0.7; cache enabled
// for 15 minutes with 1000 entries; 100 calls per session, 1000 per day,
// 500000 tokens per day; 2000 context tokens; 5 prior decisions; no overrides.
Config DefaultConfig();

// JSON: keys as above, durations in nanoseconds, "risk_overrides" left out
// when empty.
nlohmann::ordered_json ToJson(const Config& v);

class Judge {
 public:
  virtual ~Judge() = default;
  // The verdict for one call. The judges here never fail; other
  // implementations may.
  [[nodiscard]] virtual Result<Verdict> Review(const Context& ctx,
                                               const ReviewRequest& request) = 0;
  // The risk a call of `tool` is judged at: `risk` raised by the overrides
  // this judge holds for the tool, never lowered (here: `risk` itself). A
  // runner asks it before it lets a call below "high" run unreviewed, so
  // that an override reaches every tool the runner offers.
  virtual std::string RiskFor(std::string_view /*tool*/, std::string_view risk) const { return std::string(risk); }
};

// Approves every call: "approve", "allow-all", confidence 1, reviewer
// "judge:allow-all". Counts and publishes nothing.
class AllowAll final : public Judge {
 public:
  explicit AllowAll(const Clock& clock = RealClock()) : clock_(clock) {}
  Result<Verdict> Review(const Context& ctx, const ReviewRequest& request) override;

 private:
  const Clock& clock_;
};

struct JudgeStats {
  int64_t total_reviews = 0;
  int64_t approvals = 0;
  int64_t denials = 0;
  int64_t escalations = 0;
  int64_t cache_hits = 0;
  int64_t cache_misses = 0;
  // Latency of the model-answered reviews divided by every review.
  double avg_latency_ms = 0;
};

class LLMJudge final : public Judge {
 public:
  // Uses `config` as given (no defaults filled in): a cache when it is
  // enabled with more than 0 entries, the budget's three limits. `provider`,
  // `bus` (may be null) and `clock` (time stamps, elapsed times, budget day,
  // cache age) must outlive the judge. Records carry "component" "judge".
  LLMJudge(llm::Provider& provider, events::Bus* bus, Config config, log::Logger logger,
           const Clock& clock = RealClock());
  LLMJudge(const LLMJudge&) = delete;
  LLMJudge& operator=(const LLMJudge&) = delete;

  // Never fails: a provider error, a deadline, an unparsable or unknown
  // reply and an exhausted budget all give "escalate". Publishes
  // "judge.decision" for every review that was not auto-approved.
  Result<Verdict> Review(const Context& ctx, const ReviewRequest& request) override;
  // The first of the configured risk overrides for `tool` decides.
  std::string RiskFor(std::string_view tool, std::string_view risk) const override;

  JudgeStats Stats() const;

 private:
  struct ModelAnswer {
    Result<Verdict> verdict;
    int64_t tokens = 0;  // the response's total, also when it did not parse
  };

  ModelAnswer CallLLM(const Context& ctx, const ReviewRequest& request);
  void CountDecision(std::string_view decision);
  int64_t ElapsedMs(std::chrono::system_clock::time_point start) const;
  void EmitDecision(const Context& ctx, const ReviewRequest& request, const Verdict& verdict,
                    int64_t duration_ms);

  llm::Provider& provider_;
  const Config config_;
  const Clock& clock_;
  std::unique_ptr<Cache> cache_;  // null: no cache
  std::unique_ptr<Budget> budget_;
  events::Bus* bus_;
  log::Logger log_;
  std::atomic<int64_t> total_reviews_{0};
  std::atomic<int64_t> approvals_{0};
  std::atomic<int64_t> denials_{0};
  std::atomic<int64_t> escalations_{0};
  std::atomic<int64_t> total_latency_ms_{0};
};

std::unique_ptr<LLMJudge> NewLLMJudge(llm::Provider& provider, events::Bus* bus, Config config,
                                      log::Logger logger, const Clock& clock = RealClock());

// Parses a JSON object of tool names to levels ({"read": "critical"}, the
// form the settings store and page keep), or "tool:level" pairs separated by
// "," (the environment's form, also as one JSON string; white space around
// pieces and parts ignored, empty pieces skipped, levels in any case).
// Errors, for the first bad piece: "invalid risk overrides: expected a JSON
// object of tool names to levels" (other JSON), "invalid risk override %q:
// expected tool:level", "invalid risk override %q: tool name is empty",
// "invalid risk level %q for tool %q: must be medium, high, or critical".
// "low" is refused, so overrides only raise. Empty text or an empty object:
// no overrides.
[[nodiscard]] Result<std::vector<RiskOverride>> ParseRiskOverrides(std::string_view text);

}  // namespace ostrel::judge
