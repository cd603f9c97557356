/*
 * Takes one server child process through start, stop and restart, and turns its start-up events,
 * health answers and last log lines into a state and a classified failure. The coroutine forms run
 * the blocking forms on pool_. A start issues a token, then tries ports in turn, reading events
 * from the launch's StartupQueue and polling health when no usable handshake arrives. start_mu_
 * keeps whole starts apart, info_mu_ guards the recorded state and launch, and restart_mu_ guards
 * the restart budget. A stop cancels the launch's scope first, which wakes a start still waiting
 * on it, and only then waits for start_mu_.
 */
#include "desktop/src/sidecar/manager.h"

#include "desktop/src/sidecar/launch_internal.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/src/sidecar/config.h"
#include "desktop/src/sidecar/token.h"
#include "desktop/src/utils/logging.h"
#include "desktop/src/utils/text.h"
#include "lib/runtime/text.h"
#include "lib/runtime/scope_exit.h"

namespace ostrel::desktop::sidecar {
namespace {

using utils::duration_text;

namespace ae = error::app_errors;
using K = ServerState::Kind;
using Clock = std::chrono::steady_clock;

log::Logger manager_log() { return utils::logging::logger("ostrel_io_desktop_lib::sidecar::manager"); }

// Puts the newline before each line except the first, so {"a", "b"} gives "a\nb" with none at the
// end, and an empty list gives an empty string.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}


}  // namespace

RecentLogBuffer::RecentLogBuffer(size_t capacity) : capacity_(capacity) {}

// Drops the oldest line before adding when the buffer is full. A capacity of 0 turns the dropping
// off, so the buffer then grows without limit.
void RecentLogBuffer::push(std::string line) {
  std::lock_guard lock(mu_);
  if (capacity_ != 0 && lines_.size() >= capacity_) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> RecentLogBuffer::last_lines(size_t n) const {
  std::lock_guard lock(mu_);
  // Capping n at the size keeps the iterator arithmetic inside the deque: asking for 10 lines when
  // 3 are held returns those 3.
  const size_t take = std::min(n, lines_.size());
  return std::vector<std::string>(lines_.end() - static_cast<std::ptrdiff_t>(take), lines_.end());
}

StartupQueue::StartupQueue(size_t capacity) : capacity_(capacity) {}

void StartupQueue::offer(ParsedEvent event) {
  {
    std::lock_guard lock(mu_);
    // A full queue drops the new event and keeps the older ones, so the reader sees the earliest
    // events in order. Dropped events wake nobody.
    if (released_ || closed_ || events_.size() >= capacity_) return;
    events_.push_back(std::move(event));
  }
  cv_.notify_all();
}

void StartupQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void StartupQueue::release() {
  std::lock_guard lock(mu_);
  released_ = true;
  // Frees the unread events at once, since nobody will read them. With released_ set under the
  // same lock, no offer can refill the queue afterwards.
  events_.clear();
}

StartupQueue::Item StartupQueue::receive_until(Clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The wait ends on an event, on close, at the deadline or on a stop request. A stop has no kind
  // of its own: with nothing queued and the queue open it comes back as kTimeout, so callers that
  // care must look at the stop token or the launch's flags.
  cv_.wait_until(lock, stop, deadline, [this] { return !events_.empty() || closed_; });
  // Events are handed out before the close is reported. A server that sends a fatal event and then
  // exits is thus reported with its own error code and not as a plain crash.
  if (!events_.empty()) {
    Item item{Item::Kind::kEvent, std::move(events_.front())};
    events_.pop_front();
    return item;
  }
  if (closed_) return {Item::Kind::kClosed, {}};
  return {Item::Kind::kTimeout, {}};
}

// Looks the code up by exact, case-sensitive match. Several codes may share a category, as the
// connect, migration and requirements failures of the database do; only the guidance tells them
// apart.
std::pair<std::string, std::string> classify_fatal_code(std::string_view code) {
  struct Row {
    std::string_view code, category, guidance;
  };
  static constexpr Row kRows[] = {
      {"INSTANCE_ALREADY_RUNNING", "instance_already_running",
       "Another Ostrel I/O server is already running. Stop it first, or check for orphan processes."},
      {"DB_CONNECT_FAILED", "database_connection_failed",
       "Could not connect to the database. Ensure PostgreSQL is running and connection settings are correct."},
      {"DB_MIGRATION_FAILED", "database_connection_failed",
       "Database migration failed. Check if the database user has sufficient permissions."},
      {"DB_REQUIREMENTS_FAILED", "database_connection_failed",
       "Database does not meet requirements (PostgreSQL 17+, pgvector, uuid-ossp)."},
      {"DB_CONFIG_MISSING", "config_validation_failed",
       "Database configuration is missing. Set connection details in Settings."},
      {"DB_SSL_REQUIRED", "config_validation_failed", "SSL is required for database connections in production mode."},
      {"AUTH_TOKEN_INVALID", "config_validation_failed", "Authentication token is missing or invalid."},
      {"PORT_BIND_FAILED", "process_crashed", "The server could not bind to its port. Another process may be using it."},
      {"LOCK_ACQUIRE_FAILED", "process_crashed",
       "Could not acquire the instance lock file. Check file system permissions."},
  };
  for (const Row& r : kRows) {
    if (r.code == code) return {std::string(r.category), std::string(r.guidance)};
  }
  // An unlisted code is still shown to the user: "DISK_FULL" gives the category "unknown" and the
  // guidance "Server reported fatal error: DISK_FULL".
  return {"unknown", "Server reported fatal error: " + std::string(code)};
}

ServerManager::ServerManager(host::Host& host, KeySlotSource key_slot, TrayStatus* tray, ServerManagerOptions options)
    : host_(host), key_slot_(std::move(key_slot)), tray_(tray), options_(std::move(options)) {}

ServerManager::~ServerManager() {
  std::shared_ptr<Launch> launch;
  {
    std::lock_guard lock(info_mu_);
    // The copied pointer keeps the launch alive after info_mu_ is released, so the join below does
    // not happen under that lock.
    launch = info_.launch;
  }
  if (launch) {
    // Cancels the health monitor, and also wakes a start that is still waiting on this launch, so
    // that the pool's threads can finish.
    launch->scope.request_stop();
    std::lock_guard lock(launch->monitor_mu);
    // A thread that joins itself gets an exception from the standard library, hence the comparison
    // of thread ids.
    if (launch->monitor.joinable() && launch->monitor.get_id() != std::this_thread::get_id()) launch->monitor.join();
  }
  // Work on the pool uses this object through a captured pointer, so it has to end before the
  // members are destroyed.
  pool_.join();
}

utils::Task<error::AppResult<void>> ServerManager::start() {
  // The coroutine reads its capture through the lambda object, so that object must live until the
  // coroutine ends. As a local of the suspended outer coroutine it does; a temporary lambda would
  // be gone too early.
  auto work = [this]() -> utils::Task<error::AppResult<void>> { co_return start_blocking(); };
  co_return co_await boost::asio::co_spawn(pool_.get_executor(), work(), boost::asio::use_awaitable);
}

utils::Task<error::AppResult<void>> ServerManager::restart() {
  auto work = [this]() -> utils::Task<error::AppResult<void>> { co_return restart_blocking(); };
  co_return co_await boost::asio::co_spawn(pool_.get_executor(), work(), boost::asio::use_awaitable);
}

utils::Task<error::AppResult<void>> ServerManager::stop() {
  // A start can block one pool thread for its whole wait. The stop runs on another thread of the
  // pool and can therefore interrupt it.
  auto work = [this]() -> utils::Task<error::AppResult<void>> {
    stop_blocking();
    co_return error::AppResult<void>{};
  };
  co_return co_await boost::asio::co_spawn(pool_.get_executor(), work(), boost::asio::use_awaitable);
}

utils::Task<error::AppResult<void>> ServerManager::stop_for_exit() {
  auto work = [this]() -> utils::Task<error::AppResult<void>> {
    stop_for_exit_blocking();
    co_return error::AppResult<void>{};
  };
  co_return co_await boost::asio::co_spawn(pool_.get_executor(), work(), boost::asio::use_awaitable);
}

// The namespace qualifier selects the free function; an unqualified call would find this member
// instead.
bool ServerManager::sidecar_binary_exists() { return sidecar::sidecar_binary_exists(host_); }

std::optional<uint16_t> ServerManager::get_port() const {
  std::lock_guard lock(info_mu_);
  return info_.port;
}

ServerState ServerManager::get_state() const {
  std::lock_guard lock(info_mu_);
  return info_.state;
}

std::optional<std::string> ServerManager::get_auth_token() const {
  std::lock_guard lock(info_mu_);
  return info_.auth_token;
}

std::optional<std::string> ServerManager::get_logs_path() const {
  std::lock_guard lock(info_mu_);
  return info_.log_path;
}

// No value means no buffer has been recorded yet, while an empty list means the buffer has no
// lines so far. The buffer's own lock is taken inside info_mu_, so code holding the buffer's lock
// must never ask for info_mu_.
std::optional<std::vector<std::string>> ServerManager::get_recent_logs() const {
  std::lock_guard lock(info_mu_);
  if (!info_.recent_logs) return std::nullopt;
  return info_.recent_logs->last_lines(10);
}

std::optional<pid_t> ServerManager::get_pid() const {
  std::lock_guard lock(info_mu_);
  // A launch can still be recorded after its process has ended, so the exit signal is checked too;
  // the pid of an ended process may already belong to another one.
  if (!info_.launch || info_.launch->exit.exited() || info_.launch->pid == 0) return std::nullopt;
  return info_.launch->pid;
}

uint32_t ServerManager::restart_count() const {
  std::lock_guard lock(restart_mu_);
  return restart_count_;
}

// The caller holds info_mu_. Announcing under that lock keeps the announcements in the order of
// the changes, but it means that a handler run on this thread must not call back into a method
// that locks info_mu_.
error::AppResult<void> ServerManager::set_state_locked(Info& info, const ServerState& state,
                                                       std::optional<std::string> message) {
  switch (transition(info.state, state)) {
    // Setting the current state again succeeds silently: nothing is announced and the message is
    // dropped.
    case StateChange::kSame: return {};
    case StateChange::kRefused: {
      const std::string text = "Invalid state transition: " + debug_name(info.state) + " -> " + debug_name(state);
      manager_log().Warn(text);
      return error::app_fail(ae::Internal{text});
    }
    case StateChange::kAllowed: break;
  }
  const ServerState previous = info.state;
  info.state = state;
  emit_state_change(host_, tray_, state, previous, message);
  return {};
}

void ServerManager::set_state(const ServerState& state, std::optional<std::string> message) {
  std::lock_guard lock(info_mu_);
  // The refusal goes no further than the log, so callers carry on whether or not the state moved.
  // Code that must react to a refusal uses set_state_locked.
  if (error::AppResult<void> r = set_state_locked(info_, state, std::move(message)); !r) {
    manager_log().Error("State transition failed: " + r.error().message());
  }
}

error::AppResult<void> ServerManager::start_blocking() {
  std::lock_guard whole(start_mu_);
  // Checked with start_mu_ held, so that stop_for_exit_blocking can request the exit, wait for
  // this mutex and know that no later start gets past this point.
  if (exiting_.stop_requested()) {
    manager_log().Info("Not starting ostrel-server: the application is quitting");
    return error::app_fail(ae::ServerStartFailed{"the application is quitting", /*stopped=*/true});
  }
  // One server child per manager: a start that finds the previous launch's
  // child still running stops it before it spawns another.
  std::shared_ptr<Launch> previous;
  {
    std::lock_guard lock(info_mu_);
    previous = info_.launch;
  }
  if (previous && !previous->exit.exited()) {
    manager_log().Info("Stopping the running ostrel-server (PID " + std::to_string(previous->pid) +
        ") before starting");
    // Calls stop_launch and not stop_blocking, because the latter may lock start_mu_, which this
    // thread already holds.
    stop_launch();
  }
  return start_locked_sequence();
}

error::AppResult<void> ServerManager::start_locked_sequence() {
  {
    std::lock_guard lock(info_mu_);
    manager_log().Info("Server start() called, current state: " + debug_name(info_.state));
    // After an error or a stop the state goes back to initializing first; the move to starting
    // follows in issue_auth_token.
    if (info_.state.is(K::kError) || info_.state.is(K::kStopping) || info_.state.is(K::kStopped)) {
      (void)set_state_locked(info_, ServerState::initializing(), std::nullopt);  // a refusal is dropped
    }
  }
  // Runs before the first spawn of this start, so the clean-up cannot meet a child that this start
  // has launched.
  cleanup_orphan_processes(options_.orphans);
  // The token and the key are obtained once and shared by all port attempts; only the port changes
  // from one attempt to the next.
  error::AppResult<std::string> token = issue_auth_token();
  if (!token) return error::app_fail(token.error());
  error::AppResult<std::optional<std::string>> key = server_encryption_key();
  if (!key) return error::app_fail(key.error());

  constexpr int kAttempts = 3;
  error::StartupFailureDetail last_failure;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    error::AppResult<uint16_t> port = find_available_port();
    if (!port) return error::app_fail(port.error());
    record_port(*port);
    manager_log().Info("Starting ostrel-server on port " + std::to_string(*port) + " (port attempt " +
                std::to_string(attempt) + "/" + std::to_string(kAttempts) + ")");
    error::AppResult<std::shared_ptr<Launch>> spawned = spawn_server_process(*port, *token, *key);
    if (!spawned) return error::app_fail(spawned.error());
    std::shared_ptr<Launch> launch = *spawned;

    // Attempts 1 and 2 may ask for a retry, attempt 3 may not. The last failure therefore always
    // leaves through the break below and is reported once, after the loop.
    StartupVerdict verdict = await_startup(*launch, *port, /*may_retry=*/attempt < kAttempts);
    // A failed launch is marked before it leaves its start-up wait, so its
    // end never reads as a crash of a running server.
    if (!verdict.up) launch->stopping = true;
    launch->starting = false;
    if (verdict.up) {
      {
        std::lock_guard lock(restart_mu_);
        // A server that came up gives the whole restart budget back, so only restarts that fail in
        // a row use it up.
        restart_count_ = 0;
      }
      start_health_check_loop(launch, *port);
      return {};
    }
    last_failure = std::move(verdict.failure);
    // The start has reported this process's failure: its end is no news. A
    // process that keeps running after the final failure stays recorded, so
    // a stop or the next start still ends it.
    if (launch->stop_asked.load()) {
      // Tested before the retry, so a stop during start-up neither leads to another attempt nor
      // moves the state to error.
      manager_log().Info("Server start stopped before the server was ready");
      return error::app_fail(ae::ServerStartFailed{"the start was stopped", /*stopped=*/true});
    }
    if (!verdict.retry) break;
    {
      std::lock_guard lock(info_mu_);
      // Cleared only if it is still this launch, since a stop on another thread may already have
      // taken the record.
      if (info_.launch == launch) info_.launch.reset();
    }
    // Works on the local pointer, outside info_mu_, because it waits for the process and the
    // monitor thread. The old child is ended before the next port is tried.
    end_launch(launch);
  }

  // Reached only when no attempt came up and no stop was asked for. The state changes first, so
  // whoever handles the failure events below already finds the error state.
  set_state(ServerState::error(last_failure.message), last_failure.message);
  emit_startup_failure(host_, last_failure);
  emit_error(host_, last_failure.message, last_failure.error_code, 3, 3);
  return error::app_fail(ae::StartupFailed{last_failure});
}

// Tries up to five tokens. A failing generator ends the start at once, while a token that fails
// the entropy check is thrown away and another is drawn.
error::AppResult<std::string> ServerManager::issue_auth_token() {
  std::lock_guard lock(info_mu_);
  std::string token;
  bool accepted = false;
  for (int attempt = 1; attempt <= 5 && !accepted; ++attempt) {
    error::AppResult<std::string> generated = generate_auth_token(options_.random);
    if (!generated) {
      manager_log().Error("Auth token generation failed: " + generated.error().message());
      return error::app_fail(generated.error());
    }
    token = std::move(*generated);
    if (error::AppResult<void> valid = validate_token_entropy(token); !valid) {
      manager_log().Warn("Auth token validation failed (attempt " + std::to_string(attempt) + "): " +
                  valid.error().message());
      continue;
    }
    accepted = true;
  }
  if (!accepted) {
    return error::app_fail(ae::AuthTokenNotAvailable{"Failed to generate valid auth token after retries"});
  }
  // The token and the starting state are set under one hold of info_mu_, so a reader that sees
  // this start's starting state also gets its token.
  info_.auth_token = token;
  if (error::AppResult<void> r = set_state_locked(info_, ServerState::starting(), "Server starting..."); !r) {
    return error::app_fail(r.error());
  }
  return token;
}

error::AppResult<std::optional<std::string>> ServerManager::server_encryption_key() {
  std::optional<std::string> key;
  // An empty source function and a source that returns null are treated alike: there is no slot
  // and so no key.
  std::shared_ptr<state::KeySlot> slot = key_slot_ ? key_slot_() : nullptr;
  if (!slot) {
    manager_log().Warn("AppState not available when starting server");
  } else {
    key = slot->get();
  }
  // In development a missing key is a success with an empty optional, which the caller passes on
  // to the spawn as it is.
  if (!key && !options_.development) {
    return error::app_fail(
        ae::ConfigError{"Encryption key not available. Cannot start server without encryption key in non-dev mode."});
  }
  return key;
}

void ServerManager::record_port(uint16_t port) {
  std::lock_guard lock(info_mu_);
  // The first port counts as a change too, because an empty optional differs from any number.
  // Reusing the same port announces nothing.
  const bool changed = info_.port != port;
  info_.port = port;
  if (changed) emit_port_changed(host_, port);
}

// Turns the outcome of the wait into a verdict and sets the ready state itself on success. On
// failure it leaves the state alone, because start_locked_sequence may still try another port.
ServerManager::StartupVerdict ServerManager::await_startup(Launch& launch, uint16_t port, bool may_retry) {
  StartupOutcome outcome = wait_for_startup_events(launch, port);
  switch (outcome.kind) {
    case StartupOutcome::Kind::kReady:
      manager_log().Info("ostrel-server is ready on port " + std::to_string(port));
      set_state(ServerState::ready(), "Server is ready");
      return {.up = true};
    case StartupOutcome::Kind::kWaitingForDatabase:
      manager_log().Info("ostrel-server listening on port " + std::to_string(port) + ", awaiting database");
      // Waiting for the database counts as up: the server already listens, so the start succeeds
      // and health monitoring begins.
      set_state(ServerState::ready(), "Server ready, awaiting database");
      return {.up = true};
    case StartupOutcome::Kind::kNoEvents: {
      manager_log().Info("No sidecar events received, falling back to health-poll startup");
      std::optional<error::StartupFailureDetail> failed = health_poll_startup(launch, port);
      if (!failed) {
        set_state(ServerState::ready(), "Server is ready");
        return {.up = true};
      }
      StartupVerdict verdict{.failure = std::move(*failed)};
      // Without events there is no error code, so a port conflict is recognised from the log text.
      // The last five lines are lower-cased first, so "bind: Address already in use" matches and
      // asks for another port.
      if (may_retry && !launch.stopping.load()) {
        std::string recent;
        {
          std::lock_guard lock(info_mu_);
          if (info_.recent_logs) recent = AsciiLower(join_lines(info_.recent_logs->last_lines(5)));
        }
        verdict.retry = recent.find("address already in use") != std::string::npos ||
                        recent.find("addr in use") != std::string::npos;
      }
      return verdict;
    }
    case StartupOutcome::Kind::kFailed: {
      StartupVerdict verdict{.failure = std::move(outcome.detail)};
      // Here the server named the cause itself, so the code alone decides. A launch that is being
      // stopped is never retried.
      if (verdict.failure.error_code == "PORT_BIND_FAILED" && may_retry && !launch.stopping.load()) {
        manager_log().Warn("Port " + std::to_string(port) + " bind failed, retrying with different port");
        verdict.retry = true;
      }
      return verdict;
    }
  }
  return {};
}

// Ends the launch in a fixed order: mark it, cancel its scope, shut the process down, join the
// monitor. It can block for as long as the shutdown takes, so it is called without info_mu_.
void ServerManager::end_launch(const std::shared_ptr<Launch>& launch) {
  // Set before any signal is sent, so the exit that follows is seen as requested and not as a
  // crash.
  launch->stopping = true;
  launch->scope.request_stop();
  if (launch->child && !launch->exit.exited()) {
    ProcessHandle handle(launch->child, options_.shutdown);
    if (error::AppResult<void> r = handle.shutdown(); !r) {
      manager_log().Error("Error during server shutdown: " + r.error().message());
    }
  }
  // Two threads may end the same launch at once. The mutex lets one of them join; the other then
  // finds the thread no longer joinable.
  std::lock_guard lock(launch->monitor_mu);
  if (launch->monitor.joinable() && launch->monitor.get_id() != std::this_thread::get_id()) launch->monitor.join();
}

void ServerManager::stop_blocking() {
  std::shared_ptr<Launch> in_flight;
  {
    std::lock_guard lock(info_mu_);
    if (info_.launch && info_.launch->starting) in_flight = info_.launch;
  }
  if (in_flight) {
    // A start still waiting for its server ends first: its process is ended
    // here and the start returns without reporting a failure; only then does
    // the state move on from starting to stopping and stopped.
    in_flight->stop_asked = true;
    end_launch(in_flight);
    // Locked only to wait until the interrupted start has returned; the lock is given up at the
    // end of this block.
    std::lock_guard wait(start_mu_);
  }
  stop_launch();
}

void ServerManager::stop_for_exit_blocking() {
  exiting_.request_stop();  // wakes a restart's pause; a start after it is refused
  stop_blocking();
  // A start that passed its check just before the request may not have
  // spawned yet when the stop above looked: once it has ended, what it
  // started is stopped too. No start can begin after this.
  { std::lock_guard wait(start_mu_); }
  bool launched = false;
  {
    std::lock_guard lock(info_mu_);
    launched = info_.launch != nullptr;
  }
  // Runs only if a launch is recorded after the wait, so a plain exit does not go through stopping
  // and stopped a second time.
  if (launched) stop_blocking();
}

// Takes the launch out of the record under the lock and ends it outside. From then on get_pid
// reports nothing, and a second stop finds no launch but still sets the states.
void ServerManager::stop_launch() {
  set_state(ServerState::stopping(), "Shutting down server...");
  std::shared_ptr<Launch> launch;
  {
    std::lock_guard lock(info_mu_);
    info_.process_running = false;
    launch = std::move(info_.launch);
    info_.launch.reset();
    // Marked before any signal, so the output monitor takes the exit as asked
    // for whatever the state table allowed.
    if (launch) launch->stopping = true;
  }
  if (!launch || launch->exit.exited()) {
    manager_log().Info("No process handle available, server already stopped");
    if (launch) end_launch(launch);  // its monitor still ends with it
  } else {
    manager_log().Info("Shutting down ostrel-server PID " + std::to_string(launch->pid));
    end_launch(launch);
    manager_log().Info("ostrel-server shutdown complete");
  }
  set_state(ServerState::stopped(), "Server stopped");
}

error::AppResult<void> ServerManager::restart_blocking() {
  manager_log().Info("Restarting ostrel-server");
  uint32_t attempt = 0;
  {
    // The lock covers only the count. A successful start locks restart_mu_ again to reset it, so
    // holding it across the start below would deadlock.
    std::lock_guard lock(restart_mu_);
    if (restart_count_ >= options_.restart_limit) return error::app_fail(ae::MaxRestartsExceeded{options_.restart_limit});
    attempt = ++restart_count_;
  }
  emit_restarting(host_, attempt);
  stop_blocking();
  // The wait doubles with each attempt. With the default unit of 1000 ms, attempt 1 waits 2 s,
  // attempt 2 waits 4 s and attempt 3 waits 8 s.
  const std::chrono::milliseconds delay = options_.restart_delay_unit * (1u << attempt);
  manager_log().Info("Waiting " + duration_text(delay) + " before restart...");
  // The final stop ends the pause, and the start after it is refused.
  (void)sleep_unless_stopped(delay, exiting_.get_token());
  // If this fails, the raised count stays, so the next restart waits longer or meets the limit.
  return start_blocking();
}

// Waits in two stages: handshake_wait for the first event, then a fresh ready_wait for the result.
// With the defaults that is 5 s and then 30 s, so up to about 35 s in all.
StartupOutcome ServerManager::wait_for_startup_events(Launch& launch, uint16_t port) {
  (void)port;
  std::stop_token stop = launch.scope.get_token();
  // Runs on every return path, so events that arrive after the decision are dropped and do not
  // pile up unread.
  ScopeExit release{[&launch] { launch.queue.release(); }};

  StartupQueue::Item first = launch.queue.receive_until(Clock::now() + options_.handshake_wait, stop);
  switch (first.kind) {
    case StartupQueue::Item::Kind::kTimeout:
      manager_log().Info("No sidecar version event within " + duration_text(options_.handshake_wait) +
                  ", using health-poll fallback");
      return {StartupOutcome::Kind::kNoEvents, {}};
    // The output ended before a single event came, which is taken as a crash; polling health would
    // be pointless.
    case StartupQueue::Item::Kind::kClosed: return {StartupOutcome::Kind::kFailed, build_process_crashed_result()};
    case StartupQueue::Item::Kind::kEvent: break;
  }
  if (first.event.kind == ParsedEvent::Kind::kVersion) {
    manager_log().Info("Sidecar protocol v" + std::to_string(first.event.protocol) + ", server v" +
        first.event.server_version +
                ", mode=" + first.event.db_mode);
    // Events of another protocol version are not interpreted at all. The health check decides
    // instead, so an unknown version does not by itself fail the start.
    if (first.event.protocol != 1) {
      manager_log().Warn("Unknown sidecar protocol version " + std::to_string(first.event.protocol) +
                  ", falling back to health-poll");
      return {StartupOutcome::Kind::kNoEvents, {}};
    }
  } else {
    // A first event that is not a version is not lost: ready, waiting or fatal ends the wait here,
    // and anything else goes on into the loop.
    StartupEventOutcome o = handle_startup_event(first.event);
    if (o.kind == StartupEventOutcome::Kind::kReady) return {StartupOutcome::Kind::kReady, {}};
    if (o.kind == StartupEventOutcome::Kind::kWaitingForDatabase) return {StartupOutcome::Kind::kWaitingForDatabase, {}};
    if (o.kind == StartupEventOutcome::Kind::kFailed) return {StartupOutcome::Kind::kFailed, std::move(o.detail)};
  }

  // Fixed once, before the loop, so status events do not extend it.
  const Clock::time_point deadline = Clock::now() + options_.ready_wait;
  for (;;) {
    // Needed because receive_until returns a queued event even after the deadline. Without this
    // check a server that keeps sending status events could hold the start open for ever.
    if (Clock::now() >= deadline) return {StartupOutcome::Kind::kFailed, timeout_detail()};
    StartupQueue::Item item = launch.queue.receive_until(deadline, stop);
    // A stop request also arrives here as a timeout. The start then sees stop_asked and drops this
    // detail.
    if (item.kind == StartupQueue::Item::Kind::kTimeout) return {StartupOutcome::Kind::kFailed, timeout_detail()};
    if (item.kind == StartupQueue::Item::Kind::kClosed) {
      return {StartupOutcome::Kind::kFailed, build_process_crashed_result()};
    }
    StartupEventOutcome o = handle_startup_event(item.event);
    switch (o.kind) {
      case StartupEventOutcome::Kind::kContinue: continue;
      case StartupEventOutcome::Kind::kReady: return {StartupOutcome::Kind::kReady, {}};
      case StartupEventOutcome::Kind::kWaitingForDatabase: return {StartupOutcome::Kind::kWaitingForDatabase, {}};
      case StartupEventOutcome::Kind::kFailed: return {StartupOutcome::Kind::kFailed, std::move(o.detail)};
    }
  }
}

StartupEventOutcome ServerManager::handle_startup_event(const ParsedEvent& e) {
  using PK = ParsedEvent::Kind;
  switch (e.kind) {
    case PK::kStatus:
      manager_log().Info("Sidecar status: " + e.phase + " - " + e.message);
      emit_init_progress(host_, e.phase, e.message);
      return {};
    case PK::kReady:
      manager_log().Info("Sidecar ready: " + e.address + " (PID " + std::to_string(e.pid) + ")");
      return {StartupEventOutcome::Kind::kReady, {}};
    case PK::kWaitingForDb:
      manager_log().Info("Sidecar waiting for DB: " + e.address + " (PID " + std::to_string(e.pid) + ")");
      return {StartupEventOutcome::Kind::kWaitingForDatabase, {}};
    case PK::kFatal: {
      manager_log().Error("Sidecar fatal: [" + e.code + "] " + e.error + " (exit " + std::to_string(e.exit_code) + ")");
      auto [category, guidance] = classify_fatal_code(e.code);
      return {StartupEventOutcome::Kind::kFailed, failure_detail(e.code, e.error, category, guidance)};
    }
    case PK::kError:
      // An error event is only logged; the wait goes on, and only a fatal event fails the start
      // from here.
      manager_log().Warn("Sidecar error: [" + e.code + "] " + e.error);
      return {};
    default: return {};
  }
}

error::StartupFailureDetail ServerManager::failure_detail(std::string code, std::string message, std::string category,
                                                          std::string guidance) {
  error::StartupFailureDetail d;
  d.error_code = std::move(code);
  d.message = std::move(message);
  d.category = std::move(category);
  // Both getters lock info_mu_, so this method, and those that build their detail through it, must
  // not be called with that lock held.
  d.recent_logs = get_recent_logs();
  d.logs_path = get_logs_path();
  d.guidance = std::move(guidance);
  return d;
}

error::StartupFailureDetail ServerManager::timeout_detail() {
  return failure_detail("HEALTH_TIMEOUT", "Server startup timed out", "health_timeout",
                        "Server started but did not become ready within the timeout.");
}

error::StartupFailureDetail ServerManager::build_process_crashed_result() {
  return failure_detail("PROCESS_CRASHED", "Server process exited unexpectedly", "process_crashed",
                        "The server process crashed before becoming ready.");
}

// Looks at the evidence in order: a health answer, then a process that has ended, then a timeout
// in the error text, and otherwise unknown. The first that applies decides.
error::StartupFailureDetail ServerManager::classify_failure_fallback(const std::optional<HealthResponse>& health,
                                                                    const std::optional<std::string>& error_text) {
  std::vector<std::string> recent;
  std::optional<std::string> path;
  bool running = false;
  {
    // Logs, path and running flag are copied under one lock, so they belong to the same moment.
    std::lock_guard lock(info_mu_);
    if (info_.recent_logs) recent = info_.recent_logs->last_lines(10);
    path = info_.log_path;
    running = info_.process_running;
  }
  // The log text is lower-cased because the search words below are lower case.
  const std::string search = LowerUnicode(join_lines(recent));
  const auto has = [&](std::string_view s) { return search.find(s) != std::string::npos; };
  error::StartupFailureDetail d;
  const std::string fallback_message = error_text ? *error_text : "Unknown startup failure";
  if (health) {
    d.health_response = nlohmann::ordered_json(health->to_json());
    // The counts are optional. Absent and 0 both mean no problem, so a single missing or invalid
    // value is enough to blame the configuration.
    const bool config_bad = health->config && ((health->config->missing && *health->config->missing > 0) ||
                                               (health->config->invalid && *health->config->invalid > 0));
    if (config_bad) {
      d.error_code = "CONFIG_VALIDATION_FAILED";
      d.message = "Configuration validation failed";
      d.category = "config_validation_failed";
      d.guidance = "Server configuration has invalid or missing values.";
    } else {
      d.error_code = "UNKNOWN";
      d.message = fallback_message;
      d.category = "unknown";
      d.guidance = "Server reported status '" + health->status + "'.";
    }
  } else if (!running) {
    // Tested before the database words, so a log that holds both "already running" and "pgx:" is
    // reported as a second instance.
    if (has("already running")) {
      d.error_code = "INSTANCE_ALREADY_RUNNING";
      d.message = "Another instance is already running";
      d.category = "instance_already_running";
      d.guidance = "Another Ostrel I/O server is already running.";
    } else if (has("connect to postgresql") || has("failed to connect to") || has("pq:") || has("pgx:")) {
      d.error_code = "DATABASE_CONNECTION_FAILED";
      d.message = "Database connection failed";
      d.category = "database_connection_failed";
      d.guidance = "Ensure PostgreSQL is running and connection settings are correct.";
    } else {
      d.error_code = "PROCESS_CRASHED";
      d.message = "Server process crashed";
      d.category = "process_crashed";
      d.guidance = path ? "Server process exited unexpectedly. Check logs at " + *path + "."
                        : std::string("Server process exited unexpectedly.");
    }
  } else if (error_text && error_text->find("timed out") != std::string::npos) {
    d.error_code = "HEALTH_TIMEOUT";
    d.message = "Server health check timed out";
    d.category = "health_timeout";
    d.guidance = "Server started but is not responding to health checks.";
  } else {
    d.error_code = "UNKNOWN";
    d.message = fallback_message;
    d.category = "unknown";
    d.guidance = "Server failed to start. Check logs for details.";
  }
  d.recent_logs = recent;
  d.logs_path = path;
  return d;
}

// Returns nothing when the server is healthy, and otherwise the failure of the last round. With
// the default pause of 500 ms it waits 500 ms after round 1 and 1000 ms after round 2; round 3
// ends the loop.
std::optional<error::StartupFailureDetail> ServerManager::health_poll_startup(Launch& launch, uint16_t port) {
  std::optional<error::StartupFailureDetail> last;
  std::stop_token stop = launch.scope.get_token();
  constexpr uint32_t kAttempts = 3;
  for (uint32_t n = 1; n <= kAttempts; ++n) {
    manager_log().Info("Health-poll fallback attempt " + std::to_string(n) + "/3");
    HealthWaitResult r = wait_for_health(port, options_.health_interval, options_.health_limit, &launch.exit, stop);
    if (r.kind == HealthWaitResult::Kind::kHealthy) {
      manager_log().Info("Server healthy via health-poll on port " + std::to_string(port));
      return std::nullopt;
    }
    bool give_up = n == kAttempts;
    if (r.kind == HealthWaitResult::Kind::kUnhealthy) {
      manager_log().Warn("Health-poll unhealthy: " + r.response->status);
      last = classify_failure_fallback(r.response, std::nullopt);
    } else {
      manager_log().Warn("Health-poll unreachable: " + r.text);
      last = classify_failure_fallback(std::nullopt, r.text);
      // Locked only after the classification, which takes info_mu_ itself. Once the process has
      // ended, further rounds cannot succeed, so polling stops.
      std::lock_guard lock(info_mu_);
      if (!info_.process_running) give_up = true;
    }
    if (stop.stop_requested()) give_up = true;
    if (give_up) break;
    (void)sleep_unless_stopped(options_.health_poll_pause * (1u << (n - 1)), stop);  // checked next round
  }
  bool running = false;
  {
    std::lock_guard lock(info_mu_);
    running = info_.process_running;
  }
  // Each round that does not return sets last, so it holds a value here. A process that still runs
  // without a known cause is reported as not answering its health checks, which tells the user
  // more than "unknown".
  if (running && last->category == "unknown") {
    last->category = "health_timeout";
    last->guidance = "Server started but is not responding to health checks.";
  }
  return last;
}

}  // namespace ostrel::desktop::sidecar
