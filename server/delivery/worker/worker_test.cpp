/*
 * Exercises the delivery worker against a migrated PostgreSQL database, with recording channels
 * and in-memory accounts and preferences around it. A test queues rows through the outbox store,
 * lets the worker act, and reads the outcome back from SQL, the channels, the dead-letter recorder
 * and a bus subscription. Tests of timing and wake-ups run the worker's own threads and wait with
 * Eventually; tests of a single pass use a worker that is never started and can assert at once, as
 * the pass runs on the test's thread. A running worker has to be stopped before the database
 * fixture is torn down.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/channel/account.h"
#include "server/channel/registry.h"
#include "server/db/pg_fixture_test.h"
#include "server/delivery/escalate/escalator.h"
#include "server/delivery/fakes_test.h"
#include "server/delivery/outbox/outbox.h"
#include "server/delivery/presence/presence.h"
#include "server/delivery/ratelimit/rate_limiter.h"
#include "server/delivery/worker/worker.h"
#include "server/events/bus.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"

namespace ostrel::delivery::worker {
namespace {

using namespace std::chrono_literals;
using ::ostrel::testing::Eventually;
using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Records what reaches the dead-letter queue.
class RecordingMover final : public DLQMover {
 public:
  // Equality and PrintTo are there for gmock: ElementsAre compares whole records, and a mismatch
  // prints as id/reason/detail.
  struct Moved {
    std::string id, reason, detail;
    bool operator==(const Moved&) const = default;
    friend void PrintTo(const Moved& m, std::ostream* os) { *os << m.id << "/" << m.reason << "/" << m.detail; }
  };
  // Called on a lane's thread when the worker runs, hence the lock. The views are copied into
  // strings because they need not outlive the call.
  Status MoveToDLQ(const Context&, const OutboxEntry& entry, std::string_view reason,
                   std::string_view detail) override {
    std::lock_guard lock{mu_};
    moved_.push_back({entry.id, std::string(reason), std::string(detail)});
    return OkStatus();
  }
  // Returns a copy taken under the lock, so a test can inspect it while a lane is still appending.
  std::vector<Moved> moved() const {
    std::lock_guard lock{mu_};
    return moved_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Moved> moved_;  // guarded by mu_
};

class WorkerTest : public db::MigratedPgTest {
 protected:
  // Short enough to wait out in a test: the retries come after at least 300 ms and then 600 ms.
  // The backoff test puts count() into SQL as milliseconds, so the unit must stay milliseconds.
  static constexpr auto kBase = 300ms;

  void SetUp() override {
    MigratedPgTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before pool_ is dereferenced.
    if (IsSkipped() || HasFatalFailure()) return;
    outbox_ = std::make_unique<outbox::OutboxStore>(*pool_);
    // All four are registered, but N gets no default recipient below, which separates "no
    // recipient" from "channel not found" (Z, which is not registered).
    for (const char* name : {"A", "B", "C", "N"}) {
      channels_[name] = std::make_shared<testfakes::RecordingChannel>(name);
      ASSERT_THAT(registry_.Register(channels_[name]), IsOk());
    }
    accounts_.Set("A", "rA");
    accounts_.Set("B", "rB");
    accounts_.Set("C", "rC");  // N has none
    preferences::UserPreferences p = preferences::DefaultPreferences();
    // The order matters: escalation from B is expected to go on to C, and a row without a target
    // goes to A first with a copy for C. N stays out of the list.
    p.default_channels = {"A", "B", "C"};
    ASSERT_THAT(prefs_.Save(ctx_, p), IsOk());
    escalator_ = std::make_shared<escalate::DeliveryEscalator>(prefs_, tracker_, *outbox_, &bus_, log::Default());
  }
  // Stop joins the worker's threads while the outbox and the pool they use still exist; the base
  // class is torn down last. The null check covers a SetUp that returned early.
  void TearDown() override {
    if (worker_) worker_->Stop();
    worker_.reset();
    MigratedPgTest::TearDown();
  }

  // Runs the real threads, with a poll short enough that most tests need not care what woke the
  // worker, and maintenance an hour apart so that it stays out of the way unless a test asks for
  // it. No dead-letter mover is installed; a test that wants one sets it on the returned worker.
  Worker& StartWorker(int max_retries = 3, std::chrono::nanoseconds poll = 50ms,
                      std::chrono::nanoseconds maintenance = 1h) {
    worker_ = std::make_unique<Worker>(
        Worker::Options{.poll_interval = poll, .retry_base = kBase, .max_retries = max_retries,
                        .maintenance_interval = maintenance, .listen_retry = 100ms},
        Worker::Deps{.outbox = *outbox_,
                     .registry = registry_,
                     .accounts = &accounts_,
                     .tracker = &tracker_,
                     .limiter = &limiter_,
                     .preferences = &prefs_,
                     .bus = &bus_,
                     .pool = pool_.get()});
    worker_->SetEscalator(escalator_);
    worker_->Start(ctx_);
    return *worker_;
  }

  // A worker that is never started, for single passes.
  Worker& IdleWorker() {
    // Has no escalator, so a row that finally fails goes straight to mover_. Without a pool there
    // is nothing to listen on either; work happens just when a test calls one of the ForTest
    // passes.
    worker_ = std::make_unique<Worker>(Worker::Options{.retry_base = kBase},
                                       Worker::Deps{.outbox = *outbox_,
                                                    .registry = registry_,
                                                    .accounts = &accounts_,
                                                    .tracker = &tracker_,
                                                    .preferences = &prefs_,
                                                    .bus = &bus_});
    worker_->SetDLQ(mover_);
    return *worker_;
  }

  // The id is chosen here, before the insert, so a test can query the row by it afterwards. An
  // empty target makes a row that has to be routed when claimed. Keys are passed in so that rows
  // of one test stay distinct.
  OutboundDelivery Row(std::string target, std::string key) {
    return OutboundDelivery{.id = NewID(), .idempotency_key = std::move(key), .category = "reminder",
                            .urgency = "medium", .body = "hello", .target_channel = std::move(target),
                            .session_id = "sess", .run_id = "run"};
  }

  // State and error are joined by a colon, so "delivered:" means delivered with no error, and
  // "failed:B: send refused" is the state failed with the error "B: send refused".
  std::string StateOf(const std::string& id) {
    return Value("SELECT state || ':' || COALESCE(error, '') FROM notification_outbox WHERE id = '" + id + "'");
  }
  // The events of `type` published so far.
  std::vector<events::Event> Events(const events::EventType& type) {
    while (std::optional<events::Event> e = sub_.TryReceive()) seen_.push_back(std::move(*e));
    // Receiving takes an event off the subscription, so everything drained is kept in seen_ and
    // filtered afterwards. Asking for one type therefore does not lose the others: the escalation
    // test waits for the escalated event and then still finds the failed one. Call it from the
    // test's thread, as seen_ has no lock.
    std::vector<events::Event> out;
    for (const events::Event& e : seen_) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }

  std::unique_ptr<outbox::OutboxStore> outbox_;
  channel::Registry registry_;
  std::map<std::string, std::shared_ptr<testfakes::RecordingChannel>> channels_;
  testfakes::MemoryAccounts accounts_;
  presence::Tracker tracker_{{}};
  ratelimit::RateLimiter limiter_{20, 100};
  testfakes::MemoryPreferences prefs_;
  events::Bus bus_;
  // Subscribed while the fixture is built, before a worker exists, so no event of these types is
  // published too early to be seen. Events can find nothing of a type that is not listed here.
  events::Subscription sub_ = *bus_.Subscribe(
      {events::kDeliverySent, events::kDeliveryFailed, events::kDeliveryEscalated, events::kDeliveryRead});
  std::vector<events::Event> seen_;
  std::shared_ptr<escalate::DeliveryEscalator> escalator_;
  std::shared_ptr<RecordingMover> mover_ = std::make_shared<RecordingMover>();
  // Declared last so that it is destroyed first: it holds references and pointers to the members
  // above.
  std::unique_ptr<Worker> worker_;
};

TEST_F(WorkerTest, SendsANewRowInItsThreadAndRecordsTheAttempt) {
  StartWorker();
  OutboundDelivery d = Row("A", "k");
  // The origin names the same channel as the target, so the send goes to the origin's chat and
  // thread and not to the default recipient rA.
  d.origin = OriginChannel{.channel_name = "A", .recipient_id = "chat-9", .thread_id = "th"};
  ASSERT_THAT(outbox_->Insert(ctx_, d), IsOk());
  ASSERT_TRUE(Eventually([&] { return StateOf(d.id) == "delivered:"; }, 30s)) << StateOf(d.id);
  ASSERT_THAT(channels_["A"]->sent(), SizeIs(1));
  EXPECT_EQ(channels_["A"]->sent()[0].recipient, "chat-9");
  EXPECT_EQ(channels_["A"]->sent()[0].thread, "th");
  EXPECT_EQ(Value("SELECT channel_name || '/' || recipient_id || '/' || state || '/' || provider_msg_id FROM "
                  "delivery_attempts"),
            "A/chat-9/sent/m1");
  EXPECT_TRUE(tracker_.Get("A").last_outbound_at);
  // Waited for separately, because the row's state in the database does not tell whether the event
  // has been published yet.
  ASSERT_TRUE(Eventually([&] { return Events(events::kDeliverySent).size() == 1; }));
  const events::Event sent = Events(events::kDeliverySent)[0];
  EXPECT_EQ(sent.session_id, "sess");
  EXPECT_EQ(sent.run_id, "run");
  const auto& p = std::get<events::DeliverySentPayload>(sent.payload);
  EXPECT_EQ(p.delivery_id, d.id);
  EXPECT_EQ(p.channel_name, "A");

  // Without a thread: Send, to the account's default recipient.
  OutboundDelivery plain = Row("A", "k2");
  ASSERT_THAT(outbox_->Insert(ctx_, plain), IsOk());
  ASSERT_TRUE(Eventually([&] { return StateOf(plain.id) == "delivered:"; }, 30s));
  EXPECT_EQ(channels_["A"]->sent()[1].recipient, "rA");
  EXPECT_EQ(channels_["A"]->sent()[1].thread, "");
}

TEST_F(WorkerTest, TheInsertNotificationWakesTheWorkerBetweenPolls) {
  StartWorker(3, /*poll=*/1h);
  // Once the listener's LISTEN has finished (its backend idle after it; while
  // it runs it is not yet in effect), only the insert's notification can make
  // the worker claim before the hour is up.
  ASSERT_TRUE(Eventually(
      [&] {
        // An idle backend still shows its latest statement in pg_stat_activity, so "idle" with a
        // LISTEN text means that the LISTEN has completed. The database filter keeps out listeners
        // connected to other databases on the same server.
        return Value("SELECT count(*)::text FROM pg_stat_activity WHERE datname = current_database() AND state = "
                     "'idle' AND query ILIKE 'LISTEN%outbox_new%'") == "1";
      },
      30s));
  OutboundDelivery d = Row("A", "k");
  ASSERT_THAT(outbox_->Insert(ctx_, d), IsOk());
  EXPECT_TRUE(Eventually([&] { return StateOf(d.id) == "delivered:"; }, 30s)) << StateOf(d.id);
}

TEST_F(WorkerTest, RetriesWithBackoffThenEscalatesToTheNextDefaultChannel) {
  channels_["B"]->FailSends(-1);
  // A and C are both reachable, so the choice of C later on shows that escalation follows the
  // default order onward from B and does not restart at A.
  tracker_.SetConnected("A");
  tracker_.SetConnected("C");
  StartWorker();
  OutboundDelivery d = Row("B", "k");
  ASSERT_THAT(outbox_->Insert(ctx_, d), IsOk());
  ASSERT_TRUE(Eventually([&] { return StateOf(d.id) == "failed:B: send refused"; }, 60s)) << StateOf(d.id);
  // Three failed attempts, the gaps at least the base and twice the base.
  const std::string gaps = Value(
      "SELECT string_agg(CASE WHEN gap IS NULL THEN 'first' WHEN gap >= " + std::to_string(kBase.count()) +
      " * pow(2, n - 2) THEN 'ok' ELSE 'short' END, ',' ORDER BY n) FROM (SELECT row_number() OVER (ORDER BY "
      "attempted_at) AS n, EXTRACT(EPOCH FROM attempted_at - lag(attempted_at) OVER (ORDER BY attempted_at)) * 1000 "
      "AS gap FROM delivery_attempts WHERE notification_id = '" + d.id + "' AND state = 'failed') a");
  // The first attempt has no predecessor, so lag gives NULL and the query "first". Attempt 2 needs
  // a gap of at least 300 * 2^0 = 300 ms, attempt 3 at least 300 * 2^1 = 600 ms. The check has no
  // upper bound, so a slow machine does not fail it.
  EXPECT_EQ(gaps, "first,ok,ok");
  // The stored count is 2 after three sends, since the final failure is not added to it; the event
  // checked below reports attempt 3.
  EXPECT_EQ(Value("SELECT attempt_count::text FROM notification_outbox WHERE id = '" + d.id + "'"), "2");

  // Re-queued on C (after B in the defaults), sent to C's default recipient.
  ASSERT_TRUE(Eventually([&] { return channels_["C"]->sent().size() == 1; }, 30s));
  EXPECT_EQ(channels_["C"]->sent()[0].recipient, "rC");
  // The replacement is a new row: its key is the old key "k" plus ":escalation:C", and its
  // escalation_id is the id of the row that failed.
  EXPECT_EQ(Value("SELECT idempotency_key || ' ' || escalation_id FROM notification_outbox WHERE target_channel = 'C'"),
            "k:escalation:C " + d.id);
  // The worker publishes delivery.failed before it escalates, so once the escalated event has
  // arrived the failed one can be read without another wait.
  ASSERT_TRUE(Eventually([&] { return !Events(events::kDeliveryEscalated).empty(); }));
  const std::vector<events::Event> failed = Events(events::kDeliveryFailed);
  ASSERT_THAT(failed, SizeIs(1));
  const auto& p = std::get<events::DeliveryFailedPayload>(failed[0].payload);
  EXPECT_EQ(p.delivery_id, d.id);
  EXPECT_EQ(p.channel_name, "B");
  EXPECT_EQ(p.error, "B: send refused");
  EXPECT_EQ(p.attempt, 3);
}

// A row queued just as its lane found nothing more to send, and dispatched
// at that moment, is sent by the lane at once: the lane does not retire
// over the wake-up and leave the row to the next poll (an hour here, with
// no listener to wake the worker either).
TEST_F(WorkerTest, ARowDispatchedAsItsLaneRetiresIsSentAtOnce) {
  // Built by hand because the idle hook must be installed before Start, which StartWorker would
  // already have called. Leaving out the pool leaves out the listener.
  worker_ = std::make_unique<Worker>(
      Worker::Options{.poll_interval = 1h, .retry_base = kBase, .maintenance_interval = 1h},
      Worker::Deps{.outbox = *outbox_, .registry = registry_, .accounts = &accounts_, .tracker = &tracker_});
  OutboundDelivery late = Row("A", "late");
  bool queued = false;  // the lane's thread only
  worker_->OnLaneIdleForTest([&](const std::string& lane) {
    // The lane test comes first, so `queued` is touched on lane A's thread alone. The exchange
    // lets the hook act once; otherwise each later idle claim would insert the same row again.
    if (lane != "A" || std::exchange(queued, true)) return;
    EXPECT_THAT(outbox_->Insert(ctx_, late), IsOk());
    (void)worker_->Drain(0ns);  // dispatches what is due at once; its wait is not the point
  });
  worker_->Start(ctx_);
  OutboundDelivery first = Row("A", "first");
  ASSERT_THAT(outbox_->Insert(ctx_, first), IsOk());
  // Drain dispatches the first row without waiting for the hourly poll.
  EXPECT_TRUE(worker_->Drain(30s));
  EXPECT_EQ(StateOf(first.id), "delivered:");
  // Ten seconds is far below the poll interval, so a row left behind for the next poll would fail
  // here.
  EXPECT_TRUE(Eventually([&] { return StateOf(late.id) == "delivered:"; }, 10s)) << StateOf(late.id);
}

TEST_F(WorkerTest, WithoutAnAlternateTheRowIsDeadLetteredByAMoverInstalledWhileRunning) {
  channels_["B"]->FailSends(-1);
  // No channel is marked connected, unlike in the escalation test, so the installed escalator
  // finds no alternate and the row goes on to the mover. The mover is set before the row is
  // queued, so it is in place when the send fails.
  Worker& worker = StartWorker(/*max_retries=*/1);
  worker.SetDLQ(mover_);
  OutboundDelivery d = Row("B", "k");
  ASSERT_THAT(outbox_->Insert(ctx_, d), IsOk());
  ASSERT_TRUE(Eventually([&] { return mover_->moved().size() == 1; }, 30s));
  EXPECT_THAT(mover_->moved(), ElementsAre(RecordingMover::Moved{d.id, "exhausted_retries", "B: send refused"}));
  EXPECT_EQ(channels_["B"]->attempts(), 1);  // one retry allowed: the first failure is final
}

TEST_F(WorkerTest, RowsThatCannotBeSentFailWithTheirReason) {
  Worker& worker = IdleWorker();
  OutboundDelivery unregistered = Row("Z", "z");
  OutboundDelivery late = Row("A", "late");
  // Already past its deadline when inserted, and no maintenance pass runs here, so it is the
  // delivery pass that has to notice.
  late.expires_at = std::chrono::system_clock::now() - 1s;
  OutboundDelivery nobody = Row("N", "nobody");
  // A fan-out copy for C carries the origin's chat on A: it goes to C's own
  // recipient, without the origin's thread.
  OutboundDelivery copy = Row("C", "copy");
  copy.origin = OriginChannel{.channel_name = "A", .recipient_id = "chat-on-A", .thread_id = "th"};
  for (const auto& d : {unregistered, late, nobody, copy}) ASSERT_THAT(outbox_->Insert(ctx_, d), IsOk());
  worker.ProcessBatchForTest(ctx_);

  EXPECT_EQ(StateOf(unregistered.id), "failed:channel not found: Z");
  // A deadline noticed while delivering ends the row as "failed" with a text; the maintenance pass
  // gives such a row the state "expired" instead.
  EXPECT_EQ(StateOf(late.id), "failed:expired: past deliver_by deadline");
  EXPECT_EQ(StateOf(nobody.id), "failed:no recipient_id for channel N");
  EXPECT_EQ(StateOf(copy.id), "delivered:");
  ASSERT_THAT(channels_["C"]->sent(), SizeIs(1));
  EXPECT_EQ(channels_["C"]->sent()[0].recipient, "rC");
  EXPECT_EQ(channels_["C"]->sent()[0].message.thread_id, "");
  // The late row is missing on purpose: passing the deadline is not dead-lettered. ElementsAre
  // also fixes the order, which is stable because the whole pass runs on this thread.
  EXPECT_THAT(mover_->moved(),
              ElementsAre(RecordingMover::Moved{unregistered.id, "channel_not_found", "channel not found: Z"},
                          RecordingMover::Moved{nobody.id, "no_target", "no recipient_id for channel N"}));
  std::vector<std::string> errors;
  for (const events::Event& e : Events(events::kDeliveryFailed)) {
    const auto& p = std::get<events::DeliveryFailedPayload>(e.payload);
    errors.push_back(p.error + "#" + std::to_string(p.attempt));
  }
  // Both carry attempt 0 because nothing was sent. For N the event says just "no recipient", while
  // the row and the dead-letter record have the longer text with the channel's name.
  EXPECT_THAT(errors, ElementsAre("channel not found: Z#0", "no recipient#0"));  // the deadline publishes nothing
}

TEST_F(WorkerTest, AReleasedRowWithoutTargetIsRoutedWhenClaimed) {
  Worker& worker = IdleWorker();
  // B is a default too but is not connected, so the targets come down to A and C.
  tracker_.SetConnected("A");
  tracker_.SetConnected("C");
  OutboundDelivery digest = Row("", "D");
  digest.category = "digest";
  ASSERT_THAT(outbox_->Insert(ctx_, digest), IsOk());
  worker.ProcessBatchForTest(ctx_);
  // One pass both routes the row and sends it: the row itself is retargeted to A, and C gets a
  // copy whose key is the original "D" plus ":C".
  EXPECT_EQ(StateOf(digest.id), "delivered:");
  EXPECT_EQ(Value("SELECT target_channel FROM notification_outbox WHERE id = '" + digest.id + "'"), "A");
  EXPECT_EQ(Value("SELECT idempotency_key || '/' || target_channel FROM notification_outbox WHERE id <> '" +
                  digest.id + "'"),
            "D:C/C");
  // A second pass must find nothing due, or C would receive its copy twice.
  worker.ProcessBatchForTest(ctx_);
  EXPECT_THAT(channels_["C"]->sent(), SizeIs(1));

  // With nothing to route to it fails as before.
  ASSERT_THAT(prefs_.Save(ctx_, preferences::DefaultPreferences()), IsOk());
  // Together with the preferences reset above, this takes away both the default list and the
  // connected channels that the first half was routed by.
  tracker_.SetOffline("A");
  tracker_.SetOffline("C");
  OutboundDelivery lost = Row("", "L");
  ASSERT_THAT(outbox_->Insert(ctx_, lost), IsOk());
  worker.ProcessBatchForTest(ctx_);
  EXPECT_EQ(StateOf(lost.id), "failed:no target channel resolved");
  EXPECT_EQ(mover_->moved().back(), (RecordingMover::Moved{lost.id, "no_target", "no target channel resolved"}));
}

TEST_F(WorkerTest, MaintenanceExpiresReleasesRecoversAndPrunes) {
  Worker& worker = IdleWorker();
  OutboundDelivery late = Row("A", "late");
  late.expires_at = std::chrono::system_clock::now() - 1s;
  // The hold has ended as well, so this row qualifies for release and for expiry; the "expired:"
  // expected below shows that expiry wins.
  ASSERT_THAT(outbox_->InsertHeldQuietHours(ctx_, std::chrono::system_clock::now() - 1s, late), IsOk());
  OutboundDelivery ended = Row("A", "ended");
  ASSERT_THAT(outbox_->InsertHeldQuietHours(ctx_, std::chrono::system_clock::now() - 1s, ended), IsOk());
  OutboundDelivery stuck = Row("A", "stuck");
  ASSERT_THAT(outbox_->Insert(ctx_, stuck), IsOk());
  // Sets up what an interrupted send leaves behind: a row in "delivering" that has not been
  // touched for six minutes, long enough for the pass to take it back.
  ASSERT_THAT(db().Exec("UPDATE notification_outbox SET state = 'delivering', updated_at = NOW() - INTERVAL "
                        "'6 minutes' WHERE id = '" + stuck.id + "'"),
              IsOk());
  // Delivered past the retention (30 days by default): pruned.
  OutboundDelivery old = Row("A", "old");
  ASSERT_THAT(outbox_->Insert(ctx_, old), IsOk());
  ASSERT_THAT(db().Exec("UPDATE notification_outbox SET state = 'delivered', updated_at = NOW() - INTERVAL "
                        "'31 days' WHERE id = '" + old.id + "'"),
              IsOk());
  // One call is enough for the pruning too, since a worker's first maintenance pass prunes without
  // waiting for the prune interval.
  worker.RunMaintenanceForTest(ctx_);
  EXPECT_EQ(StateOf(late.id), "expired:");
  // Released and recovered rows stop at "pending", because maintenance changes states and leaves
  // the sending to a delivery pass.
  EXPECT_EQ(StateOf(ended.id), "pending:");
  EXPECT_EQ(StateOf(stuck.id), "pending:");
  EXPECT_EQ(Value("SELECT count(*)::text FROM notification_outbox WHERE id = '" + old.id + "'"), "0");
}

// New rows keep waking the worker while it sends (slowly) the earlier ones;
// the held row is released, and the stale one recovered, all the same.
TEST_F(WorkerTest, MaintenanceRunsUnderASteadyStreamOfNewRows) {
  // Rows arrive faster than B can send them: 500 ms of stream queues up to 25 rows at 20 ms apart,
  // while B gets through about 10 at 50 ms each. Its lane so stays busy throughout.
  channels_["B"]->SetSendDelay(50ms);
  StartWorker(3, /*poll=*/1h, /*maintenance=*/200ms);
  int n = 0;
  // A fatal assertion inside the lambda returns from the lambda alone, which is why the calls are
  // wrapped in ASSERT_NO_FATAL_FAILURE. The counter lives outside, so keys stay unique across
  // calls.
  auto stream_for = [&](std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      ASSERT_THAT(outbox_->Insert(ctx_, Row("B", "stream-" + std::to_string(n++))), IsOk());
      std::this_thread::sleep_for(20ms);
    }
  };
  // The rows come once the stream runs, after the first maintenance pass.
  ASSERT_NO_FATAL_FAILURE(stream_for(500ms));
  OutboundDelivery held = Row("A", "held");
  ASSERT_THAT(outbox_->InsertHeldQuietHours(ctx_, std::chrono::system_clock::now() - 1s, held), IsOk());
  OutboundDelivery stuck = Row("A", "stuck");
  ASSERT_THAT(outbox_->Insert(ctx_, stuck), IsOk());
  ASSERT_THAT(db().Exec("UPDATE notification_outbox SET state = 'delivering', updated_at = NOW() - INTERVAL "
                        "'6 minutes' WHERE id = '" + stuck.id + "'"),
              IsOk());
  // The stream goes on while the test waits, so the two rows cannot owe their delivery to a quiet
  // moment. It stops early once both are delivered and gives up after 40 rounds of 500 ms, about
  // 20 seconds.
  for (int i = 0; i < 40 && (StateOf(held.id) != "delivered:" || StateOf(stuck.id) != "delivered:"); ++i) {
    ASSERT_NO_FATAL_FAILURE(stream_for(500ms));
  }
  EXPECT_EQ(StateOf(held.id), "delivered:");
  EXPECT_EQ(StateOf(stuck.id), "delivered:");
}

TEST_F(WorkerTest, AReadReceiptMarksTheRowAndIsPublished) {
  StartWorker();
  OutboundDelivery d = Row("A", "k");
  ASSERT_THAT(outbox_->Insert(ctx_, d), IsOk());
  // The receipt is matched by channel and provider message id, so the send has to be recorded
  // before the receipt is published. "m1" is the id the recording channel gave its first message.
  ASSERT_TRUE(Eventually([&] { return StateOf(d.id) == "delivered:"; }, 30s));
  bus_.Publish(ctx_, events::Event{.type = events::kMessageRead,
                                   .payload = events::MessageReadPayload{
                                       .provider_msg_id = "m1", .channel_name = "A", .read_at = "2025-01-01T00:00:00Z"}});
  ASSERT_TRUE(Eventually([&] { return !Events(events::kDeliveryRead).empty(); }, 30s));
  // Copied, not bound by reference: Events returns a temporary vector that is gone at the end of
  // this statement.
  const auto p = std::get<events::DeliveryReadPayload>(Events(events::kDeliveryRead)[0].payload);
  EXPECT_EQ(p.delivery_id, d.id);
  EXPECT_EQ(p.read_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(Value("SELECT (read_at IS NOT NULL)::text FROM notification_outbox WHERE id = '" + d.id + "'"), "true");
}

}  // namespace
}  // namespace ostrel::delivery::worker
