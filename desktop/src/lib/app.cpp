/*
 * Builds the desktop's managers and shared state, starts the server or checks an external one, and
 * takes them down again on a quit or a signal. Desktop::setup goes straight through its steps and
 * leaves the slow work to coroutines spawned on the runtime. Server events and auth changes lead
 * to spawned relay calls. Two process-wide flags steer the ending: one lets a single forced
 * shutdown through, the other turns a repeated quit request into an immediate quit. Both endings
 * stop relay, auth tasks and server in that order and meet in exit_application.
 */
#include "desktop/src/lib/app.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop/src/utils/logging.h"

namespace ostrel::desktop {
namespace {

log::Logger log_() { return utils::logging::logger("ostrel_io_desktop_lib"); }
log::Logger signal_log() { return utils::logging::logger("ostrel_io_desktop_lib::signals"); }

}  // namespace

AppState::AppState(host::Host& host, std::shared_ptr<ServerManager> server, std::shared_ptr<AuthManager> auth,
                   std::shared_ptr<RelayManager> relay)
    : server_manager(std::move(server)),
      desktop_state(std::make_shared<state::DesktopStateManager>(host)),
      encryption_key(std::make_shared<state::KeySlot>()),
      auth_manager(std::move(auth)),
      relay_manager(std::move(relay)) {}

Desktop::Desktop(host::Host& host, utils::Runtime& runtime, state::SecretStore& secrets, ManagerFactories factories,
                 ShellParts& shell, SetupOptions options)
    : host_(host),
      runtime_(runtime),
      secrets_(secrets),
      factories_(std::move(factories)),
      shell_(shell),
      options_(options) {
  options_.startup.mode = options_.mode;
}

// Callers have to expect null until setup reaches its step 13, after the managers were built and
// the background tasks spawned.
std::shared_ptr<AppState> Desktop::app_state() const { return managed_.load(); }

void Desktop::setup() {
  const bool development = utils::is_development(options_.mode);
  // 1. Logging, with the data directory when the host knows it.
  auto data_dir = host_.app_data_dir();
  const std::optional<std::filesystem::path> dir =
      data_dir ? std::optional<std::filesystem::path>(*data_dir) : std::nullopt;
  if (Status logging = utils::logging::init(dir, development); !logging) {
    std::fprintf(stderr, "Failed to initialize logging: %s\n", logging.error().message().c_str());
  }

  // 2-3. The build mode is fixed at compile time and handed in.
  log_().Info("Starting Ostrel I/O Desktop application");
  log_().Info("Build mode: " + std::string(utils::display(options_.mode)));
  log_().Info("Log level: " + std::string(utils::log_level_name(options_.mode)));

  // 4-7. The managers and the shared state.
  std::shared_ptr<ServerManager> server = factories_.server(host_);
  std::shared_ptr<AuthManager> auth = factories_.auth(host_, options_.mode);
  std::shared_ptr<RelayManager> relay = factories_.relay(host_, auth, server, options_.mode);
  auto app = std::make_shared<AppState>(host_, server, auth, relay);

  // 8. Auth restore.
  runtime_.spawn([](std::shared_ptr<AuthManager> auth, std::shared_ptr<RelayManager> relay,
                    utils::Runtime& runtime) -> utils::Task<void> {
    auth->start_polling();
    // Subscribed before restore_session, so the state changes a restore brings already reach the
    // relay.
    co_await auth->on_state_changed([relay, &runtime] {
      // The shared pointer is a parameter, not a capture: a coroutine keeps its parameters in its
      // frame, while captures would die with the temporary lambda at the end of this statement,
      // before a suspended task resumes. The other spawned lambdas here follow the same rule.
      runtime.spawn([](std::shared_ptr<RelayManager> r) -> utils::Task<void> {
        co_await r->evaluate_and_reconcile();
      }(relay));
    });
    co_await auth->restore_session();
  }(auth, relay, runtime_));

  // 9. The relay follows the server's state and port.
  host_.listen("server:state-changed", [relay, this](const std::string&) {
    runtime_.spawn([](std::shared_ptr<RelayManager> r) -> utils::Task<void> {
      co_await r->evaluate_and_reconcile();
    }(relay));
  });
  host_.listen("server:port-changed", [relay, this](const std::string& payload) {
    const std::optional<uint16_t> port = parse_port_from_event_payload(payload);
    if (!port) return;
    runtime_.spawn([](std::shared_ptr<RelayManager> r, uint16_t p) -> utils::Task<void> {
      co_await r->on_server_port_changed(p);
    }(relay, *port));
  });

  // 10. Development without a real server program is the one case the
  // desktop does not supervise the server.
  supervised_ = !development || server->sidecar_binary_exists();

  // 11. Signals.
  ShutdownTargets targets;
  if (supervised_) targets.servers.push_back(server);
  targets.relay = relay;
  targets.auth = auth;
  runtime_.spawn(setup_signal_handlers(std::move(targets)));

  // 12. The server start, or the check of an external one.
  if (supervised_) {
    log_().Info("Managing ostrel-server sidecar with state machine");
    host_.listen("core:restart-request", [server, this](const std::string&) {
      runtime_.spawn([](std::shared_ptr<ServerManager> s) -> utils::Task<void> {
        error::AppResult<void> restarted = co_await s->restart();
        if (!restarted) log_().Error("Failed to restart server: " + restarted.error().message());
      }(server));
    });
    runtime_.spawn(managed_start(app->desktop_state, app->encryption_key, server));
  } else {
    log_().Info("Development mode: No real sidecar binary found");
    log_().Info("Expecting external server — start via: cd core && make dev");
    runtime_.spawn(external_server_check(app->desktop_state, app->encryption_key));
  }

  // 13. The managed state.
  managed_.store(app);

  // 14-17. Tray, deep links, application menu, window size.
  if (Status tray = shell_.create_tray(); !tray) {
    log_().Error("Failed to create system tray: " + tray.error().message());
  }
  shell_.register_deep_link_handler();
  if (Status menu = shell_.create_app_menu(); !menu) {
    log_().Error("Failed to create application menu: " + menu.error().message());
  }
  shell_.size_main_window();
}

// Starts the server only if the startup sequence succeeded; otherwise it logs and leaves the
// server alone. The shared pointers come by value, so state, slot and server stay alive across
// each co_await. A start that was stopped is not logged as an error, but record_server_start still
// receives it.
utils::Task<void> Desktop::managed_start(std::shared_ptr<state::DesktopStateManager> desktop_state,
                                         std::shared_ptr<state::KeySlot> slot,
                                         std::shared_ptr<ServerManager> server) {
  error::AppResult<void> sequence =
      co_await desktop_state->execute_startup_sequence(*slot, secrets_, runtime_, options_.startup);
  if (!sequence) {
    log_().Error("Desktop startup sequence failed: " + sequence.error().message());
    co_return;
  }
  error::AppResult<void> started = co_await server->start();
  if (started) {
    log_().Info("Server started in dynamic mode, waiting for database connection");
    desktop_state->transition_to_waiting_for_db();
    co_return;
  }
  if (!state::start_was_stopped(started)) log_().Error("Server startup failed: " + started.error().message());
  state::record_server_start(*desktop_state, started);
}

// The counterpart for a server run by someone else: the same startup sequence, then a single
// health check instead of a start. The check's result only chooses the log lines; the state moves
// on to waiting for the database even when nothing answers.
utils::Task<void> Desktop::external_server_check(std::shared_ptr<state::DesktopStateManager> desktop_state,
                                                 std::shared_ptr<state::KeySlot> slot) {
  error::AppResult<void> sequence =
      co_await desktop_state->execute_startup_sequence(*slot, secrets_, runtime_, options_.startup);
  if (!sequence) {
    log_().Error("Development mode startup check failed: " + sequence.error().message());
    co_return;
  }
  const uint16_t port = external_server_port();
  error::AppResult<void> healthy = co_await factories_.check_server_health(port);
  if (healthy) {
    log_().Info("External server health check passed on port " + std::to_string(port));
  } else {
    log_().Warn("External server not reachable on port " + std::to_string(port) + ": " +
                healthy.error().message());
    log_().Warn("Start the server with OSTREL_IO_DB_MODE=dynamic via: cd core && make dev");
  }
  desktop_state->transition_to_waiting_for_db();
}

utils::Task<void> Desktop::setup_signal_handlers(ShutdownTargets targets) {
  signal_log().Info("Setting up signal handlers for graceful shutdown");
  struct Wanted {
    int number;
    const char* name;
  };
  // SIGHUP too: the terminal it was started from closing ends the desktop
  // the same way, with its server and database.
  constexpr Wanted kSignals[] = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGQUIT, "SIGQUIT"}, {SIGHUP, "SIGHUP"}};
  for (const Wanted& w : kSignals) {
    auto set = std::make_unique<boost::asio::signal_set>(runtime_.io());
    boost::system::error_code ec;
    set->add(w.number, ec);
    if (ec) {
      std::fprintf(stderr, "Failed to register %s handler: %s\n", w.name, ec.message().c_str());
      co_return;
    }
    // Refers to the set itself, not to the vector's slot: a later push_back may move the
    // unique_ptrs, but the sets stay put. signal_sets_ keeps each one alive while its listener
    // waits.
    boost::asio::signal_set& registered = *set;
    signal_sets_.push_back(std::move(set));
    // One listener per signal: it acts on the first delivery only and never
    // waits again, so later deliveries of the same signal do nothing.
    runtime_.spawn([](boost::asio::signal_set& signals, std::string name, host::Host& host,
                      ShutdownTargets targets) -> utils::Task<void> {
      boost::system::error_code wait_ec;
      co_await signals.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, wait_ec));
      signal_log().Warn(name + " received - initiating graceful shutdown");
      co_await handle_forced_shutdown(host, std::move(targets));
    }(registered, w.name, host_, targets));
  }
  signal_log().Info("Signal handlers registered successfully");
}

// Created on the first call and never freed, so it stays valid for threads still running while the
// process ends.
std::atomic<bool>& shutdown_initiated() {
  static std::atomic<bool>* flag = new std::atomic<bool>(false);
  return *flag;
}

// The exchange lets the first caller through, whichever signal it came from: SIGINT followed by
// SIGTERM stops everything once. A null relay or auth is skipped, a server that fails to stop is
// logged and the next one tried, and the process exits with 0 either way.
utils::Task<void> handle_forced_shutdown(host::Host& host, ShutdownTargets targets, std::atomic<bool>& flag) {
  if (flag.exchange(true)) {
    signal_log().Warn("Shutdown already in progress, ignoring duplicate signal");
    co_return;
  }
  signal_log().Warn("=== FORCED SHUTDOWN INITIATED ===");
  if (targets.relay) {
    co_await targets.relay->stop("app_shutdown");
    signal_log().Info("Relay agent stopped during forced shutdown");
  }
  if (targets.auth) {
    co_await targets.auth->stop_all_tasks();
    signal_log().Info("Auth tasks stopped during forced shutdown");
  }
  for (const auto& server : targets.servers) {
    error::AppResult<void> stopped = co_await server->stop_for_exit();
    if (stopped) {
      signal_log().Info("Server stopped successfully during forced shutdown");
    } else {
      signal_log().Error("Failed to stop server during forced shutdown: " + stopped.error().message());
    }
  }
  signal_log().Warn("Exiting application after forced shutdown cleanup");
  exit_application(host, 0);
}

std::atomic<bool>& quit_dialog_visible() {
  static std::atomic<bool>* flag = new std::atomic<bool>(false);
  return *flag;
}

// Decides between asking and quitting. With a visible window, the first request sets the flag,
// emits the event and returns. Unless cancel_quit has run since, a second one finds the flag set
// and quits directly, so a page that never answers cannot block quitting.
utils::Task<void> request_quit(host::Host& host, std::shared_ptr<AppState> app, QuitOptions options) {
  log_().Info("Quit requested");
  // Test and set are one atomic step: of two requests at the same moment, one gets false and may
  // ask, the other gets true and quits.
  if (quit_dialog_visible().exchange(true)) {
    log_().Info("Double quit \u2014 bypassing dialog");
    co_await execute_quit(host, std::move(app), options);
    co_return;
  }
  // A window that is missing, hidden or cannot tell quits without asking.
  if (host.is_main_window_visible().value_or(false)) {
    // The flag stays set until the page answers; a failed emission is
    // discarded and leaves it set too, so the next request quits.
    (void)host.emit("tray:quit-requested", "null");
    co_return;
  }
  co_await execute_quit(host, std::move(app), options);
}

// With the flag cleared, the next request asks again instead of counting as the second.
void cancel_quit() {
  quit_dialog_visible().store(false);
  log_().Info("Quit cancelled");
}

utils::Task<void> execute_quit(host::Host& host, std::shared_ptr<AppState> app, QuitOptions options) {
  quit_dialog_visible().store(false);
  if (app) {
    app->desktop_state->set_state(state::DesktopAppState::kShuttingDown, "Shutting down...");
    app->desktop_state->emit_shutdown_progress("stopping_relay", 0.1f);
    if (app->relay_manager) co_await app->relay_manager->stop("app_shutdown");
    if (app->auth_manager) co_await app->auth_manager->stop_all_tasks();
    app->desktop_state->emit_shutdown_progress("stopping_server", 0.3f);
    if (app->server_manager) {
      error::AppResult<void> stopped = co_await app->server_manager->stop_for_exit();
      if (!stopped) log_().Error("Failed to stop server during quit: " + stopped.error().message());
    }
    app->desktop_state->emit_shutdown_progress("cleanup", 0.8f);
  }
  // The page gets a moment to show the last phase before the window goes.
  (void)co_await utils::Runtime::sleep(options.settle);  // a cancelled wait still exits
  exit_application(host, 0);
}

// Logging is drained first, because nothing after host.exit can be counted on to run.
void exit_application(host::Host& host, int code) {
  utils::logging::drain();
  host.exit(code);
}

// Accepts a JSON object such as {"port":8080}. Bad JSON, a non-object, a missing port, text like
// "8080", a fraction or a number outside 1 to 65535 gives a warning and nullopt, on which the
// listener in setup does nothing.
std::optional<uint16_t> parse_port_from_event_payload(std::string_view payload) {
  const nlohmann::json value = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    // The non-throwing parse keeps no message; a throwing one names the
    // position of the fault.
    std::string why = "syntax error";
    // Parsed again just for the message; the plain text above stays if no exception comes.
    try {
      (void)nlohmann::json::parse(payload);
    } catch (const nlohmann::json::exception& e) {
      why = e.what();
    }
    log_().Warn("Failed to parse server:port-changed payload: " + why);
    return std::nullopt;
  }
  if (value.is_object()) {
    auto it = value.find("port");
    if (it != value.end() && (it->is_number_unsigned() || it->is_number_integer())) {
      // Unsigned values are capped before the cast: 18446744073709551615 would turn into -1, while
      // the cap makes it 70000, still past 65535 and so refused. Negative numbers take the other
      // branch and fail the lower bound.
      const int64_t port = it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), 70000))
                                                    : it->get<int64_t>();
      if (port >= 1 && port <= 65535) return static_cast<uint16_t>(port);
    }
  }
  log_().Warn("Invalid or missing port in server:port-changed payload");
  return std::nullopt;
}

// Falls back to 8080 when the variable is unset or its text is not a plain number within range.
// One leading plus sign is allowed: "+9000" gives 9000, while "++9000" and "-1" give 8080.
uint16_t external_server_port() {
  const char* value = std::getenv("OSTREL_IO_PORT");
  if (value == nullptr) return 8080;
  std::string_view s(value);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return 8080;
  // Any number of leading zeros is fine ("000080" is 80); a value past the
  // port range is not a port.
  uint32_t port = 0;
  // Checking after each digit keeps the sum from overflowing: port is at most 65535 before a step,
  // so it reaches at most 655359. "70000" goes 7, 70, 700, 7000, 70000 and then falls back to
  // 8080.
  for (const char c : s) {
    if (c < '0' || c > '9') return 8080;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    if (port > 65535) return 8080;
  }
  return static_cast<uint16_t>(port);
}

}  // namespace ostrel::desktop
