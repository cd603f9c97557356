/*
 * Hands out PostgreSQL connections under a cap, cancels their statements when a context ends, and
 * delivers notifications. State takes an idle connection or opens one, and a released Lease gives
 * it back; listeners use connections of their own, outside the cap. One background thread closes
 * stale idle connections and refills to the minimum, another sends queued cancel requests. The
 * counters and the idle list are guarded by mu, the cancel queue and cancel states by cancel_mu;
 * connecting and probing are done without mu held. Leases still out when the pool closes keep
 * State alive through their shared pointer.
 */
#include "server/db/pool.h"

#include <libpq-fe.h>

#include <algorithm>
#include <pqxx/connection>
#include <pqxx/except>
#include <pqxx/transaction_base>
#include <pqxx/nontransaction>

#include "server/db/errors.h"
#include "server/db/pool_internal.h"

namespace ostrel::db {
namespace pool_internal {
namespace {

using Clock = std::chrono::steady_clock;

// Sends one cancel request for the statement running on `c`, giving up after
// `timeout`. Runs on the pool's canceller thread, never on a context's.
void SendCancel(Conn& c, std::chrono::nanoseconds timeout, const log::Logger& logger) {
  if (c.cancel == nullptr) return;
  PQcancelReset(c.cancel);
  if (PQcancelStart(c.cancel) == 0) {
    logger.Debug("Cancel request failed", {{"error", std::string(PQcancelErrorMessage(c.cancel))}});
    return;
  }
  // One deadline covers the whole exchange, so several short waits can't add up past `timeout`.
  const SteadyTime until = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  for (;;) {
    const PostgresPollingStatusType st = PQcancelPoll(c.cancel);
    if (st == PGRES_POLLING_OK) return;
    if (st == PGRES_POLLING_FAILED) {
      logger.Debug("Cancel request failed", {{"error", std::string(PQcancelErrorMessage(c.cancel))}});
      return;
    }
    auto waited = WaitForSocket(Context::Background(), PQcancelSocket(c.cancel),
                                st == PGRES_POLLING_READING, st == PGRES_POLLING_WRITING, until);
    if (!waited || *waited == SocketWait::kTimedOut) {
      logger.Debug("Cancel request timed out");
      return;
    }
  }
}

}  // namespace

// Prefers an idle connection, opens one while total is below max_conns, and otherwise sleeps until
// a connection or slot is freed, the pool closes or ctx ends. A connection that fails its check is
// discarded and the search starts over, so one call may go through several dead ones.
Result<std::unique_ptr<Conn>> State::Take(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  // Wakes the wait below when ctx ends. Declared before the lock so that it
  // is unregistered only after the lock is released (its callback locks mu).
  DoneCallback wake = ctx.OnDone([this] {
    // Locking mu keeps this wakeup from falling between a waiter's look at ctx and its sleep,
    // where it would be lost.
    std::lock_guard lock(mu);
    available.notify_all();
  });
  bool waited = false;
  for (;;) {
    std::unique_ptr<Conn> c;
    {
      std::unique_lock lock(mu);
      for (;;) {
        if (closed) return Fail(kErrPoolClosed);
        if (auto err = ctx.Err()) return Fail(*err);
        if (!idle.empty()) {
          // The most recently returned connection goes out first, so surplus ones stay at the
          // front and grow old enough for Maintain to close.
          c = std::move(idle.back());
          idle.pop_back();
          break;
        }
        if (total < config.max_conns) {
          // Reserves the slot before mu is released for the connect. With max_conns 10 and total
          // 9, one caller moves total to 10 and a second one waits instead of opening an eleventh.
          ++total;
          break;
        }
        if (!waited) {
          waited = true;
          ++wait_count;
        }
        available.wait(lock);
      }
      ++acquired;
    }

    if (!c) {
      auto opened = OpenConn(ctx, conninfo, config.connect_timeout, logger);
      std::lock_guard lock(mu);
      if (!opened) {
        --total;
        --acquired;
        maintain_now = true;
        maintain.notify_all();
        available.notify_one();
        return Fail(opened.error());
      }
      ++new_conns_count;
      ++acquire_count;
      return std::move(*opened);
    }

    // An idle connection: make sure it still works before handing it out.
    const SteadyTime now = Clock::now();
    bool usable = now - c->created_at < config.max_conn_lifetime && LooksAlive(*c);
    // The round trip of a ping is spent only on a connection unused for longer than
    // ping_idle_after. If the ping fails because ctx ended, the connection is still discarded, and
    // the next turn of the loop returns the context's error.
    if (usable && now - c->last_used > config.ping_idle_after) {
      usable = RawPing(ctx, *c, DeadlineWithin(ctx, config.connect_timeout)).has_value();
    }
    if (usable) {
      std::lock_guard lock(mu);
      ++acquire_count;
      return c;
    }
    Discard(std::move(c));
  }
}

// Listener connections count in listeners, not in total, so they neither use up max_conns nor wait
// for a slot.
Result<std::unique_ptr<Conn>> State::OpenListener(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  {
    std::lock_guard lock(mu);
    if (closed) return Fail(kErrPoolClosed);
    ++listeners;
  }
  auto opened = OpenConn(ctx, conninfo, config.connect_timeout, logger);
  std::lock_guard lock(mu);
  if (!opened) {
    --listeners;
    return Fail(opened.error());
  }
  ++new_conns_count;
  ++acquire_count;
  return std::move(*opened);
}

void State::Return(std::unique_ptr<Conn> c, bool cancel_sent) {
  bool healthy = LooksAlive(*c);
  if (healthy && cancel_sent) {
    // A cancel request that arrived after its statement had finished would
    // hit the next one; a probe takes it (retried once when it was hit).
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(config.cancel_timeout);
    Status probe = RawPing(Context::Background(), *c, until);
    if (!probe && SqlState(probe.error()) == kSqlStateQueryCanceled) {
      probe = RawPing(Context::Background(), *c, until);
    }
    healthy = probe.has_value() && LooksAlive(*c);
  }
  std::unique_ptr<Conn> to_close;
  {
    std::lock_guard lock(mu);
    --acquired;
    if (closed || !healthy) {
      --total;
      ++closed_conns_count;
      maintain_now = true;
      maintain.notify_all();
      to_close = std::move(c);
    } else {
      c->last_used = Clock::now();
      idle.push_back(std::move(c));
    }
    // Useful in both cases above: the waiter finds either an idle connection or a free slot.
    available.notify_one();
  }
  // to_close closes here, without the lock.
}

// Lowers acquired as well as total, because Take had already counted the connection as handed out.
// The slot is freed before the connection closes, so a waiter need not sit through the close.
void State::Discard(std::unique_ptr<Conn> c) {
  {
    std::lock_guard lock(mu);
    --total;
    --acquired;
    ++closed_conns_count;
    maintain_now = true;
    maintain.notify_all();
    available.notify_one();
  }
  c.reset();
}

void State::DiscardListener(std::unique_ptr<Conn> c) {
  {
    std::lock_guard lock(mu);
    --listeners;
    ++closed_conns_count;
  }
  c.reset();
}

// Runs when a lease's context ends. It just queues the connection and leaves the network work to
// the canceller thread; a state other than kNone means a request is already on its way, so no
// second one is queued.
void State::RequestCancel(Conn* c) {
  std::lock_guard lock(cancel_mu);
  if (cancel_stopped || c->cancel_state != CancelState::kNone) return;
  c->cancel_state = CancelState::kQueued;
  cancel_queue.push_back(c);
  cancel_wake.notify_one();
}

// Settles the cancel request before the connection is reused or closed; true means one was sent,
// which makes Return probe. The canceller uses the Conn without holding cancel_mu, so kRunning has
// to be waited out. A request still queued is removed, or its pointer could hit a later lease or a
// freed object.
bool State::WithdrawCancel(Conn* c) {
  std::unique_lock lock(cancel_mu);
  cancel_done.wait(lock, [&] { return c->cancel_state != CancelState::kRunning; });
  const CancelState was = c->cancel_state;
  c->cancel_state = CancelState::kNone;
  if (was == CancelState::kQueued) {
    cancel_queue.erase(std::find(cancel_queue.begin(), cancel_queue.end(), c));
  }
  return was == CancelState::kSent;
}

}  // namespace pool_internal

using pool_internal::Conn;
using pool_internal::State;

// Lease

Lease::Lease(std::shared_ptr<State> state, std::unique_ptr<Conn> conn, const Context& ctx)
    : state_(std::move(state)), conn_(std::move(conn)), ctx_(ctx) {
  State* s = state_.get();
  Conn* c = conn_.get();
  // Captures the State and Conn pointers rather than the Lease, so moving the Lease leaves the
  // callback valid: both objects keep their addresses.
  on_done_ = ctx_.OnDone([s, c] { s->RequestCancel(c); });
}

Lease::Lease(Lease&& other) noexcept
    : state_(std::move(other.state_)),
      conn_(std::move(other.conn_)),
      ctx_(other.ctx_),
      on_done_(std::move(other.on_done_)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    conn_ = std::move(other.conn_);
    ctx_ = other.ctx_;
    on_done_ = std::move(other.on_done_);
  }
  return *this;
}

Lease::~Lease() { Release(); }

pqxx::connection& Lease::get() { return *conn_->conn; }

int Lease::BackendPid() const { return conn_->backend_pid; }

// Prepares a statement on first use and runs it by name afterwards. Names follow the map's size:
// with two statements stored, the next is ostrel_s3. Once the map is full, new texts run
// unprepared and nothing is evicted.
pqxx::result Lease::ExecPrepared(pqxx::transaction_base& tx, std::string_view sql, const pqxx::params& params) {
  auto& prepared = conn_->prepared;
  auto it = prepared.find(sql);
  if (it == prepared.end()) {
    if (prepared.size() >= kMaxPreparedStatements) return tx.exec(sql, params);
    it = prepared.emplace(std::string(sql), "ostrel_s" + std::to_string(prepared.size() + 1)).first;
    try {
      conn_->conn->prepare(it->second, it->first);
    } catch (...) {
      prepared.erase(it);  // kept only once the server has it
      throw;
    }
  }
  return tx.exec(pqxx::prepped{it->second}, params);
}

Error Lease::ToError(const std::exception& e) const { return db::ToError(ctx_, e); }

// The order matters: callback off, request withdrawn, connection returned. A moved-from or already
// released lease has no conn_, so this does nothing for it.
void Lease::Release() {
  if (!conn_) return;
  on_done_.Reset();  // from here on no cancel request can be queued for this lease
  const bool sent = state_->WithdrawCancel(conn_.get());
  state_->Return(std::move(conn_), sent);
  state_.reset();
}

// Listener

Listener::Listener(std::shared_ptr<State> state, std::unique_ptr<Conn> conn)
    : state_(std::move(state)), conn_(std::move(conn)) {}

Listener::Listener(Listener&& other) noexcept = default;

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (conn_) state_->DiscardListener(std::move(conn_));
    state_ = std::move(other.state_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Listener::~Listener() {
  if (conn_) state_->DiscardListener(std::move(conn_));
}

pqxx::connection& Listener::get() { return *conn_->conn; }

int Listener::BackendPid() const { return conn_->backend_pid; }

Status Listener::Listen(const Context& ctx, std::string_view channel) {
  if (auto err = ctx.Err()) return Fail(*err);
  Conn* c = conn_.get();
  try {
    // The handler holds the Conn pointer, not the Listener, so it survives a move of the Listener.
    // Notifications collect in the Conn until Wait hands them out.
    c->conn->listen(channel, [c](pqxx::notification n) {
      c->notifications.push_back(Notification{std::string(n.channel), std::string(n.payload),
                                              n.backend_pid});
    });
  } catch (const std::exception& e) {
    return Fail(ToError(ctx, e));
  }
  return OkStatus();
}

// Returns one notification per call, oldest first. If three arrive together, this call returns the
// first and the next two calls return the others without waiting, even if ctx has ended by then.
// An empty optional means that the timeout passed.
Result<std::optional<Notification>> Listener::Wait(const Context& ctx,
                                                   std::optional<std::chrono::nanoseconds> timeout) {
  Conn* c = conn_.get();
  std::optional<SteadyTime> until;
  if (timeout) {
    until = std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout);
  }
  for (;;) {
    if (!c->notifications.empty()) {
      Notification n = std::move(c->notifications.front());
      c->notifications.pop_front();
      return n;
    }
    if (auto err = ctx.Err()) return Fail(*err);
    try {
      // Comes before the wait because a notification libpq has already read into its buffer would
      // not make the socket readable again.
      c->conn->get_notifs();
    } catch (const std::exception& e) {
      return Fail(ToError(e));
    }
    if (!c->notifications.empty()) continue;
    if (PQstatus(c->raw) != CONNECTION_OK) return Fail("connection to server was lost");
    auto waited = pool_internal::WaitForSocket(ctx, PQsocket(c->raw), true, false, until);
    if (!waited) return Fail(waited.error());
    if (*waited == pool_internal::SocketWait::kTimedOut) return std::optional<Notification>();
    // Readable: get_notifs reads what came (or reports the lost connection).
    if (PQconsumeInput(c->raw) == 0) return Fail(std::string(PQerrorMessage(c->raw)));
  }
}

// Pool

Pool::Pool(std::shared_ptr<State> state)
    : state_(std::move(state)),
      maintainer_([this](std::stop_token stop) { Maintain(stop); }),
      canceller_([this](std::stop_token stop) { CancelRequests(stop); }) {}

Pool::~Pool() { Close(); }

Result<Lease> Pool::Acquire(const Context& ctx) {
  auto c = state_->Take(ctx);
  if (!c) return Fail(c.error());
  return Lease(state_, std::move(*c), ctx);
}

Result<Listener> Pool::AcquireListener(const Context& ctx) {
  auto c = state_->OpenListener(ctx);
  if (!c) return Fail(c.error());
  return Listener(state_, std::move(*c));
}

Status Pool::Ping(const Context& ctx) {
  auto lease = Acquire(ctx);
  if (!lease) return Fail(lease.error());
  return pool_internal::RawPing(ctx, *lease->conn_,
                                pool_internal::DeadlineWithin(ctx, state_->config.connect_timeout));
}

// Uses a connection of its own, outside total, so a check needs no free slot when leases hold all
// max_conns. A failed ping drops it and the next call opens another. health_mu_ is held
// throughout, so Close can't free the connection in the middle of a check.
Status Pool::HealthPing(const Context& ctx) {
  std::lock_guard lock(health_mu_);
  {
    std::lock_guard state_lock(state_->mu);
    if (state_->closed) {
      health_conn_.reset();
      return Fail(kErrPoolClosed);
    }
  }
  if (health_conn_ == nullptr) {
    auto opened = pool_internal::OpenConn(ctx, state_->conninfo, state_->config.connect_timeout, state_->logger);
    if (!opened) return Fail(opened.error());
    health_conn_ = std::move(*opened);
  }
  Status st = pool_internal::RawPing(ctx, *health_conn_,
                                     pool_internal::DeadlineWithin(ctx, state_->config.connect_timeout));
  if (!st) health_conn_.reset();
  return st;
}

PoolStats Pool::Stats() const {
  PoolStats stats;
  {
    std::lock_guard lock(state_->mu);
    stats.max_conns = state_->config.max_conns;
    stats.total_conns = state_->total;
    stats.idle_conns = static_cast<int32_t>(state_->idle.size());
    stats.acquired_conns = state_->acquired;
    stats.listener_conns = state_->listeners;
    stats.acquire_count = state_->acquire_count;
    stats.wait_count = state_->wait_count;
    stats.new_conns_count = state_->new_conns_count;
    stats.closed_conns_count = state_->closed_conns_count;
  }
  // Taken after mu is released, so cancel_count may be slightly newer than the other numbers.
  std::lock_guard lock(state_->cancel_mu);
  stats.cancel_count = state_->cancel_count;
  return stats;
}

const PoolConfig& Pool::config() const { return state_->config; }

// Marks the pool closed first, so waiters wake with kErrPoolClosed and connections returned later
// are closed instead of kept. Ending the background context then cuts short a refill's connect,
// which could otherwise hold up the join.
void Pool::Close() {
  {
    std::lock_guard lock(close_mu_);
    if (closed_) return;
    closed_ = true;
  }
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    idle.swap(state_->idle);
    state_->total -= static_cast<int32_t>(idle.size());
    state_->closed_conns_count += static_cast<int64_t>(idle.size());
    state_->available.notify_all();
    state_->maintain.notify_all();
  }
  state_->end_background();
  maintainer_.request_stop();
  canceller_.request_stop();
  if (maintainer_.joinable()) maintainer_.join();
  if (canceller_.joinable()) canceller_.join();
  idle.clear();
  std::lock_guard health(health_mu_);
  health_conn_.reset();
}

void Pool::Maintain(std::stop_token stop) {
  State& s = *state_;
  using Clock = std::chrono::steady_clock;
  // Connections opened in all when the last refill failed.
  int64_t opened_by_failure = 0;
  for (;;) {
    {
      std::unique_lock lock(s.mu);
      s.maintain.wait_for(lock, stop, s.config.health_check_period,
                          [&] { return s.maintain_now || s.closed; });
      if (stop.stop_requested() || s.closed) return;
      s.maintain_now = false;
    }

    // Health check: idle connections past their lifetime, idle for too long
    // (above the minimum) or dropped by the server are closed.
    std::vector<std::unique_ptr<Conn>> checking;
    int32_t remaining = 0;
    {
      std::lock_guard lock(s.mu);
      // Connections being checked leave the idle list but still count in total, so Take can't open
      // replacements beyond the cap meanwhile.
      checking.swap(s.idle);
      remaining = s.total;
    }
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Conn>> keep;
    std::vector<std::unique_ptr<Conn>> drop;
    for (auto& c : checking) {
      bool ok = now - c->created_at < s.config.max_conn_lifetime;
      // `remaining` falls with each drop, so idle time alone can't take the pool below min_conns.
      // With total 5, min_conns 2 and four connections idle too long, three go (5, 4, 3, 2) and
      // the fourth stays. Age and lost connections ignore this floor; the refill below makes up
      // for them.
      if (ok && now - c->last_used > s.config.max_conn_idle_time && remaining > s.config.min_conns) {
        ok = false;
      }
      if (ok) ok = pool_internal::LooksAlive(*c);
      if (ok) {
        keep.push_back(std::move(c));
      } else {
        --remaining;
        drop.push_back(std::move(c));
      }
    }
    {
      std::lock_guard lock(s.mu);
      // Close did not find these in the idle list, so it neither closed nor uncounted them; that
      // happens here.
      if (s.closed) {
        for (auto& c : keep) drop.push_back(std::move(c));
        keep.clear();
      }
      // The checked ones are older than any returned meanwhile: they go first.
      s.idle.insert(s.idle.begin(), std::make_move_iterator(keep.begin()),
                    std::make_move_iterator(keep.end()));
      s.total -= static_cast<int32_t>(drop.size());
      s.closed_conns_count += static_cast<int64_t>(drop.size());
      s.available.notify_all();
    }
    drop.clear();

    // Keep min_conns open.
    bool refill_failed = false;
    for (;;) {
      {
        std::lock_guard lock(s.mu);
        if (s.closed || stop.stop_requested() || s.total >= s.config.min_conns) break;
        ++s.total;
      }
      auto opened = pool_internal::OpenConn(s.background, s.conninfo, s.config.connect_timeout, s.logger);
      std::unique_ptr<Conn> extra;
      {
        std::lock_guard lock(s.mu);
        if (!opened) {
          --s.total;
          opened_by_failure = s.new_conns_count;
          s.available.notify_one();
        } else {
          ++s.new_conns_count;
          // The pool closed during this connect: the reservation is undone, and `extra` closes the
          // connection once the lock is released.
          if (s.closed) {
            --s.total;
            ++s.closed_conns_count;
            extra = std::move(*opened);
          } else {
            s.idle.insert(s.idle.begin(), std::move(*opened));
            s.available.notify_one();
          }
        }
      }
      if (!opened) {
        if (!s.background.Done()) s.refills.Failed("Could not open a pooled connection", {{"error", opened.error()}});
        refill_failed = true;
        break;  // tried again at the next check
      }
    }
    // A pass that kept min_conns open, by its own connects or by those of
    // the requests meanwhile, ends an outage, once a connection has opened
    // since the last failed refill: the total also counts requests' connects
    // still under way, which prove nothing yet.
    bool opened_since_failure = false;
    {
      std::lock_guard lock(s.mu);
      opened_since_failure = s.new_conns_count > opened_by_failure;
    }
    if (!refill_failed && opened_since_failure && !s.background.Done()) {
      s.refills.Recovered("Pooled connections open again");
    }
  }
}

void Pool::CancelRequests(std::stop_token stop) {
  State& s = *state_;
  for (;;) {
    Conn* c = nullptr;
    {
      std::unique_lock lock(s.cancel_mu);
      // After a stop request this still returns true while the queue has entries, so requests
      // already queued are sent before the loop ends.
      if (!s.cancel_wake.wait(lock, stop, [&] { return !s.cancel_queue.empty(); })) break;
      c = s.cancel_queue.front();
      s.cancel_queue.pop_front();
      c->cancel_state = pool_internal::CancelState::kRunning;
    }
    pool_internal::SendCancel(*c, s.config.cancel_timeout, s.logger);
    {
      std::lock_guard lock(s.cancel_mu);
      // Set even when the attempt failed or timed out, since the server may have received the
      // request all the same; Return then probes the connection.
      c->cancel_state = pool_internal::CancelState::kSent;
      ++s.cancel_count;
    }
    s.cancel_done.notify_all();
  }
  std::lock_guard lock(s.cancel_mu);
  // A request may have slipped in between the loop's last look and this lock. It is dropped and
  // later ones are refused, so no pointer stays queued with no thread to serve it.
  s.cancel_stopped = true;
  for (Conn* c : s.cancel_queue) c->cancel_state = pool_internal::CancelState::kNone;
  s.cancel_queue.clear();
  s.cancel_done.notify_all();
}

Result<std::unique_ptr<Pool>> NewPool(const Context& ctx, std::string_view conn_string,
                                      std::vector<PoolOption> options, log::Logger logger) {
  const std::string conninfo(conn_string);
  char* parse_error = nullptr;
  // Parsed only to reject a malformed string before connecting; the parsed options are freed
  // unused.
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &parse_error);
  if (parsed == nullptr) {
    std::string text = parse_error != nullptr ? parse_error : "invalid connection string";
    if (parse_error != nullptr) PQfreemem(parse_error);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    const Error err = Wrap(Error(text), "parse database URL");
    return Fail(Error::WithDetail(err.message(), std::make_shared<Classification>(ClassifyError(err)), &err));
  }
  PQconninfoFree(parsed);

  PoolConfig config;
  for (const PoolOption& option : options) {
    if (option) option(config);
  }
  // The maximum is settled first because it bounds the minimum: max_conns 0 with min_conns 5
  // becomes 1 and 1.
  config.max_conns = std::max<int32_t>(config.max_conns, 1);
  config.min_conns = std::clamp<int32_t>(config.min_conns, 0, config.max_conns);

  auto state = std::make_shared<State>(config, conninfo, std::move(logger));
  auto [background, end_background] = WithCancel(Context::Background());
  // Set before the Pool is built, because its constructor starts the thread that connects under
  // this context.
  state->background = background;
  state->end_background = std::move(end_background);
  // Opens the minimum once the ping below has proved the settings.
  auto pool = std::unique_ptr<Pool>(new Pool(state));

  if (Status ping = pool->Ping(ctx); !ping) {
    pool->Close();
    const Error err = Wrap(ping.error(), "ping postgres");
    return Fail(Error::WithDetail(err.message(), std::make_shared<Classification>(ClassifyError(err)), &err));
  }
  {
    std::lock_guard lock(state->mu);
    // Has the maintainer refill now instead of after health_check_period. If the ping left one
    // idle connection, min_conns 4 means three more.
    state->maintain_now = true;
    state->maintain.notify_all();
  }
  return pool;
}

}  // namespace ostrel::db
