#pragma once

// The desktop's start-up wiring. `Desktop::setup` is the setup procedure the
// host runs once its event loop is ready: logging, the build mode, the three
// managers, the shared AppState, the auth restore task, the listeners that
// tie the relay to the server, the signal listeners, the server start (or, in
// development without a real server program, the check of an externally
// started server), and then the tray, deep links, application menu and
// window sizing. No failure inside it stops the application: each is logged
// so that the web UI can show it.
//
// Thread contract: `setup` runs once, on the host's main thread; the tasks
// it starts run on the runtime and never wait for it. The Desktop must
// outlive the runtime's tasks (the composition root keeps it for the life of
// the process).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "desktop/src/host/host.h"
#include "desktop/src/lib/managers.h"
#include "desktop/src/state/desktop_state.h"
#include "desktop/src/state/secret_store.h"
#include "desktop/src/utils/build_mode.h"
#include "desktop/src/utils/runtime.h"

namespace ostrel::desktop {

// The desktop's shared state, reached by the commands and the tray.
struct AppState {
  AppState(host::Host& host, std::shared_ptr<ServerManager> server, std::shared_ptr<AuthManager> auth,
           std::shared_ptr<RelayManager> relay);

  std::shared_ptr<ServerManager> server_manager;
  std::shared_ptr<state::DesktopStateManager> desktop_state;
  std::shared_ptr<state::KeySlot> encryption_key;  // empty until the start-up sequence fills it
  std::shared_ptr<AuthManager> auth_manager;
  std::shared_ptr<RelayManager> relay_manager;
};

struct SetupOptions {
  utils::BuildMode mode = utils::BuildMode::kRelease;
  // Waits of the start-up sequence (its mode is `mode`).
  state::StartupOptions startup;
};

// What the forced shutdown stops, in this order: the relay agent, the
// account's background tasks, each server manager.
struct ShutdownTargets {
  std::vector<std::shared_ptr<ServerManager>> servers;
  std::shared_ptr<RelayManager> relay;  // optional
  std::shared_ptr<AuthManager> auth;    // optional
};

class Desktop {
 public:
  // Every reference must outlive the Desktop.
  Desktop(host::Host& host, utils::Runtime& runtime, state::SecretStore& secrets, ManagerFactories factories,
          ShellParts& shell, SetupOptions options);

  void setup();

  // The AppState once setup placed it in the managed state; null before.
  std::shared_ptr<AppState> app_state() const;
  // Whether setup found the server supervised by the desktop.
  bool server_supervised() const { return supervised_; }

 private:
  utils::Task<void> setup_signal_handlers(ShutdownTargets targets);
  utils::Task<void> managed_start(std::shared_ptr<state::DesktopStateManager> desktop_state,
                                  std::shared_ptr<state::KeySlot> slot, std::shared_ptr<ServerManager> server);
  utils::Task<void> external_server_check(std::shared_ptr<state::DesktopStateManager> desktop_state,
                                          std::shared_ptr<state::KeySlot> slot);

  host::Host& host_;
  utils::Runtime& runtime_;
  state::SecretStore& secrets_;
  ManagerFactories factories_;
  ShellParts& shell_;
  SetupOptions options_;
  bool supervised_ = false;
  std::atomic<std::shared_ptr<AppState>> managed_;
  // Kept for the life of the process: while a set lives, its signals no
  // longer end the process and only wake their listener.
  std::vector<std::unique_ptr<boost::asio::signal_set>> signal_sets_;
};

// The port of a "server:port-changed" payload: a member "port" that is an
// integer from 1 to 65535. Anything else is logged at warn level and gives
// nullopt.
std::optional<uint16_t> parse_port_from_event_payload(std::string_view payload);

// OSTREL_IO_PORT read as an optional "+" then decimal digits in 0..65535;
// 8080 when absent or not such a number.
uint16_t external_server_port();

// The process-wide flag that lets exactly one forced shutdown run.
std::atomic<bool>& shutdown_initiated();

// Stops the relay agent, the account tasks and the servers (in that order)
// and exits with status 0, unless a forced shutdown already runs (then it
// logs the duplicate and returns).
utils::Task<void> handle_forced_shutdown(host::Host& host, ShutdownTargets targets,
                                         std::atomic<bool>& flag = shutdown_initiated());

// The process-wide flag set while the web UI shows the quit confirmation.
std::atomic<bool>& quit_dialog_visible();

struct QuitOptions {
  // The pause after the last shutdown phase, before the exit.
  std::chrono::milliseconds settle{200};
};

// The quit request of the tray, the application menu and the command: a
// second request while the confirmation shows quits at once ("Double quit —
// bypassing dialog"); otherwise a visible main window is asked to confirm
// ("tray:quit-requested") and a missing or hidden one quits at once.
utils::Task<void> request_quit(host::Host& host, std::shared_ptr<AppState> app, QuitOptions options = {});

// The page declined the quit: the next request asks again.
void cancel_quit();

// Clears the flag, moves the desktop state to shutting_down, stops the relay
// agent ("app_shutdown"), the account tasks and the server, announcing the
// phases as "desktop:shutdown-progress" (0.1, 0.3, 0.8), waits `settle` and
// exits with status 0. Every step runs whatever the one before reported;
// without an AppState only the wait and the exit happen.
utils::Task<void> execute_quit(host::Host& host, std::shared_ptr<AppState> app, QuitOptions options = {});

// Writes out the logs still queued, then ends the application through the
// host. Every exit of the desktop goes through here.
void exit_application(host::Host& host, int code);

}  // namespace ostrel::desktop
