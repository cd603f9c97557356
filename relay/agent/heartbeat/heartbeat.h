#pragma once

// Monitor tells a live tunnel from a dead one by the relay's PINGs: the
// connection is dead once more than `dead_timeout` has passed since the last
// PING (or since the connection began). Safe from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "lib/runtime/clock.h"

namespace ostrel::relay::heartbeat {

class Monitor {
 public:
  // `clock` must outlive the monitor.
  Monitor(std::chrono::nanoseconds dead_timeout, const Clock& clock);

  // Notes a PING now.
  void RecordPing();
  // True when more than the dead timeout has passed since the last PING.
  bool IsDead() const;

 private:
  int64_t NowNanos() const;

  const std::chrono::nanoseconds dead_timeout_;
  const Clock& clock_;
  std::atomic<int64_t> last_ping_;  // nanoseconds since 1970
};

}  // namespace ostrel::relay::heartbeat
