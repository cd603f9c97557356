/*
 * Runs OutboxStore against a migrated PostgreSQL database and checks what its statements leave in
 * notification_outbox and delivery_attempts. A test builds deliveries, writes them through the
 * store, then compares the returned entries or the stored columns, which it reads with plain SQL.
 * Elapsed time is simulated by backdating created_at, updated_at or next_attempt_at, so nothing
 * sleeps until a row is due. The claiming tests depend on that order of steps: insert, backdate,
 * then claim, because a claim changes the state that later claims look at.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/db/micros.h"
#include "server/db/pg_fixture_test.h"
#include "server/db/statement.h"
#include "server/delivery/outbox/outbox.h"
#include "testing/matchers.h"

namespace ostrel::delivery::outbox {
namespace {

using namespace std::chrono_literals;
using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class OutboxTest : public db::MigratedStoreTest<OutboxStore> {
 protected:
  // Names no origin, target or schedule, so the row is due at once and belongs to the empty lane.
  // Callers pass a different key for each row of a test unless the collision itself is under test,
  // because a taken key makes the insert fail.
  static OutboundDelivery Row(std::string key) {
    return OutboundDelivery{.id = NewID(), .idempotency_key = std::move(key), .category = "response",
                            .urgency = "medium", .body = "b"};
  }

  // Reads the column with SQL instead of a store call, so looking at a row can't claim or change
  // it.
  std::string StateOf(const std::string& id) {
    return Value("SELECT state FROM notification_outbox WHERE id = '" + id + "'");
  }
};

TEST_F(OutboxTest, InsertWritesEveryFieldAndReadsBackInOrder) {
  // Sets each field that should survive the round trip to a value that can be recognised, so that
  // a swapped column or parameter shows up as a mismatch. The attachment is there although the
  // store doesn't keep attachments: the insert has to succeed with one present.
  OutboundDelivery d{.id = NewID(),
                     .idempotency_key = "k1",
                     .category = "reminder",
                     .urgency = "high",
                     .origin = OriginChannel{.channel_name = "tg:a", .recipient_id = "42", .thread_id = "t", .message_id = "m"},
                     .title = "T",
                     .body = "B",
                     .blocks = {channel::ContentBlock{.type = "text", .text = "x"}},
                     .structured_data = nlohmann::json{{"n", 1}},
                     .attachments = {Attachment{.type = "file", .name = "f", .data = "raw"}},
                     .expires_at = db::FromMicros(4'000'000'000'000'000),
                     .target_channel = "tg:b",
                     .session_id = "s",
                     .run_id = "r",
                     .escalation_id = "e"};
  ASSERT_THAT(store_->InsertHeldForDigest(ctx_, d), IsOk());
  // This read leaves the state alone, unlike a claim, which would turn it to "routing".
  Result<std::vector<OutboxEntry>> held = store_->GetHeldForDigest(ctx_);
  ASSERT_THAT(held, IsOk());
  ASSERT_THAT(*held, SizeIs(1));
  const OutboxEntry& e = (*held)[0];
  EXPECT_EQ(e.id, d.id);
  EXPECT_EQ(e.category, "reminder");
  EXPECT_EQ(e.urgency, "high");
  EXPECT_EQ(e.title, "T");
  EXPECT_EQ(e.structured_data, d.structured_data);
  EXPECT_EQ(e.blocks, d.blocks);
  // One comparison covers four columns: "tg:a" + "42" + "t" + "m" gives "tg:a42tm", and exchanging
  // two of them would change the string.
  EXPECT_EQ(e.origin_channel + e.origin_recipient + e.origin_thread_id + e.origin_message_id, "tg:a42tm");
  EXPECT_EQ(e.target_channel, "tg:b");
  EXPECT_EQ(e.session_id + e.run_id + e.escalation_id, "sre");
  EXPECT_EQ(e.state, "held_for_digest");
  // The delivery carries no such value; the store sets 3 on its own.
  EXPECT_EQ(e.max_attempts, 3);
  // expires_at comes back under the name deliver_by. The input is a whole number of microseconds,
  // the resolution of a PostgreSQL timestamp, so exact equality holds.
  EXPECT_EQ(e.deliver_by, d.expires_at);
  EXPECT_FALSE(e.scheduled_for);
}

TEST_F(OutboxTest, DuplicateKeyFailsAndLeavesTheFirstRow) {
  OutboundDelivery first = Row("same");
  ASSERT_THAT(store_->Insert(ctx_, first), IsOk());
  OutboundDelivery second = Row("same");
  second.body = "other";
  EXPECT_FALSE(store_->Insert(ctx_, second));
  // Groups by body, so "1b" reads as one row with body "b": the failed insert neither replaced the
  // first row's body nor added to it.
  EXPECT_EQ(Value("SELECT count(*)::text || body FROM notification_outbox GROUP BY body"), "1b");
}

TEST_F(OutboxTest, EmptyPartsAreStoredAsNull) {
  OutboundDelivery with = Row("a");
  // An empty object is a value and is stored as {}, whereas row "b" never sets structured_data and
  // gets NULL.
  with.structured_data = nlohmann::json::object();
  ASSERT_THAT(store_->Insert(ctx_, with), IsOk());
  ASSERT_THAT(store_->Insert(ctx_, Row("b")), IsOk());
  EXPECT_EQ(Value("SELECT structured_data::text FROM notification_outbox WHERE idempotency_key = 'a'"), "{}");
  // In SQL a NULL operand makes the whole || result NULL, so each column needs its own COALESCE.
  EXPECT_EQ(Value("SELECT COALESCE(structured_data::text, 'null') || COALESCE(blocks::text, 'null') || "
                  "COALESCE(title, 'null') || COALESCE(origin_channel, 'null') FROM notification_outbox WHERE "
                  "idempotency_key = 'b'"),
            "nullnullnullnull");
}

TEST_F(OutboxTest, ClaimTakesTheOldestDueRowsOnly) {
  for (int i = 0; i < 25; ++i) {
    OutboundDelivery d = Row("k" + std::to_string(i));
    ASSERT_THAT(store_->Insert(ctx_, d), IsOk());
    // Fixes the age order whatever the speed of the inserts: k0 is an hour old, and each following
    // row is one second younger, up to k24.
    ASSERT_THAT(db().Exec("UPDATE notification_outbox SET created_at = NOW() - INTERVAL '1 hour' + " +
                          std::to_string(i) + " * INTERVAL '1 second' WHERE id = '" + d.id + "'"),
                IsOk());
  }
  OutboundDelivery later = Row("later");
  later.scheduled_for = std::chrono::system_clock::now() + 1h;
  ASSERT_THAT(store_->Insert(ctx_, later), IsOk());
  OutboundDelivery retry = Row("retry");
  ASSERT_THAT(store_->Insert(ctx_, retry), IsOk());
  // Works on a row that was never claimed, since the per-row updates carry no state condition.
  ASSERT_THAT(store_->ScheduleRetry(ctx_, retry.id, "boom", std::chrono::system_clock::now() + 1h), IsOk());

  Result<std::vector<OutboxEntry>> claimed = store_->ClaimPending(ctx_, 10);
  ASSERT_THAT(claimed, IsOk());
  ASSERT_THAT(*claimed, SizeIs(10));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ((*claimed)[i].idempotency_key, "k" + std::to_string(i));
    EXPECT_EQ((*claimed)[i].state, "routing");
  }
  // 25 rows were due and 10 are taken, which leaves 15. The limit of 100 is well above that, so
  // "later" and "retry" are missing because they aren't due and not because the limit cut them
  // off.
  Result<std::vector<OutboxEntry>> rest = store_->ClaimPending(ctx_, 100);
  ASSERT_THAT(rest, IsOk());
  EXPECT_THAT(*rest, SizeIs(15));
  EXPECT_EQ(StateOf(later.id), "pending");
  // attempt_count 1 followed by the error text "boom".
  EXPECT_EQ(Value("SELECT attempt_count::text || error FROM notification_outbox WHERE id = '" + retry.id + "'"),
            "1boom");
}

// A row waiting for its retry, or for the pause a platform asked for, holds
// back the later rows of its chat, and nothing else: not another chat of the
// account, not the same chat id on another account, not a row of the chat
// that is only due later. Once due it goes first, and while it is on its
// way the next row of its chat still waits.
TEST_F(OutboxTest, ARowWaitingToBeSentAgainHoldsBackTheLaterRowsOfItsChat) {
  // The post-decrement gives the first inserted row 100 seconds, the next 99 and so on, so the
  // order of the insert calls below is the order of the queue.
  int age = 100;  // seconds before now; each row is younger than the one before
  // `chat` counts only together with an origin. The checks inside are EXPECT because gtest's
  // ASSERT macros return without a value, which a lambda returning the id can't do.
  auto insert = [&](std::string key, std::string target, std::string origin, std::string chat) {
    OutboundDelivery d = Row(std::move(key));
    d.target_channel = std::move(target);
    if (!origin.empty()) d.origin = OriginChannel{.channel_name = std::move(origin), .recipient_id = std::move(chat)};
    EXPECT_THAT(store_->Insert(ctx_, d), IsOk());
    EXPECT_THAT(db().Exec("UPDATE notification_outbox SET created_at = NOW() - " + std::to_string(age--) +
                          " * INTERVAL '1 second' WHERE id = '" + d.id + "'"),
                IsOk());
    return d.id;
  };
  const auto later = std::chrono::system_clock::now() + 1h;
  const std::string retried = insert("retried", "tg:a", "tg:a", "1");
  ASSERT_THAT(store_->ScheduleRetry(ctx_, retried, "boom", later), IsOk());
  const std::string paused = insert("paused", "tg:a", "tg:a", "2");
  ASSERT_THAT(store_->Postpone(ctx_, paused, "429", later), IsOk());
  // Chat 3 of tg:a, an hour old and thus older than "other-chat" in the same chat. It is pending
  // but was never tried, and its schedule lies ahead, so it must not block that younger row.
  OutboundDelivery scheduled = Row("scheduled");
  scheduled.origin = OriginChannel{.channel_name = "tg:a", .recipient_id = "3"};
  scheduled.scheduled_for = later;
  ASSERT_THAT(store_->Insert(ctx_, scheduled), IsOk());
  ASSERT_THAT(db().Exec("UPDATE notification_outbox SET created_at = NOW() - INTERVAL '1 hour' WHERE id = '" +
                        scheduled.id + "'"),
              IsOk());
  // With no target the lane falls back to the origin channel tg:a, which puts this row in the same
  // chat as "retried", whose target names tg:a.
  const std::string behind_retried = insert("behind-retried", "", "tg:a", "1");
  const std::string behind_paused = insert("behind-paused", "tg:a", "tg:a", "2");
  insert("other-chat", "tg:a", "tg:a", "3");
  insert("other-account", "tg:b", "tg:b", "1");
  // A copy for tg:a of a message from tg:b's chat 2 goes to tg:a's default
  // recipient, not to tg:a's chat 2.
  insert("copy", "tg:a", "tg:b", "2");

  // Keeps the order of the claim, so ElementsAre checks the sequence as well as the set.
  auto keys = [](const Result<std::vector<OutboxEntry>>& claimed) {
    std::vector<std::string> out;
    if (claimed) {
      for (const OutboxEntry& e : *claimed) out.push_back(e.idempotency_key);
    }
    return out;
  };
  Result<std::vector<std::string>> lanes = store_->DueLanes(ctx_);
  ASSERT_THAT(lanes, IsOk());
  // Lanes are ordered by their oldest due row: "other-chat" is 96 seconds old and "other-account"
  // 95, so tg:a comes first. The older blocked rows of tg:a don't count.
  EXPECT_THAT(*lanes, ElementsAre("tg:a", "tg:b"));
  EXPECT_THAT(keys(store_->ClaimPendingOf(ctx_, "tg:a", 10)), ElementsAre("other-chat", "copy"));
  EXPECT_THAT(keys(store_->ClaimPendingOf(ctx_, "tg:b", 10)), ElementsAre("other-account"));
  // Nothing of tg:a is due now but what waits behind the two rows.
  lanes = store_->DueLanes(ctx_);
  ASSERT_THAT(lanes, IsOk());
  EXPECT_THAT(*lanes, IsEmpty());
  EXPECT_THAT(keys(store_->ClaimPendingOf(ctx_, "tg:a", 10)), IsEmpty());

  // Stands in for the hour passing. Both rows keep their created_at and therefore their place at
  // the head of their chats.
  ASSERT_THAT(db().Exec("UPDATE notification_outbox SET next_attempt_at = NOW() - INTERVAL '1 second' WHERE id IN ('" +
                        retried + "', '" + paused + "')"),
              IsOk());
  // The limit has room for more, yet the rows behind stay out: they may not be claimed in the same
  // batch as the earlier row of their chat.
  EXPECT_THAT(keys(store_->ClaimPendingOf(ctx_, "tg:a", 10)), ElementsAre("retried", "paused"));
  EXPECT_THAT(keys(store_->ClaimPendingOf(ctx_, "tg:a", 10)), IsEmpty()) << "the two are on their way";
  // One row ends delivered and the other failed, because either end must free the chat.
  ASSERT_THAT(store_->SetDelivered(ctx_, retried), IsOk());
  ASSERT_THAT(store_->SetFailed(ctx_, paused, "gave up"), IsOk());
  EXPECT_THAT(keys(store_->ClaimPendingOf(ctx_, "tg:a", 10)), ElementsAre("behind-retried", "behind-paused"));
  EXPECT_EQ(StateOf(behind_retried) + StateOf(behind_paused), "routingrouting");
}

TEST_F(OutboxTest, MaintenanceExpiresBeforeItReleasesAndRecoversStaleSends) {
  // Past its deadline and also past its quiet hours, so both SetExpired and ReleaseHeldQuietHours
  // would pick it up; whichever runs first gets it.
  OutboundDelivery ended_and_late = Row("late");
  ended_and_late.expires_at = std::chrono::system_clock::now() - 1min;
  ASSERT_THAT(store_->InsertHeldQuietHours(ctx_, std::chrono::system_clock::now() - 1min, ended_and_late), IsOk());
  OutboundDelivery ended = Row("ended");
  ASSERT_THAT(store_->InsertHeldQuietHours(ctx_, std::chrono::system_clock::now() - 1min, ended), IsOk());
  OutboundDelivery stale = Row("stale");
  ASSERT_THAT(store_->Insert(ctx_, stale), IsOk());
  ASSERT_THAT(store_->SetDelivering(ctx_, stale.id, "tg:a"), IsOk());
  // Six minutes is just over the default stale_after of five. attempt_count is set to 2 so that
  // the check below can tell an unchanged count from a reset or an increment.
  ASSERT_THAT(db().Exec("UPDATE notification_outbox SET updated_at = NOW() - INTERVAL '6 minutes', attempt_count = 2 "
                        "WHERE id = '" + stale.id + "'"),
              IsOk());
  OutboundDelivery fresh = Row("fresh");
  ASSERT_THAT(store_->Insert(ctx_, fresh), IsOk());
  ASSERT_THAT(store_->SetDelivering(ctx_, fresh.id, "tg:a"), IsOk());

  // Must run before the release. In the opposite order "late" would go to "pending" along with
  // "ended", and the release would report 2 instead of 1.
  EXPECT_THAT(store_->SetExpired(ctx_), ::ostrel::testing::IsOkAndHolds(1));
  EXPECT_THAT(store_->ReleaseHeldQuietHours(ctx_), ::ostrel::testing::IsOkAndHolds(1));
  EXPECT_THAT(store_->RecoverStale(ctx_), ::ostrel::testing::IsOkAndHolds(1));
  EXPECT_EQ(StateOf(ended_and_late.id), "expired");
  EXPECT_EQ(StateOf(ended.id), "pending");
  EXPECT_EQ(Value("SELECT COALESCE(scheduled_for::text, 'null') FROM notification_outbox WHERE id = '" + ended.id + "'"),
            "null");
  EXPECT_EQ(Value("SELECT state || attempt_count FROM notification_outbox WHERE id = '" + stale.id + "'"), "pending2");
  EXPECT_EQ(StateOf(fresh.id), "delivering");
}

// Rows that ended longer ago than the retention go, with their attempts;
// rows still on their way stay however old they are, and so do recent ones.
TEST_F(OutboxTest, PruningDeletesOnlyRowsThatEndedBeforeTheRetention) {
  struct Case {
    std::string state;
    int days_ago;
    bool kept;
  };
  // Four ended states at 40 days are to go. The same age in states still on their way, and an
  // ended row of 2 days, are to stay, so neither state nor age alone decides.
  const Case cases[] = {
      {"delivered", 40, false},        {"failed", 40, false},          {"expired", 40, false},
      {"delivered_via_digest", 40, false}, {"delivered", 2, true},     {"pending", 40, true},
      {"delivering", 40, true},        {"held_quiet_hours", 40, true}, {"held_for_digest", 40, true},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    OutboundDelivery d = Row(c.state + std::to_string(c.days_ago));
    ASSERT_THAT(store_->Insert(ctx_, d), IsOk());
    ASSERT_THAT(store_->RecordAttempt(ctx_, d.id, "tg:a", "1", kAttemptSent, "m", "", 5), IsOk());
    // Sets state and age together in SQL, after the attempt is recorded. The store's own setters
    // would stamp updated_at with the present time, and the row would look recent.
    ASSERT_THAT(db().Exec("UPDATE notification_outbox SET state = '" + c.state + "', updated_at = NOW() - INTERVAL '" +
                          std::to_string(c.days_ago) + " days' WHERE id = '" + d.id + "'"),
                IsOk());
    ids.push_back(d.id);
  }
  // The 30 days lie between the two ages used, 2 and 40, so exactly the four cases marked as not
  // kept are deleted.
  EXPECT_THAT(store_->DeleteEndedBefore(ctx_, std::chrono::hours(24 * 30)), ::ostrel::testing::IsOkAndHolds(4));
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].state + " " + std::to_string(cases[i].days_ago));
    const std::string want = cases[i].kept ? "1" : "0";
    EXPECT_EQ(Value("SELECT count(*)::text FROM notification_outbox WHERE id = '" + ids[i] + "'"), want);
    // Each row was given one attempt, so the same expected count, 1 or 0, holds for both tables.
    EXPECT_EQ(Value("SELECT count(*)::text FROM delivery_attempts WHERE notification_id = '" + ids[i] + "'"), want);
  }
}

TEST_F(OutboxTest, MarkReadStampsTheFirstReceiptOnly) {
  OutboundDelivery d = Row("r");
  d.escalation_id = "esc-1";
  ASSERT_THAT(store_->Insert(ctx_, d), IsOk());
  ASSERT_THAT(store_->RecordAttempt(ctx_, d.id, "tg:a", "42", kAttemptSent, "p-1", "", 12), IsOk());
  using Pair = std::pair<std::string, std::string>;
  EXPECT_THAT(store_->MarkRead(ctx_, "p-1"), ::ostrel::testing::IsOkAndHolds(Pair{d.id, "esc-1"}));
  // The row is already read, so the answer is a success with two empty strings, the same as for an
  // unknown id below. A caller can't tell the two cases apart.
  EXPECT_THAT(store_->MarkRead(ctx_, "p-1"), ::ostrel::testing::IsOkAndHolds(Pair{}));
  EXPECT_THAT(store_->MarkRead(ctx_, "unknown"), ::ostrel::testing::IsOkAndHolds(Pair{}));
}

TEST_F(OutboxTest, DigestTransitions) {
  OutboundDelivery held = Row("h");
  ASSERT_THAT(store_->InsertHeldForDigest(ctx_, held), IsOk());
  OutboundDelivery pending = Row("p");
  ASSERT_THAT(store_->Insert(ctx_, pending), IsOk());
  ASSERT_THAT(store_->SetDelivered(ctx_, pending.id), IsOk());
  ASSERT_THAT(store_->ReleaseToPending(ctx_, pending.id), IsOk());  // not held: no change
  EXPECT_EQ(StateOf(pending.id), "delivered");
  ASSERT_THAT(store_->ReleaseToPending(ctx_, held.id), IsOk());
  EXPECT_EQ(StateOf(held.id), "pending");
  // The row is "pending" by now, not "held_for_digest", and is still changed: this setter has no
  // state condition, unlike ReleaseToPending.
  ASSERT_THAT(store_->SetDeliveredViaDigest(ctx_, held.id), IsOk());
  EXPECT_EQ(Value("SELECT state || (delivered_at IS NOT NULL)::text FROM notification_outbox WHERE id = '" + held.id +
                  "'"),
            "delivered_via_digesttrue");
}

TEST_F(OutboxTest, EveryInsertNotifiesWithTheRowId) {
  Result<db::Listener> listener = pool_->AcquireListener(ctx_);
  ASSERT_THAT(listener, IsOk());
  // Has to come before the insert, since PostgreSQL delivers a notification only to sessions
  // already listening when it is sent.
  ASSERT_THAT(listener->Listen(ctx_, kNotifyChannel), IsOk());
  OutboundDelivery d = Row("n");
  // Uses a held row to show that the notification doesn't depend on the row being "pending".
  ASSERT_THAT(store_->InsertHeldForDigest(ctx_, d), IsOk());
  auto [wait_ctx, cancel] = WithTimeout(ctx_, 30s);
  Result<std::optional<db::Notification>> n = listener->Wait(wait_ctx, 30s);
  cancel();
  ASSERT_THAT(n, IsOk());
  // A successful wait may still hold no notification, so this is checked before the payload is
  // read.
  ASSERT_TRUE(*n);
  EXPECT_EQ((*n)->payload, d.id);
}

TEST_F(OutboxTest, InsertOnTheCallersTransaction) {
  OutboundDelivery d = Row("tx");
  {
    Result<db::WorkTx> work = db::WorkTx::Begin(ctx_, *pool_, "test");
    ASSERT_THAT(work, IsOk());
    // Reports failure by throwing and not through a Status, so there is no result to assert on; an
    // exception fails the test.
    OutboxStore::InsertPendingIn(work->tx(), d);
    // Not committed: rolled back.
  }
  EXPECT_EQ(Value("SELECT count(*)::text FROM notification_outbox"), "0");
  Result<db::WorkTx> work = db::WorkTx::Begin(ctx_, *pool_, "test");
  ASSERT_THAT(work, IsOk());
  // Inserts the same id and idempotency key again, which can succeed only because the first
  // transaction left nothing behind.
  OutboxStore::InsertPendingIn(work->tx(), d);
  work->tx().commit();
  EXPECT_EQ(StateOf(d.id), "pending");
}

}  // namespace
}  // namespace ostrel::delivery::outbox
