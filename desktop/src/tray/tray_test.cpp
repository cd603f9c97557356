/*
 * Checks the menu and tooltip first as plain functions of the statuses, then through a Tray wired
 * to a fake host. The table tests fix the texts, the enabled flags and the position of each
 * optional line. The fixture tests follow the order of calls: updates before create, a create that
 * fails, and clicks that must show the window before sending their event.
 */
#include "desktop/src/tray/tray.h"

#include <gtest/gtest.h>

#include "desktop/src/host/fake_host.h"

namespace ostrel::desktop::tray {
namespace {

using host::FakeHost;
using host::MenuItem;
using sidecar::DbTrayState;
using sidecar::ServerState;

// "label" for items, "-" for separators, "(label)" for disabled items.
std::vector<std::string> lines(const std::vector<MenuItem>& menu) {
  // Flattens a menu so that one comparison covers order, labels, separators and enabled flags
  // together.
  std::vector<std::string> out;
  for (const MenuItem& m : menu) {
    if (m.kind == MenuItem::Kind::kSeparator) out.push_back("-");
    else out.push_back(m.enabled ? m.label : "(" + m.label + ")");
  }
  return out;
}

// Covers all six server kinds, with no database or relay line.
TEST(TrayMenuTest, ServerLinesAndTheRestartItem) {
  struct Case {
    ServerState server;
    std::string line;
    bool restart;
    std::string tooltip;
  };
  const Case cases[] = {
      {ServerState::initializing(), "Server: Initializing...", false, "Ostrel I/O"},
      {ServerState::starting(), "Server: Starting...", false, "Ostrel I/O \u2014 Starting..."},
      {ServerState::ready(), "Server: Running", true, "Ostrel I/O \u2014 Running"},
      {ServerState::error("boom"), "Server: Error", true, "Ostrel I/O \u2014 Error"},
      {ServerState::stopping(), "Server: Stopping...", false, "Ostrel I/O \u2014 Stopping..."},
      {ServerState::stopped(), "Server: Stopped", true, "Ostrel I/O \u2014 Stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // With both optional lines absent the menu has ten entries, and restart directly follows the
    // server line.
    const std::vector<MenuItem> menu = build_tray_menu(c.server, RelayStatus::kInactive, std::nullopt);
    EXPECT_EQ(lines(menu), (std::vector<std::string>{"Show Ostrel I/O", "-", "New Chat", "-", "(" + c.line + ")",
                                                     c.restart ? "Restart Server" : "(Restart Server)", "-",
                                                     "Settings", "-", "Quit Ostrel I/O"}));
    // The inactive relay keeps the suffix out, so the running case ends at "Running".
    EXPECT_EQ(tooltip(c.server, RelayStatus::kInactive), c.tooltip);
  }
}

// Covers all eight relay states against a running server; only kInactive has no line.
TEST(TrayMenuTest, RelayLinesAndTheRemoteAccessSuffix) {
  struct Case {
    RelayStatus relay;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {RelayStatus::kInactive, std::nullopt},
      {RelayStatus::kPreparing, "Remote Access: Starting..."},
      {RelayStatus::kStarting, "Remote Access: Starting..."},
      {RelayStatus::kConnecting, "Remote Access: Connecting..."},
      {RelayStatus::kConnected, "Remote Access: Connected"},
      {RelayStatus::kReconnecting, "Remote Access: Reconnecting..."},
      {RelayStatus::kError, "Remote Access: Error"},
      {RelayStatus::kStopping, "Remote Access: Stopping..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.value_or("inactive"));
    const std::vector<MenuItem> menu = build_tray_menu(ServerState::ready(), c.relay, std::nullopt);
    // Ten fixed entries plus the relay line make eleven, as no database status is passed. The size
    // alone therefore tells whether the line is there.
    const bool has_line = menu.size() == 11;
    ASSERT_EQ(has_line, c.line.has_value());
    if (c.line) {
      // Index 5 is right after the server line at 4; a database line would push the relay to 6.
      EXPECT_EQ(menu[5].id, kRelayStatus);
      EXPECT_EQ(menu[5].label, *c.line);
      EXPECT_FALSE(menu[5].enabled);
    }
  }
  // The suffix needs both a ready server and a connected relay. The next two checks break one
  // condition each: reconnecting instead of connected, then an error instead of ready.
  EXPECT_EQ(tooltip(ServerState::ready(), RelayStatus::kConnected), "Ostrel I/O \u2014 Running (Remote access active)");
  EXPECT_EQ(tooltip(ServerState::ready(), RelayStatus::kReconnecting), "Ostrel I/O \u2014 Running");
  EXPECT_EQ(tooltip(ServerState::error("x"), RelayStatus::kConnected), "Ostrel I/O \u2014 Error");
}

TEST(TrayMenuTest, DatabaseLinesSitBetweenServerAndRelay) {
  struct Case {
    DbTrayState::Kind kind;
    std::string line;
  };
  const Case cases[] = {
      {DbTrayState::Kind::kStarting, "Database: Starting..."},
      {DbTrayState::Kind::kHealthy, "Database: Healthy"},
      {DbTrayState::Kind::kUnhealthy, "Database: Unhealthy"},
      {DbTrayState::Kind::kRecovering, "Database: Recovering..."},
      {DbTrayState::Kind::kError, "Database: Error"},
      {DbTrayState::Kind::kStopped, "Database: Stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The second member is filled with "hidden" to show that it does not leak into the label
    // compared below.
    const std::vector<MenuItem> menu =
        build_tray_menu(ServerState::ready(), RelayStatus::kConnected, DbTrayState{c.kind, "hidden"});
    // The full menu: ten fixed entries plus the database and relay lines. The assertion stops the
    // test before indexes up to 7 are read from a shorter menu.
    ASSERT_EQ(menu.size(), 12u);
    // Written as literal ids, so changing one of the constants fails here.
    EXPECT_EQ((std::vector<std::string>{menu[4].id, menu[5].id, menu[6].id, menu[7].id}),
              (std::vector<std::string>{"tray_server_status", "tray_db_status", "tray_relay_status", "tray_restart"}));
    EXPECT_EQ(menu[5].label, c.line);
    EXPECT_FALSE(menu[5].enabled);
  }
  const std::vector<MenuItem> menu = build_tray_menu(ServerState::ready(), RelayStatus::kInactive, std::nullopt);
  // The accelerator does not appear in the flattened lines, so it is checked on the item itself.
  EXPECT_EQ(menu[0].accelerator, "CmdOrCtrl+Shift+S");
  EXPECT_EQ(menu[0].id, kShow);
}

// The Tray holds a reference to host_, and its actions write to actions_. Both are declared before
// tray_, so they are built earlier and destroyed later.
class TrayTest : public ::testing::Test {
 protected:
  FakeHost host_;
  std::vector<std::string> actions_;
  // The window state source returns null, the case of no main window, so clicks must work without
  // one. The actions only record their names.
  Tray tray_{host_, [] { return std::shared_ptr<window::WindowState>(); },
             TrayActions{.restart = [this] { actions_.push_back("restart"); },
                         .quit = [this] { actions_.push_back("quit"); }}};
};

// Fills all three slots before create, then checks what the first menu shows and what the next
// update brings out.
TEST_F(TrayTest, UpdatesBeforeTheTrayAreKeptAndShownLater) {
  tray_.update_server_status(ServerState::ready());
  tray_.update_relay_status(RelayStatus::kConnected);
  tray_.update_db_status(DbTrayState{DbTrayState::Kind::kHealthy, {}});
  EXPECT_FALSE(host_.tray_menu().has_value()) << "no tray yet: nothing is built";

  ASSERT_TRUE(tray_.create().has_value());
  // The first menu is the start-up one; only the database line follows its
  // slot.
  EXPECT_EQ(lines(*host_.tray_menu()),
            (std::vector<std::string>{"Show Ostrel I/O", "-", "New Chat", "-", "(Server: Initializing...)",
                                      "(Database: Healthy)", "(Restart Server)", "-", "Settings", "-",
                                      "Quit Ostrel I/O"}));
  // The stored ready server and connected relay do not show in the tooltip yet either.
  EXPECT_EQ(host_.tray_tooltip(), "Ostrel I/O");

  // Only the database status is sent, yet the server and relay lines change too, because the
  // rebuild reads the values stored before create.
  tray_.update_db_status(DbTrayState{DbTrayState::Kind::kRecovering, {}});
  EXPECT_EQ(lines(*host_.tray_menu())[4], "(Server: Running)");
  EXPECT_EQ(lines(*host_.tray_menu())[5], "(Database: Recovering...)");
  EXPECT_EQ(lines(*host_.tray_menu())[6], "(Remote Access: Connected)");
  EXPECT_EQ(host_.tray_tooltip(), "Ostrel I/O \u2014 Running (Remote access active)");

  tray_.update_relay_status(RelayStatus::kInactive);
  // The relay line is gone while the database line stays, so twelve entries become eleven; the
  // tooltip loses its suffix in the same rebuild.
  EXPECT_EQ(host_.tray_menu()->size(), 11u);
  EXPECT_EQ(host_.tray_tooltip(), "Ostrel I/O \u2014 Running");
}

// After a failed create, an update must neither crash nor build a menu.
TEST_F(TrayTest, AFailedTrayLeavesUpdatesHarmless) {
  host_.fail_tray("no status notifier");
  EXPECT_FALSE(tray_.create().has_value());
  tray_.update_server_status(ServerState::ready());
  EXPECT_FALSE(host_.tray_menu().has_value());
}

TEST_F(TrayTest, MenuItemsShowTheWindowBeforeTheirEvent) {
  ASSERT_TRUE(tray_.create().has_value());
  // An optional separates three outcomes: no event at all, an event while the window was hidden,
  // and an event while it was visible. Only the last one passes.
  std::optional<bool> visible_at_event;
  host_.listen("tray:new-chat", [&](const std::string&) { visible_at_event = host_.is_main_window_visible(); });
  tray_.handle_menu_event(kNewChat);
  EXPECT_EQ(visible_at_event, true);
  tray_.handle_menu_event(kSettings);
  const std::vector<std::string> calls = host_.window_calls();
  // Two clicks, each making the same three calls in this order: a minimized window is restored
  // before it is shown and focused.
  EXPECT_EQ(calls, (std::vector<std::string>{"unminimize", "show", "focus", "unminimize", "show", "focus"}));
  const auto events = host_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "tray:new-chat");
  EXPECT_EQ(events[0].payload, "null");
  EXPECT_EQ(events[1].event, "tray:navigate");
  // The payload is the JSON string, with its quotes.
  EXPECT_EQ(events[1].payload, "\"/settings\"");

  tray_.handle_menu_event(kRestart);
  tray_.handle_menu_event(kQuit);
  // The status line has a tray id but no action, and "app_quit" is not a tray id. Neither may add
  // an entry, so exactly the two earlier clicks are recorded.
  tray_.handle_menu_event(kServerStatus);
  tray_.handle_menu_event("app_quit");
  EXPECT_EQ(actions_, (std::vector<std::string>{"restart", "quit"}));
}

}  // namespace
}  // namespace ostrel::desktop::tray
