/*
 * Derives the main window's fixed size from the monitor it is on and applies it through the host.
 * The host's physical pixels are checked, divided by the scale into logical pixels, and passed
 * through the size rule. handle_monitor_change resizes when the monitor differs from the one in
 * WindowState, while recalculate, which show_and_focus uses, resizes without comparing. The
 * state's mutex is released before the host is asked to resize.
 */
#include "desktop/src/window/window.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include "desktop/src/utils/logging.h"

namespace ostrel::desktop::window {
namespace {

log::Logger log_() { return utils::logging::logger("ostrel_io_desktop_lib::window"); }

constexpr double kWidthShare = 0.8;
constexpr double kAspect = 1.5;
constexpr double kHeightShare = 0.85;
constexpr double kMinWidth = 900, kMinHeight = 600;
constexpr double kMaxWidth = 1440, kMaxHeight = 960;

// Halves round away from zero: 1377 gives 688.5, then 689, and so 1378.
double round_even(double v) { return std::round(v / 2.0) * 2.0; }

}  // namespace

bool same_monitor(const MonitorInfo& a, const MonitorInfo& b) {
  return a.name == b.name && a.width == b.width && a.height == b.height &&
         std::bit_cast<uint64_t>(a.scale) == std::bit_cast<uint64_t>(b.scale);
}

// Without a precision argument, to_chars writes the fewest digits that read back as the same
// double.
std::string shortest(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(value);
}

std::string describe(const std::optional<MonitorInfo>& monitor) {
  if (!monitor) return "None";
  return "Some(MonitorInfo { name: \"" + monitor->name + "\", width: " + std::to_string(monitor->width) +
         ", height: " + std::to_string(monitor->height) + ", scale: " + shortest(monitor->scale) + " })";
}

// For 1440x900 the width share gives 1152x768. That height is over 0.85 of 900, so the height
// becomes 765 and the width 1147.5, which round to 1148x766.
LogicalSize size_for_monitor(LogicalSize logical) {
  double width = logical.width * kWidthShare;
  double height = width / kAspect;
  if (height > logical.height * kHeightShare) {
    height = logical.height * kHeightShare;
    width = height * kAspect;
  }
  // Each dimension on its own: the ratio is not restored after clamping.
  width = std::min(std::max(width, kMinWidth), kMaxWidth);
  // The minimum applies even on a smaller monitor: 800x600 gives 640 by about 427, raised to
  // 900x600.
  height = std::min(std::max(height, kMinHeight), kMaxHeight);
  return {round_even(width), round_even(height)};
}

std::optional<MonitorInfo> get_monitor_info(host::Host& host) {
  std::optional<host::MonitorInfo> m = host.main_window_monitor();
  // Writing the scale test as a negated comparison also rejects NaN. Positive values are needed
  // for the unsigned casts below and for the division in calculate_size.
  if (!m || m->width <= 0 || m->height <= 0 || !(m->scale_factor > 0)) return std::nullopt;
  return MonitorInfo{m->name.empty() ? "unknown" : m->name, static_cast<uint32_t>(m->width),
                     static_cast<uint32_t>(m->height), m->scale_factor};
}

std::optional<LogicalSize> calculate_size(host::Host& host) {
  std::optional<MonitorInfo> m = get_monitor_info(host);
  if (!m) return std::nullopt;
  const LogicalSize logical{m->width / m->scale, m->height / m->scale};
  log_().Debug("calculate_size: monitor " + std::to_string(m->width) + "x" + std::to_string(m->height) +
               " physical, scale=" + shortest(m->scale) + ", logical " + shortest(logical.width) + "x" +
               shortest(logical.height));
  return size_for_monitor(logical);
}

// Sizes from size_for_monitor are whole even numbers, so the casts to int lose nothing. Centring
// follows the resize because the centred position depends on the size.
void apply_fixed_size(host::Host& host, LogicalSize size) {
  // The host lifts the previous limits before it fixes the new ones, so a
  // smaller or a larger size is taken alike.
  (void)host.set_main_window_size(
      {static_cast<int>(size.width), static_cast<int>(size.height)});  // false only without a window
  (void)host.center_main_window();
  log_().Info("Window sized to " + shortest(size.width) + "x" + shortest(size.height) + " (fixed, centered)");
}

void recalculate(host::Host& host, WindowState& state) {
  std::optional<MonitorInfo> current = get_monitor_info(host);
  {
    std::lock_guard lock(state.mu);
    state.monitor = std::move(current);
  }
  // With no monitor the window keeps its size, but the stored monitor is now empty, so the next
  // one detected counts as a change.
  if (std::optional<LogicalSize> size = calculate_size(host)) apply_fixed_size(host, *size);
}

bool handle_monitor_change(host::Host& host, WindowState& state) {
  std::optional<MonitorInfo> current = get_monitor_info(host);
  if (!current) {
    log_().Warn("Monitor undetectable during change event \u2014 deferring resize");
    return false;
  }
  {
    std::lock_guard lock(state.mu);
    // The comparison and the replacement share one lock, so when two threads report the same new
    // monitor, the second finds it stored and does not resize again. An empty stored value counts
    // as a change.
    if (state.monitor && same_monitor(*state.monitor, *current)) return true;
    log_().Info("Monitor changed: " + describe(state.monitor) + " \u2192 " + describe(current));
    state.monitor = current;
  }
  if (std::optional<LogicalSize> size = calculate_size(host)) apply_fixed_size(host, *size);
  return true;
}

void show_and_focus(host::Host& host, WindowState* state) {
  if (!host.has_main_window()) return;
  // Sizing comes before showing, so a hidden window is given its new size before it is asked to
  // appear.
  if (state != nullptr) recalculate(host, *state);
  // Each request's failure is ignored; the next is still made.
  (void)host.unminimize_main_window();
  (void)host.show_main_window();
  (void)host.focus_main_window();
}

}  // namespace ostrel::desktop::window
