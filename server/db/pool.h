#pragma once

// The server's PostgreSQL connection pool.
//
// `NewPool` opens a pool for one connection string and proves it with a
// ping. Every database-backed store borrows connections from the one pool:
//
//   Result<Definition> Store::Get(const Context& ctx, std::string_view key) {
//     auto lease = pool_.Acquire(ctx);
//     if (!lease) return Fail(Wrap(lease.error(), "store: get"));
//     try {
//       pqxx::read_transaction tx{lease->get()};
//       pqxx::result rows = tx.exec("SELECT ... WHERE key = $1", pqxx::params{key});
//       ...
//     } catch (const std::exception& e) {
//       return Fail(Wrap(lease->ToError(e), "store: get"));
//     }
//   }
//
// A `Lease` hands the connection back when it is destroyed. While it lives, the
// end of the context it was acquired with sends PostgreSQL a cancel request
// for the statement running on it, so a query never outlives its caller's
// deadline; the statement then fails, `ToError` reports the context's error,
// and the connection returns to the pool usable. A connection found broken
// (the server dropped it, a failed statement left it unusable, it outlived
// its lifetime) is closed instead of reused and replaced.
//
// LISTEN needs a connection of its own for as long as the listening lasts:
// `AcquireListener` opens one beside the pool's (it never counts against
// max_conns, so listeners held for the server's life leave every pooled
// connection to queries) and closes it when the Listener goes away.
//
// The pool keeps min_conns connections open, opens more on demand up to
// max_conns, closes connections older than max_conn_lifetime and idle ones
// older than max_conn_idle_time (down to min_conns), and checks idle
// connections every health_check_period. A connection idle for longer than
// ping_idle_after is pinged before it is handed out.
//
// Thread contract: Pool is safe from any thread. A Lease or Listener is used
// by one thread at a time; it may outlive the Pool object (its connection is
// then closed on release).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"

namespace pqxx {
class connection;
class params;
class result;
class transaction_base;
}  // namespace pqxx

namespace ostrel::db {

// The pool's limits. NewPool starts from these values and applies its
// options in order.
struct PoolConfig {
  int32_t min_conns = 2;   // connections kept open at all times
  int32_t max_conns = 10;  // connections for queries at most (listeners' are extra)
  std::chrono::nanoseconds max_conn_lifetime = std::chrono::hours(1);     // then replaced
  std::chrono::nanoseconds max_conn_idle_time = std::chrono::minutes(30);  // then closed
  std::chrono::nanoseconds health_check_period = std::chrono::seconds(30);

  // Tuning of the client beyond the five limits above.
  // Longest time opening one connection may take when the caller's context
  // allows longer (libpq itself would wait forever for a silent server).
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  // A connection idle for longer than this is pinged before it is handed out.
  std::chrono::nanoseconds ping_idle_after = std::chrono::seconds(1);
  // Longest wait for the server to take a cancel request.
  std::chrono::nanoseconds cancel_timeout = std::chrono::seconds(5);
};

// A pool option may change any field of the configuration.
using PoolOption = std::function<void(PoolConfig&)>;

// Acquire after Close, or a wait for a connection ended by Close.
inline constexpr Sentinel kErrPoolClosed{"db: pool closed"};

// A snapshot of the pool's counters.
struct PoolStats {
  int32_t max_conns = 0;
  int32_t total_conns = 0;     // open or being opened for queries
  int32_t idle_conns = 0;      // open and free
  int32_t acquired_conns = 0;  // held by leases
  int32_t listener_conns = 0;  // held by listeners, beside total_conns
  int64_t acquire_count = 0;   // successful Acquire and AcquireListener calls
  int64_t wait_count = 0;      // of which had to wait for a free slot
  int64_t new_conns_count = 0;     // connections opened
  int64_t closed_conns_count = 0;  // connections closed (broken, expired, idle, released listeners)
  int64_t cancel_count = 0;        // cancel requests sent for ended contexts
};

// A notification received by a Listener.
struct Notification {
  std::string channel;
  std::string payload;
  int backend_pid = 0;  // the sending server process
  bool operator==(const Notification&) const = default;
};

namespace pool_internal {
struct State;
struct Conn;
}  // namespace pool_internal

// A connection borrowed from the pool; given back when destroyed (or by
// Release). Movable, not copyable.
class Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  // The connection. Valid until the lease is released; do not keep it, a
  // transaction or a result stream on it beyond that, and do not LISTEN on it.
  // Requires: the lease has not been released.
  pqxx::connection& get();

  // The server process id of this connection.
  int BackendPid() const;
  // Runs `sql` with `params` in `tx` (a transaction on this lease's
  // connection) as a statement prepared on the connection: the first run
  // there prepares it (one round trip more), every later one skips the
  // server's parse and, once it settles on a generic plan, the planning. For
  // the statements run on every turn, whose parse and plan cost more than
  // their execution. A connection keeps at most kMaxPreparedStatements; any
  // further text runs unprepared. Throws as tx.exec does.
  pqxx::result ExecPrepared(pqxx::transaction_base& tx, std::string_view sql, const pqxx::params& params);
  static constexpr size_t kMaxPreparedStatements = 256;

  // ToError(ctx, e) with the context this lease was acquired with.
  Error ToError(const std::exception& e) const;

  // Gives the connection back now; the lease is empty afterwards.
  void Release();

 private:
  friend class Pool;
  Lease(std::shared_ptr<pool_internal::State> state, std::unique_ptr<pool_internal::Conn> conn,
        const Context& ctx);

  std::shared_ptr<pool_internal::State> state_;
  std::unique_ptr<pool_internal::Conn> conn_;
  Context ctx_;
  DoneCallback on_done_;  // last: unregistered before the connection goes back
};

// A connection taken out of the pool for LISTEN. Closed (never reused) when
// destroyed, so nothing it listened to leaks into the pool. Movable.
class Listener {
 public:
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Executes LISTEN for `channel` (quoted as an identifier). Notifications
  // sent before this call are not seen.
  [[nodiscard]] Status Listen(const Context& ctx, std::string_view channel);

  // The next notification, waiting at most `timeout` (none: no limit).
  // Returns nullopt when the time ran out; ctx's error when ctx ended; an
  // error when the connection failed (the listener is then useless: destroy
  // it and acquire a new one).
  [[nodiscard]] Result<std::optional<Notification>> Wait(
      const Context& ctx, std::optional<std::chrono::nanoseconds> timeout);

  // The connection, for other statements between waits.
  pqxx::connection& get();
  int BackendPid() const;

 private:
  friend class Pool;
  Listener(std::shared_ptr<pool_internal::State> state, std::unique_ptr<pool_internal::Conn> conn);

  std::shared_ptr<pool_internal::State> state_;
  std::unique_ptr<pool_internal::Conn> conn_;  // holds the notifications received so far
};

class Pool {
 public:
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();  // Close()

  // A connection for the caller, waiting for a free one when max_conns are
  // in use. Fails with ctx's error when ctx ends first, kErrPoolClosed after
  // Close, or the connection error when a new connection cannot be opened.
  [[nodiscard]] Result<Lease> Acquire(const Context& ctx);

  // A dedicated connection for LISTEN (see Listener), opened outside
  // max_conns: it never waits for a query's connection. Errors as Acquire.
  [[nodiscard]] Result<Listener> AcquireListener(const Context& ctx);

  // Acquires a connection and makes one round trip on it.
  [[nodiscard]] Status Ping(const Context& ctx);

  // One round trip on a connection of the check's own, outside max_conns:
  // a pool whose connections are all in use still answers, so a busy
  // database is never taken for a lost one. The connection is kept for the
  // next check and replaced after a failure. kErrPoolClosed after Close.
  // One check runs at a time.
  [[nodiscard]] Status HealthPing(const Context& ctx);

  PoolStats Stats() const;
  const PoolConfig& config() const;

  // Closes the idle connections, stops the background work and refuses
  // further Acquire calls; waiters fail with kErrPoolClosed. Connections still
  // held are closed as their leases end; Close does not wait for them.
  // Idempotent.
  void Close();

 private:
  friend Result<std::unique_ptr<Pool>> NewPool(const Context& ctx, std::string_view conn_string,
                                               std::vector<PoolOption> options,
                                               log::Logger logger);
  explicit Pool(std::shared_ptr<pool_internal::State> state);
  void Maintain(std::stop_token stop);
  void CancelRequests(std::stop_token stop);

  std::shared_ptr<pool_internal::State> state_;
  std::mutex health_mu_;
  std::unique_ptr<pool_internal::Conn> health_conn_;  // guarded by health_mu_
  std::mutex close_mu_;
  bool closed_ = false;    // guarded by close_mu_
  std::jthread maintainer_;  // last: stopped and joined by Close
  std::jthread canceller_;
};

// Parses `conn_string` (libpq key/value or URL form), applies the limits and
// `options` in order, opens the pool and pings it with ctx. Errors read
// "parse database URL: <cause>" or "ping postgres: <cause>" and carry their
// Classification; on an error no pool is left open.
[[nodiscard]] Result<std::unique_ptr<Pool>> NewPool(const Context& ctx,
                                                    std::string_view conn_string,
                                                    std::vector<PoolOption> options = {},
                                                    log::Logger logger = log::ForComponent("db"));

}  // namespace ostrel::db
