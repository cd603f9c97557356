#include "server/search/pg_cost_ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pqxx/pqxx>

#include "server/db/micros.h"
#include "server/db/pg_fixture_test.h"
#include "server/db/statement.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"

namespace ostrel::search {
namespace {

using ::ostrel::testing::FakeClock;
using ::ostrel::testing::IsOk;
using namespace std::chrono_literals;

class PgCostLedgerTest : public db::MigratedStoreTest<PgCostLedger> {};

TEST_F(PgCostLedgerTest, RebuiltTrackerHasTheSameSpendAndPeriodStart) {
  FakeClock clock;
  const TimePoint t0 = clock.Now();
  const CostSettings settings{10, 1, 0.8, "weekly"};
  // A row older than one week belongs to an earlier period.
  ASSERT_THAT(store_->Append(ctx_, {.engine = "brave", .cost_usd = 4}, t0 - 8 * 24h, t0 - 8 * 24h), IsOk());

  auto first = OpenCostTracker(ctx_, clock, settings, store_.get());
  EXPECT_EQ(first->SpentThisPeriod(), 0);
  first->Record(
      ctx_,
      {.engine = "brave", .query = "rust", .cost_usd = 0.005, .session_id = "s1", .run_id = "r1"});
  clock.Advance(90min);
  std::optional<Reservation> r = first->Reserve(0.5);
  ASSERT_TRUE(r);
  const CostEntry fresh[] = {{.engine = "perplexity", .query = "go", .cost_usd = 0.125},
                             {.engine = "google", .query = "go", .cost_usd = 0.005}};
  first->Settle(ctx_, *r, fresh);

  clock.Advance(2h);
  auto second = OpenCostTracker(ctx_, clock, settings, store_.get());
  EXPECT_NEAR(second->SpentThisPeriod(), 0.135, 1e-9);
  EXPECT_NEAR(second->SpentThisPeriod(), first->SpentThisPeriod(), 1e-9);
  EXPECT_EQ(second->PeriodStart(), t0);
  EXPECT_EQ(second->PeriodStart(), first->PeriodStart());

  Result<pqxx::result> rows = db::ExecOne(
      ctx_, *pool_,
      "SELECT engine, query, cost_usd::text, COALESCE(session_id, '-'), COALESCE(run_id, '-') "
      "FROM search_costs ORDER BY id",
      pqxx::params{}, "");
  ASSERT_THAT(rows, IsOk());
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[1][0].as<std::string>(), "brave");
  EXPECT_EQ((*rows)[1][1].as<std::string>(), "rust");
  EXPECT_EQ((*rows)[1][2].as<std::string>(), "0.005000");
  EXPECT_EQ((*rows)[1][3].as<std::string>(), "s1");
  EXPECT_EQ((*rows)[1][4].as<std::string>(), "r1");
  EXPECT_EQ((*rows)[2][3].as<std::string>(), "-");  // no session: NULL
}

TEST_F(PgCostLedgerTest, EmptyTableSeedsAnEmptyPeriodStartingNow) {
  FakeClock clock;
  Result<std::vector<LedgerRow>> rows = store_->RecentRows(ctx_, 24h);
  ASSERT_THAT(rows, IsOk());
  EXPECT_THAT(*rows, ::testing::IsEmpty());
  auto t = OpenCostTracker(ctx_, clock, {10, 1, 0.8, "daily"}, store_.get());
  EXPECT_EQ(t->PeriodStart(), clock.Now());
}

// A monthly budget of 10: 9.5 spent in a period that began 40 days ago, and
// 1 in the one that began 5 days ago. Only that 1 counts after a restart.
// The row of 100 days ago is two months before the next: the rows read
// start after it.
TEST_F(PgCostLedgerTest, RestartCountsOnlyTheCurrentPeriodsRows) {
  FakeClock clock;
  const TimePoint now = clock.Now();
  for (const auto& [age, cost] : {std::pair{100 * 24h, 4.0}, {40 * 24h, 0.5}, {20 * 24h, 9.0}, {5 * 24h, 1.0}}) {
    // Rows from before periods were kept with them: the periods are found
    // from the rows' times.
    ASSERT_THAT(db::ExecOne(ctx_, *pool_,
                            "INSERT INTO search_costs (engine, query, cost_usd, created_at) "
                            "VALUES ('brave', '', $1, " OSTREL_DB_FROM_US("$2") ")",
                            pqxx::params{cost, db::ToMicros(now - age)}, ""),
                IsOk());
  }
  Result<std::vector<LedgerRow>> rows = store_->RecentRows(ctx_, 30 * 24h);
  ASSERT_THAT(rows, IsOk());
  ASSERT_FALSE(rows->empty());
  EXPECT_EQ(rows->front().at, now - 40 * 24h);
  EXPECT_EQ(rows->size(), 3u);
  auto t = OpenCostTracker(ctx_, clock, {10, 1, 0.8, "monthly"}, store_.get());
  EXPECT_DOUBLE_EQ(t->SpentThisPeriod(), 1);
  EXPECT_EQ(t->PeriodStart(), now - 5 * 24h);
  EXPECT_TRUE(t->CanAfford(0.5));
}

// The tracker's period began at no row (day 30, when the first one ran
// out, and the next row came on day 33): the rebuilt tracker has that
// period, and the 9 spent on day 25 is not counted in it.
TEST_F(PgCostLedgerTest, RebuiltTrackerKeepsAPeriodThatBeganAtNoRow) {
  FakeClock clock;
  const CostSettings settings{10, 9, 0.8, "monthly"};
  auto live = OpenCostTracker(ctx_, clock, settings, store_.get());
  clock.Advance(25 * 24h);
  live->Record(ctx_, {.engine = "brave", .cost_usd = 9});
  clock.Advance(8 * 24h);
  live->Record(ctx_, {.engine = "brave", .cost_usd = 1});
  clock.Advance(7 * 24h);
  auto rebuilt = OpenCostTracker(ctx_, clock, settings, store_.get());
  EXPECT_EQ(rebuilt->PeriodStart(), live->PeriodStart());
  EXPECT_DOUBLE_EQ(rebuilt->SpentThisPeriod(), 1);
  EXPECT_TRUE(rebuilt->CanAfford(9));
}

TEST_F(PgCostLedgerTest, FailedWritesAreCountedInMemory) {
  FakeClock clock;
  auto t = OpenCostTracker(ctx_, clock, {10, 1, 0.8, "daily"}, store_.get());
  ASSERT_TRUE(db::ExecOne(ctx_, *pool_, "DROP TABLE search_costs CASCADE", pqxx::params{}, ""));
  t->Record(ctx_, {.engine = "brave", .cost_usd = 0.25});
  EXPECT_EQ(t->SpentThisPeriod(), 0.25);
  // And a tracker whose ledger cannot be read starts empty.
  auto fresh = OpenCostTracker(ctx_, clock, {10, 1, 0.8, "daily"}, store_.get());
  EXPECT_EQ(fresh->SpentThisPeriod(), 0);
}

}  // namespace
}  // namespace ostrel::search
