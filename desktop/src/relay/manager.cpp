/*
 * Decides whether a relay agent should run, starts and stops it, and follows what it reports. An
 * evaluation turns account, server, port and the user's choice into an intent, and reconciling
 * that with the current state may spawn a process. A thread for each agent reads its events and
 * turns them into state changes. Starts and stops run under `ops_mu_`, and a generation number
 * tells the present agent's events from those of one stopped or replaced. A ready event publishes
 * the public address to the server over JSON-RPC; publishing and withdrawing share a mutex, so
 * they take effect in order.
 */
#include "desktop/src/relay/manager.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/src/utils/logging.h"
#include "desktop/src/utils/text.h"

namespace ostrel::desktop::relay {
namespace {

namespace ae = error::app_errors;
namespace asio = boost::asio;
using nlohmann::json;
using K = RelayState::Kind;
using Clock = std::chrono::steady_clock;

log::Logger manager_log() { return utils::logging::logger("ostrel_io_desktop_lib::relay::manager"); }

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The message and retry flag of a fatal agent error, by its code.
std::pair<std::string, bool> fatal_text(const RelayEvent& e) {
  // False keeps later evaluations and a retry from starting an agent again. Such an error is left
  // by a disconnect or by losing the sign-in.
  if (e.code == "RATE_LIMITED") return {"Too many connection attempts. Try again in a few minutes.", false};
  if (e.code == "VERSION_MISMATCH") return {"Relay agent needs update.", false};
  if (e.code == "RECONNECT_EXHAUSTED") return {"Could not reach relay server. Check your connection.", true};
  // An unlisted code keeps the agent's own text and can be retried.
  return {e.error, true};
}

// The "state" member of a UI event payload, or "".
std::string payload_state(const std::string& payload) {
  // Text that is not JSON gives a discarded value, which is no object, so it ends as "" like a
  // payload without a state.
  const json j = json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return {};
  auto it = j.find("state");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

template <typename F>
auto on_executor(auto executor, F fn) -> utils::Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // The coroutine reads `fn` from this closure and not from its own frame, so the closure must
  // outlive it. It does as a local variable here, because this frame stays suspended until the
  // work is done.
  auto work = [fn = std::move(fn)]() mutable -> utils::Task<R> {
    if constexpr (std::is_void_v<R>) {
      fn();
      co_return;
    } else {
      co_return fn();
    }
  };
  // The function blocks a thread of `executor`, while the caller is only suspended and goes on
  // where it ran before. An exception from `fn` comes out here.
  co_return co_await asio::co_spawn(executor, work(), asio::use_awaitable);
}

}  // namespace

// One spawned agent: its process handle, its event queue and the thread of
// its event loop.
struct RelayManager::Agent {
  // Equal to the manager's `generation_` for as long as this agent is the current one.
  uint64_t generation = 0;
  std::shared_ptr<RelayProcessHandle> handle;
  std::shared_ptr<RelayEventQueue> events;
  // Counts only until the version event arrives; later waits have no limit.
  Clock::time_point deadline;
  bool version_seen = false;  // event loop thread only
  // Set as the thread's last step, so a join after seeing it hardly waits.
  std::atomic<bool> done{false};
  // The thread holds a shared pointer to this struct. It is joined while `loops_` or a copy of it
  // still holds another, since otherwise the last pointer could go on the thread itself, which
  // cannot join itself.
  std::jthread loop;
};

RelayManager::RelayManager(host::Host& host, std::shared_ptr<AccountSource> account,
                           std::shared_ptr<ServerSource> server, RelayConfig config, RelayManagerOptions options)
    : host_(host),
      account_(std::move(account)),
      server_(std::move(server)),
      config_(std::move(config)),
      options_(std::move(options)),
      rpc_client_(http::Client::Options{.timeout = options_.rpc_timeout, .use_environment_proxy = false}),
      crash_(options_.crash),
      uptime_(Clock::now()) {
  // A publication refused while the server had no database is sent again
  // once it has one. A database connected anew may not hold the address
  // published before, so the next ready publishes it again.
  auto on_ready = [this](const std::string& payload) {
    if (payload_state(payload) != "ready") return;
    {
      std::lock_guard lock(publish_mu_);
      published_.reset();
    }
    // Posted because publishing waits for an HTTP answer, which must not hold up the thread that
    // delivers the event.
    asio::post(pool_, [this] { republish_pending(); });
  };
  // Either event can be the first to tell of a ready database, and both carry a "state" member.
  // The ids are kept for the destructor, as the callback uses `this`.
  listeners_.push_back(host_.listen("server:db-state-changed", on_ready));
  listeners_.push_back(host_.listen("desktop:state-changed", on_ready));
}

// The order matters. Without listeners no new publication is posted, closed queues let the event
// loops end, and the pool is joined last because a loop may still post a shutdown to it.
RelayManager::~RelayManager() {
  for (host::ListenerId id : listeners_) host_.unlisten(id);
  std::vector<std::shared_ptr<Agent>> loops;
  {
    std::lock_guard lock(loops_mu_);
    // Swapped out so that `loops_mu_` is not held during the joins.
    loops.swap(loops_);
  }
  // All queues are closed before the first join, so the loops wind down side by side.
  for (const auto& agent : loops) agent->events->close();
  for (const auto& agent : loops) {
    if (agent->loop.joinable()) agent->loop.join();
  }
  pool_.join();
}

// --- coroutine forms ---

utils::Task<void> RelayManager::evaluate_and_reconcile() {
  (void)co_await on_executor(ops_strand_, [this] { return evaluate_and_reconcile_blocking(); });
}

utils::Task<void> RelayManager::on_server_port_changed(uint16_t port) {
  co_await on_executor(ops_strand_, [this, port] { on_server_port_changed_blocking(port); });
}

// The reason is taken by value: the coroutine may begin only after the caller's string has gone.
utils::Task<void> RelayManager::stop(std::string reason) {
  co_await on_executor(ops_strand_, [this, reason] { stop_blocking(reason); });
}

utils::Task<error::AppResult<void>> RelayManager::connect() {
  co_return co_await on_executor(ops_strand_, [this] { return connect_blocking(); });
}

utils::Task<void> RelayManager::disconnect() {
  co_await on_executor(ops_strand_, [this] { disconnect_blocking(); });
}

utils::Task<error::AppResult<void>> RelayManager::retry() {
  co_return co_await on_executor(ops_strand_, [this] { return retry_blocking(); });
}

// --- state, mode, uptime ---

RelayState RelayManager::get_state() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

bool RelayManager::set_state(const RelayState& next) {
  RelayState previous;
  {
    std::lock_guard lock(state_mu_);
    // Setting the same state again succeeds without an event, so repeated reports of the agent do
    // not reach the UI.
    if (state_ == next) return true;
    if (!state_.can_transition_to(next)) {
      manager_log().Warn("Invalid relay state transition: " + in_quotes(state_.name()) + " -> " +
          in_quotes(next.name()));
      return false;
    }
    manager_log().Info("Relay state: " + std::string(state_.name()) + " -> " + std::string(next.name()));
    previous = state_;
    state_ = next;
  }
  // Emitted after the lock is released, so a listener or the tray can ask for the state without
  // waiting for this call.
  emit_state_change(host_, options_.tray, next, previous);
  return true;
}

RelayMode RelayManager::get_mode() const {
  std::lock_guard lock(mode_mu_);
  return mode_;
}

void RelayManager::update_mode(RelayMode mode, const std::string& reason) {
  {
    std::lock_guard lock(mode_mu_);
    // A new reason alone is no change: the UI hears nothing while the mode stays the same.
    if (mode_ == mode) return;
    manager_log().Info("Relay mode: " + std::string(debug_name(mode_)) + " -> " + std::string(debug_name(mode)) + " (" +
                reason + ")");
    mode_ = mode;
  }
  emit_mode_changed(host_, mode, reason);
}

UptimeInfo RelayManager::get_uptime() const {
  std::lock_guard lock(uptime_mu_);
  return uptime_.to_info(Clock::now());
}

std::optional<std::string> RelayManager::get_public_url() const {
  // Works on one copy of the state, so the subdomain belongs to the same connection as the kind
  // that was checked.
  const RelayState s = get_state();
  if (!s.is(K::kConnected)) return std::nullopt;
  return public_url(config_, s.subdomain);
}

size_t RelayManager::recorded_crashes() const {
  std::lock_guard lock(crash_mu_);
  return crash_.crash_count();
}

std::optional<pid_t> RelayManager::agent_pid() const {
  std::lock_guard lock(process_mu_);
  if (!agent_) return std::nullopt;
  // The agent is kept after an error until a stop or the next start, so this can be the pid of a
  // process that has ended.
  return agent_->handle->pid();
}

// --- evaluation ---

RelayIntent RelayManager::evaluate_and_reconcile_blocking() {
  // Held over both steps, so that no other start or stop comes between the decision and the action
  // taken on it.
  std::lock_guard ops(ops_mu_);
  RelayIntent intent = evaluate_relay_mode();
  reconcile(intent);
  return intent;
}

// The first gate that fails decides. Only a missing sign-in gives a stop; the other gates give a
// wait, which leaves a running agent as it is.
RelayIntent RelayManager::evaluate_relay_mode() {
  const auth::AuthState account = account_->auth_state();
  // A token being refreshed is still a signed-in session: the refresh ends
  // in it again, or in a revoked session, which is announced on its own.
  const bool signed_in =
      account.status == auth::AuthStatus::kAuthenticated || account.status == auth::AuthStatus::kRefreshing;
  if (!signed_in || !account.user) {
    manager_log().Warn("Relay gate 1 failed: status=" + std::string(auth::json_name(account.status)) +
                ", has_user=" + (account.user ? "true" : "false"));
    update_mode(RelayMode::kManual, "not_authenticated");
    return RelayIntent::stop("not_authenticated");
  }
  if (!server_->is_ready()) {
    update_mode(RelayMode::kManaged, "server_not_ready");
    return RelayIntent::wait("server_not_ready");
  }
  const std::optional<uint16_t> port = server_->port();
  // Port 0 is treated as not known yet.
  if (!port || *port == 0) {
    update_mode(RelayMode::kManaged, "port_unknown");
    return RelayIntent::wait("port_unknown");
  }
  if (user_disconnected_.load()) {
    // A wait is enough, because `disconnect_blocking` stops the agent itself after setting the
    // flag.
    update_mode(RelayMode::kManual, "user_disconnected");
    return RelayIntent::wait("user_disconnected");
  }
  update_mode(RelayMode::kManaged, "all_gates_passed");
  // The subdomain is optional and passed on as it is.
  return RelayIntent::start(*port, account.user->relay_subdomain);
}

void RelayManager::reconcile(const RelayIntent& intent) {
  const RelayState s = get_state();
  switch (intent.kind) {
    case RelayIntent::Kind::kStop:
      // The states with an agent or a start in progress. A relay that is inactive or already
      // stopping needs nothing.
      if (s.is(K::kPreparing) || s.is(K::kStarting) || s.is(K::kConnecting) || s.is(K::kConnected) ||
          s.is(K::kReconnecting)) {
        stop_locked(intent.reason);
      }
      // A signed-out account leaves the error too: the address published
      // before the error would otherwise keep pointing at a relay with no
      // agent behind it.
      if (s.is(K::kError)) leave_error_locked(intent.reason);
      return;
    case RelayIntent::Kind::kWait: manager_log().Debug("Relay waiting: " + intent.reason); return;
    case RelayIntent::Kind::kStart:
      // Starts only from rest or from an error that can be retried. During a start or a
      // reconnection the intent has no effect, so repeated evaluations do not spawn a second
      // agent.
      if (s.is(K::kInactive) || (s.is(K::kError) && s.can_retry)) {
        start_relay(intent.port, intent.subdomain);
      } else if (s.is(K::kConnected)) {
        std::optional<uint16_t> recorded;
        {
          std::lock_guard lock(port_mu_);
          recorded = agent_port_;
          // `recorded` keeps the old port for the test below. With 19201 recorded and 19300 in the
          // intent, the record becomes 19300 and the agent is told; with 19201 again nothing is
          // sent.
          if (recorded && *recorded != intent.port) agent_port_ = intent.port;
        }
        if (recorded && *recorded != intent.port) send_port(intent.port, "Failed to send port change to relay: ");
      }
      return;
  }
}

void RelayManager::send_port(uint16_t port, std::string_view failure_text) {
  // Held during the write, so a stop cannot take the agent away in the middle of it. With no agent
  // there is nobody to tell, and the call does nothing.
  std::lock_guard lock(process_mu_);
  if (!agent_) return;
  if (error::AppResult<void> sent = agent_->handle->write_port_changed(port); !sent) {
    manager_log().Error(std::string(failure_text) + sent.error().message());
  }
}

// --- start and stop ---

std::optional<std::filesystem::path> RelayManager::data_dir() {
  Result<std::filesystem::path> dir = host_.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

void RelayManager::start_relay(uint16_t port, const std::optional<std::string>& subdomain) {
  {
    std::lock_guard lock(crash_mu_);
    // One instant serves the reset and the check, so both judge the same window.
    const auto now = Clock::now();
    // Has to come before the check. With a reset period of 120 seconds and a last ready 130
    // seconds ago, even five recorded crashes are forgotten and the start goes ahead.
    crash_.reset_if_settled(now);
    if (crash_.is_tripped(now)) {
      manager_log().Error("Relay crash circuit breaker tripped — not starting");
      // The crash tracker stays locked while the error is set. The table
      // reaches error only from a start in progress, so the refusal passes
      // through preparing and the UI sees it.
      (void)set_state(RelayState::preparing());
      (void)set_state(RelayState::error("CRASH_LOOP", "Relay agent keeps crashing. Check logs.", true));
      return;
    }
  }
  // Checked ahead of the start only in development. The error cannot be retried, so evaluations do
  // not come back to it.
  if (options_.development && !relay_binary_exists(host_)) {
    manager_log().Info("Relay binary not found — cannot start relay");
    (void)set_state(RelayState::preparing());
    (void)set_state(RelayState::error("BINARY_NOT_FOUND",
                                      "Relay agent binary not found. It will be included in release builds.", false));
    return;
  }
  // Returns before any state change, so the relay stays in the state it had.
  if (port == 0) {
    manager_log().Error("Invalid port for relay: " + std::to_string(port));
    return;
  }
  (void)set_state(RelayState::preparing());
  {
    std::lock_guard lock(port_mu_);
    // Remembered so that a later evaluation while connected can tell whether the port has changed.
    agent_port_ = port;
  }

  // Needs the preparing state set above. The error can be retried, so the next evaluation that
  // passes the gates tries to start again.
  auto fail = [this](const error::AppError& e) {
    manager_log().Error("Failed to spawn relay agent: " + e.message());
    (void)set_state(RelayState::error("SPAWN_FAILED", e.message(), true));
  };
  Result<std::filesystem::path> dir = host_.app_data_dir();
  if (!dir) {
    fail(ae::AppDataDirError{dir.error().message()});
    return;
  }
  std::shared_ptr<utils::server_logs::ServerLogWriter> log;
  {
    std::lock_guard lock(log_mu_);
    // The writer is kept and shared by later agents. If it could not be created, the next start
    // tries again.
    if (!relay_log_) {
      auto made = utils::server_logs::ServerLogWriter::create(*dir / "logs" / "relay.log", 2,
                                                              utils::server_logs::Rotation::kAboveLimit);
      if (made) relay_log_ = *made;  // without it the agent's lines are lost, nothing else
    }
    log = relay_log_;
  }
  // Runs before the spawn, so that an agent left by an earlier run is dealt with before a new one
  // exists. Ending it is left to the pool, and the start does not wait for it.
  cleanup_orphan_relay(
      *dir,
      [this](sidecar::HeldProcess held) {
        shut_down_in_background(unowned_process(std::move(held)), "Failed to kill orphaned relay agent: ");
      },
      options_.proc_dir);
  error::AppResult<SpawnedRelay> spawned =
      spawn_relay_process(host_, config_, SpawnRequest{port, subdomain, *dir, std::move(log)});
  if (!spawned) {
    fail(spawned.error());
    return;
  }
  // Counts successful spawns only; refused and failed starts do not show in it.
  spawns_.fetch_add(1);
  (void)set_state(RelayState::starting());
  // Cleared before the new event loop exists. A flag left from the previous agent would make a
  // clean exit of this one count as a crash.
  fatal_reported_.store(false);

  auto agent = std::make_shared<Agent>();
  // `fetch_add` returns the old value: a counter at 4 becomes 5 and the agent gets 5. From here
  // on, events of earlier agents are stale.
  agent->generation = generation_.fetch_add(1) + 1;
  agent->handle = std::move(spawned->handle);
  agent->events = std::move(spawned->events);
  // The time allowed runs from this point, after the spawn has returned.
  agent->deadline = Clock::now() + options_.startup_deadline;
  {
    std::lock_guard lock(process_mu_);
    agent_ = agent;
  }
  std::lock_guard lock(loops_mu_);
  // Loops that have ended are joined here, so the list stays short.
  std::erase_if(loops_, [](const std::shared_ptr<Agent>& a) {
    // Only loops that have finished are joined, so a start does not wait for an older agent that
    // is still ending.
    if (!a->done.load()) return false;
    if (a->loop.joinable()) a->loop.join();
    return true;
  });
  // Started last: the state is already starting and `agent_` is set when the first event is
  // handled. Events that arrive earlier wait in the queue.
  agent->loop = std::jthread([this, agent] { event_loop(agent); });
  loops_.push_back(agent);
}

// A shutdown can take as long as the configured waits, so it runs on the pool. The task owns the
// child and a copy of the options and uses nothing of the manager; a failure is only logged.
void RelayManager::shut_down_in_background(std::shared_ptr<host::Sidecar> child, std::string failure_text) {
  asio::post(pool_, [child = std::move(child), failure_text = std::move(failure_text), opts = options_.shutdown] {
    sidecar::ProcessHandle process(child, opts);
    if (error::AppResult<void> done = process.shutdown(); !done) manager_log().Warn(failure_text +
        done.error().message());
  });
}

void RelayManager::stop_blocking(const std::string& reason) {
  std::lock_guard ops(ops_mu_);
  stop_locked(reason);
}

// The caller holds `ops_mu_`. The function returns once the agent's shutdown has been tried and
// the relay is inactive.
void RelayManager::stop_locked(const std::string& reason) {
  const RelayState s = get_state();
  // An error is not left here; `leave_error_locked` does that for the callers that want it.
  if (s.is(K::kInactive) || s.is(K::kError) || s.is(K::kStopping)) return;
  manager_log().Info("Stopping relay agent: reason=" + reason);
  (void)set_state(RelayState::stopping());
  {
    std::lock_guard lock(process_mu_);  // held until the state is inactive
    // Moving empties `agent_`, so from here on a port change finds no agent and no pid is
    // reported.
    std::shared_ptr<Agent> agent = std::move(agent_);
    if (agent) {
      // Events of this agent no longer count: its exit is the stop's own.
      generation_.fetch_add(1);
      std::shared_ptr<host::Sidecar> child = agent->handle->take_child();
      if (child) {
        // Blocks until the process has ended or the shutdown has failed. The pid file goes only
        // after success, so that the next start can still find an agent that would not end.
        sidecar::ProcessHandle process(child, options_.shutdown);
        if (error::AppResult<void> done = process.shutdown(); done) {
          if (std::optional<std::filesystem::path> dir = data_dir()) {
            std::error_code ec;
            std::filesystem::remove(*dir / kPidFile, ec);  // a failure leaves a file the next start removes
          }
        } else {
          // The stop goes on after a failure, and the relay still ends inactive.
          manager_log().Error("Failed to shutdown relay agent: " + done.error().message());
        }
      }
    }
    {
      std::lock_guard up(uptime_mu_);
      uptime_.on_disconnected(Clock::now());
    }
    // Only these reasons clear the server's setting. Any other, such as the application's
    // shutdown, leaves the address in place. It comes after the generation has moved on, so a
    // ready event that waits for the publication lock finds itself stale.
    if (reason == "user_disconnect" || reason == "not_authenticated") withdraw_address();
    (void)set_state(RelayState::inactive());
  }
}

void RelayManager::leave_error_locked(const std::string& reason) {
  manager_log().Info("Leaving the relay error state: reason=" + reason);
  // No agent runs in error (it has exited or is exiting after its fatal
  // report), but the server may still hold an address published by one.
  withdraw_address();
  (void)set_state(RelayState::inactive());
}

void RelayManager::withdraw_address() {
  // Waits for a publication in progress, so the empty value reaches the server after the address
  // and is the one that stays.
  std::lock_guard order(publication_mu_);
  {
    std::lock_guard pub(publish_mu_);
    // Without this a database that becomes ready later could bring the withdrawn address back into
    // consideration. Forgetting `published_` as well makes the next ready publish even the same
    // address.
    pending_publication_.reset();
    published_.reset();
  }
  // Sent without `publish_mu_`, which the database listener needs. A failure is logged and does
  // not stop the caller from going inactive.
  error::AppResult<json> cleared = core_rpc("config.set", {{"key", kWebhookBaseUrlKey}, {"value", ""}});
  if (!cleared) manager_log().Error("Failed to set webhook_base_url: " + cleared.error().message());
}

void RelayManager::on_server_port_changed_blocking(uint16_t port) {
  std::lock_guard ops(ops_mu_);
  on_port_changed_locked(port);
}

void RelayManager::on_port_changed_locked(uint16_t port) {
  const RelayState s = get_state();
  // In these states an agent has been spawned and can be told the port directly, without a restart
  // or a change of state.
  if (s.is(K::kStarting) || s.is(K::kConnecting) || s.is(K::kConnected) || s.is(K::kReconnecting)) {
    {
      std::lock_guard lock(port_mu_);
      agent_port_ = port;
    }
    send_port(port, "Failed to send port change to relay agent: ");
    return;
  }
  // With no agent to tell, the new port may be the gate that was missing, so the decision is made
  // afresh.
  reconcile(evaluate_relay_mode());
}

// --- commands ---

error::AppResult<void> RelayManager::connect_blocking() {
  // Cleared first, because the evaluation below reads it as its last gate.
  user_disconnected_.store(false);
  const RelayIntent intent = evaluate_and_reconcile_blocking();
  // Success means that the gates passed. How the start went, a refusal after too many crashes
  // included, shows in the state.
  if (intent.kind == RelayIntent::Kind::kStart) return {};
  // The gate's reason code travels with the refusal; the error and the web
  // UI turn it into the user's sentence.
  return error::app_fail(ae::RelayNotReady{intent.reason});
}

void RelayManager::disconnect_blocking() {
  // Set before waiting for the lock, so an evaluation that runs in between already sees the user's
  // choice and starts nothing.
  user_disconnected_.store(true);
  std::lock_guard ops(ops_mu_);
  if (get_state().is(K::kError)) {
    leave_error_locked("user_disconnect");
    return;
  }
  stop_locked("user_disconnect");
}

error::AppResult<void> RelayManager::retry_blocking() {
  user_disconnected_.store(false);
  const RelayState s = get_state();
  if (s.is(K::kError)) {
    // The user's earlier disconnect is cleared even when the retry is refused here.
    if (!s.can_retry) return error::app_fail(ae::RelaySpawnFailed{"Error is not retryable"});
    (void)set_state(RelayState::inactive());
  }
  (void)evaluate_and_reconcile_blocking();
  // Gates that refuse the start are not reported, unlike in `connect_blocking`; the mode event
  // carries their reason.
  return {};
}

// --- the event loop ---

void RelayManager::event_loop(std::shared_ptr<Agent> agent) {
  // Runs on the agent's own thread until the process exits, the start-up deadline passes or the
  // queue is closed.
  for (;;) {
    RelayEventQueue::Item item =
        agent->events->receive_until(agent->version_seen ? std::nullopt : std::optional(agent->deadline));
    if (item.kind == RelayEventQueue::Item::Kind::kTimeout) {
      manager_log().Error("Relay startup timeout — no version event within " +
          utils::duration_text(options_.startup_deadline));
      // The process is shut down on the pool, so the error below shows at once and does not wait
      // for the process to end.
      if (std::shared_ptr<host::Sidecar> child = agent->handle->child()) {
        shut_down_in_background(std::move(child), "Failed to kill timed-out relay process: ");
      }
      // If a stop or a new start has moved the generation on, the process is still ended, but the
      // state and the crash record are left to the newer operation.
      if (generation_.load() == agent->generation) {
        (void)set_state(RelayState::error("STARTUP_TIMEOUT", "Relay agent did not respond in time.", true));
        std::lock_guard lock(crash_mu_);
        (void)crash_.record_crash(Clock::now());
      }
      break;
    }
    if (item.kind == RelayEventQueue::Item::Kind::kClosed) {
      manager_log().Info("Relay event channel closed");
      break;
    }
    if (handle_relay_event(*agent, item.event)) break;
  }
  agent->events->release();
  agent->done.store(true);
}

// Returns true when the loop should end, which only the process exit asks for. Version and exit
// are handled for a stale agent too, since its loop still has a deadline to lift and an end to
// reach; its other events are dropped.
bool RelayManager::handle_relay_event(Agent& agent, const RelayEvent& e) {
  using EK = RelayEvent::Kind;
  // An agent that was stopped or replaced no longer moves the relay.
  const bool current = generation_.load() == agent.generation;
  switch (e.kind) {
    case EK::kVersion:
      manager_log().Info("Relay agent version: " + e.agent_version + " (protocol " +
          std::to_string(e.protocol_version) +
                  ")");
      // From the next wait on, the loop no longer uses the deadline.
      agent.version_seen = true;
      return false;
    case EK::kProcessExited:
      manager_log().Info("Relay process exited: code=" + optional_text(e.exit_status) + ", signal=" +
          optional_text(e.signal));
      if (current) on_process_exited(e);
      return true;
    default: break;
  }
  if (!current) {
    manager_log().Debug("Ignoring event of a replaced relay agent: " + e.debug());
    return false;
  }
  switch (e.kind) {
    case EK::kConnecting:
      manager_log().Info("Relay connecting to: " + e.url);
      (void)set_state(RelayState::connecting());
      break;
    case EK::kReady:
      manager_log().Info("Relay connected: subdomain=" + e.subdomain + ", id=" + e.relay_id);
      on_ready(e, agent.generation);
      break;
    case EK::kDisconnected: {
      manager_log().Warn("Relay disconnected: " + optional_text(e.reason));
      {
        std::lock_guard lock(uptime_mu_);
        uptime_.on_disconnected(Clock::now());
      }
      (void)set_state(RelayState::reconnecting(0, e.reason));
      break;
    }
    case EK::kReconnect:
      manager_log().Info("Relay reconnect attempt " + std::to_string(e.attempt) + " (delay " +
          std::to_string(e.delay_ms) +
                  "ms)");
      (void)set_state(RelayState::reconnecting(e.attempt, std::nullopt));
      break;
    case EK::kPortUpdated: manager_log().Info("Relay confirmed port update: " + std::to_string(e.port)); break;
    case EK::kNetworkChanged:
      manager_log().Info("Relay detected network change");
      // Only a connected relay is moved. During a reconnection the change would set the attempt
      // number back to 0.
      if (get_state().is(K::kConnected)) {
        {
          std::lock_guard lock(uptime_mu_);
          uptime_.on_disconnected(Clock::now());
        }
        (void)set_state(RelayState::reconnecting(0, "Network change detected"));
      }
      break;
    case EK::kError:
      manager_log().Warn("Relay non-fatal error: " + e.code + " - " + e.error);
      // Reported to the UI only; the state and the crash record stay as they are.
      emit_error(host_, e.code, e.error, true);
      break;
    case EK::kFatal: {
      manager_log().Error("Relay fatal error: " + e.code + " - " + e.error + " (exit_code=" +
          std::to_string(e.exit_code) +
                   ")");
      // Remembered for the exit that follows: after a fatal report even exit code 0 counts as a
      // crash. The loop keeps reading until that exit arrives.
      fatal_reported_.store(true);
      auto [message, can_retry] = fatal_text(e);
      (void)set_state(RelayState::error(e.code, message, can_retry));
      break;
    }
    case EK::kStopping: manager_log().Info("Relay agent stopping: " + e.reason.value_or("")); break;
    case EK::kStopped: manager_log().Info("Relay agent stopped with exit code: " + std::to_string(e.exit_code)); break;
    case EK::kUnknown: manager_log().Debug("Unknown relay event: " + e.raw.dump()); break;
    default: break;
  }
  return false;
}

// Runs on the event loop's thread and holds `publication_mu_` through the HTTP call, so a
// withdrawal waits for it. The generation is checked under that lock, where a stop that withdraws
// cannot slip past.
void RelayManager::on_ready(const RelayEvent& e, uint64_t generation) {
  std::lock_guard order(publication_mu_);
  // A stop that began since the event was read has made this agent stale.
  if (generation_.load() != generation) {
    manager_log().Info("Ignoring a relay ready event that arrived during a stop");
    return;
  }
  (void)set_state(RelayState::connected(e.subdomain, e.relay_id));
  {
    std::lock_guard lock(uptime_mu_);
    uptime_.on_connected(Clock::now(), std::chrono::system_clock::now());
  }
  {
    std::lock_guard lock(crash_mu_);
    // Starts the period after which the next start forgets earlier crashes.
    crash_.mark_connected(Clock::now());
  }
  const std::string url = public_url(config_, e.subdomain);
  emit_public_url(host_, url);
  // The target joins address, port and token. A server that comes back with another port or token
  // therefore differs from the published one and gets the address again.
  const std::optional<Published> target = publication_target(url);
  if (!target) return;  // nothing to publish to yet
  {
    // Every reconnection gives a ready; the server's configuration is
    // written only when the address (or the server) changed.
    std::lock_guard lock(publish_mu_);
    if (published_ == target) {
      manager_log().Debug("Relay address unchanged; not publishing it again");
      return;
    }
  }
  // `publish_mu_` is free during the call, as the database listener takes it.
  const Publication p = publish_webhook_url(url);
  {
    std::lock_guard lock(publish_mu_);
    // Only a missing database leaves the address pending, because an event announces when that
    // changes. After other failures the next ready tries again, since `published_` is empty.
    if (p == Publication::kNoDatabase) {
      pending_publication_ = url;
    } else {
      pending_publication_.reset();
    }
    if (p == Publication::kPublished) {
      published_ = target;
    } else {
      published_.reset();
    }
  }
  // A skipped publication gives no event; a refused one, or one without a database, is announced
  // with success false.
  if (p != Publication::kSkipped) emit_webhooks_updated(host_, p == Publication::kPublished);
}

void RelayManager::republish_pending() {
  std::lock_guard order(publication_mu_);
  std::optional<std::string> url;
  {
    std::lock_guard lock(publish_mu_);
    url = pending_publication_;
  }
  // An address is sent only while the relay is connected under that same address. Otherwise the
  // pending value is left as it is.
  if (!url || get_public_url() != url) return;
  manager_log().Info("Publishing the relay address again now that the server has a database");
  // Taken before the call, so a server that changes during it is not recorded as having the
  // address.
  const std::optional<Published> target = publication_target(*url);
  const Publication p = publish_webhook_url(*url);
  {
    std::lock_guard lock(publish_mu_);
    // Without a database the address stays pending and waits for the next ready event.
    if (pending_publication_ == url && p != Publication::kNoDatabase) pending_publication_.reset();
    if (p == Publication::kPublished && target) published_ = target;
  }
  if (p != Publication::kSkipped) emit_webhooks_updated(host_, p == Publication::kPublished);
}

// Called only for the current agent, so the exit that a stop brings about does not get here.
void RelayManager::on_process_exited(const RelayEvent& e) {
  const bool fatal = fatal_reported_.load();
  {
    std::lock_guard lock(uptime_mu_);
    uptime_.on_disconnected(Clock::now());
  }
  const RelayState s = get_state();
  const bool quiet = s.is(K::kInactive) || s.is(K::kStopping);
  // A process killed by a signal has no exit status and so is never clean.
  const bool clean = e.exit_status && *e.exit_status == 0 && !fatal;
  // The crash record and the state are judged apart. Exit code 0 while connected adds no crash,
  // yet still ends in the error below.
  if (!quiet && !clean) {
    std::lock_guard lock(crash_mu_);
    if (crash_.record_crash(Clock::now())) {
      manager_log().Error("Relay crash circuit breaker tripped after process exit");
    }
  }
  // An error already set, such as a fatal report, says more than the bare exit and is kept.
  if (!quiet && !s.is(K::kError)) {
    (void)set_state(RelayState::error(
        "PROCESS_EXIT", "Relay agent exited unexpectedly (code: " + optional_text(e.exit_status) + ")", true));
  }
}

// --- the server's JSON-RPC endpoint ---

std::optional<json> RelayManager::post_rpc(const std::string& method, const json& params,
                                           error::AppResult<void>& failure) {
  // An empty result goes with `failure` being set. The kind of error matters:
  // `publish_webhook_url` takes a missing port or token as nothing to do and the rest as a
  // refusal.
  const std::optional<uint16_t> port = server_->port();
  if (!port) {
    failure = error::app_fail(ae::ServerNotReady{});
    return std::nullopt;
  }
  const std::optional<std::string> token = server_->auth_token();
  if (!token) {
    failure = error::app_fail(ae::AuthTokenNotAvailable{"No server auth token"});
    return std::nullopt;
  }
  json request = json::object();  // keys in byte order: id, jsonrpc, method, params
  request["id"] = 1;
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  request["params"] = params;
  http::Request r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(*port) + "/rpc";
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *token}};
  r.body = request.dump();
  Result<http::Response> answer = rpc_client_.Do(Context::Background(), r);
  if (!answer) {
    failure = error::app_fail(ae::NetworkError{answer.error().message()});
    return std::nullopt;
  }
  json body = json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  // The HTTP status does not decide anything: an answer with an error status is still read as
  // JSON-RPC if its body parses.
  if (body.is_discarded()) {
    failure = error::app_fail(
        ae::NetworkError{"invalid JSON-RPC answer (HTTP " + std::to_string(answer->status) + ")"});
    return std::nullopt;
  }
  return body;
}

error::AppResult<json> RelayManager::core_rpc(const std::string& method, const json& params) {
  error::AppResult<void> failure;
  std::optional<json> body = post_rpc(method, params, failure);
  if (!body) return error::app_fail(failure.error());
  // An "error" member wins over a "result" beside it.
  if (body->is_object() && body->contains("error")) {
    const json& err = (*body)["error"];
    manager_log().Warn("Core RPC error", {{"method", method}, {"error", err.dump()}});
    const std::string message =
        err.is_object() && err.contains("message") && err["message"].is_string() ? err["message"].get<std::string>()
                                                                                : "unknown";
    return error::app_fail(ae::Internal{"RPC " + method + ": " + message});
  }
  if (body->is_object() && body->contains("result")) return (*body)["result"];
  // An answer with neither member counts as success with a null value; `publish_webhook_url` is
  // stricter.
  return json(nullptr);
}

std::optional<RelayManager::Published> RelayManager::publication_target(const std::string& url) const {
  const std::optional<uint16_t> port = server_->port();
  std::optional<std::string> token = server_->auth_token();
  // Without a port or a token there is no server to publish to, and the caller skips the request.
  if (!port || !token) return std::nullopt;
  return Published{url, *port, std::move(*token)};
}

RelayManager::Publication RelayManager::publish_webhook_url(const std::string& url) {
  error::AppResult<void> failure;
  // Uses `post_rpc` directly because the numeric error code is needed here, and `core_rpc` passes
  // on only the message.
  std::optional<json> body = post_rpc("config.set", {{"key", kWebhookBaseUrlKey}, {"value", url}}, failure);
  if (!body) {
    if (failure.error().get_if<ae::ServerNotReady>() || failure.error().get_if<ae::AuthTokenNotAvailable>()) {
      return Publication::kSkipped;
    }
    manager_log().Error("Failed to set webhook URL: " + failure.error().message());
    return Publication::kRefused;
  }
  if (body->is_object() && body->contains("error")) {
    const json& err = (*body)["error"];
    manager_log().Warn("Core RPC error", {{"method", "config.set"}, {"error", err.dump()}});
    // This code alone makes the caller keep the address for later.
    const bool no_database = err.is_object() && err.value("code", 0) == kRpcNoDatabase;
    manager_log().Error("Failed to set webhook URL: " + err.dump());
    return no_database ? Publication::kNoDatabase : Publication::kRefused;
  }
  if (!body->is_object() || !body->contains("result")) {
    manager_log().Error("Failed to set webhook URL: the answer holds no result");
    return Publication::kRefused;
  }
  manager_log().Info("Published relay address as " + std::string(kWebhookBaseUrlKey));
  return Publication::kPublished;
}

}  // namespace ostrel::desktop::relay
