// The shell on the real GTK host, on a 1920x1080 virtual display with a
// private session bus: the fixed, centred window; close and Ctrl+W hide it;
// Ctrl+Q asks the page first and a second Ctrl+Q shuts down; and the tray
// indicator as a panel reads it through the status-notifier watcher and
// com.canonical.dbusmenu.

#include <future>
#include <mutex>

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/src/host/gtk_host.h"
#include "desktop/src/host/virtual_display.h"
#include "desktop/src/lib/fake_managers.h"
#include "desktop/src/lib/shell.h"
#include "testing/status_notifier_watcher.h"
#include "testing/temp_dir.h"

namespace ostrel::desktop::host {
const AssetTable& fixture_asset_table();
}

namespace ostrel::desktop {
namespace {

using nlohmann::json;
using ostrel::testing::FakeStatusNotifierWatcher;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Iterates the main loop until `done` or the limit.
bool pump_until(const std::function<bool()>& done, milliseconds limit = seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// Runs `f` on another thread while this one serves the main loop (the tray
// item answers the bus from it) until `f` is done: `f` needs the loop, so
// waiting for it without serving the loop would never end. The watcher's
// own limits bound `f`.
template <typename F>
auto pumped(F f) -> std::invoke_result_t<F> {
  auto result = std::async(std::launch::async, std::move(f));
  while (result.wait_for(milliseconds(0)) != std::future_status::ready) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return result.get();
}

// One host, shell and watcher for the program: WebKit's web process is
// costly to start, and the tray is created once.
class ShellGuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    dir_ = new ostrel::testing::TempDir();
    ::setenv("XDG_DATA_HOME", dir_->Path("data").c_str(), 1);
    watcher_ = new FakeStatusNotifierWatcher();
    host::GtkHostOptions options;
    options.assets = &host::fixture_asset_table();
    host_ = new host::GtkHost(std::move(options));
    runtime_ = new utils::Runtime();
    journal_ = new Journal();
    app_ = new std::shared_ptr<AppState>(std::make_shared<AppState>(
        *host_, std::make_shared<FakeServerManager>(*journal_), std::make_shared<FakeAuthManager>(*journal_),
        std::make_shared<FakeRelayManager>(*journal_)));
    ShellOptions shell_options;
    shell_options.quit.settle = milliseconds(1);
    shell_ = new DesktopShell(
        *host_, *runtime_, [] { return *app_; },
        [](AppState&, std::string, std::string) -> utils::Task<error::AppResult<void>> {
          co_return error::AppResult<void>{};
        },
        shell_options);
    host_->listen("tray:quit-requested", [](const std::string&) { record("tray:quit-requested"); });
    host_->listen("desktop:shutdown-progress",
                  [](const std::string& payload) { record("progress " + json::parse(payload)["phase"].get<std::string>()); });
    host_->listen("tray:new-chat", [](const std::string&) {
      record(std::string("tray:new-chat visible=") + (gtk_widget_get_visible(GTK_WIDGET(window())) ? "yes" : "no"));
    });
    host_->create_main_window();
    ASSERT_TRUE(host_->wait_loaded_for_test(seconds(30)));
    ASSERT_TRUE(shell_->create_tray().has_value());
    ASSERT_TRUE(shell_->create_app_menu().has_value());
    shell_->size_main_window();
  }
  static void TearDownTestSuite() {
    runtime_->shutdown();
    delete shell_;
    delete app_;
    delete host_;
    delete journal_;
    delete runtime_;
    delete watcher_;
    delete dir_;
  }

  static GtkWindow* window() { return GTK_WINDOW(host_->window_for_test()); }
  static void record(std::string line) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(line));
  }
  static std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  static bool saw(const std::string& line) {
    for (const std::string& s : seen()) {
      if (s == line) return true;
    }
    return false;
  }
  static void show() {
    shell_->show_and_focus();
    ASSERT_TRUE(pump_until([] { return gtk_widget_get_mapped(GTK_WIDGET(window())) != FALSE; }));
  }
  // A key press with Ctrl held, handed to GTK as the display would.
  static void press_ctrl(guint key) {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window()));
    GdkDisplay* display = gdk_window_get_display(w);
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), key, &keys, &n) && n > 0);
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(w));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = key;
    event->key.state = GDK_CONTROL_MASK;
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
    g_free(keys);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  static bool hidden() {
    return pump_until([] { return gtk_widget_get_visible(GTK_WIDGET(window())) == FALSE; });
  }

  static inline ostrel::testing::TempDir* dir_ = nullptr;
  static inline FakeStatusNotifierWatcher* watcher_ = nullptr;
  static inline host::GtkHost* host_ = nullptr;
  static inline utils::Runtime* runtime_ = nullptr;
  static inline Journal* journal_ = nullptr;
  static inline std::shared_ptr<AppState>* app_ = nullptr;
  static inline DesktopShell* shell_ = nullptr;
  static inline std::mutex mu_;
  static inline std::vector<std::string> seen_;
};

TEST_F(ShellGuiTest, TheWindowIsFixedAtItsSizeAndCentred) {
  show();
  ASSERT_TRUE(pump_until([] {
    gint w = 0, h = 0;
    gtk_window_get_size(window(), &w, &h);
    return w == 1378 && h == 918;
  })) << "the window never reached 1378x918";
  gint x = 0, y = 0;
  gtk_window_get_position(window(), &x, &y);
  EXPECT_NEAR(x, (1920 - 1378) / 2, 1);
  EXPECT_NEAR(y, (1080 - 918) / 2, 1);
  // A resize request is held to the fixed size.
  gtk_window_resize(window(), 800, 600);
  pump_until([] { return false; }, milliseconds(300));
  gint w = 0, h = 0;
  gtk_window_get_size(window(), &w, &h);
  EXPECT_EQ(w, 1378);
  EXPECT_EQ(h, 918);
}

TEST_F(ShellGuiTest, ClosingAndCtrlWHideTheWindowAndTheLoopLivesOn) {
  // The fake watcher stands for a panel that shows the indicator.
  ASSERT_TRUE(pumped([] { return watcher_->wait_for_item(seconds(30)); }));
  EXPECT_TRUE(pump_until([] { return host_->tray_shown(); }, seconds(30)));
  show();
  gtk_window_close(window());
  EXPECT_TRUE(hidden());
  show();
  press_ctrl(GDK_KEY_w);
  EXPECT_TRUE(hidden());
  EXPECT_FALSE(journal_->contains("server.stop"));
}

TEST_F(ShellGuiTest, TheIndicatorShowsTheMenuAndFollowsTheServer) {
  ASSERT_TRUE(pumped([] { return watcher_->wait_for_item(seconds(30)); }));
  const FakeStatusNotifierWatcher::Item item = watcher_->items().front();
  EXPECT_EQ(pumped([&] { return watcher_->item_property(item, "Id"); }), "main");
  EXPECT_EQ(pumped([&] { return watcher_->item_property(item, "Title"); }), "Ostrel I/O");

  auto menu = [&] { return pumped([&] { return watcher_->read_menu(item); }); };
  auto label_of = [](const std::vector<FakeStatusNotifierWatcher::MenuEntry>& entries, const std::string& label)
      -> const FakeStatusNotifierWatcher::MenuEntry* {
    for (const auto& e : entries) {
      if (e.label == label) return &e;
    }
    return nullptr;
  };
  std::optional<std::vector<FakeStatusNotifierWatcher::MenuEntry>> first = menu();
  ASSERT_TRUE(first.has_value() && !first->empty());
  EXPECT_EQ(first->front().label, "Show Ostrel I/O");
  const auto* server = label_of(*first, "Server: Initializing...");
  ASSERT_NE(server, nullptr);
  EXPECT_FALSE(server->enabled);
  const auto* restart = label_of(*first, "Restart Server");
  ASSERT_NE(restart, nullptr);
  EXPECT_FALSE(restart->enabled);

  shell_->tray().update_server_status(sidecar::ServerState::ready());
  std::optional<std::vector<FakeStatusNotifierWatcher::MenuEntry>> updated;
  ASSERT_TRUE(pump_until([&] {
    updated = menu();
    return updated && label_of(*updated, "Server: Running") != nullptr;
  })) << "the menu never showed the running server";
  EXPECT_TRUE(label_of(*updated, "Restart Server")->enabled);
  EXPECT_EQ(pumped([&] { return watcher_->item_property(item, "Title"); }), "Ostrel I/O \u2014 Running");

  // New Chat from the panel with the window hidden: shown first, then the
  // event.
  (void)host_->hide_main_window();
  ASSERT_TRUE(hidden());
  const int new_chat = label_of(*updated, "New Chat")->id;
  ASSERT_TRUE(pumped([&] { return watcher_->click(item, new_chat); }));
  EXPECT_TRUE(pump_until([] { return saw("tray:new-chat visible=yes"); })) << ::testing::PrintToString(seen());
}

// Last: the second Ctrl+Q ends the main loop.
TEST_F(ShellGuiTest, ZCtrlQAsksFirstAndASecondCtrlQShutsDown) {
  show();
  press_ctrl(GDK_KEY_q);
  ASSERT_TRUE(pump_until([] { return saw("tray:quit-requested"); }));
  EXPECT_FALSE(journal_->contains("server.stop"));
  press_ctrl(GDK_KEY_q);
  // The exit ends the loop that run() iterates, with its code, however soon
  // after the key the quit flow calls it. Were it lost, a later exit with
  // another code ends the loop instead of leaving the test hanging.
  GSource* guard = g_timeout_source_new_seconds(60);
  g_source_set_callback(guard, +[](gpointer) -> gboolean {
    host_->exit(99);
    return G_SOURCE_REMOVE;
  }, nullptr, nullptr);
  g_source_attach(guard, nullptr);
  EXPECT_EQ(host_->run(), 0);
  g_source_destroy(guard);
  g_source_unref(guard);
  std::vector<std::string> progress;
  for (const std::string& s : seen()) {
    if (s.starts_with("progress ")) progress.push_back(s);
  }
  EXPECT_EQ(progress, (std::vector<std::string>{"progress stopping_relay", "progress stopping_server",
                                                "progress cleanup"}));
  EXPECT_TRUE(journal_->contains("server.stop"));
}

}  // namespace
}  // namespace ostrel::desktop

int main(int argc, char** argv) {
  return ostrel::desktop::host::run_tests_on_virtual_display(argc, argv, OSTREL_GUI_LSAN_SUPPRESSIONS);
}
