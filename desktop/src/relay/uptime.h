#pragma once

// UptimeTracker keeps the relay's connection bookkeeping: when the current
// connection began, the totals of finished connected and disconnected
// periods, and how many connections were made. Instants come from the
// caller (monotonic for the periods, UTC for `connected_since`).
//
// Thread contract: none; the relay manager guards it with a mutex.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "desktop/src/relay/state.h"

namespace ostrel::desktop::relay {

class UptimeTracker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The first disconnected period begins at `created`.
  explicit UptimeTracker(TimePoint created) : disconnected_at_(created) {}

  // A connection began: closes the open disconnected period, starts a
  // connected one and counts it. `utc_now` becomes `connected_since`.
  void on_connected(TimePoint now, std::chrono::system_clock::time_point utc_now);
  // The connection ended: closes the connected period; nothing without one.
  void on_disconnected(TimePoint now);
  // The totals including the open period, in whole seconds.
  UptimeInfo to_info(TimePoint now) const;

 private:
  std::optional<std::string> connected_since_;
  std::chrono::steady_clock::duration connected_total_{};
  std::chrono::steady_clock::duration disconnected_total_{};
  std::optional<TimePoint> connected_at_;
  std::optional<TimePoint> disconnected_at_;
  uint32_t connections_ = 0;
};

}  // namespace ostrel::desktop::relay
