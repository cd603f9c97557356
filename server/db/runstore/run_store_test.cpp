#include "server/db/runstore/run_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <pqxx/pqxx>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/log.h"
#include "server/db/migrate.h"
#include "server/db/pg_fixture_test.h"
#include "server/db/pool.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/pg.h"

namespace ostrel::db::runstore {
namespace {

using ::ostrel::testing::Eventually;
using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::Optional;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Records every log record written while it is installed.
class CapturingSink final : public log::Sink {
 public:
  struct Record {
    log::Level level;
    std::string message;
    log::Fields fields;
  };
  void Write(log::Level level, std::string_view message, const log::Fields& fields) override {
    std::lock_guard lock(mu_);
    records_.push_back({level, std::string(message), fields});
  }
  // The run_id field of each record with `message`.
  std::vector<std::string> RunIDsOf(std::string_view message) {
    std::lock_guard lock(mu_);
    std::vector<std::string> ids;
    for (const Record& r : records_) {
      if (r.message != message) continue;
      for (const log::Field& f : r.fields) {
        if (f.key == "run_id") ids.push_back(std::get<std::string>(f.value));
      }
    }
    return ids;
  }

 private:
  std::mutex mu_;
  std::vector<Record> records_;
};

class RunStoreTest : public MigratedPgTest {
 protected:
  void TearDown() override {
    store_.reset();
    MigratedPgTest::TearDown();
  }

  // Waits on notifications only: no periodic re-read gets in the way.
  RunStore& Open(RunStoreOptions options = {.recheck_interval = std::chrono::hours(1)}) {
    store_ = NewRunStore(*pool_, threads_, log::Default(), options);
    return *store_;
  }

  // As Open, with the listener reconnecting after a lost connection once
  // `delay` has passed, every time.
  RunStore& OpenReconnecting(std::chrono::milliseconds delay) {
    return Open({.reconnect_delay = delay, .max_reconnect_delay = delay, .recheck_interval = std::chrono::hours(1)});
  }

  // The server processes of this database's LISTEN connections.
  std::vector<std::string> ListenerPids() {
    auto rows = db().Query(
        "SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
        "AND query LIKE 'LISTEN %' ORDER BY pid");
    std::vector<std::string> pids;
    if (rows) {
      for (const auto& row : *rows) pids.push_back(row[0].value_or(""));
    }
    return pids;
  }

  // Whether the owner recorded on `run_id` holds its owner lock.
  bool OwnerAlive(const std::string& run_id) {
    auto v = db().QueryValue("SELECT run_owner_alive(owner_instance) FROM runs WHERE run_id = '" + run_id + "'");
    return v && v->value_or("") == "t";
  }

  // Starts Wait on its own thread and returns once the store counts it as a
  // waiter (plus `already` earlier ones).
  std::future<std::optional<Outcome>> StartWaiting(std::string run_id, int already = 0,
                                                   std::chrono::nanoseconds timeout = 0s) {
    auto f = std::async(std::launch::async, [this, run_id, timeout] {
      // Far beyond Returns' limit, so that only a wake-up passes a test.
      auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
      auto out = store_->Wait(ctx, run_id, timeout);
      cancel();
      return out;
    });
    EXPECT_TRUE(Eventually([&] { return store_->WaitersForTest(run_id) == already + 1; }));
    return f;
  }

  WorkerThreads threads_;  // before the stores, which hand it their "running" writes
  std::unique_ptr<RunStore> store_;
};

auto HasStatus(std::string status) { return Optional(Field(&Outcome::status, status)); }

// The waiter's result, once it came within `limit`; nullopt after a failure.
std::optional<Outcome> Returns(std::future<std::optional<Outcome>>& waiter,
                               std::chrono::seconds limit = 20s) {
  if (waiter.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "Wait did not return within " << limit.count() << "s";
    waiter.wait();  // the wait's own bound ends it
    return std::nullopt;
  }
  return waiter.get();
}

TEST_F(RunStoreTest, WritesFollowTheRunAndGetReadsIt) {
  RunStore& store = Open();
  EXPECT_EQ(store.Get("r1"), std::nullopt);

  // A worker that starts the run before ingestion records its acceptance:
  // the late acceptance keeps "running".
  store.SetRunning("early");
  store.SetAccepted("early");
  EXPECT_THAT(store.Get("early"), HasStatus("running"));
  ASSERT_THAT(db().Exec("DELETE FROM runs WHERE run_id = 'early'"), IsOk());

  store.SetAccepted("r1");
  EXPECT_THAT(store.Get("r1"), Optional(Outcome{"r1", "accepted", nullptr, ""}));
  store.SetRunning("r1");
  EXPECT_THAT(store.Get("r1"), HasStatus("running"));  // waits for the write
  const std::string before = db().QueryValue("SELECT updated_at::text FROM runs").value().value();
  store.SetAccepted("r1");  // keeps the status, refreshes updated_at
  EXPECT_THAT(store.Get("r1"), HasStatus("running"));
  EXPECT_NE(db().QueryValue("SELECT updated_at::text FROM runs").value().value(), before);

  store.SetOutcome("r1", "failed", {{"text", "partial"}, {"n", 2}}, "boom");
  EXPECT_THAT(store.Get("r1"),
              Optional(Outcome{"r1", "failed", {{"n", 2}, {"text", "partial"}}, "boom"}));
  store.SetOutcome("r1", "completed", nullptr, "");
  EXPECT_THAT(store.Get("r1"), Optional(Outcome{"r1", "completed", nullptr, ""}));

  // An outcome for a run never accepted creates it.
  store.SetOutcome("r2", "paused_escalation", nlohmann::json::object(), "");
  EXPECT_THAT(store.Get("r2"),
              Optional(Outcome{"r2", "paused_escalation", nlohmann::json::object(), ""}));

  // Statuses outside the three outcomes and empty IDs write nothing.
  store.SetOutcome("r3", "cancelled", nullptr, "");
  store.SetOutcome("r1", "running", nullptr, "");
  store.SetOutcome("", "completed", nullptr, "");
  store.SetAccepted("");
  EXPECT_EQ(store.Get("r3"), std::nullopt);
  EXPECT_THAT(store.Get("r1"), HasStatus("completed"));
  EXPECT_EQ(store.Get(""), std::nullopt);
  EXPECT_EQ(db().QueryValue("SELECT COUNT(*) FROM runs").value(), "2");
}

// The running write waits here for a row another transaction holds:
// SetRunning returns meanwhile, and what this store does next about the run
// waits for that write, so a read sees it (or the outcome, which may land
// first once both go on) and the outcome lands after it, not under it.
TEST_F(RunStoreTest, SetRunningReturnsBeforeItsWriteAndTheRunsNextCallsFollowIt) {
  RunStore& store = Open();
  store.SetAccepted("r");
  Result<Lease> lease = pool_->Acquire(Context::Background());
  ASSERT_THAT(lease, IsOk());
  auto holder = std::make_unique<pqxx::work>(lease->get());
  holder->exec("SELECT 1 FROM runs WHERE run_id = 'r' FOR UPDATE");

  auto running = std::async(std::launch::async, [&] { store.SetRunning("r"); });
  const bool returned = running.wait_for(10s) == std::future_status::ready;
  auto read = std::async(std::launch::async, [&] { return store.Get("r"); });
  auto outcome = std::async(std::launch::async, [&] { store.SetOutcome("r", "completed", {{"text", "ok"}}, ""); });
  EXPECT_EQ(read.wait_for(300ms), std::future_status::timeout) << "Get read the run before the running write";
  EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
  holder->commit();
  holder.reset();

  EXPECT_TRUE(returned) << "SetRunning waited for its write";
  const std::optional<Outcome> seen = read.get();
  ASSERT_TRUE(seen.has_value());
  EXPECT_THAT(seen->status, ::testing::AnyOf("running", "completed"));
  outcome.get();
  EXPECT_THAT(store.Get("r"), Optional(Outcome{"r", "completed", {{"text", "ok"}}, ""}));
}

// A running write its worker has not begun is made by the run's next call
// instead of waited for, and by Close; the worker, starting later, finds it
// made and leaves it (the store may be gone by then).
TEST_F(RunStoreTest, ARunningWriteNoWorkerBeganIsMadeByTheRunsNextCall) {
  std::vector<std::function<void()>> held;  // the writes handed to a worker, never started here
  RunStoreOptions options{.recheck_interval = std::chrono::hours(1)};
  options.run_elsewhere = [&](std::function<void()> work) { held.push_back(std::move(work)); };
  RunStore& store = Open(options);

  store.SetRunning("r");
  auto outcome = std::async(std::launch::async, [&] { store.SetOutcome("r", "completed", {{"text", "ok"}}, ""); });
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "the outcome waited for a worker that never began";
  EXPECT_THAT(store.Get("r"), Optional(Outcome{"r", "completed", {{"text", "ok"}}, ""}));

  store.SetRunning("s");
  store_.reset();  // Close makes it
  EXPECT_EQ(db().QueryValue("SELECT status FROM runs WHERE run_id = 's'").value(), "running");
  ASSERT_EQ(held.size(), 2u);
  for (const std::function<void()>& work : held) work();  // claimed already: nothing more is written
  EXPECT_EQ(db().QueryValue("SELECT status FROM runs WHERE run_id = 'r'").value(), "completed");
}

TEST_F(RunStoreTest, ResultThatIsNoObjectReadsAsNone) {
  RunStore& store = Open();
  store.SetOutcome("r", "completed", nlohmann::json::array({1, 2}), "");
  EXPECT_THAT(store.Get("r"), Optional(Outcome{"r", "completed", nullptr, ""}));
}

TEST_F(RunStoreTest, FailedWritesAreLoggedWithTheRunID) {
  auto sink = std::make_shared<CapturingSink>();
  log::SetSink(sink);
  RunStore& store = Open();
  ASSERT_THAT(db().Exec("ALTER TABLE runs ADD CONSTRAINT no_bad CHECK (run_id <> 'bad')"), IsOk());
  store.SetAccepted("bad");
  store.SetOutcome("bad", "completed", nullptr, "");
  ASSERT_THAT(db().Exec("INSERT INTO runs (run_id) VALUES ('worse')"), IsOk());
  ASSERT_THAT(
      db().Exec(
          "ALTER TABLE runs ADD CONSTRAINT not_running CHECK (status <> 'running') NOT VALID"),
      IsOk());
  store.SetRunning("worse");
  (void)store.Get("worse");  // waits for the running write
  EXPECT_THAT(sink->RunIDsOf("SetAccepted failed"), ElementsAre("bad"));
  EXPECT_THAT(sink->RunIDsOf("SetOutcome failed"), ElementsAre("bad"));
  EXPECT_THAT(sink->RunIDsOf("SetRunning failed"), ElementsAre("worse"));
  log::SetSink(std::make_shared<CapturingSink>());
}

// The database refuses a run's writes (as it does while it is away): the
// run reads as what this store last tried to write, never as unknown, and
// once the database takes the writes the table holds the run.
TEST_F(RunStoreTest, ARunWhoseWritesFailedReadsAsItsLastWrite) {
  RunStore& store = OpenReconnecting(100ms);
  std::vector<std::string> pids;
  ASSERT_TRUE(Eventually([&] { return (pids = ListenerPids()).size() == 1; }));
  ASSERT_THAT(db().Exec("ALTER TABLE runs ADD CONSTRAINT refuse CHECK (run_id NOT LIKE 'away%')"), IsOk());

  store.SetAccepted("away-1");
  EXPECT_THAT(store.Get("away-1"), Optional(Outcome{"away-1", "accepted", nullptr, ""}));
  store.SetRunning("away-1");
  EXPECT_THAT(store.Get("away-1"), HasStatus("running"));
  store.SetOutcome("away-1", "failed", {{"text", "partial"}}, "boom");
  store.SetAccepted("away-1");  // late: the outcome is kept, not the acceptance
  EXPECT_THAT(store.Get("away-1"), Optional(Outcome{"away-1", "failed", {{"text", "partial"}}, "boom"}));
  EXPECT_THAT(store.Wait(ctx_, "away-1", 10s), HasStatus("failed")) << "a kept final outcome ends a wait at once";

  store.SetAccepted("away-2");
  store.SetRunning("away-2");
  EXPECT_EQ(store.PendingOutcomesForTest(), 2u);
  EXPECT_EQ(store.Get("never"), std::nullopt);

  // The database takes writes again; the listener's next connection writes
  // what was kept.
  ASSERT_THAT(db().Exec("ALTER TABLE runs DROP CONSTRAINT refuse"), IsOk());
  ASSERT_THAT(db().Exec("SELECT pg_terminate_backend(" + pids[0] + ")"), IsOk());
  EXPECT_TRUE(Eventually([&] { return store.PendingOutcomesForTest() == 0; }));
  EXPECT_EQ(Value("SELECT status || ' ' || error FROM runs WHERE run_id = 'away-1'"), "failed boom");
  EXPECT_EQ(Value("SELECT status FROM runs WHERE run_id = 'away-2'"), "running");
  EXPECT_THAT(store.Get("away-2"), HasStatus("running"));
}

// While a kept write is being retried, a read still finds it: the run does
// not read as unknown between the retry's start and its commit.
TEST_F(RunStoreTest, ARunReadsAsItsKeptWriteWhileTheWriteIsRetried) {
  RunStore& store = OpenReconnecting(100ms);
  std::vector<std::string> pids;
  ASSERT_TRUE(Eventually([&] { return (pids = ListenerPids()).size() == 1; }));
  ASSERT_THAT(db().Exec("ALTER TABLE runs ADD CONSTRAINT refuse CHECK (run_id NOT LIKE 'away%')"), IsOk());
  store.SetOutcome("away-1", "failed", nullptr, "boom");
  ASSERT_EQ(store.PendingOutcomesForTest(), 1u);

  // The database takes the write again, slowly: each one waits in a trigger.
  ASSERT_THAT(db().Exec("ALTER TABLE runs DROP CONSTRAINT refuse"), IsOk());
  ASSERT_THAT(db().Exec("CREATE FUNCTION slow_write() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$ BEGIN PERFORM pg_sleep(3); RETURN NEW; END $$"),
              IsOk());
  ASSERT_THAT(db().Exec("CREATE TRIGGER slow BEFORE INSERT OR UPDATE ON runs FOR EACH ROW EXECUTE FUNCTION slow_write()"),
              IsOk());
  ASSERT_THAT(db().Exec("SELECT pg_terminate_backend(" + pids[0] + ")"), IsOk());
  ASSERT_TRUE(Eventually([&] {
    return Value("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep' AND datname = current_database()") ==
           "1";
  }));
  EXPECT_THAT(store.Get("away-1"), Optional(Outcome{"away-1", "failed", nullptr, "boom"}));
  EXPECT_TRUE(Eventually([&] { return store.PendingOutcomesForTest() == 0; }));
  EXPECT_EQ(Value("SELECT status || ' ' || error FROM runs WHERE run_id = 'away-1'"), "failed boom");
}

TEST_F(RunStoreTest, WaitReturnsAtOnceForFinalAndUnknownRuns) {
  RunStore& store = Open();
  store.SetOutcome("done", "completed", {{"text", "ok"}}, "");
  store.SetOutcome("broke", "failed", nullptr, "boom");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(store.Wait(ctx, "done", 0s), HasStatus("completed"));
  EXPECT_THAT(store.Wait(ctx, "broke", 0s), HasStatus("failed"));
  EXPECT_EQ(store.Wait(ctx, "unknown", 0s), std::nullopt);
  EXPECT_EQ(store.Wait(ctx, "", 0s), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(store.WaitedRunsForTest(), 0u);  // nobody left registered
  cancel();
}

TEST_F(RunStoreTest, OneNotificationWakesEveryWaiterOfTheRun) {
  RunStore& store = Open();
  ASSERT_TRUE(Eventually([&] { return ListenerPids().size() == 1; }));
  store.SetAccepted("r");
  store.SetRunning("r");
  auto first = StartWaiting("r");
  auto second = StartWaiting("r", /*already=*/1);
  // Another server's store ends the run: only the notification tells.
  std::unique_ptr<RunStore> other = NewRunStore(*pool_, threads_, log::Default(), {.recheck_interval = std::chrono::hours(1)});
  other->SetOutcome("r", "completed", {{"text", "hello"}}, "");
  EXPECT_THAT(Returns(first), Optional(Outcome{"r", "completed", {{"text", "hello"}}, ""}));
  EXPECT_THAT(Returns(second), HasStatus("completed"));
  EXPECT_EQ(store.WaitedRunsForTest(), 0u);
}

TEST_F(RunStoreTest, OnlyEnteringAFinalStatusNotifies) {
  Open();
  Result<Listener> listener = pool_->AcquireListener(Context::Background());
  ASSERT_THAT(listener, IsOk());
  ASSERT_THAT(listener->Listen(Context::Background(), kChannelRunCompleted), IsOk());

  store_->SetAccepted("r");
  store_->SetOutcome("r", "paused_escalation", nullptr, "");
  store_->SetOutcome("r", "completed", {{"text", "first"}}, "");
  store_->SetOutcome("r", "completed", {{"text", "second"}}, "");  // replaces, no notification
  store_->SetOutcome("r", "failed", nullptr, "late");              // final to final: none either
  store_->SetOutcome("marker", "failed", nullptr, "");

  // Notifications arrive in commit order: the marker's must come right
  // after the one of "r" entering "completed".
  std::vector<std::string> payloads;
  while (payloads.size() < 2) {
    auto n = listener->Wait(Context::Background(), 10s);
    ASSERT_THAT(n, IsOk());
    ASSERT_TRUE(n->has_value()) << "no notification within 10s";
    payloads.push_back((*n)->payload);
  }
  EXPECT_THAT(payloads, ElementsAre("r", "marker"));
  EXPECT_THAT(store_->Get("r"), Optional(Outcome{"r", "failed", nullptr, "late"}));
}

TEST_F(RunStoreTest, PausedRunKeepsItsWaiterUntilTheBound) {
  RunStore& store = Open();
  store.SetAccepted("r");
  auto waiter = StartWaiting("r", 0, /*timeout=*/300ms);
  store.SetOutcome("r", "paused_escalation", nullptr, "");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(Returns(waiter), HasStatus("paused_escalation"));  // found, not final
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(store.WaitedRunsForTest(), 0u);
}

TEST_F(RunStoreTest, LongTimeoutIsCappedByMaxWait) {
  RunStore& store = Open({.max_wait = 200ms, .recheck_interval = std::chrono::hours(1)});
  store.SetAccepted("r");
  store.SetRunning("r");
  for (const std::chrono::nanoseconds timeout : {std::chrono::nanoseconds(2h), 0ns, -1ns}) {
    SCOPED_TRACE(timeout.count());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(store.Wait(Context::Background(), "r", timeout), HasStatus("running"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 20s);
  }
}

TEST_F(RunStoreTest, WaitEndsWithItsContext) {
  RunStore& store = Open();
  store.SetAccepted("r");
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto waiter = std::async(std::launch::async, [&, ctx = ctx] { return store.Wait(ctx, "r", 0s); });
  ASSERT_TRUE(Eventually([&] { return store.WaitersForTest("r") == 1; }));
  cancel();
  EXPECT_THAT(waiter.get(), HasStatus("accepted"));
  EXPECT_EQ(store.WaitedRunsForTest(), 0u);
}

TEST_F(RunStoreTest, WaiterSurvivesTheLossOfTheListenerConnection) {
  // A long pause before reconnecting, and no periodic re-read: only the
  // re-read after the new LISTEN can end this wait.
  RunStore& store = OpenReconnecting(1500ms);
  std::vector<std::string> pids;
  ASSERT_TRUE(Eventually([&] { return (pids = ListenerPids()).size() == 1; }));
  store.SetAccepted("r");
  store.SetRunning("r");
  auto waiter = StartWaiting("r");

  ASSERT_THAT(db().Exec("SELECT pg_terminate_backend(" + pids[0] + ")"), IsOk());
  ASSERT_TRUE(Eventually([&] { return ListenerPids().empty(); }));
  // Written by another writer than the waiter's store (which would wake its
  // own waiters), straight into the table.
  ASSERT_THAT(db().Exec("UPDATE runs SET status = 'completed', result = '{\"text\":\"done\"}' WHERE run_id = 'r'"),
              IsOk());
  // Sent while nobody listened, so the notification reached nobody...
  ASSERT_TRUE(ListenerPids().empty()) << "the listener came back too early for this test";

  // ...and still the waiter returns once the listener is back.
  EXPECT_THAT(Returns(waiter), HasStatus("completed"));
  std::vector<std::string> now;
  EXPECT_TRUE(Eventually([&] { return (now = ListenerPids()).size() == 1; }));
  EXPECT_NE(now, pids);
}

// The store's own outcome reaches its waiters without the database's
// notification: here the listener is gone for longer than the test runs,
// and the waiters still return at once, with the outcome as a read gives it.
TEST_F(RunStoreTest, OwnOutcomeWakesItsWaitersWithoutTheNotification) {
  RunStore& store = OpenReconnecting(std::chrono::milliseconds(std::chrono::minutes(10)));
  std::vector<std::string> pids;
  ASSERT_TRUE(Eventually([&] { return (pids = ListenerPids()).size() == 1; }));
  ASSERT_THAT(db().Exec("SELECT pg_terminate_backend(" + pids[0] + ")"), IsOk());
  ASSERT_TRUE(Eventually([&] { return ListenerPids().empty(); }));

  const struct {
    std::string run_id;
    std::string status;
    nlohmann::json result;
    std::string error;
  } cases[] = {
      {"done", "completed", {{"outputText", "ok"}, {"inputTokens", 12}, {"cost", 0.25}}, ""},
      {"broke", "failed", {{"outputText", "half"}}, "model unavailable"},
      {"odd", "completed", nlohmann::json::array({1, 2}), ""},  // no object: read as none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run_id);
    store.SetAccepted(c.run_id);
    store.SetRunning(c.run_id);
    auto first = StartWaiting(c.run_id);
    auto second = StartWaiting(c.run_id, /*already=*/1);
    store.SetOutcome(c.run_id, c.status, c.result, c.error);
    const std::optional<Outcome> stored = store.Get(c.run_id);
    ASSERT_THAT(stored, HasStatus(c.status));
    EXPECT_EQ(Returns(first, 5s), stored);
    EXPECT_EQ(Returns(second, 5s), stored);
  }
  EXPECT_EQ(store.WaitedRunsForTest(), 0u);

  // A paused run is not final: its waiter stays until its bound.
  store.SetRunning("paused");
  auto waiter = StartWaiting("paused", 0, /*timeout=*/300ms);
  store.SetOutcome("paused", "paused_escalation", nullptr, "");
  EXPECT_THAT(Returns(waiter, 5s), HasStatus("paused_escalation"));
  EXPECT_EQ(store.WaitedRunsForTest(), 0u);
}

// "completed" is stored with the statement a runner left, in one statement:
// both or neither. Waiters learn the stored outcome.
TEST_F(RunStoreTest, CompletedWithAStatementStoresBothOrNeither) {
  RunStore& store = Open();
  ASSERT_THAT(db().Exec("CREATE TABLE companion_rows (v TEXT NOT NULL)"), IsOk());
  store.SetAccepted("kept");
  auto waiter = StartWaiting("kept");
  const Statement kept{.sql = "INSERT INTO companion_rows (v) VALUES ($1) RETURNING v",
                       .params = pqxx::params{"kept"},
                       .what = "companion"};
  ASSERT_THAT(store.SetCompletedWith("kept", {{"outputText", "ok"}}, kept), IsOk());
  const Outcome done{"kept", "completed", {{"outputText", "ok"}}, ""};
  EXPECT_THAT(Returns(waiter, 5s), Optional(done));
  EXPECT_THAT(store.Get("kept"), Optional(done));

  const struct {
    std::string run_id;
    Statement with;
    std::string error;
  } cases[] = {
      {"fails",
       {.sql = "INSERT INTO companion_rows (v) VALUES ($1) RETURNING 1 / 0", .params = pqxx::params{"lost"},
        .what = "companion"},
       "companion: "},
      {"no-row",
       {.sql = "INSERT INTO companion_rows (v) SELECT $1 WHERE false RETURNING v", .params = pqxx::params{"none"},
        .what = "companion"},
       "companion: the statement gave no row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run_id);
    store.SetAccepted(c.run_id);
    const Status st = store.SetCompletedWith(c.run_id, {{"outputText", "x"}}, c.with);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.error));
    EXPECT_THAT(store.Get(c.run_id), HasStatus("accepted"));
    EXPECT_EQ(store.PendingOutcomesForTest(), 0u);  // the caller records the failure
  }
  EXPECT_EQ(db().QueryValue("SELECT string_agg(v, ',') FROM companion_rows").value(), "kept");
}

// A run that ends while the database refuses writes keeps its outcome in
// the store, which writes it once the listener is connected again, instead
// of leaving the run "running" for good.
TEST_F(RunStoreTest, AnOutcomeThatCouldNotBeWrittenIsWrittenWhenTheDatabaseIsBack) {
  RunStore& store = OpenReconnecting(100ms);
  std::vector<std::string> pids;
  ASSERT_TRUE(Eventually([&] { return (pids = ListenerPids()).size() == 1; }));
  store.SetAccepted("r");
  store.SetRunning("r");
  auto waiter = StartWaiting("r");

  ASSERT_THAT(db().Exec("ALTER TABLE runs ADD CONSTRAINT refuse_outcomes "
                        "CHECK (status IN ('accepted', 'running')) NOT VALID"),
              IsOk());
  store.SetOutcome("r", "completed", {{"text", "done"}}, "");
  store.SetOutcome("never-seen", "failed", nullptr, "boom");
  // An outcome that is stored at last needs no retry any more.
  store.SetOutcome("later", "paused_escalation", nullptr, "");
  EXPECT_EQ(store.PendingOutcomesForTest(), 3u);
  EXPECT_THAT(store.Get("r"), HasStatus("running"));

  ASSERT_THAT(db().Exec("ALTER TABLE runs DROP CONSTRAINT refuse_outcomes"), IsOk());
  store.SetOutcome("later", "completed", nullptr, "");
  EXPECT_EQ(store.PendingOutcomesForTest(), 2u);
  ASSERT_THAT(db().Exec("SELECT pg_terminate_backend(" + pids[0] + ")"), IsOk());

  EXPECT_THAT(Returns(waiter), Optional(Outcome{"r", "completed", {{"text", "done"}}, ""}));
  EXPECT_THAT(store.Get("never-seen"), Optional(Outcome{"never-seen", "failed", nullptr, "boom"}));
  EXPECT_THAT(store.Get("later"), HasStatus("completed"));
  EXPECT_TRUE(Eventually([&] { return store.PendingOutcomesForTest() == 0; }));

  // An outcome the database keeps refusing is given up after its retries.
  ASSERT_THAT(db().Exec("ALTER TABLE runs ADD CONSTRAINT refuse_outcomes "
                        "CHECK (status IN ('accepted', 'running')) NOT VALID"),
              IsOk());
  store.SetOutcome("refused", "completed", nullptr, "");
  EXPECT_EQ(store.PendingOutcomesForTest(), 1u);
  for (int i = 0; i < RunStoreOptions{}.max_outcome_retries; ++i) {
    ASSERT_TRUE(Eventually([&] { return (pids = ListenerPids()).size() == 1; }));
    ASSERT_THAT(db().Exec("SELECT pg_terminate_backend(" + pids[0] + ")"), IsOk());
    ASSERT_TRUE(Eventually([&] { return ListenerPids() != pids; }));
  }
  EXPECT_TRUE(Eventually([&] { return store.PendingOutcomesForTest() == 0; }));
  EXPECT_EQ(store.Get("refused"), std::nullopt);
}

TEST_F(RunStoreTest, PeriodicReReadEndsAWaitWithoutListener) {
  RunStore& store = Open({.recheck_interval = 50ms});
  store.Close();  // nobody listens from here on
  store.SetAccepted("r");
  auto waiter = StartWaiting("r");
  store.SetOutcome("r", "completed", nullptr, "");
  EXPECT_THAT(Returns(waiter), HasStatus("completed"));
}

TEST_F(RunStoreTest, CloseReleasesTheListenerConnection) {
  RunStore& store = Open();
  ASSERT_TRUE(Eventually([&] { return ListenerPids().size() == 1; }));
  store.Close();
  store.Close();  // idempotent
  EXPECT_TRUE(Eventually([&] { return ListenerPids().empty(); }));
}

// What a killed server leaves behind: runs that were accepted, running or
// paused for a decision and the idempotency records that still promise them.
// The next start ends them, wakes their waiters and touches nothing final.
TEST_F(RunStoreTest, EndUnfinishedFailsTheRunsAStoppedServerLeft) {
  {
    std::unique_ptr<RunStore> stopped = NewRunStore(*pool_, threads_);
    stopped->SetAccepted("queued");
    stopped->SetAccepted("busy");
    stopped->SetRunning("busy");
    stopped->SetOutcome("done", "completed", {{"text", "ok"}}, "");
    stopped->SetOutcome("broke", "failed", nullptr, "boom");
    stopped->SetOutcome("asking", "paused_escalation", nullptr, "");
    ASSERT_TRUE(Eventually([&] { return OwnerAlive("busy"); }));
  }
  ASSERT_TRUE(Eventually([&] { return !OwnerAlive("busy"); }));
  RunStore& store = Open();
  ASSERT_THAT(db().Exec("INSERT INTO idempotency (key, run_id, status, expires_at) VALUES "
                        "('k-queued', 'queued', 'accepted', NOW() + INTERVAL '1 hour'), "
                        "('k-done', 'done', 'completed', NOW() + INTERVAL '1 hour'), "
                        "('k-asking', 'asking', 'accepted', NOW() + INTERVAL '1 hour')"),
              IsOk());
  auto waiter = StartWaiting("busy");

  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  EXPECT_THAT(store.EndUnfinished(ctx), Optional(3));
  EXPECT_THAT(Returns(waiter), Optional(Outcome{"busy", "failed", nullptr, std::string(kErrServerStopped)}));
  EXPECT_THAT(store.Get("queued"), Optional(Outcome{"queued", "failed", nullptr, std::string(kErrServerStopped)}));
  EXPECT_THAT(store.Get("done"), Optional(Outcome{"done", "completed", {{"text", "ok"}}, ""}));
  EXPECT_THAT(store.Get("broke"), Optional(Outcome{"broke", "failed", nullptr, "boom"}));
  EXPECT_THAT(store.Get("asking"), Optional(Outcome{"asking", "failed", nullptr, std::string(kErrServerStopped)}))
      << "nobody waits for its decision any more";
  auto records = db().Query("SELECT key || '=' || status || '/' || error FROM idempotency ORDER BY key");
  ASSERT_THAT(records, IsOk());
  std::vector<std::string> got;
  for (const auto& row : *records) got.push_back(row[0].value_or("<null>"));
  EXPECT_THAT(got, ElementsAre("k-asking=failed/" + std::string(kErrServerStopped), "k-done=completed/",
                               "k-queued=failed/" + std::string(kErrServerStopped)));

  // A second start finds nothing left; a run accepted afterwards is its own.
  EXPECT_THAT(store.EndUnfinished(ctx), Optional(0));
  store.SetAccepted("new");
  EXPECT_THAT(store.Get("new"), HasStatus("accepted"));

  // A run recorded before owners were has none: nobody can still run it.
  // A database that cannot be written reports the failure.
  ASSERT_THAT(db().Exec("INSERT INTO runs (run_id, status) VALUES ('ownerless', 'running')"), IsOk());
  ASSERT_THAT(db().Exec("ALTER TABLE runs ADD CONSTRAINT never_failed CHECK (status <> 'failed') NOT VALID"),
              IsOk());
  EXPECT_FALSE(store.EndUnfinished(ctx).has_value());
  EXPECT_THAT(store.Get("ownerless"), HasStatus("running"));
  ASSERT_THAT(db().Exec("ALTER TABLE runs DROP CONSTRAINT never_failed"), IsOk());
  EXPECT_THAT(store.EndUnfinished(ctx), Optional(1));
  EXPECT_THAT(store.Get("ownerless"), HasStatus("failed"));
  EXPECT_THAT(store.Get("new"), HasStatus("accepted"));
  cancel();
}

// Two servers with homes of their own may share one database: the start of
// one leaves the other's unfinished runs alone for as long as that one
// lives, and ends them once it has gone (killed: its connections close).
TEST_F(RunStoreTest, EndUnfinishedLeavesTheRunsOfALiveServer) {
  std::unique_ptr<RunStore> other = NewRunStore(*pool_, threads_);
  other->SetAccepted("theirs-queued");
  other->SetRunning("theirs-busy");
  other->SetOutcome("theirs-asking", "paused_escalation", nullptr, "");
  ASSERT_TRUE(Eventually([&] { return OwnerAlive("theirs-busy"); }));

  RunStore& store = Open();
  EXPECT_NE(store.instance(), other->instance());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  EXPECT_THAT(store.EndUnfinished(ctx), Optional(0));
  EXPECT_THAT(store.Get("theirs-queued"), HasStatus("accepted"));
  EXPECT_THAT(store.Get("theirs-busy"), HasStatus("running"));
  EXPECT_THAT(store.Get("theirs-asking"), HasStatus("paused_escalation"));

  // The other server goes: its listening connection closes, and its owner
  // lock with it.
  other->Close();
  ASSERT_TRUE(Eventually([&] { return !OwnerAlive("theirs-busy"); }));
  // Its run paused for an approval ends too: nobody is left to resume it.
  EXPECT_THAT(store.EndUnfinished(ctx), Optional(3));
  EXPECT_THAT(store.Get("theirs-queued"), HasStatus("failed"));
  EXPECT_THAT(store.Get("theirs-busy"), HasStatus("failed"));
  EXPECT_THAT(store.Get("theirs-asking"), HasStatus("failed"));
  cancel();
}

// A listening connection that is lost takes its owner lock with it; the
// next listening period claims it again, so the store's runs are alive again.
TEST_F(RunStoreTest, OwnerLockIsClaimedAgainAfterALostConnection) {
  RunStore& store = OpenReconnecting(100ms);
  store.SetRunning("r");
  std::vector<std::string> pids;
  ASSERT_TRUE(Eventually([&] { return (pids = ListenerPids()).size() == 1 && OwnerAlive("r"); }));
  ASSERT_THAT(db().Exec("SELECT pg_terminate_backend(" + pids[0] + ", 10000)"), IsOk());
  ASSERT_TRUE(Eventually([&] { return ListenerPids() != pids && ListenerPids().size() == 1; }));
  EXPECT_TRUE(Eventually([&] { return OwnerAlive("r"); }));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  EXPECT_THAT(store.EndUnfinished(ctx), Optional(0));
  cancel();
}

}  // namespace
}  // namespace ostrel::db::runstore
