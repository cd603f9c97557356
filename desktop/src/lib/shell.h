#pragma once

// The shell around the window: the tray, the application menu, the window's
// events, the deep-link handler and the first sizing of the main window, as
// the setup procedure creates them (ShellParts), plus the two handlers that
// end in tasks of their own: the tray's server restart and the quit flow.
//
// Application menu: "Ostrel I/O" (About, "Hide Ostrel I/O", "Quit Ostrel
// I/O" Ctrl+Q), "File" ("Close Window" Ctrl+W) and "Edit" (the standard
// editing items). Close Window only hides the window; Quit starts the quit
// flow of app.h. Hide Others and Show All have no meaning on this desktop and
// are left out.
//
// Thread contract: construct on the host's main thread before setup (the
// constructor registers the menu, window-event and reopen handlers); every
// handler is then safe from the thread the host calls it on and never
// waits. The host, the runtime and the sources must outlive the shell and
// its tasks.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "desktop/src/host/host.h"
#include "desktop/src/lib/app.h"
#include "desktop/src/lib/deep_link.h"
#include "desktop/src/lib/managers.h"
#include "desktop/src/tray/tray.h"
#include "desktop/src/utils/runtime.h"
#include "desktop/src/window/window_events.h"

namespace ostrel::desktop {

struct ShellOptions {
  // Whether the development-server address is set: the server then counts
  // as supervised only when the real server program is present.
  bool development = false;
  window::WindowEventOptions window_events;
  QuitOptions quit;
};

// The application menu's entries.
std::vector<host::MenuItem> app_menu_items();

class DesktopShell final : public ShellParts {
 public:
  DesktopShell(host::Host& host, utils::Runtime& runtime, std::function<std::shared_ptr<AppState>()> app_state,
               CompleteSignIn complete_sign_in, ShellOptions options = {});
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // What the server supervision updates (and, through
  // update_relay_status, the relay supervision).
  tray::Tray& tray() { return tray_; }
  // The sizing state once size_main_window found a window; null before.
  std::shared_ptr<window::WindowState> window_state() const { return window_state_.load(); }

  // ShellParts
  Status create_tray() override;
  void register_deep_link_handler() override;
  Status create_app_menu() override;
  void size_main_window() override;

  // Every menu event: the tray's ids and the application menu's.
  void handle_menu_event(const std::string& id);
  void handle_app_menu_event(std::string_view id);
  // The tray's restart item: restarts a supervised server, moving the
  // desktop state along.
  utils::Task<void> handle_restart();
  void show_and_focus();
  // The quit flow of the tray's and the application menu's Quit.
  void quit();

 private:
  host::Host& host_;
  utils::Runtime& runtime_;
  std::function<std::shared_ptr<AppState>()> app_state_;
  ShellOptions options_;
  std::atomic<std::shared_ptr<window::WindowState>> window_state_;
  window::WindowEvents window_events_;
  tray::Tray tray_;
  DeepLinkHandler deep_links_;
};

}  // namespace ostrel::desktop
