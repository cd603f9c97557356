#pragma once

// HealthTracker keeps one adapter's connection state and counters. Every
// cell is atomic, so webhook handlers, dispatch workers and senders mark it
// at once without a lock; Status reads the cells one by one, so a status
// taken while others mark may mix older and newer values. Owned by its
// adapter. Safe from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "lib/runtime/clock.h"
#include "lib/runtime/error.h"
#include "server/channel/channel.h"

namespace ostrel::channel {

class HealthTracker {
 public:
  // `clock` stamps the marks and measures uptime; it must outlive the tracker.
  explicit HealthTracker(const Clock& clock = RealClock());
  HealthTracker(const HealthTracker&) = delete;
  HealthTracker& operator=(const HealthTracker&) = delete;

  // Connected, with now as the last connection; the first call of the
  // tracker's life also starts the uptime.
  void MarkConnected();
  // Not connected, with now as the last disconnect. With an error: it becomes
  // the last error and counts as one; without: the last error is cleared.
  void MarkDisconnected(const std::optional<Error>& err = std::nullopt);
  void MarkReconnect();
  // Counts a received message and stamps the last message.
  void MarkMessageReceived();
  // Counts a sent message (the last message stamp stays).
  void MarkMessageSent();
  // Counts an error; with one, it becomes the last error, without one the
  // last error stays as it was.
  void MarkError(const std::optional<Error>& err = std::nullopt);

  // The state, the times that were ever set, the last error and, always,
  // the counters with the uptime in seconds (0 before the first connection).
  HealthStatus Status() const;

 private:
  // Nanoseconds since the clock's epoch; kUnset until first stored.
  static constexpr int64_t kUnset = INT64_MIN;
  int64_t NowNanos() const;
  static std::optional<TimePoint> ToTime(int64_t nanos);

  const Clock& clock_;
  std::atomic<bool> connected_{false};
  std::atomic<int64_t> last_conn_{kUnset};
  std::atomic<int64_t> last_disc_{kUnset};
  std::atomic<int64_t> last_msg_{kUnset};
  std::atomic<std::shared_ptr<const Error>> last_err_;  // null: no error
  std::atomic<int64_t> reconnects_{0};
  std::atomic<int64_t> msg_recv_{0};
  std::atomic<int64_t> msg_sent_{0};
  std::atomic<int64_t> err_count_{0};
  std::atomic<int64_t> start_time_{kUnset};  // set once, by the first MarkConnected
};

}  // namespace ostrel::channel
