#pragma once

// Caps how many outbound notifications of each category, and how many in
// all, the server sends per hour and per day. It keeps, per category and for
// all categories together ("_global"), the send times of the last hour and
// of the last day. The router asks before it queues (Check); the worker
// counts every message a channel accepted (Record). Check and Record are
// separate steps, so queued but unsent messages are not counted.
//
// Memory only; safe from any thread (one mutex).

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/runtime/clock.h"

namespace ostrel::delivery::ratelimit {

struct RateLimitResult {
  bool allowed = true;
  std::string reason;  // empty when allowed
};

class RateLimiter {
 public:
  // Global limits below 1 become 20 per hour and 100 per day. `clock` must
  // outlive the limiter.
  RateLimiter(int global_per_hour, int global_per_day, const Clock& clock = RealClock());
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Whether one more message of `category` may go now; counts nothing.
  // Categories without limits of their own ("response", "approval", "alert",
  // and any unknown one) are always allowed and never held to the global
  // limits. Refusals: "category hourly limit reached", "category daily limit
  // reached", "global hourly limit reached", "global daily limit reached".
  RateLimitResult Check(std::string_view category);
  // Counts one sent message of `category` now, in its windows and the global
  // ones (unlimited categories included).
  void Record(std::string_view category);

 private:
  struct Window {
    std::chrono::nanoseconds span;
    std::deque<std::chrono::system_clock::time_point> events;  // oldest first
    void Prune(std::chrono::system_clock::time_point now);
  };
  Window& WindowLocked(std::map<std::string, Window, std::less<>>& windows, std::string_view key,
                       std::chrono::nanoseconds span);

  const Clock& clock_;
  const int global_per_hour_;
  const int global_per_day_;
  std::mutex mu_;
  std::map<std::string, Window, std::less<>> hourly_;  // guarded by mu_
  std::map<std::string, Window, std::less<>> daily_;   // guarded by mu_
};

}  // namespace ostrel::delivery::ratelimit
