/*
 * Limits sends with sliding windows: one map holds the hourly send times and another the daily
 * ones, both keyed by category plus the reserved key "_global". Check refuses when a window
 * already holds its limit, and Record adds the current time to the category's windows and the
 * global ones. Both work under mu_ and prune the windows they touch, so no timer is needed to
 * expire old sends.
 */
#include "server/delivery/ratelimit/rate_limiter.h"

namespace ostrel::delivery::ratelimit {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kGlobal = "_global";

struct Limits {
  int per_hour = 0;
  int per_day = 0;
};

// Built in and fixed; a category not listed has no limit.
Limits CategoryLimits(std::string_view category) {
  // Hourly limit first, then daily: a reminder may go 5 times in an hour and 20 times in a day.
  if (category == "task_complete") return {10, 50};
  if (category == "reminder") return {5, 20};
  if (category == "proactive") return {3, 10};
  if (category == "digest") return {1, 3};
  return {};
}

}  // namespace

// Stops at the first time still inside the span, so it depends on times being appended in order.
void RateLimiter::Window::Prune(std::chrono::system_clock::time_point now) {
  // A send exactly one span old still counts.
  while (!events.empty() && events.front() < now - span) events.pop_front();
}

RateLimiter::RateLimiter(int global_per_hour, int global_per_day, const Clock& clock)
    : clock_(clock),
      global_per_hour_(global_per_hour < 1 ? 20 : global_per_hour),
      global_per_day_(global_per_day < 1 ? 100 : global_per_day) {}

// The caller must hold mu_. The span is stored only when a key is first seen, so each map has to
// be used with one span throughout: 1h for hourly_, 24h for daily_. The returned reference
// survives later inserts, because std::map nodes do not move.
RateLimiter::Window& RateLimiter::WindowLocked(std::map<std::string, Window, std::less<>>& windows,
                                               std::string_view key, std::chrono::nanoseconds span) {
  auto it = windows.find(key);
  if (it == windows.end()) it = windows.emplace(std::string(key), Window{.span = span}).first;
  return it->second;
}

RateLimitResult RateLimiter::Check(std::string_view category) {
  const Limits limits = CategoryLimits(category);
  if (limits.per_hour == 0 && limits.per_day == 0) return {};
  std::lock_guard lock{mu_};
  const auto now = clock_.Now();
  auto full = [&](std::map<std::string, Window, std::less<>>& windows, std::string_view key,
                  std::chrono::nanoseconds span, int limit) {
    Window& w = WindowLocked(windows, key, span);
    w.Prune(now);
    // The question is whether one more fits, hence >=: with 10 task_complete sends in the hour,
    // the eleventh is refused.
    return static_cast<int>(w.events.size()) >= limit;
  };
  // The first full window gives the reason, category before global and hour before day.
  if (limits.per_hour > 0 && full(hourly_, category, 1h, limits.per_hour)) {
    return {.allowed = false, .reason = "category hourly limit reached"};
  }
  if (limits.per_day > 0 && full(daily_, category, 24h, limits.per_day)) {
    return {.allowed = false, .reason = "category daily limit reached"};
  }
  if (global_per_hour_ > 0 && full(hourly_, kGlobal, 1h, global_per_hour_)) {
    return {.allowed = false, .reason = "global hourly limit reached"};
  }
  if (global_per_day_ > 0 && full(daily_, kGlobal, 24h, global_per_day_)) {
    return {.allowed = false, .reason = "global daily limit reached"};
  }
  return {};
}

void RateLimiter::Record(std::string_view category) {
  std::lock_guard lock{mu_};
  // Read under the lock, so that threads append their times in the order they read them, as Prune
  // needs.
  const auto now = clock_.Now();
  for (std::string_view key : {category, kGlobal}) {
    for (auto [windows, span] : {std::pair{&hourly_, std::chrono::nanoseconds(1h)},
                                 std::pair{&daily_, std::chrono::nanoseconds(24h)}}) {
      Window& w = WindowLocked(*windows, key, span);
      w.events.push_back(now);
      w.Prune(now);
    }
  }
}

}  // namespace ostrel::delivery::ratelimit
