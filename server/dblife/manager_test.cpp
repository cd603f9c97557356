/*
 * Checks the connection life cycle against a real PostgreSQL database, with a fake hub, recording
 * handlers and a recording log sink around the manager. The fixture wires these to one event bus,
 * so a test calls Set, Unset or Test and then compares state, events, handler calls and torn-down
 * sets. Each boot gets a number, and that number is how a set is followed from boot through the
 * handlers to its teardown. Races are staged by holding a boot or a teardown, acting meanwhile and
 * releasing it. A loss is staged by cutting a TCP proxy in front of the server.
 */
#include "server/dblife/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/log.h"
#include "server/db/config.h"
#include "server/db/errors.h"
#include "server/db/pool.h"
#include "testing/tcp_proxy.h"
#include "server/events/bus.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"
#include "testing/pg.h"

namespace ostrel::dblife {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;  // bound of every wait for something to happen

// A service set that knows which boot made it and holds its pool, as real
// services do.
class FakeSet final : public ServiceSet {
 public:
  // The set shares ownership of the pool, so the pool object lives as long as the set does, even
  // after the manager has closed it and dropped its own reference.
  FakeSet(int id, std::shared_ptr<db::Pool> pool) : id_(id), pool_(std::move(pool)) {}
  nlohmann::ordered_json ConfigHealth() const override { return {{"status", "ok"}}; }
  int id() const { return id_; }
  // The reference is valid while the set lives; a caller must keep the set's shared_ptr for as
  // long as it uses the pool.
  db::Pool& pool() const { return *pool_; }

 private:
  int id_;
  std::shared_ptr<db::Pool> pool_;
};

// The downcast is unchecked and relies on FakeHub::Boot being the source of the sets in these
// tests. A null set gives 0, which no boot can have because their numbers start at 1.
int IdOf(const std::shared_ptr<ServiceSet>& set) {
  return set ? static_cast<const FakeSet&>(*set).id() : 0;
}

// A hub that records its calls. Boot proves the pool works with a ping; a
// boot can be held until the test releases it, and can be made to fail.
class FakeHub final : public ServiceHub {
 public:
  Result<std::shared_ptr<ServiceSet>> Boot(const Context& ctx,
                                           std::shared_ptr<db::Pool> pool) override {
    std::unique_lock lock(mu_);
    // Counted before the hold and the failure, so a boot that fails uses up a number too: after a
    // failed first boot the next set is number 2.
    const int id = ++boots_;
    if (hold_next_) {
      // Cleared before the wait, so one call to HoldNextBoot holds one boot; a second boot runs
      // through while the first is still held.
      hold_next_ = false;
      held_ = id;
      changed_.notify_all();
      // The wait gives up mu_, which lets another boot and the reading methods proceed. It has no
      // time limit: a test that holds a boot must call ReleaseHeld, or its Set does not return.
      changed_.wait(lock, [&] { return held_ == 0; });
    }
    // Tested after the hold and before last_pool_ is replaced, so after a failed boot last_pool
    // still gives the pool of an earlier one.
    if (fail_next_) {
      fail_next_ = false;
      return Fail("hub says no");
    }
    // Copied rather than moved, because the ping and the new set below still need the pool.
    last_pool_ = pool;
    // The ping goes over the network; with the lock released, the other methods of the hub do not
    // wait for it.
    lock.unlock();
    if (auto pinged = pool->Ping(ctx); !pinged) return Fail(pinged.error());
    return std::make_shared<FakeSet>(id, std::move(pool));
  }

  ostrel::Status Teardown(const Context&, ServiceSet& set) override {
    std::unique_lock lock(mu_);
    if (hold_teardown_) {
      hold_teardown_ = false;
      // Tells WaitTeardownHeld that the teardown has really begun, not just that a hold was asked
      // for.
      teardown_held_ = true;
      changed_.notify_all();
      // Releases mu_ while waiting and has no time limit, so the test has to call ReleaseTeardown
      // for the manager to get on.
      changed_.wait(lock, [&] { return !teardown_held_; });
    }
    // Recorded after the hold, so a set whose teardown is still held does not yet show in
    // torn_down.
    torn_down_.push_back(static_cast<FakeSet&>(set).id());
    changed_.notify_all();
    return Fail("teardown complains");  // logged and ignored by the manager
  }

  // The next teardown waits until ReleaseTeardown.
  void HoldNextTeardown() {
    std::lock_guard lock(mu_);
    hold_teardown_ = true;
  }
  bool WaitTeardownHeld() {
    std::unique_lock lock(mu_);
    // False when no teardown was held within kWait, so a missing teardown fails the test instead
    // of hanging it.
    return changed_.wait_for(lock, kWait, [&] { return teardown_held_; });
  }
  void ReleaseTeardown() {
    std::lock_guard lock(mu_);
    teardown_held_ = false;
    changed_.notify_all();
  }

  // The pool of the latest boot.
  std::shared_ptr<db::Pool> last_pool() {
    std::lock_guard lock(mu_);
    return last_pool_;
  }

  void HoldNextBoot() {
    std::lock_guard lock(mu_);
    // Must be set before the connect starts, since Boot looks at the flag once, on entry.
    hold_next_ = true;
  }
  void FailNextBoot() {
    std::lock_guard lock(mu_);
    fail_next_ = true;
  }
  // Waits until a held boot has started; returns its number.
  int WaitHeld() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kWait, [&] { return held_ != 0; });
    // After a timeout this is 0, so a comparison with the expected boot number fails cleanly.
    return held_;
  }
  void ReleaseHeld() {
    std::lock_guard lock(mu_);
    held_ = 0;
    changed_.notify_all();
  }
  int boots() {
    std::lock_guard lock(mu_);
    return boots_;
  }
  std::vector<int> torn_down() {
    std::lock_guard lock(mu_);
    // Returned as a copy made under the lock, so a test can compare it while the monitor thread
    // tears down another set.
    return torn_down_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int boots_ = 0;
  bool hold_next_ = false;
  bool fail_next_ = false;
  int held_ = 0;
  std::vector<int> torn_down_;
  std::shared_ptr<db::Pool> last_pool_;  // guarded by mu_
  bool hold_teardown_ = false;
  bool teardown_held_ = false;
};

// Records the handler calls as set numbers (0: no set), checking that each
// handler runs outside the manager's lock by calling Status from it.
class HandlerLog {
 public:
  // Takes the pointer by reference because the handlers are built before the manager exists: it is
  // null while the manager is constructed and is filled in afterwards.
  HandlerSetter Ready(Manager*& manager) { return Record(manager, ready_); }
  HandlerSetter Teardown(Manager*& manager) { return Record(manager, teardown_); }

  std::vector<int> ready() { return Get(ready_); }
  std::vector<int> teardown() { return Get(teardown_); }
  // Waits until `which` has seen `n` calls.
  ::testing::AssertionResult WaitReady(size_t n) { return WaitFor(ready_, n, "ready"); }
  ::testing::AssertionResult WaitTeardown(size_t n) { return WaitFor(teardown_, n, "teardown"); }

 private:
  // The handler keeps references to the manager pointer and to the list, so both, and this log,
  // must outlive the manager that holds the handler.
  HandlerSetter Record(Manager*& manager, std::vector<int>& calls) {
    return [this, &manager, &calls](const std::shared_ptr<ServiceSet>& set) {
      if (manager != nullptr) (void)manager->Status();  // would deadlock under the lock
      // Taken after the Status call, so the log's own lock is not held while the manager's is
      // requested.
      std::lock_guard lock(mu_);
      calls.push_back(IdOf(set));
      changed_.notify_all();
    };
  }
  std::vector<int> Get(const std::vector<int>& calls) {
    std::lock_guard lock(mu_);
    return calls;
  }
  ::testing::AssertionResult WaitFor(const std::vector<int>& calls, size_t n, const char* what) {
    std::unique_lock lock(mu_);
    // Satisfied by n or more calls, so tests that need the exact calls compare the list afterwards
    // as well.
    if (changed_.wait_for(lock, kWait, [&] { return calls.size() >= n; }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << what << " handler called " << calls.size() << " times, want " << n;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<int> ready_;
  std::vector<int> teardown_;
};

// Keeps the manager's log records, to count the failed health pings.
class RecordingSink final : public log::Sink {
 public:
  // Called from whichever thread logs, the health monitor included, hence the lock. The message is
  // copied because a string_view does not keep its text alive.
  void Write(log::Level level, std::string_view message, const log::Fields& fields) override {
    std::lock_guard lock(mu_);
    records_.push_back({level, std::string(message), fields});
  }
  struct Record {
    log::Level level;
    std::string message;
    log::Fields fields;
  };
  std::vector<Record> records() {
    std::lock_guard lock(mu_);
    // A copy, so a test can walk the records while the monitor goes on logging.
    return records_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Record> records_;
};

RecordingSink& Sink() {
  // Installed once for the whole binary; the log keeps its own reference.
  static const std::shared_ptr<RecordingSink>* const sink = [] {
    // The shared_ptr is allocated and not deleted, so the sink is still there for code that logs
    // while static objects are destroyed at exit.
    auto* s = new std::shared_ptr<RecordingSink>(std::make_shared<RecordingSink>());
    log::SetSink(*s);
    return s;
  }();
  return **sink;
}

// Gives each test a manager on a database of the PostgreSQL fixture, with a fake hub, recording
// handlers and a subscription to the db events. A test that needs other timings calls MakeManager
// again before it connects.
class DbLifeManagerTest : public ostrel::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // Returning here leaves manager_ null, which TearDown checks for.
    if (IsSkipped() || HasFatalFailure()) return;
    Sink().Clear();
    // Subscribed before a manager exists, so no event of the test can be missed. The subscription
    // belongs to the bus and therefore also sees the events of a manager made later by
    // MakeManager.
    events_ = bus_.Subscribe({events::kDbConnecting, events::kDbReady, events::kDbError,
                              events::kDbDisconnecting, events::kDbDisconnected});
    MakeManager(Manager::Options{});
  }
  void TearDown() override {
    // The manager's destructor stops the monitor but leaves booted services alone, so they are
    // torn down here. The result is ignored because a test may have disconnected already.
    if (manager_) (void)manager_->Unset(Context::Background());
    // Cleared before the manager goes, so that a handler called during its destruction would skip
    // the Status call.
    raw_ = nullptr;
    manager_.reset();
    PgTest::TearDown();
  }

  // Replaces the manager, destroying the old one first because both sets of handlers look at the
  // same raw_. The old one must have no services booted, as its destructor would not tear them
  // down.
  void MakeManager(Manager::Options options, HealthConfig health = {}) {
    raw_ = nullptr;
    manager_.reset();
    // Set here whatever the caller passed, so the "since" times move only when a test advances the
    // clock. The bus, which stamps the events, is not given this clock.
    options.clock = &clock_;
    manager_ = NewManager(hub_, handlers_.Ready(raw_), handlers_.Teardown(raw_), &bus_,
                          log::ForComponent("dblife"), health, options);
    raw_ = manager_.get();
  }

  // Fast health checks: a ping every 20 ms, lost after 3 failures, reconnects
  // after 20, 40, 80, 80... ms.
  void MakeFastManager() {
    MakeManager(
        Manager::Options{
            .ping_timeout = 2s, .reconnect_initial_delay = 20ms, .reconnect_max_delay = 80ms},
        HealthConfig{.ping_interval = 20ms, .failure_threshold = 3});
  }

  ConnectParams Params() const {
    const auto p = params();
    return ConnectParams{p.host, p.port, p.dbname, p.user, p.password, ""};
  }
  ConnectParams ViaProxy(const ::ostrel::testing::TcpProxy& proxy) const {
    ConnectParams p = Params();
    // Only the port changes, so events and Status show the same host on both routes; a test tells
    // the proxied from the direct connection by its port.
    p.port = proxy.port();
    return p;
  }
  // Connects through `proxy`, then cuts it and waits until the teardown of
  // the lost connection's services is held.
  void LoseWithTeardownHeld(::ostrel::testing::TcpProxy& proxy) {
    // An ASSERT in a helper leaves only the helper, so callers wrap this in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(manager_->Set(Context::Background(), ViaProxy(proxy)).state, "ready");
    // Takes the two connect events off the queue, so that the next one read belongs to the loss.
    ASSERT_TRUE(ExpectEvents({"db.connecting", "db.ready"}));
    // Asked for before the cut; afterwards the monitor could already be past the point where the
    // hub checks for it.
    hub_.HoldNextTeardown();
    proxy.Cut();
    ASSERT_TRUE(hub_.WaitTeardownHeld());
  }

  struct Seen {
    std::string type;
    events::DBLifecyclePayload payload;
    std::chrono::system_clock::time_point at;
  };
  // The next db.* event, waiting at most kWait.
  std::optional<Seen> Next() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
    auto event = events_->Receive(ctx);
    cancel();
    // No event arrived within kWait, or the subscription gave none for another reason; callers
    // treat both as a failure.
    if (!event) return std::nullopt;
    // std::get throws for any other payload type, so the subscription in SetUp must stay limited
    // to events that carry this one.
    return Seen{std::string(event->type.value()),
                std::get<events::DBLifecyclePayload>(event->payload), event->timestamp};
  }
  // The types of the next events, which must be exactly `want`.
  ::testing::AssertionResult ExpectEvents(std::vector<std::string> want) {
    // Reads exactly as many events as `want` has and leaves later ones queued. A test that allows
    // no further event has to ask NoMoreEvents as well.
    std::vector<std::string> got;
    for (size_t i = 0; i < want.size(); ++i) {
      auto e = Next();
      if (!e)
        return ::testing::AssertionFailure() << "no event after " << ::testing::PrintToString(got);
      got.push_back(e->type);
    }
    if (got != want)
      return ::testing::AssertionFailure() << "events " << ::testing::PrintToString(got);
    return ::testing::AssertionSuccess();
  }
  // Skips events until one of `type` arrives.
  std::optional<Seen> NextOf(const std::string& type) {
    // The time limit holds for each event, not for the whole search, so a reconnect loop that
    // keeps publishing can stretch this beyond kWait.
    for (;;) {
      auto e = Next();
      if (!e || e->type == type) return e;
    }
  }
  // Looks at the queue at this moment without waiting, and takes an event off if there is one. It
  // proves something only after a call that would already have published.
  bool NoMoreEvents() { return !events_->TryReceive().has_value(); }

  ostrel::testing::FakeClock clock_;
  events::Bus bus_;
  std::optional<events::Subscription> events_;
  FakeHub hub_;
  HandlerLog handlers_;
  Manager* raw_ = nullptr;
  // Declared last and so destroyed first: the manager refers to the clock, the bus, the hub and
  // the handlers above.
  std::unique_ptr<Manager> manager_;
};

TEST_F(DbLifeManagerTest, StartsDisconnected) {
  EXPECT_EQ(manager_->Status(), (Status{.state = "disconnected", .since = "2025-01-01T00:00:00Z"}));
  EXPECT_EQ(manager_->LastConnectParams(), std::nullopt);
  // Nothing to disconnect: no event, no handler.
  EXPECT_THAT(manager_->Unset(Context::Background()), IsOk());
  EXPECT_TRUE(NoMoreEvents());
  EXPECT_TRUE(handlers_.teardown().empty());
}

TEST_F(DbLifeManagerTest, AFailureReportedBeforeAnyConnectHoldsUntilASet) {
  // These parameters are only reported, never connected to, so they need not lead to a server.
  const ConnectParams managed{"/run/sock", 5434, "ostrel_io", "ostrel", "", "disable"};
  ASSERT_TRUE(manager_->ReportFailure(managed, "initdb refused"));
  EXPECT_EQ(manager_->Status(), (Status{.state = "error",
                                        .since = "2025-01-01T00:00:00Z",
                                        .host = "/run/sock",
                                        .port = 5434,
                                        .database = "ostrel_io",
                                        .error = "initdb refused"}));
  std::optional<Seen> e = Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "db.error");
  EXPECT_EQ(e->payload.error, "initdb refused");
  // Only the first such report counts, and a connect replaces it.
  EXPECT_FALSE(manager_->ReportFailure(managed, "again"));
  ASSERT_EQ(manager_->Set(Context::Background(), Params()).state, "ready");
  EXPECT_FALSE(manager_->ReportFailure(managed, "late"));
  EXPECT_EQ(manager_->Status().state, "ready");
  // The new entry starts with its fields cleared, so nothing of the reported failure is left after
  // the connect.
  EXPECT_EQ(manager_->Status().error, "");
}

TEST_F(DbLifeManagerTest, SetConnectsMigratesAndBootsOnce) {
  // Moves the clock off its start of 00:00:00, so the "since" of 00:01:30 checked below must come
  // from the connect and not from construction.
  clock_.Advance(90s);
  const SetResult got = manager_->Set(Context::Background(), Params());
  EXPECT_EQ(got.state, "ready") << got.error;
  EXPECT_THAT(got.server_version, StartsWith("17"));
  EXPECT_EQ(got.schema_was, "empty");
  // A lower bound rather than the exact number, so that adding a migration does not break the
  // test.
  EXPECT_GT(got.migrations_run, 20);
  EXPECT_EQ(got.error, "");

  // The schema is migrated.
  auto tables = db().QueryValue("SELECT count(*) FROM schema_migrations");
  ASSERT_THAT(tables, IsOk());
  // The table holds one row for each applied migration, so its count must match what Set reported.
  // The value is optional, and value_or turns a missing one into a mismatch.
  EXPECT_EQ(tables->value_or(""), std::to_string(got.migrations_run));

  EXPECT_EQ(hub_.boots(), 1);
  EXPECT_THAT(handlers_.ready(), ElementsAre(1));
  EXPECT_TRUE(handlers_.teardown().empty());

  const Status status = manager_->Status();
  EXPECT_EQ(status, (Status{.state = "ready",
                            .since = "2025-01-01T00:01:30Z",
                            .host = Params().host,
                            .port = Params().port,
                            .database = Params().database,
                            .server_version = got.server_version,
                            .migrations = got.migrations_run}));
  EXPECT_EQ(manager_->LastConnectParams(), Params());

  auto connecting = Next();
  ASSERT_TRUE(connecting);
  EXPECT_EQ(connecting->type, "db.connecting");
  EXPECT_EQ(connecting->payload,
            (events::DBLifecyclePayload{
                .state = "connecting", .host = Params().host, .database = Params().database}));
  auto ready = Next();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->type, "db.ready");
  EXPECT_EQ(ready->payload, (events::DBLifecyclePayload{.state = "ready",
                                                        .host = Params().host,
                                                        .database = Params().database,
                                                        .server_version = got.server_version,
                                                        .migrations_run = got.migrations_run}));

  // A second Set is refused and changes nothing.
  ConnectParams other = Params();
  // A different database shows that the refusal comes from the state: neither the status nor the
  // events may mention this name afterwards.
  other.database = "elsewhere";
  EXPECT_EQ(
      manager_->Set(Context::Background(), other),
      (SetResult{.state = "error", .error = "database already connected; call db.unset first"}));
  EXPECT_EQ(manager_->Status(), status);
  EXPECT_EQ(hub_.boots(), 1);
  EXPECT_TRUE(NoMoreEvents());
}

TEST_F(DbLifeManagerTest, UnsetTearsDownAndClosesThePool) {
  ASSERT_EQ(manager_->Set(Context::Background(), Params()).state, "ready");
  ASSERT_TRUE(ExpectEvents({"db.connecting", "db.ready"}));

  // The clock then stands at 01:00:00, which must become the "since" of "disconnected" in place of
  // the connect's time.
  clock_.Advance(1h);
  EXPECT_THAT(manager_->Unset(Context::Background()), IsOk());
  EXPECT_THAT(handlers_.teardown(), ElementsAre(1));
  EXPECT_THAT(hub_.torn_down(), ElementsAre(1));  // its error was only logged

  auto disconnecting = Next();
  ASSERT_TRUE(disconnecting);
  EXPECT_EQ(disconnecting->type, "db.disconnecting");
  EXPECT_EQ(disconnecting->payload,
            (events::DBLifecyclePayload{
                .state = "disconnecting", .host = Params().host, .database = Params().database}));
  auto disconnected = Next();
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(disconnected->type, "db.disconnected");
  // The target is named in "disconnecting" only; by now the entry has been cleared, so host and
  // database are empty.
  EXPECT_EQ(disconnected->payload, (events::DBLifecyclePayload{.state = "disconnected"}));

  EXPECT_EQ(manager_->Status(), (Status{.state = "disconnected", .since = "2025-01-01T01:00:00Z"}));
  EXPECT_EQ(manager_->LastConnectParams(), std::nullopt);

  // Connecting again finds the schema current and boots a fresh set.
  const SetResult again = manager_->Set(Context::Background(), Params());
  EXPECT_EQ(again.state, "ready") << again.error;
  EXPECT_EQ(again.schema_was, "current");
  // The schema survived the disconnect, so there is nothing left to apply.
  EXPECT_EQ(again.migrations_run, 0);
  EXPECT_THAT(handlers_.ready(), ElementsAre(1, 2));
}

TEST_F(DbLifeManagerTest, TornDownSetKeepsAClosedPool) {
  std::shared_ptr<ServiceSet> kept;
  // A manager of its own without a bus or teardown handler, which also exercises both being
  // absent. `kept` is declared before it because the ready handler writes to it by reference.
  auto manager = NewManager(hub_, [&](const std::shared_ptr<ServiceSet>& set) { kept = set; },
                            nullptr, nullptr, log::ForComponent("dblife"), {});
  ASSERT_EQ(manager->Set(Context::Background(), Params()).state, "ready");
  ASSERT_TRUE(kept);
  // Valid after Unset as well, because `kept` still holds the set and the set holds its pool.
  auto& pool = static_cast<FakeSet&>(*kept).pool();
  EXPECT_THAT(pool.Ping(Context::Background()), IsOk());
  EXPECT_THAT(manager->Unset(Context::Background()), IsOk());
  // The set outlives the manager's hold on it; its pool refuses work.
  EXPECT_THAT(pool.Acquire(Context::Background()), ErrorIs(db::kErrPoolClosed));
}

TEST_F(DbLifeManagerTest, SetFailuresEndInError) {
  struct Case {
    std::string name;
    std::function<ConnectParams()> params;
    bool fail_boot;
    SetResult want;
  };
  const Case cases[] = {
      {"wrong password",
       [&] {
         const auto p = db().PasswordParams();
         return ConnectParams{p.host, p.port, p.dbname, p.user, "not-the-password", ""};
       },
       false,
       SetResult{.state = "error",
                 .error = "Authentication failed.",
                 .error_category = "auth_failed",
                 .error_action = "Check your database username and password in Settings."}},
      {"boot fails", [&] { return Params(); }, true,
       SetResult{.state = "error", .error = "boot services: hub says no"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Armed for this case only. A wrong password fails while the pool opens and never reaches
    // Boot, so an armed failure would carry over into the next connect.
    if (c.fail_boot) hub_.FailNextBoot();
    SetResult got = manager_->Set(Context::Background(), c.params());
    // Preparation facts are reported as far as they got.
    if (c.fail_boot) {
      EXPECT_THAT(got.server_version, StartsWith("17"));
      EXPECT_FALSE(got.schema_was.empty());
      // These facts depend on the server and on the migrations, so they are checked by pattern and
      // then cleared for the exact comparison below.
      got.server_version = got.schema_was = "";
      got.migrations_run = 0;
    }
    EXPECT_EQ(got, c.want);
    const Status status = manager_->Status();
    EXPECT_EQ(status.state, "error");
    EXPECT_EQ(status.error, c.want.error);
    EXPECT_EQ(status.error_category, c.want.error_category);
    EXPECT_EQ(status.error_action, c.want.error_action);
    // The parameters of a failed connect are not handed out, even though Status still names its
    // target.
    EXPECT_EQ(manager_->LastConnectParams(), std::nullopt);
    // Both events of the case are consumed here, so that the next case starts with an empty queue.
    auto connecting = Next();
    ASSERT_TRUE(connecting);
    EXPECT_EQ(connecting->type, "db.connecting");
    auto error = Next();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->type, "db.error");
    EXPECT_EQ(error->payload.state, "error");
    EXPECT_EQ(error->payload.error, c.want.error);
  }
  EXPECT_TRUE(handlers_.ready().empty());
  // A failed boot returned no set, so there is nothing for the hub to tear down.
  EXPECT_TRUE(hub_.torn_down().empty());

  // From "error" a good Set connects.
  EXPECT_EQ(manager_->Set(Context::Background(), Params()).state, "ready");
}

TEST_F(DbLifeManagerTest, InvalidParametersChangeNothing) {
  ConnectParams p = Params();
  // Spaces alone count as no host.
  p.host = "  ";
  EXPECT_EQ(manager_->Set(Context::Background(), p),
            (SetResult{.state = "error", .error = "host is required"}));
  const TestResult tested = manager_->Test(Context::Background(), p);
  EXPECT_FALSE(tested.ok);
  EXPECT_EQ(tested.error, "host is required");
  // Fields without a value are left out of the JSON: only the result flag and the error appear
  // here.
  EXPECT_EQ(ToJson(tested).dump(), R"({"ok":false,"error":"host is required"})");
  EXPECT_EQ(manager_->Status().state, "disconnected");
  EXPECT_TRUE(NoMoreEvents());
}

TEST_F(DbLifeManagerTest, TestReportsWithoutChangingState) {
  const TestResult good = manager_->Test(Context::Background(), Params());
  EXPECT_TRUE(good.ok) << good.error;
  // Either whole milliseconds or seconds with an optional fraction, such as "12ms" or "1.5s".
  EXPECT_THAT(good.latency, ::testing::MatchesRegex(R"(([0-9]+ms|[0-9.]+s))"));
  EXPECT_THAT(good.server_version, StartsWith("17"));
  EXPECT_TRUE(good.has_pgvector);
  EXPECT_TRUE(good.has_uuid_ossp);
  // An ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(good.schema);
  EXPECT_EQ(good.schema->state, "empty");
  EXPECT_EQ(good.error, "");

  const auto pw = db().PasswordParams();
  const TestResult bad = manager_->Test(
      Context::Background(), ConnectParams{pw.host, pw.port, pw.dbname, pw.user, "wrong", ""});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "Authentication failed.");
  EXPECT_EQ(bad.error_category, "auth_failed");
  EXPECT_EQ(bad.error_action, "Check your database username and password in Settings.");
  EXPECT_EQ(bad.latency, "");
  EXPECT_FALSE(bad.schema);

  ConnectParams missing = Params();
  // Built from the name of the test's own database, so that it does not match one that exists.
  missing.database = db().name() + "_missing";
  const TestResult absent = manager_->Test(Context::Background(), missing);
  EXPECT_FALSE(absent.ok);
  EXPECT_EQ(absent.error_category, "database_not_exist");

  EXPECT_EQ(manager_->Status().state, "disconnected");
  EXPECT_TRUE(NoMoreEvents());
  // None of the three trials reached the hub, the successful one included.
  EXPECT_EQ(hub_.boots(), 0);

  // While connected, Test still runs and leaves the connection alone; a
  // migrated schema is "current".
  ASSERT_EQ(manager_->Set(Context::Background(), Params()).state, "ready");
  ASSERT_TRUE(ExpectEvents({"db.connecting", "db.ready"}));
  const TestResult current = manager_->Test(Context::Background(), Params());
  EXPECT_TRUE(current.ok);
  ASSERT_TRUE(current.schema);
  EXPECT_EQ(current.schema->state, "current");
  EXPECT_EQ(manager_->Status().state, "ready");
  EXPECT_TRUE(NoMoreEvents());
}

TEST_F(DbLifeManagerTest, TestRefusesANewerSchema) {
  // Connecting once creates the migrations table and fills it; two versions that this server does
  // not know can then be added.
  ASSERT_EQ(manager_->Set(Context::Background(), Params()).state, "ready");
  ASSERT_THAT(manager_->Unset(Context::Background()), IsOk());
  ASSERT_THAT(
      db().Exec("INSERT INTO schema_migrations (version) VALUES ('098_future'), ('099_later')"),
      IsOk());

  const TestResult got = manager_->Test(Context::Background(), Params());
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(
      got.error,
      "database schema is newer than this server (unknown migrations: 098_future, 099_later)");
  ASSERT_TRUE(got.schema);
  EXPECT_EQ(got.schema->state, "ahead");
  EXPECT_EQ(got.schema->unknown_versions, (std::vector<std::string>{"098_future", "099_later"}));

  // Set refuses to migrate it, with the preparation's text and no category.
  const SetResult set = manager_->Set(Context::Background(), Params());
  EXPECT_EQ(set.state, "error");
  EXPECT_THAT(set.error, HasSubstr("newer than this server version"));
  // Set inspects the schema before it migrates, so the finding is reported even though the connect
  // fails.
  EXPECT_EQ(set.schema_was, "ahead");
  EXPECT_EQ(set.error_category, "");
}

TEST_F(DbLifeManagerTest, UnsetDuringSlowConnectWins) {
  hub_.HoldNextBoot();
  auto set = std::async(std::launch::async,
                        [&] { return manager_->Set(Context::Background(), Params()); });
  // The first connect is now inside Boot. Without this wait the calls below could run before it
  // had reached "connecting".
  ASSERT_EQ(hub_.WaitHeld(), 1);
  EXPECT_EQ(manager_->Status().state, "connecting");
  EXPECT_EQ(manager_->Set(Context::Background(), Params()),
            (SetResult{.state = "error", .error = "connection already in progress"}));

  EXPECT_THAT(manager_->Unset(Context::Background()), IsOk());
  EXPECT_EQ(manager_->Status().state, "disconnected");
  // The handler still runs for a connect that had not finished, but with a null set, which the log
  // records as 0.
  EXPECT_THAT(handlers_.teardown(), ElementsAre(0));  // no set yet
  EXPECT_TRUE(hub_.torn_down().empty());

  hub_.ReleaseHeld();
  // The pool belongs to the attempt until it is committed, so Unset did not close it and the boot
  // still succeeds. The result is discarded because the entry it started from is no longer
  // current.
  EXPECT_EQ(set.get(), (SetResult{.state = "error",
                                  .error = "connection interrupted by concurrent state change"}));
  // The late set was undone, never made current.
  EXPECT_THAT(hub_.torn_down(), ElementsAre(1));
  EXPECT_TRUE(handlers_.ready().empty());
  EXPECT_EQ(manager_->Status().state, "disconnected");
  EXPECT_EQ(manager_->LastConnectParams(), std::nullopt);
  // The interrupted connect adds no db.error; only the caller of that Set learns of it.
  EXPECT_TRUE(ExpectEvents({"db.connecting", "db.disconnecting", "db.disconnected"}));
  EXPECT_TRUE(NoMoreEvents());
}

TEST_F(DbLifeManagerTest, NewerConnectWinsOverAnOlderOneInTheSameState) {
  ::ostrel::testing::TcpProxy proxy(Params().host, Params().port);
  // Same database by another port, so the checks at the end can tell which of the two connects
  // became current.
  const ConnectParams first = ViaProxy(proxy);
  const ConnectParams second = Params();

  hub_.HoldNextBoot();
  auto old =
      std::async(std::launch::async, [&] { return manager_->Set(Context::Background(), first); });
  ASSERT_EQ(hub_.WaitHeld(), 1);
  // Needed between the two connects, since a Set in state "connecting" would be refused.
  ASSERT_THAT(manager_->Unset(Context::Background()), IsOk());

  // The state is "connecting" again while the first connect still works.
  const SetResult now = manager_->Set(Context::Background(), second);
  ASSERT_EQ(now.state, "ready") << now.error;

  hub_.ReleaseHeld();
  EXPECT_EQ(old.get().error, "connection interrupted by concurrent state change");
  EXPECT_THAT(hub_.torn_down(), ElementsAre(1));
  EXPECT_THAT(handlers_.ready(), ElementsAre(2));
  EXPECT_EQ(manager_->Status().state, "ready");
  EXPECT_EQ(manager_->Status().port, second.port);
  EXPECT_EQ(manager_->LastConnectParams(), second);

  ASSERT_THAT(manager_->Unset(Context::Background()), IsOk());
  EXPECT_THAT(hub_.torn_down(), ElementsAre(1, 2));
  // The 0 comes from the Unset during the first connect, the 2 from this one. Undoing set 1 called
  // the hub's teardown but not the handler.
  EXPECT_THAT(handlers_.teardown(), ElementsAre(0, 2));
}

TEST_F(DbLifeManagerTest, LostDatabaseIsTornDownAndReconnected) {
  MakeFastManager();
  ::ostrel::testing::TcpProxy proxy(Params().host, Params().port);
  const ConnectParams via = ViaProxy(proxy);
  ASSERT_EQ(manager_->Set(Context::Background(), via).state, "ready");
  ASSERT_TRUE(ExpectEvents({"db.connecting", "db.ready"}));
  // Drops the records of the connect, so that the failures counted below begin with the cut.
  Sink().Clear();

  proxy.Cut();
  auto lost = Next();
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->type, "db.error");
  EXPECT_EQ(lost->payload.state, "error");
  EXPECT_EQ(lost->payload.host, via.host);
  EXPECT_FALSE(lost->payload.error.empty());
  EXPECT_TRUE(handlers_.WaitTeardown(1));
  EXPECT_THAT(handlers_.teardown(), ElementsAre(1));
  EXPECT_THAT(hub_.torn_down(), ElementsAre(1));

  // Exactly three failed pings led to the loss.
  std::vector<int64_t> failures;
  for (const auto& r : Sink().records()) {
    // Records after the threshold message belong to the reconnecting or to a later monitor round
    // and would distort the count.
    if (r.message == "Database health check threshold exceeded, transitioning to error state")
      break;
    if (r.message != "Database health check failed") continue;
    for (const auto& f : r.fields) {
      if (f.key == "consecutive_failures") failures.push_back(std::get<int64_t>(f.value));
    }
  }
  EXPECT_THAT(failures, ElementsAre(1, 2, 3));

  // While cut, attempts fail, each after a longer wait (20, 40, 80, 80 ms).
  auto last = lost->at;
  // The wait doubles from 20 to 40 to 80; the next doubling would give 160 and is cut to the
  // maximum of 80. Only the lower bound is checked, because a busy machine can make the wait
  // longer.
  for (auto delay : {20ms, 40ms, 80ms, 80ms}) {
    auto connecting = Next();
    ASSERT_TRUE(connecting);
    EXPECT_EQ(connecting->type, "db.connecting");
    EXPECT_GE(connecting->at - last, delay);
    auto failed = Next();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->type, "db.error");
    // The next wait starts when this attempt has failed, so it is measured from that event and not
    // from the start of the attempt.
    last = failed->at;
  }
  // The attempts failed while opening the pool, so none of them came as far as Boot.
  EXPECT_EQ(hub_.boots(), 1);
  EXPECT_EQ(manager_->LastConnectParams(), std::nullopt);

  proxy.Restore();
  // Attempts that failed before the proxy was restored may still be queued, so their events are
  // skipped.
  auto ready = NextOf("db.ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->payload.host, via.host);
  EXPECT_EQ(ready->payload.migrations_run, 0);
  EXPECT_TRUE(handlers_.WaitReady(2));
  EXPECT_THAT(handlers_.ready(), ElementsAre(1, 2));  // a fresh set
  EXPECT_EQ(hub_.boots(), 2);
  EXPECT_EQ(manager_->Status().state, "ready");
  EXPECT_EQ(manager_->LastConnectParams(), via);

  // The monitor goes on watching: a second loss is seen too.
  proxy.Cut();
  auto lost_again = NextOf("db.error");
  ASSERT_TRUE(lost_again);
  EXPECT_TRUE(handlers_.WaitTeardown(2));
  EXPECT_THAT(hub_.torn_down(), ElementsAre(1, 2));
}

// OSTREL_IO_DB_MAX_CONNS sizes the pool of a connect (the listeners open
// their own connections beside it).
TEST_F(DbLifeManagerTest, PoolSizeComesFromTheEnvironment) {
  // Has to be set before Set, which sizes the pool while it opens it.
  setenv("OSTREL_IO_DB_MAX_CONNS", "3", 1);
  const SetResult r = manager_->Set(Context::Background(), Params());
  // Removed before the first ASSERT, so that a failed test cannot leave the variable set for later
  // tests in the same process.
  unsetenv("OSTREL_IO_DB_MAX_CONNS");
  ASSERT_EQ(r.state, "ready") << r.error;
  ASSERT_NE(hub_.last_pool(), nullptr);
  EXPECT_EQ(hub_.last_pool()->config().max_conns, 3);
}

// Every pool connection in use is a busy database, not a lost one: the
// health check does not wait for a pool connection.
TEST_F(DbLifeManagerTest, SaturatedPoolIsNoLostDatabase) {
  // A check that waited for a pool connection would give up after 300 ms. With the 20 ms interval,
  // three such failures take about 1 s, so the 3 s sleep below would show the loss.
  MakeManager(Manager::Options{.ping_timeout = 300ms}, HealthConfig{.ping_interval = 20ms, .failure_threshold = 3});
  ASSERT_EQ(manager_->Set(Context::Background(), Params()).state, "ready");
  ASSERT_TRUE(ExpectEvents({"db.connecting", "db.ready"}));
  std::shared_ptr<db::Pool> pool = hub_.last_pool();
  ASSERT_NE(pool, nullptr);
  std::vector<db::Lease> held;
  // Leases every connection the pool may open, so a further Acquire would have to wait.
  for (int i = 0; i < pool->config().max_conns; ++i) {
    Result<db::Lease> lease = pool->Acquire(Context::Background());
    ASSERT_TRUE(lease) << lease.error().message();
    held.push_back(std::move(*lease));
  }
  Sink().Clear();
  // Long enough for three timed-out checks on a pool connection, several
  // times over.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(NoMoreEvents());
  EXPECT_EQ(manager_->Status().state, "ready");
  for (const auto& r : Sink().records()) EXPECT_NE(r.message, "Database health check failed");
  // Returns the connections before TearDown disconnects and closes the pool.
  held.clear();
  EXPECT_THAT(hub_.torn_down(), ElementsAre());
}

// A connect asked for while a lost connection's services are still being
// torn down begins after that teardown: its events follow db.error.
TEST_F(DbLifeManagerTest, ConnectDuringALossTeardownFollowsItsEvents) {
  // One failed ping is enough for the loss, and the first reconnect is an hour away, so the only
  // connect that can follow is the test's own.
  MakeManager(Manager::Options{.ping_timeout = 2s, .reconnect_initial_delay = 1h},
              HealthConfig{.ping_interval = 20ms, .failure_threshold = 1});
  ::ostrel::testing::TcpProxy proxy(Params().host, Params().port);
  ASSERT_NO_FATAL_FAILURE(LoseWithTeardownHeld(proxy));
  SetResult connected;
  // Writes `connected` from another thread, so it is read after the join. No ASSERT stands between
  // here and the join, because leaving with a running std::thread would end the process.
  std::thread connect([&] { connected = manager_->Set(Context::Background(), Params()); });
  // The connect has every chance to run ahead while the teardown is held.
  std::this_thread::sleep_for(300ms);
  // The 300 ms are far below the default transition_wait of 10 s, so the connect is still waiting
  // at this point and has not been refused.
  hub_.ReleaseTeardown();
  connect.join();
  EXPECT_EQ(connected.state, "ready") << connected.error;
  EXPECT_TRUE(ExpectEvents({"db.error", "db.connecting", "db.ready"}));
  EXPECT_EQ(manager_->Status().state, "ready");
}

// A lost database's teardown that takes long holds neither db.set nor
// db.unset for its whole length: after transition_wait they are refused,
// and once it has ended both work as usual.
TEST_F(DbLifeManagerTest, SetAndUnsetWaitForALossTeardownOnlySoLong) {
  MakeManager(Manager::Options{.ping_timeout = 2s, .reconnect_initial_delay = 1h, .transition_wait = 200ms},
              HealthConfig{.ping_interval = 20ms, .failure_threshold = 1});
  ::ostrel::testing::TcpProxy proxy(Params().host, Params().port);
  ASSERT_NO_FATAL_FAILURE(LoseWithTeardownHeld(proxy));
  // A teardown that would otherwise hold both for 5 s.
  std::jthread release([this] {
    // Runs on a jthread, which joins when it is destroyed; a failed ASSERT below thus cannot leave
    // it using the fixture after the test.
    std::this_thread::sleep_for(5s);
    hub_.ReleaseTeardown();
  });
  const auto started = std::chrono::steady_clock::now();
  const SetResult refused = manager_->Set(Context::Background(), Params());
  EXPECT_EQ(refused.state, "error");
  EXPECT_EQ(refused.error, kMsgTeardownInProgress);
  const ostrel::Status unset = manager_->Unset(Context::Background());
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().message(), kMsgTeardownInProgress);
  // Each of the two calls waits at most 200 ms, about 0.4 s together. Had either waited for the
  // teardown, 5 s would have passed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(manager_->Status().state, "error");

  release.join();
  // Takes the loss's event off the queue, so that the list compared below starts with those of
  // Unset.
  ASSERT_TRUE(NextOf("db.error"));
  EXPECT_THAT(manager_->Unset(Context::Background()), IsOk());
  EXPECT_EQ(manager_->Set(Context::Background(), Params()).state, "ready");
  EXPECT_TRUE(ExpectEvents({"db.disconnecting", "db.disconnected", "db.connecting", "db.ready"}));
}

// Unset's events also come before those of a connect that waited for it.
TEST_F(DbLifeManagerTest, ConnectDuringAnUnsetFollowsItsEvents) {
  ASSERT_EQ(manager_->Set(Context::Background(), Params()).state, "ready");
  ASSERT_TRUE(ExpectEvents({"db.connecting", "db.ready"}));
  hub_.HoldNextTeardown();
  std::thread unset([&] { (void)manager_->Unset(Context::Background()); });
  // Unset is now in the middle of its teardown, so the connect started next has to wait for it.
  ASSERT_TRUE(hub_.WaitTeardownHeld());
  SetResult connected;
  std::thread connect([&] { connected = manager_->Set(Context::Background(), Params()); });
  std::this_thread::sleep_for(300ms);
  hub_.ReleaseTeardown();
  unset.join();
  connect.join();
  EXPECT_EQ(connected.state, "ready") << connected.error;
  // The connect's events come last although it was asked for before "disconnected" was published.
  EXPECT_TRUE(ExpectEvents({"db.disconnecting", "db.disconnected", "db.connecting", "db.ready"}));
}

TEST_F(DbLifeManagerTest, UnsetEndsTheReconnectLoop) {
  MakeFastManager();
  ::ostrel::testing::TcpProxy proxy(Params().host, Params().port);
  ASSERT_EQ(manager_->Set(Context::Background(), ViaProxy(proxy)).state, "ready");
  proxy.Cut();
  ASSERT_TRUE(NextOf("db.error"));  // the loss
  ASSERT_TRUE(NextOf("db.error"));  // a failed reconnect

  EXPECT_THAT(manager_->Unset(Context::Background()), IsOk());
  EXPECT_EQ(manager_->Status().state, "disconnected");
  // Unset waited for the monitor: after db.disconnected nothing more comes,
  // also once the database is back.
  ASSERT_TRUE(NextOf("db.disconnected"));
  proxy.Restore();
  EXPECT_TRUE(NoMoreEvents());
  // Still the first boot: the loop had ended, so the database coming back did not lead to another
  // connect.
  EXPECT_EQ(hub_.boots(), 1);
  EXPECT_EQ(manager_->Status().state, "disconnected");
}

TEST_F(DbLifeManagerTest, SetTakesOverFromAReconnectingError) {
  // Lost quickly, then a first reconnect attempt only after an hour.
  MakeManager(Manager::Options{.reconnect_initial_delay = 1h},
              HealthConfig{.ping_interval = 20ms, .failure_threshold = 1});
  ::ostrel::testing::TcpProxy proxy(Params().host, Params().port);
  ASSERT_EQ(manager_->Set(Context::Background(), ViaProxy(proxy)).state, "ready");
  proxy.Cut();
  ASSERT_TRUE(NextOf("db.error"));
  // The loss is complete only when its services are going down; the takeover is meant to meet a
  // monitor that is just waiting for its next attempt.
  ASSERT_TRUE(handlers_.WaitTeardown(1));
  EXPECT_EQ(manager_->Status().state, "error");

  // A direct connect takes over; the waiting reconnect is stopped with the
  // old monitor, and the new monitor watches the direct pool.
  const SetResult direct = manager_->Set(Context::Background(), Params());
  ASSERT_EQ(direct.state, "ready") << direct.error;
  EXPECT_EQ(manager_->LastConnectParams(), Params());
  EXPECT_THAT(handlers_.ready(), ElementsAre(1, 2));
  EXPECT_TRUE(ExpectEvents({"db.connecting", "db.ready"}));
  EXPECT_THAT(manager_->Unset(Context::Background()), IsOk());
  EXPECT_TRUE(ExpectEvents({"db.disconnecting", "db.disconnected"}));
  EXPECT_TRUE(NoMoreEvents());
  // One boot for the lost connection and one for the direct one; the pending reconnect added none.
  EXPECT_EQ(hub_.boots(), 2);
}

}  // namespace
}  // namespace ostrel::dblife
