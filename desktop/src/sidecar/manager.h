#pragma once

// ServerManager supervises the `ostrel-server` child of this desktop: it
// starts it (orphan clean-up, bearer token, port, spawn with the server's
// environment, the start-up handshake on the event lines or the health-poll
// fallback, up to three port attempts), keeps its state and announces every
// change, watches its output and its end, checks its health while it runs,
// stops it (SIGTERM, then SIGKILL) and restarts it within a budget of three
// restarts with growing delays.
//
// Each launch owns its child process and a cancellation scope: the health
// monitor of that launch runs inside it, and a stop or the next start
// cancels it, so no monitor outlives its launch. Whole starts run one at a
// time; a start that finds the previous launch's child still running stops
// it first, so the manager has at most one server child.
//
// Thread contract: every method is safe from any thread. The blocking forms
// (`*_blocking`) block the calling thread; the coroutine forms run them on
// the manager's own threads. The server info lock is held only for short
// updates (and while a state change is announced); it is never held while
// the restart budget's lock is taken, nor across a wait.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "desktop/src/error/app_error.h"
#include "desktop/src/host/host.h"
#include "desktop/src/lib/managers.h"
#include "desktop/src/sidecar/events.h"
#include "desktop/src/sidecar/health.h"
#include "desktop/src/sidecar/port.h"
#include "desktop/src/sidecar/protocol.h"
#include "desktop/src/sidecar/shutdown.h"
#include "desktop/src/sidecar/state.h"
#include "desktop/src/sidecar/token.h"
#include "desktop/src/state/desktop_state.h"
#include "desktop/src/utils/server_logs.h"

namespace ostrel::desktop::sidecar {

struct HealthMonitorOptions {
  std::chrono::milliseconds interval{5'000};
  std::chrono::milliseconds min_interval{500};
  std::chrono::milliseconds max_interval{30'000};
  // Healthy checks in a row after which the interval grows.
  uint32_t grow_after = 10;
  // The pause before a health-triggered restart request is this times
  // 2^attempt.
  std::chrono::milliseconds restart_delay_unit{1'000};
};

struct ServerManagerOptions {
  // Development build: the server runs with OSTREL_IO_ENV=development and
  // LOG_LEVEL=debug, no bundled PostgreSQL is looked for, and a missing
  // encryption key does not stop the start. `dev_server_url` is the UI
  // development server's address, added to the allowed origins when set.
  bool development = false;
  std::string dev_server_url;
  // Runs the server through this command (e.g. a switch to an unprivileged
  // user); empty runs it directly.
  std::vector<std::string> launch_prefix;

  std::chrono::milliseconds handshake_wait{5'000};
  std::chrono::milliseconds ready_wait{30'000};
  std::chrono::milliseconds health_interval{500};
  std::chrono::milliseconds health_limit{30'000};
  // Pause after failed health-poll attempt n: this times 2^(n-1).
  std::chrono::milliseconds health_poll_pause{500};
  uint32_t restart_limit = 3;
  // A restart waits this times 2^attempt before it starts again.
  std::chrono::milliseconds restart_delay_unit{1'000};
  ShutdownOptions shutdown;
  OrphanOptions orphans;
  HealthMonitorOptions monitor;
  // Where the bearer token's bytes come from.
  RandomSource random = openssl_random_bytes;
};

// The newest output lines of one server process (50 kept).
class RecentLogBuffer {
 public:
  explicit RecentLogBuffer(size_t capacity);
  void push(std::string line);
  // The newest min(n, size) lines, oldest first.
  std::vector<std::string> last_lines(size_t n) const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;  // guarded by mu_
};

// The events the output monitor offers to the start routine: at most 64
// unread, offered without waiting (dropped when full or no longer read).
class StartupQueue {
 public:
  explicit StartupQueue(size_t capacity = 64);
  void offer(ParsedEvent event);
  // The output has ended; the reader sees it once the queue is empty.
  void close();
  // The reader is done; later offers are dropped.
  void release();

  struct Item {
    enum class Kind { kEvent, kClosed, kTimeout };
    Kind kind = Kind::kTimeout;
    ParsedEvent event;
  };
  Item receive_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop);

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<ParsedEvent> events_;  // guarded by mu_
  bool closed_ = false;             // guarded by mu_
  bool released_ = false;           // guarded by mu_
};

// The outcome of the start-up wait on one launch.
struct StartupOutcome {
  enum class Kind { kReady, kWaitingForDatabase, kFailed, kNoEvents };
  Kind kind = Kind::kNoEvents;
  error::StartupFailureDetail detail;  // kFailed
};

// What one event means to a start in progress.
struct StartupEventOutcome {
  enum class Kind { kContinue, kReady, kWaitingForDatabase, kFailed };
  Kind kind = Kind::kContinue;
  error::StartupFailureDetail detail;  // kFailed
};

// The category (snake case) and guidance of a fatal code of the server.
std::pair<std::string, std::string> classify_fatal_code(std::string_view code);

class ServerManager final : public desktop::ServerManager {
 public:
  // The configuration encryption key's slot, or null while the desktop's
  // shared state does not exist yet.
  using KeySlotSource = std::function<std::shared_ptr<state::KeySlot>()>;

  // `host` must outlive the manager; `tray` (optional) too.
  ServerManager(host::Host& host, KeySlotSource key_slot, TrayStatus* tray, ServerManagerOptions options = {});
  // Stops the health monitor and waits for the manager's threads; a running
  // server is left to whoever stops the application.
  ~ServerManager() override;

  // desktop::ServerManager
  utils::Task<error::AppResult<void>> start() override;
  utils::Task<error::AppResult<void>> restart() override;
  utils::Task<error::AppResult<void>> stop() override;
  utils::Task<error::AppResult<void>> stop_for_exit() override;
  bool sidecar_binary_exists() override;

  // The start sequence: success once the server reported ready or waiting
  // for its database (or answered its health check). Errors:
  // AuthTokenNotAvailable, ConfigError (no key outside development, spawn
  // preparation), NoAvailablePorts, ProcessSpawnFailed, StartupFailed with
  // the classified detail, Internal for a refused state change.
  [[nodiscard]] error::AppResult<void> start_blocking();
  // Stops the server: Stopping, SIGTERM (SIGKILL after the limit), Stopped.
  // Always succeeds.
  void stop_blocking();
  // The final stop: a restart waiting out its pause gives up, and every
  // later start fails (ServerStartFailed "the application is quitting");
  // then as stop_blocking.
  void stop_for_exit_blocking();
  // Within the budget: "server:restarting", stop, the delay, start.
  // MaxRestartsExceeded {limit} at the limit, touching nothing.
  [[nodiscard]] error::AppResult<void> restart_blocking();

  std::optional<uint16_t> get_port() const;
  ServerState get_state() const;
  std::optional<std::string> get_auth_token() const;
  std::optional<std::string> get_logs_path() const;
  // The newest 10 output lines, or nullopt before the first spawn.
  std::optional<std::vector<std::string>> get_recent_logs() const;
  // The pid of the running child, or nullopt (never started, stopped, or
  // ended by itself).
  std::optional<pid_t> get_pid() const;
  uint32_t restart_count() const;
  uint32_t restart_limit() const { return options_.restart_limit; }

  // Changes the state when the table allows it and announces it; a refusal
  // is logged ("State transition failed: ...").
  void set_state(const ServerState& state, std::optional<std::string> message);

 private:
  struct Launch;
  struct Info;

  [[nodiscard]] error::AppResult<void> set_state_locked(Info& info, const ServerState& state,
                                                        std::optional<std::string> message);
  [[nodiscard]] error::AppResult<void> start_locked_sequence();
  // A fresh auth token that passes the entropy check, recorded with the
  // state starting.
  [[nodiscard]] error::AppResult<std::string> issue_auth_token();
  // The configuration key the server gets; none is an error outside
  // development.
  [[nodiscard]] error::AppResult<std::optional<std::string>> server_encryption_key();
  // Records `port` as the server's and announces a change.
  void record_port(uint16_t port);
  // How one launch's start-up ended: up (the state is ready), or failed,
  // and then whether another port is worth a try.
  struct StartupVerdict {
    bool up = false;
    bool retry = false;
    error::StartupFailureDetail failure;  // !up
  };
  // Waits for the launch's server to report (or to answer its health
  // check); `may_retry` when another attempt would follow a failure.
  StartupVerdict await_startup(Launch& launch, uint16_t port, bool may_retry);
  // Spawns one server for `port`; its start-up queue in the launch.
  [[nodiscard]] error::AppResult<std::shared_ptr<Launch>> spawn_server_process(uint16_t port, const std::string& token,
                                                                              const std::optional<std::string>& key);
  std::map<std::string, std::string> server_environment(uint16_t port, const std::string& token,
                                                        const std::optional<std::string>& key);
  StartupOutcome wait_for_startup_events(Launch& launch, uint16_t port);
  StartupEventOutcome handle_startup_event(const ParsedEvent& event);
  std::optional<error::StartupFailureDetail> health_poll_startup(Launch& launch, uint16_t port);
  error::StartupFailureDetail classify_failure_fallback(const std::optional<HealthResponse>& health,
                                                        const std::optional<std::string>& error_text);
  error::StartupFailureDetail build_process_crashed_result();
  error::StartupFailureDetail timeout_detail();
  // Stops the recorded launch and moves the state to stopped; the caller
  // holds start_mu_ or has waited for it.
  void stop_launch();
  // A failure with the server's last log lines and the log's path.
  error::StartupFailureDetail failure_detail(std::string code, std::string message, std::string category,
                                             std::string guidance);
  // Stops the child of `launch` (its exit counts as requested) and ends its
  // scope; joins its monitor unless called from it.
  void end_launch(const std::shared_ptr<Launch>& launch);
  void handle_process_exit(const std::shared_ptr<Launch>& launch);
  void on_output_line(const std::shared_ptr<Launch>& launch, std::string raw, bool is_stderr);
  void health_check_loop(std::stop_token stop, uint16_t port);
  void start_health_check_loop(const std::shared_ptr<Launch>& launch, uint16_t port);

  host::Host& host_;
  const KeySlotSource key_slot_;
  TrayStatus* const tray_;
  const ServerManagerOptions options_;

  // Whole starts, stops and restarts, one at a time.
  std::mutex start_mu_;
  // Requested by the final stop; read under start_mu_ by every start.
  std::stop_source exiting_;

  mutable std::mutex info_mu_;
  struct Info {
    ServerState state;
    std::optional<std::string> auth_token;
    std::optional<uint16_t> port;
    std::optional<std::string> log_path;
    bool process_running = false;
    std::shared_ptr<RecentLogBuffer> recent_logs;
    std::shared_ptr<Launch> launch;  // the current launch, while its child may run
  } info_;  // guarded by info_mu_

  mutable std::mutex restart_mu_;
  uint32_t restart_count_ = 0;  // guarded by restart_mu_

  boost::asio::thread_pool pool_{4};  // last: runs the coroutine forms' blocking work
};

}  // namespace ostrel::desktop::sidecar
