/*
 * Exercises contexts through their public calls: how a cancel or deadline travels from parent to
 * child, which handle owns the end of a child, and on which thread callbacks run. Tests derive a
 * child, end it by a call, by a timeout or by dropping its handle, then read Done and Err. The
 * timer and its thread are shared by the whole process, so one test compares entry counts with a
 * baseline and another blocks that thread on purpose.
 */
#include "lib/runtime/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, CancelReachesChildrenButNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(grandchild.Err()->message(), "context canceled");
  EXPECT_TRUE(Is(*grandchild.Err(), kErrCanceled));
  cancel_parent();
  cancel_grandchild();  // harmless after the fact
}

TEST(ContextTest, DeadlineEndsWithItsOwnError) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // The 5s only bounds a failing run; the wait returns true as soon as the 20ms deadline ends the
  // context.
  EXPECT_TRUE(ctx.WaitFor(5s));
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(Is(*ctx.Err(), kErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(Is(*ctx.Err(), kErrDeadlineExceeded)) << "first reason wins";
}

TEST(ContextTest, ParentDeadlineReachesChildAsDeadlineExceeded) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline()) << "the earlier deadline wins";
  child.Wait();
  EXPECT_TRUE(Is(*child.Err(), kErrDeadlineExceeded));
  cancel_child();
  cancel_parent();
}

TEST(ContextTest, CancelFuncCancelsWhenDestroyedOrReplaced) {
  // Context has no public default constructor, so Background stands in until the child is copied
  // over it.
  Context outlives_scope = Context::Background();
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
    outlives_scope = ctx;
    EXPECT_FALSE(outlives_scope.Done());
  }
  ASSERT_TRUE(outlives_scope.Done()) << "the scope's end cancels the child";
  EXPECT_TRUE(Is(*outlives_scope.Err(), kErrCanceled));

  auto [first, cancel_first] = WithCancel(Context::Background());
  auto [second, cancel_second] = WithCancel(Context::Background());
  CancelFunc holder = std::move(cancel_first);
  EXPECT_FALSE(first.Done()) << "a move hands the cancel on";
  cancel_first();  // moved from: does nothing
  EXPECT_FALSE(first.Done());
  // The holder owned the first child, so this cancels it and leaves the second one live under its
  // new owner.
  holder = std::move(cancel_second);
  EXPECT_TRUE(first.Done()) << "assigning over a handle cancels what it held";
  EXPECT_FALSE(second.Done());
  holder();
  EXPECT_TRUE(second.Done());
  holder();  // a second call changes nothing
  EXPECT_TRUE(Is(*second.Err(), kErrCanceled));

  auto [shared, cancel_shared] = WithCancel(Context::Background());
  std::function<void()> stop = cancel_shared.Share();
  { std::function<void()> dropped = cancel_shared.Share(); }
  EXPECT_FALSE(shared.Done()) << "a shared copy does not own the child";
  stop();
  EXPECT_TRUE(shared.Done());
}

// A run replaces its context before it cancels the old one, and many
// contexts are simply dropped: neither may leave the timer holding an entry
// (and the context's state) until a deadline far ahead.
TEST(ContextTest, ADroppedContextLeavesNoDeadlineBehind) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  // The count covers the whole process, so later checks compare with this baseline instead of
  // zero. The parent has no deadline and adds no entry.
  const size_t before = PendingDeadlinesForTest();
  struct Case {
    const char* name;
    bool cancel_after_drop;
  };
  for (const Case c : {Case{"dropped, then cancelled", true}, Case{"dropped, never cancelled", false}}) {
    SCOPED_TRACE(c.name);
    std::vector<CancelFunc> cancels;
    for (int i = 0; i < 100; ++i) {
      auto [ctx, cancel] = WithTimeout(parent, 1h);
      // Moving out of ctx leaves held as the only handle to the child, so the next assignment
      // drops it. The CancelFunc has just a weak pointer and keeps no state alive.
      Context held = std::move(ctx);
      held = parent;  // the last copy of the child goes
      if (c.cancel_after_drop) {
        cancel();
      } else {
        // Kept past the iteration, because a handle destroyed here would cancel the child and hide
        // whether dropping the context alone removes its entry.
        cancels.push_back(std::move(cancel));
      }
    }
    // Checked while cancels is still in scope: in the second case 100 uncalled handles exist, yet
    // none may account for an entry.
    EXPECT_EQ(PendingDeadlinesForTest(), before);
  }
  // A live one keeps its entry, and cancelling it takes the entry away.
  auto [live, cancel_live] = WithTimeout(parent, 1h);
  EXPECT_EQ(PendingDeadlinesForTest(), before + 1);
  cancel_live();
  EXPECT_EQ(PendingDeadlinesForTest(), before);
  EXPECT_TRUE(live.Done());
}

TEST(ContextTest, DoneCallbacksFireOnceAndUnregister) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> fired{0}, removed{0};
  DoneCallback keep = ctx.OnDone([&] { fired++; });
  {
    DoneCallback gone = ctx.OnDone([&] { removed++; });
  }
  cancel();
  cancel();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(removed.load(), 0);
  // A plain int is enough, since the callback runs on this thread before OnDone returns.
  int late = 0;
  DoneCallback after = ctx.OnDone([&] { late++; });
  EXPECT_EQ(late, 1) << "registering on a done context runs at once";
}

const ContextKey<std::string> kName;
const ContextKey<int> kNumber;

TEST(ContextTest, ValuesAreInheritedAndSurviveWithoutCancel) {
  Context a = WithValue(Context::Background(), kName, std::string("alice"));
  auto [b, cancel] = WithCancel(a);
  Context c = WithValue(b, kNumber, 3);
  // Shadows the name for d and its descendants only; c still finds "alice" through its ancestors.
  Context d = WithValue(c, kName, std::string("bob"));
  EXPECT_EQ(*c.Value(kName), "alice");
  EXPECT_EQ(*d.Value(kName), "bob");
  EXPECT_EQ(a.Value(kNumber), nullptr);
  cancel();
  EXPECT_TRUE(d.Done());
  Context detached = WithoutCancel(d);
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_EQ(*detached.Value(kNumber), 3);
}

// Timeouts run from 50 to 249 microseconds. Even rounds cancel at once and odd ones usually wait
// for the deadline, so cancels from 8 threads, the timer and the root's end all overlap.
TEST(ContextTest, ConcurrentCancelAndDerivationIsSafe) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  std::vector<std::jthread> threads;
  std::atomic<int> done{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, root = root] {
      for (int i = 0; i < 200; ++i) {
        auto [c, cancel] = WithTimeout(root, std::chrono::microseconds(50 + i));
        if (i % 2 == 0) cancel();
        c.WaitFor(1ms);
        cancel();
      }
      auto [last, cancel_last] = WithCancel(root);
      // Nothing cancels this child before the wait, so only the root's cancel can release it. If
      // the root has already ended, the child is born done and the wait returns at once.
      last.Wait();
      done++;
      cancel_last();
    });
  }
  std::this_thread::sleep_for(20ms);
  cancel_root();
  // Destroying each jthread joins it, so all increments of done are visible to the check below.
  threads.clear();
  EXPECT_EQ(done.load(), 8);
}

TEST(ContextTest, SleepForReportsWhyItEnded) {
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms).has_value());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto s = SleepFor(ctx, 1h);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), kErrCanceled));
}

TEST(ContextTest, NoticingADeadlineRunsNoCallbacks) {
  // Hold the deadline thread inside a callback of another context, so that
  // only this thread can notice the second deadline.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false, ran = false, inline_run = false;
  std::thread::id ran_on;
  const std::thread::id self = std::this_thread::get_id();
  auto [blocker, cancel_blocker] = WithTimeout(Context::Background(), 100ms);
  DoneCallback hold = blocker.OnDone([&] {
    std::unique_lock lock{mu};
    entered = true;
    inline_run = std::this_thread::get_id() == self;
    cv.notify_all();
    // Parks the deadline thread until release is set, giving up mu meanwhile. An inline run must
    // not wait: this thread is the one that sets release, so it would block forever.
    if (!inline_run) cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock{mu};
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
    if (inline_run) GTEST_SKIP() << "the blocker's deadline passed before its callback was registered";
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  DoneCallback watch = ctx.OnDone([&] {
    std::lock_guard lock{mu};
    ran = true;
    ran_on = std::this_thread::get_id();
    cv.notify_all();
  });
  {
    // On a loaded machine the deadline can pass before the callback is registered; a
    // registration on a finished context runs the callback at once, which is not the
    // case this test is about.
    std::lock_guard lock{mu};
    if (ran && ran_on == self) {
      // Must come before the skip returns: destroying hold waits for the blocker's callback, which
      // is itself waiting for release.
      release = true;
      cv.notify_all();
      GTEST_SKIP() << "the deadline passed before its callback was registered";
    }
  }
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(*ctx.Err(), kErrDeadlineExceeded));
  {
    // A caller may hold a lock its own callback takes while it asks.
    std::unique_lock lock{mu};
    // The watch callback locks mu, which is not recursive, so running it from inside Done would
    // lock it twice on this thread.
    EXPECT_TRUE(ctx.Done());
    EXPECT_FALSE(ran) << "Done/Err/WaitFor ran a callback on the caller's thread";
    release = true;
    cv.notify_all();
    // The deadline thread, now free, runs the callback.
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return ran; }));
    EXPECT_NE(ran_on, std::this_thread::get_id());
  }
  cancel();
  EXPECT_TRUE(Is(*ctx.Err(), kErrDeadlineExceeded)) << "the first reason sticks";
  cancel_blocker();
}

TEST(ContextTest, HugeTimeoutsMeanForever) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::hours::max());
  // Adding hours::max to now would overflow, so DeadlineAfter saturates at SteadyTime::max, which
  // is reported as no deadline.
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.Done());
  cancel();
  // Returns immediately despite the huge wait, because the context was cancelled just above.
  EXPECT_TRUE(ctx.WaitFor(std::chrono::hours::max()));
  // A negative timeout is clamped to now, so the child has already expired when it is first asked.
  auto [past, cancel_past] = WithTimeout(Context::Background(), -std::chrono::hours::max());
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(Is(*past.Err(), kErrDeadlineExceeded));
  cancel_past();
}

}  // namespace
}  // namespace ostrel
