#pragma once

// CrashTracker is the relay's crash breaker: the monotonic instants of recent
// agent crashes, tripped once `threshold` of them lie inside `window`, and
// forgotten at the next start once the agent has had a working tunnel at
// least `reset_period` earlier. Every call takes the current instant, so
// tests drive it without waiting.
//
// Thread contract: none; the relay manager guards it with a mutex.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

namespace ostrel::desktop::relay {

struct CrashOptions {
  std::chrono::steady_clock::duration window = std::chrono::seconds(120);
  std::chrono::steady_clock::duration reset_period = std::chrono::seconds(120);
  size_t threshold = 5;
};

class CrashTracker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit CrashTracker(CrashOptions options = {}) : options_(options) {}

  // Records a crash at `now`, drops the instants older than the window and
  // says whether the breaker is tripped.
  bool record_crash(TimePoint now);
  // Whether at least `threshold` crashes lie inside the window; changes
  // nothing.
  bool is_tripped(TimePoint now) const;
  // The agent reported a working tunnel at `now`.
  void mark_connected(TimePoint now) { last_connected_ = now; }
  // Empties the record when the last working tunnel lies at least the reset
  // period before `now` (the start of an agent calls it).
  void reset_if_settled(TimePoint now);

  size_t crash_count() const { return crashes_.size(); }

 private:
  CrashOptions options_;
  std::deque<TimePoint> crashes_;
  std::optional<TimePoint> last_connected_;
};

}  // namespace ostrel::desktop::relay
