/*
 * Keeps the time of the last PING as one atomic count of nanoseconds, which RecordPing overwrites
 * and IsDead compares with the current clock reading.
 */
#include "relay/agent/heartbeat/heartbeat.h"

namespace ostrel::relay::heartbeat {

// clock_ is declared before last_ping_, so it is already bound when NowNanos() reads it here.
Monitor::Monitor(std::chrono::nanoseconds dead_timeout, const Clock& clock)
    : dead_timeout_(dead_timeout), clock_(clock), last_ping_(NowNanos()) {}

int64_t Monitor::NowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
      .count();
}

void Monitor::RecordPing() { last_ping_.store(NowNanos()); }

// The comparison is strict: at exactly the timeout the connection still counts as alive.
bool Monitor::IsDead() const { return NowNanos() - last_ping_.load() > dead_timeout_.count(); }

}  // namespace ostrel::relay::heartbeat
