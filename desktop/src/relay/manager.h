#pragma once

// RelayManager decides whether the relay agent `ostrel-relay` runs and runs
// it: the gates (signed in with a profile, server ready, port known) give an
// intent, and reconcile starts, stops or re-points the agent to match. It
// keeps the relay state (announced on every change), the mode, the crash
// breaker and the uptime; one event loop per agent turns the agent's event
// lines into state changes, and when the tunnel is up the relay's public
// address is published to the local server as the Telegram webhook base
// address (and published again once a server that was waiting for its
// database has one).
//
// Evaluations, starts, stops and port changes run one at a time on the
// manager's strand, so concurrent callers never run two agents.
//
// Thread contract: every method is safe from any thread. The blocking forms
// (`*_blocking`) block the calling thread and take the manager's operation
// lock; the coroutine forms run them on the manager's strand. The state,
// mode, uptime and crash locks are held only for short updates, never across
// an emission, a process wait or a request.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "desktop/src/auth/state.h"
#include "desktop/src/error/app_error.h"
#include "desktop/src/host/host.h"
#include "desktop/src/lib/managers.h"
#include "desktop/src/relay/config.h"
#include "desktop/src/relay/crash.h"
#include "desktop/src/relay/events.h"
#include "desktop/src/relay/process.h"
#include "desktop/src/relay/state.h"
#include "desktop/src/relay/uptime.h"
#include "desktop/src/sidecar/shutdown.h"
#include "lib/http/client.h"

namespace ostrel::desktop::relay {

// The configuration key the relay's public address is published under.
inline constexpr std::string_view kWebhookBaseUrlKey = "channel.telegram.webhook_base_url";
// The server's JSON-RPC code for "no database yet".
inline constexpr int kRpcNoDatabase = -32001;

// What the relay reads of the server supervision.
class ServerSource {
 public:
  virtual ~ServerSource() = default;
  // Whether the supervisor reports the server Ready (also while it waits for
  // its database).
  virtual bool is_ready() = 0;
  virtual std::optional<uint16_t> port() = 0;
  virtual std::optional<std::string> auth_token() = 0;
};

// What the relay reads of the account.
class AccountSource {
 public:
  virtual ~AccountSource() = default;
  virtual auth::AuthState auth_state() = 0;
};

struct RelayManagerOptions {
  // Development build: a start first checks that a real agent executable
  // lies beside the program.
  bool development = false;
  // The tray's relay line (optional, not owned; must outlive the manager).
  RelayTray* tray = nullptr;

  // The first "version" event must come within this after the spawn.
  std::chrono::milliseconds startup_deadline{5'000};
  // Requests to the local server's JSON-RPC endpoint.
  std::chrono::milliseconds rpc_timeout{10'000};
  CrashOptions crash;
  sidecar::ShutdownOptions shutdown;
  std::string proc_dir = "/proc";
};

class RelayManager final : public desktop::RelayManager {
 public:
  // `host` must outlive the manager.
  RelayManager(host::Host& host, std::shared_ptr<AccountSource> account, std::shared_ptr<ServerSource> server,
               RelayConfig config, RelayManagerOptions options = {});
  RelayManager(const RelayManager&) = delete;
  RelayManager& operator=(const RelayManager&) = delete;
  // Ends the event loops and waits for the manager's threads; a running
  // agent is left to whoever stops the application.
  ~RelayManager() override;

  // desktop::RelayManager
  utils::Task<void> evaluate_and_reconcile() override;
  utils::Task<void> on_server_port_changed(uint16_t port) override;
  utils::Task<void> stop(std::string reason) override;

  // Evaluates the gates and acts on the intent, which it returns.
  RelayIntent evaluate_and_reconcile_blocking();
  // Tells a running agent the new port, or evaluates when none runs.
  void on_server_port_changed_blocking(uint16_t port);
  // Stops the agent (stopping, then inactive); nothing while inactive, in
  // error or already stopping. "user_disconnect" and "not_authenticated"
  // also clear the published address. (A disconnect or a sign-out in error
  // leaves it for inactive, clearing the address too.)
  void stop_blocking(const std::string& reason);

  // The commands. connect: RelayNotReady with the gate's reason
  // ("not_authenticated", "server_not_ready", "port_unknown") unless the
  // evaluation gives Start. retry: RelaySpawnFailed "Error is not
  // retryable" in an error that cannot be retried. disconnect never fails.
  // A disconnect is the user's choice and holds: no later evaluation (a
  // server restart, an account change) starts the agent again until connect
  // or retry.
  utils::Task<error::AppResult<void>> connect();
  utils::Task<void> disconnect();
  utils::Task<error::AppResult<void>> retry();
  error::AppResult<void> connect_blocking();
  void disconnect_blocking();
  error::AppResult<void> retry_blocking();

  RelayState get_state() const;
  // Changes the state when the table allows it and announces it after the
  // lock is released; the same state is no change. False when refused.
  bool set_state(const RelayState& next);
  RelayMode get_mode() const;
  UptimeInfo get_uptime() const;
  // The public address while connected; nullopt otherwise.
  std::optional<std::string> get_public_url() const;
  // The server's JSON-RPC method `method` with `params`: its "result" (null
  // when absent). ServerNotReady without a port, AuthTokenNotAvailable
  // without a token, NetworkError for a failed request or an answer that is
  // not JSON, Internal "RPC <method>: <message>" for an "error" member.
  error::AppResult<nlohmann::json> core_rpc(const std::string& method, const nlohmann::json& params);

  const RelayConfig& config() const { return config_; }
  // The pid of the agent in the process slot, if any.
  std::optional<pid_t> agent_pid() const;
  // How many agents this manager has spawned.
  uint64_t spawn_count() const { return spawns_.load(); }
  // The crashes the breaker holds now.
  size_t recorded_crashes() const;

 private:
  struct Agent;
  enum class Publication { kPublished, kRefused, kNoDatabase, kSkipped };

  RelayIntent evaluate_relay_mode();
  void reconcile(const RelayIntent& intent);
  void update_mode(RelayMode mode, const std::string& reason);
  void start_relay(uint16_t port, const std::optional<std::string>& subdomain);
  void stop_locked(const std::string& reason);
  // From error to inactive, the published address cleared. Requires: ops_mu_.
  void leave_error_locked(const std::string& reason);
  // Clears the address published to the server (a failure is logged).
  void withdraw_address();
  void on_port_changed_locked(uint16_t port);
  void send_port(uint16_t port, std::string_view failure_text);
  void event_loop(std::shared_ptr<Agent> agent);
  // True when the agent's event loop must end.
  bool handle_relay_event(Agent& agent, const RelayEvent& event);
  // `generation` is the agent's whose event it is.
  void on_ready(const RelayEvent& event, uint64_t generation);
  void on_process_exited(const RelayEvent& event);
  // An address as published to one server (its port and token).
  struct Published {
    std::string url;
    uint16_t port = 0;
    std::string token;
    bool operator==(const Published&) const = default;
  };
  // Sends the address under the webhook key; logs what went wrong.
  Publication publish_webhook_url(const std::string& url);
  // The address and the server it would be published to now; nullopt while
  // the server has no port or token.
  std::optional<Published> publication_target(const std::string& url) const;
  void republish_pending();
  std::optional<nlohmann::json> post_rpc(const std::string& method, const nlohmann::json& params,
                                         error::AppResult<void>& failure);
  void shut_down_in_background(std::shared_ptr<host::Sidecar> child, std::string failure_text);
  std::optional<std::filesystem::path> data_dir();

  host::Host& host_;
  const std::shared_ptr<AccountSource> account_;
  const std::shared_ptr<ServerSource> server_;
  const RelayConfig config_;
  const RelayManagerOptions options_;
  http::Client rpc_client_;

  // Whole operations (evaluate, start, stop, port change), one at a time.
  std::mutex ops_mu_;

  mutable std::mutex state_mu_;
  RelayState state_;  // guarded by state_mu_
  mutable std::mutex mode_mu_;
  RelayMode mode_ = RelayMode::kManual;  // guarded by mode_mu_
  mutable std::mutex crash_mu_;
  CrashTracker crash_;  // guarded by crash_mu_
  mutable std::mutex uptime_mu_;
  UptimeTracker uptime_;  // guarded by uptime_mu_
  mutable std::mutex port_mu_;
  std::optional<uint16_t> agent_port_;  // guarded by port_mu_
  mutable std::mutex process_mu_;
  std::shared_ptr<Agent> agent_;  // guarded by process_mu_; held through a whole stop
  // Held across every write of the webhook address (a publish, a
  // republish, a stop's clear), so the last one written is the right one:
  // an address published for an agent that a stop has made stale never lands
  // after the stop cleared it.
  std::mutex publication_mu_;
  mutable std::mutex publish_mu_;
  std::optional<std::string> pending_publication_;  // guarded by publish_mu_; refused for want of a database
  // What the server last accepted, and which server (its port and token):
  // a ready that gives the same address to the same server writes nothing.
  std::optional<Published> published_;  // guarded by publish_mu_
  std::mutex log_mu_;
  std::shared_ptr<utils::server_logs::ServerLogWriter> relay_log_;  // guarded by log_mu_

  std::atomic<bool> fatal_reported_{false};
  std::atomic<bool> user_disconnected_{false};  // set by disconnect, cleared by connect and retry
  std::atomic<uint64_t> generation_{0};  // of the agent whose events count
  std::atomic<uint64_t> spawns_{0};

  std::mutex loops_mu_;
  std::vector<std::shared_ptr<Agent>> loops_;  // guarded by loops_mu_; agents whose event loop may run
  std::vector<host::ListenerId> listeners_;
  boost::asio::thread_pool pool_{4};  // last: runs the coroutine forms and background shutdowns
  boost::asio::strand<boost::asio::thread_pool::executor_type> ops_strand_{boost::asio::make_strand(pool_)};
};

}  // namespace ostrel::desktop::relay
