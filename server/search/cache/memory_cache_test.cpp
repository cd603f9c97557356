/*
 * Tests the cache against a fake clock, so that expiry can be checked to the nanosecond without
 * waiting. Answer builds a response with nested lists and Put stores one under its own key, while
 * the tests read the effects back through Get and Stats. Only the sweep depends on real time, and
 * its test therefore polls for the result.
 */
#include "server/search/cache/memory_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"

namespace ostrel::search::cache {
namespace {

using ::ostrel::testing::Eventually;
using ::ostrel::testing::FakeClock;
using ::ostrel::testing::IsOk;
using namespace std::chrono_literals;

// Fills lists as well as plain fields, so that the copy test can notice storage shared between the
// caller and the cache.
SearchResponse Answer(std::string query) {
  SearchResponse r;
  r.engine = "brave";
  r.query = std::move(query);
  r.results = {{.title = "T",
                .url = "https://a.com",
                .published_at = FakeClock::kDefaultStart,
                .score = 0.5,
                .domain = "a.com",
                .source = "brave"}};
  r.summary = "S";
  r.citations = {{1, "https://a.com", "T", ""}};
  r.usage = {.search_calls = 1, .est_cost_usd = 0.005};
  r.duration_ms = 12;
  return r;
}

class MemoryCacheTest : public ::testing::Test {
 protected:
  // A failed ASSERT in here leaves only this helper; the calling test goes on.
  void Put(MemoryCache& c, const std::string& key, std::chrono::nanoseconds ttl = 1h) {
    ASSERT_THAT(c.Set(ctx_, key, Answer(key), ttl), IsOk());
  }
  Context ctx_ = Context::Background();
  FakeClock clock_;
};

TEST_F(MemoryCacheTest, EntryIsServedUntilItsExpiryInstant) {
  MemoryCache c(clock_);
  Put(c, "zero", 0s);
  Put(c, "hour", TTLForRecency("hour"));
  EXPECT_TRUE(c.Get(ctx_, "zero").has_value());  // the clock has not moved
  clock_.Advance(1ns);
  EXPECT_FALSE(c.Get(ctx_, "zero").has_value());
  EXPECT_EQ(c.Stats(ctx_).entries, 1);  // the expired entry went on lookup

  // Together with the 1ns above this makes exactly 15 minutes, the lifetime of "hour", and the
  // entry is still served at that instant.
  clock_.Advance(15min - 1ns);
  EXPECT_TRUE(c.Get(ctx_, "hour").has_value());
  clock_.Advance(1ns);
  EXPECT_FALSE(c.Get(ctx_, "hour").has_value());
  const CacheStats s = c.Stats(ctx_);
  // One hit each for "zero" and "hour", and one miss each once they had expired.
  EXPECT_EQ(s.hits, 2);
  EXPECT_EQ(s.misses, 2);
  EXPECT_EQ(s.entries, 0);
}

TEST_F(MemoryCacheTest, CopiesAreIndependent) {
  MemoryCache c(clock_);
  SearchResponse original = Answer("q");
  ASSERT_THAT(c.Set(ctx_, "k", original, 1h), IsOk());
  // Changes the caller's object after the store; the lookup below must still equal a fresh
  // Answer("q").
  original.results[0].title = "changed by caller";
  original.citations.clear();

  std::optional<SearchResponse> first = c.Get(ctx_, "k");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->cached_at, clock_.Now());
  SearchResponse want = Answer("q");
  want.cached_at = clock_.Now();
  EXPECT_EQ(*first, want);
  first->results[0].url = "https://changed.com";
  first->summary = "changed";

  clock_.Advance(1min);
  std::optional<SearchResponse> second = c.Get(ctx_, "k");
  ASSERT_TRUE(second);
  want.cached_at = clock_.Now();
  EXPECT_EQ(*second, want);
}

TEST_F(MemoryCacheTest, FullCacheEvictsTheLeastHitEntry) {
  MemoryCache c(clock_, {.max_size = 1000});
  for (int i = 0; i < 1000; ++i) Put(c, "k" + std::to_string(i));
  for (int i = 0; i < 1000; ++i) {
    // Gives every entry one hit except k417, which makes it the only candidate for eviction.
    if (i != 417) ASSERT_TRUE(c.Get(ctx_, "k" + std::to_string(i)));
  }
  Put(c, "new");
  EXPECT_EQ(c.Stats(ctx_).entries, 1000);
  EXPECT_FALSE(c.Get(ctx_, "k417"));
  EXPECT_TRUE(c.Get(ctx_, "k0"));

  // Storing under a present key still evicts first: "new" has no hits yet,
  // so it goes, and the cache shrinks to 999.
  Put(c, "k1");
  EXPECT_EQ(c.Stats(ctx_).entries, 999);
  EXPECT_FALSE(c.Get(ctx_, "new"));
  EXPECT_TRUE(c.Get(ctx_, "k1"));
}

TEST_F(MemoryCacheTest, StatsAndClear) {
  MemoryCache c(clock_);
  CacheStats empty = c.Stats(ctx_);
  EXPECT_EQ(empty.hit_rate, 0);
  EXPECT_EQ(empty.oldest_entry, TimePoint{});
  EXPECT_EQ(empty.size_bytes, 0);

  Put(c, "a", 3h);
  Put(c, "b", 1h);
  Put(c, "c", 2h);
  // Three hits here and the one miss below give the rate 3 / 4 = 0.75.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Get(ctx_, "a"));
  EXPECT_FALSE(c.Get(ctx_, "missing"));
  CacheStats s = c.Stats(ctx_);
  EXPECT_EQ(s.entries, 3);
  EXPECT_EQ(s.size_bytes, 3072);
  EXPECT_EQ(s.hit_rate, 0.75);
  // The field holds the earliest expiry, not the earliest store: "b" went in second but expires
  // first.
  EXPECT_EQ(s.oldest_entry, clock_.Now() + 1h);

  ASSERT_THAT(c.Delete(ctx_, "b"), IsOk());
  ASSERT_THAT(c.Delete(ctx_, "never there"), IsOk());
  EXPECT_EQ(c.Stats(ctx_).entries, 2);
  ASSERT_THAT(c.Clear(ctx_), IsOk());
  s = c.Stats(ctx_);
  EXPECT_EQ(s.entries, 0);
  // Neither Delete nor Clear touches the counters, so the rate outlives the entries.
  EXPECT_EQ(s.hit_rate, 0.75);
}

TEST_F(MemoryCacheTest, SweepRemovesExpiredEntriesUntilClose) {
  // The interval runs in real time while entries expire by the fake clock, so advancing the clock
  // alone makes "short" due for the next sweep.
  MemoryCache c(clock_, {.cleanup_interval = 1ms});
  Put(c, "short", 1min);
  Put(c, "long", 1h);
  clock_.Advance(2min);
  EXPECT_TRUE(Eventually([&] { return c.Stats(ctx_).entries == 1; }));
  EXPECT_EQ(c.Stats(ctx_).misses, 0);  // the sweep is no lookup

  EXPECT_TRUE(c.SweepingForTest());
  c.Close();
  EXPECT_FALSE(c.SweepingForTest());
  c.Close();  // a second close does nothing

  // With the sweep ended, an expired entry stays until looked up.
  clock_.Advance(2h);
  // Stats counts entries whether or not they have expired.
  EXPECT_EQ(c.Stats(ctx_).entries, 1);
  EXPECT_FALSE(c.Get(ctx_, "long"));
}

TEST_F(MemoryCacheTest, DefaultSweepWaitsFiveMinutesYetClosesAtOnce) {
  MemoryCache c(clock_);
  Put(c, "x", 1min);
  clock_.Advance(2min);
  c.Close();  // returns without waiting out the interval
  EXPECT_FALSE(c.SweepingForTest());
  // The entry expired a minute ago and is still there: the loop waits a full interval before its
  // first sweep, and Close ends that wait without sweeping.
  EXPECT_EQ(c.Stats(ctx_).entries, 1);
}

}  // namespace
}  // namespace ostrel::search::cache
