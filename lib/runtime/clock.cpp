/*
 * Supplies the system wall clock as one shared object, made on first use.
 */
#include "lib/runtime/clock.h"

namespace ostrel {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

Clock& RealClock() {
  // Never deleted, so it can still be read during static destruction.
  static SystemClock* clock = new SystemClock();
  return *clock;
}

}  // namespace ostrel
