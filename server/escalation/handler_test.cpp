// The escalation handler, store, waiter, resolver, listener and expirer on a
// real PostgreSQL.

#include "server/escalation/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/channel/registry.h"
#include "server/db/pg_fixture_test.h"
#include "server/db/pool.h"
#include "server/escalation/adapter.h"
#include "server/escalation/listener.h"
#include "server/escalation/recording_channel_test.h"
#include "server/escalation/resolver.h"
#include "server/events/bus.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/pg.h"

namespace ostrel::escalation {
namespace {

using namespace std::chrono_literals;
using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::Eventually;
using ::ostrel::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Writes the paused status the way the run store does.
class SqlRuns final : public RunPauser {
 public:
  explicit SqlRuns(const ::ostrel::testing::PgDatabase* db) : db_(db) {}
  // Sets the status whatever it was before, so a test that wants a finished run must write that
  // status after raising the request.
  void MarkPaused(std::string_view run_id) override {
    (void)db_->Exec("UPDATE runs SET status = 'paused_escalation' WHERE run_id = '" + std::string(run_id) + "'");
  }

 private:
  const ::ostrel::testing::PgDatabase* db_;
};

// Passes every call to another store; a test overrides what it changes.
class ForwardingStore : public Store {
 public:
  // Holds a reference, so the wrapped store must outlive the wrapper. Derived test stores inherit
  // this constructor and override only the reads they want to distort.
  explicit ForwardingStore(Store& inner) : inner_(inner) {}
  Status Create(const Context& c, const Escalation& e) override { return inner_.Create(c, e); }
  Result<std::vector<std::string>> ExpireStale(const Context& c) override { return inner_.ExpireStale(c); }
  Result<Escalation> Get(const Context& c, std::string_view id) override { return inner_.Get(c, id); }
  Result<Escalation> GetByRunID(const Context& c, std::string_view r) override { return inner_.GetByRunID(c, r); }
  Result<std::vector<Escalation>> ListAll(const Context& c) override { return inner_.ListAll(c); }
  Result<std::vector<Escalation>> ListBySession(const Context& c, std::string_view s) override {
    return inner_.ListBySession(c, s);
  }
  Result<std::vector<Escalation>> ListPending(const Context& c) override { return inner_.ListPending(c); }
  Status Resolve(const Context& c, const Resolution& r) override { return inner_.Resolve(c, r); }
  Status UpdateNotifyMessageID(const Context& c, std::string_view i, std::string_view m) override {
    return inner_.UpdateNotifyMessageID(c, i, m);
  }
  Result<bool> ResumeRun(const Context& c, std::string_view id) override { return inner_.ResumeRun(c, id); }
  Result<int64_t> DeleteDecidedBefore(const Context& c, std::chrono::nanoseconds age) override {
    return inner_.DeleteDecidedBefore(c, age);
  }

 private:
  Store& inner_;
};

// Joins real store, waiter, notifier and bus to one recording channel, "telegram:main", whose
// owner is chat 100. Tests raise requests through handler_, then look at four places: the returned
// record, the database row, the events in sub_ and the messages in channel_. Edits and repeated
// notices run on worker threads, so tests wait for them with Eventually.
class EscalationTest : public db::PreparedPgTest {
 protected:
  void SetUp() override {
    PreparedPgTest::SetUp();
    // A skip or fatal failure in the base class only returns from its own SetUp, so it has to be
    // checked before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Requests can be raised only for runs that exist, so two are at hand; tests that need more
    // insert their own.
    ASSERT_THAT(db().Exec("INSERT INTO runs (run_id, status) VALUES ('r1', 'running'), ('r2', 'running')"), IsOk());
    store_ = std::make_unique<PostgresStore>(*pool_);
    runs_ = std::make_unique<SqlRuns>(&db());
    ASSERT_THAT(registry_.Register(channel_), IsOk());
    // Subscribed before the first request is raised, so that its creation event is among those
    // Drain returns.
    sub_ = bus_.Subscribe({events::kEscalationCreated, events::kEscalationResolved, events::kEscalationExpired});
    handler_ = MakeHandler(5min);
  }
  void TearDown() override {
    // The handler goes first: its destructor waits for queued edits, and those calls can still use
    // the store and the notifier. The store goes before the base class tears down what it is built
    // on.
    handler_.reset();
    store_.reset();
    PreparedPgTest::TearDown();
  }

  // `lifetime` overwrites the default_timeout of `options`, so passing that field has no effect.
  // Handlers made here share waiter_, bus_ and notifier_, which lets one handler expire a request
  // that another raised and wake the wait begun on the first. A custom store must outlive the
  // handler made over it.
  std::unique_ptr<Handler> MakeHandler(std::chrono::nanoseconds lifetime, Store* store = nullptr,
                                       Handler::Options options = {}) {
    options.default_timeout = lifetime;
    return std::make_unique<Handler>(
        Handler::Deps{.store = store != nullptr ? *store : *store_,
                      .waiter = waiter_,
                      .runs = *runs_,
                      .notices = &notifier_,
                      .owner = [this](const Context&, std::string_view channel) { return OwnerOf(channel); },
                      .bus = &bus_,
                      .logger = log::Default()},
        options);
  }
  // Reads the map at the time of the call, so a test can add an owner after the handler was built.
  // An unknown channel gives an empty recipient, as an account without an owner does.
  std::string OwnerOf(std::string_view channel) const {
    auto it = owners_.find(std::string(channel));
    return it == owners_.end() ? std::string() : it->second;
  }

  // The sender 777 differs from the owner 100 on purpose: a notice sent to the wrong one of the
  // two shows up at once. Tests vary the run and the call id, since a pending request blocks
  // another with the same pair.
  static EscalateRequest Request(std::string run = "r1", std::string call = "c1") {
    return EscalateRequest{.run_id = std::move(run),
                           .session_id = "s1",
                           .tool_name = "exec",
                           .tool_call_id = std::move(call),
                           .args_summary = R"({"cmd":"ls"})",
                           .risk_level = "critical",
                           .reason = "runs a command",
                           .confidence = 0.85,
                           .channel_name = "telegram:main",
                           .recipient_id = "777",  // the run's sender, an operator
                           .persona_tier = "operator",
                           .persona_id = "p-op"};
  }
  // A failure is reported without ending the test; the caller then gets an empty record, whose id
  // matches no row.
  Escalation Raise(const EscalateRequest& r = Request()) {
    Result<Escalation> e = handler_->Escalate(ctx_, r);
    EXPECT_TRUE(e.has_value()) << e.error().message();
    return e.value_or(Escalation{});
  }
  std::string Column(const std::string& sql) {
    auto v = db().QueryValue(sql);
    EXPECT_TRUE(v.has_value()) << v.error().message();
    // A NULL column becomes the text "<null>", so that it cannot be mistaken for an empty string
    // in a comparison.
    return v && *v ? **v : "<null>";
  }
  std::string RunStatus(const std::string& run = "r1") {
    return Column("SELECT status FROM runs WHERE run_id = '" + run + "'");
  }
  // Takes what has arrived and does not wait. Tests call it after raising a request to drop the
  // creation event, so that the next Drain shows only what followed.
  std::vector<events::Event> Drain() {
    std::vector<events::Event> out;
    while (std::optional<events::Event> e = sub_->TryReceive()) out.push_back(std::move(*e));
    return out;
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<PostgresStore> store_;
  std::unique_ptr<SqlRuns> runs_;
  Waiter waiter_;
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>("telegram:main");
  channel::Registry registry_{log::Default()};
  Notifier notifier_{registry_, log::Default()};
  std::map<std::string, std::string> owners_{{"telegram:main", "100"}};
  events::Bus bus_;
  std::optional<events::Subscription> sub_;
  // Declared last and therefore destroyed first, ahead of the waiter, notifier and bus it refers
  // to, even when TearDown did not get to reset it.
  std::unique_ptr<Handler> handler_;
};

TEST_F(EscalationTest, EscalatePausesTheRunAndNotifiesTheOwner) {
  const Escalation e = Raise();
  // The id is 32 lower-case hexadecimal digits, so it can be put into the SQL of these tests
  // without quoting trouble.
  EXPECT_EQ(e.id.size(), 32u);
  EXPECT_EQ(e.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(e.recipient_id, "100") << "the owner's chat, not the sender's";
  EXPECT_EQ(e.notify_message_id, "m1");
  // Exact equality holds because both times come from one reading of the clock.
  EXPECT_EQ(e.expires_at - e.created_at, 5min);
  EXPECT_EQ(RunStatus(), "paused_escalation");

  ASSERT_EQ(channel_->sent().size(), 1u);
  EXPECT_EQ(channel_->sent()[0].recipient, "100");
  EXPECT_THAT(channel_->sent()[0].message.body, HasSubstr("<b>Sender:</b> operator (p-op)"));
  EXPECT_THAT(channel_->sent()[0].message.body, HasSubstr("Expires in 5m0s"));

  Result<Escalation> stored = store_->Get(ctx_, e.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->notify_message_id, "m1");
  EXPECT_EQ(stored->recipient_id, "100");
  // The persona reaches the notice and the event from the record in memory. A record read back
  // from the store lacks it, which is why a retry has to keep the request as it was raised.
  EXPECT_EQ(stored->persona_tier, "") << "persona fields are not stored";
  EXPECT_NE(stored->confidence, 0.85) << "single precision";
  // The column holds a 4-byte float: 0.85 comes back as the nearest such value, about 0.850000024,
  // which differs from the double 0.85.
  EXPECT_EQ(stored->confidence, static_cast<double>(0.85f));

  std::vector<events::Event> got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, events::kEscalationCreated);
  EXPECT_EQ(got[0].run_id, "r1");
  const auto& p = std::get<events::EscalationCreatedPayload>(got[0].payload);
  EXPECT_EQ(p.escalation_id, e.id);
  EXPECT_EQ(p.persona_tier, "operator");
  // The event is built from the record in memory, so its confidence has not been through the
  // column and is still the exact double.
  EXPECT_EQ(p.confidence, 0.85);
}

TEST_F(EscalationTest, ARequestWithoutOwnerIsDecidedInTheUI) {
  EscalateRequest web = Request();
  // "web" has no entry in owners_, so the look-up gives an empty recipient and the channel records
  // no message.
  web.channel_name = "web";
  web.recipient_id = "";
  const Escalation e = Raise(web);
  EXPECT_EQ(e.recipient_id, "");
  EXPECT_EQ(e.notify_message_id, "");
  EXPECT_TRUE(channel_->sent().empty());

  channel_->FailSends();
  // Run r1 already has a pending request with call id c1; the id c2 keeps this one from being
  // refused as a duplicate.
  const Escalation failed_notice = Raise(Request("r1", "c2"));
  EXPECT_FALSE(failed_notice.id.empty()) << "a failed notice does not fail the request";
  EXPECT_EQ(failed_notice.notify_message_id, "");
}

TEST_F(EscalationTest, CreationFailuresLeaveNothing) {
  Raise();
  Result<Escalation> dup = handler_->Escalate(ctx_, Request());
  ASSERT_FALSE(dup.has_value()) << "a second pending request for one call";
  EXPECT_THAT(dup.error().message(), StartsWith("create escalation: "));
  // The run does not exist, so the store refuses the row. The prefix is the same as for the
  // duplicate, as both fail in the same step.
  Result<Escalation> unknown_run = handler_->Escalate(ctx_, Request("nope", "c1"));
  ASSERT_FALSE(unknown_run.has_value());
  EXPECT_THAT(unknown_run.error().message(), StartsWith("create escalation: "));
  // Only the request raised first is there: neither refused attempt left a row.
  EXPECT_EQ(Column("SELECT count(*) FROM escalations"), "1");

  // Without a call id there is nothing to be unique on.
  Raise(Request("r2", ""));
  Raise(Request("r2", ""));
  EXPECT_EQ(Column("SELECT count(*) FROM escalations WHERE run_id = 'r2'"), "2");
}

TEST_F(EscalationTest, ResolveRecordsWakesAndEdits) {
  const Escalation e = Raise();
  Drain();
  // A timeout of 0s makes the handler use its default, 5 minutes here, so the wait cannot end by
  // itself within the test.
  auto waited = std::async(std::launch::async, [&] { return handler_->WaitForResolution(ctx_, e.id, 0s); });
  // Resolving only after the wait has registered makes sure that a blocked wait is tested, not one
  // that finds the decision at its first read.
  ASSERT_TRUE(Eventually([&] { return waiter_.RegisteredForTest() == 1; }));

  Result<Escalation> r = handler_->Resolve(ctx_, e.id, "approved", "ui", "fine");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, "approved");
  EXPECT_EQ(r->resolved_by, "ui");
  EXPECT_EQ(r->resolution_reason, "fine");
  EXPECT_TRUE(r->resolved_at.has_value());

  ASSERT_EQ(waited.wait_for(20s), std::future_status::ready);
  Result<bool> approved = waited.get();
  ASSERT_TRUE(approved.has_value()) << approved.error().message();
  EXPECT_TRUE(*approved);
  // Checked after the wait has returned, because setting the run back is the work of
  // WaitForResolution, not of Resolve.
  EXPECT_EQ(RunStatus(), "running") << "the run goes on";
  EXPECT_EQ(waiter_.RegisteredForTest(), 0u);

  std::vector<events::Event> got = Drain();
  // The creation event was drained earlier, so the one event left must be the decision.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, events::kEscalationResolved);
  EXPECT_EQ(std::get<events::EscalationResolvedPayload>(got[0].payload).decision, "approved");
  // The first message is the notice and the second its edit, which a lane sends after Resolve has
  // returned; hence the polling.
  ASSERT_TRUE(Eventually([&] { return channel_->sent().size() == 2; }));
  EXPECT_EQ(channel_->sent()[1].message.edit_id, "m1");
  EXPECT_THAT(channel_->sent()[1].message.body, StartsWith("<b>[+] Approved</b> by ui"));
}

// The owner's platform hangs: a decision is answered once it is stored and
// the run woken, and the notice's edit waits on its own.
TEST_F(EscalationTest, ADecisionIsAnsweredWithoutWaitingForTheNoticeEdit) {
  const Escalation e = Raise();
  // Held only after Raise, since the first notice goes out on the caller's thread and would block
  // the test here.
  channel_->HoldSends();
  auto decided = std::async(std::launch::async, [&] { return handler_->Resolve(ctx_, e.id, "denied", "ui", ""); });
  const bool answered = decided.wait_for(10s) == std::future_status::ready;
  // An expectation rather than an assertion: returning here would skip ReleaseSends, and the
  // destructor of the future would then wait for a thread that might be stuck on the held send.
  EXPECT_TRUE(answered) << "the decision waited for the edit";
  EXPECT_TRUE(Eventually([&] { return channel_->held() == 1; })) << "the edit is on its way";
  channel_->ReleaseSends();
  ASSERT_EQ(decided.wait_for(20s), std::future_status::ready);
  Result<Escalation> r = decided.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, "denied");
  EXPECT_TRUE(Eventually([&] { return channel_->sent().size() == 2; }));
}

TEST_F(EscalationTest, ResolveRefusals) {
  const Escalation e = Raise();
  // The decision is compared exactly: a different case, a shortened form and an empty string are
  // refused before the store is asked, so the request stays pending for the steps below.
  for (std::string_view bad : {"Approved", "approve", ""}) {
    Result<Escalation> r = handler_->Resolve(ctx_, e.id, bad, "ui", "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "invalid decision \"" + std::string(bad) + "\": must be \"approved\" or \"denied\"");
  }
  EXPECT_THAT(handler_->Resolve(ctx_, "missing", "approved", "ui", ""), ErrorIs(kErrNotFound));

  ASSERT_TRUE(handler_->Resolve(ctx_, e.id, "denied", "ui", "").has_value());
  Drain();
  // The edit of the first decision must have arrived before the messages are counted; arriving
  // later, it would look like a second edit caused by the refused decision.
  ASSERT_TRUE(Eventually([&] { return channel_->sent().size() == 2; })) << "the notice and its edit";
  const size_t sent = channel_->sent().size();
  Result<Escalation> again = handler_->Resolve(ctx_, e.id, "approved", "ui", "");
  ASSERT_THAT(again, ErrorIs(kErrAlreadyResolved));
  // The error carries the stored record, so a caller can show the decision that counted instead of
  // the one it asked for.
  const AlreadyResolved* current = again.error().As<AlreadyResolved>();
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->current.status, "denied");
  EXPECT_TRUE(Drain().empty()) << "no second event";
  EXPECT_EQ(channel_->sent().size(), sent) << "no second edit";
}

TEST_F(EscalationTest, OfTwoRacingResolvesOneWins) {
  const Escalation e = Raise();
  // Atomic because four threads count into them at once. Anything other than a win or an "already
  // resolved" is counted nowhere and shows as a wrong total.
  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> threads;
  for (const char* decision : {"approved", "denied", "approved", "denied"}) {
    threads.emplace_back([&, decision] {
      Result<Escalation> r = handler_->Resolve(ctx_, e.id, decision, "ui", "");
      if (r) ++won;
      if (!r && Is(r.error(), kErrAlreadyResolved)) ++lost;
    });
  }
  for (auto& t : threads) t.join();
  // The store settles the race: whichever decision comes first wins, and the three others find the
  // row no longer pending.
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), 3);
}

TEST_F(EscalationTest, WaitEndings) {
  // Decided before the wait: the first read answers.
  const Escalation decided = Raise(Request("r1", "c1"));
  ASSERT_TRUE(handler_->Resolve(ctx_, decided.id, "denied", "ui", "").has_value());
  Result<bool> denied = handler_->WaitForResolution(ctx_, decided.id, 10s);
  ASSERT_TRUE(denied.has_value());
  EXPECT_FALSE(*denied);
  EXPECT_EQ(waiter_.RegisteredForTest(), 0u) << "a wait that found a decision leaves nothing behind";

  // Timed out while pending: the context's error, and the run goes on.
  const Escalation pending = Raise(Request("r1", "c2"));
  // The wait of 50 ms is far shorter than the request's lifetime of 5 minutes, so it ends with the
  // request still pending.
  Result<bool> timed_out = handler_->WaitForResolution(ctx_, pending.id, 50ms);
  EXPECT_THAT(timed_out, ErrorIs(kErrDeadlineExceeded));
  EXPECT_EQ(waiter_.RegisteredForTest(), 0u);
  // Setting the run back does not depend on a decision: the wait is over, and the request that
  // timed out does not itself hold the run.
  EXPECT_EQ(RunStatus(), "running");

  // Unknown id: the read's error.
  EXPECT_THAT(handler_->WaitForResolution(ctx_, "missing", 10s), ErrorIs(kErrNotFound));
}

TEST_F(EscalationTest, ClosingTheWaiterEndsWaitsThatCannotEndOtherwise) {
  const Escalation e = Raise();
  // No deadline, no cancellation: only a decision or Close ends this wait.
  auto waited = std::async(std::launch::async, [&] { return waiter_.Wait(ctx_, *store_, e.id, 0s); });
  ASSERT_TRUE(Eventually([&] { return waiter_.RegisteredForTest() == 1; }));
  waiter_.Close();
  ASSERT_EQ(waited.wait_for(20s), std::future_status::ready);
  EXPECT_THAT(waited.get(), ErrorIs(kErrWaiterClosed));
  // The closed state lasts: a wait begun after Close fails too, and the handler still sets the run
  // back to running.
  EXPECT_THAT(handler_->WaitForResolution(ctx_, e.id, 0s), ErrorIs(kErrWaiterClosed));
  EXPECT_EQ(RunStatus(), "running");
}

TEST_F(EscalationTest, TheRunStaysPausedWhileAnotherRequestIsPending) {
  const Escalation first = Raise(Request("r1", "c1"));
  const Escalation second = Raise(Request("r1", "c2"));
  ASSERT_TRUE(handler_->Resolve(ctx_, first.id, "approved", "ui", "").has_value());
  ASSERT_TRUE(handler_->WaitForResolution(ctx_, first.id, 10s).has_value());
  // The first request is approved and its wait is over, yet the second is pending, so the attempt
  // to resume leaves the run as it is.
  EXPECT_EQ(RunStatus(), "paused_escalation");
  ASSERT_TRUE(handler_->Resolve(ctx_, second.id, "approved", "ui", "").has_value());
  ASSERT_TRUE(handler_->WaitForResolution(ctx_, second.id, 10s).has_value());
  EXPECT_EQ(RunStatus(), "running");

  // A run that finished meanwhile keeps its outcome, and the decision is
  // refused as expired.
  const Escalation third = Raise(Request("r1", "c3"));
  // Written after Raise, which had marked the run as paused; the other way round the outcome would
  // have been overwritten.
  ASSERT_THAT(db().Exec("UPDATE runs SET status = 'completed' WHERE run_id = 'r1'"), IsOk());
  EXPECT_THAT(handler_->Resolve(ctx_, third.id, "approved", "ui", ""), ErrorIs(kErrExpired));
  // The refused decision has already expired the request, so this wait finds an ended record at
  // once and returns without an error.
  ASSERT_TRUE(handler_->WaitForResolution(ctx_, third.id, 10s).has_value());
  EXPECT_EQ(RunStatus(), "completed");
}

TEST_F(EscalationTest, OneSignalWakesEveryWaiter) {
  const Escalation e = Raise();
  std::vector<std::future<Result<Escalation>>> waits;
  for (int i = 0; i < 3; ++i) {
    waits.push_back(std::async(std::launch::async, [&] { return waiter_.Wait(ctx_, *store_, e.id, 0s); }));
  }
  // Three blocked callers share one registration; it goes with the signal.
  ASSERT_TRUE(Eventually([&] { return waiter_.RegisteredForTest() == 1; }));
  // Goes to the store directly, past the handler, so the row changes without a signal and the test
  // decides when to send one.
  ASSERT_THAT(store_->Resolve(ctx_, Resolution{.escalation_id = e.id, .decision = "approved", .resolved_by = "x"}),
              IsOk());
  // The waiters may still be reading; a signal now wakes those that block.
  ASSERT_TRUE(Eventually([&] {
    // Repeating the signal is harmless: a waiter that has already returned is not affected, and
    // one that had not blocked yet gets another chance.
    waiter_.Signal(e.id);
    return std::all_of(waits.begin(), waits.end(),
                       [](auto& w) { return w.wait_for(0s) == std::future_status::ready; });
  }));
  for (auto& w : waits) {
    Result<Escalation> r = w.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, "approved");
  }
  EXPECT_EQ(waiter_.RegisteredForTest(), 0u);
}

TEST_F(EscalationTest, ADecisionAtTheMomentOfTimeoutCounts) {
  // The decision lands without a signal, so only the re-read after the
  // timeout can see it.
  const Escalation e = Raise();
  ASSERT_THAT(store_->Resolve(ctx_, Resolution{.escalation_id = e.id, .decision = "approved", .resolved_by = "x"}),
              IsOk());
  class LateStore final : public ForwardingStore {
   public:
    using ForwardingStore::ForwardingStore;
    // The first read still sees the request pending.
    Result<Escalation> Get(const Context& c, std::string_view id) override {
      Result<Escalation> e = ForwardingStore::Get(c, id);
      // Only the first read is altered. The waiter therefore blocks, hears no signal for 30 ms and
      // reads once more; that second read shows "approved", which must win over the timeout.
      if (e && reads_++ == 0) e->status = "pending";
      return e;
    }

   private:
    int reads_ = 0;
  } late(*store_);
  Result<Escalation> r = waiter_.Wait(ctx_, late, e.id, 30ms);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, "approved");
}

TEST_F(EscalationTest, ANotifyFromAnotherConnectionWakesTheWaiter) {
  auto [listen_ctx, stop] = WithCancel(ctx_);
  // The listener gets its own copy of the context, which the call to stop at the end of the test
  // cancels. The thread object joins when it is destroyed.
  std::jthread listener([&, c = listen_ctx] { StartListener(c, *pool_, waiter_, log::Default()); });
  const Escalation e = Raise();
  auto waited = std::async(std::launch::async, [&] { return handler_->WaitForResolution(ctx_, e.id, 0s); });
  ASSERT_TRUE(Eventually([&] { return waiter_.RegisteredForTest() == 1; }));
  // The listener may not be listening yet; the UPDATE repeats until a
  // notification lands (only the first one changes the row and notifies).
  ASSERT_TRUE(Eventually([&] {
    (void)db().Exec("UPDATE escalations SET status = 'pending' WHERE id = '" + e.id + "'");
    (void)db().Exec("UPDATE escalations SET status = 'approved' WHERE id = '" + e.id + "'");
    return waited.wait_for(200ms) == std::future_status::ready;
  }));
  Result<bool> approved = waited.get();
  ASSERT_TRUE(approved.has_value()) << approved.error().message();
  EXPECT_TRUE(*approved);
  stop();
}

TEST_F(EscalationTest, TheExpirerExpiresOverdueRequests) {
  handler_ = MakeHandler(1ms);
  // Raised through handler_ but expired through another handler further down. The waiter they
  // share carries the wake-up from one to the other, and the database row carries the state.
  const Escalation e = Raise();
  Drain();
  // The expirer reads the row for its event slowly; the event still carries
  // the run and the tool, and the waiting run is woken.
  class SlowLookups final : public ForwardingStore {
   public:
    using ForwardingStore::ForwardingStore;
    Result<Escalation> Get(const Context& c, std::string_view id) override {
      std::this_thread::sleep_for(200ms);
      return ForwardingStore::Get(c, id);
    }
  } slow(*store_);
  // Declared after the slow store and so destroyed before it, which keeps the store alive for any
  // edit the handler still waits for.
  std::unique_ptr<Handler> over_slow = MakeHandler(1ms, &slow);
  auto [expire_ctx, stop] = WithCancel(ctx_);
  std::jthread expirer([&, c = expire_ctx] { StartExpirer(c, *over_slow, 20ms, log::Default()); });
  // The wait allows 60 s although the request lives for 1 ms, so it is the expirer that ends it
  // and not the wait's own timeout.
  Result<bool> approved = handler_->WaitForResolution(ctx_, e.id, 60s);
  ASSERT_TRUE(approved.has_value()) << approved.error().message();
  EXPECT_FALSE(*approved) << "an expired request is no approval, and no error";
  Result<events::Event> expired = sub_->Receive(ctx_);
  // The edit follows the event on a worker thread, so it is awaited before the expirer is stopped
  // and the messages are examined.
  ASSERT_TRUE(Eventually([&] { return channel_->sent().size() == 2u; }));
  stop();
  expirer.join();

  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(expired->type, events::kEscalationExpired);
  EXPECT_EQ(expired->run_id, "r1");
  EXPECT_EQ(std::get<events::EscalationExpiredPayload>(expired->payload).tool_name, "exec");
  Result<Escalation> stored = store_->Get(ctx_, e.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, "expired");
  EXPECT_EQ(stored->resolved_by, "");
  EXPECT_EQ(Column("SELECT status FROM escalations WHERE id = '" + e.id + "'"), "expired") << "stored so too";
  EXPECT_EQ(channel_->sent()[1].message.edit_id, "m1");
  EXPECT_THAT(channel_->sent()[1].message.body, StartsWith("<b>[!] Expired</b>")) << "the buttons go";
  // Refused as already resolved, not as expired: that second error belongs to the decision which
  // itself finds a pending request too late.
  EXPECT_THAT(handler_->Resolve(ctx_, e.id, "approved", "ui", ""), ErrorIs(kErrAlreadyResolved));
}

// A server that stopped while its runs waited leaves their requests pending;
// once the next start has ended those runs, the expirer's pass expires the
// requests at once, wakes nobody's run and edits their notices. A request of
// a run that still waits stays.
TEST_F(EscalationTest, RequestsOfEndedRunsExpire) {
  const Escalation orphan = Raise(Request("r1"));
  const Escalation waiting = Raise(Request("r2"));
  Drain();
  ASSERT_THAT(db().Exec("UPDATE runs SET status = 'failed' WHERE run_id = 'r1'"), IsOk());
  Result<std::vector<std::string>> expired = handler_->ExpireStale(ctx_);
  ASSERT_TRUE(expired.has_value()) << expired.error().message();
  // Both requests have minutes left, so r1's is expired solely because its run has ended, and r2's
  // stays pending.
  EXPECT_EQ(*expired, std::vector<std::string>{orphan.id});
  EXPECT_EQ(Column("SELECT status FROM escalations WHERE id = '" + orphan.id + "'"), "expired");
  EXPECT_EQ(Column("SELECT status FROM escalations WHERE id = '" + waiting.id + "'"), "pending");
  std::vector<events::Event> got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, events::kEscalationExpired);
  EXPECT_EQ(got[0].run_id, "r1");
  ASSERT_EQ(channel_->sent().size(), 3u);
  EXPECT_EQ(channel_->sent()[2].message.edit_id, orphan.notify_message_id);
  EXPECT_THAT(channel_->sent()[2].message.body, StartsWith("<b>[!] Expired</b>"));
  EXPECT_EQ(RunStatus("r1"), "failed") << "the run's outcome stays";
}

// The main account's platform hangs: the other account's expired request
// still wakes its run and has its notice edited, and its failed notice is
// still sent again, while the main account's edit and notice wait.
TEST_F(EscalationTest, AHangingPlatformHoldsBackNoOtherAccountsExpiriesOrNotices) {
  // A second account gives the handler a second lane. The test holds one lane's platform and
  // checks that the other moves on.
  auto other = std::make_shared<RecordingChannel>("telegram:other");
  ASSERT_THAT(registry_.Register(other), IsOk());
  owners_["telegram:other"] = "200";
  ASSERT_THAT(db().Exec("INSERT INTO runs (run_id, status) VALUES ('r3', 'running'), ('r4', 'running')"), IsOk());
  auto on = [](std::string run, std::string channel) {
    // Both requests may use the call id c1, because uniqueness counts per run.
    EscalateRequest r = Request(std::move(run));
    r.channel_name = std::move(channel);
    return r;
  };

  handler_ = MakeHandler(1ms);
  Raise(on("r1", "telegram:main"));
  const Escalation expiring = Raise(on("r2", "telegram:other"));
  std::this_thread::sleep_for(5ms);  // past both requests' lifetime
  channel_->HoldSends();
  std::jthread expirer([&] { (void)handler_->ExpireStale(ctx_); });
  // Returns although the main account's platform is held, because ExpireStale wakes the runs
  // before it queues an edit and queuing does not wait for the platform.
  Result<bool> woken = handler_->WaitForResolution(ctx_, expiring.id, 10s);
  ASSERT_TRUE(woken.has_value()) << woken.error().message();
  EXPECT_FALSE(*woken);
  // Two messages on the other account: the notice from Raise and its edit after the expiry.
  EXPECT_TRUE(Eventually([&] { return other->sent().size() == 2; }, 10s)) << "the other account's edit";
  EXPECT_EQ(other->sent().back().message.edit_id, expiring.notify_message_id);
  EXPECT_EQ(channel_->held(), 1);
  channel_->ReleaseSends();
  expirer.join();

  // Assigning the new handler destroys the old one, which waits for its lanes. The failures set
  // below are therefore used up by the new handler's sends and not by a leftover edit.
  handler_ = MakeHandler(5min, nullptr, Handler::Options{.notice_retry = 1ms});
  // One failure per account is used up by the first notice in each Raise, leaving both requests
  // with a retry due after 1 ms.
  channel_->FailNextSends(1);
  other->FailNextSends(1);
  Raise(on("r3", "telegram:main"));
  Raise(on("r4", "telegram:other"));
  std::this_thread::sleep_for(5ms);  // past the retry pause
  channel_->HoldSends();
  std::jthread retrier([&] { handler_->RetryNotices(ctx_); });
  // The third message is the retried notice: the failed send was not recorded, so the count goes
  // from 2 to 3.
  EXPECT_TRUE(Eventually([&] { return other->sent().size() == 3; }, 10s)) << "the other account's notice";
  channel_->ReleaseSends();
}

// A notice that fails is sent again on the expirer's passes, after the
// retry pause and then twice as long, up to the number of sends; until one
// gets through the failure is there for the UI to show.
TEST_F(EscalationTest, FailedNoticesAreRetried) {
  handler_ = MakeHandler(5min, nullptr, Handler::Options{.notice_sends = 3, .notice_retry = 300ms});
  // Two failures against three sends: the notice from Raise and the first retry fail, and the
  // second retry gets through.
  channel_->FailNextSends(2);
  const Escalation e = Raise();
  EXPECT_EQ(e.notify_message_id, "");
  EXPECT_EQ(handler_->NoticeFailure(e.id), "platform unavailable");
  // Called right after the first failure, while its retry lies 300 ms ahead, so no entry is due.
  handler_->RetryNotices(ctx_);
  EXPECT_EQ(channel_->failed(), 1) << "not before its pause";
  ASSERT_TRUE(Eventually([&] {
    // Stands in for the expirer's passes. Calls before the retry is due do nothing, and once it is
    // queued its planned time is cleared, so frequent polling does not send it more often.
    handler_->RetryNotices(ctx_);
    return channel_->failed() == 2;
  }));
  EXPECT_EQ(handler_->NoticeFailure(e.id), "platform unavailable");
  const auto second = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] {
    handler_->RetryNotices(ctx_);
    return channel_->sent().size() == 1;
  }));
  // The second pause is 2 x 300 = 600 ms. The clock was read only after polling had seen the
  // second failure, a little late, so the bound leaves 50 ms of room.
  EXPECT_GE(std::chrono::steady_clock::now() - second, 550ms) << "the second pause is twice the first";
  EXPECT_EQ(handler_->NoticeFailure(e.id), "");
  EXPECT_EQ(Column("SELECT notify_msg_id FROM escalations WHERE id = '" + e.id + "'"), "m1");
  EXPECT_EQ(channel_->sent()[0].message.inline_ui->buttons.size(), 2u) << "the same request, buttons and all";
  EXPECT_THAT(channel_->sent()[0].message.body, HasSubstr("<b>Sender:</b> operator")) << "as it was raised";

  // A notice that never gets through stops after the last send; its failure
  // stays shown until the request is decided.
  handler_ = MakeHandler(5min, nullptr, Handler::Options{.notice_sends = 2, .notice_retry = 1ms});
  channel_->FailNextSends(100);
  const Escalation never = Raise(Request("r2"));
  ASSERT_TRUE(Eventually([&] {
    handler_->RetryNotices(ctx_);
    // The channel's counter goes on from the 2 failures above: the notice from Raise makes it 3
    // and the single retry 4.
    return channel_->failed() == 4;
  }));
  std::this_thread::sleep_for(50ms);
  handler_->RetryNotices(ctx_);
  // After the second of two sends no further time is planned, so a pass long after the 1 ms pause
  // finds nothing due.
  EXPECT_EQ(channel_->failed(), 4) << "two sends in all";
  EXPECT_EQ(handler_->NoticeFailure(never.id), "platform unavailable");
  ASSERT_TRUE(handler_->Resolve(ctx_, never.id, "denied", "ui", "").has_value());
  // A decision clears the failure at once, even though the notice never reached the owner.
  EXPECT_EQ(handler_->NoticeFailure(never.id), "");
}

TEST_F(EscalationTest, ListsAndTheirOrder) {
  // Writes 210 rows in one statement, each a minute newer than the one before. Even numbers belong
  // to s1, which makes 105, and multiples of 3 are pending, which makes 70; x210 is the newest
  // row.
  ASSERT_THAT(db().Exec("INSERT INTO escalations (id, run_id, session_id, tool_name, reason, status, created_at, "
                        "expires_at) SELECT 'x' || g, 'r1', CASE WHEN g % 2 = 0 THEN 's1' ELSE 's2' END, 't', '', "
                        "CASE WHEN g % 3 = 0 THEN 'pending' ELSE 'denied' END, "
                        "TIMESTAMPTZ '2026-01-01' + g * INTERVAL '1 minute', NOW() + INTERVAL '1 hour' "
                        "FROM generate_series(1, 210) g"),
              IsOk());
  Result<std::vector<Escalation>> all = store_->ListAll(ctx_);
  ASSERT_TRUE(all.has_value());
  // Of the 210 rows the full list gives 200, starting with the newest, so the ten oldest fall off.
  ASSERT_EQ(all->size(), 200u);
  EXPECT_EQ(all->front().id, "x210");

  Result<std::vector<Escalation>> pending = store_->ListPending(ctx_);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->size(), 70u);
  // The pending list runs the other way: its first entry is x3, the lowest multiple of 3.
  EXPECT_EQ(pending->front().id, "x3") << "oldest first";

  Result<std::vector<Escalation>> session = store_->ListBySession(ctx_, "s1");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->size(), 105u) << "no limit";
  EXPECT_EQ(session->front().id, "x210");

  Result<Escalation> newest = store_->GetByRunID(ctx_, "r1");
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->id, "x210");
  // Run r2 exists but has no request, which is reported as not found and not as an empty record.
  EXPECT_THAT(store_->GetByRunID(ctx_, "r2"), ErrorIs(kErrNotFound));
}

// The adapter the runners hold, and the resolver of Telegram presses.
TEST_F(EscalationTest, LoopAdapterNeedsItsHandler) {
  LoopAdapter adapter;
  // Before SetHandler both calls answer with an error, so a runner that starts early gets a
  // refusal.
  EXPECT_THAT(adapter.Escalate(ctx_, Request()), ErrorIs(kErrNotInitialized));
  EXPECT_THAT(adapter.WaitForResolution(ctx_, "x", 1s), ErrorIs(kErrNotInitialized));
  adapter.SetHandler(handler_.get());
  // The adapter hands out just the id, while the handler returns the whole record.
  Result<std::string> id = adapter.Escalate(ctx_, Request());
  ASSERT_TRUE(id.has_value()) << id.error().message();
  // Decided before the wait starts, so the wait finds the answer at its first read and 1 s is
  // ample.
  ASSERT_TRUE(handler_->Resolve(ctx_, *id, "approved", "ui", "").has_value());
  Result<bool> approved = adapter.WaitForResolution(ctx_, *id, 1s);
  ASSERT_TRUE(approved.has_value());
  EXPECT_TRUE(*approved);
}

TEST_F(EscalationTest, OnlyTheOwnerDecidesByButton) {
  TelegramResolver resolver(handler_.get(), [this](const Context&, std::string_view a) { return OwnerOf(a); });
  // Makes 777 the owner of another account, so that the cases below include a real owner pressing
  // for a request that is not theirs.
  owners_["telegram:other"] = "777";
  const Escalation e = Raise();
  auto press = [&](std::string_view account, std::string decision, int64_t user) {
    return resolver.Resolve(ctx_, account, {.escalation_id = e.id, .decision = std::move(decision)}, user);
  };
  struct Refused {
    std::string name, account;
    int64_t user;
  };
  // All three press "approved" on the same request. A refusal is a normal answer with a text for
  // the person who pressed, not an error.
  for (const Refused& c : {Refused{"the operator who asked", "telegram:main", 777},
                           Refused{"the owner of another bot", "telegram:other", 777},
                           Refused{"somebody", "telegram:main", 5}}) {
    SCOPED_TRACE(c.name);
    Result<std::string> answer = press(c.account, "approved", c.user);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, kOnlyOwnerAnswer);
  }
  ASSERT_TRUE(store_->Get(ctx_, e.id).has_value());
  EXPECT_EQ(store_->Get(ctx_, e.id)->status, "pending") << "a refused press changes nothing";

  Result<std::string> denied = press("telegram:main", "denied", 100);
  ASSERT_TRUE(denied.has_value());
  EXPECT_EQ(*denied, "Denied");
  // The stored name is built from the platform and the user id, which tells a button press from a
  // decision made as "ui".
  EXPECT_EQ(store_->Get(ctx_, e.id)->resolved_by, "telegram:100");
  Result<std::string> late = press("telegram:main", "approved", 100);
  ASSERT_TRUE(late.has_value());
  // The second press asks for approval but the row already says "denied"; the answer is taken from
  // the record that comes with the refusal.
  EXPECT_EQ(*late, "Denied") << "the stored outcome, not the pressed one";

  EXPECT_THAT(press("telegram:main", "approved", 100).value_or(""), "Denied");
  EXPECT_FALSE(resolver.Resolve(ctx_, "telegram:main", {.escalation_id = "missing", .decision = "approved"}, 100)
                   .has_value());
  TelegramResolver unset(nullptr, {});
  EXPECT_THAT(unset.Resolve(ctx_, "telegram:main", {.escalation_id = e.id, .decision = "approved"}, 100),
              ErrorIs(kErrNotInitialized));
}

// Between expires_at and the expirer's next pass the run has given up, so a
// decision then must not count: it is refused and expires the request, and
// the press, the stored row, the event and the owner's message all say so.
TEST_F(EscalationTest, ADecisionAfterExpiryIsRefusedAsExpired) {
  // 300 ms leaves time to raise the request and begin the wait, and is still short enough for the
  // database clock to pass expires_at quickly.
  handler_ = MakeHandler(300ms);
  TelegramResolver resolver(handler_.get(), [this](const Context&, std::string_view a) { return OwnerOf(a); });
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> decide;
  };
  const Case cases[] = {
      {"button",
       [&](const std::string& id) {
         Result<std::string> answer =
             resolver.Resolve(ctx_, "telegram:main", {.escalation_id = id, .decision = "approved"}, 100);
         ASSERT_TRUE(answer.has_value()) << answer.error().message();
         EXPECT_EQ(*answer, "Expired");
       }},
      {"api",
       [&](const std::string& id) {
         Result<Escalation> r = handler_->Resolve(ctx_, id, "approved", "ui", "");
         EXPECT_THAT(r, ErrorIs(kErrExpired));
         // The error is touched only when there is one. The status is compared when a detail is
         // attached, which is the case whenever the stored record could be read.
         if (const AlreadyResolved* d = r ? nullptr : r.error().As<AlreadyResolved>()) {
           EXPECT_EQ(d->current.status, "expired");
         }
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own call id, c1 and then c2, on the same run.
    const Escalation e = Raise(Request("r1", "c" + std::to_string(++n)));
    Drain();
    const size_t sent_before = channel_->sent().size();
    // With 60 s to wait, a prompt end must come from the wake-up that the refused decision causes.
    auto waited = std::async(std::launch::async, [&] { return handler_->WaitForResolution(ctx_, e.id, 60s); });
    // Past expires_at, with no expirer running.
    ASSERT_TRUE(Eventually([&] { return Column("SELECT now() > expires_at FROM escalations WHERE id = '" + e.id +
                                               "'") == "t"; }));
    c.decide(e.id);

    // Nothing follows the slash because an expiry has no decider: the name given with the late
    // decision is not stored.
    EXPECT_EQ(Column("SELECT status || '/' || resolved_by FROM escalations WHERE id = '" + e.id + "'"), "expired/");
    ASSERT_EQ(waited.wait_for(20s), std::future_status::ready) << "the run is woken at once";
    Result<bool> approved = waited.get();
    ASSERT_TRUE(approved.has_value()) << approved.error().message();
    EXPECT_FALSE(*approved);
    std::vector<events::Event> got = Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, events::kEscalationExpired);
    ASSERT_EQ(channel_->sent().size(), sent_before + 1);
    EXPECT_THAT(channel_->sent().back().message.body, StartsWith("<b>[!] Expired</b>"));
    // The first refusal turned the row into "expired", so a further decision meets an ended
    // request and gets the other error.
    EXPECT_THAT(handler_->Resolve(ctx_, e.id, "denied", "ui", ""), ErrorIs(kErrAlreadyResolved))
        << "once expired, it stays so";
  }
}

// A run that ended while its request waited (stopped at a shutdown, or
// ended by the next start) never acts on a decision: a press, or the UI,
// before the expirer's pass is answered as expired, and the notice says so.
TEST_F(EscalationTest, ADecisionForAnEndedRunIsRefusedAsExpired) {
  TelegramResolver resolver(handler_.get(), [this](const Context&, std::string_view a) { return OwnerOf(a); });
  const Escalation pressed = Raise(Request("r1", "c1"));
  const Escalation decided = Raise(Request("r2", "c2"));
  Drain();
  // The requests still have almost their whole 5 minutes, so the refusals below can come only from
  // the ended runs.
  ASSERT_THAT(db().Exec("UPDATE runs SET status = 'failed' WHERE run_id IN ('r1', 'r2')"), IsOk());
  const size_t sent_before = channel_->sent().size();

  Result<std::string> answer =
      resolver.Resolve(ctx_, "telegram:main", {.escalation_id = pressed.id, .decision = "approved"}, 100);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(*answer, "Expired");
  // The same rule through the handler itself, without the resolver in between that turns the error
  // into an answer for the button.
  EXPECT_THAT(handler_->Resolve(ctx_, decided.id, "approved", "ui", ""), ErrorIs(kErrExpired));

  for (const Escalation& e : {pressed, decided}) {
    EXPECT_EQ(Column("SELECT status || '/' || resolved_by FROM escalations WHERE id = '" + e.id + "'"), "expired/");
  }
  ASSERT_EQ(channel_->sent().size(), sent_before + 2);
  EXPECT_THAT(channel_->sent().back().message.body, StartsWith("<b>[!] Expired</b>"));
  EXPECT_EQ(RunStatus("r1"), "failed") << "the run's outcome stays";
}

// Decided and expired requests stay for the lists until the retention has
// passed since their decision; a pending one stays however old it is.
TEST_F(EscalationTest, PruningDeletesRequestsDecidedBeforeTheRetention) {
  const Escalation old_decided = Raise(Request("r1", "c1"));
  const Escalation new_decided = Raise(Request("r1", "c2"));
  const Escalation old_pending = Raise(Request("r2", "c3"));
  ASSERT_TRUE(handler_->Resolve(ctx_, old_decided.id, "denied", "ui", "").has_value());
  ASSERT_TRUE(handler_->Resolve(ctx_, new_decided.id, "approved", "ui", "").has_value());
  // Moves both old requests back by 40 days, beyond the 30 days used below, while c2 keeps its
  // present decision time.
  ASSERT_THAT(db().Exec("UPDATE escalations SET created_at = now() - INTERVAL '40 days', resolved_at = now() - "
                        "INTERVAL '40 days' WHERE id IN ('" + old_decided.id + "', '" + old_pending.id + "')"),
              IsOk());
  // The statement above also gave the pending request a decision time; clearing it restores a row
  // that is old but undecided.
  ASSERT_THAT(db().Exec("UPDATE escalations SET resolved_at = NULL WHERE id = '" + old_pending.id + "'"), IsOk());

  // One row goes: c1, decided 40 days ago. c2 was decided just now, and c3 has no decision to
  // count from.
  EXPECT_THAT(store_->DeleteDecidedBefore(ctx_, std::chrono::hours(24 * 30)), ::ostrel::testing::IsOkAndHolds(1));
  EXPECT_EQ(Column("SELECT string_agg(tool_call_id, ',' ORDER BY tool_call_id) FROM escalations"), "c2,c3");
}

}  // namespace
}  // namespace ostrel::escalation
