#include "lib/runtime/early.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "testing/matchers.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOkAndHolds;

const ContextKey<std::string> kWho;

// The work runs on another thread, under the starter's context (its values
// reach it), and its result is there to take once.
TEST(EarlyTest, TakesTheResultOfWorkDoneOnAnotherThread) {
  const Context ctx = WithValue(Context::Background(), kWho, std::string("run-1"));
  std::thread::id worked_on;
  Early<std::string> early(ctx, [&](const Context& work_ctx) {
    worked_on = std::this_thread::get_id();
    const std::string* who = work_ctx.Value(kWho);
    return who == nullptr ? std::string("nobody") : "loaded for " + *who;
  });
  EXPECT_THAT(early.Take(ctx), IsOkAndHolds(std::string("loaded for run-1")));
  EXPECT_NE(worked_on, std::this_thread::get_id());
  EXPECT_THAT(early.Take(ctx), ErrorIs(kErrChannelClosed)) << "a result is taken once";
}

// An Early that goes without its result being taken ends the work's context
// and waits for the work: nothing the work borrows is used after the starter
// has gone, and the starter is not held up by work nobody wants.
TEST(EarlyTest, GoingEndsTheWorkAndWaitsForIt) {
  std::atomic<bool> began{false}, saw_end{false}, ended{false};
  const auto started = std::chrono::steady_clock::now();
  {
    Early<int> early(Context::Background(), [&](const Context& work_ctx) {
      began.store(true);
      saw_end.store(work_ctx.WaitFor(30s));
      ended.store(true);
      return 1;
    });
    while (!began.load()) std::this_thread::yield();
  }
  EXPECT_TRUE(ended.load()) << "the destructor returned before the work ended";
  EXPECT_TRUE(saw_end.load()) << "the work's context did not end with the Early";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

// Take waits no longer than the taker's context, while the work goes on; the
// end of the starter's context reaches the work's.
TEST(EarlyTest, ContextsBoundTheWaitAndTheWork) {
  auto [run_ctx, end_run] = WithCancel(Context::Background());
  std::atomic<bool> saw_end{false};
  Early<int> early(run_ctx, [&](const Context& work_ctx) {
    saw_end.store(work_ctx.WaitFor(30s));
    return 7;
  });
  auto [take_ctx, end_take] = WithTimeout(Context::Background(), 20ms);
  EXPECT_THAT(early.Take(take_ctx), ErrorIs(kErrDeadlineExceeded));

  end_run();
  EXPECT_THAT(early.Take(Context::Background()), IsOkAndHolds(7));
  EXPECT_TRUE(saw_end.load());
}

// What the work throws is thrown where the result is taken, not on the
// worker thread (where it would end the process); an Early whose work threw
// and was never taken goes quietly.
TEST(EarlyTest, AnExceptionFromTheWorkIsThrownByTake) {
  Early<int> taken(Context::Background(), [](const Context&) -> int { throw std::runtime_error("disk on fire"); });
  EXPECT_THROW((void)taken.Take(Context::Background()), std::runtime_error);

  std::atomic<bool> threw{false};
  {
    Early<int> untaken(Context::Background(), [&](const Context&) -> int {
      threw.store(true);
      throw std::runtime_error("nobody asks");
    });
  }
  EXPECT_TRUE(threw.load());
}

// The work runs on the threads it is given, and what it holds is released
// before the Early's destructor returns.
TEST(EarlyTest, RunsOnTheGivenThreadsAndReleasesWhatTheWorkHolds) {
  WorkerThreads threads(1s);
  auto held = std::make_shared<int>(3);
  std::weak_ptr<int> watch = held;
  {
    Early<int> early(
        Context::Background(), [held = std::move(held)](const Context&) { return *held * 2; }, threads);
    EXPECT_THAT(early.Take(Context::Background()), IsOkAndHolds(6));
    EXPECT_EQ(threads.CountsForTest().total, 1u);
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace ostrel
