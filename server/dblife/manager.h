#pragma once

// Manager owns the database life cycle of dynamic mode, where the server
// starts without a database and connects when one is named (by the API or by
// the automatic connect to the managed PostgreSQL).
//
//   Set:    validate -> "connecting" -> open a pool, prepare the database
//           (requirements, migrations), Boot the hub's services -> "ready"
//           (health monitor restarted, ready handler called) or "error".
//   Unset:  stop the monitor -> "disconnected" -> teardown handler, the hub's
//           Teardown, close the pool.
//   Loss:   the monitor pings the pool every ping interval; after the
//           threshold of consecutive failures -> "error", teardown, then
//           reconnect attempts after 5, 10, 20, 40, 60, 60... seconds with
//           the last parameters -> "ready" (ready handler) on success.
//   Test:   a trial connection that touches none of the above.
//
// Every transition is published on the bus (db.connecting, db.ready,
// db.error, db.disconnecting, db.disconnected). Each state entry carries an
// attempt number; work done outside the lock (a connect, a reconnect, a
// ping) is committed only while the entry it started from is still the
// current one, else undone: the request made last wins, and a current pool
// and service set are never replaced without being torn down and closed.
//
// Thread contract: every method is safe from any thread. A connect waits for
// a teardown still running (and its events) before it begins. The lock is never
// held while pools open, the database is prepared, services boot or are torn
// down, events are published or handlers run, so the hub and the handlers
// may call Status and LastConnectParams. The health monitor is one
// background thread at a time, owned by the Manager.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/db/pool.h"
#include "server/dblife/connect_params.h"
#include "server/dblife/hub.h"
#include "server/dblife/results.h"
#include "server/events/bus.h"

namespace ostrel::dblife {

// How the connection is watched. A zero ping_interval selects both defaults
// together (every 10 s, threshold 3); otherwise both values are used as
// they are, so a threshold of 0 or 1 makes the first failed ping a loss.
struct HealthConfig {
  std::chrono::nanoseconds ping_interval{0};
  int failure_threshold = 0;
};

inline constexpr std::chrono::seconds kDefaultPingInterval{10};
inline constexpr int kDefaultFailureThreshold = 3;

// The fixed texts of the Manager's answers.
inline constexpr std::string_view kMsgAlreadyConnected =
    "database already connected; call db.unset first";
inline constexpr std::string_view kMsgAlreadyConnecting = "connection already in progress";
inline constexpr std::string_view kMsgInterrupted =
    "connection interrupted by concurrent state change";
inline constexpr std::string_view kMsgTeardownInProgress =
    "the services of the previous connection are still stopping; try again";

class Manager {
 public:
  struct Options {
    // Limit of one health ping.
    std::chrono::nanoseconds ping_timeout = std::chrono::seconds(5);
    // First wait before a reconnect attempt; doubled after each failed
    // attempt up to reconnect_max_delay.
    std::chrono::nanoseconds reconnect_initial_delay = std::chrono::seconds(5);
    std::chrono::nanoseconds reconnect_max_delay = std::chrono::seconds(60);
    // Longest wait of Set and Unset for a teardown in progress (of a lost
    // database, or of another Unset) to end; past it they are refused with
    // kMsgTeardownInProgress instead of waiting for as long as it takes.
    std::chrono::nanoseconds transition_wait = std::chrono::seconds(10);
    // Source of the "since" times. Must outlive the Manager.
    const Clock* clock = &RealClock();
  };

  // `hub` must outlive the Manager. `on_ready` and `on_teardown` may be
  // empty; without `bus` (nullptr) nothing is published. The Manager starts
  // "disconnected", since now, with no monitor.
  Manager(ServiceHub& hub, HandlerSetter on_ready, HandlerSetter on_teardown, events::Bus* bus,
          log::Logger logger, HealthConfig health, Options options);
  Manager(ServiceHub& hub, HandlerSetter on_ready, HandlerSetter on_teardown, events::Bus* bus,
          log::Logger logger, HealthConfig health)
      : Manager(hub, std::move(on_ready), std::move(on_teardown), bus, std::move(logger), health,
                Options()) {}
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Stops and joins the health monitor. Services still booted are not torn
  // down (call Unset first). Requires: no call in progress, and not called
  // from a handler or the hub.
  ~Manager();

  // A trial connection that changes nothing: validates, opens a pool (the
  // latency is the time that took), checks the requirements, inspects the
  // schema and closes the pool. Every failure is in the result: a
  // validation text; a pool failure with its classification; a requirement
  // failure with the capabilities read so far; "schema inspection: <err>";
  // an "ahead" schema as "database schema is newer than this server
  // (unknown migrations: a, b)" with the schema. "empty", "behind" and
  // "current" schemas are ok. Takes no lock; may run at any time.
  TestResult Test(const Context& ctx, const ConnectParams& params) const;

  // Connects and boots the services; returns when the boot has finished.
  // Refused without any change or event: invalid parameters (the validation
  // text), state "ready" (kMsgAlreadyConnected) or "connecting"
  // (kMsgAlreadyConnecting), a teardown still running after
  // transition_wait (kMsgTeardownInProgress). Otherwise the outcome is also
  // the new state:
  // "ready" with server_version, schema_was and migrations_run, or "error"
  // with the pool failure's classification, the preparation's text (with
  // server_version and schema_was when known) or "boot services: <err>".
  // When a disconnect (or a newer connect) took over meanwhile, the booted
  // services are torn down, the pool closed, and the answer is "error" with
  // the work's own error or kMsgInterrupted. `ctx` bounds the connect and is
  // handed to Boot.
  SetResult Set(const Context& ctx, const ConnectParams& params);

  // Stops the health monitor (cancelling a reconnect in progress and waiting
  // for the monitor to end), then, unless already "disconnected":
  // "disconnected", the teardown handler (with no set when a connect was
  // still running), the hub's Teardown with `ctx` (an error is only logged),
  // the pool closed. The last parameters stay stored. Fails only with
  // kMsgTeardownInProgress, changing nothing, when the teardown of a lost
  // database (or another Unset's) is still running after transition_wait;
  // an Unset on its way keeps a loss found meanwhile from tearing down,
  // doing it itself.
  [[nodiscard]] ostrel::Status Unset(const Context& ctx);

  // Records why a database named before any connect cannot be reached (the
  // managed instance could not be prepared or started): "error" with
  // `target`'s host, port and database and `error`, published as db.error,
  // no monitor. Only from "disconnected": any other state is left as it is
  // (false). A later Set replaces the entry as usual.
  bool ReportFailure(const ConnectParams& target, const std::string& error);

  // A copy of the current state entry.
  dblife::Status Status() const;

  // The parameters of the current connection, password included; nullopt in
  // every state but "ready". Never log them.
  std::optional<ConnectParams> LastConnectParams() const;

 private:
  struct Entry {
    std::string state;
    std::chrono::system_clock::time_point since;
    std::string host;
    int port = 0;
    std::string database;
    std::string server_version;
    int migrations = 0;
    std::string error;
    std::string error_category;
    std::string error_action;
  };
  // The outcome of the connection work: on success the result plus the new
  // pool and set, which belong to the caller until committed.
  struct Attempt {
    SetResult result;
    std::shared_ptr<db::Pool> pool;
    std::shared_ptr<ServiceSet> set;
  };
  struct Monitor {
    std::jthread thread;
    CancelFunc cancel;
  };

  // Replaces the entry: `state` since now with the given connection target,
  // every other field cleared. Returns the entry's attempt number.
  uint64_t EnterLocked(std::string_view state, const std::string& host, int port,
                       const std::string& database);
  // "ready" from a successful attempt: the pool, set and parameters become
  // current. Returns the set.
  std::shared_ptr<ServiceSet> CommitReadyLocked(const ConnectParams& params, Attempt& attempt);
  // "error" from a failed attempt.
  void CommitErrorLocked(const ConnectParams& params, const SetResult& result);

  // Pool, preparation and boot; nothing of the Manager's state is touched.
  Attempt Connect(const Context& ctx, const ConnectParams& params);
  // Tears down and closes what an attempt left that will never be current.
  void Undo(const Context& ctx, Attempt& attempt);
  void LogConnected(const ConnectParams& params, const SetResult& result) const;

  void Publish(events::EventType type, events::DBLifecyclePayload payload) const;
  // "db.connecting" for a connect to `params` that begins.
  void PublishConnecting(const ConnectParams& params) const;
  // "db.ready", or "db.error" when `result` holds an error, for a connect to
  // `params` whose outcome was committed.
  void PublishOutcome(const ConnectParams& params, const SetResult& result) const;
  void CallHandler(const HandlerSetter& handler, const std::shared_ptr<ServiceSet>& set,
                   std::string_view which) const;

  // Starts a fresh monitor in place of the running one, unless the entry
  // numbered `attempt` is no longer current.
  void RestartMonitor(uint64_t attempt);
  void StopMonitor();
  void EndMonitor(Monitor monitor);
  void HealthLoop(const Context& ctx);
  // The loss transition after the threshold, then the reconnect loop.
  void HandleLoss(const Context& ctx, uint64_t attempt, const Error& ping_error);
  void Reconnect(const Context& ctx, uint64_t error_attempt);

  // Constant after construction.
  ServiceHub& hub_;
  const HandlerSetter on_ready_;
  const HandlerSetter on_teardown_;
  events::Bus* const bus_;
  const log::Logger logger_;
  const HealthConfig health_;  // defaults applied
  const Options options_;

  // Taken before mu_ by every state change together with the event it
  // publishes, and by a teardown until its last event is out, so that the
  // events on the bus follow the order of the state changes. Never held
  // while a connect runs.
  std::timed_mutex transition_mu_;
  mutable std::mutex mu_;
  std::condition_variable loss_teardown_done_;  // with mu_: loss_teardown_ went false
  bool loss_teardown_ = false;                // guarded by mu_; HandleLoss is tearing down
  int unsets_pending_ = 0;                    // guarded by mu_; Unset calls on their way
  Entry entry_;                               // guarded by mu_
  uint64_t attempt_ = 0;                      // guarded by mu_; raised by every new entry
  std::shared_ptr<db::Pool> pool_;            // guarded by mu_; current pool
  std::shared_ptr<ServiceSet> set_;           // guarded by mu_; current set
  std::optional<ConnectParams> last_params_;  // guarded by mu_; of the last success
  std::vector<std::jthread> retired_;         // guarded by mu_; monitors that ended themselves
  Monitor monitor_;                           // guarded by mu_; last: joined before the rest goes
};

// The Manager as the start-up builds it (see the constructor).
std::unique_ptr<Manager> NewManager(ServiceHub& hub, HandlerSetter on_ready,
                                    HandlerSetter on_teardown, events::Bus* bus, log::Logger logger,
                                    HealthConfig health, Manager::Options options = {});

}  // namespace ostrel::dblife
