/*
 * Runs the task store and the dead-letter store against a migrated PostgreSQL database. Tests add
 * rows through the stores or by direct SQL, then often rewrite timestamps with SQL so that order
 * and age do not depend on how fast the test runs. Results are read back through the store, or
 * with a direct query where the store would hide the detail, such as a NULL column. Replay tests
 * pass in SqlReplayOutbox, so the delivery row can be inspected in the same database.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server/db/pg_fixture_test.h"
#include "server/scheduler/dlq.h"
#include "server/scheduler/jobqueue/jobqueue.h"
#include "server/scheduler/postgres_store.h"
#include "server/scheduler/sql_replay_outbox_test.h"
#include "testing/matchers.h"

namespace ostrel::scheduler {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::IsOkAndHolds;

// Both stores share the pool of the base fixture and are built anew for each test.
class StoreTest : public db::MigratedPgTest {
 protected:
  void SetUp() override {
    MigratedPgTest::SetUp();
    // A return from the base SetUp does not stop this one, so a skip or fatal failure there has to
    // be checked before pool_ is dereferenced.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<PostgresStore>(*pool_);
    dlq_ = std::make_unique<DLQStore>(*pool_);
  }

  // Inserts a task for the local owner and returns it with the id chosen here. It uses EXPECT
  // because the ASSERT macros need a function that returns void, so a failed insert is reported
  // but the test goes on.
  Task Insert(std::string name, std::string status = "active", std::string cron = "") {
    Task t;
    t.id = NewUUID();
    t.user_id = std::string(kLocalOwnerID);
    t.name = std::move(name);
    t.status = std::move(status);
    t.cron_expr = std::move(cron);
    t.payload.prompt = "p";
    EXPECT_THAT(store_->Insert(ctx_, t), IsOk());
    return t;
  }

  std::unique_ptr<PostgresStore> store_;
  std::unique_ptr<DLQStore> dlq_;
};

TEST_F(StoreTest, ListCapsItsPageAndCountsEveryMatch) {
  // Row i is created i seconds in the past, so t1 is the newest and t510 the oldest. 510 rows are
  // enough to exceed the largest page of 500.
  ASSERT_THAT(db().Exec("INSERT INTO scheduled_tasks (user_id, name, created_at) SELECT '" +
                        std::string(kLocalOwnerID) +
                        "', 't' || i, NOW() - i * INTERVAL '1 second' FROM generate_series(1, 510) i"),
              IsOk());
  struct Case {
    int limit;
    size_t want;
  };
  // Zero and negative limits give the default page of 50, 1000 is cut to 500, and 7 is used as it
  // is. The total stays 510 whatever the page size, since it counts matches and not returned rows.
  for (Case c : {Case{0, 50}, Case{-3, 50}, Case{1000, 500}, Case{7, 7}}) {
    auto page = store_->List(ctx_, kLocalOwnerID, TaskFilter{.limit = c.limit});
    ASSERT_THAT(page, IsOk());
    EXPECT_EQ(page->first.size(), c.want) << c.limit;
    EXPECT_EQ(page->second, 510);
  }
  // A negative offset acts as zero: the page starts with the newest row.
  auto offset = store_->List(ctx_, kLocalOwnerID, TaskFilter{.limit = 2, .offset = -1});
  ASSERT_THAT(offset, IsOk());
  EXPECT_EQ(offset->first.at(0).name, "t1");  // newest first
}

TEST_F(StoreTest, ListFiltersByStatusNewestFirst) {
  Insert("a", "active");
  Insert("b", "paused");
  Insert("c", "cancelled");
  // Ages each row by the character code of its name in minutes: "a" by 97, "b" by 98, "c" by 99.
  // That makes "a" the newest, independent of insertion times that may lie very close together.
  ASSERT_THAT(db().Exec("UPDATE scheduled_tasks SET created_at = NOW() - (ascii(name) * INTERVAL '1 minute')"),
              IsOk());
  auto page = store_->List(ctx_, kLocalOwnerID, TaskFilter{.status = {"active", "paused"}});
  ASSERT_THAT(page, IsOk());
  ASSERT_EQ(page->first.size(), 2u);
  EXPECT_EQ(page->first[0].name, "a");
  EXPECT_EQ(page->first[1].name, "b");
  EXPECT_EQ(page->second, 2);
}

TEST_F(StoreTest, RoundTripOfRowsCronAndPayload) {
  Task one = Insert("one-time");
  // An empty cron expression is stored as NULL and read back as "", so a one-time task can be told
  // apart in SQL.
  EXPECT_EQ(Value("SELECT cron_expr IS NULL FROM scheduled_tasks WHERE id = '" + one.id + "'"), "t");
  auto back = store_->Get(ctx_, one.id);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->cron_expr, "");
  EXPECT_EQ(back->payload.prompt, "p");
  EXPECT_EQ(back->created_at, one.created_at);

  ASSERT_THAT(db().Exec("UPDATE scheduled_tasks SET payload = '{}' WHERE id = '" + one.id + "'"), IsOk());
  EXPECT_EQ(store_->Get(ctx_, one.id)->payload, Payload{});
  // A JSON string is valid jsonb, so the database accepts it, but the payload parser wants an
  // object. The error names the task, which lets a damaged row be found.
  ASSERT_THAT(db().Exec("UPDATE scheduled_tasks SET payload = '\"text\"' WHERE id = '" + one.id + "'"), IsOk());
  auto bad = store_->Get(ctx_, one.id);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("parse payload for task " + one.id + ": "));

  EXPECT_THAT(store_->Get(ctx_, NewUUID()), ErrorIs(kErrTaskNotFound));
  // A text that is no UUID names no task either, for every call that takes
  // an id, rather than the database's refusal of the text.
  EXPECT_THAT(store_->Get(ctx_, "nope"), ErrorIs(kErrTaskNotFound));
  EXPECT_THAT(store_->Update(ctx_, "nope", TaskUpdate{.name = "n"}), ErrorIs(kErrTaskNotFound));
  EXPECT_THAT(store_->SetStatusIf(ctx_, "nope", "active", "paused"), ErrorIs(kErrTaskNotFound));
  EXPECT_THAT(store_->RunLocked(ctx_, "nope", [](LockedTask&) { return OkStatus(); }), ErrorIs(kErrTaskNotFound));
  // A listing has no not-found case: an id that matches nothing gives an empty list.
  EXPECT_THAT(store_->ListExecutions(ctx_, "nope", 0), IsOkAndHolds(::testing::IsEmpty()));
}

TEST_F(StoreTest, UpdateMergesNotificationIntoTheStoredPayload) {
  Task t = Insert("n");
  // The channel and the silent flag live inside the payload column, so the update has to merge
  // them into the stored JSON. The prompt checked below would be lost if the column were simply
  // replaced.
  ASSERT_THAT(store_->Update(ctx_, t.id, TaskUpdate{.name = "renamed", .notify_channel = "slack",
                                                    .silent_on_empty = true}),
              IsOk());
  auto back = store_->Get(ctx_, t.id);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->name, "renamed");
  EXPECT_EQ(back->payload.prompt, "p");
  EXPECT_EQ(back->payload.notify_channel, "slack");
  EXPECT_TRUE(back->payload.silent_on_empty);
  // An update with a change reports an unknown id, whereas the empty one below succeeds for an id
  // that does not exist.
  EXPECT_THAT(store_->Update(ctx_, NewUUID(), TaskUpdate{.name = "x"}), ErrorIs(kErrTaskNotFound));
  EXPECT_THAT(store_->Update(ctx_, NewUUID(), TaskUpdate{}), IsOk());  // nothing to change
}

TEST_F(StoreTest, SetStatusIfGuardsAgainstAConcurrentChange) {
  Task t = Insert("s");
  ASSERT_THAT(store_->SetStatus(ctx_, t.id, "paused"), IsOk());
  // The row exists but is paused, not active as the caller expected, so the change is refused with
  // kErrTerminalState even though paused is not a final status. The last check, with the row gone,
  // gives kErrTaskNotFound: a caller can tell a lost race from a missing task.
  EXPECT_THAT(store_->SetStatusIf(ctx_, t.id, "active", "cancelled"), ErrorIs(kErrTerminalState));
  EXPECT_THAT(store_->SetStatusIf(ctx_, t.id, "paused", "active"), IsOk());
  ASSERT_THAT(db().Exec("DELETE FROM scheduled_tasks"), IsOk());
  EXPECT_THAT(store_->SetStatusIf(ctx_, t.id, "active", "paused"), ErrorIs(kErrTaskNotFound));
}

TEST_F(StoreTest, ExecutionsListNewestFirstCappedAndGoWithTheirTask) {
  Task t = Insert("e");
  // The 25 seeded runs started between 1 and 25 minutes ago, so the record inserted next is the
  // newest. With it there are 26 rows, more than the 20 that a limit of 0 returns.
  ASSERT_THAT(db().Exec("INSERT INTO schedule_executions (task_id, started_at) SELECT '" + t.id +
                        "', NOW() - i * INTERVAL '1 minute' FROM generate_series(1, 25) i"),
              IsOk());
  ExecutionRecord rec{.id = NewUUID(), .task_id = t.id, .status = "running"};
  ASSERT_THAT(store_->InsertExecution(ctx_, rec), IsOk());
  ASSERT_THAT(store_->UpdateExecution(ctx_, rec.id, "failed", "boom", rec.started_at, 12), IsOk());
  // An unknown execution id is reported with the same sentinel as an unknown task.
  EXPECT_THAT(store_->UpdateExecution(ctx_, NewUUID(), "failed", "", rec.started_at, 0), ErrorIs(kErrTaskNotFound));
  auto list = store_->ListExecutions(ctx_, t.id, 0);
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), 20u);
  EXPECT_EQ(list->at(0).id, rec.id);
  EXPECT_EQ(list->at(0).error, "boom");
  EXPECT_EQ(list->at(0).duration_ms, 12);
  EXPECT_GT(list->at(1).started_at, list->at(2).started_at);
  // Deleting the task is enough to remove its executions; no separate delete is issued.
  ASSERT_THAT(db().Exec("DELETE FROM scheduled_tasks"), IsOk());
  EXPECT_EQ(Value("SELECT count(*) FROM schedule_executions"), "0");
}

TEST_F(StoreTest, CountActiveMarkExecutedAndDeleteCompleted) {
  Insert("a", "active");
  Insert("p", "paused");
  Task done = Insert("c", "completed");
  // Paused tasks count as active here and completed ones do not, so the three rows give 2.
  EXPECT_THAT(store_->CountActive(ctx_, kLocalOwnerID), ::ostrel::testing::IsOkAndHolds(2));
  ASSERT_THAT(store_->MarkExecuted(ctx_, done.id, std::nullopt), IsOk());
  auto back = store_->Get(ctx_, done.id);
  EXPECT_EQ(back->run_count, 1);
  EXPECT_TRUE(back->last_run_at.has_value());
  EXPECT_THAT(store_->MarkExecuted(ctx_, NewUUID(), std::nullopt), ErrorIs(kErrTaskNotFound));
  // Makes all three rows older than the one-hour limit, so the single deletion below shows that
  // status decides as well as age. It has to follow MarkExecuted, so that a fresh updated_at
  // cannot spare the completed row.
  ASSERT_THAT(db().Exec("UPDATE scheduled_tasks SET updated_at = NOW() - INTERVAL '2 hours'"), IsOk());
  EXPECT_THAT(store_->DeleteCompleted(ctx_, std::chrono::hours(1)), ::ostrel::testing::IsOkAndHolds(1));
}

// The second parameter sets error_category, the reason for the failure, and not category, which is
// the kind of notification and stays "task_complete".
DLQEntry Entry(std::string task, std::string category = "exhausted_retries") {
  return DLQEntry{.notification_id = NewUUID(), .task_id = std::move(task), .category = "task_complete",
                  .urgency = "medium", .body = "hello", .target_channel = "slack", .error = "gave up",
                  .error_category = std::move(category), .attempt_count = 3,
                  .original_created_at = std::chrono::system_clock::now()};
}

TEST_F(StoreTest, DLQListsLiveEntriesNewestFirstWithFilters) {
  for (int i = 0; i < 53; ++i) ASSERT_THAT(dlq_->MoveToDLQ(ctx_, Entry("t1")), IsOk());
  ASSERT_THAT(dlq_->MoveToDLQ(ctx_, Entry("t2", "no_target")), IsOk());
  // Spreads the entries over the past hour, so that the newest-first check compares different
  // times and not near-equal insertion times.
  ASSERT_THAT(db().Exec("UPDATE scheduler_dlq SET moved_at = NOW() - (random() * INTERVAL '1 hour')"), IsOk());
  auto all = dlq_->List(ctx_, DLQFilter{});
  ASSERT_THAT(all, IsOk());
  // An unset limit gives a page of 50, while the total counts 53 entries for t1 and one for t2, 54
  // in all.
  EXPECT_EQ(all->first.size(), 50u);
  EXPECT_EQ(all->second, 54);
  EXPECT_GE(all->first[0].moved_at, all->first[1].moved_at);
  auto filtered = dlq_->List(ctx_, DLQFilter{.task_id = "t2", .error_category = "no_target", .limit = 5});
  ASSERT_THAT(filtered, IsOk());
  ASSERT_EQ(filtered->first.size(), 1u);
  EXPECT_EQ(filtered->second, 1);
  EXPECT_EQ(filtered->first[0].body, "hello");
  EXPECT_EQ(filtered->first[0].attempt_count, 3);

  // An unknown error category is refused, and the store puts its own prefix before the cause.
  auto bad = dlq_->MoveToDLQ(ctx_, Entry("t3", "bogus"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("move to DLQ: "));
}

TEST_F(StoreTest, DLQPurgeHidesEntriesOnce) {
  ASSERT_THAT(dlq_->MoveToDLQ(ctx_, Entry("old")), IsOk());
  ASSERT_THAT(dlq_->MoveToDLQ(ctx_, Entry("recent")), IsOk());
  ASSERT_THAT(db().Exec("UPDATE scheduler_dlq SET moved_at = NOW() - INTERVAL '31 days' WHERE task_id = 'old'; "
                        "UPDATE scheduler_dlq SET moved_at = NOW() - INTERVAL '29 days' WHERE task_id = 'recent'"),
              IsOk());
  // 720 hours is 30 days, so the 31-day entry is purged and the 29-day one stays. The second call
  // returns 0 because an entry that is already purged is not counted again.
  EXPECT_THAT(dlq_->Purge(ctx_, std::chrono::hours(720)), ::ostrel::testing::IsOkAndHolds(1));
  EXPECT_THAT(dlq_->Purge(ctx_, std::chrono::hours(720)), ::ostrel::testing::IsOkAndHolds(0));
  auto left = dlq_->List(ctx_, DLQFilter{});
  ASSERT_EQ(left->first.size(), 1u);
  const std::string id = left->first[0].id;
  EXPECT_EQ(left->first[0].task_id, "recent");

  // Replaying an entry only stamps it: it stays in the list with replayed_at set, unlike a purged
  // one.
  ASSERT_THAT(dlq_->MarkReplayed(ctx_, id), IsOk());
  auto replayed = dlq_->List(ctx_, DLQFilter{});
  ASSERT_EQ(replayed->first.size(), 1u);
  EXPECT_TRUE(replayed->first[0].replayed_at.has_value());
  EXPECT_TRUE(ToJson(replayed->first[0]).contains("replayed_at"));

  ASSERT_THAT(dlq_->PurgeByID(ctx_, id), IsOk());
  // Once purged, the entry counts as missing for each call that takes its id, including a second
  // purge.
  for (Status st : {dlq_->PurgeByID(ctx_, id), dlq_->MarkReplayed(ctx_, id)}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "DLQ entry not found: " + id);
  }
  EXPECT_EQ(dlq_->Get(ctx_, id).error().message(), "DLQ entry not found: " + id);
  EXPECT_EQ(dlq_->List(ctx_, DLQFilter{})->second, 0);
}

TEST_F(StoreTest, ConcurrentReplaysMakeOneDelivery) {
  ASSERT_THAT(dlq_->MoveToDLQ(ctx_, Entry("t1")), IsOk());
  const std::string id = dlq_->List(ctx_, DLQFilter{})->first.at(0).id;
  SqlReplayOutbox outbox;
  std::atomic<int> won{0};
  std::atomic<int> already{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 4; ++i) {
    // Each racer brings its own delivery id, so a unique id or key in the outbox could not stop a
    // second row. The single winner has to come from the state of the dead-letter entry itself.
    racers.emplace_back([&] {
      auto err = dlq_->Replay(ctx_, id, NewUUID(), outbox);
      // Replay returns its failure, so an empty optional is the success case. Errors other than
      // kErrAlreadyReplayed raise neither counter and would show as a sum below four.
      if (!err) {
        ++won;
      } else if (Is(err->error, kErrAlreadyReplayed)) {
        ++already;
      }
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(already.load(), 3);
  EXPECT_EQ(Value("SELECT count(*) FROM notification_outbox"), "1");
  // The replayed row carries the task id as its session id and uses its own id as the idempotency
  // key.
  EXPECT_EQ(Value("SELECT state || '/' || session_id || '/' || body || '/' || (idempotency_key = id::text)::text "
                  "FROM notification_outbox"),
            "pending/t1/hello/true");
}

TEST_F(StoreTest, FailedReplayInsertLeavesTheEntryUnreplayed) {
  ASSERT_THAT(dlq_->MoveToDLQ(ctx_, Entry("t1")), IsOk());
  const std::string id = dlq_->List(ctx_, DLQFilter{})->first.at(0).id;
  ASSERT_THAT(db().Exec("UPDATE scheduler_dlq SET category = 'bogus'"), IsOk());  // the outbox refuses it
  SqlReplayOutbox outbox;
  // The failed insert must undo the replay mark too. If replayed_at stayed set, the entry would
  // refuse later attempts although nothing was delivered.
  auto err = dlq_->Replay(ctx_, id, NewUUID(), outbox);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind, DLQStore::ReplayFailure::kInsert);
  EXPECT_EQ(Value("SELECT replayed_at IS NULL FROM scheduler_dlq"), "t");
  auto missing = dlq_->Replay(ctx_, NewUUID(), NewUUID(), outbox);
  ASSERT_TRUE(missing.has_value());
  EXPECT_THAT(missing->error.message(), ::testing::StartsWith("DLQ entry not found: "));
}

}  // namespace
}  // namespace ostrel::scheduler
