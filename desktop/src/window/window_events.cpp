#include "desktop/src/window/window_events.h"

#include "desktop/src/utils/logging.h"

namespace ostrel::desktop::window {
namespace {

log::Logger window_events_log() { return utils::logging::logger("ostrel_io_desktop_lib"); }

}  // namespace

uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

WindowEvents::WindowEvents(host::Host& host, utils::Runtime& runtime, WindowStateSource state,
                           WindowEventOptions options)
    : host_(host), runtime_(runtime), state_(std::move(state)), options_(options) {}

void WindowEvents::handle(host::WindowEvent event) {
  switch (event) {
    case host::WindowEvent::kCloseRequested:
      // The close itself is prevented by the host; the window only hides,
      // and the tray or a new launch brings it back. Without a tray to bring
      // it back from, closing quits.
      if (options_.quit && !host_.tray_shown()) {
        window_events_log().Info("No tray on this desktop: closing the window quits");
        options_.quit();
        return;
      }
      if (host_.hide_main_window()) {
        window_events_log().Info("Window hidden to tray (server continues running)");
      } else {
        window_events_log().Error("Failed to hide window to tray: main window not found");
      }
      return;
    case host::WindowEvent::kMoved: {
      std::shared_ptr<WindowState> state = state_();
      if (!state) return;
      state->last_move_ms.store(now_ms());
      if (state->move_pending.exchange(true)) return;  // a debounce task already waits
      runtime_.spawn(debounce_moves());
      return;
    }
    case host::WindowEvent::kScaleChanged: {
      std::shared_ptr<WindowState> state = state_();
      if (!state || !host_.has_main_window()) return;
      if (!handle_monitor_change(host_, *state)) runtime_.spawn(retry_scale_change());
      return;
    }
  }
}

utils::Task<void> WindowEvents::debounce_moves() {
  const uint64_t quiet = static_cast<uint64_t>(options_.move_debounce.count());
  for (;;) {
    if (!co_await utils::Runtime::sleep(options_.move_debounce)) co_return;
    std::shared_ptr<WindowState> state = state_();
    if (!state) co_return;
    const uint64_t now = now_ms();
    const uint64_t last = state->last_move_ms.load();
    // A last move in the future counts as one that just happened.
    if (now == 0 || (now > last ? now - last : 0) < quiet) continue;
    if (host_.has_main_window()) (void)handle_monitor_change(host_, *state);  // its result is not needed
    state->move_pending.store(false);
    co_return;
  }
}

utils::Task<void> WindowEvents::retry_scale_change() {
  if (!co_await utils::Runtime::sleep(options_.scale_retry)) co_return;
  std::shared_ptr<WindowState> state = state_();
  if (state && host_.has_main_window()) (void)handle_monitor_change(host_, *state);  // the one retry
}

}  // namespace ostrel::desktop::window
