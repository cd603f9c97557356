/*
 * Reads, sets and shifts a single time point under one mutex, so Advance adds and reads back in
 * one step.
 */
#include "testing/fake_clock.h"

namespace ostrel::testing {

FakeClock::TimePoint FakeClock::Now() const {
  std::lock_guard lock{mu_};
  return now_;
}

void FakeClock::Set(TimePoint t) {
  std::lock_guard lock{mu_};
  now_ = t;
}

FakeClock::TimePoint FakeClock::Advance(std::chrono::system_clock::duration d) {
  std::lock_guard lock{mu_};
  now_ += d;
  return now_;
}

}  // namespace ostrel::testing
