/*
 * Tests the application menu's layout, then the shell on a FakeHost with fake managers that write
 * their calls to a shared journal. A test builds the shell through the fixture, drives it with
 * menu clicks or direct calls, and checks what the host recorded, the journal and the desktop
 * state. Quit and restart run as tasks on a real runtime, so the tests wait for an event, an exit
 * or a state before they judge the result.
 */
#include "desktop/src/lib/shell.h"

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/src/host/fake_host.h"
#include "desktop/src/lib/fake_managers.h"
#include "testing/eventually.h"

namespace ostrel::desktop {
namespace {

using host::MenuItem;
using nlohmann::json;
namespace ae = error::app_errors;

// The menu as "Menu: item, item" lines; system items by their role's name.
std::vector<std::string> outline(const std::vector<MenuItem>& menu) {
  // An item with a role is shown by that role instead of its id, looked up by the enum's integer
  // value, so kRoles must keep the order of Role. Label and accelerator follow when set: the quit
  // item gives app_quit "Quit Ostrel I/O" CmdOrCtrl+Q.
  auto name = [](const MenuItem& m) -> std::string {
    static const char* const kRoles[] = {"", "About", "Hide", "Undo", "Redo", "Cut", "Copy", "Paste", "Select All"};
    if (m.kind == MenuItem::Kind::kSeparator) return "-";
    std::string out = m.role == MenuItem::Role::kNone ? m.id : std::string("<") + kRoles[int(m.role)] + ">";
    if (!m.label.empty()) out += " \"" + m.label + "\"";
    if (!m.accelerator.empty()) out += " " + m.accelerator;
    return out;
  };
  std::vector<std::string> lines;
  for (const MenuItem& top : menu) {
    std::string line = top.label + ":";
    for (const MenuItem& child : top.children) line += " " + name(child) + ";";
    lines.push_back(line);
  }
  return lines;
}

TEST(AppMenuTest, ThreeMenusInOrder) {
  EXPECT_EQ(outline(app_menu_items()),
            (std::vector<std::string>{
                "Ostrel I/O: <About>; -; <Hide> \"Hide Ostrel I/O\"; -; app_quit \"Quit Ostrel I/O\" CmdOrCtrl+Q;",
                "File: app_close_window \"Close Window\" CmdOrCtrl+W;",
                "Edit: <Undo>; <Redo>; -; <Cut>; <Copy>; <Paste>; <Select All>;",
            }));
}

class ShellTest : public ::testing::Test {
 protected:
  ShellTest() {
    // The quit flow clears the process-wide flag only when it runs.
    quit_dialog_visible().store(false);
    // size_main_window works from this monitor; the 1378x918 expected below belongs to 1920x1080
    // at scale 1.
    host_.set_monitor(host::MonitorInfo{.name = "A", .width = 1920, .height = 1080, .scale_factor = 1});
  }
  // The body runs before any member is destroyed, so the runtime is shut down while the shell, the
  // managers and the host that its tasks use still exist.
  ~ShellTest() override { runtime_.shutdown(); }

  // Call this before clicking a menu or sending a window event, since the shell's constructor
  // installs those handlers on host_. The settle time becomes 1 ms whatever the caller passes.
  DesktopShell& shell(ShellOptions options = {}) {
    options.quit.settle = std::chrono::milliseconds(1);
    shell_ = std::make_unique<DesktopShell>(
        host_, runtime_, [this] { return app_; },
        [](AppState&, std::string, std::string) -> utils::Task<error::AppResult<void>> {
          co_return error::AppResult<void>{};
        },
        options);
    return *shell_;
  }

  std::vector<double> shutdown_progress() {
    std::vector<double> out;
    for (const auto& e : host_.events_named("desktop:shutdown-progress")) {
      out.push_back(json::parse(e.payload)["progress"].get<double>());
    }
    return out;
  }

  host::FakeHost host_;
  Journal journal_;
  std::shared_ptr<FakeServerManager> server_ = std::make_shared<FakeServerManager>(journal_);
  std::shared_ptr<AppState> app_ = std::make_shared<AppState>(host_, server_, std::make_shared<FakeAuthManager>(journal_),
                                                              std::make_shared<FakeRelayManager>(journal_));
  utils::Runtime runtime_;
  std::unique_ptr<DesktopShell> shell_;  // last: its tasks use everything above
};

TEST_F(ShellTest, SetupPartsSizeTheWindowAndInstallTheMenus) {
  DesktopShell& s = shell();
  ASSERT_TRUE(s.create_tray().has_value());
  ASSERT_TRUE(s.create_app_menu().has_value());
  s.size_main_window();
  EXPECT_EQ(host_.window_calls(), (std::vector<std::string>{"size 1378x918", "center"}));
  ASSERT_NE(s.window_state(), nullptr);
  EXPECT_EQ(host_.app_menu(), app_menu_items());
  EXPECT_EQ(host_.tray_menu()->front().label, "Show Ostrel I/O");
}

TEST_F(ShellTest, CtrlWHidesAndTheProcessLivesOn) {
  shell();
  host_.show_main_window();
  host_.click_menu("app_close_window");
  EXPECT_EQ(host_.is_main_window_visible(), false);
  host_.send_window_event(host::WindowEvent::kCloseRequested);
  EXPECT_FALSE(host_.exit_code().has_value());
  host_.reopen();
  EXPECT_EQ(host_.is_main_window_visible(), true);
}

TEST_F(ShellTest, QuitWithTheWindowShownAsksFirstAndASecondQuitShutsDown) {
  shell();
  host_.show_main_window();
  host_.click_menu("app_quit");
  // The click just spawns a task. Waiting for the event makes sure that the first quit has asked
  // before the second click, which would otherwise race with it.
  ASSERT_TRUE(host_.wait_for_event("tray:quit-requested", 1, std::chrono::seconds(30)));
  EXPECT_EQ(host_.events_named("tray:quit-requested")[0].payload, "null");
  EXPECT_FALSE(journal_.contains("server.stop"));

  host_.click_menu("app_quit");
  ASSERT_TRUE(host_.wait_for_exit(std::chrono::seconds(30)));
  EXPECT_EQ(host_.exit_code(), 0);
  EXPECT_EQ(shutdown_progress(), (std::vector<double>{0.1, 0.3, 0.8}));
  const std::vector<std::string> calls = journal_.entries();
  // Compares the last three entries, so calls journalled earlier do not matter; the relay must
  // stop first and the server last.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"relay.stop app_shutdown", "auth.stop_all_tasks", "server.stop"}));
  EXPECT_EQ(app_->desktop_state->current(), state::DesktopAppState::kShuttingDown);
  EXPECT_EQ(host_.events_named("tray:quit-requested").size(), 1u);
}

TEST_F(ShellTest, CancelledQuitAsksAgain) {
  shell();
  host_.show_main_window();
  host_.click_menu("tray_quit");
  ASSERT_TRUE(host_.wait_for_event("tray:quit-requested", 1, std::chrono::seconds(30)));
  cancel_quit();
  host_.click_menu("app_quit");
  // The count is cumulative: 2 means that the quit after cancel_quit asked anew, although one came
  // from the tray's item and the other from the application menu's.
  ASSERT_TRUE(host_.wait_for_event("tray:quit-requested", 2, std::chrono::seconds(30)));
  EXPECT_FALSE(host_.exit_code().has_value());
}

// The window is never shown here, so the quit skips the question and goes straight to the
// shutdown. The failed stop must neither keep the process alive nor change the exit code 0.
TEST_F(ShellTest, HiddenWindowQuitsAtOnceEvenWhenTheServerFailsToStop) {
  server_->stop_error = error::AppError(ae::Internal{"stuck"});
  shell();
  host_.click_menu("tray_quit");
  ASSERT_TRUE(host_.wait_for_exit(std::chrono::seconds(30)));
  EXPECT_EQ(host_.exit_code(), 0);
  EXPECT_TRUE(host_.events_named("tray:quit-requested").empty());
  EXPECT_EQ(shutdown_progress(), (std::vector<double>{0.1, 0.3, 0.8}));
}

TEST_F(ShellTest, RestartIsRefusedForAnUnmanagedServerInDevelopment) {
  DesktopShell& s = shell(ShellOptions{.development = true});
  const state::DesktopAppState before = app_->desktop_state->current();
  host_.click_menu("tray_restart");
  // The restart runs as a task; run one of our own behind it to be sure
  // it had its turn.
  std::promise<void> done;
  // The lambda captures nothing: a coroutine reaches captures through the lambda object, and this
  // one is gone at the end of the statement. Its arguments refer to locals, which stay in scope
  // while the test waits below.
  runtime_.spawn([](DesktopShell& shell, std::promise<void>& p) -> utils::Task<void> {
    co_await shell.handle_restart();
    p.set_value();
  }(s, done));
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(journal_.contains("server.restart"));
  EXPECT_EQ(app_->desktop_state->current(), before);
}

TEST_F(ShellTest, RestartFailureReachesTheDesktopState) {
  shell();
  for (auto s : {state::DesktopAppState::kObtainingEncryptionKey, state::DesktopAppState::kStartingServer,
                 state::DesktopAppState::kReady}) {
    app_->desktop_state->set_state(s);
  }
  host_.click_menu("tray_restart");
  // The click returns without waiting for the restart, so the state is polled until the failure is
  // recorded.
  EXPECT_TRUE(ostrel::testing::Eventually(
      [&] { return app_->desktop_state->current() == state::DesktopAppState::kServerStartupFailed; }));
  EXPECT_TRUE(journal_.contains("server.restart"));
}

}  // namespace
}  // namespace ostrel::desktop
