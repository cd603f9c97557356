/*
 * Drives the limiter with a fake clock, so hours pass at once and a window's edge can be hit to
 * the nanosecond. Record fills the windows and Check reads the verdict.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "server/delivery/ratelimit/rate_limiter.h"
#include "testing/fake_clock.h"

namespace ostrel::delivery::ratelimit {
namespace {

using namespace std::chrono_literals;
using ::ostrel::testing::FakeClock;

TEST(DeliveryRateLimiterTest, CategoryHourlyLimitSlidesWithTheOldestSend) {
  FakeClock clock;
  RateLimiter limiter(20, 100, clock);
  const auto first = clock.Now();
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(limiter.Check("task_complete").allowed);
    limiter.Record("task_complete");
    clock.Advance(1min);
  }
  // The ten sends were made at minutes 0 to 9 and it is now minute 10, so all of them are in the
  // window.
  RateLimitResult r = limiter.Check("task_complete");
  EXPECT_FALSE(r.allowed);
  EXPECT_EQ(r.reason, "category hourly limit reached");
  // Exactly one hour old still counts; a moment later it has left.
  clock.Set(first + 1h);
  EXPECT_FALSE(limiter.Check("task_complete").allowed);
  // Only the first send has expired; the nine left are below the limit of 10.
  clock.Set(first + 1h + 1ns);
  EXPECT_TRUE(limiter.Check("task_complete").allowed);
}

TEST(DeliveryRateLimiterTest, DigestHourlyThenDailyLimit) {
  FakeClock clock;
  RateLimiter limiter(20, 100, clock);
  limiter.Record("digest");
  EXPECT_EQ(limiter.Check("digest").reason, "category hourly limit reached");
  clock.Advance(2h);
  limiter.Record("digest");
  clock.Advance(2h);
  limiter.Record("digest");
  clock.Advance(2h);
  // Sends at hours 0, 2 and 4, seen from hour 6: the hourly window is empty, but the daily one
  // holds 3.
  EXPECT_EQ(limiter.Check("digest").reason, "category daily limit reached");
}

TEST(DeliveryRateLimiterTest, UnlimitedCategoriesCountTowardsTheGlobalLimitsOnly) {
  FakeClock clock;
  RateLimiter limiter(0, -5, clock);  // the defaults: 20 and 100
  for (int i = 0; i < 20; ++i) limiter.Record("response");
  for (const char* unlimited : {"response", "approval", "alert", "no-such-category"}) {
    EXPECT_TRUE(limiter.Check(unlimited).allowed) << unlimited;
  }
  EXPECT_EQ(limiter.Check("proactive").reason, "global hourly limit reached");
  // 100 in a day, spread so no hour holds 20.
  for (int i = 0; i < 80; ++i) {
    // Moves on before every tenth send, giving eight groups of ten. With the first 20 that makes
    // 100 sends within about nine hours.
    if (i % 10 == 0) clock.Advance(1h + 1s);
    limiter.Record("alert");
  }
  clock.Advance(1h + 1s);
  EXPECT_EQ(limiter.Check("reminder").reason, "global daily limit reached");
}

}  // namespace
}  // namespace ostrel::delivery::ratelimit
