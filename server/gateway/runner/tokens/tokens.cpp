/*
 * Turns a text into a token estimate by asking one process-wide counter, which SetDefaultCounter
 * swaps under the exclusive lock and Estimate copies out under the shared one.
 */
#include "server/gateway/runner/tokens/tokens.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace ostrel::gateway::runner::tokens {
namespace {

struct DefaultSlot {
  std::shared_mutex mu;
  std::shared_ptr<const Counter> counter = std::make_shared<HeuristicCounter>();  // guarded by mu
};

// Process-wide; never destroyed, so estimates during shutdown stay safe.
DefaultSlot& Slot() {
  static DefaultSlot* slot = new DefaultSlot();
  return *slot;
}

}  // namespace

int HeuristicCounter::Count(std::string_view text) const {
  if (text.empty()) return 0;
  int n = static_cast<int>(static_cast<double>(text.size()) / 3.5);
  return n < 1 ? 1 : n;
}

int Estimate(std::string_view text) {
  if (text.empty()) return 0;
  // The copied shared_ptr keeps the counter alive after the lock is released, so Count runs
  // unlocked and a concurrent swap cannot destroy it midway.
  std::shared_ptr<const Counter> counter;
  {
    std::shared_lock lock(Slot().mu);
    counter = Slot().counter;
  }
  return counter->Count(text);
}

void SetDefaultCounter(std::shared_ptr<const Counter> counter) {
  if (counter == nullptr) counter = std::make_shared<HeuristicCounter>();
  std::unique_lock lock(Slot().mu);
  Slot().counter = std::move(counter);
}

}  // namespace ostrel::gateway::runner::tokens
