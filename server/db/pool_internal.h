#pragma once

// Pieces of the pool shared by the files of server/db: one pooled connection,
// the pool's shared state, and the libpq-level helpers that open, check and
// ping connections while honouring a Context.

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "lib/runtime/string_map.h"
#include "server/db/outage_log.h"
#include "server/db/pool.h"

namespace ostrel::db::pool_internal {

// Where a cancel request for a connection stands. Guarded by State::cancel_mu.
enum class CancelState { kNone, kQueued, kRunning, kSent };

// One open connection.
struct Conn {
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();  // frees the cancel handle, then closes the connection

  std::unique_ptr<pqxx::connection> conn;
  PGconn* raw = nullptr;           // the libpq handle inside `conn`
  PGcancelConn* cancel = nullptr;  // made when the connection opened; owned
  int backend_pid = 0;
  SteadyTime created_at;
  SteadyTime last_used;
  std::deque<Notification> notifications;  // filled by a Listener's handlers
  // The statements prepared on this connection, by their text: the name
  // each was prepared under (see Lease::ExecPrepared).
  StringMap<std::string> prepared;
  CancelState cancel_state = CancelState::kNone;  // guarded by State::cancel_mu
};

// How a wait for a socket ended.
enum class SocketWait { kReady, kTimedOut };

// Waits until `fd` can be read (and/or written), `until` passes, or ctx
// ends (then ctx's error).
Result<SocketWait> WaitForSocket(const Context& ctx, int fd, bool for_read, bool for_write,
                                 std::optional<SteadyTime> until);

// Opens one connection for `conninfo`. Every wait is bounded by ctx and by
// `connect_timeout`; a failure carries the SQLSTATE of the server's refusal
// or the network failure as a detail.
Result<std::unique_ptr<Conn>> OpenConn(const Context& ctx, const std::string& conninfo,
                                       std::chrono::nanoseconds connect_timeout,
                                       const log::Logger& logger);

// The error for a failed connection start-up, from libpq's message (which
// OpenConn asks for in its verbose form, so that the SQLSTATE is in it).
Error ConnectError(std::string_view libpq_message);

// A check that needs no round trip: the connection is open, no transaction
// or statement is in progress, and the socket shows no end of stream.
bool LooksAlive(Conn& c);

// One round trip ("SELECT 1"), bounded by ctx and `until`. A failure leaves
// the connection in a state that LooksAlive refuses unless it was the
// server's error reply.
Status RawPing(const Context& ctx, Conn& c, std::optional<SteadyTime> until);

// The earlier of ctx's deadline and now + d.
SteadyTime DeadlineWithin(const Context& ctx, std::chrono::nanoseconds d);

// The shared state of one pool; leases keep it alive past the Pool object.
struct State {
  State(PoolConfig cfg, std::string info, log::Logger log)
      : config(std::move(cfg)), conninfo(std::move(info)), logger(std::move(log)) {}

  // Takes a connection (idle or new) for a lease.
  Result<std::unique_ptr<Conn>> Take(const Context& ctx);
  // Opens a connection of its own for a listener, outside max_conns.
  Result<std::unique_ptr<Conn>> OpenListener(const Context& ctx);
  // Gives a lease's connection back: reused when healthy, else closed.
  void Return(std::unique_ptr<Conn> c, bool cancel_sent);
  // Closes a connection that was taken out (lease or checked idle).
  void Discard(std::unique_ptr<Conn> c);
  // Closes a listener's connection.
  void DiscardListener(std::unique_ptr<Conn> c);

  // Queues a cancel request for the statement on `c` (from a context's
  // done callback: never blocks).
  void RequestCancel(Conn* c);
  // Withdraws a queued request, or waits for one being sent. True when a
  // cancel request reached the server for `c`.
  bool WithdrawCancel(Conn* c);

  // Constant after construction.
  const PoolConfig config;
  const std::string conninfo;
  const log::Logger logger;

  mutable std::mutex mu;
  std::condition_variable available;  // a connection or slot came free, the pool closed, or a context ended
  std::condition_variable_any maintain;  // wakes the maintainer
  std::vector<std::unique_ptr<Conn>> idle;  // guarded by mu; most recently used last
  int32_t total = 0;      // guarded by mu: open or being opened, listeners' not counted
  int32_t acquired = 0;   // guarded by mu: held by leases
  int32_t listeners = 0;  // guarded by mu: held by listeners (outside total)
  bool closed = false;    // guarded by mu
  bool maintain_now = false;  // guarded by mu: the maintainer should run without waiting
  int64_t acquire_count = 0;  // guarded by mu
  int64_t wait_count = 0;     // guarded by mu
  int64_t new_conns_count = 0;     // guarded by mu
  int64_t closed_conns_count = 0;  // guarded by mu

  std::mutex cancel_mu;
  std::condition_variable_any cancel_wake;  // a request was queued
  std::condition_variable cancel_done;      // a request finished
  std::deque<Conn*> cancel_queue;   // guarded by cancel_mu
  bool cancel_stopped = false;      // guarded by cancel_mu
  int64_t cancel_count = 0;         // guarded by cancel_mu

  // The maintainer's failed connects: one warning per outage.
  OutageLog refills{logger, log::Level::kWarn};

  // Background connects (the maintainer's) run under this context; Close ends it.
  Context background = Context::Background();
  CancelFunc end_background;
};

}  // namespace ostrel::db::pool_internal
