/*
 * Checks the expiration job against a PostgreSQL store. The tests insert memories through Add,
 * build a Job over pruning_ and read the outcome back through ConfidenceOf, where nullopt stands
 * for a deleted memory.
 */
#include "server/memory/expiration/expiration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/db/pg_fixture_test.h"
#include "server/memory/postgres/pg_store.h"
#include "testing/matchers.h"

namespace ostrel::memory::expiration {
namespace {

using namespace std::chrono_literals;
using ::ostrel::testing::IsOk;

// The settings the server runs expiration with.
Config ServerSettings() {
  return Config{.interval = 24h,
                .decay_inactive_days = 90,
                .decay_factor = 0.9,
                .decay_floor = 0.1,
                .delete_max_confidence = 0.1,
                .delete_inactive_days = 180,
                .delete_max_access_count = 1};
}

class ExpirationTest : public db::MigratedStoreTest<postgres::PgStore> {
 protected:
  void SetUp() override {
    MigratedStoreTest::SetUp();
    // The base set-up can skip or fail, and store_ is dereferenced right below.
    if (IsSkipped() || HasFatalFailure()) return;
    pruning_ = std::make_unique<StorePruning>(*store_);
  }

  // A memory last accessed `days_ago`, with the given confidence and count.
  std::string Add(std::string content, double confidence, int days_ago, int access_count) {
    Memory m{.content = std::move(content), .type = "fact"};
    m.confidence = confidence;
    Result<std::string> id = store_->Create(ctx_, m);
    EXPECT_THAT(id, IsOk());
    // Age and count are written straight into the row, so a memory can be 200 days old at once.
    // The age counts back from the database's clock.
    EXPECT_THAT(db().Exec("UPDATE memories SET last_access = NOW() - INTERVAL '" + std::to_string(days_ago) +
                          " days', access_count = " + std::to_string(access_count) + " WHERE id = '" + *id +
                          "'"),
                IsOk());
    return *id;
  }

  std::optional<double> ConfidenceOf(const std::string& id) {
    Result<Memory> m = store_->Get(ctx_, id);
    if (!m) return std::nullopt;
    return m->confidence;
  }

  std::unique_ptr<StorePruning> pruning_;
};

TEST_F(ExpirationTest, AMemoryRecalledTwiceOutlivesTheDeletion) {
  // Each row sits at the confidence limit of 0.1. With limits of 180 days and one access, the
  // first is kept by its count of 2, the last by its 170 days.
  const std::string twice = Add("recalled twice", 0.1, 200, 2);
  const std::string once = Add("recalled once", 0.1, 200, 1);
  const std::string recent = Add("faded but recent", 0.1, 170, 0);
  Job job(*pruning_, ServerSettings());
  ASSERT_THAT(job.Run(ctx_), IsOk());
  // 200 days is past the decay limit of 90 too: 0.1 * 0.9 = 0.09, which the floor lifts back to
  // 0.1.
  EXPECT_EQ(ConfidenceOf(twice), 0.1);
  EXPECT_EQ(ConfidenceOf(once), std::nullopt);
  EXPECT_EQ(ConfidenceOf(recent), 0.1);
}

TEST_F(ExpirationTest, DecayStopsAtTheFloor) {
  const std::string at_floor = Add("at floor", 0.1, 100, 0);
  // 0.105 * 0.9 = 0.0945 falls below the floor and ends at 0.1, while 0.5 * 0.9 = 0.45 stays above
  // it.
  const std::string near_floor = Add("near floor", 0.105, 100, 0);
  const std::string high = Add("high", 0.5, 100, 0);
  const std::string active = Add("active", 0.5, 10, 0);
  Job job(*pruning_, ServerSettings());
  ASSERT_THAT(job.Run(ctx_), IsOk());
  EXPECT_DOUBLE_EQ(*ConfidenceOf(at_floor), 0.1);
  EXPECT_DOUBLE_EQ(*ConfidenceOf(near_floor), 0.1);
  EXPECT_DOUBLE_EQ(*ConfidenceOf(high), 0.45);
  EXPECT_DOUBLE_EQ(*ConfidenceOf(active), 0.5);
}

TEST_F(ExpirationTest, StartPeriodicEndsWithItsContext) {
  auto [ctx, cancel] = WithCancel(ctx_);
  const std::string id = Add("old", 0.5, 100, 0);
  Job job(*pruning_, ServerSettings());
  // Cancelled before the start, since StartPeriodic blocks this thread. A pass would have taken
  // the memory to 0.45.
  cancel();
  job.StartPeriodic(ctx);  // returns at once: no pass ran
  EXPECT_DOUBLE_EQ(*ConfidenceOf(id), 0.5);
}

}  // namespace
}  // namespace ostrel::memory::expiration
