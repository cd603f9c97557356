#pragma once

// The GTK host's state, shared by its files: the page's side
// (gtk_host_bridge.cpp), the main window (gtk_host_window.cpp), menus
// (gtk_host_menus.cpp), the tray (gtk_host_tray.cpp) and the rest
// (gtk_host.cpp). Not part of the host's interface.

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "desktop/src/host/gtk_host.h"

namespace ostrel::desktop::host {

// Runs `fn` on the main loop's thread, soon.
void post(std::function<void()> fn);

struct GtkHost::Impl {
  GtkHostOptions options;
  std::thread::id main_thread = std::this_thread::get_id();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int exit_code = 0;
  bool exited = false;  // an exit was handled; main thread only

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool loaded = false;
  // The last pointer press on the page, which a window drag starts from.
  bool have_press = false;
  guint press_button = 0;
  gint press_x = 0, press_y = 0;
  guint32 press_time = 0;

  AppIndicator* tray = nullptr;
  GtkAccelGroup* accel = nullptr;
  GtkWidget* box = nullptr;       // the menu bar above the web view
  GtkWidget* menu_bar = nullptr;  // null until set_app_menu
  gint last_x = G_MININT, last_y = G_MININT;  // the window's last known position

  std::mutex mu;  // guards what follows
  std::map<ListenerId, std::pair<std::string, EventListener>> listeners;
  ListenerId next_listener = 1;
  CommandHandler command_handler;
  std::function<void(std::string)> menu_handler;
  std::function<void(WindowEvent)> window_event_handler;
  std::function<void(std::vector<std::string>)> open_urls_handler;
  std::vector<std::vector<std::string>> pending_urls;  // delivered before a handler was set
  std::function<void()> reopen_handler;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // Runs `f` on the main thread and waits for its value.
  template <typename F>
  auto sync(F f) -> std::invoke_result_t<F> {
    if (on_main()) return f();
    std::packaged_task<std::invoke_result_t<F>()> task(std::move(f));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

  // Runs `f(window)` on the main thread: false, with nothing done, when
  // there is no main window.
  template <typename F>
  bool with_window(F f) {
    return sync([this, &f] {
      if (window == nullptr) return false;
      f(window);
      return true;
    });
  }

  // The page's side (gtk_host_bridge.cpp): the application scheme's
  // requests, the bridge's messages and the plugin commands.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);
  void handle_message(const std::string& text, std::shared_ptr<Responder> responder);
  void handle_plugin(const std::string& cmd, const std::string& args_json, const std::shared_ptr<Responder>& responder);
  void open_dialog(const nlohmann::json& options, std::shared_ptr<Responder> responder);
  // Menus (gtk_host_menus.cpp).
  GtkWidget* build_menu(const std::vector<MenuItem>& items, GtkAccelGroup* accel_group = nullptr);
  void perform_role(MenuItem::Role role);
  void window_event(WindowEvent event) {
    std::function<void(WindowEvent)> handler;
    {
      std::lock_guard lock(mu);
      handler = window_event_handler;
    }
    if (handler) handler(event);
  }
  void menu_activated(const std::string& id) {
    std::function<void(std::string)> handler;
    {
      std::lock_guard lock(mu);
      handler = menu_handler;
    }
    if (handler) handler(id);
  }
};

}  // namespace ostrel::desktop::host
