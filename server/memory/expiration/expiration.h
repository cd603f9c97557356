#pragma once

// The expiration job lets memories that nobody recalls fade and disappear:
// each pass multiplies the confidence of memories not accessed for a while
// by a factor (never below a floor), then deletes memories that have faded,
// stayed untouched for long and were hardly ever recalled. Two set-based
// statements per pass, the decay first.
//
// A Job holds its configuration and a borrowed store that must outlive it;
// Run and StartPeriodic may be called from any thread.

#include <chrono>
#include <cstdint>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/memory/memory.h"

namespace ostrel::memory::expiration {

// The part of the memory store expiration needs; memory::Store's
// operations of the same names.
class PruningStore {
 public:
  virtual ~PruningStore() = default;
  [[nodiscard]] virtual Result<int64_t> DecayConfidence(const Context& ctx, int inactive_days, double factor,
                                                        double floor) = 0;
  [[nodiscard]] virtual Result<int64_t> DeleteExpired(const Context& ctx, double max_confidence,
                                                      int inactive_days, int max_access_count) = 0;
};

// The memory store as a PruningStore; `store` must outlive it.
class StorePruning final : public PruningStore {
 public:
  explicit StorePruning(Store& store) : store_(store) {}
  Result<int64_t> DecayConfidence(const Context& ctx, int inactive_days, double factor, double floor) override {
    return store_.DecayConfidence(ctx, inactive_days, factor, floor);
  }
  Result<int64_t> DeleteExpired(const Context& ctx, double max_confidence, int inactive_days,
                                int max_access_count) override {
    return store_.DeleteExpired(ctx, max_confidence, inactive_days, max_access_count);
  }

 private:
  Store& store_;
};

// A zero field takes its default, except delete_max_access_count, which has
// none.
struct Config {
  std::chrono::nanoseconds interval{0};  // default 24 h
  int decay_inactive_days = 0;           // default 90
  double decay_factor = 0;               // default 0.9
  double decay_floor = 0;                // default 0.1
  double delete_max_confidence = 0;      // default 0.1
  int delete_inactive_days = 0;          // default 180
  int delete_max_access_count = 0;
};

class Job {
 public:
  // Records carry "component" "memory-expiration".
  Job(PruningStore& store, Config config, log::Logger logger = log::Default());

  // One pass: the decay, then the deletion. The store's errors are returned
  // unchanged; a failed deletion keeps the decay.
  [[nodiscard]] Status Run(const Context& ctx);
  // Runs a pass every interval, the first one interval after the start,
  // until `ctx` ends; a failed pass is logged ("expiration run failed").
  // Blocks: start it on a thread of its own.
  void StartPeriodic(const Context& ctx);

  const Config& config() const { return cfg_; }

 private:
  PruningStore& store_;
  const Config cfg_;
  const log::Logger log_;
};

}  // namespace ostrel::memory::expiration
