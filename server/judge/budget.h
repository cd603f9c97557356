#pragma once

// Budget caps the judge's model calls: per session, per UTC day, and tokens
// per UTC day. The day rolls over lazily: the first Allow or Record after
// midnight UTC resets the daily counts and drops the per-session counts, so
// the session table holds only the sessions of the current day. Safe from any thread: one mutex, held only for each short
// operation.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/runtime/clock.h"

namespace ostrel::judge {

class Budget {
 public:
  // Limits of 0 or less mean no limit. `clock` must outlive the budget.
  Budget(int max_calls_per_session, int max_calls_per_day, int max_tokens_per_day,
         const Clock& clock = RealClock());
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Whether one more model call may be made for `session_id`: each count
  // must still be below its limit, so the last allowed call may carry the
  // day's tokens past the token limit.
  bool Allow(std::string_view session_id);
  // Counts one model call of `session_id` that used `tokens`.
  void Record(std::string_view session_id, int64_t tokens);

 private:
  // Resets the daily counts when the current UTC day began after the stored
  // day start. Requires: mu_ held.
  void MaybeResetDay();

  const int max_calls_per_session_;
  const int max_calls_per_day_;
  const int max_tokens_per_day_;
  const Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, int64_t> sessions_;  // guarded by mu_
  int64_t daily_ = 0;                                  // guarded by mu_
  int64_t tokens_ = 0;                                 // guarded by mu_
  std::chrono::sys_days day_start_;                    // guarded by mu_
};

std::unique_ptr<Budget> NewBudget(int max_calls_per_session, int max_calls_per_day,
                                  int max_tokens_per_day, const Clock& clock = RealClock());

}  // namespace ostrel::judge
