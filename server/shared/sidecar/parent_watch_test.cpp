/*
 * Checks that a ParentWatch turns the end of another process into a SIGTERM for this one, and that
 * a destroyed watch stays silent. Each test starts a real sleep process, watches its pid, kills
 * and reaps it, then looks for the signal with a bounded wait. The fixture blocks SIGTERM before
 * the watch is started and puts the former mask back afterwards.
 */
#include "server/shared/sidecar/parent_watch.h"

#include <pthread.h>
#include <signal.h>

#include <ctime>

#include <gtest/gtest.h>

#include "lib/runtime/context.h"
#include "lib/runtime/process.h"

namespace ostrel::shared::sidecar {
namespace {

// SIGTERM blocked for the test (and every thread it starts), so the watch's
// signal waits to be taken instead of ending the test.
class ParentWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sigemptyset(&term_);
    sigaddset(&term_, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term_, &before_), 0);
  }
  void TearDown() override { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

  // The signal taken within `wait`, or -1.
  int TakeTerm(std::chrono::milliseconds wait) {
    // The remainder keeps tv_nsec below one second: 200 ms becomes 0 s and 200,000,000 ns, 10 s
    // becomes 10 s and 0 ns.
    const timespec t{static_cast<time_t>(wait.count() / 1000), static_cast<long>(wait.count() % 1000) * 1'000'000};
    return sigtimedwait(&term_, nullptr, &t);
  }

  static Process Sleeper() {
    ProcessOptions o;
    o.argv = {"sleep", "60"};
    Result<Process> p = Process::Start(Context::Background(), std::move(o));
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  }

  sigset_t term_{};
  sigset_t before_{};
};

TEST_F(ParentWatchTest, TheEndOfTheWatchedProcessIsASigterm) {
  Process parent = Sleeper();
  Result<std::unique_ptr<ParentWatch>> watch = ParentWatch::Start(parent.pid());
  ASSERT_TRUE(watch.has_value()) << watch.error().message();
  EXPECT_EQ(TakeTerm(std::chrono::milliseconds(200)), -1) << "nothing while it runs";
  parent.Kill();
  ASSERT_TRUE(parent.Wait(Context::Background()).has_value());
  EXPECT_EQ(TakeTerm(std::chrono::seconds(10)), SIGTERM);
}

TEST_F(ParentWatchTest, AStoppedWatchSendsNothing) {
  Process parent = Sleeper();
  Result<std::unique_ptr<ParentWatch>> watch = ParentWatch::Start(parent.pid());
  ASSERT_TRUE(watch.has_value());
  // The watch must go before the kill, or its signal could already be pending.
  watch->reset();
  parent.Kill();
  ASSERT_TRUE(parent.Wait(Context::Background()).has_value());
  EXPECT_EQ(TakeTerm(std::chrono::milliseconds(300)), -1);
  EXPECT_FALSE(ParentWatch::Start(1).has_value()) << "the system's reaper is no launcher";
}

}  // namespace
}  // namespace ostrel::shared::sidecar
