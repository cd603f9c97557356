/*
 * Tests the window's size rule, the detection of monitor changes and the handling of window
 * events, using a fake host that records the requests made to it. The first tests call the
 * functions directly and compare sizes or descriptions. The WindowEventsTest cases send events
 * through WindowEvents with a real runtime, so the delayed monitor checks run as tasks and are
 * awaited by polling. Whether a resize took place is read from the host's recorded calls.
 */
#include "desktop/src/window/window.h"

#include <gtest/gtest.h>

#include "desktop/src/host/fake_host.h"
#include "desktop/src/utils/run_task_for_test.h"
#include "desktop/src/window/window_events.h"
#include "testing/eventually.h"

namespace ostrel::desktop::window {
namespace {

using host::FakeHost;

TEST(SizeRuleTest, MonitorsGiveTheirFixedWindowSize) {
  struct Case {
    std::string name;
    int width, height;
    double scale;
    LogicalSize want;
  };
  // The cases cover each branch of the rule. Full HD gives 1536x1024, over the height bound of
  // 918, so it becomes 1377x918 and rounds to 1378x918. The 1512x982 monitor stays within the
  // bound at 1209.6x806.4 and rounds to 1210x806.
  const Case cases[] = {
      {"full hd, height bound", 1920, 1080, 1, {1378, 918}},
      {"laptop 16:10", 1440, 900, 1, {1148, 766}},
      {"qhd, both clamped to the maximum", 2560, 1440, 1, {1440, 960}},
      {"small, raised to the minimum", 1024, 768, 1, {900, 600}},
      {"1280x800", 1280, 800, 1, {1020, 680}},
      {"odd logical size", 1512, 982, 1, {1210, 806}},
      {"retina: logical 1440x900", 2880, 1800, 2, {1148, 766}},
      {"4k at scale 1", 3840, 2160, 1, {1440, 960}},
      {"800x600: the minimum beats the shares", 800, 600, 1, {900, 600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.set_monitor(host::MonitorInfo{.name = "M", .width = c.width, .height = c.height, .scale_factor = c.scale});
    // Going through calculate_size includes the division by the scale, which is why 2880x1800 at
    // scale 2 expects the same size as 1440x900 at scale 1.
    std::optional<LogicalSize> size = calculate_size(host);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(*size, c.want);
  }
}

TEST(SizeRuleTest, NoMonitorNoSize) {
  FakeHost host;
  // No monitor has been set on this host, so the size is missing even before the window is taken
  // away.
  EXPECT_EQ(calculate_size(host), std::nullopt);
  host.set_has_main_window(false);
  EXPECT_EQ(get_monitor_info(host), std::nullopt);
}

TEST(MonitorInfoTest, SameMonitorAndItsDescription) {
  const MonitorInfo a{"eDP-1", 2880, 1800, 2.0};
  EXPECT_TRUE(same_monitor(a, MonitorInfo{"eDP-1", 2880, 1800, 2.0}));
  // A different scale alone has to count as another monitor, because it changes the logical size
  // from which the window is derived.
  EXPECT_FALSE(same_monitor(a, MonitorInfo{"eDP-1", 2880, 1800, 1.0}));
  EXPECT_FALSE(same_monitor(a, MonitorInfo{"HDMI-1", 2880, 1800, 2.0}));
  EXPECT_FALSE(same_monitor(a, MonitorInfo{"eDP-1", 2880, 1600, 2.0}));
  EXPECT_EQ(describe(a), R"(Some(MonitorInfo { name: "eDP-1", width: 2880, height: 1800, scale: 2 }))");
  EXPECT_EQ(describe(std::nullopt), "None");
  EXPECT_EQ(shortest(1.5), "1.5");
  EXPECT_EQ(shortest(1378), "1378");
}

// Records the sizes the window was given.
std::vector<std::string> sizes(const FakeHost& host) {
  std::vector<std::string> out;
  for (const std::string& call : host.window_calls()) {
    // A recorded resize reads like "size 1378x918"; dropping the first five characters leaves the
    // dimensions.
    if (call.starts_with("size ")) out.push_back(call.substr(5));
  }
  return out;
}

TEST(MonitorChangeTest, ResizesOnlyWhenTheMonitorChanged) {
  FakeHost host;
  host.set_monitor(host::MonitorInfo{.name = "A", .width = 1920, .height = 1080, .scale_factor = 1});
  // The state starts with the monitor the host reports now, so the first check finds nothing new.
  WindowState state(get_monitor_info(host));
  EXPECT_TRUE(handle_monitor_change(host, state));
  EXPECT_TRUE(sizes(host).empty()) << "same monitor: no resize";

  // The name stays "A" while the pixels and the scale change, which shows that the name alone does
  // not decide. The logical size is 1440x900, hence 1148x766.
  host.set_monitor(host::MonitorInfo{.name = "A", .width = 2880, .height = 1800, .scale_factor = 2});
  EXPECT_TRUE(handle_monitor_change(host, state));
  EXPECT_EQ(sizes(host), std::vector<std::string>{"1148x766"});

  host.set_monitor(std::nullopt);
  EXPECT_FALSE(handle_monitor_change(host, state));
  // Taken after the last call to handle_monitor_change, which locks the same non-recursive mutex
  // itself.
  std::lock_guard lock(state.mu);
  ASSERT_TRUE(state.monitor.has_value()) << "an undetectable monitor keeps the stored one";
  EXPECT_EQ(state.monitor->width, 2880u);
}

TEST(MonitorChangeTest, NothingStoredCountsAsAChangeAndShowingAlwaysResizes) {
  FakeHost host;
  WindowState state(std::nullopt);
  host.set_monitor(host::MonitorInfo{.name = "A", .width = 1920, .height = 1080, .scale_factor = 1});
  EXPECT_TRUE(handle_monitor_change(host, state));
  // The monitor is already stored by now, yet a second identical resize is expected, because
  // showing the window recalculates without comparing.
  show_and_focus(host, &state);
  EXPECT_EQ(sizes(host), (std::vector<std::string>{"1378x918", "1378x918"}));
  const std::vector<std::string> calls = host.window_calls();
  // Stops the test here if there are too few calls, since end() - 3 would otherwise point before
  // the start of the vector.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ((std::vector<std::string>(calls.end() - 3, calls.end())),
            (std::vector<std::string>{"unminimize", "show", "focus"}));
}

class WindowEventsTest : public ::testing::Test {
 protected:
  WindowEventsTest() {
    host_.set_monitor(host::MonitorInfo{.name = "A", .width = 1920, .height = 1080, .scale_factor = 1});
  }
  // The destructor body runs before any member is destroyed, so host_ and state_, which the tasks
  // use, still exist while the runtime shuts down.
  ~WindowEventsTest() override { runtime_.shutdown(); }

  FakeHost host_;
  std::shared_ptr<WindowState> state_ = std::make_shared<WindowState>(std::nullopt);
  utils::Runtime runtime_;
};

TEST_F(WindowEventsTest, CloseHidesTheWindow) {
  // No quit function is given, so a close request hides the window without asking about the tray.
  WindowEvents events(host_, runtime_, [this] { return state_; });
  host_.show_main_window();
  events.handle(host::WindowEvent::kCloseRequested);
  EXPECT_EQ(host_.is_main_window_visible(), false);
  EXPECT_FALSE(host_.exit_code().has_value());
}

TEST_F(WindowEventsTest, WithoutATrayClosingQuitsInsteadOfHiding) {
  int quits = 0;
  WindowEvents events(host_, runtime_, [this] { return state_; }, WindowEventOptions{.quit = [&quits] { ++quits; }});
  host_.show_main_window();
  host_.set_tray_shown(false);
  events.handle(host::WindowEvent::kCloseRequested);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(host_.is_main_window_visible(), true);

  // The tray is checked at each close request, so the same WindowEvents object goes back to hiding
  // once a tray is shown.
  host_.set_tray_shown(true);
  events.handle(host::WindowEvent::kCloseRequested);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(host_.is_main_window_visible(), false);
}

TEST_F(WindowEventsTest, ABurstOfMovesEndsInOneMonitorCheck) {
  WindowEvents events(host_, runtime_, [this] { return state_; },
                      WindowEventOptions{.move_debounce = std::chrono::milliseconds(50)});
  // The first move sets move_pending and starts the task; the other 19 just renew the time of the
  // last move. The flag stays set as long as the moves follow each other within the 50 ms quiet
  // time.
  for (int i = 0; i < 20; ++i) {
    events.handle(host::WindowEvent::kMoved);
    EXPECT_TRUE(state_->move_pending.load()) << "one task waits through the burst";
  }
  // The task clears the flag after its monitor check, so the resize is already recorded when the
  // wait ends.
  EXPECT_TRUE(ostrel::testing::Eventually([&] { return !state_->move_pending.load(); }));
  // Nothing was stored: the one check counts as a change and resizes once.
  EXPECT_EQ(sizes(host_).size(), 1u);
}

TEST_F(WindowEventsTest, AnUndetectableScaleChangeIsRetriedOnce) {
  WindowEvents events(host_, runtime_, [this] { return state_; },
                      WindowEventOptions{});
  // Without a monitor the immediate check fails, which is what starts the retry task.
  host_.set_monitor(std::nullopt);
  events.handle(host::WindowEvent::kScaleChanged);
  EXPECT_TRUE(sizes(host_).empty());
  // The monitor returns while the retry waits out its default 500 ms. No further event is sent, so
  // the resize has to come from that task.
  host_.set_monitor(host::MonitorInfo{.name = "A", .width = 1920, .height = 1080, .scale_factor = 1});
  EXPECT_TRUE(ostrel::testing::Eventually([&] { return sizes(host_).size() == 1; }));
}

TEST_F(WindowEventsTest, WithoutAWindowStateMovesAndScaleChangesDoNothing) {
  // A source that returns null stands for a start without a main window. Both handlers return
  // before they start a task or make a window request.
  WindowEvents events(host_, runtime_, [] { return std::shared_ptr<WindowState>(); });
  events.handle(host::WindowEvent::kMoved);
  events.handle(host::WindowEvent::kScaleChanged);
  EXPECT_TRUE(host_.window_calls().empty());
}

}  // namespace
}  // namespace ostrel::desktop::window
