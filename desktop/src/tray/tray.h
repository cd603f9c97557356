#pragma once

// The tray icon "main" and its menu. The tray keeps the last server,
// database and relay statuses it was told (one slot each, behind its own
// lock) and on every update rebuilds the whole menu and the tooltip from
// them. "Show Ostrel I/O" comes first, as the indicator gives no left click
// of its own; the three status lines are disabled items. The menu lines, the
// enabled flags and the tooltip are pure functions of the statuses.
//
// Menu events: show, new chat (the window comes forward before
// "tray:new-chat"), settings ("tray:navigate" with "/settings"), restart and
// quit (handed to the actions, which start their own tasks). Ids other than
// the tray's own are ignored.
//
// Thread contract: the update functions and the menu handler are safe from
// any thread; no two slot locks are ever held together. The host hands the
// menu and tooltip to its UI thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/host/host.h"
#include "desktop/src/sidecar/events.h"
#include "desktop/src/sidecar/state.h"
#include "desktop/src/window/window_events.h"

namespace ostrel::desktop::tray {

// The variant of the relay supervisor's state: all the tray looks at.
enum class RelayStatus { kInactive, kPreparing, kStarting, kConnecting, kConnected, kReconnecting, kError, kStopping };

// Menu item ids.
inline constexpr std::string_view kShow = "tray_show";
inline constexpr std::string_view kNewChat = "tray_new_chat";
inline constexpr std::string_view kServerStatus = "tray_server_status";
inline constexpr std::string_view kDbStatus = "tray_db_status";
inline constexpr std::string_view kRelayStatus = "tray_relay_status";
inline constexpr std::string_view kRestart = "tray_restart";
inline constexpr std::string_view kSettings = "tray_settings";
inline constexpr std::string_view kQuit = "tray_quit";

// "Server: Initializing...", "Server: Running", ...
std::string_view server_line(const sidecar::ServerState& server);
// Whether "Restart Server" is enabled: when the server is running, failed or
// stopped.
bool restart_enabled(const sidecar::ServerState& server);
// "Remote Access: Connected", ...; nullopt for kInactive (no line).
std::optional<std::string_view> relay_line(RelayStatus relay);
// "Ostrel I/O", "Ostrel I/O — Running (Remote access active)", ...
std::string tooltip(const sidecar::ServerState& server, RelayStatus relay);
// The twelve-item menu (ten without the database and relay lines).
std::vector<host::MenuItem> build_tray_menu(const sidecar::ServerState& server, RelayStatus relay,
                                            const std::optional<sidecar::DbTrayState>& db);

// What the restart and quit items start; each returns at once.
struct TrayActions {
  std::function<void()> restart;
  std::function<void()> quit;
};

class Tray final : public sidecar::TrayStatus {
 public:
  // `host` must outlive the tray; `window_state` gives the sizing state to
  // show_and_focus (null without a main window).
  Tray(host::Host& host, window::WindowStateSource window_state, TrayActions actions);
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Creates the icon with the menu for a server still initializing and no
  // relay (the database line follows its slot) and the tooltip "Ostrel I/O".
  // Fails when the host cannot make a tray; later updates then do nothing.
  [[nodiscard]] Status create();

  // sidecar::TrayStatus
  void update_server_status(const sidecar::ServerState& state) override;
  void update_db_status(const sidecar::DbTrayState& state) override;

  void update_relay_status(RelayStatus state);

  // Acts on the tray's own menu ids; every other id is ignored.
  void handle_menu_event(std::string_view id);

 private:
  void rebuild(const sidecar::ServerState& server, RelayStatus relay);
  std::optional<sidecar::DbTrayState> db_slot();

  host::Host& host_;
  window::WindowStateSource window_state_;
  TrayActions actions_;
  std::mutex created_mu_;
  bool created_ = false;  // guarded by created_mu_
  std::mutex server_mu_;
  std::optional<sidecar::ServerState> server_;  // guarded by server_mu_
  std::mutex relay_mu_;
  std::optional<RelayStatus> relay_;  // guarded by relay_mu_
  std::mutex db_mu_;
  std::optional<sidecar::DbTrayState> db_;  // guarded by db_mu_
};

}  // namespace ostrel::desktop::tray
