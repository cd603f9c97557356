#include "server/channel/dispatch_queue.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/eventually.h"

namespace ostrel::channel {
namespace {

using namespace std::chrono_literals;

// Items queued when the queue closes are still processed (their senders are
// answered), one by one; a drain that outlasts its bound, as when every
// answer waits out a dead platform's time-out, hands the rest over as
// dropped instead, so the stop ends within the bound plus one item.
TEST(DispatchQueueTest, TheDrainAtCloseEndsWithinItsBound) {
  struct Case {
    const char* name;
    std::chrono::milliseconds per_item;
    size_t want_processed;  // of 10, with one worker and a 250 ms bound
  };
  const Case cases[] = {
      {"quick items all drain", 0ms, 10},
      {"slow items: what the bound leaves is dropped", 100ms, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<int> processed;
    std::deque<int> dropped;
    std::atomic<bool> go{false};
    auto [ctx, cancel] = WithCancel(Context::Background());
    const auto start = std::chrono::steady_clock::now();
    {
      DispatchQueue<int> queue(
          ctx, 16, 1,
          [&](const Context& item_ctx, int& item) {
            while (!go.load()) std::this_thread::sleep_for(1ms);  // items wait until the close
            EXPECT_TRUE(item_ctx.Done()) << "the handler sees the stop";
            std::this_thread::sleep_for(c.per_item);
            std::lock_guard lock{mu};
            processed.push_back(item);
          },
          nullptr,
          [&](const std::deque<int>& rest) {
            std::lock_guard lock{mu};
            dropped = rest;
          },
          250ms);
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(queue.Offer(i));
      cancel();
      EXPECT_FALSE(queue.Offer(99)) << "closed";
      go = true;
    }  // joins
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 250ms + c.per_item + 200ms);
    std::lock_guard lock{mu};
    // The first item was taken before the close; the others drain in order.
    EXPECT_EQ(processed.size() + dropped.size(), 10u);
    EXPECT_GE(processed.size(), c.want_processed);
    EXPECT_LE(processed.size(), c.want_processed + 1);
    for (size_t i = 0; i < processed.size(); ++i) EXPECT_EQ(processed[i], static_cast<int>(i));
    if (!dropped.empty()) EXPECT_EQ(dropped.front(), static_cast<int>(processed.size()));
  }
}

}  // namespace
}  // namespace ostrel::channel
