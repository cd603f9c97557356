/*
 * Carries one database connection through disconnected, connecting, ready and error: opens and
 * prepares a pool, boots services on it, pings it and reconnects after a loss. Set and Reconnect
 * do the slow work in Connect with no lock held, then commit only if attempt_ still has the number
 * they were given. mu_ guards the fields and is held briefly; transition_mu_ keeps a state change
 * together with its events and, where both are needed, is taken before mu_. Unset and HandleLoss
 * take the pool and set out under the locks, then tear the services down before closing the pool.
 */
#include "server/dblife/manager.h"

#include <algorithm>
#include <utility>

#include "lib/runtime/gotext.h"
#include "lib/runtime/guard.h"
#include "server/db/config.h"
#include "server/db/errors.h"
#include "server/db/prepare.h"

namespace ostrel::dblife {
namespace {

HealthConfig WithDefaults(HealthConfig health) {
  if (health.ping_interval == std::chrono::nanoseconds::zero()) {
    return HealthConfig{kDefaultPingInterval, kDefaultFailureThreshold};
  }
  return health;
}

// Go's Duration.Round(time.Millisecond): halves round away from zero.
std::chrono::milliseconds RoundToMillisecond(std::chrono::nanoseconds d) {
  // Integer division cuts toward zero, so half a millisecond is added away from zero first:
  // 1,500,000 ns gives 2 and -1,500,000 ns gives -2. Adding it to the negative value would give
  // -1.
  const auto ns = d.count();
  return std::chrono::milliseconds(ns >= 0 ? (ns + 500'000) / 1'000'000
                                           : (ns - 500'000) / 1'000'000);
}

std::string JoinComma(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace

Manager::Manager(ServiceHub& hub, HandlerSetter on_ready, HandlerSetter on_teardown,
                 events::Bus* bus, log::Logger logger, HealthConfig health, Options options)
    : hub_(hub),
      on_ready_(std::move(on_ready)),
      on_teardown_(std::move(on_teardown)),
      bus_(bus),
      logger_(std::move(logger)),
      health_(WithDefaults(health)),
      options_(options) {
  entry_.state = std::string(kStateDisconnected);
  entry_.since = options_.clock->Now();
}

Manager::~Manager() {
  // The monitor thread uses this object's members, so it is joined before anything is destroyed.
  // The retired threads are then swapped out and joined without mu_, because a loop still ending
  // may need that lock.
  StopMonitor();
  std::vector<std::jthread> retired;
  {
    std::lock_guard lock(mu_);
    retired.swap(retired_);
  }
  // Each of these cancelled itself before it was retired; the joins are short.
  for (std::jthread& t : retired) t.join();
}

std::unique_ptr<Manager> NewManager(ServiceHub& hub, HandlerSetter on_ready,
                                    HandlerSetter on_teardown, events::Bus* bus, log::Logger logger,
                                    HealthConfig health, Manager::Options options) {
  return std::make_unique<Manager>(hub, std::move(on_ready), std::move(on_teardown), bus,
                                   std::move(logger), health, options);
}

// ---- Test -------------------------------------------------------------------

TestResult Manager::Test(const Context& ctx, const ConnectParams& params) const {
  // Works on a pool of its own and leaves the Manager's state alone, so it can run beside a live
  // connection. `ok` turns true only at the very end; an earlier return carries the reason in
  // `error`, and once the pool is open it is closed on each path.
  TestResult result;
  if (auto valid = Validate(params); !valid) {
    result.error = valid.error().message();
    return result;
  }

  const auto start = std::chrono::steady_clock::now();
  auto opened = db::NewPool(ctx, ToDBConfig(params).ConnectionString());
  if (!opened) {
    const db::Classification c = db::ClassifyError(opened.error());
    result.error = c.message;
    result.error_category = c.category;
    result.error_action = c.action;
    return result;
  }
  std::unique_ptr<db::Pool> pool = std::move(*opened);
  result.latency = FormatDuration(RoundToMillisecond(std::chrono::steady_clock::now() - start));

  // What was learned is copied before the status is looked at, so a database refused for its
  // capabilities still has its version and extensions reported.
  db::Partial<db::DBCapabilities> caps = db::ValidateRequirements(ctx, *pool, logger_);
  result.server_version = caps.value.server_version;
  result.has_pgvector = caps.value.has_pgvector;
  result.has_uuid_ossp = caps.value.has_uuid_ossp;
  result.data_checksums = caps.value.data_checksums;
  result.ssl_in_use = caps.value.ssl_in_use;
  if (!caps.status) {
    result.error = caps.status.error().message();
    pool->Close();
    return result;
  }

  Result<db::SchemaState> schema = db::InspectSchema(ctx, *pool);
  pool->Close();
  if (!schema) {
    result.error = "schema inspection: " + schema.error().message();
    return result;
  }
  result.schema = *schema;
  if (schema->state == db::kSchemaAhead) {
    result.error = "database schema is newer than this server (unknown migrations: " +
                   JoinComma(schema->unknown_versions) + ")";
    return result;
  }
  result.ok = true;
  return result;
}

// ---- Set --------------------------------------------------------------------

SetResult Manager::Set(const Context& ctx, const ConnectParams& params) {
  // Runs in three stages: claim the connecting state under the locks, do the slow connect without
  // them, then commit under them again. The number from EnterLocked links the first stage to the
  // last; a disconnect in between changes attempt_ and the finished work is discarded.
  SetResult refused;
  refused.state = std::string(kStateError);
  if (auto valid = Validate(params); !valid) {
    refused.error = valid.error().message();
    return refused;
  }

  uint64_t attempt_id = 0;
  {
    // A teardown still running finishes, and publishes its last event,
    // before this connect begins; one that takes longer refuses it.
    std::unique_lock transition(transition_mu_, std::defer_lock);
    if (!transition.try_lock_for(options_.transition_wait)) {
      refused.error = std::string(kMsgTeardownInProgress);
      return refused;
    }
    {
      std::lock_guard lock(mu_);
      if (entry_.state == kStateReady) {
        refused.error = std::string(kMsgAlreadyConnected);
        return refused;
      }
      if (entry_.state == kStateConnecting) {
        refused.error = std::string(kMsgAlreadyConnecting);
        return refused;
      }
      // Done in the same hold of mu_ as the state checks, so two concurrent calls can't both begin
      // a connect.
      attempt_id = EnterLocked(kStateConnecting, params.host, params.port, params.database);
    }
    PublishConnecting(params);
  }

  Attempt attempt = Connect(ctx, params);
  // An empty error is the sign of success from here on, so a failing path in Connect must set a
  // text.
  const bool succeeded = attempt.result.error.empty();

  std::shared_ptr<ServiceSet> set;
  uint64_t ready_id = 0;
  std::optional<std::string> overtaken_by;  // the state that took over, when one did
  SetResult result = attempt.result;
  {
    // The commit and its event together: a disconnect that follows publishes
    // its own events after this one. A teardown holding the lock for longer
    // than transition_wait belongs to a disconnect that took over.
    std::unique_lock transition(transition_mu_, std::defer_lock);
    if (!transition.try_lock_for(options_.transition_wait)) {
      bool ours = false;
      {
        std::lock_guard lock(mu_);
        ours = attempt_ == attempt_id;
      }
      // Still this attempt's turn (no disconnect took over): its outcome
      // must be committed, whatever the wait.
      if (ours) transition.lock();
    }
    const bool locked = transition.owns_lock();
    {
      std::lock_guard lock(mu_);
      // A changed number settles it even without the transition lock: attempt_ only grows, so this
      // attempt can't become current again.
      if (!locked || attempt_ != attempt_id) {
        overtaken_by = entry_.state;
      } else if (succeeded) {
        set = CommitReadyLocked(params, attempt);
        ready_id = attempt_;
      } else {
        CommitErrorLocked(params, attempt.result);
      }
    }
    if (!overtaken_by) PublishOutcome(params, result);
  }

  if (overtaken_by) {
    logger_.Warn("State changed during doSet; discarding results", {{"state", *overtaken_by}});
    // A failed attempt holds neither set nor pool, so this only has work to do when the connect
    // succeeded.
    Undo(ctx, attempt);
    SetResult interrupted;
    interrupted.state = std::string(kStateError);
    if (succeeded) {
      interrupted.error = std::string(kMsgInterrupted);
    } else {
      interrupted.error = attempt.result.error;
      interrupted.error_category = attempt.result.error_category;
      interrupted.error_action = attempt.result.error_action;
    }
    return interrupted;
  }

  if (!succeeded) {
    result.state = std::string(kStateError);
    return result;
  }

  result.state = std::string(kStateReady);
  LogConnected(params, result);
  // Runs outside the locks, so a disconnect may already have come in; ready_id lets RestartMonitor
  // notice that and start nothing.
  RestartMonitor(ready_id);
  CallHandler(on_ready_, set, "ready");
  return result;
}

// Opens the pool, prepares the schema and boots the services, in that order since each needs the
// one before. The pool and set are handed to the attempt only at the end; a failure closes the
// pool here, so the caller has nothing to clean up. It changes none of the Manager's fields, which
// is why it can run without a lock.
Manager::Attempt Manager::Connect(const Context& ctx, const ConnectParams& params) {
  Attempt attempt;
  SetResult& result = attempt.result;

  auto opened = db::NewPool(ctx, ToDBConfig(params).ConnectionString(), {db::PoolSizeOptionFromEnv()});
  if (!opened) {
    const db::Classification c = db::ClassifyError(opened.error());
    result.error = c.message;
    result.error_category = c.category;
    result.error_action = c.action;
    return attempt;
  }
  std::shared_ptr<db::Pool> pool = std::move(*opened);

  db::Partial<db::DBPrepareResult> prepared = db::PrepareDatabase(ctx, *pool, logger_);
  result.server_version = prepared.value.capabilities.server_version;
  result.schema_was = prepared.value.schema_before.state;
  if (!prepared.status) {
    pool->Close();
    result.error = prepared.status.error().message();
    return attempt;
  }
  result.migrations_run = prepared.value.migrations_run;

  // Guard turns an exception from the hub into an error result, so the pool is closed on that path
  // too.
  Result<std::shared_ptr<ServiceSet>> booted = Guard([&] { return hub_.Boot(ctx, pool); });
  if (!booted) {
    pool->Close();
    result.error = "boot services: " + booted.error().message();
    return attempt;
  }
  attempt.pool = std::move(pool);
  attempt.set = std::move(*booted);
  return attempt;
}

void Manager::LogConnected(const ConnectParams& params, const SetResult& result) const {
  logger_.Info("Database connected and services booted",
               {{"host", params.host},
                {"database", params.database},
                {"version", result.server_version},
                {"schema_was", result.schema_was},
                {"migrations_run", result.migrations_run}});
}

// Ends an attempt that was never committed. The services stop before their pool closes, as they
// may still use it while stopping.
void Manager::Undo(const Context& ctx, Attempt& attempt) {
  if (attempt.set) {
    // Cleanup must not be cut short by the context that has just ended.
    const Context cleanup = WithoutCancel(ctx);
    ostrel::Status torn = Guard([&] { return hub_.Teardown(cleanup, *attempt.set); });
    if (!torn) logger_.Warn("Service teardown error", {{"error", torn.error()}});
    attempt.set.reset();
  }
  if (attempt.pool) {
    attempt.pool->Close();
    attempt.pool.reset();
  }
}

// The caller must hold mu_. Starting from an empty Entry drops what the old state left, such as an
// error text or server version. Each call gives a new number, which is how work begun earlier
// finds out it is stale: with connecting as 7 and a disconnect as 8, a connect holding 7 no longer
// matches.
uint64_t Manager::EnterLocked(std::string_view state, const std::string& host, int port,
                              const std::string& database) {
  entry_ = Entry{};
  entry_.state = std::string(state);
  entry_.since = options_.clock->Now();
  entry_.host = host;
  entry_.port = port;
  entry_.database = database;
  return ++attempt_;
}

std::shared_ptr<ServiceSet> Manager::CommitReadyLocked(const ConnectParams& params,
                                                       Attempt& attempt) {
  // The entry being replaced is "connecting": leaving "ready" forgot the
  // previous pool and set, so nothing current is overwritten here.
  EnterLocked(kStateReady, params.host, params.port, params.database);
  entry_.server_version = attempt.result.server_version;
  entry_.migrations = attempt.result.migrations_run;
  pool_ = std::move(attempt.pool);
  set_ = std::move(attempt.set);
  // Kept through later error states, since Reconnect connects with it again; a failed connect
  // never replaces it.
  last_params_ = params;
  // A second reference for the caller, which uses the set after mu_ is released, when an Unset may
  // already have emptied set_.
  return set_;
}

void Manager::CommitErrorLocked(const ConnectParams& params, const SetResult& result) {
  EnterLocked(kStateError, params.host, params.port, params.database);
  entry_.error = result.error;
  entry_.error_category = result.error_category;
  entry_.error_action = result.error_action;
}

// ---- Unset ------------------------------------------------------------------

ostrel::Status Manager::Unset(const Context& ctx) {
  // Announced before the monitor is stopped: a loss found from here on
  // leaves its teardown to this call. One already tearing down (on the
  // monitor, which StopMonitor joins) is waited for, at most
  // transition_wait.
  {
    std::unique_lock lock(mu_);
    ++unsets_pending_;
    if (!loss_teardown_done_.wait_for(lock, options_.transition_wait, [&] { return !loss_teardown_; })) {
      // Without taking the count back, HandleLoss would go on leaving every loss to an Unset that
      // has given up.
      --unsets_pending_;
      return Fail(std::string(kMsgTeardownInProgress));
    }
  }
  // Called before transition_mu_ is requested: the monitor thread may be waiting for that lock
  // itself, and joining it while holding the lock would never end.
  StopMonitor();

  std::string host;
  std::string database;
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<ServiceSet> set;
  // Held until db.disconnected is out: no connect begins meanwhile. Another
  // Unset's teardown is waited for at most transition_wait.
  std::unique_lock transition(transition_mu_, std::defer_lock);
  const bool locked = transition.try_lock_for(options_.transition_wait);
  {
    std::lock_guard lock(mu_);
    // Lowered on the refused path too. When the lock was won, it keeps HandleLoss out until the
    // state is no longer ready.
    --unsets_pending_;
  }
  if (!locked) return Fail(std::string(kMsgTeardownInProgress));
  {
    std::lock_guard lock(mu_);
    // The other states go on, also connecting and error, where pool and set are null: the events
    // still go out, and the handler gets a null set.
    if (entry_.state == kStateDisconnected) return OkStatus();
    host = entry_.host;
    database = entry_.database;
    pool = std::exchange(pool_, nullptr);
    set = std::exchange(set_, nullptr);
    EnterLocked(kStateDisconnected, "", 0, "");
  }

  Publish(events::kDbDisconnecting,
          {.state = std::string(kStateDisconnecting), .host = host, .database = database});
  CallHandler(on_teardown_, set, "teardown");
  if (set) {
    ostrel::Status torn = Guard([&] { return hub_.Teardown(ctx, *set); });
    if (!torn) logger_.Warn("Service teardown error", {{"error", torn.error()}});
  }
  if (pool) pool->Close();
  Publish(events::kDbDisconnected, {.state = std::string(kStateDisconnected)});
  logger_.Info("Database disconnected");
  return OkStatus();
}

// ---- Status -----------------------------------------------------------------

bool Manager::ReportFailure(const ConnectParams& target, const std::string& error) {
  // With the transition lock, so the event keeps its place among those of
  // a connect that begins meanwhile.
  std::lock_guard transition(transition_mu_);
  {
    std::lock_guard lock(mu_);
    if (entry_.state != kStateDisconnected) return false;
    EnterLocked(kStateError, target.host, target.port, target.database);
    entry_.error = error;
  }
  // PublishOutcome chooses the event by whether `error` is empty, so the text passed in must not
  // be.
  SetResult failed;
  failed.state = std::string(kStateError);
  failed.error = error;
  PublishOutcome(target, failed);
  return true;
}

dblife::Status Manager::Status() const {
  std::lock_guard lock(mu_);
  // Copied under one hold of mu_, so the fields belong to the same moment. The type is qualified
  // because Status alone names this method here.
  dblife::Status s;
  s.state = entry_.state;
  s.since = FormatRFC3339(entry_.since);
  s.host = entry_.host;
  s.port = entry_.port;
  s.database = entry_.database;
  s.server_version = entry_.server_version;
  s.migrations = entry_.migrations;
  s.error = entry_.error;
  s.error_category = entry_.error_category;
  s.error_action = entry_.error_action;
  return s;
}

std::optional<ConnectParams> Manager::LastConnectParams() const {
  std::lock_guard lock(mu_);
  if (entry_.state != kStateReady || !last_params_) return std::nullopt;
  return *last_params_;
}

// ---- Events and handlers ----------------------------------------------------

void Manager::PublishConnecting(const ConnectParams& params) const {
  Publish(events::kDbConnecting,
          {.state = std::string(kStateConnecting), .host = params.host, .database = params.database});
}

void Manager::PublishOutcome(const ConnectParams& params, const SetResult& result) const {
  if (!result.error.empty()) {
    Publish(events::kDbError, {.state = std::string(kStateError),
                               .host = params.host,
                               .database = params.database,
                               .server_version = result.server_version,
                               .error = result.error});
    return;
  }
  Publish(events::kDbReady, {.state = std::string(kStateReady),
                             .host = params.host,
                             .database = params.database,
                             .server_version = result.server_version,
                             .migrations_run = result.migrations_run});
}

void Manager::Publish(events::EventType type, events::DBLifecyclePayload payload) const {
  if (bus_ == nullptr) return;
  bus_->Publish(Context::Background(), events::Event{.type = type, .payload = std::move(payload)});
}

void Manager::CallHandler(const HandlerSetter& handler, const std::shared_ptr<ServiceSet>& set,
                          std::string_view which) const {
  if (!handler) return;
  // An exception is logged and goes no further, so a failing handler can't stop a teardown
  // halfway.
  ostrel::Status called = Guard([&] { handler(set); });
  if (!called) {
    logger_.Error("Database " + std::string(which) + " handler failed",
                  {{"error", called.error()}});
  }
}

// ---- Health monitor ---------------------------------------------------------

void Manager::RestartMonitor(uint64_t attempt) {
  Monitor old;
  {
    std::lock_guard lock(mu_);
    if (attempt_ != attempt) return;  // a newer request took over; it owns the monitor
    // Only swapped out under mu_ and ended after it is released: the old loop takes mu_ in its
    // rounds, and joining it with the lock held could wait forever.
    old = std::exchange(monitor_, Monitor{});
    auto [ctx, cancel] = WithCancel(Context::Background());
    monitor_.cancel = std::move(cancel);
    monitor_.thread = std::jthread([this, ctx] { HealthLoop(ctx); });
  }
  EndMonitor(std::move(old));
}

void Manager::StopMonitor() {
  Monitor old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(monitor_, Monitor{});
  }
  EndMonitor(std::move(old));
}

void Manager::EndMonitor(Monitor monitor) {
  // Cancel comes before the join, or the loop would go on pinging. A Monitor never started has
  // neither part and passes through.
  if (monitor.cancel) monitor.cancel();
  if (!monitor.thread.joinable()) return;
  if (monitor.thread.get_id() == std::this_thread::get_id()) {
    // A handler or the hub, running on the monitor, restarted or stopped it:
    // the loop ends once this call returns; the destructor joins it.
    std::lock_guard lock(mu_);
    // A thread can't join itself, and destroying a joinable jthread joins it, so the handle has to
    // be kept for another thread.
    retired_.push_back(std::move(monitor.thread));
    return;
  }
  monitor.thread.join();
}

void Manager::HealthLoop(const Context& ctx) {
  int failures = 0;
  for (;;) {
    if (ctx.WaitFor(health_.ping_interval)) return;

    std::string state;
    std::shared_ptr<db::Pool> pool;
    uint64_t attempt = 0;
    {
      // A snapshot: the shared pointer keeps the pool object alive during the ping, made without
      // the lock, and `attempt` tells HandleLoss which connection was pinged.
      std::lock_guard lock(mu_);
      state = entry_.state;
      pool = pool_;
      attempt = attempt_;
    }
    if (state == kStateDisconnected) return;
    if (state != kStateReady) continue;  // connecting or error: the counter is kept
    if (!pool) return;

    auto [ping_ctx, cancel_ping] = WithTimeout(ctx, options_.ping_timeout);
    // On the check's own connection: a pool whose connections are all busy
    // is a database at work, not a lost one.
    ostrel::Status pinged = pool->HealthPing(ping_ctx);
    if (ctx.Done()) return;  // stopped during the ping: not a failure of the database
    if (pinged) {
      failures = 0;
      continue;
    }
    ++failures;
    logger_.Warn("Database health check failed",
                 {{"error", pinged.error()}, {"consecutive_failures", failures}});
    // Only failures in a row count. With a threshold of 3, two are just logged and the third is a
    // loss; one good ping in between starts again from 0.
    if (failures < health_.failure_threshold) continue;
    failures = 0;
    // Reconnects on this same thread, so no ping is made until it returns.
    HandleLoss(ctx, attempt, pinged.error());
  }
}

void Manager::HandleLoss(const Context& ctx, uint64_t attempt, const Error& ping_error) {
  const db::Classification c = db::ClassifyError(ping_error);
  logger_.Error("Database health check threshold exceeded, transitioning to error state",
                {{"category", c.category}, {"message", c.message}});

  std::string host;
  std::string database;
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<ServiceSet> set;
  uint64_t error_attempt = 0;
  // Held until db.error is out: a connect asked for meanwhile begins after
  // the teardown, so its events follow this one.
  std::unique_lock transition(transition_mu_);
  {
    std::lock_guard lock(mu_);
    // The pinged pool must still be the current one, and no Unset on its
    // way, which tears the set down itself.
    if (attempt_ != attempt || entry_.state != kStateReady || unsets_pending_ > 0) return;
    host = entry_.host;
    database = entry_.database;
    const int port = entry_.port;
    pool = std::exchange(pool_, nullptr);
    set = std::exchange(set_, nullptr);
    error_attempt = EnterLocked(kStateError, host, port, database);
    entry_.error = c.message;
    entry_.error_category = c.category;
    entry_.error_action = c.action;
    // Set in the same hold of mu_ that read unsets_pending_: an Unset has either been counted
    // already, and this call left, or sees the flag and waits.
    loss_teardown_ = true;
  }

  CallHandler(on_teardown_, set, "teardown");
  if (set) {
    // Not on ctx: stopping the monitor cancels that one, and the teardown has to run on
    // regardless.
    ostrel::Status torn = Guard([&] { return hub_.Teardown(Context::Background(), *set); });
    if (!torn)
      logger_.Warn("Service teardown error during health failure", {{"error", torn.error()}});
  }
  if (pool) pool->Close();
  Publish(
      events::kDbError,
      {.state = std::string(kStateError), .host = host, .database = database, .error = c.message});
  {
    std::lock_guard lock(mu_);
    // Cleared once db.error is out, so the events of a waiting Unset come after it.
    loss_teardown_ = false;
  }
  loss_teardown_done_.notify_all();
  // Reconnect locks transition_mu_ for itself, and its waits between tries must not keep other
  // connects out.
  transition.unlock();

  Reconnect(ctx, error_attempt);
}

void Manager::Reconnect(const Context& ctx, uint64_t error_attempt) {
  ConnectParams params;
  {
    std::lock_guard lock(mu_);
    if (!last_params_) return;
    params = *last_params_;
  }
  if (params.host.empty()) return;

  std::chrono::nanoseconds delay = options_.reconnect_initial_delay;
  for (;;) {
    // Waits before the first try too; a cancelled monitor ends the retries here.
    if (ctx.WaitFor(delay)) return;
    logger_.Info("Attempting database reconnection",
                 {{"host", params.host}, {"database", params.database}});

    uint64_t attempt_id = 0;
    {
      std::lock_guard transition(transition_mu_);
      {
        std::lock_guard lock(mu_);
        if (attempt_ != error_attempt) return;  // a connect or disconnect took over
        attempt_id = EnterLocked(kStateConnecting, params.host, params.port, params.database);
      }
      PublishConnecting(params);
    }

    Attempt attempt = Connect(ctx, params);
    const bool succeeded = attempt.result.error.empty();
    std::shared_ptr<ServiceSet> set;
    bool overtaken = false;
    {
      std::lock_guard transition(transition_mu_);
      {
        std::lock_guard lock(mu_);
        if (attempt_ != attempt_id) {
          overtaken = true;
        } else if (succeeded) {
          set = CommitReadyLocked(params, attempt);
        } else {
          CommitErrorLocked(params, attempt.result);
          // Follows the error just committed. Take error 9, connecting 10, error 11: with 9 kept,
          // the check in the next round would take this loop's own failure for another request.
          error_attempt = attempt_;
        }
      }
      if (!overtaken) PublishOutcome(params, attempt.result);
    }
    if (overtaken) {
      Undo(ctx, attempt);
      return;
    }

    if (succeeded) {
      LogConnected(params, attempt.result);
      CallHandler(on_ready_, set, "ready");
      logger_.Info("Database reconnected successfully",
                   {{"host", params.host}, {"database", params.database}});
      return;  // the monitor goes on pinging the new pool
    }
    // Doubles up to the limit: starting from 1 s with a 30 s limit, for example, the waits are 1,
    // 2, 4, 8, 16, 30 and 30 again.
    delay = std::min(delay * 2, options_.reconnect_max_delay);
  }
}

}  // namespace ostrel::dblife
