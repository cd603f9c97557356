/*
 * Exercises the job queue against a real PostgreSQL database, judging results mostly by the rows
 * in its tables. The fixture migrates the schema, and a typical test starts clients with short
 * intervals, inserts jobs, lets worker threads run its lambdas and polls with Eventually until the
 * stored state settles. Those lambdas capture the test's locals by reference while fixture-held
 * clients run on until TearDown, so no job using them may be due or running when the test body
 * returns. The rescue test also starts this binary again as a second process, which claims a job
 * and is then killed.
 */
#include "server/scheduler/jobqueue/jobqueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/gotext.h"
#include "lib/runtime/log.h"
#include "lib/runtime/process.h"
#include "server/db/pool.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/pg.h"
#include "testing/tcp_proxy.h"

namespace ostrel::scheduler::jobqueue {
namespace {

using ::ostrel::testing::Eventually;
using ::ostrel::testing::IsOk;
using namespace std::chrono_literals;

// Set in the environment of the child that plays a worker killed mid-job.
constexpr const char* kVictimEnv = "OSTREL_JOBQUEUE_VICTIM_DB";

// Due every `period`, on multiples of it since the epoch, so every client
// computes the same due times.
class EveryPeriod final : public Schedule {
 public:
  // The period must be at least 1 ms, because Next divides by it.
  explicit EveryPeriod(std::chrono::milliseconds period) : period_(period) {}
  std::optional<TimePoint> Next(TimePoint t) const override {
    // Integer division drops the part of a period already begun, and adding one makes the result
    // strictly later than t. With a period of 150 ms, t = 1000 ms gives 6 + 1 = 7, so 1050 ms; t =
    // 1050 ms gives 8, so 1200 ms rather than the same due time again.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
    return TimePoint((ms / period_ + 1) * period_);
  }

 private:
  std::chrono::milliseconds period_;
};

class JobQueueTest : public ::ostrel::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that call, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    pool_ = Open();
    ASSERT_THAT(jobqueue::Migrate(ctx_, *pool_), IsOk());
  }
  void TearDown() override {
    // Clients hold a reference to the pool and their threads use it, so they must be gone before
    // the pool is.
    clients_.clear();
    pool_.reset();
    PgTest::TearDown();
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed open is
  // reported and gives nullptr.
  std::unique_ptr<db::Pool> Open() {
    auto pool = db::NewPool(ctx_, params().ConnInfo(), {[](db::PoolConfig& c) { c.max_conns = 20; }});
    EXPECT_THAT(pool, IsOk());
    return pool ? std::move(*pool) : nullptr;
  }

  // A started client on the test's pool with fast tuning.
  Client& StartClient(ClientConfig config) {
    // Tests that name no queue get "q" with three workers, which is why their inserts set the
    // queue to "q" instead of relying on the default name.
    if (config.queues.empty()) config.queues = {{"q", 3}};
    auto client = NewClient(*pool_, std::move(config));
    EXPECT_THAT(client, IsOk());
    EXPECT_THAT((*client)->Start(ctx_), IsOk());
    // The vector owns the client by pointer, so the returned reference stays valid when later
    // clients make the vector grow.
    clients_.push_back(std::move(*client));
    return *clients_.back();
  }

  // Leaves job_timeout and rescue_after at their defaults of 60 seconds and 5 minutes; a test that
  // depends on either sets its own limit. With a unit of 1 ms the back-off is 2 ms after the first
  // failure and 4 ms after the second.
  static ClientConfig Fast(std::map<std::string, WorkFunc> workers) {
    ClientConfig c;
    c.workers = std::move(workers);
    c.poll_interval = 20ms;
    c.backoff_unit = 1ms;
    c.periodic_interval = 10ms;
    c.rescue_interval = 50ms;
    return c;
  }

  // A SQL NULL becomes "<null>" without failing the test, so a column can be polled before it is
  // filled. A query error gives the same text but is also recorded as a failure.
  std::string Value(const std::string& sql) {
    auto v = db().QueryValue(sql);
    EXPECT_THAT(v, IsOk());
    return v && *v ? **v : std::string("<null>");
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<db::Pool> pool_;
  std::vector<std::unique_ptr<Client>> clients_;
};

TEST_F(JobQueueTest, MigrateIsRepeatableAndRecordsItsVersion) {
  // SetUp has already migrated, so these three calls race on an up-to-date schema. A version
  // recorded twice would read "1,1" below.
  std::vector<std::thread> racers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 3; ++i) {
    racers.emplace_back([&] {
      if (!jobqueue::Migrate(ctx_, *pool_)) ++failures;
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Value("SELECT string_agg(version::text, ',') FROM jobqueue_migrations"), "1");
}

TEST_F(JobQueueTest, TwoClientsWorkEachJobOnce) {
  // Up to six worker threads from two clients update the map at once.
  std::mutex mu;
  std::map<int64_t, int> worked;
  auto work = [&](const Context&, const Job& job) -> Status {
    std::lock_guard lock(mu);
    ++worked[job.id];
    return OkStatus();
  };
  Client& a = StartClient(Fast({{"count", work}}));
  // Inserts go through the first client and wake only its workers; this one finds jobs by polling
  // every 20 ms.
  StartClient(Fast({{"count", work}}));
  constexpr int kJobs = 60;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_THAT(a.Insert(ctx_, {.kind = "count", .queue = "q"}), IsOk());
  }
  // The completed state is stored after the work function returns, so once 60 rows show it the
  // counts are final.
  ASSERT_TRUE(Eventually([&] { return Value("SELECT count(*) FROM jobqueue_jobs WHERE state = 'completed'") == "60"; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(worked.size(), static_cast<size_t>(kJobs));
  for (const auto& [id, n] : worked) EXPECT_EQ(n, 1) << "job " << id;
}

TEST_F(JobQueueTest, LocalInsertWakesAnIdleClient) {
  std::atomic<int> worked{0};
  ClientConfig config = Fast({{"k", [&](const Context&, const Job&) -> Status {
                                 ++worked;
                                 return OkStatus();
                               }}});
  config.poll_interval = 1h;  // only the wake-up can bring the job in time
  Client& c = StartClient(std::move(config));
  // Gives the workers a chance to reach their idle wait, but does not guarantee that they have.
  std::this_thread::yield();
  ASSERT_THAT(c.Insert(ctx_, {.kind = "k", .queue = "q"}), IsOk());
  EXPECT_TRUE(Eventually([&] { return worked.load() == 1; }));
}

TEST_F(JobQueueTest, FailingJobIsRetriedUpToItsLimitThenDiscarded) {
  std::atomic<int> attempts{0};
  Client& c = StartClient(Fast({{"fail", [&](const Context&, const Job& job) -> Status {
                                   ++attempts;
                                   return Fail("boom " + std::to_string(job.attempt));
                                 }}}));
  // Attempts 1 and 2 put the job back to available; attempt 3 reaches the limit and discards it.
  ASSERT_THAT(c.Insert(ctx_, {.kind = "fail", .queue = "q", .max_attempts = 3}), IsOk());
  ASSERT_TRUE(Eventually([&] { return Value("SELECT state FROM jobqueue_jobs") == "discarded"; }));
  EXPECT_EQ(attempts.load(), 3);
  EXPECT_EQ(Value("SELECT attempt FROM jobqueue_jobs"), "3");
  // Sorting by the attempt as a number keeps the expected text independent of the order within the
  // stored array.
  EXPECT_EQ(Value("SELECT string_agg(e->>'error', '|' ORDER BY (e->>'attempt')::int) "
                  "FROM jobqueue_jobs, jsonb_array_elements(errors) e"),
            "boom 1|boom 2|boom 3");
}

TEST_F(JobQueueTest, ThrowingWorkerFailsTheAttemptAndTheWorkerGoesOn) {
  std::atomic<int> calls{0};
  Client& c = StartClient(Fast({{"throw", [&](const Context&, const Job& job) -> Status {
                                    ++calls;
                                    // Only the first attempt throws. The default limit of 25
                                    // leaves room for the retry, and the recorded error outlives
                                    // the later success.
                                    if (job.attempt == 1) throw std::runtime_error("kaput");
                                    return OkStatus();
                                  }}}));
  ASSERT_THAT(c.Insert(ctx_, {.kind = "throw", .queue = "q"}), IsOk());
  ASSERT_TRUE(Eventually([&] { return Value("SELECT state FROM jobqueue_jobs") == "completed"; }));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_THAT(Value("SELECT errors->0->>'error' FROM jobqueue_jobs"), ::testing::HasSubstr("kaput"));
}

TEST_F(JobQueueTest, OverTimeJobIsCancelled) {
  Client& c = StartClient(Fast({{"slow", [&](const Context& ctx, const Job&) -> Status {
                                   ctx.WaitFor(1h);  // ends with the attempt's time limit
                                   return ctx.Check();
                                 }}}));
  // A single allowed attempt makes the first timeout final, and the job's own 100 ms replaces the
  // client's 60 seconds.
  ASSERT_THAT(c.Insert(ctx_, {.kind = "slow", .queue = "q", .max_attempts = 1, .timeout = 100ms}), IsOk());
  ASSERT_TRUE(Eventually([&] { return Value("SELECT state FROM jobqueue_jobs") == "discarded"; }));
  EXPECT_EQ(Value("SELECT errors->0->>'error' FROM jobqueue_jobs"), "context deadline exceeded");
}

TEST_F(JobQueueTest, UniqueKeyHoldsUntilTheJobIsFinal) {
  auto client = NewClient(*pool_, Fast({}));  // not started: nothing is worked
  ASSERT_THAT(client, IsOk());
  const InsertParams p{.kind = "k", .queue = "q", .unique_key = "task:1"};
  auto first = (*client)->Insert(ctx_, p);
  auto second = (*client)->Insert(ctx_, p);
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  EXPECT_FALSE(first->skipped);
  EXPECT_TRUE(second->skipped);
  EXPECT_EQ(second->id, first->id);
  // With no worker running, the job is made final directly in SQL, which frees its key for the
  // third insert. The skipped second insert added no row, so the total is 2.
  ASSERT_THAT(db().Exec("UPDATE jobqueue_jobs SET state = 'completed'"), IsOk());
  auto third = (*client)->Insert(ctx_, p);
  ASSERT_THAT(third, IsOk());
  EXPECT_FALSE(third->skipped);
  EXPECT_EQ(Value("SELECT count(*) FROM jobqueue_jobs"), "2");
}

TEST_F(JobQueueTest, JobWaitsForItsTime) {
  std::mutex mu;
  std::vector<std::string> order;
  auto record = [&](const Context&, const Job& job) -> Status {
    std::lock_guard lock(mu);
    order.push_back(job.args.value("name", ""));
    return OkStatus();
  };
  Client& c = StartClient(Fast({{"k", record}}));
  const auto now = std::chrono::system_clock::now();
  // The distant job goes in first, so working jobs in insertion order would not produce the
  // expected result.
  ASSERT_THAT(c.Insert(ctx_, {.kind = "k", .args = {{"name", "later"}}, .queue = "q", .scheduled_at = now + 1h}),
              IsOk());
  ASSERT_THAT(c.Insert(ctx_, {.kind = "k", .args = {{"name", "soon"}}, .queue = "q", .scheduled_at = now + 300ms}),
              IsOk());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !order.empty();
  }));
  std::lock_guard lock(mu);
  EXPECT_THAT(order, ::testing::ElementsAre("soon"));
  EXPECT_EQ(Value("SELECT state FROM jobqueue_jobs WHERE args->>'name' = 'later'"), "available");
}

TEST_F(JobQueueTest, PeriodicJobFiresEachDueTimeOnceAcrossClients) {
  auto make = [](std::string id) {
    // The id is captured by copy because the closure outlives this call. Due times are multiples
    // of 150 ms since the epoch, so both clients arrive at the same ones.
    return PeriodicJob{id, std::make_shared<EveryPeriod>(150ms), [id](TimePoint) -> Result<InsertParams> {
                         return InsertParams{.kind = "tick", .args = {{"id", id}}, .queue = "q"};
                       }};
  };
  auto noop = [](const Context&, const Job&) -> Status { return OkStatus(); };
  Client& a = StartClient(Fast({{"tick", noop}}));
  Client& b = StartClient(Fast({{"tick", noop}}));
  // Added while both run.
  a.AddPeriodicJob(make("p1"));
  b.AddPeriodicJob(make("p1"));
  ASSERT_TRUE(Eventually([&] { return std::stoi(Value("SELECT count(*) FROM jobqueue_jobs")) >= 6; }));
  a.RemovePeriodicJob("p1");
  b.RemovePeriodicJob("p1");
  EXPECT_EQ(a.PeriodicJobCount(), 0u);
  // Every due time was inserted by one of the two clients, once.
  EXPECT_EQ(Value("SELECT count(*) - count(DISTINCT unique_key) FROM jobqueue_jobs"), "0");
  // The constructor sets no unique key, so this prefix shows that the queue supplied it when
  // firing.
  EXPECT_EQ(Value("SELECT bool_and(unique_key LIKE 'periodic:p1:%') FROM jobqueue_jobs"), "t");
  // Removed: a tick that began before the removal may still fire a due time
  // up to then, none later.
  const TimePoint removed = std::chrono::system_clock::now();
  // Spans more than three periods, so a client still firing would leave keys well past the 150 ms
  // allowed below.
  std::this_thread::sleep_for(500ms);
  auto keys = db().Query("SELECT unique_key FROM jobqueue_jobs");
  ASSERT_THAT(keys, IsOk());
  for (const auto& row : *keys) {
    const std::string key = row[0].value_or("");
    auto due = ParseRFC3339(key.substr(std::string("periodic:p1:").size()));
    ASSERT_THAT(due, IsOk()) << key;
    EXPECT_LE(*due, removed + 150ms) << key;
  }
}

// The child's part of the rescue test: claims the job and hangs in it until
// the parent kills the process.
TEST(JobQueueVictim, HangsInItsJob) {
  const char* conn = std::getenv(kVictimEnv);
  // In an ordinary run the variable is absent and the test skips; otherwise it would hang forever.
  if (conn == nullptr) GTEST_SKIP() << "run by KilledWorkersJobIsRescued only";
  const Context ctx = Context::Background();
  auto pool = db::NewPool(ctx, conn);
  ASSERT_THAT(pool, IsOk());
  ClientConfig config;
  config.queues = {{"q", 1}};
  config.client_id = "victim";
  // Keeps the victim from rescuing jobs while the parent waits to kill it.
  config.rescue_interval = 1h;
  config.workers = {{"k", [](const Context&, const Job&) -> Status {
                       // Ignores its context on purpose, so the time limit cannot end the attempt
                       // and the job stays running.
                       for (;;) std::this_thread::sleep_for(1h);
                     }}};
  auto client = NewClient(**pool, std::move(config));
  ASSERT_THAT(client, IsOk());
  ASSERT_THAT((*client)->Start(ctx), IsOk());
  for (;;) std::this_thread::sleep_for(1h);
}

TEST_F(JobQueueTest, KilledWorkersJobIsRescued) {
  auto idle = NewClient(*pool_, Fast({}));
  ASSERT_THAT(idle, IsOk());
  // The limit is stored with the job and so still applies after its worker dies. With rescue_after
  // at 100 ms below, rescue is possible 300 ms after the attempt began.
  ASSERT_THAT((*idle)->Insert(ctx_, {.kind = "k", .queue = "q", .timeout = 200ms}), IsOk());

  ProcessOptions options;
  // Runs this same test binary again, with the filter restricting it to the victim's test.
  options.argv = {"/proc/self/exe", "--gtest_filter=JobQueueVictim.HangsInItsJob"};
  std::vector<std::string> env = Environ();
  SetEnv(env, kVictimEnv, params().ConnInfo());
  options.env = env;
  auto victim = Process::Start(ctx_, options);
  ASSERT_THAT(victim, IsOk());
  // The victim's id appears once it has claimed the job, so the kill leaves a running row behind.
  ASSERT_TRUE(Eventually([&] { return Value("SELECT attempted_by FROM jobqueue_jobs") == "victim"; }));
  ASSERT_THAT(victim->Signal(SIGKILL), IsOk());
  ASSERT_THAT(victim->Wait(ctx_), IsOk());

  std::atomic<int> worked{0};
  ClientConfig config = Fast({{"k", [&](const Context&, const Job& job) -> Status {
                                 // The killed process used up attempt 1, so the rescued run must
                                 // be attempt 2.
                                 if (job.attempt == 2) ++worked;
                                 return OkStatus();
                               }}});
  config.rescue_after = 100ms;
  StartClient(std::move(config));
  EXPECT_TRUE(Eventually([&] { return Value("SELECT state FROM jobqueue_jobs") == "completed"; }));
  EXPECT_EQ(worked.load(), 1);
  EXPECT_THAT(Value("SELECT errors->0->>'error' FROM jobqueue_jobs"), ::testing::HasSubstr("rescued"));
}

// Counts the records of the claim's fault and of its end.
class ClaimLogSink final : public log::Sink {
 public:
  void Write(log::Level level, std::string_view message, const log::Fields&) override {
    std::lock_guard lock{mu_};
    if (message == "claim job failed" && level == log::Level::kError) ++failed_;
    if (message == "claiming jobs again") ++again_;
  }
  // Reads both counters under one lock, so the pair belongs to a single moment.
  std::pair<int, int> Counts() {
    std::lock_guard lock{mu_};
    return {failed_, again_};
  }

 private:
  std::mutex mu_;
  int failed_ = 0;  // guarded by mu_
  int again_ = 0;   // guarded by mu_
};

// A database away for many polls is one error per worker when it goes and
// one line when it is back, not an error at every poll.
TEST_F(JobQueueTest, AClaimFaultIsLoggedWhenItBeginsAndEnds) {
  ::ostrel::testing::TcpProxy proxy(params().host, params().port);
  ::ostrel::testing::PgParams through = params();
  // Only this pool goes through the proxy; the fixture's own connections stay direct and survive
  // the cut.
  through.port = proxy.port();
  auto pool = db::NewPool(ctx_, through.ConnInfo(), {[](db::PoolConfig& c) { c.max_conns = 4; }});
  ASSERT_THAT(pool, IsOk());
  auto sink = std::make_shared<ClaimLogSink>();
  log::SetSink(sink);
  ClientConfig config = Fast({{"k", [](const Context&, const Job&) { return OkStatus(); }}});
  // Two workers fix the expected counts: one error each when the database goes and one line each
  // when it returns.
  config.queues = {{"q", 2}};
  auto client = NewClient(**pool, std::move(config));
  ASSERT_THAT(client, IsOk());
  ASSERT_THAT((*client)->Start(ctx_), IsOk());
  proxy.Cut();
  std::this_thread::sleep_for(500ms);  // some 25 polls of each worker
  EXPECT_EQ(sink->Counts().first, 2);
  proxy.Restore();
  EXPECT_TRUE(Eventually([&] { return sink->Counts().second == 2; }));
  (void)(*client)->Stop(ctx_);
  // Ends the client's threads before the last count, so no late record can be missed.
  client->reset();
  EXPECT_EQ(sink->Counts().first, 2);
}

TEST_F(JobQueueTest, StopWaitsForRunningJobsThenCancelsThem) {
  std::atomic<bool> started{false};
  std::atomic<bool> saw_cancel{false};
  Client& c = StartClient(Fast({{"k", [&](const Context& ctx, const Job&) -> Status {
                                  started = true;
                                  ctx.WaitFor(1h);
                                  saw_cancel = ctx.Done();
                                  return ctx.Check();
                                }}}));
  ASSERT_THAT(c.Insert(ctx_, {.kind = "k", .queue = "q"}), IsOk());
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  auto [stop_ctx, cancel] = WithTimeout(ctx_, 100ms);
  // Stop returns only after the cancelled job's thread has finished, so saw_cancel can be read at
  // once without polling.
  EXPECT_THAT(c.Stop(stop_ctx), ::ostrel::testing::ErrorIs(kErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(saw_cancel.load());
  // The interrupted attempt is recorded and the job may run again.
  EXPECT_EQ(Value("SELECT state FROM jobqueue_jobs"), "available");
  // A repeated Stop has nothing left to wait for and succeeds, although the first one reported its
  // deadline.
  EXPECT_THAT(c.Stop(ctx_), IsOk());
}

}  // namespace
}  // namespace ostrel::scheduler::jobqueue
