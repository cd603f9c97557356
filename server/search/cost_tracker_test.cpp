#include "server/search/cost_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"

namespace ostrel::search {
namespace {

using ::ostrel::testing::FakeClock;
using namespace std::chrono_literals;

CostSettings Budget(double budget, double per_call = 1, double pct = 0.8,
                    std::string period = "monthly") {
  return CostSettings{budget, per_call, pct, std::move(period)};
}

// Keeps rows in memory; Append fails while `fail` is set.
class MemoryLedger final : public CostLedger {
 public:
  struct Row {
    CostEntry entry;
    TimePoint at;
    std::optional<TimePoint> period_start;  // unset: a row from before periods were kept
  };
  Status Append(const Context&, const CostEntry& entry, TimePoint at, TimePoint period_start) override {
    std::lock_guard lock(mu);
    if (fail) return Fail("ledger down");
    rows.push_back({entry, at, period_start});
    return OkStatus();
  }
  // Every row: the tracker finds the periods itself.
  Result<std::vector<LedgerRow>> RecentRows(const Context&, std::chrono::system_clock::duration) override {
    std::lock_guard lock(mu);
    if (fail) return Fail("ledger down");
    std::vector<LedgerRow> out;
    for (const Row& r : rows) out.push_back({.at = r.at, .cost_usd = r.entry.cost_usd, .period_start = r.period_start});
    std::stable_sort(out.begin(), out.end(), [](const LedgerRow& a, const LedgerRow& b) { return a.at < b.at; });
    return out;
  }
  std::mutex mu;
  bool fail = false;
  std::vector<Row> rows;
};

TEST(CostTrackerTest, BudgetAndPerCallMaximum) {
  FakeClock clock;
  CostTracker t(clock, Budget(10, 1));
  EXPECT_FALSE(t.CanAfford(1.5));
  t.Record(9.5);
  EXPECT_TRUE(t.CanAfford(0.5));
  EXPECT_FALSE(t.CanAfford(0.75));
  EXPECT_EQ(t.RemainingBudget(), 0.5);
  t.Record(2);
  EXPECT_EQ(t.RemainingBudget(), 0);

  CostTracker unlimited(clock, Budget(0, 1));
  EXPECT_EQ(unlimited.RemainingBudget(), -1);
  unlimited.Record(1000);
  EXPECT_TRUE(unlimited.CanAfford(1));
  EXPECT_FALSE(unlimited.CanAfford(1.01));
}

TEST(CostTrackerTest, WarningIsGivenOncePerPeriod) {
  FakeClock clock;
  CostTracker t(clock, Budget(10, 0, 0.5, "daily"));
  t.Record(4.75);
  EXPECT_FALSE(t.ShouldWarn());
  t.Record(0.25);
  EXPECT_TRUE(t.ShouldWarn());
  EXPECT_FALSE(t.ShouldWarn());
  t.Record(3);
  EXPECT_FALSE(t.ShouldWarn());
  clock.Advance(25h);
  t.Record(6);
  EXPECT_TRUE(t.ShouldWarn());
  EXPECT_FALSE(CostTracker(clock, Budget(0, 0, 0)).ShouldWarn());
}

TEST(CostTrackerTest, WeeklyPeriodRollsFromFirstUseAfterItRanOut) {
  FakeClock clock;
  const TimePoint t0 = clock.Now();
  CostTracker t(clock, Budget(10, 0, 0.8, "weekly"));
  t.Record(3);
  clock.Set(t0 + 8 * 24h);
  EXPECT_EQ(t.SpentThisPeriod(), 0);
  EXPECT_EQ(t.PeriodStart(), t0 + 8 * 24h);
  t.Record(2);
  clock.Set(t0 + 14 * 24h);
  EXPECT_EQ(t.SpentThisPeriod(), 2);
  clock.Set(t0 + 15 * 24h);
  EXPECT_EQ(t.SpentThisPeriod(), 0);
}

TEST(CostTrackerTest, ConcurrentReservationsNeverOverrunTheBudget) {
  FakeClock clock;
  CostTracker t(clock, Budget(1, 0));
  std::atomic<int> granted{0};
  std::mutex mu;
  std::vector<Reservation> reservations;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 50; ++i) {
      threads.emplace_back([&] {
        if (std::optional<Reservation> r = t.Reserve(0.05)) {
          ++granted;
          std::lock_guard lock(mu);
          reservations.push_back(*r);
        }
      });
    }
  }
  EXPECT_EQ(granted.load(), 20);
  EXPECT_FALSE(t.CanAfford(0.01));
  // Half the searches were answered for 0.02, the rest failed or hit the cache.
  for (size_t i = 0; i < reservations.size(); ++i) t.Settle(reservations[i], i % 2 ? 0 : 0.02);
  EXPECT_NEAR(t.SpentThisPeriod(), 10 * 0.02, 1e-12);
}

TEST(CostTrackerTest, SettleAfterRollOverCountsOnlyTheRealCost) {
  FakeClock clock;
  CostTracker t(clock, Budget(1, 0, 0.8, "daily"));
  std::optional<Reservation> r = t.Reserve(0.5);
  ASSERT_TRUE(r);
  clock.Advance(24h);
  t.Settle(*r, 0.25);
  EXPECT_EQ(t.SpentThisPeriod(), 0.25);
}

TEST(CostTrackerTest, ReconfigureKeepsTheSpend) {
  FakeClock clock;
  const TimePoint t0 = clock.Now();
  CostTracker t(clock, Budget(10, 1, 0.5));
  t.Record(6);
  EXPECT_TRUE(t.ShouldWarn());
  clock.Advance(1h);
  t.Reconfigure(Budget(8, 3, 0.9, "weekly"));
  EXPECT_EQ(t.SpentThisPeriod(), 6);
  EXPECT_EQ(t.PeriodStart(), t0);
  EXPECT_FALSE(t.ShouldWarn());  // already given this period
  EXPECT_TRUE(t.CanAfford(2));   // new budget and per-call maximum
  EXPECT_FALSE(t.CanAfford(2.5));
  EXPECT_EQ(t.RemainingBudget(), 2);
  // A shorter period that has already run out starts a new one.
  clock.Advance(24h);
  t.Reconfigure(Budget(8, 3, 0.9, "daily"));
  EXPECT_EQ(t.SpentThisPeriod(), 0);
}

TEST(CostTrackerTest, OpenSeedsFromTheLedgerAndWritesEveryEntry) {
  FakeClock clock;
  MemoryLedger ledger;
  const Context ctx = Context::Background();
  const TimePoint t0 = clock.Now();
  // A row from the previous period stays out of the seed.
  ledger.rows.push_back({{.engine = "brave", .cost_usd = 5}, t0 - 31 * 24h});

  auto first = OpenCostTracker(ctx, clock, Budget(10, 1), &ledger);
  EXPECT_EQ(first->SpentThisPeriod(), 0);
  EXPECT_EQ(first->PeriodStart(), t0);
  first->Record(ctx, {.engine = "brave", .query = "q", .cost_usd = 0.005, .session_id = "s"});
  std::optional<Reservation> r = first->Reserve(0.5);
  ASSERT_TRUE(r);
  clock.Advance(2h);
  const CostEntry fresh[] = {{.engine = "perplexity", .cost_usd = 0.25, .run_id = "r1"}};
  first->Settle(ctx, *r, fresh);
  ASSERT_EQ(ledger.rows.size(), 3u);
  EXPECT_EQ(ledger.rows[2].at, t0 + 2h);
  EXPECT_EQ(ledger.rows[2].period_start, t0);

  clock.Advance(1h);
  auto second = OpenCostTracker(ctx, clock, Budget(10, 1), &ledger);
  EXPECT_NEAR(second->SpentThisPeriod(), first->SpentThisPeriod(), 1e-12);
  EXPECT_EQ(second->PeriodStart(), first->PeriodStart());
}

// Periods roll from the first use after the last one ran out, so rows of
// the previous period can be younger than one period length; they are not
// this period's spend.
TEST(CostTrackerTest, OpenCountsOnlyTheRowsOfTheCurrentPeriod) {
  FakeClock clock;
  MemoryLedger ledger;
  const Context ctx = Context::Background();
  const TimePoint now = clock.Now();
  ledger.rows.push_back({{.engine = "brave", .cost_usd = 0.5}, now - 37 * 24h});  // starts a period
  ledger.rows.push_back({{.engine = "brave", .cost_usd = 9}, now - 20 * 24h});   // the same one
  ledger.rows.push_back({{.engine = "brave", .cost_usd = 1}, now - 5 * 24h});    // 32 days on: a new one
  auto t = OpenCostTracker(ctx, clock, Budget(10, 1), &ledger);
  EXPECT_DOUBLE_EQ(t->SpentThisPeriod(), 1);
  EXPECT_EQ(t->PeriodStart(), now - 5 * 24h);
  EXPECT_TRUE(t->CanAfford(0.5));

  // The last period has run out by now: a new one starts with nothing spent.
  clock.Advance(26 * 24h);
  auto later = OpenCostTracker(ctx, clock, Budget(10, 1), &ledger);
  EXPECT_EQ(later->SpentThisPeriod(), 0);
  EXPECT_EQ(later->PeriodStart(), clock.Now());
}

// The live tracker's period began where no row did (at its start, or at
// the first call after the last one ran out): a restart keeps that start,
// so the spend of the period before is not counted again. Monthly, 10: the
// server starts at day 0, 9 is spent on day 25, the period runs out on
// day 30, 1 is spent on day 33, and the server restarts on day 40.
TEST(CostTrackerTest, ARestartKeepsThePeriodTheTrackerCounted) {
  FakeClock clock;
  MemoryLedger ledger;
  const Context ctx = Context::Background();
  const TimePoint day0 = clock.Now();
  auto live = OpenCostTracker(ctx, clock, Budget(10, 9), &ledger);
  clock.Advance(25 * 24h);
  live->Record(ctx, {.engine = "brave", .cost_usd = 9});
  clock.Advance(8 * 24h);
  live->Record(ctx, {.engine = "brave", .cost_usd = 1});
  EXPECT_EQ(live->PeriodStart(), day0 + 33 * 24h);
  clock.Advance(7 * 24h);
  EXPECT_DOUBLE_EQ(live->RemainingBudget(), 9);

  auto restarted = OpenCostTracker(ctx, clock, Budget(10, 9), &ledger);
  EXPECT_EQ(restarted->PeriodStart(), live->PeriodStart());
  EXPECT_DOUBLE_EQ(restarted->SpentThisPeriod(), 1);
  EXPECT_TRUE(restarted->CanAfford(9));

  // The same when the live tracker's first period is still on.
  MemoryLedger early;
  FakeClock clock2;
  auto first = OpenCostTracker(ctx, clock2, Budget(10, 9), &early);
  clock2.Advance(10 * 24h);
  first->Record(ctx, {.engine = "brave", .cost_usd = 2});
  clock2.Advance(5 * 24h);
  auto again = OpenCostTracker(ctx, clock2, Budget(10, 9), &early);
  EXPECT_EQ(again->PeriodStart(), first->PeriodStart());
  EXPECT_DOUBLE_EQ(again->SpentThisPeriod(), 2);
  clock2.Advance(16 * 24h);  // day 31: that period has run out
  EXPECT_DOUBLE_EQ(OpenCostTracker(ctx, clock2, Budget(10, 9), &early)->SpentThisPeriod(), 0);
}

TEST(CostTrackerTest, LedgerFailuresKeepCountingInMemory) {
  FakeClock clock;
  MemoryLedger ledger;
  ledger.fail = true;
  const Context ctx = Context::Background();
  auto t = OpenCostTracker(ctx, clock, Budget(10, 1), &ledger);
  EXPECT_EQ(t->SpentThisPeriod(), 0);
  EXPECT_EQ(t->PeriodStart(), clock.Now());
  t->Record(ctx, {.engine = "brave", .cost_usd = 0.5});
  EXPECT_EQ(t->SpentThisPeriod(), 0.5);
  EXPECT_TRUE(ledger.rows.empty());

  auto memory_only = OpenCostTracker(ctx, clock, Budget(10, 1), nullptr);
  memory_only->Record(ctx, {.engine = "brave", .cost_usd = 0.5});
  EXPECT_EQ(memory_only->SpentThisPeriod(), 0.5);
}

}  // namespace
}  // namespace ostrel::search
