#pragma once

// RecoveryPolicy decides whether a crashed plugin is restarted and after how
// long: exponential backoff from `backoff_base`, capped at 30 s, then jittered
// to between 0.75 and 1.25 times that. The random source is injected so that
// tests can fix it. A policy is a value; const calls are safe from any thread
// when the random source is.

#include <chrono>
#include <functional>

namespace ostrel::plugin {

inline constexpr std::chrono::seconds kMaxBackoff{30};

struct RecoveryPolicy {
  int max_attempts = 3;
  std::chrono::nanoseconds backoff_base = std::chrono::seconds(1);
  std::chrono::nanoseconds stable_after = std::chrono::seconds(60);
  // Uniform in [0, 1); unset means a thread-local generator.
  std::function<double()> random;

  // True while attempt <= max_attempts.
  bool ShouldRestart(int attempt) const { return attempt <= max_attempts; }
  // backoff_base exactly for attempt <= 0; otherwise
  // min(base * 2^(attempt-1), 30 s) * (0.75 + 0.5 * r).
  std::chrono::nanoseconds Backoff(int attempt) const;
  // True once a run lasted at least stable_after.
  bool IsStable(std::chrono::nanoseconds uptime) const { return uptime >= stable_after; }
};

}  // namespace ostrel::plugin
