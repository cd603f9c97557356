/*
 * Tests the lane queue on real worker threads with one fake runner. Recorder supplies both the
 * runs and the hooks and writes start, run and done events to a single list; apart from bodies
 * that ask for an exception, its runs block until a test releases them or the queue cancels them.
 * The tests file tasks, wait for events or done counts rather than sleep, and then check order,
 * errors, slots or partitions. The recorder is declared before the queue in each test, because the
 * queue's destructor joins workers that still use it.
 */
#include "server/gateway/queue/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/matchers.h"

namespace ostrel::gateway::queue {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Upper limit for a wait; a passing test moves on as soon as its condition holds.
constexpr auto kWait = 10s;

domain::UnifiedMessage Msg(std::string body) {
  return domain::UnifiedMessage{.body = std::move(body), .channel = "web"};
}

// A runner whose runs block until the test releases them by body (or the run
// is cancelled), recording everything the queue does in one event list.
class Recorder final : public TaskRunner {
 public:
  Status Run(const Context& ctx, domain::Task& task) override {
    const std::string body = task.message.body;
    if (body.starts_with("throw")) {
      // Recorded before the throw, so the list shows that the runner was reached.
      Push("run:" + body);
      throw std::runtime_error("boom");
    }
    // Cancellation has to wake cv_, which this callback does. It locks mu_, so it is registered
    // before `lock` is taken; being declared first, it is also destroyed after `lock` has let go
    // of the mutex.
    DoneCallback on_cancel = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    events_.push_back("run:" + body);
    cv_.notify_all();
    cv_.wait(lock, [&] { return release_all_ || released_.contains(body) || ctx.Done(); });
    // Cancellation wins over a release that is also in place, so such a run ends with the
    // context's error.
    if (ctx.Done()) return Fail(*ctx.Err());
    task.output = domain::RunOutput{.output_text = body};
    return OkStatus();
  }

  // Replaces both hooks and passes the other settings through. The hooks capture `this`, so the
  // recorder must outlive any queue that uses the result.
  Config Hooks(Config config) {
    config.on_task_start = [this](const domain::Task& t) { Push("start:" + t.message.body); };
    config.on_task_done = [this](const domain::Task& t, const std::optional<Error>& err) {
      // One hold of the lock covers the event, the error list and the map, so a test woken by
      // WaitDone finds all three up to date.
      std::lock_guard lock(mu_);
      events_.push_back("done:" + t.message.body);
      errors_.push_back(err);
      // A repeated body would overwrite the earlier error, so ErrorOf needs distinct bodies.
      error_of_[t.message.body] = err;
      cv_.notify_all();
    };
    return config;
  }

  // The body stays in the set, so a release may come before its task has started.
  void Release(const std::string& body) {
    std::lock_guard lock(mu_);
    released_.insert(body);
    cv_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    release_all_ = true;
    cv_.notify_all();
  }

  // Waits until the event list holds `event`.
  [[nodiscard]] ::testing::AssertionResult WaitFor(const std::string& event) {
    // The list keeps old events, so one that came before the call still counts.
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, kWait, [&] { return std::ranges::count(events_, event) > 0; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no event " << event;
  }
  // Waits until `n` tasks reached the done hook.
  [[nodiscard]] ::testing::AssertionResult WaitDone(size_t n) {
    std::unique_lock lock(mu_);
    // Each done hook call adds one entry, also for a run without an error, so the size is the
    // number of finished tasks.
    if (cv_.wait_for(lock, kWait, [&] { return errors_.size() >= n; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << errors_.size() << " tasks done, wanted " << n;
  }

  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The events about one body, in order.
  std::vector<std::string> EventsOf(std::string_view body) {
    std::vector<std::string> out;
    for (const std::string& e : Events()) {
      // Compares all the text after the first colon, so "a1" does not pick up events of "a10".
      if (e.substr(e.find(':') + 1) == body) out.push_back(e);
    }
    return out;
  }
  std::vector<std::optional<Error>> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  std::optional<Error> ErrorOf(const std::string& body) {
    std::lock_guard lock(mu_);
    // Throws for a body that has not reached the done hook; wait for that first.
    return error_of_.at(body);
  }
  size_t Count(std::string_view prefix) {
    std::vector<std::string> events = Events();
    return std::ranges::count_if(events, [&](const std::string& e) { return e.starts_with(prefix); });
  }

 private:
  void Push(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::optional<Error>> errors_;
  std::map<std::string, std::optional<Error>> error_of_;
  std::set<std::string> released_;
  bool release_all_ = false;
};

TEST(LaneQueueTest, OneKeyRunsInOrderWhileKeysRunInParallel) {
  Recorder r;
  SequentialQueue q(r, r.Hooks({}));
  ASSERT_THAT(q.Enqueue(Context::Background(), "main:a", Msg("a1")), IsOk());
  ASSERT_THAT(q.Enqueue(Context::Background(), "main:a", Msg("a2")), IsOk());
  ASSERT_THAT(q.Enqueue(Context::Background(), "main:b", Msg("b1")), IsOk());

  // a1 holds key a; b1 runs beside it, a2 waits.
  ASSERT_TRUE(r.WaitFor("run:a1"));
  // Both runs block until released, so seeing b1 run while a1 is held shows that the keys do not
  // wait for each other.
  ASSERT_TRUE(r.WaitFor("run:b1"));
  EXPECT_TRUE(r.EventsOf("a2").empty());

  r.Release("a1");
  ASSERT_TRUE(r.WaitFor("run:a2"));
  r.ReleaseAll();
  ASSERT_TRUE(r.WaitDone(3));

  // a2 started only after a1 had been through its done hook.
  std::vector<std::string> events = r.Events();
  // A missing event gets the list's length as its position, so a lost "done:a1" fails the
  // comparison below.
  auto at = [&](const std::string& e) { return std::ranges::find(events, e) - events.begin(); };
  EXPECT_LT(at("done:a1"), at("start:a2"));
  EXPECT_THAT(r.EventsOf("a1"), ElementsAre("start:a1", "run:a1", "done:a1"));
}

TEST(LaneQueueTest, MainLaneSlotsCountWaitingAndRunningTasks) {
  Recorder r;
  SequentialQueue q(r, r.Hooks({.max_concurrent_main = 4}));
  // Two running and two waiting main-lane tasks fill the four slots.
  for (auto [key, body] : {std::pair{"main:a", "a1"}, {"main:a", "a2"}, {"main:b", "b1"}, {"main:b", "b2"}}) {
    ASSERT_THAT(q.Enqueue(Context::Background(), key, Msg(body)), IsOk());
  }
  EXPECT_EQ(q.MainSlotsTaken(), 4);
  EXPECT_THAT(q.Enqueue(Context::Background(), "main:c", Msg("c1")), ErrorIs(kErrQueueOverloaded));

  // Other lanes and lane-less keys take no slot and free none.
  ASSERT_THAT(q.Enqueue(Context::Background(), "scheduler:t1:e1", Msg("sched")), IsOk());
  ASSERT_THAT(q.Enqueue(Context::Background(), "cron:x", Msg("cron")), IsOk());
  // The word without its colon does not put a key on the main lane.
  ASSERT_THAT(q.Enqueue(Context::Background(), "main", Msg("bare")), IsOk());
  r.Release("sched");
  r.Release("cron");
  r.Release("bare");
  ASSERT_TRUE(r.WaitDone(3));
  EXPECT_EQ(q.MainSlotsTaken(), 4);
  EXPECT_THAT(q.Enqueue(Context::Background(), "main:c", Msg("c1")), ErrorIs(kErrQueueOverloaded));

  // The first main-lane task to finish frees its slot; its worker gives it
  // back before taking up b2.
  r.Release("b1");
  // Waiting for "done:b1" would be too early, as the done hook runs before the slot is released.
  // The same worker starts b2 only after the release.
  ASSERT_TRUE(r.WaitFor("run:b2"));
  EXPECT_EQ(q.MainSlotsTaken(), 3);
  EXPECT_THAT(q.Enqueue(Context::Background(), "main:c", Msg("c1")), IsOk());
  EXPECT_THAT(q.Enqueue(Context::Background(), "main:d", Msg("d1")), ErrorIs(kErrQueueOverloaded));
  r.ReleaseAll();
  // Four first tasks, three that took no slot, and c1 make eight; refused tasks do not count.
  ASSERT_TRUE(r.WaitDone(8));
}

TEST(LaneQueueTest, FullPartitionRefusesAndGivesTheSlotBack) {
  Recorder r;
  // With 1000 slots the partition depth is the limit that is reached first.
  SequentialQueue q(r, r.Hooks({.max_depth_per_partition = 100, .max_concurrent_main = 1000}));
  ASSERT_THAT(q.Enqueue(Context::Background(), "main:k", Msg("first")), IsOk());
  // The first task must have left the deque; if it still counted as waiting, w99 would be refused.
  ASSERT_TRUE(r.WaitFor("run:first"));
  for (int i = 0; i < 100; ++i) {
    ASSERT_THAT(q.Enqueue(Context::Background(), "main:k", Msg("w" + std::to_string(i))), IsOk());
  }
  EXPECT_THAT(q.Enqueue(Context::Background(), "main:k", Msg("refused")), ErrorIs(kErrQueueOverloaded));
  // One running and 100 waiting. The refused task took a slot before its partition turned it away,
  // so without the release this would be 102.
  EXPECT_EQ(q.MainSlotsTaken(), 101);
  // Another key has room of its own.
  ASSERT_THAT(q.Enqueue(Context::Background(), "main:other", Msg("other")), IsOk());

  r.ReleaseAll();
  ASSERT_TRUE(r.WaitDone(102));
  EXPECT_EQ(r.Count("run:"), 102u);
  EXPECT_TRUE(r.EventsOf("refused").empty());
}

TEST(LaneQueueTest, CloseFinishesWaitingTasksAndCancelsRunningOnes) {
  Recorder r;
  SequentialQueue q(r, r.Hooks({}));
  ASSERT_THAT(q.Enqueue(Context::Background(), "main:a", Msg("running")), IsOk());
  // Makes sure that this task is cancelled while running and not dropped like the two behind it.
  ASSERT_TRUE(r.WaitFor("run:running"));
  ASSERT_THAT(q.Enqueue(Context::Background(), "main:a", Msg("waiting1")), IsOk());
  ASSERT_THAT(q.Enqueue(Context::Background(), "main:a", Msg("waiting2")), IsOk());

  EXPECT_EQ(q.MainSlotsTaken(), 3);
  q.Close();
  // The dropped tasks gave their slots back; only the running one may still
  // hold its own.
  EXPECT_LE(q.MainSlotsTaken(), 1);
  // Both waiting tasks were finished by Close itself, never run.
  EXPECT_THAT(r.EventsOf("waiting1"), ElementsAre("done:waiting1"));
  EXPECT_THAT(r.EventsOf("waiting2"), ElementsAre("done:waiting2"));
  // Two were finished inside Close; the third comes from the worker once its run has seen the
  // cancellation.
  ASSERT_TRUE(r.WaitDone(3));
  // Looked up by body, because the worker's done call and those made by Close can come in either
  // order.
  EXPECT_THAT(r.ErrorOf("waiting1"), ErrorIs(kErrShuttingDown));
  EXPECT_THAT(r.ErrorOf("waiting2"), ErrorIs(kErrShuttingDown));
  EXPECT_THAT(r.ErrorOf("running"), ErrorIs(kErrCanceled));  // the running task saw the cancellation

  EXPECT_THAT(q.Enqueue(Context::Background(), "main:a", Msg("late")), ErrorIs(kErrShuttingDown));
  q.Close();
  // Still three: the second Close finished nothing again, and the refused "late" reached no hook.
  EXPECT_EQ(r.Errors().size(), 3u);
}

TEST(LaneQueueTest, ThrowingRunnerOrHookFailsOnlyThatRun) {
  Recorder r;
  Config config = r.Hooks({});
  // The recorder's hook is wrapped, not replaced, so the start event is in the list before the
  // exception.
  auto record_start = config.on_task_start;
  config.on_task_start = [record_start](const domain::Task& t) {
    record_start(t);
    if (t.message.body == "bad-hook") throw std::logic_error("hook broke");
  };
  SequentialQueue q(r, config);
  r.ReleaseAll();
  // All three share one key, so "after" also shows that the worker lived through both exceptions,
  // and the errors arrive in filing order.
  ASSERT_THAT(q.Enqueue(Context::Background(), "main:a", Msg("throw")), IsOk());
  ASSERT_THAT(q.Enqueue(Context::Background(), "main:a", Msg("bad-hook")), IsOk());
  ASSERT_THAT(q.Enqueue(Context::Background(), "main:a", Msg("after")), IsOk());
  ASSERT_TRUE(r.WaitDone(3));

  std::vector<std::optional<Error>> errors = r.Errors();
  ASSERT_TRUE(errors[0].has_value());
  EXPECT_EQ(errors[0]->message(), "panic: boom");
  EXPECT_FALSE(errors[1].has_value());  // a failing start hook does not stop the run
  EXPECT_FALSE(errors[2].has_value());
  EXPECT_THAT(r.EventsOf("bad-hook"), ElementsAre("start:bad-hook", "run:bad-hook", "done:bad-hook"));
}

TEST(LaneQueueTest, IdlePartitionsRetireAndComeBackOnDemand) {
  Recorder r;
  r.ReleaseAll();
  // Twenty tasks at once could exceed the default of four main-lane slots, so that limit is off;
  // 20 ms makes idle workers retire quickly.
  SequentialQueue q(r, r.Hooks({.max_concurrent_main = 0, .idle_retire = 20ms}));
  for (int i = 0; i < 20; ++i) {
    ASSERT_THAT(q.Enqueue(Context::Background(), "main:k" + std::to_string(i), Msg("t" + std::to_string(i))),
                IsOk());
  }
  ASSERT_TRUE(r.WaitDone(20));
  // All tasks are done and none is being filed, so the count can only fall.
  ASSERT_TRUE(q.WaitForPartitionCount(0, kWait));

  // A key whose partition retired gets a new one, and still runs in order.
  for (const char* body : {"again1", "again2", "again3"}) {
    ASSERT_THAT(q.Enqueue(Context::Background(), "main:k0", Msg(body)), IsOk());
  }
  // The done count goes on from the first 20.
  ASSERT_TRUE(r.WaitDone(23));
  std::vector<std::string> runs;
  for (const std::string& e : r.Events()) {
    if (e.starts_with("run:again")) runs.push_back(e);
  }
  EXPECT_THAT(runs, ElementsAre("run:again1", "run:again2", "run:again3"));
  EXPECT_TRUE(q.WaitForPartitionCount(0, kWait));
}

// Beyond the idle bound a worker retires as soon as its partition is
// empty, long before its idle time: a burst of distinct keys leaves at most
// the bound of threads behind, and each key still runs its tasks in order.
TEST(LaneQueueTest, IdleWorkersBeyondTheBoundRetireAtOnce) {
  Recorder r;
  r.ReleaseAll();
  // The idle time of 60 s is longer than kWait, so only the bound of 3 can bring the partition
  // count down in time.
  SequentialQueue q(r, r.Hooks({.max_concurrent_main = 0, .idle_retire = 60s, .max_idle_workers = 3}));
  for (int i = 0; i < 200; ++i) {
    // Each of the 50 keys gets four tasks, 50 apart: k7 gets t7, t57, t107 and t157.
    const std::string key = "main:k" + std::to_string(i % 50);
    ASSERT_THAT(q.Enqueue(Context::Background(), key, Msg("t" + std::to_string(i))), IsOk());
  }
  ASSERT_TRUE(r.WaitDone(200));
  // The three workers that hold the idle places keep waiting; the others find none free and
  // retire.
  EXPECT_TRUE(q.WaitForPartitionCount(3, kWait)) << q.PartitionCount() << " partitions left";
  for (int k = 0; k < 50; ++k) {
    std::vector<std::string> runs;
    for (const std::string& e : r.Events()) {
      if (!e.starts_with("run:t")) continue;
      // Skips the five characters of "run:t": "run:t57" gives 57, and 57 % 50 = 7 assigns it to
      // k7.
      if (std::stoi(e.substr(5)) % 50 == k) runs.push_back(e);
    }
    ASSERT_EQ(runs.size(), 4u) << k;
    for (size_t j = 1; j < runs.size(); ++j) {
      // Compared as numbers, since as text "107" would sort before "57".
      EXPECT_LT(std::stoi(runs[j - 1].substr(5)), std::stoi(runs[j].substr(5))) << "key " << k;
    }
  }
}

TEST(LaneQueueTest, RunIDsAreDistinctLowercaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = GenerateRunID();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_TRUE(std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        << id;
    seen.insert(id);
  }
  // With 128 random bits, a repeat among 1000 IDs is too unlikely to make this test fail by
  // chance.
  EXPECT_EQ(seen.size(), 1000u);

  Recorder r;
  r.ReleaseAll();
  SequentialQueue q(r, r.Hooks({}));
  Result<std::string> id = q.Enqueue(Context::Background(), "main:a", Msg("x"));
  ASSERT_THAT(id, IsOk());
  EXPECT_EQ(id->size(), 32u);
  ASSERT_TRUE(r.WaitDone(1));
}

}  // namespace
}  // namespace ostrel::gateway::queue
