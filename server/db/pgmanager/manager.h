#pragma once

// PostgresManager owns the server's own PostgreSQL instance for the life of
// the server process: it prepares the cluster on first use, starts it on a
// free port with freshly written configuration files, makes sure the
// application role, database and extensions exist, watches the running server
// and restarts it after a crash, stops it, recovers it on request, and reports
// every step to an EventEmitter. It never hands out a connection: callers
// connect with BuildConnectParams.
//
// Expected use (the dynamic start-up):
//
//   auto pg = pgmanager::New(cfg, logger, std::make_unique<PgEventAdapter>(emitter));
//   if (!pg->Init(ctx)) ...            // the manager stays; Start prepares again
//   (void)pg->Start(ctx);              // on failure the manager stays, stopped
//   if (pg->IsRunning(ctx)) ... connect with pg->BuildConnectParams()
//   pg->SetOnReady([&] { ... reconnect ... });  // runs after every later Start
//   ...
//   (void)pg->Shutdown(ctx);           // on every exit path; idempotent
//
// Threads: every method is safe from any thread. One lock serialises Init,
// Start (up to the command limits: about 35 s for pg_ctl start, 30 s of
// waiting and the database steps), Stop, Status, the clean-shutdown mark and
// the monitor's crash step; Status and IsRunning wait while a start is under
// way. Logs, WaitForReady, Config, TCPPassword and the connection methods
// never wait for it; Export waits for it only as IsRunning does. Events are
// sent while that lock is held, so an EventEmitter must not block or call
// back into the manager.
//
// Background tasks: at most one health monitor (a new start replaces it), and
// after each successful Start one pruning of old data directories and one
// call of the ready hook. The destructor ends them and waits for them; it
// does not stop PostgreSQL (Shutdown does).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/guard.h"
#include "lib/runtime/log.h"
#include "server/db/pgmanager/config.h"
#include "server/db/pgmanager/runner.h"
#include "server/db/pgmanager/state.h"
#include "server/db/pgmanager/task_group.h"

namespace ostrel::db::pgmanager {

// Codes of EventEmitter::PGStartFailed sent by the manager.
inline constexpr std::string_view kCodeStartFailed = "PG_START_FAILED";       // pg_ctl start failed
inline constexpr std::string_view kCodeReadyTimeout = "PG_READY_TIMEOUT";     // no answer in time
inline constexpr std::string_view kCodeDBSetupFailed = "PG_DB_SETUP_FAILED";  // role, database or extension
inline constexpr std::string_view kCodeCrashRestartFailed = "PG_CRASH_RESTART_FAILED";  // monitor's restart

// Actions of EventEmitter::PGRecovery and RecoveryResult.
inline constexpr std::string_view kActionAutoRestart = "auto_restart";
inline constexpr std::string_view kActionStalePIDCleanup = "stale_pid_cleanup";
inline constexpr std::string_view kActionPGResetWAL = "pg_resetwal";
inline constexpr std::string_view kActionNone = "none";

// Beside the data directory while an initdb in it has not finished.
inline constexpr std::string_view kInitPendingFile = "initdb.pending";

// Export while the instance is not running.
inline constexpr Sentinel kErrNotRunning{"PostgreSQL is not running"};
// Repair found nothing it could fix.
inline constexpr Sentinel kErrRecoveryFailed{"automatic recovery failed"};

// The sink for the manager's events. Calls arrive from the caller's thread or
// from the health monitor, with the manager's lock held: an implementation
// must return promptly and must not call the manager. An exception thrown
// from a call is caught and logged.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Start found `old_port` taken and moved to `new_port`; the listener on the
  // old port, when found (pid 0 and an empty name otherwise).
  virtual void PGPortChanged(int old_port, int new_port, int conflicting_pid,
                             std::string_view conflicting_name) = 0;
  // Start succeeded. `version` is the state's ("" without one); `pid` the
  // postmaster's (0 when unreadable).
  virtual void PGReady(int port, std::string_view socket_dir, std::string_view version, int pid) = 0;
  // A recovery step: kActionAutoRestart, kActionStalePIDCleanup or kActionPGResetWAL.
  virtual void PGRecovery(std::string_view action, std::string_view message) = 0;
  // One of the kCode... values and the failure's text.
  virtual void PGStartFailed(std::string_view code, std::string_view message) = 0;
  // Just before pg_ctl start.
  virtual void PGStarting(int port, std::string_view socket_dir) = 0;
  // Stop succeeded.
  virtual void PGStopped() = 0;
};

// An emitter whose calls do nothing.
std::unique_ptr<EventEmitter> NewNoopEmitter();

// A snapshot for the local-database API.
struct PGManagerStatus {
  bool running = false;
  int port = 0;
  std::string socket_dir;
  std::string data_dir;
  std::string version;          // empty without a state
  int pid = 0;                  // 0 when not running or unreadable
  std::string last_started_at;  // RFC 3339 to the second; empty when never started
  bool last_clean_shutdown = false;
  // Why the last Init or Start failed, until one succeeds; empty otherwise.
  std::string error;

  // {"running","port","socket_dir","data_dir","version","pid","last_started_at",
  // "last_clean_shutdown","error"}; version, pid, last_started_at and error
  // left out when empty.
  nlohmann::ordered_json ToJSON() const;
};

// The outcome of a recovery operation, for the user.
struct RecoveryResult {
  std::string action;  // kActionStalePIDCleanup, kActionPGResetWAL or kActionNone
  bool success = false;
  std::string message;

  // {"action","success","message"}.
  nlohmann::ordered_json ToJSON() const;
};

// A recovery operation's result for the user, and the cause for the caller.
struct RecoveryOutcome {
  RecoveryResult result;
  Status status;
};

// Time limits of the programs.
struct CommandTimeouts {
  std::chrono::nanoseconds initdb = std::chrono::seconds(60);
  std::chrono::nanoseconds start = std::chrono::seconds(35);
  std::chrono::nanoseconds stop = std::chrono::seconds(20);
  // How long a postmaster told to stop immediately has to end.
  std::chrono::nanoseconds stop_exit = std::chrono::seconds(10);
  std::chrono::nanoseconds isready = std::chrono::seconds(3);
  std::chrono::nanoseconds controldata = std::chrono::seconds(10);
  std::chrono::nanoseconds dump = std::chrono::seconds(600);
  std::chrono::nanoseconds resetwal = std::chrono::seconds(30);
  std::chrono::nanoseconds version = std::chrono::seconds(5);
};

struct Options {
  // The health monitor probes every health_interval; after
  // health_checks_before_backoff healthy probes in a row the interval
  // doubles, up to health_max_interval. A failed probe resets both.
  std::chrono::nanoseconds health_interval = std::chrono::seconds(10);
  std::chrono::nanoseconds health_max_interval = std::chrono::seconds(30);
  int health_checks_before_backoff = 5;
  // How long Start (and ResetWAL) wait for the server to answer, probing
  // every ready_poll_interval.
  std::chrono::nanoseconds ready_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds ready_poll_interval = std::chrono::milliseconds(500);
  // The pause between reads of a postmaster.pid that is empty or missing.
  std::chrono::nanoseconds pid_read_pause = std::chrono::milliseconds(100);
  // The highest port the port search tries.
  int port_range_end = kPortRangeEnd;
  // Old data directories older than this go; so do the oldest of the others
  // while together they exceed old_data_max_bytes, except the newest one.
  std::chrono::nanoseconds old_data_max_age = std::chrono::hours(24 * 30);
  uint64_t old_data_max_bytes = 1ull << 30;
  CommandTimeouts timeouts;
  // The time for state stamps, pruning ages and backup names; nullptr: the
  // real clock. Must outlive the manager.
  const Clock* clock = nullptr;
};

class PostgresManager {
 public:
  // `events` may be null (then a no-op emitter); `runner` null gives an
  // ExecRunner whose programs see "LC_ALL=C". Not running, no state yet.
  PostgresManager(PGConfig cfg, log::Logger logger, std::unique_ptr<EventEmitter> events,
                  Options options = {}, std::unique_ptr<CommandRunner> runner = nullptr);
  PostgresManager(const PostgresManager&) = delete;
  PostgresManager& operator=(const PostgresManager&) = delete;
  ~PostgresManager();

  // Prepares the compat tree, checks the programs, reads their version, and
  // on first use creates the directories, runs initdb, makes this process's
  // TCP password and writes the first state; on an existing cluster loads (or
  // recreates) the state and takes its port. A data directory whose initdb
  // never finished (it was killed) is emptied and made again. Never starts
  // the server.
  [[nodiscard]] ostrel::Status Init(const Context& ctx);
  // Runs Init first while no Init has succeeded (the same error when it
  // fails again). Starts the server on the first free port from the current one, waits
  // until it answers, ensures role password, database and extensions, then
  // starts the health monitor, pruning and the ready hook. Returns at once
  // when already running. Sends PGStarting, then PGReady or PGStartFailed.
  [[nodiscard]] ostrel::Status Start(const Context& ctx);
  // Ends the monitor and stops the server ("pg_ctl stop -m fast"); a server
  // that was not running counts as stopped. When the fast stop fails (its
  // shutdown checkpoint outlasting pg_ctl's wait, say), the server is stopped
  // immediately and the stop succeeds once its postmaster has ended: no
  // successful stop leaves the instance running. Sends PGStopped.
  [[nodiscard]] ostrel::Status Stop(const Context& ctx);
  // Stop, then Start; "stop during restart: ..." when the stop fails.
  [[nodiscard]] ostrel::Status Restart(const Context& ctx);
  // Stop, then the state records a clean shutdown. Meant for every exit path
  // of the server: safe from any thread, and once it has succeeded further
  // calls return at once until the next successful Start.
  [[nodiscard]] ostrel::Status Shutdown(const Context& ctx);

  PGManagerStatus Status();
  // The manager considers the server started and pg_isready answers.
  bool IsRunning(const Context& ctx);
  // A custom-format pg_dump of the application database into `path`;
  // kErrNotRunning unless IsRunning.
  [[nodiscard]] ostrel::Status Export(const Context& ctx, const std::string& path);
  // The last `n` lines (200 when n < 1) of the newest .log or .csv file in
  // <data_dir>/pg_log, reading at most n * 200 bytes from its end; "" when
  // there is none.
  [[nodiscard]] Result<std::string> Logs(const Context& ctx, int n);
  // Probes every ready_poll_interval until the server answers; "PostgreSQL
  // did not become ready within <timeout>" or the context's error.
  [[nodiscard]] ostrel::Status WaitForReady(const Context& ctx, std::chrono::nanoseconds timeout);

  PGConfig Config() const;
  // The TCP login password made by this process's first initialisation;
  // empty otherwise. Never stored or logged.
  std::string TCPPassword() const;
  // {host: socket_dir, port, database, user, no password, sslmode "disable"}.
  ConnectParams BuildConnectParams() const;
  // "host=<socket_dir> port=<port> dbname=<database> user=<user> sslmode=disable".
  std::string ConnectionStringKV() const;
  // The same with dbname=postgres.
  std::string BootstrapConnectionStringKV() const;

  // The hook run as a background task after every successful Start from now
  // on (nullptr clears it). It may call the manager.
  void SetOnReady(std::function<void()> on_ready);

  // Recovery.
  // A postmaster.pid left behind: its process is gone or is not PostgreSQL.
  // A live PostgreSQL named there is stopped first (not stale when that
  // works), unless it is the server this manager started: that one is
  // neither stale nor stopped.
  bool DetectStalePID(const Context& ctx);
  // Removes a stale postmaster.pid, and a socket lock file whose process is
  // gone (which PostgreSQL itself would refuse when the process is a zombie).
  [[nodiscard]] ostrel::Status CleanStalePID(const Context& ctx);
  // Cluster state and WAL file from pg_controldata, and the end of startup.log.
  std::string DiagnoseStartFailure(const Context& ctx);
  // A running server of this manager that answers needs nothing: success
  // with action "none". Otherwise cleans a stale postmaster.pid and starts
  // again; else reports the diagnostics with kErrRecoveryFailed.
  [[nodiscard]] RecoveryOutcome Repair(const Context& ctx);
  // User-initiated last resort that may lose recent data: stop, pg_resetwal,
  // a bare pg_ctl start (no monitor; the manager does not count it as
  // started) and the wait for readiness.
  [[nodiscard]] RecoveryOutcome ResetWAL(const Context& ctx);
  // Stop, move the data directory to <base>/data.old.<YYYYMMDD-HHMMSS>
  // (local time), and Init a new cluster. Does not start it.
  [[nodiscard]] ostrel::Status Reinitialize(const Context& ctx);
  // Prunes <base>/data.old.* and data.backup.* directories (see Options).
  void CleanOldBackups(const Context& ctx);

 private:
  // The programs, each under its time limit.
  [[nodiscard]] ostrel::Status RunInitDB(const Context& ctx, const PGConfig& cfg);
  [[nodiscard]] ostrel::Status RunStart(const Context& ctx, const PGConfig& cfg);
  [[nodiscard]] ostrel::Status RunStop(const Context& ctx, const PGConfig& cfg);
  bool RunPGIsReady(const Context& ctx, const PGConfig& cfg);
  [[nodiscard]] Result<std::map<std::string, std::string>> RunPGControlData(const Context& ctx,
                                                                           const PGConfig& cfg);
  [[nodiscard]] ostrel::Status RunPGDump(const Context& ctx, const PGConfig& cfg, const std::string& path);
  [[nodiscard]] ostrel::Status RunPGResetWAL(const Context& ctx, const PGConfig& cfg);
  [[nodiscard]] Result<PGVersion> DetectVersion(const Context& ctx, const PGConfig& cfg);
  CommandResult Exec(const Context& ctx, std::chrono::nanoseconds limit, const PGConfig& cfg,
                     std::string_view program, const std::vector<std::string>& args);

  // Requires: mu_ held.
  [[nodiscard]] ostrel::Status InitLocked(const Context& ctx);
  [[nodiscard]] ostrel::Status StartLocked(const Context& ctx);
  // Keeps a failure's text for Status, or clears it on success.
  void RecordOutcomeLocked(const ostrel::Status& st);
  // The mark that an initdb in the data directory has not finished.
  std::string InitPendingPath() const;
  [[nodiscard]] ostrel::Status LoadOrCreateState(const PGVersion& version);
  [[nodiscard]] ostrel::Status EnsureDatabaseAndExtensions(const Context& ctx);
  void StartHealthMonitor();
  void SetPort(int port);

  [[nodiscard]] ostrel::Status WaitReady(const Context& ctx, const PGConfig& cfg,
                                         std::chrono::nanoseconds timeout);
  void MonitorLoop(const Context& ctx);
  void RemoveStaleSocketLock(const PGConfig& cfg);
  PGState::Time Now() const;
  std::string StateDir() const;
  template <typename F>
  void Emit(F&& send);

  // Constant after construction.
  const Options options_;
  const log::Logger log_;
  const std::unique_ptr<EventEmitter> events_;
  const std::unique_ptr<CommandRunner> runner_;
  const Clock& clock_;
  Context life_ctx_;   // set once in the constructor; ends with the manager
  CancelFunc end_life_;

  std::mutex mu_;  // the operation lock (see the header comment); taken before values_mu_
  PGConfig cfg_;   // written with mu_ and values_mu_ both held; read under either
  std::optional<PGState> state_;  // guarded by mu_
  bool running_ = false;          // guarded by mu_
  bool initialized_ = false;      // guarded by mu_; an Init succeeded
  std::string last_error_;        // guarded by mu_; of the last failed Init or Start
  // The postmaster this manager started and still counts as running (0:
  // none); written under mu_, read without it by the stale-pid check.
  std::atomic<int> own_postmaster_{0};
  CancelFunc health_cancel_;      // guarded by mu_; ends the current monitor

  mutable std::mutex values_mu_;  // short reads and writes of cfg_ and tcp_password_
  std::string tcp_password_;      // written with mu_ and values_mu_ both held

  std::mutex on_ready_mu_;
  std::function<void()> on_ready_;  // guarded by on_ready_mu_

  std::mutex shutdown_mu_;              // serialises Shutdown calls
  std::atomic<bool> shut_down_{false};  // a Shutdown succeeded and no Start since

  TaskGroup tasks_;  // last: joined before the members the tasks use go away
};

template <typename F>
void PostgresManager::Emit(F&& send) {
  if (ostrel::Status st = Guard(std::forward<F>(send), "event emitter panic"); !st) {
    log_.Error("Event emitter failed", {{"error", st.error()}});
  }
}

// A manager as the constructor builds it.
std::unique_ptr<PostgresManager> New(PGConfig cfg, log::Logger logger,
                                     std::unique_ptr<EventEmitter> events, Options options = {});

}  // namespace ostrel::db::pgmanager
