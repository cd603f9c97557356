#pragma once

// The time of day as components see it. Logic that reads the wall clock (TTLs
// in days, budgets that roll over at midnight, timestamps written to files)
// takes a Clock, so tests can hand it a fake. Implementations are safe from
// any thread.

#include <chrono>
#include <cstdint>

namespace ostrel {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

// The real clock; lives for the whole process.
Clock& RealClock();

// Whole milliseconds from `start` to now on the steady clock: the duration a
// log line or a metric reports.
inline int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace ostrel
