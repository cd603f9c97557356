#pragma once

// FakeClock is a Clock whose time moves only when a test moves it. Safe from
// any thread: a component may read it on its workers while the test advances it.

#include <chrono>
#include <mutex>

#include "lib/runtime/clock.h"

namespace ostrel::testing {

class FakeClock final : public Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // 2025-01-01T00:00:00Z: a fixed, unremarkable moment, so runs are repeatable.
  static constexpr TimePoint kDefaultStart =
      TimePoint{std::chrono::sys_days{std::chrono::year{2025} / 1 / 1}};

  explicit FakeClock(TimePoint start = kDefaultStart) : now_(start) {}
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  // Clock
  TimePoint Now() const override;

  // Moves the time to `t`, forwards or backwards.
  void Set(TimePoint t);
  // Moves the time by `d` (negative moves it back) and returns the new time.
  TimePoint Advance(std::chrono::system_clock::duration d);

 private:
  mutable std::mutex mu_;
  TimePoint now_;  // guarded by mu_
};

}  // namespace ostrel::testing
