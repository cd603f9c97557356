#include "server/gateway/runner/extractions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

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

// A turn the gate turns down is not handed to a thread: with memory not
// ready, a turn costs no thread start.
TEST(ExtractionsTest, TurnsTheGateTurnsDownStartNothing) {
  std::mutex mu;
  std::vector<std::string> extracted;
  int asked = 0;
  Extractions x(
      [&](const Context&, std::string_view, std::string_view run_id, std::string_view, std::string_view) {
        std::lock_guard lock(mu);
        extracted.emplace_back(run_id);
      },
      60s, log::Default(), kExtractionPanic, false, [&](const Context&) {
        std::lock_guard lock(mu);
        return ++asked % 2 == 0;  // every other turn
      });
  for (int i = 1; i <= 6; ++i) x.Start(Context::Background(), "s", "run-" + std::to_string(i), "u", "a");
  ASSERT_TRUE(x.WaitAll(30s));
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, 6);
  std::sort(extracted.begin(), extracted.end());
  EXPECT_EQ(extracted, (std::vector<std::string>{"run-2", "run-4", "run-6"}));
}

}  // namespace
}  // namespace ostrel::gateway::runner
