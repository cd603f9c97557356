/*
 * Computes the wait before a restart: exponential growth, then a cap, then random jitter. The
 * arithmetic runs in long double and returns to integer nanoseconds only through ToNanos.
 */
#include "server/plugin/recovery.h"

#include <cmath>
#include <random>

namespace ostrel::plugin {
namespace {

double DefaultRandom() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

// Truncates toward zero, saturating where a float exceeds the range.
std::chrono::nanoseconds ToNanos(long double ns) {
  constexpr long double kMax = static_cast<long double>(std::chrono::nanoseconds::max().count());
  // Must come before the cast, because converting an out-of-range float to an integer is undefined
  // behaviour.
  if (ns >= kMax) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

}  // namespace

std::chrono::nanoseconds RecoveryPolicy::Backoff(int attempt) const {
  if (attempt <= 0) return backoff_base;
  std::chrono::nanoseconds d =
      ToNanos(static_cast<long double>(backoff_base.count()) * std::pow(2.0L, attempt - 1));
  // Capping before the jitter means waits can still reach almost 37.5 s.
  if (d > kMaxBackoff) d = kMaxBackoff;
  const double r = random ? random() : DefaultRandom();
  return ToNanos(static_cast<long double>(d.count()) * (0.75L + 0.5L * r));
}

}  // namespace ostrel::plugin
