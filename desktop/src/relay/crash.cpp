/*
 * Keeps crash instants in the order they are reported, oldest in front, and counts one that is
 * exactly `window` old as still inside.
 */
#include "desktop/src/relay/crash.h"

#include <algorithm>

namespace ostrel::desktop::relay {

bool CrashTracker::record_crash(TimePoint now) {
  crashes_.push_back(now);
  while (!crashes_.empty() && crashes_.front() < now - options_.window) crashes_.pop_front();
  return crashes_.size() >= options_.threshold;
}

bool CrashTracker::is_tripped(TimePoint now) const {
  const auto inside = std::count_if(crashes_.begin(), crashes_.end(),
                                    [&](TimePoint t) { return t >= now - options_.window; });
  return static_cast<size_t>(inside) >= options_.threshold;
}

void CrashTracker::reset_if_settled(TimePoint now) {
  // With no tunnel reported since the last reset, crashes only age out.
  if (last_connected_ && now - *last_connected_ >= options_.reset_period) {
    crashes_.clear();
    last_connected_.reset();
  }
}

}  // namespace ostrel::desktop::relay
