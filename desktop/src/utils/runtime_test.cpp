#include "desktop/src/utils/runtime.h"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/src/utils/run_task_for_test.h"

namespace ostrel::desktop::utils {
namespace {

TEST(RuntimeTest, BlockingWorkResumesTheTaskWithItsResult) {
  Runtime runtime;
  auto value = run_task_for_test(runtime, [](Runtime& rt) -> Task<Result<int>> {
    co_return co_await rt.run_blocking([] { return 42; });
  }(runtime));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 42);

  auto thrown = run_task_for_test(runtime, [](Runtime& rt) -> Task<Result<int>> {
    co_return co_await rt.run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  }(runtime));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().message(), "blocking task panicked: disk on fire");
}

TEST(RuntimeTest, CancelEndsASleepingTask) {
  Runtime runtime;
  std::promise<bool> woke;
  auto result = woke.get_future();
  TaskHandle handle = runtime.spawn([](std::promise<bool> p) -> Task<void> {
    p.set_value(co_await Runtime::sleep(std::chrono::hours(1)));
  }(std::move(woke)));
  handle.cancel();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(result.get()) << "the sleep was cut short";
}

// A task cancelled while it waits for blocking work resumes with an error
// (or not at all), and the process carries on; the work itself finishes.
TEST(RuntimeTest, CancelWhileWaitingForBlockingWork) {
  // The counters outlive the runtime: work still on the blocking pool when
  // the checks below are done runs on as the runtime shuts down, and counts.
  std::atomic<int> ran{0}, resumed{0}, cancelled{0};
  Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
  for (int round = 0; round < 50; ++round) {
    auto entered = std::make_shared<std::atomic<bool>>(false);
    TaskHandle handle = runtime.spawn([](Runtime& rt, std::shared_ptr<std::atomic<bool>> in, std::atomic<int>& ran,
                                         std::atomic<int>& resumed, std::atomic<int>& cancelled) -> Task<void> {
      Result<int> r = co_await rt.run_blocking([in, &ran] {
        *in = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ran.fetch_add(1);
        return 1;
      });
      resumed.fetch_add(1);
      if (!r) cancelled.fetch_add(1);
    }(runtime, entered, ran, resumed, cancelled));
    // Every other round is cancelled while its work runs; the rest at once.
    if (round % 2 == 0) {
      while (!entered->load()) std::this_thread::yield();
    }
    handle.cancel();
  }
  auto still = run_task_for_test(runtime, []() -> Task<int> { co_return 7; }());
  EXPECT_EQ(still, 7);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (resumed.load() < ran.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // Every task whose work ran resumes (none is left waiting); one cancelled
  // while its work ran resumes with an error instead of the result (the
  // cancel reaches a task after its work only on a very slow machine).
  EXPECT_GE(ran.load(), 25);
  EXPECT_EQ(resumed.load(), ran.load());
  EXPECT_GE(cancelled.load(), 1);
}

TEST(RuntimeTest, AnEscapingExceptionDoesNotEndTheWorkers) {
  Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  runtime.spawn([]() -> Task<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  auto still = run_task_for_test(runtime, []() -> Task<int> { co_return 7; }());
  EXPECT_EQ(still, 7);
}

TEST(RuntimeTest, StrandSerialisesHandlers) {
  Runtime runtime({.worker_threads = 3, .blocking_threads = 1});
  auto strand = runtime.make_strand();
  std::atomic<int> inside{0}, overlaps{0}, done{0};
  for (int i = 0; i < 200; ++i) {
    asio::post(strand, [&] {
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      inside.fetch_sub(1);
      done.fetch_add(1);
    });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (done.load() < 200 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(done.load(), 200);
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace ostrel::desktop::utils
