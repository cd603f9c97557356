#include "lib/runtime/rescan_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/eventually.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(RescanLoopTest, ScansEachIntervalUntilClosedAndWakeRereadsTheInterval) {
  std::atomic<std::chrono::nanoseconds> interval{std::chrono::nanoseconds(1h)};
  std::atomic<int> scans{0};
  RescanLoop loop([&] { return interval.load(); }, [&](const Context&) { ++scans; });
  loop.Start(Context::Background());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(scans.load(), 0);  // the first scan waits one interval

  interval = std::chrono::nanoseconds(5ms);
  loop.Wake();  // the new interval applies without waiting out the hour
  EXPECT_TRUE(testing::Eventually([&] { return scans.load() >= 3; }));

  loop.Close();
  const int after_close = scans.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(scans.load(), after_close);
  loop.Close();  // twice is fine
}

TEST(RescanLoopTest, EndsWithItsContext) {
  std::atomic<int> scans{0};
  RescanLoop loop([] { return std::chrono::nanoseconds(2ms); }, [&](const Context&) { ++scans; });
  auto [ctx, cancel] = WithCancel(Context::Background());
  loop.Start(ctx);
  EXPECT_TRUE(testing::Eventually([&] { return scans.load() >= 1; }));
  cancel();
  std::this_thread::sleep_for(30ms);  // a scan under way may still finish
  const int after_cancel = scans.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(scans.load(), after_cancel);
}

}  // namespace
}  // namespace ostrel
