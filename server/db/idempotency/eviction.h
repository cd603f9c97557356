#pragma once

// Eviction keeps the runs and idempotency tables small: every interval it
// deletes the finished runs ("completed", "failed") not updated for the
// time-to-live, then the expired idempotency records. Runs that never
// finished ("accepted", "running", "paused_escalation") are never deleted,
// and neither are finished runs that an escalation record still refers to
// (those records belong to the escalation flow), so that one of them cannot
// block the deletion of all others. Failures are logged ("run eviction
// failed", "idempotency eviction failed") and the pass is repeated at the
// next tick.
//
// Owns one background thread; safe from any thread.

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/log.h"

namespace ostrel::db {
class Pool;
}  // namespace ostrel::db

namespace ostrel::db::idempotency {

// The time-to-live of finished runs given as zero or less.
inline constexpr std::chrono::hours kDefaultRunTTL{24};

struct EvictionOptions {
  // The time between passes, derived from the time-to-live when zero: a
  // quarter of it, but at least min_interval.
  std::chrono::nanoseconds interval = std::chrono::nanoseconds::zero();
  std::chrono::nanoseconds min_interval = std::chrono::minutes(1);
  // The server's time, from which the cut-off is computed. Not owned;
  // RealClock() when null.
  Clock* clock = nullptr;
};

class Eviction {
 public:
  // Starts the thread; the first pass runs one interval from now. `pool`
  // must outlive the eviction; records are logged with
  // "component"="eviction".
  Eviction(Pool& pool, std::chrono::nanoseconds ttl, log::Logger logger,
           EvictionOptions options = {});
  Eviction(const Eviction&) = delete;
  Eviction& operator=(const Eviction&) = delete;
  ~Eviction();  // Close()

  std::chrono::nanoseconds ttl() const { return ttl_; }
  std::chrono::nanoseconds interval() const { return interval_; }

  // Stops the thread (a pass in progress runs to its end) and waits for it.
  // Idempotent.
  void Close();

 private:
  void Loop();
  void Pass();

  Pool& pool_;
  const log::Logger logger_;
  const std::chrono::nanoseconds ttl_;
  const std::chrono::nanoseconds interval_;
  Clock& clock_;
  Context background_ = Context::Background();  // set once in the constructor; ends with Close
  CancelFunc cancel_;
  std::mutex close_mu_;
  std::jthread thread_;  // last: started after everything above, joined by Close
};

// An Eviction over `pool`, running from the start.
std::unique_ptr<Eviction> NewEviction(Pool& pool, std::chrono::nanoseconds ttl,
                                      log::Logger logger = log::Default(),
                                      EvictionOptions options = {});

}  // namespace ostrel::db::idempotency
