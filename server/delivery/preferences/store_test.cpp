/*
 * Runs PgStore against a PostgreSQL table and checks that the row, the cache and the reported
 * errors agree. Several tests change the table through Save or direct SQL and then read through a
 * PgStore whose cache is empty, which forces a trip to the row. Others stay with one store to show
 * what its cache keeps after a refused save, after concurrent saves or after a failed read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "server/db/pg_fixture_test.h"
#include "server/delivery/preferences/preferences.h"
#include "testing/matchers.h"

namespace ostrel::delivery::preferences {
namespace {

using ::ostrel::testing::IsOk;

// Adds nothing of its own: pool_, ctx_, db() and Value() come from the base fixture.
class PreferencesStoreTest : public db::MigratedPgTest {
 protected:
};

TEST_F(PreferencesStoreTest, FreshRowReadsAsTheDefaults) {
  PgStore store(*pool_);
  ASSERT_THAT(store.Load(ctx_), IsOk());
  auto [prefs, err] = store.Get(ctx_);
  EXPECT_FALSE(err);
  // Holds while the row the fixture starts with matches DefaultPreferences(), so a change to one
  // needs the same change to the other.
  EXPECT_EQ(prefs, DefaultPreferences());
}

TEST_F(PreferencesStoreTest, SaveRoundTripsAndServesTheCacheAfterwards) {
  PgStore store(*pool_);
  UserPreferences p = DefaultPreferences();
  p.timezone = "Europe/Berlin";
  p.default_channels = {"telegram:main", "slack:work"};
  p.category_overrides["alert"] = {.channels = {"telegram:main"}, .enabled = true};
  p.quiet_hours = QuietHours{.enabled = true, .start = "23:00", .end = "06:30", .critical_bypass = false};
  p.origin_channel_policy = std::string(kOriginPlusDefault);
  p.escalation_timeout_sec = 120;
  p.rate_limits = RateLimits{.max_per_hour = 4, .max_per_day = 9, .per_category = {{"proactive", {1, 2}}}};
  ASSERT_THAT(store.Save(ctx_, p), IsOk());

  // The first store already has p cached by Save. This one starts empty, so its first Get shows
  // what was really written to the row.
  PgStore fresh(*pool_);
  auto [read, err] = fresh.Get(ctx_);
  ASSERT_FALSE(err);
  EXPECT_EQ(read, p);
  // Served from the cache from now on: a change behind the store's back is
  // not seen.
  ASSERT_THAT(db().Exec("UPDATE delivery_preferences SET timezone = 'Asia/Tokyo'"), IsOk());
  EXPECT_EQ(fresh.Get(ctx_).first.timezone, "Europe/Berlin");
}

TEST_F(PreferencesStoreTest, AbsentPartsAreStoredAsTheirEmptyForms) {
  PgStore store(*pool_);
  UserPreferences p = DefaultPreferences();
  p.quiet_hours.reset();
  ASSERT_THAT(store.Save(ctx_, p), IsOk());
  // COALESCE is needed because joining a NULL with || would make the whole text NULL.
  EXPECT_EQ(Value("SELECT quiet_hours_enabled::text || ' ' || quiet_hours_critical_bypass::text || ' ' || "
                  "COALESCE(quiet_hours_start, 'null') || ' ' || COALESCE(quiet_hours_end, 'null') || ' ' || "
                  "category_overrides::text || ' ' || COALESCE(rate_limits::text, 'null') FROM delivery_preferences"),
            "false true null null {} null");
  PgStore fresh(*pool_);
  const UserPreferences read = fresh.Get(ctx_).first;
  // Absent quiet hours come back as a set but disabled window, with the default times in place of
  // the NULLs.
  ASSERT_TRUE(read.quiet_hours);
  EXPECT_EQ(read.quiet_hours->start, "22:00");
  EXPECT_EQ(read.quiet_hours->end, "08:00");
  EXPECT_TRUE(read.category_overrides.empty());
  EXPECT_FALSE(ToJson(read).contains("category_overrides"));
}

TEST_F(PreferencesStoreTest, BadStoredJsonIsIgnoredAndABadPolicyIsTheDatabasesError) {
  // These fail at different points: the 5 makes OverridesFrom throw, while the array is turned
  // away by Read's is_object test before any decoding.
  ASSERT_THAT(db().Exec("UPDATE delivery_preferences SET category_overrides = '{\"alert\": 5}', rate_limits = "
                        "'[1, 2]'"),
              IsOk());
  PgStore store(*pool_);
  auto [read, err] = store.Get(ctx_);
  ASSERT_FALSE(err);
  EXPECT_TRUE(read.category_overrides.empty());
  EXPECT_FALSE(read.rate_limits);
  UserPreferences bad = read;
  bad.origin_channel_policy = "everywhere";
  EXPECT_FALSE(store.Save(ctx_, bad));
  EXPECT_EQ(store.Get(ctx_).first.origin_channel_policy, "origin_only");  // the cache keeps the old record
}

TEST_F(PreferencesStoreTest, ConcurrentSavesLeaveTheCacheEqualToTheRow) {
  PgStore store(*pool_);
  std::vector<std::jthread> savers;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the thread runs.
    savers.emplace_back([&, i] {
      UserPreferences p = DefaultPreferences();
      p.escalation_timeout_sec = 100 + i;
      for (int k = 0; k < 5; ++k) EXPECT_THAT(store.Save(ctx_, p), IsOk());
    });
  }
  // Destroying the jthreads joins them, so the 40 saves are finished before the comparison. Which
  // saver comes last is open, so the cache is compared with the row and not with a fixed number.
  savers.clear();
  EXPECT_EQ(std::to_string(store.Get(ctx_).first.escalation_timeout_sec),
            Value("SELECT escalation_timeout_sec::text FROM delivery_preferences"));
}

TEST_F(PreferencesStoreTest, WithoutTheRowGetReturnsDefaultsAndTheErrorUntilAReadWorks) {
  ASSERT_THAT(db().Exec("ALTER TABLE delivery_preferences RENAME TO prefs_away"), IsOk());
  PgStore store(*pool_);
  EXPECT_FALSE(store.Load(ctx_));
  // The second round shows that a failure is not remembered as a result: Get tries the row again
  // and reports the error again.
  for (int i = 0; i < 2; ++i) {
    auto [prefs, err] = store.Get(ctx_);
    EXPECT_TRUE(err);
    EXPECT_EQ(prefs, DefaultPreferences());
  }
  ASSERT_THAT(db().Exec("ALTER TABLE prefs_away RENAME TO delivery_preferences"), IsOk());
  auto [prefs, err] = store.Get(ctx_);
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace ostrel::delivery::preferences
