#pragma once

// PgCostLedger keeps search spending in the `search_costs` table, one row per
// fresh engine answer, so that the cost tracker of a restarted server picks
// up the spend of its current period. It borrows connections from the
// server's pool, which must outlive it. Safe from any thread.

#include "server/db/pool.h"
#include "server/search/cost_tracker.h"

namespace ostrel::search {

class PgCostLedger final : public CostLedger {
 public:
  explicit PgCostLedger(db::Pool& pool) : pool_(pool) {}

  // CostLedger
  // An empty session or run id is stored as NULL.
  [[nodiscard]] Status Append(const Context& ctx, const CostEntry& entry, TimePoint at,
                              TimePoint period_start) override;
  [[nodiscard]] Result<std::vector<LedgerRow>> RecentRows(const Context& ctx,
                                                          std::chrono::system_clock::duration length) override;

 private:
  db::Pool& pool_;
};

}  // namespace ostrel::search
