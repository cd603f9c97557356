#pragma once

// The main window's size and its bringing forward. The window has no size of
// its own choosing: it is derived from the monitor it is on (0.8 of the
// monitor's logical width at 3:2, at most 0.85 of its logical height,
// clamped to 900x600..1440x960, rounded to even numbers) and then fixed.
// `WindowState` remembers the monitor the window was last sized for, so that
// a move only resizes when the window reached another monitor or scale, and
// holds the two atomics of the move debounce (window_events.h).
//
// Thread contract: every function may be called from any thread; window
// requests go through the Host, which hands them to the UI thread.
// WindowState's monitor is guarded by its own mutex, held only to compare or
// replace the stored value.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/src/host/host.h"

namespace ostrel::desktop::window {

// A monitor as the sizing sees it.
struct MonitorInfo {
  std::string name;  // "unknown" when the system gives none
  uint32_t width = 0, height = 0;  // physical pixels
  double scale = 1.0;  // physical pixels per logical pixel
};

// Same name, width and height, and identical scale bits.
bool same_monitor(const MonitorInfo& a, const MonitorInfo& b);
// None, or Some(MonitorInfo { name: "eDP-1", width: 2880, height: 1800, scale: 2 }).
std::string describe(const std::optional<MonitorInfo>& monitor);

// A window size in logical pixels.
struct LogicalSize {
  double width = 0, height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// The size rule for a monitor of `logical` size.
LogicalSize size_for_monitor(LogicalSize logical);

// A number in its shortest decimal form: 2 rather than 2.0, 1.5 as 1.5.
std::string shortest(double value);

struct WindowState {
  explicit WindowState(std::optional<MonitorInfo> initial) : monitor(std::move(initial)) {}
  WindowState(const WindowState&) = delete;
  WindowState& operator=(const WindowState&) = delete;

  std::mutex mu;
  std::optional<MonitorInfo> monitor;  // guarded by mu
  std::atomic<uint64_t> last_move_ms{0};  // ms since the epoch of the latest move
  std::atomic<bool> move_pending{false};  // a move debounce task is waiting
};

// The main window's current monitor; nullopt without a window or monitor.
std::optional<MonitorInfo> get_monitor_info(host::Host& host);
// The size rule for the window's current monitor (logged at debug level);
// nullopt when the monitor cannot be determined.
std::optional<LogicalSize> calculate_size(host::Host& host);
// Fixes the window at `size` and centres it on its monitor; failing window
// requests are ignored. Logs "Window sized to WxH (fixed, centered)".
void apply_fixed_size(host::Host& host, LogicalSize size);
// Stores the current monitor (also when none) and re-applies the size,
// whether or not the monitor changed.
void recalculate(host::Host& host, WindowState& state);
// Re-applies the size when the window's monitor differs from the stored one
// (logging "Monitor changed: <old> → <new>"). False, with a warning, when
// the monitor cannot be determined now; the stored one is then kept.
bool handle_monitor_change(host::Host& host, WindowState& state);

// Brings the main window forward: the size is recomputed for its monitor
// (when `state` is given), then it is un-minimised, shown and focused, each
// request's failure ignored. Nothing happens without a main window.
void show_and_focus(host::Host& host, WindowState* state);

}  // namespace ostrel::desktop::window
