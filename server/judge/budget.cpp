#include "server/judge/budget.h"

namespace ostrel::judge {
namespace {

// Midnight UTC of the time's UTC date (system_clock counts UTC).
std::chrono::sys_days DayStart(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::days>(t);
}

}  // namespace

Budget::Budget(int max_calls_per_session, int max_calls_per_day, int max_tokens_per_day,
               const Clock& clock)
    : max_calls_per_session_(max_calls_per_session),
      max_calls_per_day_(max_calls_per_day),
      max_tokens_per_day_(max_tokens_per_day),
      clock_(clock),
      day_start_(DayStart(clock.Now())) {}

void Budget::MaybeResetDay() {
  const std::chrono::sys_days today = DayStart(clock_.Now());
  if (today > day_start_) {
    daily_ = 0;
    tokens_ = 0;
    // The per-session counts start over with the day too, so the table
    // holds only the sessions judged today and does not grow without end.
    sessions_.clear();
    day_start_ = today;
  }
}

bool Budget::Allow(std::string_view session_id) {
  std::lock_guard lock{mu_};
  MaybeResetDay();
  if (max_calls_per_session_ > 0) {
    auto it = sessions_.find(std::string(session_id));
    if (it != sessions_.end() && it->second >= max_calls_per_session_) return false;
  }
  if (max_calls_per_day_ > 0 && daily_ >= max_calls_per_day_) return false;
  if (max_tokens_per_day_ > 0 && tokens_ >= max_tokens_per_day_) return false;
  return true;
}

void Budget::Record(std::string_view session_id, int64_t tokens) {
  std::lock_guard lock{mu_};
  MaybeResetDay();
  ++sessions_[std::string(session_id)];
  ++daily_;
  tokens_ += tokens;
}

std::unique_ptr<Budget> NewBudget(int max_calls_per_session, int max_calls_per_day,
                                  int max_tokens_per_day, const Clock& clock) {
  return std::make_unique<Budget>(max_calls_per_session, max_calls_per_day, max_tokens_per_day,
                                  clock);
}

}  // namespace ostrel::judge
