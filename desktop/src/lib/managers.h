#pragma once

// What the start-up wiring needs of the three long-lived managers (server
// supervision, account, relay) and of the external server's health check.
// The supervision and relay code implements them; the wiring only starts,
// stops and re-evaluates through these calls.
//
// Thread contract: implementations are shared between tasks and must be
// safe from any thread; the tasks run on the desktop's runtime.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "desktop/src/error/app_error.h"
#include "desktop/src/host/host.h"
#include "desktop/src/state/desktop_state.h"
#include "desktop/src/utils/build_mode.h"
#include "desktop/src/utils/runtime.h"

namespace ostrel::desktop {

class ServerManager {
 public:
  virtual ~ServerManager() = default;
  // Starts the server; success once it reported ready or waiting for its
  // database. StartupFailed carries a classified failure.
  virtual utils::Task<error::AppResult<void>> start() = 0;
  // Stops and starts again within the restart budget.
  virtual utils::Task<error::AppResult<void>> restart() = 0;
  // Stops the server (always succeeds; failures are logged inside).
  virtual utils::Task<error::AppResult<void>> stop() = 0;
  // The last stop, when the application quits: like stop, and no start or
  // restart (a pending one included) runs after it.
  virtual utils::Task<error::AppResult<void>> stop_for_exit() { co_return co_await stop(); }
  // Whether the real server program lies beside the executable.
  virtual bool sidecar_binary_exists() = 0;
};

class AuthManager {
 public:
  virtual ~AuthManager() = default;
  virtual void start_polling() = 0;
  // `callback` runs on every account state change.
  virtual utils::Task<void> on_state_changed(std::function<void()> callback) = 0;
  // Restores a stored sign-in; reports nothing (the outcome shows in the
  // account state).
  virtual utils::Task<void> restore_session() = 0;
  // Stops the token refresher and the profile poller.
  virtual utils::Task<void> stop_all_tasks() = 0;
};

class RelayManager {
 public:
  virtual ~RelayManager() = default;
  // Recomputes whether the relay agent should run and acts on it; logs and
  // emits its own outcome.
  virtual utils::Task<void> evaluate_and_reconcile() = 0;
  virtual utils::Task<void> on_server_port_changed(uint16_t port) = 0;
  // Stops the relay agent; failures are handled inside.
  virtual utils::Task<void> stop(std::string reason) = 0;
};

// GET /health of a server on 127.0.0.1:`port`; only success or failure (and
// its text) matter to the caller.
using HealthCheck = std::function<utils::Task<error::AppResult<void>>(uint16_t port)>;

// Builds the managers for the setup procedure; the composition root fills
// them with the real supervisors, tests with fakes.
struct ManagerFactories {
  std::function<std::shared_ptr<ServerManager>(host::Host&)> server;
  std::function<std::shared_ptr<AuthManager>(host::Host&, utils::BuildMode)> auth;
  std::function<std::shared_ptr<RelayManager>(host::Host&, std::shared_ptr<AuthManager>,
                                              std::shared_ptr<ServerManager>, utils::BuildMode)>
      relay;
  HealthCheck check_server_health;
};

// The parts of the shell that setup creates after the managed state: the
// tray, the deep-link handler, the application menu and the first sizing of
// the main window. Each failure is reported and setup goes on.
class ShellParts {
 public:
  virtual ~ShellParts() = default;
  [[nodiscard]] virtual Status create_tray() = 0;
  virtual void register_deep_link_handler() = 0;
  [[nodiscard]] virtual Status create_app_menu() = 0;
  virtual void size_main_window() = 0;
};

}  // namespace ostrel::desktop
