/*
 * Drives a live WorkerPool with small jobs to check how it grows, retires, shuts down and survives
 * an exception. Idle time is an hour where retirement must stay out of the picture and 50 ms where
 * it is the thing tested. Counts that change on worker threads are polled for or awaited with a
 * limit; after shutdown they are read directly, since the join has already ordered them.
 */
#include "server/front/worker_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "testing/eventually.h"

namespace ostrel::front {
namespace {

using namespace std::chrono_literals;

// Jobs that each hold their worker until every one of them has started, as
// keep-alive connections and event streams hold theirs.
class Gate {
 public:
  explicit Gate(int expected) : expected_(expected) {}
  void ArriveAndWait() {
    std::unique_lock lock{mu_};
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lock, 20s, [&] { return arrived_ >= expected_ || released_; });
  }
  // Counts arrivals only, so an early Release cannot make this true.
  bool WaitAll(std::chrono::milliseconds limit) {
    std::unique_lock lock{mu_};
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= expected_; });
  }
  void Release() {
    std::lock_guard lock{mu_};
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const int expected_;
  int arrived_ = 0;      // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

TEST(WorkerPoolTest, GrowsSoHeldWorkersNeverStallTheNextConnection) {
  constexpr int kHeld = 40;  // far more than the minimum
  WorkerPool pool({.min_workers = 2, .max_workers = 64, .idle_retire = 50ms});
  Gate gate(kHeld);
  for (int i = 0; i < kHeld; ++i) ASSERT_TRUE(pool.enqueue([&] { gate.ArriveAndWait(); }));
  const bool all_ran = gate.WaitAll(20s);
  // Frees the jobs even when WaitAll failed, so that the pool's destructor need not sit out their
  // 20 s.
  gate.Release();
  EXPECT_TRUE(all_ran) << "every job had a worker of its own";

  // Idle workers above the minimum retire again.
  EXPECT_TRUE(ostrel::testing::Eventually([&] { return pool.workers() == 2; }));
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.enqueue([&] { ++ran; }));
  EXPECT_TRUE(ostrel::testing::Eventually([&] { return ran == 1; }));
}

TEST(WorkerPoolTest, AtTheCapJobsWaitForAFreeWorker) {
  // No worker retires within the hour, so the count read at the end is also the peak.
  WorkerPool pool({.min_workers = 1, .max_workers = 2, .idle_retire = 1h});
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.enqueue([&] { ++ran; }));
  EXPECT_TRUE(ostrel::testing::Eventually([&] { return ran == 10; }));
  EXPECT_LE(pool.workers(), 2u);
}

TEST(WorkerPoolTest, ShutdownFinishesQueuedWorkAndRefusesMore) {
  std::atomic<int> ran{0};
  // With a single worker, jobs pile up in the queue, and the worker ends only once that queue is
  // empty.
  WorkerPool pool({.min_workers = 1, .max_workers = 1, .idle_retire = 1h});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.enqueue([&] { ++ran; }));
  pool.shutdown();
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(pool.workers(), 0u);
  EXPECT_FALSE(pool.enqueue([] {}));
  pool.shutdown();  // idempotent
}

TEST(WorkerPoolTest, ThrowingJobLeavesTheWorkerServing) {
  // One worker at most, so the job after the throw runs on the same thread.
  WorkerPool pool({.min_workers = 1, .max_workers = 1, .idle_retire = 1h});
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.enqueue([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.enqueue([&] { ++ran; }));
  EXPECT_TRUE(ostrel::testing::Eventually([&] { return ran == 1; }));
  EXPECT_EQ(pool.workers(), 1u);
}

}  // namespace
}  // namespace ostrel::front
