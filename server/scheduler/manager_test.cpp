#include "server/scheduler/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "lib/runtime/gotext.h"
#include "lib/runtime/scope_exit.h"
#include "server/events/bus.h"
#include "server/scheduler/pg_fixture_test.h"
#include "server/scheduler/postgres_store.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"

namespace ostrel::scheduler {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::Eventually;
using ::ostrel::testing::IsOk;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A lane queue that records what it is given and refuses the first
// `refuse` tasks with `refusal`.
class RecordingQueue final : public gateway::queue::LaneQueue {
 public:
  struct Entry {
    std::string key;
    gateway::domain::UnifiedMessage message;
  };
  void Close() override {}
  Result<std::string> Enqueue(const Context&, std::string_view key, gateway::domain::UnifiedMessage m) override {
    std::string run;
    {
      std::lock_guard lock(mu);
      if (refuse > 0) {
        --refuse;
        return Fail(*refusal);
      }
      entries.push_back({std::string(key), m});
      run = "run" + std::to_string(entries.size());
    }
    if (on_enqueue) on_enqueue(m);
    return run;
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return entries.size();
  }
  Entry At(size_t i) {
    std::lock_guard lock(mu);
    return entries.at(i);
  }
  std::mutex mu;
  std::vector<Entry> entries;
  int refuse = 0;
  const Sentinel* refusal = &gateway::queue::kErrShuttingDown;
  // Called with each task taken, before Enqueue returns: a run that ends at
  // once. Set before the manager starts.
  std::function<void(const gateway::domain::UnifiedMessage&)> on_enqueue;
};

class SchedulerManagerTest : public SchedulerPgTest {
 protected:
  void SetUp() override {
    SchedulerPgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sub_ = bus_.Subscribe({events::kScheduleCreated, events::kScheduleExecuted, events::kScheduleFailed,
                           events::kScheduleUpdated});
  }
  void TearDown() override {
    if (manager_) (void)manager_->Stop(ctx_);
    manager_.reset();
    SchedulerPgTest::TearDown();
  }

  Manager& Make(ManagerConfig extra = {}) {
    extra.store = store_.get();
    extra.pool = pool_.get();
    extra.queue = &queue_;
    extra.bus = &bus_;
    // A test's own tuning applies over the short intervals.
    extra.tune_client = [own = std::move(extra.tune_client)](jobqueue::ClientConfig& c) {
      c.poll_interval = 20ms;
      c.backoff_unit = 1ms;
      c.periodic_interval = 20ms;
      if (own) own(c);
    };
    manager_ = std::make_unique<Manager>(std::move(extra));
    return *manager_;
  }

  // The types of the events published so far.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    while (auto e = sub_->TryReceive()) out.emplace_back(e->type.value());
    return out;
  }

  RecordingQueue queue_;
  events::Bus bus_;
  std::optional<events::Subscription> sub_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(SchedulerManagerTest, CreateChecksInOrder) {
  ManagerConfig config;
  config.payload_max_size = 1024;
  Manager& m = Make(config);
  struct Case {
    ScheduleDef def;
    std::string want;
  };
  const Case cases[] = {
      {{.cron_expr = "0 9 * * *", .max_runs = -1}, "invalid schedule definition: prompt is required"},
      {{.prompt = std::string(2000, 'x'), .max_runs = -1}, "invalid schedule definition: max_runs must be non-negative"},
      {{.prompt = std::string(2000, 'x')}, "payload too large"},
      {{.prompt = "p"}, "invalid schedule definition: one of cron_expr, natural_language, run_at, or relative_delay is required"},
      {{.cron_expr = "0 9 * * *", .run_at = "2030-01-01T00:00:00Z", .prompt = "p"},
       "invalid schedule definition: only one schedule type allowed"},
      {{.cron_expr = "bad", .prompt = "p", .timezone = "Mars/Olympus"}, "unknown timezone: unknown time zone Mars/Olympus"},
      {{.natural_language = "every day", .prompt = "p"}, "invalid schedule definition: natural language parsing not available"},
      {{.run_at = "2020-01-01T00:00:00Z", .prompt = "p"}, "invalid schedule definition: run_at is in the past"},
      {{.run_at = "tomorrow", .prompt = "p"}, "invalid schedule definition: invalid run_at: "},
      {{.relative_delay = "0s", .prompt = "p"}, "invalid schedule definition: relative_delay must be positive"},
      {{.relative_delay = "10 minutes", .prompt = "p"}, "invalid schedule definition: invalid relative_delay: "},
      {{.relative_delay = "2562047h", .prompt = "p"}, "invalid schedule definition: relative_delay is too large"},
      {{.cron_expr = "0 9 * *", .prompt = "p"}, "invalid schedule definition: expected 5 or 6 fields"},
      {{.relative_delay = "1h", .prompt = "p", .ends_at = "2020-01-01T00:00:00Z"},
       "invalid schedule definition: ends_at is in the past"},
      // Each run is an agent run: nothing closer than the one-minute floor.
      {{.cron_expr = "@every 0s", .prompt = "p"}, "invalid schedule definition: @every needs a positive duration, got 0s"},
      {{.cron_expr = "@every 1ns", .prompt = "p"},
       "invalid schedule definition: schedule runs more often than the minimum interval of 1m0s"},
      {{.cron_expr = "* * * * * *", .prompt = "p"},
       "invalid schedule definition: schedule runs more often than the minimum interval of 1m0s"},
      {{.cron_expr = "@every 59s", .prompt = "p"},
       "invalid schedule definition: schedule runs more often than the minimum interval of 1m0s"},
  };
  for (const Case& c : cases) {
    Result<Task> t = m.Create(ctx_, kLocalOwnerID, c.def);
    ASSERT_FALSE(t.has_value()) << c.want;
    EXPECT_THAT(t.error().message(), ::testing::StartsWith(c.want));
  }
  EXPECT_EQ(Value("SELECT count(*) FROM scheduled_tasks"), "0");

  // The floor is the one given, and holds for a changed schedule too.
  EXPECT_THAT(m.Create(ctx_, kLocalOwnerID, ScheduleDef{.cron_expr = "* * * * *", .prompt = "p"}), IsOk());
  Manager& coarse = Make({.min_interval = 5min});
  auto t = coarse.Create(ctx_, kLocalOwnerID, ScheduleDef{.cron_expr = "*/5 * * * *", .prompt = "p"});
  ASSERT_THAT(t, IsOk());
  auto faster = coarse.Update(ctx_, t->id, TaskUpdate{.cron_expr = "0,4 * * * *"});
  ASSERT_FALSE(faster);
  EXPECT_EQ(faster.error().message(),
            "invalid schedule definition: schedule runs more often than the minimum interval of 5m0s");
}

TEST_F(SchedulerManagerTest, LimitsPerUser) {
  testing::FakeClock clock(std::chrono::system_clock::now());
  ManagerConfig config;
  config.clock = &clock;
  config.max_creates_per_hour = 3;
  config.max_active_per_user = 4;
  Manager& m = Make(config);
  const ScheduleDef def{.relative_delay = "1h", .prompt = "p"};
  ASSERT_THAT(m.Create(ctx_, kLocalOwnerID, ScheduleDef{.relative_delay = "0s", .prompt = "p"}),
              ErrorIs(kErrInvalidDefinition));  // a failed creation does not count
  for (int i = 0; i < 3; ++i) ASSERT_THAT(m.Create(ctx_, kLocalOwnerID, def), IsOk());
  EXPECT_THAT(m.Create(ctx_, kLocalOwnerID, def), ErrorIs(kErrRateLimited));
  EXPECT_THAT(m.Create(ctx_, "00000000-0000-0000-0000-000000000002", def), IsOk());  // per user
  clock.Advance(61min);
  ASSERT_THAT(m.Create(ctx_, kLocalOwnerID, def), IsOk());
  EXPECT_THAT(m.Create(ctx_, kLocalOwnerID, def), ErrorIs(kErrMaxActiveExceeded));
  auto tasks = m.List(ctx_, kLocalOwnerID, {});
  ASSERT_THAT(m.Cancel(ctx_, tasks->first.at(0).id), IsOk());
  EXPECT_THAT(m.Create(ctx_, kLocalOwnerID, def), IsOk());
}

TEST_F(SchedulerManagerTest, CreateFillsDefaults) {
  Manager& m = Make();
  auto rec = m.Create(ctx_, kLocalOwnerID, ScheduleDef{.cron_expr = "0 9 * * *", .prompt = "p"});
  ASSERT_THAT(rec, IsOk());
  EXPECT_EQ(rec->name, "Scheduled: 0 9 * * *");
  EXPECT_EQ(rec->max_runs, 0);
  EXPECT_EQ(rec->timezone, "UTC");
  EXPECT_TRUE(rec->next_run_at.has_value());
  auto once = m.Create(ctx_, kLocalOwnerID, ScheduleDef{.relative_delay = "10m", .prompt = "p", .notify_channel = "slack"});
  ASSERT_THAT(once, IsOk());
  EXPECT_EQ(once->name, "One-time task");
  EXPECT_EQ(once->max_runs, 1);
  EXPECT_EQ(once->payload.notify_channel, "slack");
  EXPECT_NEAR(std::chrono::duration<double>(*once->next_run_at - std::chrono::system_clock::now()).count(), 600, 30);
  EXPECT_THAT(Events(), ::testing::ElementsAre("schedule.created", "schedule.created"));
}

// A one-time task made before Start has its job at once; Start runs it.
TEST_F(SchedulerManagerTest, OneTimeTaskCreatedBeforeStartRunsAfterIt) {
  Manager& m = Make();
  auto t = m.Create(ctx_, kLocalOwnerID,
                    ScheduleDef{.relative_delay = "1ms", .prompt = "hello", .agent = "helper", .notify_channel = "slack",
                                .notify_silent_on_empty = true, .persona_id = "op-1", .persona_tier = "operator"});
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(Value("SELECT count(*) FROM jobqueue_jobs WHERE args->>'task_id' = '" + t->id + "'"), "1");
  ASSERT_THAT(m.Start(ctx_), IsOk());
  ASSERT_THAT(m.Start(ctx_), IsOk());  // once only
  ASSERT_TRUE(Eventually([&] { return queue_.Count() == 1; }));
  ASSERT_TRUE(Eventually([&] { return Value("SELECT status FROM scheduled_tasks") == "completed"; }));

  RecordingQueue::Entry e = queue_.At(0);
  auto history = m.History(ctx_, t->id, 0);
  ASSERT_THAT(history, IsOk());
  ASSERT_EQ(history->size(), 1u);
  // Handed over, not done: the run's end settles the execution.
  EXPECT_EQ(history->at(0).status, "running");
  EXPECT_EQ(history->at(0).run_id, "run1");
  EXPECT_EQ(e.key, "scheduler:" + t->id + ":" + history->at(0).id);
  EXPECT_EQ(e.message.session_key, e.key);
  EXPECT_EQ(e.message.channel, "scheduler");
  EXPECT_EQ(e.message.body, "hello");
  EXPECT_EQ(e.message.metadata,
            (gateway::domain::Metadata{{"agent", "helper"},
                                       {"persona_id", "op-1"},
                                       {"persona_tier", "operator"},
                                       {"scheduler_exec_id", history->at(0).id},
                                       {"scheduler_notify_channel", "slack"},
                                       {"scheduler_silent_on_empty", "true"},
                                       {"scheduler_task_id", t->id}}));
  auto done = m.Get(ctx_, t->id);
  EXPECT_EQ(done->run_count, 1);
  EXPECT_FALSE(done->next_run_at.has_value());
}

// A Stop that comes while Start is still settling the runs a stopped server
// left (a slow database) is final: the Start that goes on afterwards starts
// no job-queue client, so nothing claims and hands over a due task once the
// Stop has returned.
TEST_F(SchedulerManagerTest, StopDuringStartLeavesNothingStartedAfterIt) {
  Manager& m = Make();
  auto t = m.Create(ctx_, kLocalOwnerID, ScheduleDef{.relative_delay = "1ms", .prompt = "due now"});
  ASSERT_THAT(t, IsOk());

  // The settling reads the runs table; another session holds it, so Start
  // waits there, after it made its client.
  pqxx::connection holder(params().ConnInfo());
  pqxx::connection watcher(params().ConnInfo());
  auto hold = std::make_unique<pqxx::work>(holder);
  hold->exec("LOCK TABLE runs IN ACCESS EXCLUSIVE MODE");
  Status started = OkStatus();
  std::jthread starter([&] { started = m.Start(ctx_); });
  auto waiting = [&] {
    pqxx::nontransaction w(watcher);
    return w.query_value<int>("SELECT count(*) FROM pg_locks WHERE relation = 'runs'::regclass AND NOT granted") == 1;
  };
  const bool settling = Eventually(waiting, 60s);
  EXPECT_TRUE(settling) << "Start never reached the runs";
  EXPECT_THAT(m.Stop(ctx_), IsOk());
  hold->abort();
  starter.join();
  ASSERT_TRUE(settling);
  EXPECT_THAT(started, IsOk());

  // A started client claims a due job within a poll or two (20 ms each).
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(queue_.Count(), 0u) << "a task was handed over after Stop returned";
  EXPECT_EQ(Value("SELECT state FROM jobqueue_jobs WHERE args->>'task_id' = '" + t->id + "'"), "available");
  EXPECT_EQ(m.PeriodicJobCount(), 0u);
}

// Failing job inserts fail the creation, and leave no task behind.
TEST_F(SchedulerManagerTest, FailedJobInsertFailsCreate) {
  Manager& m = Make();
  ASSERT_THAT(db().Exec("DROP TABLE jobqueue_jobs CASCADE"), IsOk());
  auto t = m.Create(ctx_, kLocalOwnerID, ScheduleDef{.relative_delay = "1h", .prompt = "p"});
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().message(), HasSubstr("insert task: "));
  EXPECT_EQ(Value("SELECT count(*) FROM scheduled_tasks"), "0");
}

TEST_F(SchedulerManagerTest, ResumedOneTimeTaskGetsItsRunOnce) {
  Manager& m = Make();
  ASSERT_THAT(m.Start(ctx_), IsOk());
  // Paused and resumed before its time: the pending original stays the one job.
  auto later = m.Create(ctx_, kLocalOwnerID, ScheduleDef{.relative_delay = "1h", .prompt = "later"});
  ASSERT_THAT(later, IsOk());
  ASSERT_THAT(m.Pause(ctx_, later->id), IsOk());
  ASSERT_THAT(m.Resume(ctx_, later->id), IsOk());
  EXPECT_EQ(Value("SELECT count(*) FROM jobqueue_jobs WHERE args->>'task_id' = '" + later->id + "'"), "1");

  // Paused while it fell due: the run was skipped, and resuming brings it back.
  auto soon = m.Create(ctx_, kLocalOwnerID, ScheduleDef{.relative_delay = "1s", .prompt = "soon"});
  ASSERT_THAT(soon, IsOk());
  ASSERT_THAT(m.Pause(ctx_, soon->id), IsOk());
  ASSERT_TRUE(Eventually([&] {
    return Value("SELECT state FROM jobqueue_jobs WHERE args->>'task_id' = '" + soon->id + "'") == "completed";
  }));
  EXPECT_EQ(queue_.Count(), 0u);
  ASSERT_THAT(m.Resume(ctx_, soon->id), IsOk());
  ASSERT_TRUE(Eventually([&] { return queue_.Count() == 1; }));
  EXPECT_EQ(queue_.At(0).message.body, "soon");
  ASSERT_TRUE(Eventually([&] { return m.Get(ctx_, soon->id)->status == "completed"; }));

  EXPECT_THAT(m.Resume(ctx_, later->id), ErrorIs(kErrInvalidDefinition));
  ASSERT_THAT(m.Pause(ctx_, later->id), IsOk());
  Status again = m.Pause(ctx_, later->id);
  ASSERT_THAT(again, ErrorIs(kErrInvalidDefinition));
  EXPECT_EQ(again.error().message(), "invalid schedule definition: cannot pause task in paused state");
  EXPECT_THAT(m.Cancel(ctx_, soon->id), ErrorIs(kErrTerminalState));
  EXPECT_THAT(m.Cancel(ctx_, NewUUID()), ErrorIs(kErrTaskNotFound));
}

TEST_F(SchedulerManagerTest, ScheduleChangeMovesTheNextRunOfPausedTasksToo) {
  testing::FakeClock clock(*ParseRFC3339("2026-03-21T10:30:00Z"));
  ManagerConfig config;
  config.clock = &clock;
  Manager& m = Make(config);
  auto t = m.Create(ctx_, kLocalOwnerID, ScheduleDef{.cron_expr = "0 9 * * *", .prompt = "p"});
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(FormatRFC3339Nano(*t->next_run_at), "2026-03-22T09:00:00Z");
  ASSERT_THAT(m.Pause(ctx_, t->id), IsOk());
  auto moved = m.Update(ctx_, t->id, TaskUpdate{.cron_expr = "0 18 * * *"});
  ASSERT_THAT(moved, IsOk());
  EXPECT_EQ(FormatRFC3339Nano(*moved->next_run_at), "2026-03-21T18:00:00Z");
  auto zoned = m.Update(ctx_, t->id, TaskUpdate{.timezone = "Europe/Berlin"});
  ASSERT_THAT(zoned, IsOk());
  EXPECT_EQ(FormatRFC3339Nano(*zoned->next_run_at), "2026-03-21T17:00:00Z");
  EXPECT_EQ(zoned->status, "paused");

  auto cleared = m.Update(ctx_, t->id, TaskUpdate{.cron_expr = ""});
  ASSERT_THAT(cleared, ErrorIs(kErrInvalidDefinition));
  EXPECT_EQ(cleared.error().message(), "invalid schedule definition: cron_expr cannot be cleared via update");
  auto same = m.Update(ctx_, t->id, TaskUpdate{});
  ASSERT_THAT(same, IsOk());
  EXPECT_EQ(same->updated_at, zoned->updated_at);
}

TEST_F(SchedulerManagerTest, RecurringTaskFiresAndIsRegisteredOnce) {
  Manager& m = Make({.min_interval = 1s});
  ASSERT_THAT(m.Start(ctx_), IsOk());
  auto t = m.Create(ctx_, kLocalOwnerID, ScheduleDef{.cron_expr = "@every 1s", .prompt = "tick", .max_runs = 2});
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(m.PeriodicJobCount(), 1u);
  ASSERT_TRUE(Eventually([&] { return m.Get(ctx_, t->id)->status == "completed"; }));
  EXPECT_EQ(m.Get(ctx_, t->id)->run_count, 2);
  EXPECT_EQ(queue_.Count(), 2u);
  ASSERT_THAT(m.Stop(ctx_), IsOk());

  // A new manager over the same tables finds the active recurring task.
  auto other = m.Create(ctx_, kLocalOwnerID, ScheduleDef{.cron_expr = "0 9 * * *", .prompt = "p"});
  ASSERT_THAT(other, IsOk());
  Manager& again = Make();
  ASSERT_THAT(again.Start(ctx_), IsOk());
  EXPECT_EQ(again.PeriodicJobCount(), 1u);
  ASSERT_THAT(again.Cancel(ctx_, other->id), IsOk());
  EXPECT_EQ(again.PeriodicJobCount(), 0u);
}

// Two jobs for one run (a duplicate inserted by hand): the task row lock and
// the max_runs check let one through.
TEST_F(SchedulerManagerTest, RunBeyondMaxRunsIsSkipped) {
  Manager& m = Make();
  auto t = m.Create(ctx_, kLocalOwnerID, ScheduleDef{.relative_delay = "1ms", .prompt = "p"});
  ASSERT_THAT(t, IsOk());
  ASSERT_THAT(db().Exec("INSERT INTO jobqueue_jobs (kind, queue, args, max_attempts) "
                        "SELECT kind, queue, args, max_attempts FROM jobqueue_jobs"),
              IsOk());
  ASSERT_THAT(m.Start(ctx_), IsOk());
  ASSERT_TRUE(Eventually([&] { return Value("SELECT count(*) FROM jobqueue_jobs WHERE state = 'completed'") == "2"; }));
  EXPECT_EQ(queue_.Count(), 1u);
  EXPECT_EQ(m.Get(ctx_, t->id)->run_count, 1);
  EXPECT_EQ(m.History(ctx_, t->id, 0)->size(), 1u);
}

TEST_F(SchedulerManagerTest, RefusedEnqueueFailsTheExecutionAndIsRetried) {
  queue_.refuse = 1;
  Manager& m = Make();
  ASSERT_THAT(m.Start(ctx_), IsOk());
  auto t = m.Create(ctx_, kLocalOwnerID, ScheduleDef{.relative_delay = "1ms", .prompt = "p"});
  ASSERT_THAT(t, IsOk());
  ASSERT_TRUE(Eventually([&] { return m.Get(ctx_, t->id)->status == "completed"; }));
  auto history = m.History(ctx_, t->id, 0);
  ASSERT_THAT(history, IsOk());
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ(history->at(0).status, "running");
  EXPECT_EQ(history->at(1).status, "failed");
  EXPECT_EQ(history->at(1).error, "server shutting down");
  EXPECT_EQ(m.Get(ctx_, t->id)->run_count, 1);
  // The worker publishes "schedule.executed" after its transaction, which
  // made the task "completed", has committed: it may come a moment later.
  std::vector<std::string> events;
  ASSERT_TRUE(Eventually([&] {
    for (std::string& e : Events()) events.push_back(std::move(e));
    return events.size() >= 3;
  }));
  EXPECT_THAT(events, ::testing::ElementsAre("schedule.created", "schedule.failed", "schedule.executed"));
  EXPECT_EQ(Value("SELECT errors->0->>'error' FROM jobqueue_jobs"), "enqueue scheduled run: server shutting down");
}

// The main lane's "queue overloaded" is retried like any refusal, attempt
// after attempt, and the run is handed over once.
TEST_F(SchedulerManagerTest, OverloadedEnqueueIsRetriedUntilTheQueueTakesIt) {
  queue_.refuse = 2;
  queue_.refusal = &gateway::queue::kErrQueueOverloaded;
  Manager& m = Make();
  ASSERT_THAT(m.Start(ctx_), IsOk());
  auto t = m.Create(ctx_, kLocalOwnerID, ScheduleDef{.relative_delay = "1ms", .prompt = "p"});
  ASSERT_THAT(t, IsOk());
  ASSERT_TRUE(Eventually([&] { return m.Get(ctx_, t->id)->status == "completed"; }));
  EXPECT_EQ(queue_.Count(), 1u);
  EXPECT_EQ(m.Get(ctx_, t->id)->run_count, 1);
  auto history = m.History(ctx_, t->id, 0);
  ASSERT_THAT(history, IsOk());
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ(history->at(0).status, "running");
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(history->at(i).status, "failed");
    EXPECT_EQ(history->at(i).error, "queue overloaded");
  }
  EXPECT_EQ(Value("SELECT attempt FROM jobqueue_jobs"), "3");
  EXPECT_EQ(Value("SELECT state FROM jobqueue_jobs"), "completed");
}

// A database fault while the task is read (here its table is briefly
// gone) is not "task not found": the attempt fails, the queue tries again and
// the reminder still runs once.
// How a handed-over run ended is its execution's status; a one-time run
// that never finished, dropped at a shutdown or cut off by a stopped server,
// is run once more.
TEST_F(SchedulerManagerTest, TheRunsEndIsTheExecutionsStatus) {
  Manager& m = Make();
  ASSERT_THAT(m.Start(ctx_), IsOk());
  auto run_of = [&](const std::string& prompt) {
    auto t = m.Create(ctx_, kLocalOwnerID, ScheduleDef{.relative_delay = "1ms", .prompt = prompt});
    EXPECT_THAT(t, IsOk());
    EXPECT_TRUE(Eventually([&] { return m.Get(ctx_, t->id)->status == "completed"; }));
    return std::pair{t->id, m.History(ctx_, t->id, 0)->at(0)};
  };
  auto [done, done_exec] = run_of("done");
  m.FinishRun(ctx_, done_exec.id, std::nullopt, /*unstarted=*/false);
  auto [broke, broke_exec] = run_of("broke");
  m.FinishRun(ctx_, broke_exec.id, Error("model down"), /*unstarted=*/false);
  EXPECT_EQ(m.History(ctx_, done, 0)->at(0).status, "completed");
  EXPECT_EQ(m.History(ctx_, broke, 0)->at(0).status, "failed");
  EXPECT_EQ(m.History(ctx_, broke, 0)->at(0).error, "model down");
  EXPECT_EQ(m.Get(ctx_, broke)->status, "completed") << "a run that failed is not run again";

  // Dropped unstarted by a stopping server: due again, and run once more.
  auto [dropped, dropped_exec] = run_of("dropped");
  m.FinishRun(ctx_, dropped_exec.id, Error(gateway::queue::kErrShuttingDown), /*unstarted=*/true);
  m.FinishRun(ctx_, dropped_exec.id, Error(gateway::queue::kErrShuttingDown), /*unstarted=*/true);  // once only
  ASSERT_TRUE(Eventually([&] { return m.History(ctx_, dropped, 0)->size() == 2u; }));
  ASSERT_TRUE(Eventually([&] { return m.Get(ctx_, dropped)->status == "completed"; }));
  EXPECT_EQ(m.Get(ctx_, dropped)->run_count, 1);
  EXPECT_EQ(m.History(ctx_, dropped, 0)->at(1).status, "failed");
  EXPECT_EQ(queue_.Count(), 4u);
  EXPECT_EQ(queue_.At(3).message.body, "dropped");

  // Cut off by a server that stopped: its run's row, ended by the next
  // server's clean-up, settles the execution when a manager starts.
  auto [cut, cut_exec] = run_of("cut");
  ASSERT_THAT(db().Exec("INSERT INTO runs (run_id, status, error) VALUES ('" + cut_exec.run_id +
                        "', 'failed', 'server stopped before the run finished'), ('" + done_exec.run_id +
                        "', 'completed', '')"),
              IsOk());
  Manager& next = Make();
  ASSERT_THAT(next.Start(ctx_), IsOk());
  EXPECT_EQ(next.History(ctx_, cut, 0)->back().status, "failed");
  EXPECT_EQ(next.History(ctx_, cut, 0)->back().error, "server stopped before the run finished");
  ASSERT_TRUE(Eventually([&] { return queue_.Count() == 6u; })) << queue_.Count();
  EXPECT_EQ(queue_.At(5).message.body, "cut");
  EXPECT_EQ(next.History(ctx_, done, 0)->size(), 1u) << "a finished run is not run again";
}

// A run that ends before Enqueue has even returned (a model that answers or
// fails at once) still ends its execution, which the worker has not
// committed yet at that moment.
TEST_F(SchedulerManagerTest, ARunThatEndsAtOnceEndsItsExecution) {
  Manager& m = Make();
  queue_.on_enqueue = [&](const gateway::domain::UnifiedMessage& msg) {
    const bool fails = msg.body == "fails";
    m.FinishRun(ctx_, msg.Meta("scheduler_exec_id"), fails ? std::optional<Error>(Error("model down")) : std::nullopt,
                /*owed=*/false);
  };
  ASSERT_THAT(m.Start(ctx_), IsOk());
  for (const char* prompt : {"answers", "fails"}) {
    SCOPED_TRACE(prompt);
    auto t = m.Create(ctx_, kLocalOwnerID, ScheduleDef{.relative_delay = "1ms", .prompt = prompt});
    ASSERT_THAT(t, IsOk());
    ASSERT_TRUE(Eventually([&] {
      auto h = m.History(ctx_, t->id, 0);
      return h && h->size() == 1 && h->at(0).status != "running";
    }));
    const ExecutionRecord e = m.History(ctx_, t->id, 0)->at(0);
    EXPECT_EQ(e.status, std::string(prompt) == "fails" ? "failed" : "completed");
    EXPECT_TRUE(e.completed_at.has_value());
  }
}

// However many times the task cannot be read, the run stays owed: the
// faults spend none of the job's attempts.
TEST_F(SchedulerManagerTest, AFaultReadingTheTaskIsRetried) {
  Manager& m = Make({.tune_client = [](jobqueue::ClientConfig& c) {
    c.backoff_unit = 100ms;
    c.max_retry_pause = 400ms;
  }});
  auto t = m.Create(ctx_, kLocalOwnerID, ScheduleDef{.relative_delay = "1ms", .prompt = "remind me"});
  ASSERT_THAT(t, IsOk());
  ASSERT_THAT(db().Exec("ALTER TABLE scheduled_tasks RENAME TO scheduled_tasks_away"), IsOk());
  ASSERT_THAT(m.Start(ctx_), IsOk());
  // More failures than the job has attempts (4).
  const bool failed_often = Eventually([&] {
    return Value("SELECT jsonb_array_length(errors)::text || ' ' || attempt::text || ' ' || state FROM jobqueue_jobs") ==
           "6 0 available";
  });
  ASSERT_THAT(db().Exec("ALTER TABLE scheduled_tasks_away RENAME TO scheduled_tasks"), IsOk());
  ASSERT_TRUE(failed_often) << Value("SELECT errors::text || ' ' || attempt::text || ' ' || state FROM jobqueue_jobs");
  EXPECT_THAT(Value("SELECT errors->0->>'error' FROM jobqueue_jobs"), ::testing::StartsWith("read task: "));

  ASSERT_TRUE(Eventually([&] { return Value("SELECT state FROM jobqueue_jobs") == "completed"; }));
  EXPECT_EQ(queue_.Count(), 1u);
  EXPECT_EQ(queue_.At(0).message.body, "remind me");
  EXPECT_EQ(m.Get(ctx_, t->id)->status, "completed");
  EXPECT_EQ(m.Get(ctx_, t->id)->run_count, 1);
}

// History past the retention goes; what is recent, or still running, stays.
TEST_F(SchedulerManagerTest, OldHistoryIsPrunedOnceStarted) {
  Manager& m = Make({.completed_retention = 48h, .prune_interval = 50ms});
  auto done_old = m.Create(ctx_, kLocalOwnerID, ScheduleDef{.relative_delay = "1h", .prompt = "old"});
  auto done_new = m.Create(ctx_, kLocalOwnerID, ScheduleDef{.relative_delay = "1h", .prompt = "new"});
  auto recurring = m.Create(ctx_, kLocalOwnerID, ScheduleDef{.cron_expr = "0 9 * * *", .prompt = "daily"});
  auto gone = m.Create(ctx_, kLocalOwnerID, ScheduleDef{.cron_expr = "0 10 * * *", .prompt = "cancelled"});
  ASSERT_THAT(done_old, IsOk());
  ASSERT_THAT(done_new, IsOk());
  ASSERT_THAT(recurring, IsOk());
  ASSERT_THAT(gone, IsOk());
  ASSERT_THAT(m.Cancel(ctx_, gone->id), IsOk());
  const std::string sql =
      "UPDATE scheduled_tasks SET status = 'completed', updated_at = NOW() - INTERVAL '3 days' WHERE id = '" +
      done_old->id + "';"
      "UPDATE scheduled_tasks SET status = 'completed' WHERE id = '" + done_new->id + "';"
      "INSERT INTO schedule_executions (task_id, status, started_at) VALUES "
      "('" + done_old->id + "', 'completed', NOW() - INTERVAL '3 days'),"
      "('" + recurring->id + "', 'completed', NOW() - INTERVAL '3 days'),"
      "('" + recurring->id + "', 'running', NOW() - INTERVAL '3 days'),"
      "('" + recurring->id + "', 'completed', NOW() - INTERVAL '1 day');"
      "UPDATE jobqueue_jobs SET state = 'completed', finalized_at = NOW() - INTERVAL '2 days' "
      "WHERE args->>'task_id' = '" + done_old->id + "';"
      "UPDATE jobqueue_jobs SET state = 'completed', finalized_at = NOW() - INTERVAL '1 hour' "
      "WHERE args->>'task_id' = '" + done_new->id + "';"
      "INSERT INTO jobqueue_periodic (id, last_due) VALUES ('" + recurring->id + "', NOW()), ('" + gone->id +
      "', NOW());";
  ASSERT_THAT(db().Exec(sql), IsOk());

  ASSERT_THAT(m.Start(ctx_), IsOk());
  ASSERT_TRUE(Eventually([&] { return Value("SELECT count(*) FROM scheduled_tasks") == "3"; }));
  EXPECT_EQ(Value("SELECT string_agg(payload->>'prompt', ',' ORDER BY payload->>'prompt') FROM scheduled_tasks"), "cancelled,daily,new");
  ASSERT_TRUE(Eventually([&] { return Value("SELECT count(*) FROM jobqueue_periodic") == "1"; }));
  EXPECT_EQ(Value("SELECT id FROM jobqueue_periodic"), recurring->id);
  EXPECT_EQ(Value("SELECT string_agg(status || ' ' || (started_at > NOW() - INTERVAL '2 days')::text, ',' "
                  "ORDER BY status) FROM schedule_executions"),
            "completed true,running false");
  // The recent finished job stays; the old one went with its task's retention.
  EXPECT_EQ(Value("SELECT string_agg(args->>'task_id', ',') FROM jobqueue_jobs"), done_new->id);
}

// Keeps the task ids of the records with one message.
class TaskLogSink final : public log::Sink {
 public:
  explicit TaskLogSink(std::string message) : message_(std::move(message)) {}
  void Write(log::Level, std::string_view message, const log::Fields& fields) override {
    if (message != message_) return;
    std::lock_guard lock{mu_};
    for (const log::Field& f : fields) {
      if (f.key == "task_id") ids_.push_back(std::get<std::string>(f.value));
    }
  }
  std::vector<std::string> Ids() {
    std::lock_guard lock{mu_};
    return ids_;
  }

 private:
  const std::string message_;
  std::mutex mu_;
  std::vector<std::string> ids_;  // guarded by mu_
};

// A recurring run that fell due while the server was stopped is not made up:
// the start says so and moves next_run_at to the next run to come.
TEST_F(SchedulerManagerTest, RunsMissedWhileStoppedAreLoggedAndTheNextRunMoves) {
  auto sink = std::make_shared<TaskLogSink>("Skipping scheduled runs missed while stopped");
  log::SetSink(sink);
  // The record looked for is a warning, and the level is process-wide: an
  // earlier test may have left it higher.
  const log::Level level = log::MinLevel();
  log::SetMinLevel(log::Level::kWarn);
  ScopeExit restore_level{[level] { log::SetMinLevel(level); }};
  Manager& m = Make();
  auto missed = m.Create(ctx_, kLocalOwnerID, ScheduleDef{.cron_expr = "0 9 * * *", .prompt = "daily"});
  auto fine = m.Create(ctx_, kLocalOwnerID, ScheduleDef{.cron_expr = "0 10 * * *", .prompt = "other"});
  ASSERT_THAT(missed, IsOk());
  ASSERT_THAT(fine, IsOk());
  ASSERT_THAT(db().Exec("UPDATE scheduled_tasks SET next_run_at = NOW() - INTERVAL '1 day' WHERE id = '" +
                        missed->id + "'"),
              IsOk());
  ASSERT_THAT(m.Start(ctx_), IsOk());
  EXPECT_EQ(sink->Ids(), std::vector<std::string>{missed->id});
  auto moved = m.Get(ctx_, missed->id);
  ASSERT_THAT(moved, IsOk());
  ASSERT_TRUE(moved->next_run_at.has_value());
  const TimePoint now = std::chrono::system_clock::now();
  EXPECT_GT(*moved->next_run_at, now);
  EXPECT_LE(*moved->next_run_at, now + 24h);
  EXPECT_EQ(FormatRFC3339Nano(*moved->next_run_at).substr(10), "T09:00:00Z");
  EXPECT_EQ(m.Get(ctx_, fine->id)->next_run_at, fine->next_run_at) << "a future due time is left alone";
  EXPECT_EQ(queue_.Count(), 0u) << "nothing is made up";
}

TEST_F(SchedulerManagerTest, CancelAllCancelsActiveAndPaused) {
  Manager& m = Make();
  auto a = m.Create(ctx_, kLocalOwnerID, ScheduleDef{.relative_delay = "1h", .prompt = "a"});
  auto b = m.Create(ctx_, kLocalOwnerID, ScheduleDef{.cron_expr = "0 9 * * *", .prompt = "b"});
  ASSERT_THAT(m.Pause(ctx_, b->id), IsOk());
  EXPECT_THAT(m.CancelAll(ctx_, kLocalOwnerID), ::ostrel::testing::IsOkAndHolds(2));
  EXPECT_EQ(Value("SELECT string_agg(DISTINCT status, ',') FROM scheduled_tasks"), "cancelled");
  (void)a;
}

}  // namespace
}  // namespace ostrel::scheduler
