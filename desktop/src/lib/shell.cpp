/*
 * Joins the host's menu, window, reopen and URL callbacks to the tray, window-event and deep-link
 * parts, and runs quit and server restart as tasks so that a callback need not wait for them. The
 * constructor wires the callbacks except the one for URLs; the create, register and size methods
 * follow when setup calls them. The parts share window_state_: size_main_window stores it, and the
 * others load it at the time of use, finding null before that.
 */
#include "desktop/src/lib/shell.h"

#include "desktop/src/utils/logging.h"

namespace ostrel::desktop {
namespace {

using host::MenuItem;
using Role = host::MenuItem::Role;

log::Logger shell_log() { return utils::logging::logger("ostrel_io_desktop_lib"); }
log::Logger tray_log() { return utils::logging::logger("ostrel_io_desktop_lib::tray"); }

// Each id goes out with its item in app_menu_items and is compared again in handle_app_menu_event,
// so both places must use the same constant.
constexpr std::string_view kAppQuit = "app_quit";
constexpr std::string_view kAppCloseWindow = "app_close_window";

}  // namespace

std::vector<MenuItem> app_menu_items() {
  using M = MenuItem;
  return {
      M::submenu("Ostrel I/O", {M::standard(Role::kAbout), M::separator(), M::standard(Role::kHide, "Hide Ostrel I/O"),
                                M::separator(), M::item(std::string(kAppQuit), "Quit Ostrel I/O", true, "CmdOrCtrl+Q")}),
      M::submenu("File", {M::item(std::string(kAppCloseWindow), "Close Window", true, "CmdOrCtrl+W")}),
      M::submenu("Edit", {M::standard(Role::kUndo), M::standard(Role::kRedo), M::separator(), M::standard(Role::kCut),
                          M::standard(Role::kCopy), M::standard(Role::kPaste), M::standard(Role::kSelectAll)}),
  };
}

namespace {

// Fills in the shell's own quit when the caller set none; a quit given in the options wins.
window::WindowEventOptions with_quit(window::WindowEventOptions options, std::function<void()> quit) {
  if (!options.quit) options.quit = std::move(quit);
  return options;
}

}  // namespace

// The initialisers depend on the order of the members: app_state is moved into app_state_, so
// deep_links_ must copy the member, not the emptied parameter. The lambdas keep a bare `this`,
// which ties them to this object's address and lifetime.
DesktopShell::DesktopShell(host::Host& host, utils::Runtime& runtime,
                           std::function<std::shared_ptr<AppState>()> app_state, CompleteSignIn complete_sign_in,
                           ShellOptions options)
    : host_(host),
      runtime_(runtime),
      app_state_(std::move(app_state)),
      options_(options),
      window_events_(host, runtime, [this] { return window_state_.load(); },
                     with_quit(options.window_events, [this] { quit(); })),
      tray_(host, [this] { return window_state_.load(); },
            tray::TrayActions{
                .restart = [this] { runtime_.spawn(handle_restart()); },
                .quit = [this] { quit(); },
            }),
      deep_links_(host, runtime, app_state_, std::move(complete_sign_in), [this] { show_and_focus(); }) {
  host_.set_menu_handler([this](std::string id) { handle_menu_event(id); });
  host_.set_window_event_handler([this](host::WindowEvent event) { window_events_.handle(event); });
  host_.set_reopen_handler([this] { show_and_focus(); });
}

Status DesktopShell::create_tray() { return tray_.create(); }

void DesktopShell::quit() { runtime_.spawn(request_quit(host_, app_state_(), options_.quit)); }

void DesktopShell::register_deep_link_handler() {
  host_.set_open_urls_handler([this](std::vector<std::string> urls) { deep_links_.handle_urls(urls); });
}

Status DesktopShell::create_app_menu() {
  if (Status set = host_.set_app_menu(app_menu_items()); !set) return set;
  shell_log().Info("Application menu created");
  return OkStatus();
}

void DesktopShell::size_main_window() {
  if (!host_.has_main_window()) return;
  if (std::optional<window::LogicalSize> size = window::calculate_size(host_)) {
    window::apply_fixed_size(host_, *size);
  }
  // Stored even when calculate_size gave no size, so a non-null state means that a window was
  // found, not that it was resized.
  window_state_.store(std::make_shared<window::WindowState>(window::get_monitor_info(host_)));
}

// The temporary shared_ptr lasts to the end of the call, so the raw pointer stays valid even if a
// new state is stored meanwhile.
void DesktopShell::show_and_focus() { window::show_and_focus(host_, window_state_.load().get()); }

void DesktopShell::handle_menu_event(const std::string& id) {
  // The two sets of ids do not overlap; each handler acts on its own.
  tray_.handle_menu_event(id);
  handle_app_menu_event(id);
}

void DesktopShell::handle_app_menu_event(std::string_view id) {
  if (id == kAppCloseWindow) {
    // Ctrl+W closes the window as its close button does: it hides beside a
    // tray and quits without one.
    if (!host_.has_main_window()) return;
    window_events_.handle(host::WindowEvent::kCloseRequested);
  } else if (id == kAppQuit) {
    quit();
  }
}

utils::Task<void> DesktopShell::handle_restart() {
  std::shared_ptr<AppState> app = app_state_();
  if (!app) co_return;
  if (options_.development && !app->server_manager->sidecar_binary_exists()) {
    tray_log().Warn("Tray: restart requested but sidecar is not managed (dev mode)");
    co_return;
  }
  tray_log().Info("Tray: restart server requested");
  // Set before the await, so that the change to kStartingServer comes ahead of the restart's
  // result.
  app->desktop_state->set_state(state::DesktopAppState::kStartingServer, "Restarting server...");
  error::AppResult<void> restarted = co_await app->server_manager->restart();
  if (!restarted && !state::start_was_stopped(restarted)) {
    tray_log().Error("Tray: restart failed: " + restarted.error().message());
  }
  // Reached on success, failure and a stopped start alike; a stopped start is merely kept out of
  // the error log above.
  state::record_server_start(*app->desktop_state, restarted);
}

}  // namespace ostrel::desktop
