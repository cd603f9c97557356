#pragma once

// CostTracker counts what web searches spend against a budget per rolling
// period (daily, weekly or monthly, starting at the first use after the
// previous period ran out).
//
// One tracker serves the whole process: the composition keeps it across
// rebuilds of the search system and hands new settings to Reconfigure, so
// the spend of the current period is never forgotten while the process
// lives. Across restarts it survives through a CostLedger: every fresh
// engine answer is written as one row, with the start of the period it
// counts in, and OpenCostTracker seeds the first tracker of a process with
// that period: its start and the rows counted in it.
//
// Searches that run at once reserve their estimated cost first (Reserve),
// so that two of them cannot both pass the budget check before either
// records, and settle the reservation with the real cost afterwards.
//
// Thread contract: safe from any thread. Every operation takes the lock,
// applies the period rule, and does its work; ledger writes happen after the
// lock is released.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"

namespace ostrel::search {

using TimePoint = std::chrono::system_clock::time_point;

// The budget settings of a tracker.
struct CostSettings {
  double budget = 0;        // per period, US dollars; 0 or less: no period limit
  double per_call_max = 0;  // per search; 0 or less: no per-call limit
  double warning_pct = 0;   // share of the budget (0 to 1) at which a warning is due
  std::string period;       // "daily", "weekly", "monthly"; anything else is monthly
};

// The period length of `period`: 24 h for "daily", 7 days for "weekly",
// 30 days for "monthly" and any other text.
std::chrono::system_clock::duration PeriodLength(std::string_view period);

// One fresh engine answer, as written to the ledger.
struct CostEntry {
  std::string engine;
  std::string query;
  double cost_usd = 0;
  std::string session_id;  // empty: not known
  std::string run_id;      // empty: not known
};

// One ledger row as the seeding reads it.
struct LedgerRow {
  TimePoint at;
  double cost_usd = 0;
  // The start of the tracker's period the row was counted in; unset for
  // rows written before periods were kept with them.
  std::optional<TimePoint> period_start;
};

// Where spending is kept across restarts. Safe from any thread.
class CostLedger {
 public:
  virtual ~CostLedger() = default;
  // Writes one row stamped `at`, counted in the period that began at
  // `period_start`.
  [[nodiscard]] virtual Status Append(const Context& ctx, const CostEntry& entry, TimePoint at,
                                      TimePoint period_start) = 0;
  // Rows oldest first, from one that began a period of `length` on: at the
  // latest the newest row that came at least `length` after the row before
  // it (or the first row there is). All rows is also a right answer.
  [[nodiscard]] virtual Result<std::vector<LedgerRow>> RecentRows(const Context& ctx,
                                                                  std::chrono::system_clock::duration length) = 0;
};

// A budget reservation made by Reserve, to be settled exactly once.
struct Reservation {
  double amount = 0;
  uint64_t period = 0;  // the period it was made in; a later period no longer holds it
};

class CostTracker {
 public:
  // A tracker whose period starts now, with nothing spent and no warning
  // given. `clock` must outlive it; `ledger` is optional (not owned, must
  // outlive it) and receives every entry recorded with a context.
  CostTracker(Clock& clock, CostSettings settings, CostLedger* ledger = nullptr,
              log::Logger log = log::ForComponent("search.costs"));
  CostTracker(const CostTracker&) = delete;
  CostTracker& operator=(const CostTracker&) = delete;

  // New budget, per-call maximum, warning share and period. The period's
  // start, its spend and whether its warning was given are kept.
  void Reconfigure(CostSettings settings);

  // False when the cost is above the per-call maximum, or when it would take
  // the spend of this period above the budget. Reaching the budget exactly
  // is affordable.
  bool CanAfford(double cost);
  // Adds `cost` to this period's spend.
  void Record(double cost);
  // Adds the entry's cost and writes it to the ledger. A failed write is
  // logged; the spend still counts in memory.
  void Record(const Context& ctx, const CostEntry& entry);

  // Checks `estimate` as CanAfford does and, when affordable, counts it as
  // spent under the same lock, so concurrent searches cannot overrun the
  // budget together. nullopt when not affordable.
  std::optional<Reservation> Reserve(double estimate);
  // Replaces the reservation's estimate by `actual`: the real cost of the
  // fresh answers, or 0 after a failure or a cache hit. A reservation from a
  // period that has since ended was dropped with it; only `actual` counts.
  void Settle(const Reservation& reservation, double actual);
  // Settle with the sum of the entries' costs, each entry written to the
  // ledger as Record(ctx, entry) does.
  void Settle(const Context& ctx, const Reservation& reservation,
              std::span<const CostEntry> fresh_answers);

  // -1 without a period limit; else what is left of the budget, at least 0.
  double RemainingBudget();
  double SpentThisPeriod();
  TimePoint PeriodStart();
  // True once per period, at the first call after the spend reached the
  // warning share of the budget; false without a period limit.
  bool ShouldWarn();

 private:
  friend std::unique_ptr<CostTracker> OpenCostTracker(const Context& ctx, Clock& clock,
                                                      CostSettings settings, CostLedger* ledger,
                                                      log::Logger log);

  // Starts a new period when the current one has run out. Requires: mu_ held.
  void MaybeResetPeriod();
  // The CanAfford rule. Requires: mu_ held, the period rule applied.
  bool AffordableLocked(double cost) const;
  void WriteLedger(const Context& ctx, const CostEntry& entry, TimePoint period_start);

  Clock& clock_;
  CostLedger* const ledger_;  // optional, not owned
  const log::Logger log_;

  std::mutex mu_;
  CostSettings settings_;        // guarded by mu_
  TimePoint period_start_;       // guarded by mu_
  double period_spent_ = 0;      // guarded by mu_
  bool warning_issued_ = false;  // guarded by mu_
  uint64_t period_number_ = 0;   // guarded by mu_; raised at every new period
};

// The process's tracker. With a ledger, its period is the one the newest
// row was counted in, when that has not run out by now: the same start, and
// the sum of the rows counted in it, so a restart counts exactly what the
// tracker before it counted. A period that has run out gives a period that
// starts now with nothing spent. Rows written before periods were kept with
// them are replayed through the period rule instead: a row at least one
// period length after the start of its predecessor's period starts a new
// one, and the last period is taken as above. When the ledger cannot be
// read the failure is logged and the tracker starts empty. Without a ledger
// it starts empty, and says that spending does not survive a restart.
std::unique_ptr<CostTracker> OpenCostTracker(const Context& ctx, Clock& clock,
                                             CostSettings settings, CostLedger* ledger,
                                             log::Logger log = log::ForComponent("search.costs"));

}  // namespace ostrel::search
