#pragma once

// GtkHost is the Host over GTK 3 and WebKitGTK 4.1: the main window holds
// one web view that loads the embedded UI from the `ostrel-ui` scheme (or, in
// a development build, the development server), with the bridge of bridge.h
// injected into the application's own pages. Commands the page invokes go to
// the command handler, the host's own framework operations (capabilities.h)
// are answered here, and emitted events reach the page and the in-process
// listeners. The tray (an AppIndicator with id "main" whose title carries
// the tooltip) and the menu bar above the page are built from MenuItem
// lists, the menu bar's accelerators attached to the main window. A close
// request goes to the window-event handler when one is set.
//
// Thread contract: construct, run and destroy on the thread that initialised
// GTK (the main thread). Every Host member is safe from any thread: calls
// from elsewhere are marshalled to the main thread, and those that return a
// value wait for it there.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "desktop/src/host/app_config.h"
#include "desktop/src/host/assets.h"
#include "desktop/src/host/host.h"

namespace ostrel::desktop::host {

struct GtkHostOptions {
  // The table served under the application's origin. Requires: outlives the
  // host.
  const AssetTable* assets = nullptr;
  // Load the development server under the development policy, with the web
  // view's developer extras on; otherwise the embedded UI.
  bool development = false;
  WindowConfig window;
  CspPolicy production_policy = production_csp();
  CspPolicy development_policy = development_csp();
  std::string dev_server_url = std::string(kDevServerUrl);
  std::string version = std::string(kVersion);
  // The page loaded first, relative to the origin: the home page. The
  // router matches paths, not files, so "/index.html" would open its
  // not-found page once the setup is done.
  std::string start_path = "/";
  // Opens a URL with the system's default application (the opener's
  // operations end here); tests replace it.
  std::function<Status(const std::string& uri)> open_uri;
};

class GtkHost final : public Host {
 public:
  // Requires: gtk_init_check succeeded on this thread.
  explicit GtkHost(GtkHostOptions options);
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;
  ~GtkHost() override;

  // Creates the main window, hidden, and starts loading the UI into it.
  void create_main_window();
  // Runs the main loop until exit() and returns its code; returns at once
  // when an exit came before.
  int run();

  // Tests: runs `body` as the body of an async function in the main
  // window's page and returns its result as JSON text (or the thrown value's
  // text as the error), iterating the main loop meanwhile. Main thread only.
  [[nodiscard]] Result<std::string> run_js_for_test(const std::string& body, std::chrono::milliseconds limit);
  // Tests: iterates the main loop until the page finished loading. Main
  // thread only.
  [[nodiscard]] bool wait_loaded_for_test(std::chrono::milliseconds limit);
  // Tests: navigates the web view to `uri`. Main thread only.
  void load_uri_for_test(const std::string& uri);
  // Tests: the main window (a GtkWindow*), or null.
  void* window_for_test() const;

  // Hands URLs the application was asked to open (by its own launch or a
  // later one) to the open-URLs handler, keeping them until one is set.
  void deliver_open_urls(std::vector<std::string> urls);
  // A later launch without URLs: the reopen handler runs.
  void deliver_reopen();

  // Host
  bool has_main_window() override;
  bool show_main_window() override;
  bool hide_main_window() override;
  bool focus_main_window() override;
  bool unminimize_main_window() override;
  std::optional<bool> is_main_window_visible() override;
  bool set_main_window_size(WindowSize size) override;
  bool center_main_window() override;
  std::optional<MonitorInfo> main_window_monitor() override;
  Status eval_script(std::string_view script) override;
  Status emit(std::string_view event, std::string payload_json) override;
  ListenerId listen(std::string event, EventListener listener) override;
  void unlisten(ListenerId id) override;
  void set_command_handler(CommandHandler handler) override;
  Status create_tray(std::string tooltip, std::vector<MenuItem> menu) override;
  // A status-notifier host registered with the session bus's watcher, or
  // an X system tray (the indicator's fallback) owning its selection.
  bool tray_shown() override;
  Status set_tray_menu(std::vector<MenuItem> menu) override;
  Status set_app_menu(std::vector<MenuItem> menu) override;
  void set_menu_handler(std::function<void(std::string item_id)> handler) override;
  Status set_tray_tooltip(std::string tooltip) override;
  void set_window_event_handler(std::function<void(WindowEvent event)> handler) override;
  void set_open_urls_handler(std::function<void(std::vector<std::string> urls)> handler) override;
  void set_reopen_handler(std::function<void()> handler) override;
  Result<std::unique_ptr<Sidecar>> spawn_sidecar(SidecarSpec spec, SidecarEvents events) override;
  Result<std::filesystem::path> app_data_dir() override;
  Result<std::filesystem::path> executable_path() override;
  Result<std::filesystem::path> resource_dir() override;
  void invoke_on_main(std::function<void()> fn) override;
  void exit(int code) override;

  struct Impl;

 private:
  // Main thread only.
  void set_secondary_target(void* menu);
  // Writes the tray glyph into a directory of the application's and returns
  // it.
  Result<std::filesystem::path> tray_icon_dir();

  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::desktop::host
