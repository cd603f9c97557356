#pragma once

// The main window's events as the desktop handles them. A close request
// hides the window to the tray (the application lives on); moves are
// debounced, so that a drag ends in one monitor check 300 to 600 ms after
// the last move; a display-scale change re-checks the monitor at once and,
// when the monitor cannot be detected at that moment, once more 500 ms
// later. Without a WindowState (no main window at start-up) moves and scale
// changes do nothing.
//
// Thread contract: `handle` runs on the host's event thread and never
// blocks it: the waits happen in tasks on the runtime. The host, the runtime
// and the state source must outlive the tasks (the process, in the
// application).

#include <chrono>
#include <functional>
#include <memory>

#include "desktop/src/host/host.h"
#include "desktop/src/utils/runtime.h"
#include "desktop/src/window/window.h"

namespace ostrel::desktop::window {

struct WindowEventOptions {
  // The debounce's polling interval and the quiet time it waits for.
  std::chrono::milliseconds move_debounce{300};
  // The delay of the one retry after an undetectable monitor.
  std::chrono::milliseconds scale_retry{500};
  // What a close request does where the desktop shows no tray icon (a
  // hidden window could not be brought back): the application's quit flow.
  // Unset, the window hides as it does beside a tray.
  std::function<void()> quit;
};

// The WindowState once setup created it; null before and without a window.
using WindowStateSource = std::function<std::shared_ptr<WindowState>()>;

class WindowEvents {
 public:
  WindowEvents(host::Host& host, utils::Runtime& runtime, WindowStateSource state, WindowEventOptions options = {});
  WindowEvents(const WindowEvents&) = delete;
  WindowEvents& operator=(const WindowEvents&) = delete;

  void handle(host::WindowEvent event);

 private:
  utils::Task<void> debounce_moves();
  utils::Task<void> retry_scale_change();

  host::Host& host_;
  utils::Runtime& runtime_;
  WindowStateSource state_;
  WindowEventOptions options_;
};

// Milliseconds since the Unix epoch; 0 when the clock is before it.
uint64_t now_ms();

}  // namespace ostrel::desktop::window
