#pragma once

// FakeHost is an in-memory Host for tests and test programs: it records
// every emitted event, window call, menu and sidecar request (and starts the
// sidecar for real, from the directory of the executable path it was
// given), delivers
// emissions to in-process listeners at once, and turns `exit` into a
// recorded code plus an optional callback. Failures can be planned (an emit
// that fails, a tray that cannot be created, no data directory).
//
// Thread contract: safe from any thread; listeners and the exit callback are
// called without the fake's lock held.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "desktop/src/host/host.h"

namespace ostrel::desktop::host {

class FakeHost final : public Host {
 public:
  struct EmittedEvent {
    std::string event;
    std::string payload;
  };

  FakeHost() = default;

  // Test set-up.
  void set_app_data_dir(std::optional<std::filesystem::path> dir);
  void set_executable_path(std::filesystem::path path);
  void set_has_main_window(bool has);
  void set_monitor(std::optional<MonitorInfo> monitor);
  // Emissions of `event` fail with `message` from now on.
  void fail_emit(std::string event, std::string message);
  void fail_tray(std::string message);
  // What tray_shown answers (true until set).
  void set_tray_shown(bool shown);
  void fail_app_menu(std::string message);
  // Called (once) by exit(), after the code is recorded.
  void on_exit(std::function<void(int)> callback);

  // What happened.
  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view event) const;
  std::vector<std::string> window_calls() const;
  std::optional<std::vector<MenuItem>> tray_menu() const;
  std::optional<std::vector<MenuItem>> app_menu() const;
  std::vector<SidecarSpec> sidecars() const;
  std::optional<int> exit_code() const;
  size_t listener_count(std::string_view event) const;
  // Waits until `event` has been emitted `count` times; false on timeout.
  [[nodiscard]] bool wait_for_event(std::string_view event, size_t count, std::chrono::milliseconds limit) const;
  [[nodiscard]] bool wait_for_exit(std::chrono::milliseconds limit) const;
  // Sends a command as the page would, answered through the returned
  // responder's record.
  struct Reply {
    bool resolved = false;
    bool rejected = false;
    std::string json;
  };
  std::shared_ptr<Reply> invoke(std::string name, std::string args_json);
  // Delivers a menu event as the toolkit would.
  void click_menu(std::string item_id);
  // Delivers a window event, URLs to open, or a reopen, as the toolkit or a
  // later launch would.
  void send_window_event(WindowEvent event);
  void open_urls(std::vector<std::string> urls);
  void reopen();
  void set_visible(bool visible);
  std::optional<std::string> tray_tooltip() const;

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
  Status set_tray_menu(std::vector<MenuItem> menu) override;
  Status set_app_menu(std::vector<MenuItem> menu) override;
  void set_menu_handler(std::function<void(std::string item_id)> handler) override;
  Status set_tray_tooltip(std::string tooltip) override;
  bool tray_shown() override;
  void set_window_event_handler(std::function<void(WindowEvent event)> handler) override;
  void set_open_urls_handler(std::function<void(std::vector<std::string> urls)> handler) override;
  void set_reopen_handler(std::function<void()> handler) override;
  Result<std::unique_ptr<Sidecar>> spawn_sidecar(SidecarSpec spec, SidecarEvents events) override;
  Result<std::filesystem::path> app_data_dir() override;
  Result<std::filesystem::path> executable_path() override;
  Result<std::filesystem::path> resource_dir() override;
  void invoke_on_main(std::function<void()> fn) override;
  void exit(int code) override;

 private:
  bool window_call(std::string call);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::optional<std::filesystem::path> data_dir_ = std::filesystem::path("/nonexistent/io.ostrel.desktop");
  std::filesystem::path exe_ = "/nonexistent/ostrel_io_desktop";
  bool has_window_ = true;
  bool visible_ = false;
  bool tray_shown_ = true;  // guarded by mu_
  std::optional<MonitorInfo> monitor_;
  std::map<std::string, std::string, std::less<>> emit_failures_;
  std::optional<std::string> tray_failure_, app_menu_failure_;
  std::vector<EmittedEvent> events_;
  std::vector<std::string> window_calls_;
  std::optional<std::vector<MenuItem>> tray_menu_, app_menu_;
  std::vector<SidecarSpec> sidecars_;
  std::optional<int> exit_code_;
  std::function<void(int)> exit_callback_;
  std::map<ListenerId, std::pair<std::string, EventListener>> listeners_;
  ListenerId next_listener_ = 1;
  CommandHandler command_handler_;
  std::function<void(std::string)> menu_handler_;
  std::optional<std::string> tray_tooltip_;
  std::function<void(WindowEvent)> window_event_handler_;
  std::function<void(std::vector<std::string>)> open_urls_handler_;
  std::vector<std::vector<std::string>> pending_urls_;
  std::function<void()> reopen_handler_;
};

}  // namespace ostrel::desktop::host
