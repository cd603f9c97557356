/*
 * Runs a scan on its own thread at a set interval, where a wake-up, the end of the context and
 * Close all cut the wait short.
 */
#include "lib/runtime/rescan_loop.h"

#include <utility>

namespace ostrel {

RescanLoop::RescanLoop(IntervalFunc interval, ScanFunc scan)
    : interval_(std::move(interval)), scan_(std::move(scan)) {}

RescanLoop::~RescanLoop() { Close(); }

void RescanLoop::Start(const Context& ctx) {
  if (thread_.joinable()) return;
  on_done_ = ctx.OnDone([this] {
    {
      // Set under the lock so that it cannot slip in between the loop's check and its sleep, which
      // would lose the notification.
      std::lock_guard lock{mu_};
      ctx_done_ = true;
    }
    cv_.notify_all();
  });
  thread_ = std::jthread([this, ctx](std::stop_token stop) { Run(stop, ctx); });
}

void RescanLoop::Wake() {
  {
    std::lock_guard lock{mu_};
    wake_pending_ = true;
  }
  cv_.notify_all();
}

void RescanLoop::Close() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  cv_.notify_all();
  thread_.join();
  on_done_ = DoneCallback();
}

void RescanLoop::Run(std::stop_token stop, Context ctx) {
  auto interval = interval_();
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    {
      std::unique_lock lock{mu_};
      const bool woke = cv_.wait_until(lock, stop, next, [&] { return ctx_done_ || wake_pending_; });
      if (stop.stop_requested() || ctx_done_) return;
      if (woke && wake_pending_) {
        wake_pending_ = false;
        interval = interval_();
        next = std::chrono::steady_clock::now() + interval;
        continue;
      }
    }
    // Taken before the scan: with a 10 s interval, a 3 s scan leaves a 7 s wait, and a 12 s scan
    // none.
    next = std::chrono::steady_clock::now() + interval;
    scan_(ctx);
  }
}

}  // namespace ostrel
