/*
 * Runs the delivery system against a migrated PostgreSQL database, with a recording channel,
 * in-memory accounts and an in-memory log of inbound updates around it. The tests drive its hooks
 * and read the outcome from the channel's sent messages, the outbox table, the presence tracker,
 * the inbound log or the dead-letter store. Work that passes through the outbox is finished by the
 * running worker, so those tests poll for it; direct delivery happens within the hook call and is
 * checked at once. Renaming the outbox table is how a test makes the router refuse a submission.
 */
#include "server/app/delivery_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/llm/errors.h"
#include "server/channel/inbound.h"
#include "server/channel/mem_accounts_test.h"
#include "server/channel/registry.h"
#include "server/db/pg_fixture_test.h"
#include "server/db/statement.h"
#include "server/delivery/fakes_test.h"
#include "server/events/bus.h"
#include "server/scheduler/dlq.h"
#include "testing/eventually.h"
#include "testing/matchers.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
using ::ostrel::testing::Eventually;
using ::ostrel::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The system borrows the registry, bus, accounts and inbound log, so it is declared after them and
// would be destroyed first.
class DeliverySetupTest : public db::MigratedPgTest {
 protected:
  void SetUp() override {
    MigratedPgTest::SetUp();
    // A skip or fatal failure in the base's SetUp returns only from that function; going on would
    // use a pool that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    // Registered before the system is built: the build marks as connected the channels it finds
    // connected in the registry, which the first test relies on.
    ASSERT_THAT(registry_.Register(telegram_), IsOk());
    system_ = SetupDeliverySystem(DeliveryInputs{.pool = *pool_,
                                                 .registry = registry_,
                                                 .bus = bus_,
                                                 .accounts = &accounts_,
                                                 .ctx = ctx_,
                                                 .hook_ctx = ctx_,
                                                 .inbound = &inbound_,
                                                 .worker = {.poll_interval = 50ms}});
    system_->StartSending(ctx_);
  }
  void TearDown() override {
    // SetUp may have returned before building the system. Stopping comes before the base's
    // teardown because the worker and the tracker's last presence write still need the database.
    if (system_) system_->Stop(ctx_);
    system_.reset();
    MigratedPgTest::TearDown();
  }

  // Builds a finished run with a fixed run id and session key, which the assertions spell out. No
  // `output` leaves the run without one, which is a different case from an empty text.
  static gateway::domain::Task Run(std::string channel, std::optional<std::string> output,
                                   gateway::domain::Metadata meta) {
    gateway::domain::Task t;
    t.run_id = "run-1";
    t.message.session_key = "agent:main:telegram:42";
    t.message.channel = std::move(channel);
    t.message.metadata = std::move(meta);
    if (output) t.output = gateway::domain::RunOutput{.output_text = std::move(*output)};
    return t;
  }
  // Reads one value as text. A failed query also gives "<null>", after recording a failure that
  // lets the test continue.
  std::string Value(const std::string& sql) {
    auto v = db().QueryValue(sql);
    EXPECT_THAT(v, IsOk());
    return v && *v ? **v : "<null>";
  }

  channel::Registry registry_;
  std::shared_ptr<delivery::testfakes::RecordingChannel> telegram_ =
      std::make_shared<delivery::testfakes::RecordingChannel>(
          "telegram:main", channel::Capabilities{.text = true, .buttons = true});
  delivery::testfakes::MemoryAccounts accounts_;
  events::Bus bus_;
  channel::testing::MemInbound inbound_;
  std::unique_ptr<DeliverySystem> system_;
};

TEST_F(DeliverySetupTest, AChannelAnswerGoesThroughTheOutboxToItsChat) {
  // The registered, connected channel is reachable from the start.
  EXPECT_EQ(system_->tracker->Get("telegram:main").state, "connected");
  system_->OnTaskDone(Run("telegram:main", "hi", {{"origin_chat_id", "42"}, {"thread_ts", "7"}}),
                      std::nullopt);
  ASSERT_TRUE(Eventually([&] { return telegram_->sent().size() == 1; }, 30s));
  EXPECT_EQ(telegram_->sent()[0].recipient, "42");
  EXPECT_EQ(telegram_->sent()[0].message.thread_id, "7");
  // The row is still there after the send. Joining with || gives NULL if any part is NULL, so the
  // match also shows that all five columns were filled.
  EXPECT_EQ(Value("SELECT category || '/' || urgency || '/' || origin_channel || '/' || session_id || '/' || run_id "
                  "FROM notification_outbox"),
            "response/medium/telegram:main/agent:main:telegram:42/run-1");
}

TEST_F(DeliverySetupTest, WhatTheHookLeavesAlone) {
  system_->OnTaskDone(Run("web", "hi", {}), std::nullopt);
  // This case and the next two carry a recipient, so it is the empty text, the absent output or
  // the scheduler channel that keeps them out of the outbox.
  system_->OnTaskDone(Run("telegram:main", "", {{"origin_chat_id", "42"}}), std::nullopt);
  system_->OnTaskDone(Run("telegram:main", std::nullopt, {{"origin_chat_id", "42"}}), std::nullopt);
  system_->OnTaskDone(Run("scheduler", "x", {{"origin_chat_id", "42"}}), std::nullopt);
  EXPECT_EQ(Value("SELECT count(*)::text FROM notification_outbox"), "0");
}

TEST_F(DeliverySetupTest, ARefusedSubmissionIsDeliveredDirectly) {
  ASSERT_THAT(db().Exec("ALTER TABLE notification_outbox RENAME TO outbox_gone"), IsOk());
  // Without an origin_chat_id the sender id becomes the recipient. The run has both output and an
  // error, so the body starts with "partial" and a separator, and the retry button carries the run
  // id.
  system_->OnTaskDone(Run("telegram:main", "partial", {{"origin_sender_id", "9"}}),
                      Error(llm::kErrRateLimit));
  ASSERT_THAT(telegram_->sent(), SizeIs(1));
  const auto sent = telegram_->sent()[0];
  EXPECT_EQ(sent.recipient, "9");
  EXPECT_THAT(sent.message.body, ::testing::StartsWith("partial\n\n---\n\n"));
  ASSERT_TRUE(sent.message.inline_ui);
  EXPECT_EQ(sent.message.inline_ui->buttons.at(0).id, "retry:run-1");
  ASSERT_THAT(db().Exec("ALTER TABLE outbox_gone RENAME TO notification_outbox"), IsOk());
}

// The run's stored update is answered once its answer went out: with the
// outbox refusing it, sent directly marks the update, failed leaves it owed
// for the next start.
TEST_F(DeliverySetupTest, AnUpdateIsAnsweredOnlyByAnAnswerThatWentOut) {
  ASSERT_THAT(db().Exec("ALTER TABLE notification_outbox RENAME TO outbox_gone"), IsOk());
  const std::string key(channel::kMetaInboundUpdate);
  // Record must report true for both ids; value_or(false) turns an error into a failed assertion
  // too.
  for (const char* id : {"1", "2"}) ASSERT_TRUE(inbound_.Record(ctx_, "telegram:main", id, "{}").value_or(false));
  // Only the next send fails. Update 1 uses up that failure and stays "stored"; update 2 is sent
  // and becomes "answered". The order of the two calls below therefore matters.
  telegram_->FailSends(1);
  system_->OnTaskDone(Run("telegram:main", "lost", {{"origin_chat_id", "42"}, {key, "1"}}),
                      std::nullopt);
  system_->OnTaskDone(Run("telegram:main", "sent", {{"origin_chat_id", "42"}, {key, "2"}}),
                      std::nullopt);
  ASSERT_THAT(db().Exec("ALTER TABLE outbox_gone RENAME TO notification_outbox"), IsOk());
  EXPECT_EQ(inbound_.State("telegram:main", "1"), "stored");
  EXPECT_EQ(inbound_.State("telegram:main", "2"), "answered");
  ASSERT_THAT(telegram_->sent(), SizeIs(1));
  EXPECT_EQ(telegram_->sent()[0].message.body, "sent");
}

TEST_F(DeliverySetupTest, TheFirstAccountStartedBecomesTheOnlyDefaultChannel) {
  system_->OnAdapterStarting(ctx_, "telegram:first");
  system_->OnAdapterStarting(ctx_, "telegram:second");
  // The second account finds a default already set and leaves it alone. "telegram:main", connected
  // since the build, is not listed either: being marked connected there does not make a channel
  // the default.
  EXPECT_EQ(Value("SELECT default_channels::text FROM delivery_preferences"), "{telegram:first}");
  EXPECT_EQ(system_->tracker->Get("telegram:second").state, "connected");
  system_->OnAdapterDown("telegram:second");
  EXPECT_EQ(system_->tracker->Get("telegram:second").state, "offline");
  system_->OnInbound("telegram:first");
  EXPECT_EQ(system_->tracker->Get("telegram:first").state, "active");
}

TEST_F(DeliverySetupTest, ASchedulerNotificationAndItsDeadLetter) {
  scheduler::DLQStore dlq(*pool_);
  system_->InstallDLQ(dlq);
  // No channel "slack:none" is registered, so this row fails and a copy is queued for
  // "telegram:main". That copy fails as well, for want of a recipient, and ends in the dead-letter
  // store.
  ASSERT_THAT(system_->Submit(ctx_, SchedulerNotification{.body = "done", .session_id = "scheduler:t:e",
                                                          .run_id = "run-2", .target_channel = "slack:none"}),
              IsOk());
  Result<std::pair<std::vector<scheduler::DLQEntry>, int>> listed;
  ASSERT_TRUE(Eventually(
      [&] {
        listed = dlq.List(ctx_, {});
        return listed && listed->first.size() == 1;
      },
      30s));
  const scheduler::DLQEntry& e = listed->first[0];
  // No other channel is reachable but the one registered, which has no
  // account recipient: the re-queued copy is the one that is dead-lettered.
  EXPECT_EQ(e.task_id, "scheduler:t:e");
  // The session id is kept whole as the task id; its last part, "e", is not split off as an
  // execution id.
  EXPECT_EQ(e.exec_id, "");
  EXPECT_EQ(e.category, "task_complete");
  EXPECT_EQ(e.body, "done");
  EXPECT_EQ(e.error_category, "no_target");
  EXPECT_EQ(e.error, "no recipient_id for channel telegram:main");
  // The first row keeps its own error, distinct from the one its re-queued copy was dead-lettered
  // with.
  EXPECT_EQ(Value("SELECT error FROM notification_outbox WHERE target_channel = 'slack:none'"),
            "channel not found: slack:none");
}

TEST_F(DeliverySetupTest, AReplayWritesAPendingRowOnTheReplaysTransaction) {
  OutboxReplay replay;
  Result<db::WorkTx> work = db::WorkTx::Begin(ctx_, *pool_, "replay");
  ASSERT_THAT(work, IsOk());
  const std::string id = delivery::NewID();
  replay.InsertPending(work->tx(), scheduler::ReplayDelivery{.id = id, .category = "reminder", .urgency = "low",
                                                             .body = "again", .session_id = "s"});
  // InsertPending leaves the commit to its caller, so the row becomes visible to the query below
  // only now.
  work->tx().commit();
  // The delivery's id doubles as its idempotency key. COALESCE is needed because the replay names
  // no target, and a NULL would turn the whole joined text into NULL.
  EXPECT_EQ(Value("SELECT idempotency_key || '/' || category || '/' || COALESCE(target_channel, 'none') FROM "
                  "notification_outbox WHERE id = '" + id + "'"),
            id + "/reminder/none");
}

}  // namespace
}  // namespace ostrel::app
