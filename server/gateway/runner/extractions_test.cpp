#include "server/gateway/runner/extractions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "lib/runtime/scope_exit.h"
#include "testing/eventually.h"

namespace ostrel::gateway::runner {
namespace {

using namespace std::chrono_literals;

// A burst of turns against a model that does not answer: a few extractions
// run, the next ones wait and then run, and the rest are dropped.
TEST(ExtractionsTest, ABurstRunsAFewAtOnceQueuesSomeAndDropsTheRest) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  size_t running = 0, peak = 0, ran = 0;
  Extractions x(
      [&](const Context&, std::string_view, std::string_view, std::string_view, std::string_view) {
        std::unique_lock lock(mu);
        ++ran;
        peak = std::max(peak, ++running);
        cv.wait(lock, [&] { return release; });
        --running;
      },
      60s, log::Default());
  // Lets the blocked extractions end however the test ends, before the set
  // waits for them.
  auto unblock = [&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  };
  ScopeExit unblock_at_exit{[&unblock] { unblock(); }};
  const size_t burst = kMaxRunningExtractions + kMaxWaitingExtractions + 5;
  for (size_t i = 0; i < burst; ++i) x.Start(Context::Background(), "s", "run-" + std::to_string(i), "u", "a");
  ASSERT_TRUE(::ostrel::testing::Eventually(
      [&] {
        std::lock_guard lock(mu);
        return running == kMaxRunningExtractions;
      },
      10s));
  EXPECT_FALSE(x.WaitAll(50ms));
  unblock();
  ASSERT_TRUE(x.WaitAll(30s));
  std::lock_guard lock(mu);
  EXPECT_EQ(peak, kMaxRunningExtractions);
  EXPECT_EQ(ran, kMaxRunningExtractions + kMaxWaitingExtractions);
}

}  // namespace
}  // namespace ostrel::gateway::runner
