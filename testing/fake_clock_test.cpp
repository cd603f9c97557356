/*
 * Checks that the clock stands still between calls, moves both ways, and loses no step when
 * threads advance it together.
 */
#include "testing/fake_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace ostrel::testing {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(FakeClockTest, MovesOnlyWhenTold) {
  FakeClock clock;
  // Reading through the base class covers the path a component takes.
  const Clock& as_clock = clock;
  EXPECT_EQ(as_clock.Now(), FakeClock::kDefaultStart);
  EXPECT_EQ(as_clock.Now(), FakeClock::kDefaultStart);

  EXPECT_EQ(clock.Advance(seconds(90)), FakeClock::kDefaultStart + seconds(90));
  EXPECT_EQ(as_clock.Now(), FakeClock::kDefaultStart + seconds(90));

  const FakeClock::TimePoint earlier = FakeClock::kDefaultStart - hours(24);
  clock.Set(earlier);
  EXPECT_EQ(as_clock.Now(), earlier);
  EXPECT_EQ(clock.Advance(-milliseconds(5)), earlier - milliseconds(5));
}

TEST(FakeClockTest, ConcurrentAdvancesAddUp) {
  FakeClock clock;
  constexpr int kThreads = 4;
  constexpr int kSteps = 1000;
  {
    // A jthread joins when destroyed, so leaving this block waits for all the workers before the
    // final read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        for (int s = 0; s < kSteps; ++s) {
          clock.Advance(milliseconds(1));
          (void)clock.Now();  // readers race with writers
        }
      });
    }
  }
  // 4 threads times 1000 steps of 1 ms make 4000 ms; a lost update would leave less.
  EXPECT_EQ(clock.Now(), FakeClock::kDefaultStart + milliseconds(kThreads * kSteps));
}

}  // namespace
}  // namespace ostrel::testing
