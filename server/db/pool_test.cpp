/*
 * Exercises the connection pool against a live PostgreSQL server, reached through PgTest, with
 * loopback sockets and a TCP proxy standing in for servers that refuse or stay silent. Tests of
 * leases and listeners open a pool with small limits, so that one or two connections are enough to
 * force waiting, reuse or replacement. They then compare backend process ids and the Stats
 * counters to tell a reused connection from a new one. State that background threads change is
 * polled with Eventually, while scopes and joins fix when a lease goes back and when results may
 * be read. The NewPool tests check the prefix, category and SQLSTATE of start-up failures.
 */
#include "server/db/pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <pqxx/pqxx>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime/context.h"
#include "server/db/errors.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/pg.h"
#include "testing/tcp_proxy.h"

namespace ostrel::db {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::Eventually;
using namespace std::chrono_literals;

// How long the pool gets to reach a state on its own.
constexpr std::chrono::milliseconds kPoolWait = 5s;

// A TCP socket on 127.0.0.1 with a kernel-chosen port. With `listen` it
// accepts connections into its backlog and never answers; without, the port
// is released again, so that nothing listens there.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listen_on_it) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    // Port 0 in the bind leaves the choice to the kernel, so the number is known only by asking
    // for the bound address. It must be read before the socket is closed below.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (listen_on_it) {
      // Nothing ever calls accept, yet the kernel completes the TCP handshake for the backlog. A
      // client therefore connects and then waits for a reply that does not come, which ends as a
      // timeout and not as a refusal.
      listen(fd_, 16);
    } else {
      close(fd_);
      // Keeps the destructor from closing a descriptor number that may by then belong to something
      // else.
      fd_ = -1;
    }
  }
  ~LoopbackSocket() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Asks the server itself which process runs the query, so it proves that the connection works as
// well as naming it. Throws when the connection is unusable, which callers use with
// EXPECT_NO_THROW. The lease must still hold its connection.
int QueryPid(Lease& lease) {
  pqxx::nontransaction tx(lease.get());
  return tx.exec("SELECT pg_backend_pid()").one_field().as<int>();
}

// Fixture for tests that need a working pool. Each test opens its own, so limits and counters do
// not carry over from one test to another.
class PoolTest : public ::ostrel::testing::PgTest {
 protected:
  // A failed open is recorded as a test failure and returned as nullptr, so callers assert on the
  // pointer before they use the pool.
  std::unique_ptr<Pool> Open(std::vector<PoolOption> options = {}) {
    auto pool = NewPool(Context::Background(), params().ConnInfo(), std::move(options));
    EXPECT_THAT(pool, IsOk());
    return pool ? std::move(*pool) : nullptr;
  }
  // Sets only the two connection limits. As options run in order, a later one in the same list can
  // still override either.
  static PoolOption Limits(int min, int max) {
    return [min, max](PoolConfig& c) {
      c.min_conns = min;
      c.max_conns = max;
    };
  }
};

TEST_F(PoolTest, OpensAndKeepsTheMinimum) {
  auto pool = Open();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->config().min_conns, 2);
  EXPECT_EQ(pool->config().max_conns, 10);
  EXPECT_EQ(pool->config().max_conn_lifetime, 1h);
  EXPECT_EQ(pool->config().max_conn_idle_time, 30min);
  EXPECT_EQ(pool->config().health_check_period, 30s);
  // Polled because the pool may still be opening connections when NewPool returns. Once both are
  // idle, a total of two shows that none is leased or still being opened.
  EXPECT_TRUE(Eventually([&] { return pool->Stats().idle_conns == 2; }, kPoolWait));
  EXPECT_EQ(pool->Stats().total_conns, 2);
}

TEST_F(PoolTest, OptionsApplyInOrder) {
  // The first option sets 1 and 3, the second raises only the maximum: the result is 1 and 4.
  // Applied the other way round, the maximum would end as 3.
  auto pool = Open({Limits(1, 3), [](PoolConfig& c) { c.max_conns = 4; }});
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->config().min_conns, 1);
  EXPECT_EQ(pool->config().max_conns, 4);
}

TEST_F(PoolTest, ManyThreadsCheckConnectionsOutAndIn) {
  auto pool = Open({Limits(2, 4)});
  ASSERT_NE(pool, nullptr);
  // 16 threads of 40 rounds make 640 checkouts over at most 4 connections, so threads have to
  // queue for a free one.
  constexpr int kThreads = 16;
  constexpr int kRounds = 40;
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  std::mutex pids_mu;
  std::set<int> pids;
  {
    // The jthreads join when this scope closes. Only then are the counters final, and the lambdas,
    // which capture locals by reference, have all ended.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          // The lease is bound to its context: ending it sends the backend a
          // cancel, so the context ends only after the lease is given back.
          auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
          {
            auto lease = pool->Acquire(ctx);
            if (!lease) {
              ++failed;
            } else {
              try {
                const int pid = QueryPid(*lease);
                std::lock_guard lock(pids_mu);
                pids.insert(pid);
                ++ok;
              } catch (const std::exception&) {
                ++failed;
              }
            }
          }
          cancel();
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kRounds);
  EXPECT_EQ(failed.load(), 0);
  const PoolStats stats = pool->Stats();
  EXPECT_LE(stats.total_conns, 4);
  // Each connection has its own server process, so more than four ids would mean that the limit
  // was passed or that healthy connections were replaced instead of reused.
  EXPECT_LE(pids.size(), 4u);
  EXPECT_EQ(stats.acquired_conns, 0);
  // A lower bound and not an exact count, because a ping takes a connection too and NewPool pings
  // while opening.
  EXPECT_GE(stats.acquire_count, kThreads * kRounds);
  EXPECT_GT(stats.wait_count, 0);
}

TEST_F(PoolTest, ConnectionDroppedByServerIsReplaced) {
  // With a single slot, the second Acquire can get only the same connection or its replacement, so
  // comparing process ids settles which one it was.
  auto pool = Open({Limits(1, 1)});
  ASSERT_NE(pool, nullptr);
  int first = 0;
  {
    auto lease = pool->Acquire(Context::Background());
    ASSERT_THAT(lease, IsOk());
    first = QueryPid(*lease);
    EXPECT_EQ(first, lease->BackendPid());
  }
  // The timeout makes the server wait until the process is gone.
  ASSERT_THAT(db().Exec("SELECT pg_terminate_backend(" + std::to_string(first) + ", 10000)"), IsOk());

  auto lease = pool->Acquire(Context::Background());
  ASSERT_THAT(lease, IsOk());
  int second = 0;
  ASSERT_NO_THROW(second = QueryPid(*lease));
  EXPECT_NE(second, first);
  EXPECT_GE(pool->Stats().closed_conns_count, 1);
}

// Counts the pool's outage lines: the warning that begins an outage and
// the line that ends it.
class OutageSink final : public log::Sink {
 public:
  // Matches the pool's log lines by their exact text, so rewording either message there means
  // changing it here too. The lock is needed because the lines can come from the pool's background
  // thread while the test reads the counts.
  void Write(log::Level level, std::string_view message, const log::Fields&) override {
    std::lock_guard lock{mu_};
    if (message == "Could not open a pooled connection" && level == log::Level::kWarn) ++began_;
    if (message == "Pooled connections open again") ++ended_;
  }
  int began() {
    std::lock_guard lock{mu_};
    return began_;
  }
  int ended() {
    std::lock_guard lock{mu_};
    return ended_;
  }

 private:
  std::mutex mu_;
  int began_ = 0;
  int ended_ = 0;
};

// While the database takes connections and never answers, a request's
// connect under way fills the pool's count for a moment; the outage ends
// only when a connection really opens again.
TEST_F(PoolTest, AnOutageEndsOnlyWhenAConnectionOpensAgain) {
  auto sink = std::make_shared<OutageSink>();
  // Installed before the pool opens, so that no line about its connections is missed.
  log::SetSink(sink);
  const log::Level level = log::MinLevel();
  log::SetMinLevel(log::Level::kInfo);
  // The pool connects through the proxy, so the test can break and restore the path while the
  // server itself keeps running.
  ostrel::testing::TcpProxy proxy(params().host, params().port);
  ostrel::testing::PgParams through = params();
  through.port = proxy.port();
  // A minimum of 1 makes the maintainer retry on its own during the outage, and a maximum of 4
  // leaves a slot for the request's connect beside it. The 50 ms period and 1 s timeout set the
  // timing that the steps below rely on.
  auto opened = NewPool(Context::Background(), through.ConnInfo(), {Limits(1, 4), [](PoolConfig& c) {
                          c.health_check_period = 50ms;
                          c.connect_timeout = 1s;
                        }});
  ASSERT_THAT(opened, IsOk());
  std::unique_ptr<Pool> pool = std::move(*opened);

  proxy.Cut();
  // Waiting for the warning makes sure the outage has been noticed before the proxy changes from
  // cutting connections to holding them.
  ASSERT_TRUE(Eventually([&] { return sink->began() == 1; }, kPoolWait));
  proxy.Hold();
  // The maintainer's next connect now waits out its timeout; a request's,
  // begun later, is still under way when the maintainer's ends.
  std::this_thread::sleep_for(300ms);
  // Timed from Hold, the maintainer's connect starts within about 50 ms and gives up near 1050 ms,
  // while this one starts at 300 ms and gives up near 1300 ms. Between the two, the pool's total
  // is filled by a connect that will fail, and that must not be taken for recovery.
  std::thread request([&] { EXPECT_FALSE(pool->Acquire(Context::Background()).has_value()); });
  request.join();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sink->ended(), 0) << "no connection opened during the outage";

  proxy.Restore();
  EXPECT_TRUE(Eventually([&] { return sink->ended() == 1; }, kPoolWait));
  // Several connects failed during the outage, but it is still a single outage and gets a single
  // warning.
  EXPECT_EQ(sink->began(), 1);
  pool->Close();
  log::SetMinLevel(level);
}

TEST_F(PoolTest, BrokenConnectionIsNotReused) {
  // With a minimum of 0 the pool has no connections it must keep open, and the maximum of 1 means
  // the broken one has to give up its slot before another can be opened.
  auto pool = Open({Limits(0, 1)});
  ASSERT_NE(pool, nullptr);
  int first = 0;
  {
    auto lease = pool->Acquire(Context::Background());
    ASSERT_THAT(lease, IsOk());
    first = lease->BackendPid();
    // The connection dies under a running statement.
    pqxx::nontransaction tx(lease->get());
    // The backend ends itself while running this statement, so the client loses the connection in
    // the middle of a call. The transaction is declared after the lease and is therefore destroyed
    // before the connection goes back.
    EXPECT_ANY_THROW(tx.exec("SELECT pg_terminate_backend(pg_backend_pid())"));
  }
  auto lease = pool->Acquire(Context::Background());
  ASSERT_THAT(lease, IsOk());
  EXPECT_NE(lease->BackendPid(), first);
  EXPECT_NO_THROW(QueryPid(*lease));
}

// The statements prepared on the lease's connection, by their text.
std::vector<std::string> PreparedOn(Lease& lease) {
  // The view lists only the statements of the session that queries it, so this must run on the
  // lease's own connection. Its text column holds the SQL as it was prepared, which lets callers
  // compare it with their literals.
  pqxx::nontransaction tx(lease.get());
  std::vector<std::string> out;
  for (const auto& row : tx.exec("SELECT statement FROM pg_prepared_statements ORDER BY statement")) {
    out.push_back(row[0].as<std::string>());
  }
  return out;
}

TEST_F(PoolTest, ExecPreparedPreparesEachTextOncePerConnection) {
  // One connection at most, so the second lease below gets the one on which the first prepared its
  // statements.
  auto pool = Open({Limits(1, 1)});
  ASSERT_NE(pool, nullptr);
  constexpr const char* kAdd = "SELECT $1::int + 1";
  constexpr const char* kTwice = "SELECT $1::text || $1::text";
  {
    auto lease = pool->Acquire(Context::Background());
    ASSERT_THAT(lease, IsOk());
    pqxx::nontransaction tx(lease->get());
    for (int i = 0; i < 3; ++i) {
      // The first pass prepares the text and the next two reuse it with new parameters: 0, 1 and 2
      // give 1, 2 and 3.
      EXPECT_EQ(lease->ExecPrepared(tx, kAdd, pqxx::params{i}).one_field().as<int>(), i + 1);
    }
    EXPECT_EQ(lease->ExecPrepared(tx, kTwice, pqxx::params{"ab"}).one_field().as<std::string>(), "abab");
  }
  // The connection goes back with its statements and runs them as prepared
  // again, inside a transaction too, without preparing them anew.
  auto lease = pool->Acquire(Context::Background());
  ASSERT_THAT(lease, IsOk());
  {
    pqxx::work tx(lease->get());
    EXPECT_EQ(lease->ExecPrepared(tx, kAdd, pqxx::params{41}).one_field().as<int>(), 42);
    tx.commit();
  }
  // Exactly two rows: had the second lease prepared the addition again, its text would appear
  // twice.
  EXPECT_EQ(PreparedOn(*lease), (std::vector<std::string>{kAdd, kTwice}));
}

TEST_F(PoolTest, ExecPreparedRecoversFromAStatementThatDoesNotPrepare) {
  auto pool = Open({Limits(1, 1)});
  ASSERT_NE(pool, nullptr);
  auto lease = pool->Acquire(Context::Background());
  ASSERT_THAT(lease, IsOk());
  {
    pqxx::nontransaction tx(lease->get());
    // The server refuses the text while preparing it, as the table does not exist. A
    // nontransaction opens no transaction block, so the failure leaves none aborted for the steps
    // that follow.
    EXPECT_ANY_THROW(lease->ExecPrepared(tx, "SELECT FROM no_such_table", pqxx::params{}));
  }
  // Not recorded as prepared: once the table is there the same text works.
  {
    pqxx::nontransaction tx(lease->get());
    // A temporary table exists only in the session that created it, so the whole test has to stay
    // on this one lease.
    tx.exec("CREATE TEMP TABLE no_such_table (n int)");
    tx.exec("INSERT INTO no_such_table VALUES (7)");
  }
  pqxx::nontransaction tx(lease->get());
  EXPECT_EQ(lease->ExecPrepared(tx, "SELECT n FROM no_such_table", pqxx::params{}).one_field().as<int>(), 7);
  // This is the text that failed before. It selects no columns, but still returns one row for the
  // one row in the table, hence a size of 1.
  EXPECT_EQ(lease->ExecPrepared(tx, "SELECT FROM no_such_table", pqxx::params{}).size(), 1u);
}

TEST_F(PoolTest, ExecPreparedRunsTextsBeyondItsLimitUnprepared) {
  auto pool = Open({Limits(1, 1)});
  ASSERT_NE(pool, nullptr);
  auto lease = pool->Acquire(Context::Background());
  ASSERT_THAT(lease, IsOk());
  pqxx::nontransaction tx(lease->get());
  const size_t limit = Lease::kMaxPreparedStatements;
  // Runs 259 different texts: the first 256 fill the limit and the last three run unprepared. The
  // caller sees no difference, as each returns its number plus one.
  for (size_t i = 0; i < limit + 3; ++i) {
    const std::string sql = "SELECT " + std::to_string(i) + " + $1::int";
    ASSERT_EQ(lease->ExecPrepared(tx, sql, pqxx::params{1}).one_field().as<size_t>(), i + 1);
  }
  // Counted on the same connection through plain exec, so the counting query adds no prepared
  // statement of its own.
  EXPECT_EQ(tx.exec("SELECT count(*) FROM pg_prepared_statements").one_field().as<size_t>(), limit);
}

TEST_F(PoolTest, DeadlineCancelsRunningStatementAndConnectionStaysUsable) {
  auto pool = Open({Limits(1, 1)});
  ASSERT_NE(pool, nullptr);
  int pid = 0;
  {
    // The 200 ms deadline passes long before the 30 s sleep would end, so only a cancel request
    // can stop the statement early.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
    auto lease = pool->Acquire(ctx);
    ASSERT_THAT(lease, IsOk());
    pid = lease->BackendPid();
    const auto start = std::chrono::steady_clock::now();
    try {
      pqxx::nontransaction tx(lease->get());
      tx.exec("SELECT pg_sleep(30)");
      ADD_FAILURE() << "the statement was not cancelled";
    } catch (const std::exception& e) {
      // Converted while the lease is still held, since ToError needs the lease's context. The
      // error has to carry both causes: the context's deadline and the server's SQLSTATE for a
      // cancelled query.
      const Error err = lease->ToError(e);
      EXPECT_THAT(err, ErrorIs(kErrDeadlineExceeded));
      EXPECT_EQ(SqlState(err), kSqlStateQueryCanceled);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    cancel();
  }
  auto lease = pool->Acquire(Context::Background());
  ASSERT_THAT(lease, IsOk());
  EXPECT_EQ(lease->BackendPid(), pid);  // the same connection, back in service
  EXPECT_EQ(QueryPid(*lease), pid);
  // The deadline and the later call to cancel() end the same context, and together they may send
  // only one request.
  EXPECT_EQ(pool->Stats().cancel_count, 1);
}

TEST_F(PoolTest, CancelledTransactionRollsBack) {
  // The grant lets the pool's role use the table even if db() created it under another role.
  ASSERT_THAT(db().Exec("CREATE TABLE t (v int); GRANT ALL ON t TO PUBLIC"), IsOk());
  auto pool = Open({Limits(1, 1)});
  ASSERT_NE(pool, nullptr);
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto lease = pool->Acquire(ctx);
    ASSERT_THAT(lease, IsOk());
    // Declared after the lease, so it is joined before the lease is destroyed: the cancel call has
    // returned by the time the connection goes back.
    std::jthread canceller([&] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    try {
      // Lives inside the try block, so the exception destroys it, and with it rolls back the
      // insert, before the handler runs.
      pqxx::work tx(lease->get());
      tx.exec("INSERT INTO t VALUES (1)");
      tx.exec("SELECT pg_sleep(30)");
      tx.commit();
      ADD_FAILURE() << "the statement was not cancelled";
    } catch (const std::exception& e) {
      EXPECT_THAT(lease->ToError(e), ErrorIs(kErrCanceled));
    }
  }
  // Read through db() and not through the pool, so the count shows what was committed and not what
  // the cancelled session saw.
  EXPECT_THAT(db().QueryValue("SELECT count(*) FROM t"), ::ostrel::testing::IsOkAndHolds(std::optional<std::string>("0")));
  auto lease = pool->Acquire(Context::Background());
  ASSERT_THAT(lease, IsOk());
  EXPECT_NO_THROW(QueryPid(*lease));
}

TEST_F(PoolTest, AcquireWaitsForAFreeConnectionWithinTheContext) {
  auto pool = Open({Limits(1, 1)});
  ASSERT_NE(pool, nullptr);
  auto held = pool->Acquire(Context::Background());
  ASSERT_THAT(held, IsOk());

  auto [short_ctx, cancel_short] = WithTimeout(Context::Background(), 100ms);
  EXPECT_THAT(pool->Acquire(short_ctx), ErrorIs(kErrDeadlineExceeded));
  cancel_short();

  std::atomic<bool> got{false};
  std::jthread waiter([&] {
    auto lease = pool->Acquire(Context::Background());
    got = lease.has_value();
  });
  // The acquire that timed out above was the first wait, so a count of two means that this thread
  // is now waiting too. Releasing earlier could let it find a free connection without having
  // waited.
  ASSERT_TRUE(Eventually([&] { return pool->Stats().wait_count >= 2; }, kPoolWait));
  held->Release();
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST_F(PoolTest, CloseRefusesAcquireAndWakesWaiters) {
  auto pool = Open({Limits(1, 1)});
  ASSERT_NE(pool, nullptr);
  auto held = pool->Acquire(Context::Background());
  ASSERT_THAT(held, IsOk());
  // A placeholder that is not kErrPoolClosed, so the check below cannot pass unless the thread
  // stored its own result. It is read only after the join.
  Result<Lease> waited = Fail("not run");
  std::jthread waiter([&] { waited = pool->Acquire(Context::Background()); });
  // Makes sure that Close meets a thread that is already waiting, and not one that arrives later
  // and is simply refused.
  ASSERT_TRUE(Eventually([&] { return pool->Stats().wait_count >= 1; }, kPoolWait));
  pool->Close();
  waiter.join();
  EXPECT_THAT(waited, ErrorIs(kErrPoolClosed));
  EXPECT_THAT(pool->Acquire(Context::Background()), ErrorIs(kErrPoolClosed));
  // A lease taken before Close still works; its connection closes on release.
  EXPECT_NO_THROW(QueryPid(*held));
  held->Release();
  // The held connection still counted toward the total after Close. Its release closes it and
  // brings the total to zero.
  EXPECT_EQ(pool->Stats().total_conns, 0);
}

TEST_F(PoolTest, ExpiredConnectionsAreReplaced) {
  // One connection at most: a lease on another backend means a replacement.
  auto pool = Open({Limits(1, 1), [](PoolConfig& c) {
                      c.max_conn_lifetime = 50ms;
                      c.health_check_period = 10ms;
                    }});
  ASSERT_NE(pool, nullptr);
  int first = 0;
  {
    auto lease = pool->Acquire(Context::Background());
    ASSERT_THAT(lease, IsOk());
    first = lease->BackendPid();
  }
  // The health check closes the old connection and opens a new one.
  int next = 0;
  // Each probe gives its lease back before the next one, which leaves the connection idle in
  // between so that the health check can close it once it is older than 50 ms.
  EXPECT_TRUE(Eventually(
      [&] {
        auto lease = pool->Acquire(Context::Background());
        if (lease) next = lease->BackendPid();
        return next != 0 && next != first;
      },
      kPoolWait));
  EXPECT_GE(pool->Stats().closed_conns_count, 1);
}

TEST_F(PoolTest, IdleConnectionsAboveMinimumAreClosed) {
  auto pool = Open({Limits(1, 3), [](PoolConfig& c) {
                      c.max_conn_idle_time = 30ms;
                      c.health_check_period = 10ms;
                    }});
  ASSERT_NE(pool, nullptr);
  {
    // The three leases are held at the same time, which forces three connections to open. Taken
    // one after another, they could all have shared one.
    auto a = pool->Acquire(Context::Background());
    auto b = pool->Acquire(Context::Background());
    auto c = pool->Acquire(Context::Background());
    ASSERT_THAT(a, IsOk());
    ASSERT_THAT(b, IsOk());
    ASSERT_THAT(c, IsOk());
  }
  EXPECT_EQ(pool->Stats().total_conns, 3);
  // Closing idle connections stops at the minimum, so the total settles at 1 and not at 0.
  EXPECT_TRUE(Eventually([&] { return pool->Stats().total_conns == 1; }, kPoolWait));
  EXPECT_EQ(pool->Stats().idle_conns, 1);
}

TEST_F(PoolTest, ListenerReceivesNotifications) {
  auto pool = Open({Limits(1, 3)});
  ASSERT_NE(pool, nullptr);
  auto listener = pool->AcquireListener(Context::Background());
  ASSERT_THAT(listener, IsOk());
  EXPECT_EQ(pool->Stats().listener_conns, 1);
  // The space in the name makes this work only if the channel is quoted as an identifier, as the
  // NOTIFY below does by hand.
  ASSERT_THAT(listener->Listen(Context::Background(), "ostrel test"), IsOk());

  // Running out of time is a success without a notification, not an error.
  EXPECT_THAT(listener->Wait(Context::Background(), 20ms),
              ::ostrel::testing::IsOkAndHolds(std::optional<Notification>()));

  // The payloads differ because PostgreSQL may fold identical notifications from one transaction
  // into one. Each Wait returns a single notification, so the second must still be there, in
  // order, for the next call.
  ASSERT_THAT(db().Exec("NOTIFY \"ostrel test\", 'one'; NOTIFY \"ostrel test\", 'two'"), IsOk());
  auto first = listener->Wait(Context::Background(), 10s);
  ASSERT_THAT(first, IsOk());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->channel, "ostrel test");
  EXPECT_EQ((*first)->payload, "one");
  auto second = listener->Wait(Context::Background(), 10s);
  ASSERT_THAT(second, IsOk());
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ((*second)->payload, "two");
}

// Listeners held for a server's life never take a query's connection: with
// a maximum of one, three listeners and a query all get a connection at once.
TEST_F(PoolTest, ListenersLeaveEveryConnectionToQueries) {
  auto pool = Open({Limits(0, 1)});
  ASSERT_NE(pool, nullptr);
  // If listeners did use up the pool's only slot, the next acquire would fail after 5 s instead of
  // hanging the test.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  std::vector<Listener> listeners;
  for (int i = 0; i < 3; ++i) {
    auto listener = pool->AcquireListener(ctx);
    ASSERT_THAT(listener, IsOk());
    listeners.push_back(std::move(*listener));
  }
  {
    auto lease = pool->Acquire(ctx);
    ASSERT_THAT(lease, IsOk());
    EXPECT_NE(QueryPid(*lease), listeners.front().BackendPid());
    const PoolStats stats = pool->Stats();
    EXPECT_EQ(stats.max_conns, 1);
    EXPECT_EQ(stats.total_conns, 1);
    EXPECT_EQ(stats.acquired_conns, 1);
    EXPECT_EQ(stats.listener_conns, 3);
    // No wait at all: neither the listeners nor the query had to queue, although four connections
    // are open with a maximum of one.
    EXPECT_EQ(stats.wait_count, 0);
  }
  // Destroying the listeners closes their connections, while the one the query used stays open in
  // the pool.
  listeners.clear();
  EXPECT_EQ(pool->Stats().listener_conns, 0);
  EXPECT_EQ(pool->Stats().total_conns, 1);

  pool->Close();
  EXPECT_THAT(pool->AcquireListener(Context::Background()), ErrorIs(kErrPoolClosed));
}

TEST_F(PoolTest, ListenerWaitEndsWithItsContext) {
  auto pool = Open({Limits(0, 2)});
  ASSERT_NE(pool, nullptr);
  auto listener = pool->AcquireListener(Context::Background());
  ASSERT_THAT(listener, IsOk());
  ASSERT_THAT(listener->Listen(Context::Background(), "never"), IsOk());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  // Without a time limit, and with nobody sending on this channel, the context is the only thing
  // that can end the wait.
  EXPECT_THAT(listener->Wait(ctx, std::nullopt), ErrorIs(kErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(PoolTest, ListenerSeesTheServerDropIt) {
  auto pool = Open({Limits(0, 2)});
  ASSERT_NE(pool, nullptr);
  // A baseline, so that the check at the end counts only what closed during the test.
  const int32_t closed_before = pool->Stats().closed_conns_count;
  {
    auto listener = pool->AcquireListener(Context::Background());
    ASSERT_THAT(listener, IsOk());
    ASSERT_THAT(listener->Listen(Context::Background(), "gone"), IsOk());
    ASSERT_THAT(db().Exec("SELECT pg_terminate_backend(" + std::to_string(listener->BackendPid()) + ", 10000)"),
                IsOk());
    auto waited = listener->Wait(Context::Background(), 10s);
    // A timeout would be a successful result holding no notification, so a missing value here
    // means that the lost connection was reported as an error.
    EXPECT_FALSE(waited.has_value());
  }
  // Released listeners are closed, never reused.
  EXPECT_EQ(pool->Stats().listener_conns, 0);
  EXPECT_EQ(pool->Stats().closed_conns_count, closed_before + 1);
}

// These tests call NewPool themselves instead of using a helper, because how it fails, and with
// which error, is what they examine.
class NewPoolTest : public ::ostrel::testing::PgTest {};

TEST_F(NewPoolTest, ClassifiesRealFailures) {
  LoopbackSocket closed(/*listen_on_it=*/false);
  LoopbackSocket silent(/*listen_on_it=*/true);
  ::ostrel::testing::PgParams wrong_password = db().PasswordParams();
  wrong_password.password = "not-the-password";
  ::ostrel::testing::PgParams missing_db = params();
  missing_db.dbname = db().name() + "_missing";

  // The first two cases are refused by PostgreSQL with an SQLSTATE. The two loopback cases never
  // get a reply from a server, so their category has to come from the network failure alone.
  struct Case {
    std::string name;
    std::string conninfo;
    std::string category;
    std::string_view sqlstate;
  };
  const Case cases[] = {
      {"wrong password", wrong_password.ConnInfo(), "auth_failed", kSqlStateInvalidPassword},
      {"missing database", missing_db.ConnInfo(), "database_not_exist", kSqlStateInvalidCatalogName},
      {"closed loopback port", "host=127.0.0.1 port=" + std::to_string(closed.port()) + " sslmode=disable",
       "connection_refused", ""},
      {"listener that never answers",
       "host=127.0.0.1 port=" + std::to_string(silent.port()) + " sslmode=disable", "timeout", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the case that never answers: the default connect timeout of 30 s would otherwise decide
    // how long it takes.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 500ms);
    auto pool = NewPool(ctx, c.conninfo);
    cancel();
    ASSERT_FALSE(pool.has_value());
    const Error& err = pool.error();
    EXPECT_TRUE(err.message().starts_with("ping postgres: ")) << err.message();
    EXPECT_EQ(ClassifyError(err).category, c.category) << err.message();
    EXPECT_EQ(SqlState(err), c.sqlstate);
    // The classification attached by NewPool must agree with the one worked out afresh from the
    // same error, and its detail is the whole message, prefix included.
    const auto* attached = err.As<Classification>();
    ASSERT_NE(attached, nullptr);
    EXPECT_EQ(attached->category, c.category);
    EXPECT_EQ(attached->detail, err.message());
  }
}

TEST_F(NewPoolTest, ConnectTimeoutWithoutDeadline) {
  LoopbackSocket silent(/*listen_on_it=*/true);
  // The background context has no deadline, so the 200 ms connect timeout alone ends the attempt,
  // and the result must still be classified as a timeout.
  auto pool = NewPool(Context::Background(), "host=127.0.0.1 port=" + std::to_string(silent.port()),
                      {[](PoolConfig& c) { c.connect_timeout = 200ms; }});
  ASSERT_FALSE(pool.has_value());
  const Classification c = ClassifyError(pool.error());
  EXPECT_EQ(c.category, "timeout");
  EXPECT_EQ(c.message, "Database connection timed out.");
}

TEST_F(NewPoolTest, CancelledContextIsAnInterruption) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context has ended before NewPool starts, so the error is the cancellation even though the
  // string is valid, and its message differs from that of a timeout.
  cancel();
  auto pool = NewPool(ctx, params().ConnInfo());
  ASSERT_FALSE(pool.has_value());
  EXPECT_THAT(pool, ErrorIs(kErrCanceled));
  EXPECT_EQ(ClassifyError(pool.error()).message, "Database connection was interrupted.");
}

TEST_F(NewPoolTest, UnparsableStringIsRefusedBeforeConnecting) {
  // One malformed string for each accepted form: an unclosed quote in the key/value form here, and
  // an unclosed IPv6 bracket in the URL form below. The prefix shows that parsing failed, as a
  // connect failure would read "ping postgres: ".
  auto pool = NewPool(Context::Background(), "host='unterminated");
  ASSERT_FALSE(pool.has_value());
  EXPECT_TRUE(pool.error().message().starts_with("parse database URL: ")) << pool.error().message();
  auto url = NewPool(Context::Background(), "postgresql://[::1");
  ASSERT_FALSE(url.has_value());
  EXPECT_TRUE(url.error().message().starts_with("parse database URL: ")) << url.error().message();
}

TEST_F(NewPoolTest, AcceptsTheUrlForm) {
  auto pool = NewPool(Context::Background(), params().Url());
  ASSERT_THAT(pool, IsOk());
  // NewPool has already pinged once while opening. This second ping shows that the pool goes on
  // serving connections built from the URL.
  EXPECT_THAT((*pool)->Ping(Context::Background()), IsOk());
}

}  // namespace
}  // namespace ostrel::db
