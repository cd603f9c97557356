/*
 * Checks the backoff formula with a fixed random source, its range with the default one, and the
 * limits of the restart and stability tests.
 */
#include "server/plugin/recovery.h"

#include <gtest/gtest.h>

namespace ostrel::plugin {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(RecoveryPolicyTest, BackoffDoublesCapsThenJitters) {
  RecoveryPolicy policy;
  double r = 0;
  // Captures r by reference, so each case can set its own random value before calling Backoff.
  policy.random = [&] { return r; };
  struct Case {
    int attempt;
    double r;
    nanoseconds want;
  };
  // Attempt 3 doubles 1 s twice to 4 s, and r = 0.75 gives a factor of 0.75 + 0.375 = 1.125, hence
  // 4.5 s. With r = 0.5 the factor is exactly 1.
  const Case cases[] = {
      {0, 0.99, seconds(1)},            // exact, no jitter
      {-2, 0.5, seconds(1)},
      {1, 0.0, milliseconds(750)},
      {1, 0.5, seconds(1)},
      {2, 0.0, milliseconds(1500)},
      {3, 0.75, milliseconds(4500)},
      {6, 0.0, milliseconds(22500)},    // 32 s capped to 30 s before the jitter
      {20, 0.0, milliseconds(22500)},
      {200, 0.5, seconds(30)},          // no overflow for huge attempts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempt);
    r = c.r;
    EXPECT_EQ(policy.Backoff(c.attempt), c.want);
  }
}

TEST(RecoveryPolicyTest, DefaultRandomStaysInRange) {
  RecoveryPolicy policy;
  for (int i = 0; i < 100; ++i) {
    const nanoseconds d = policy.Backoff(1);
    EXPECT_GE(d, milliseconds(750));
    EXPECT_LT(d, milliseconds(1250));
    const nanoseconds capped = policy.Backoff(20);
    // The bounds are 30 s times 0.75 and 30 s times 1.25.
    EXPECT_GE(capped, milliseconds(22500));
    EXPECT_LT(capped, milliseconds(37500));
  }
}

TEST(RecoveryPolicyTest, AttemptsAndStability) {
  RecoveryPolicy policy{.max_attempts = 3, .stable_after = seconds(60)};
  EXPECT_TRUE(policy.ShouldRestart(3));
  EXPECT_FALSE(policy.ShouldRestart(4));
  // Both limits are inclusive: attempt 3 of 3 restarts, and exactly 60 s counts as stable.
  EXPECT_TRUE(policy.IsStable(seconds(60)));
  EXPECT_FALSE(policy.IsStable(seconds(59)));
}

}  // namespace
}  // namespace ostrel::plugin
