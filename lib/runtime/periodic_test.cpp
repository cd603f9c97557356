/*
 * Tests the tick arithmetic with fixed times and the loop itself on the real clock. The loop tests
 * end through cancel, which RunPeriodic notices when it next waits.
 */
#include "lib/runtime/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(AfterPassTest, DueTicksRunOnceAndTheRestAreDropped) {
  const SteadyTime t0{};
  struct Case {
    const char* name;
    std::chrono::nanoseconds pass_end;  // after the tick served
    NextTick want;
  };
  // For the 35s row the next tick would be 10s; (35 - 10) / 10 + 1 = 3 intervals more give 40s,
  // with one pass due at once.
  const Case cases[] = {
      {"short pass waits for the next tick", 3s, {.next = t0 + 10s}},
      {"pass ending on the next tick", 10s, {.next = t0 + 20s, .due_now = true}},
      {"pass over one interval", 12s, {.next = t0 + 20s, .due_now = true}},
      {"pass over three intervals", 35s, {.next = t0 + 40s, .due_now = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AfterPass(t0, t0 + c.pass_end, 10s), c.want);
  }
}

TEST(RunPeriodicTest, FirstPassComesOneIntervalAfterTheStart) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point first{};
  int passes = 0;
  RunPeriodic(ctx, 30ms, [&] {
    if (passes++ == 0) first = std::chrono::steady_clock::now();
    if (passes == 2) cancel();
  });
  EXPECT_EQ(passes, 2);
  // Only a lower bound, since a busy machine can delay a pass.
  EXPECT_GE(first - start, 30ms);
}

TEST(RunPeriodicTest, CancelEndsTheLoopWithoutAnotherPass) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> passes = 0;
  // With an hour to the first tick, join returns promptly only if cancel ends the wait.
  std::thread loop([&, ctx = ctx] { RunPeriodic(ctx, 1h, [&] { ++passes; }); });
  cancel();
  loop.join();
  EXPECT_EQ(passes, 0);
}

}  // namespace
}  // namespace ostrel
