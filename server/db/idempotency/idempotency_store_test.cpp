/*
 * Runs the idempotency store against a real, migrated PostgreSQL database. Two clocks are in play:
 * the store computes expiries from the fake clock, while the database judges them by its own time,
 * so moving the fake clock back makes a new record expire in the past without any sleeping. Each
 * test opens its store through the fixture, acts through the store's own methods, and counts or
 * reads rows directly where it must tell a hidden record from a deleted one.
 */
#include "server/db/idempotency/idempotency_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/log.h"
#include "server/db/migrate.h"
#include "server/db/pg_fixture_test.h"
#include "server/db/pool.h"
#include "testing/fake_clock.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/pg.h"

namespace ostrel::db::idempotency {
namespace {

using ::ostrel::testing::FakeClock;
using ::ostrel::testing::Eventually;
using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::Optional;
using namespace std::chrono_literals;

using TimePoint = std::chrono::system_clock::time_point;

// Collects the "key" field of every record with a given message.
class KeySink final : public log::Sink {
 public:
  void Write(log::Level, std::string_view message, const log::Fields& fields) override {
    std::lock_guard lock(mu_);
    for (const log::Field& f : fields) {
      // The value must hold a string: std::get throws for any other alternative.
      if (f.key == "key")
        keys_.push_back(std::string(message) + ":" + std::get<std::string>(f.value));
    }
  }
  std::vector<std::string> keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> keys_;
};

// Microseconds since the epoch, truncated as the database keeps them.
int64_t Micros(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

class IdempotencyStoreTest : public MigratedPgTest {
 protected:
  void TearDown() override {
    // The store goes before the base fixture is torn down, because its cleanup thread uses the
    // pool, which must outlive it.
    store_.reset();
    MigratedPgTest::TearDown();
  }

  // The default of one hour keeps the first cleanup pass out of a short test, so expired rows stay
  // in the table to be counted.
  IdempotencyStore& Open(std::chrono::nanoseconds cleanup = std::chrono::hours(1)) {
    store_ = NewIdempotencyStore(*pool_, log::Default(),
                                 {.cleanup_interval = cleanup, .clock = &clock_});
    return *store_;
  }
  // The key is pasted into the SQL unescaped, so pass only plain literals without quotes. A failed
  // query or a null value gives -1.
  int64_t ExpiresAtMicros(std::string_view key) {
    auto v = db().QueryValue(
        "SELECT (EXTRACT(EPOCH FROM expires_at) * 1000000)::int8 FROM idempotency WHERE key = '" +
        std::string(key) + "'");
    return v && *v ? std::stoll(**v) : -1;
  }
  int64_t Count() {
    auto v = db().QueryValue("SELECT COUNT(*) FROM idempotency");
    return v && *v ? std::stoll(**v) : -1;
  }

  // The real time: the database decides expiry by its own clock.
  FakeClock clock_{std::chrono::system_clock::now()};
  // Declared after clock_, which the store points to, so that it is destroyed first.
  std::unique_ptr<IdempotencyStore> store_;
};

TEST_F(IdempotencyStoreTest, SetThenGetAndReplace) {
  IdempotencyStore& store = Open();
  EXPECT_EQ(store.Get("k"), std::nullopt);
  store.Set("k", Entry{"run-1", "accepted", "", nullptr}, 1h);
  EXPECT_THAT(store.Get("k"), Optional(Entry{"run-1", "accepted", "", nullptr}));

  const Entry done{"run-2", "failed", "boom", {{"text", "partial"}}};
  store.Set("k", done, 1h);
  EXPECT_THAT(store.Get("k"), Optional(done));
  EXPECT_TRUE(store.Get("k")->IsTerminal());
  // Still one row: the second Set replaced the first.
  EXPECT_EQ(Count(), 1);

  store.Set("", done, 1h);  // nothing for an empty key
  EXPECT_EQ(store.Get(""), std::nullopt);
  EXPECT_EQ(Count(), 1);
}

// Of many claims of one key made at once exactly one wins; the claim names
// its run once queued, never over an outcome the run wrote first, and a
// claim given up, expired or gone stale is free again.
TEST_F(IdempotencyStoreTest, OneClaimPerKey) {
  IdempotencyStore& store = Open();
  constexpr int kClaimers = 12;
  std::atomic<int> won{0};
  {
    // The inner scope joins every claimer before the count of winners is read.
    std::vector<std::jthread> claimers;
    for (int i = 0; i < kClaimers; ++i) {
      claimers.emplace_back([&] { won += store.Claim("k", 1h) ? 1 : 0; });
    }
  }
  EXPECT_EQ(won.load(), 1);
  EXPECT_THAT(store.Get("k"), Optional(Entry{"", "accepted", "", nullptr}));
  store.RecordAccepted("k", "run-1");
  EXPECT_THAT(store.Get("k"), Optional(Entry{"run-1", "accepted", "", nullptr}));
  EXPECT_FALSE(store.Claim("k", 1h));
  store.Unclaim("k");  // names a run: stays
  EXPECT_THAT(store.Get("k"), Optional(Entry{"run-1", "accepted", "", nullptr}));

  // The run ended before its claim was named.
  ASSERT_TRUE(store.Claim("fast", 1h));
  const Entry done{"run-2", "completed", "", {{"outputText", "hi"}}};
  // Set replaces the claim with the outcome, so the RecordAccepted that follows finds no unnamed
  // claim and must change nothing.
  store.Set("fast", done, 1h);
  store.RecordAccepted("fast", "run-2");
  EXPECT_THAT(store.Get("fast"), Optional(done));

  ASSERT_TRUE(store.Claim("given-up", 1h));
  store.Unclaim("given-up");
  EXPECT_EQ(store.Get("given-up"), std::nullopt);
  EXPECT_TRUE(store.Claim("given-up", 1h));

  // With the clock two seconds back, a ttl of 1s ends one second ago by the database's time. The
  // clock is then restored for the second claim.
  clock_.Advance(-2s);
  ASSERT_TRUE(store.Claim("expired", 1s));
  clock_.Advance(2s);
  EXPECT_TRUE(store.Claim("expired", 1h));

  ASSERT_TRUE(store.Claim("stale", 1h));
  // Backdated by a minute, the claim is past the default stale_claim of 30 seconds, while its
  // expiry is still an hour away: only staleness can free it.
  ASSERT_THAT(db().Exec("UPDATE idempotency SET created_at = NOW() - INTERVAL '1 minute' WHERE key = 'stale'"),
              IsOk());
  EXPECT_TRUE(store.Claim("stale", 1h));
}

TEST_F(IdempotencyStoreTest, ExpiredRecordIsInvisibleBeforeCleanup) {
  IdempotencyStore& store = Open();
  clock_.Advance(-2s);  // the server thinks it is two seconds earlier
  // Expires at -2s + 1s, one second in the past for the database.
  store.Set("k", Entry{"run-1", "completed", "", nullptr}, 1s);
  EXPECT_EQ(store.Get("k"), std::nullopt);
  EXPECT_EQ(Count(), 1);  // still in the table
}

TEST_F(IdempotencyStoreTest, ExpiryFollowsTheTimeToLive) {
  IdempotencyStore& store = Open();
  // The expected expiries are compared to the microsecond, which relies on the fake clock standing
  // still until Set.
  const TimePoint now = clock_.Now();
  struct Case {
    std::string key;
    std::chrono::nanoseconds ttl;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {"zero", 0ns, 24h},
      {"negative", -5min, 24h},
      {"given", 90min, 90min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    store.Set(c.key, Entry{"r", "completed", "", nullptr}, c.ttl);
    EXPECT_EQ(
        ExpiresAtMicros(c.key),
        Micros(now + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.want)));
  }
}

TEST_F(IdempotencyStoreTest, RefusedStatusWritesNothingAndLogs) {
  auto sink = std::make_shared<KeySink>();
  log::SetSink(sink);
  IdempotencyStore& store = Open();
  // "running" is not a status the table accepts. Set returns nothing, so the log record is the
  // only sign of the failure.
  store.Set("k", Entry{"run-1", "running", "", nullptr}, 1h);
  EXPECT_EQ(Count(), 0);
  EXPECT_THAT(sink->keys(), ElementsAre("idempotency Set failed:k"));
  log::SetSink(std::make_shared<KeySink>());
}

TEST_F(IdempotencyStoreTest, CleanupDeletesOnlyExpiredRecords) {
  IdempotencyStore& store = Open(/*cleanup=*/20ms);
  store.Set("live", Entry{"r1", "completed", "", nullptr}, 1h);
  // "live" was stored before this step and keeps its full hour; "expired" ends at -1h + 1min, 59
  // minutes ago.
  clock_.Advance(-1h);
  store.Set("expired", Entry{"r2", "completed", "", nullptr}, 1min);
  // Polled, since the deletion happens on the cleanup thread.
  EXPECT_TRUE(Eventually([&] { return Count() == 1; }));
  EXPECT_THAT(store.Get("live"), Optional(Entry{"r1", "completed", "", nullptr}));
  store.Close();
  store.Close();  // idempotent
}

}  // namespace
}  // namespace ostrel::db::idempotency
