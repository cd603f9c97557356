/*
 * Turns the server, database and relay statuses into a tray menu and tooltip, and turns menu
 * clicks into window, event and action calls. Each update stores its status in a slot, reads the
 * other slots one lock at a time, and hands the result to rebuild, which replaces the whole menu.
 * Until create succeeds, updates are stored but not drawn. The text functions and build_tray_menu
 * hold no state, so they can be called without a Tray.
 */
#include "desktop/src/tray/tray.h"

#include "desktop/src/utils/logging.h"

namespace ostrel::desktop::tray {
namespace {

using host::MenuItem;
using Kind = sidecar::ServerState::Kind;

log::Logger log_() { return utils::logging::logger("ostrel_io_desktop_lib::tray"); }

constexpr std::string_view kProduct = "Ostrel I/O";

// By default an item can be clicked and has no shortcut; status lines pass false for `enabled`.
MenuItem item(std::string_view id, std::string label, bool enabled = true, std::string accelerator = {}) {
  return MenuItem::item(std::string(id), std::move(label), enabled, std::move(accelerator));
}

}  // namespace

// The views point at string literals, so they stay valid for good. The switch has no default,
// which lets a compiler warn about an unhandled kind; the return after it covers a value outside
// the enum.
std::string_view server_line(const sidecar::ServerState& server) {
  switch (server.kind) {
    case Kind::kInitializing: return "Server: Initializing...";
    case Kind::kStarting: return "Server: Starting...";
    case Kind::kReady: return "Server: Running";
    case Kind::kError: return "Server: Error";
    case Kind::kStopping: return "Server: Stopping...";
    case Kind::kStopped: return "Server: Stopped";
  }
  return "Server: Initializing...";
}

// Off while the server is initializing, starting or stopping, so a restart cannot be asked for in
// the middle of a transition.
bool restart_enabled(const sidecar::ServerState& server) {
  return server.is(Kind::kReady) || server.is(Kind::kError) || server.is(Kind::kStopped);
}

// Preparing and starting share one text. A nullopt makes build_tray_menu drop the line instead of
// showing an empty one.
std::optional<std::string_view> relay_line(RelayStatus relay) {
  switch (relay) {
    case RelayStatus::kInactive: return std::nullopt;
    case RelayStatus::kPreparing:
    case RelayStatus::kStarting: return "Remote Access: Starting...";
    case RelayStatus::kConnecting: return "Remote Access: Connecting...";
    case RelayStatus::kConnected: return "Remote Access: Connected";
    case RelayStatus::kReconnecting: return "Remote Access: Reconnecting...";
    case RelayStatus::kError: return "Remote Access: Error";
    case RelayStatus::kStopping: return "Remote Access: Stopping...";
  }
  return std::nullopt;
}

std::string tooltip(const sidecar::ServerState& server, RelayStatus relay) {
  const std::string dash = std::string(kProduct) + " \u2014 ";
  switch (server.kind) {
    case Kind::kInitializing: return std::string(kProduct);
    case Kind::kStarting: return dash + "Starting...";
    // The relay matters only here: a server in error with a connected relay still gives just
    // "Ostrel I/O — Error".
    case Kind::kReady: return dash + "Running" + (relay == RelayStatus::kConnected ? " (Remote access active)" : "");
    case Kind::kError: return dash + "Error";
    case Kind::kStopping: return dash + "Stopping...";
    case Kind::kStopped: return dash + "Stopped";
  }
  return std::string(kProduct);
}

// The order is fixed and the optional lines shift what follows. The server line is at index 4;
// with a database line the relay is at 6 and restart at 7, and with neither line restart is at 5.
std::vector<MenuItem> build_tray_menu(const sidecar::ServerState& server, RelayStatus relay,
                                      const std::optional<sidecar::DbTrayState>& db) {
  std::vector<MenuItem> menu;
  menu.push_back(item(kShow, "Show Ostrel I/O", true, "CmdOrCtrl+Shift+S"));
  menu.push_back(MenuItem::separator());
  menu.push_back(item(kNewChat, "New Chat"));
  menu.push_back(MenuItem::separator());
  menu.push_back(item(kServerStatus, std::string(server_line(server)), false));
  // Empty until the first database report arrives, and then the line is left out.
  if (db) menu.push_back(item(kDbStatus, std::string(db->label()), false));
  if (std::optional<std::string_view> line = relay_line(relay)) {
    menu.push_back(item(kRelayStatus, std::string(*line), false));
  }
  // No separator between the status lines and the restart item.
  menu.push_back(item(kRestart, "Restart Server", restart_enabled(server)));
  menu.push_back(MenuItem::separator());
  menu.push_back(item(kSettings, "Settings"));
  menu.push_back(MenuItem::separator());
  menu.push_back(item(kQuit, "Quit Ostrel I/O"));
  return menu;
}

Tray::Tray(host::Host& host, window::WindowStateSource window_state, TrayActions actions)
    : host_(host), window_state_(std::move(window_state)), actions_(std::move(actions)) {}

// Returns a copy, so the menu is built and sent to the host without holding the lock.
std::optional<sidecar::DbTrayState> Tray::db_slot() {
  std::lock_guard lock(db_mu_);
  return db_;
}

Status Tray::create() {
  // The first menu shows a server still initializing and no relay, whatever
  // the slots hold; only the database line follows its slot.
  std::vector<MenuItem> menu = build_tray_menu(sidecar::ServerState::initializing(), RelayStatus::kInactive, db_slot());
  // A failure returns before created_ is set, which keeps rebuild a no-op.
  if (Status made = host_.create_tray(std::string(kProduct), std::move(menu)); !made) return made;
  {
    std::lock_guard lock(created_mu_);
    created_ = true;
  }
  log_().Info("System tray created");
  return OkStatus();
}

// Callers must have released their slot locks, since db_slot takes db_mu_ and the host is called
// from here.
void Tray::rebuild(const sidecar::ServerState& server, RelayStatus relay) {
  {
    std::lock_guard lock(created_mu_);
    // Nothing is lost by returning: the caller has already stored its status, and the first update
    // after create draws from all the slots.
    if (!created_) return;
  }
  // A failed menu update is logged and the tooltip is still sent.
  if (Status set = host_.set_tray_menu(build_tray_menu(server, relay, db_slot())); !set) {
    log_().Warn("Failed to update tray menu: " + set.error().message());
  }
  (void)host_.set_tray_tooltip(tooltip(server, relay));  // a tooltip failure is ignored
}

// Stores first, then draws from the argument itself, not from a second read of the slot. A relay
// that has not reported counts as inactive.
void Tray::update_server_status(const sidecar::ServerState& state) {
  {
    std::lock_guard lock(server_mu_);
    server_ = state;
  }
  RelayStatus relay;
  {
    std::lock_guard lock(relay_mu_);
    relay = relay_.value_or(RelayStatus::kInactive);
  }
  rebuild(state, relay);
}

void Tray::update_relay_status(RelayStatus state) {
  {
    std::lock_guard lock(relay_mu_);
    relay_ = state;
  }
  // Copied under the lock and used after it is released. Before the first server report it counts
  // as initializing.
  sidecar::ServerState server;
  {
    std::lock_guard lock(server_mu_);
    server = server_.value_or(sidecar::ServerState::initializing());
  }
  rebuild(server, state);
}

// Reads both other slots but does not pass its own status on: rebuild fetches that through
// db_slot, so the store has to come first.
void Tray::update_db_status(const sidecar::DbTrayState& state) {
  {
    std::lock_guard lock(db_mu_);
    db_ = state;
  }
  sidecar::ServerState server;
  {
    std::lock_guard lock(server_mu_);
    server = server_.value_or(sidecar::ServerState::initializing());
  }
  RelayStatus relay;
  {
    std::lock_guard lock(relay_mu_);
    relay = relay_.value_or(RelayStatus::kInactive);
  }
  rebuild(server, relay);
}

void Tray::handle_menu_event(std::string_view id) {
  auto show = [this] {
    // The shared pointer keeps the sizing state alive for the length of the call; it may be null.
    std::shared_ptr<window::WindowState> state = window_state_();
    window::show_and_focus(host_, state.get());
  };
  if (id == kShow) {
    show();
  } else if (id == kNewChat) {
    // The window is brought forward first, so the front end gets the event with its window already
    // showing.
    show();
    (void)host_.emit("tray:new-chat", "null");  // an emit failure is discarded
  } else if (id == kSettings) {
    // Payloads are JSON text, hence the quotes inside the path string and the bare null above.
    show();
    (void)host_.emit("tray:navigate", "\"/settings\"");  // an emit failure is discarded
  } else if (id == kRestart) {
    // Calling an empty std::function throws, so an action that was not supplied is skipped.
    if (actions_.restart) actions_.restart();
  } else if (id == kQuit) {
    if (actions_.quit) actions_.quit();
  }
}

}  // namespace ostrel::desktop::tray
