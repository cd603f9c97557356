/*
 * Exercises the scheduler methods end to end against a migrated PostgreSQL database, with a real
 * manager, task store and dead-letter store behind the handler. The fixture wires these together,
 * and tests go through the handler by method name, so dispatch, params checking and error mapping
 * are covered along with the stored effect. Where the reply alone would not prove the effect, as
 * with replays, the tables are queried directly. The error mapping table at the end needs no
 * database and runs as a plain test.
 */
#include "server/rpc/scheduler_methods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime/gotext.h"
#include "server/db/pg_fixture_test.h"
#include "server/scheduler/jobqueue/jobqueue.h"
#include "server/scheduler/postgres_store.h"
#include "server/scheduler/sql_replay_outbox_test.h"
#include "testing/matchers.h"

namespace ostrel::rpc {
namespace {

using ::ostrel::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace sched = ::ostrel::scheduler;

// Members are declared in order of dependence: the manager uses the store, and the handler borrows
// the manager, the dead-letter store and the outbox. Destruction runs in reverse, so the handler
// goes before anything it points to.
class SchedulerMethodsTest : public db::MigratedPgTest {
 protected:
  void SetUp() override {
    MigratedPgTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // tested here before pool_ is dereferenced.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_THAT(sched::jobqueue::Migrate(ctx_, *pool_), IsOk());
    store_ = std::make_unique<sched::PostgresStore>(*pool_);
    dlq_ = std::make_unique<sched::DLQStore>(*pool_);
    Build(sched::ManagerConfig{});
  }

  // Replaces the manager and the handler together, because the handler holds a reference to the
  // manager it was built with. Rows already in the database stay, which CreateLimits depends on.
  void Build(sched::ManagerConfig config) {
    config.store = store_.get();
    config.pool = pool_.get();
    manager_ = std::make_unique<sched::Manager>(std::move(config));
    handler_ = std::make_unique<SchedulerRPCHandler>(
        SchedulerRPCHandler::Deps{.manager = *manager_, .dlq = dlq_.get(), .outbox = &outbox_});
  }

  Reply Call(std::string_view method, std::string_view params) { return handler_->Call(ctx_, method, params); }

  // The result of a call that must succeed.
  nlohmann::ordered_json Ok(std::string_view method, std::string_view params) {
    Reply r = Call(method, params);
    EXPECT_TRUE(r.ok()) << method << " " << params << ": " << r.code << " " << r.message;
    // A failed call is recorded without ending the test, and JSON null stands in for the missing
    // result.
    return r.result.value_or(nullptr);
  }

  // Adds one dead-letter entry and returns its id, taken as the most recently moved row. It
  // therefore has to run while nothing else is adding entries.
  std::string NewEntry() {
    EXPECT_THAT(dlq_->MoveToDLQ(ctx_, sched::DLQEntry{.notification_id = "n", .task_id = "t", .category = "task_complete",
                                                       .urgency = "medium", .body = "b", .target_channel = "slack",
                                                       .error_category = "no_target",
                                                       .original_created_at = std::chrono::system_clock::now()}),
                IsOk());
    return Value("SELECT id FROM scheduler_dlq ORDER BY moved_at DESC LIMIT 1");
  }

  std::unique_ptr<sched::PostgresStore> store_;
  std::unique_ptr<sched::DLQStore> dlq_;
  sched::SqlReplayOutbox outbox_;
  std::unique_ptr<sched::Manager> manager_;
  std::unique_ptr<SchedulerRPCHandler> handler_;
};

TEST_F(SchedulerMethodsTest, CreateAnswersWithCodes) {
  struct Case {
    std::string params;
    int code;
    std::string message;  // a prefix
  };
  // Messages are compared as prefixes because some, like the one for an unknown time zone, go on
  // with details. The cases cover both stages: refusals by the handler itself and definition
  // errors passed through from the manager.
  const Case cases[] = {
      {"", kCodeInvalidParams, "invalid params"},
      {R"({"prompt": 5})", kCodeInvalidParams, "invalid params"},
      {R"({"cron_expr": "0 9 * * *"})", kCodeInvalidParams, "prompt is required"},
      {R"({"prompt": "p", "cron_expr": "0 9 * * *", "run_at": "2030-01-01T00:00:00Z"})", kCodeInvalidParams,
       "invalid schedule definition: only one schedule type allowed"},
      {R"({"prompt": "p"})", kCodeInvalidParams,
       "invalid schedule definition: one of cron_expr, natural_language, run_at, or relative_delay is required"},
      {R"({"prompt": "p", "cron_expr": "0 9 * * *", "timezone": "Mars/Olympus"})", kCodeInvalidParams,
       "unknown timezone"},
      {R"({"prompt": "p", "relative_delay": "0s"})", kCodeInvalidParams,
       "invalid schedule definition: relative_delay must be positive"},
      {R"({"prompt": "p", "relative_delay": "-5m"})", kCodeInvalidParams,
       "invalid schedule definition: relative_delay must be positive"},
      {R"({"prompt": "p", "natural_language": "every day at nine"})", kCodeInvalidParams,
       "invalid schedule definition: natural language parsing not available"},
  };
  for (const Case& c : cases) {
    Reply r = Call("scheduler.create", c.params);
    EXPECT_EQ(r.code, c.code) << c.params;
    EXPECT_THAT(r.message, StartsWith(c.message)) << c.params;
  }
  nlohmann::ordered_json created =
      Ok("scheduler.create", R"({"prompt": "p", "relative_delay": "10m", "notify_channel": "slack", "silent_on_empty": true})");
  const auto& task = created["task"];
  // A task with a relative delay runs once, so max_runs is 1 although none was sent.
  EXPECT_EQ(task["max_runs"], 1);
  EXPECT_EQ(task["status"], "active");
  EXPECT_EQ(task["payload"]["notification"]["channel"], "slack");
  EXPECT_EQ(task["payload"]["notification"]["silent_on_empty"], true);
  // The prompt is kept inside the payload, and a schedule kind that was not used is left out
  // instead of being sent empty.
  EXPECT_FALSE(task.contains("prompt"));
  EXPECT_FALSE(task.contains("cron_expr"));
  auto due = ParseRFC3339(task["next_run_at"].get<std::string>());
  ASSERT_THAT(due, IsOk());
  // Ten minutes is 600 seconds; the 30 seconds of tolerance absorb the time between the call and
  // this check.
  EXPECT_NEAR(std::chrono::duration<double>(*due - std::chrono::system_clock::now()).count(), 600, 30);
}

// Covers two separate limits: the 21st create in quick succession is refused for its rate, and
// with a cap of 20 the next one is refused for the number of active tasks.
TEST_F(SchedulerMethodsTest, CreateLimits) {
  for (int i = 0; i < 20; ++i) Ok("scheduler.create", R"({"prompt": "p", "relative_delay": "1h"})");
  Reply limited = Call("scheduler.create", R"({"prompt": "p", "relative_delay": "1h"})");
  EXPECT_EQ(limited.code, kCodeApplication);
  EXPECT_EQ(limited.message, "rate limit exceeded");

  // The 20 tasks created above are still stored and active, so they already fill the new manager's
  // cap.
  Build(sched::ManagerConfig{.max_active_per_user = 20});
  Reply full = Call("scheduler.create", R"({"prompt": "p", "relative_delay": "1h"})");
  EXPECT_EQ(full.code, kCodeApplication);
  EXPECT_EQ(full.message, "maximum active schedules exceeded");
}

TEST_F(SchedulerMethodsTest, ListGetUpdateAndStateChanges) {
  // Inserted with SQL because creating 510 tasks through the handler would hit the rate limit
  // after 20. The number lies above both the default page of 50 and the largest page of 500, so
  // both show up below.
  ASSERT_THAT(db().Exec("INSERT INTO scheduled_tasks (user_id, name, cron_expr, status) SELECT '" +
                        std::string(sched::kLocalOwnerID) + "', 't' || i, '0 9 * * *', 'completed' FROM generate_series(1, 510) i"),
              IsOk());
  nlohmann::ordered_json page = Ok("scheduler.list", "");
  EXPECT_EQ(page["tasks"].size(), 50u);
  EXPECT_EQ(page["total"], 510);
  EXPECT_EQ(Ok("scheduler.list", R"({"limit": 1000})")["tasks"].size(), 500u);
  nlohmann::ordered_json none = Ok("scheduler.list", R"({"status": ["failed"]})");
  // No match must still give an array, so that clients can loop over it without a null check.
  EXPECT_TRUE(none["tasks"].is_array());
  EXPECT_EQ(none["tasks"].size(), 0u);
  EXPECT_EQ(Call("scheduler.list", R"({"status": "active"})").message, "invalid params");

  const std::string id = Ok("scheduler.create", R"({"prompt": "p", "cron_expr": "0 9 * * *"})")["task"]["id"];
  // These four methods take their id the same way, so even params that are not an object give "id
  // is required" and not "invalid params".
  for (std::string_view m : {"scheduler.get", "scheduler.cancel", "scheduler.pause", "scheduler.resume"}) {
    for (std::string_view params : {"", "{}", R"({"id": ""})", "[1]"}) {
      Reply r = Call(m, params);
      EXPECT_EQ(r.code, kCodeInvalidParams) << m << params;
      EXPECT_EQ(r.message, "id is required") << m << params;
    }
  }
  // A well-formed UUID that no task has, so the answer comes from the lookup and not from the
  // params check.
  Reply unknown = Call("scheduler.get", R"({"id": "00000000-0000-0000-0000-0000000000ff"})");
  EXPECT_EQ(unknown.code, kCodeApplication);
  EXPECT_EQ(unknown.message, "scheduled task not found");

  // An empty string counts as a value sent, so it reaches the manager as an attempt to clear the
  // schedule, which is refused.
  Reply cleared = Call("scheduler.update", R"({"id": ")" + id + R"(", "cron_expr": ""})");
  EXPECT_EQ(cleared.code, kCodeInvalidParams);
  EXPECT_EQ(cleared.message, "invalid schedule definition: cron_expr cannot be cleared via update");
  nlohmann::ordered_json before = Ok("scheduler.get", R"({"id": ")" + id + R"("})");
  // An update that names no fields must leave the task exactly as it was, so the whole reply is
  // compared with the earlier one.
  EXPECT_EQ(Ok("scheduler.update", R"({"id": ")" + id + R"("})"), before);
  nlohmann::ordered_json renamed =
      Ok("scheduler.update", R"({"id": ")" + id + R"(", "name": "Daily", "prompt": "ignored", "notify_channel": "tg"})");
  EXPECT_EQ(renamed["task"]["name"], "Daily");
  // Update does not read "prompt": the call succeeds and the stored prompt is unchanged.
  EXPECT_EQ(renamed["task"]["payload"]["prompt"], "p");
  EXPECT_EQ(renamed["task"]["payload"]["notification"]["channel"], "tg");
  EXPECT_EQ(Call("scheduler.update", R"({"name": "x"})").message, "id is required");

  // Comparing the dumped text also fixes the member order, id before status.
  EXPECT_EQ(Ok("scheduler.pause", R"({"id": ")" + id + R"("})").dump(), R"({"id":")" + id + R"(","status":"paused"})");
  // Pausing a paused task is reported as an invalid definition and so gets the invalid-params
  // code, unlike the terminal state below, which is an application error.
  Reply again = Call("scheduler.pause", R"({"id": ")" + id + R"("})");
  EXPECT_EQ(again.code, kCodeInvalidParams);
  EXPECT_EQ(again.message, "invalid schedule definition: cannot pause task in paused state");
  EXPECT_EQ(Ok("scheduler.resume", R"({"id": ")" + id + R"("})")["status"], "active");
  EXPECT_EQ(Ok("scheduler.cancel", R"({"id": ")" + id + R"("})")["status"], "cancelled");
  Reply terminal = Call("scheduler.cancel", R"({"id": ")" + id + R"("})");
  EXPECT_EQ(terminal.code, kCodeApplication);
  EXPECT_EQ(terminal.message, "task is in a terminal state");
}

TEST_F(SchedulerMethodsTest, History) {
  // Empty text fails to decode, while an object without a task_id decodes and fails the later
  // check, hence the two messages.
  EXPECT_EQ(Call("scheduler.history", "").message, "invalid params");
  EXPECT_EQ(Call("scheduler.history", R"({"limit": 5})").message, "task_id is required");
  nlohmann::ordered_json empty = Ok("scheduler.history", R"({"task_id": "00000000-0000-0000-0000-0000000000ff"})");
  EXPECT_EQ(empty.dump(), R"({"executions":[]})");
  // An id that is not a UUID names no task either.
  EXPECT_EQ(Ok("scheduler.history", R"({"task_id": "not-a-uuid"})").dump(), R"({"executions":[]})");
}

// Follows two entries through their whole life: both are replayed, the first is purged by id and
// the second by age. The steps build on each other, so their order matters.
TEST_F(SchedulerMethodsTest, DeadLetterMethods) {
  const std::string a = NewEntry();
  const std::string b = NewEntry();
  nlohmann::ordered_json listed = Ok("scheduler.dlq.list", "");
  EXPECT_EQ(listed["total"], 2);
  EXPECT_EQ(listed["entries"][0]["error_category"], "no_target");

  nlohmann::ordered_json first = Ok("scheduler.dlq.replay", R"({"id": ")" + a + R"("})");
  EXPECT_EQ(first["dlq_id"], a);
  // The first replay claimed the entry, so a second one is refused and adds no delivery.
  Reply twice = Call("scheduler.dlq.replay", R"({"id": ")" + a + R"("})");
  EXPECT_EQ(twice.code, kCodeApplication);
  EXPECT_EQ(twice.message, "DLQ entry already replayed");
  nlohmann::ordered_json second = Ok("scheduler.dlq.replay", R"({"id": ")" + b + R"("})");
  EXPECT_NE(first["delivery_id"], second["delivery_id"]);
  EXPECT_EQ(Value("SELECT count(DISTINCT idempotency_key) FROM notification_outbox WHERE state = 'pending'"), "2");
  // Joins the ids and the keys in the same row order and compares the two strings, which shows
  // that each delivery uses its own id as its idempotency key. PostgreSQL writes a true boolean as
  // "t".
  EXPECT_EQ(Value("SELECT string_agg(id::text, ',' ORDER BY id) = string_agg(idempotency_key, ',' ORDER BY id) "
                  "FROM notification_outbox"),
            "t");
  EXPECT_EQ(Call("scheduler.dlq.replay", "{}").message, "id is required");

  EXPECT_EQ(Ok("scheduler.dlq.purge", R"({"id": ")" + a + R"("})")["purged"], 1);
  Reply gone = Call("scheduler.dlq.purge", R"({"id": ")" + a + R"("})");
  EXPECT_EQ(gone.code, kCodeApplication);
  EXPECT_EQ(gone.message, "DLQ entry not found: " + a);
  EXPECT_EQ(Call("scheduler.dlq.replay", R"({"id": ")" + a + R"("})").message, "DLQ entry not found: " + a);
  // The first entry is already gone, so this ages just the second one. 31 days puts it past the
  // 30-day limit, and the purge without an id counts 1.
  ASSERT_THAT(db().Exec("UPDATE scheduler_dlq SET moved_at = NOW() - INTERVAL '31 days'"), IsOk());
  EXPECT_EQ(Ok("scheduler.dlq.purge", "")["purged"], 1);
  EXPECT_EQ(Ok("scheduler.dlq.list", "")["entries"].size(), 0u);

  // The handler is rebuilt without an outbox, then without a dead-letter store, to show that each
  // missing collaborator has its own answer.
  handler_ = std::make_unique<SchedulerRPCHandler>(SchedulerRPCHandler::Deps{.manager = *manager_, .dlq = dlq_.get()});
  EXPECT_EQ(Call("scheduler.dlq.replay", R"({"id": ")" + b + R"("})").message, "DLQ replay not available");
  handler_ = std::make_unique<SchedulerRPCHandler>(SchedulerRPCHandler::Deps{.manager = *manager_});
  for (std::string_view m : {"scheduler.dlq.list", "scheduler.dlq.purge"}) {
    // Text that is not JSON proves that the missing store is noticed before the params are
    // decoded.
    Reply r = Call(m, "not json");
    EXPECT_EQ(r.code, kCodeApplication);
    EXPECT_EQ(r.message, "DLQ not enabled");
  }
}

// Two threads replay the same entry through one shared handler. One success and one outbox row
// show that the claim and the insert hold together; if both calls read the entry as free, two rows
// would appear.
TEST_F(SchedulerMethodsTest, ConcurrentReplaysMakeOneOutboxRow) {
  const std::string id = NewEntry();
  std::atomic<int> ok{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 2; ++i) {
    racers.emplace_back([&] {
      // Failures are simply not counted, since which thread loses is up to timing. The captured
      // locals stay valid because both threads are joined before the test ends.
      if (handler_->Call(ctx_, "scheduler.dlq.replay", R"({"id": ")" + id + R"("})").ok()) ++ok;
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(Value("SELECT count(*) FROM notification_outbox"), "1");
}

TEST(MapSchedulerErrorTest, MapsEverySentinel) {
  struct Case {
    Error err;
    int code;
    std::string message;
  };
  // The wrapped errors check matching by sentinel: the definition and time zone cases keep their
  // detail, while the terminal-state case drops it for a fixed text. The last case is no sentinel
  // at all and falls through to the internal code.
  const Case cases[] = {
      {sched::kErrTaskNotFound, kCodeApplication, "scheduled task not found"},
      {sched::Invalid(sched::kErrInvalidDefinition, "x"), kCodeInvalidParams, "invalid schedule definition: x"},
      {sched::Invalid(sched::kErrUnknownTimezone, "y"), kCodeInvalidParams, "unknown timezone: y"},
      {sched::Invalid(sched::kErrTerminalState, "cannot cancel task in odd state"), kCodeApplication,
       "task is in a terminal state"},
      {sched::kErrMaxActiveExceeded, kCodeApplication, "maximum active schedules exceeded"},
      {sched::kErrRateLimited, kCodeApplication, "rate limit exceeded"},
      {sched::kErrPayloadTooLarge, kCodeInvalidParams, "payload too large"},
      {Error("db down"), kCodeInternal, "scheduler error: db down"},
  };
  for (const Case& c : cases) {
    auto [code, message] = MapSchedulerError(c.err);
    EXPECT_EQ(code, c.code) << c.err.message();
    EXPECT_EQ(message, c.message);
  }
}

}  // namespace
}  // namespace ostrel::rpc
