/*
 * Repeats provider calls that fail, judging by error kind and waiting a predictable, growing time
 * between tries. The constructor fills in missing options once, so the shared loop in Run can use
 * them unchecked. Complete and Stream both hand Run a small closure and differ only in the result
 * type.
 */
#include "lib/llm/retry_provider.h"

#include <algorithm>

#include "lib/llm/errors.h"

namespace ostrel::llm {
namespace {

RetryOptions WithDefaults(RetryOptions options) {
  // Taken from the member initialisers of RetryOptions, so the default values live in one place.
  const RetryOptions defaults;
  if (options.max_attempts <= 0) options.max_attempts = defaults.max_attempts;
  if (options.initial_backoff <= std::chrono::nanoseconds::zero()) {
    options.initial_backoff = defaults.initial_backoff;
  }
  if (options.max_backoff <= std::chrono::nanoseconds::zero()) {
    options.max_backoff = defaults.max_backoff;
  }
  // Run calls sleep without testing it, and calling an empty std::function throws.
  if (!options.sleep) options.sleep = [](const Context& ctx, std::chrono::nanoseconds d) {
    return SleepFor(ctx, d);
  };
  return options;
}

}  // namespace

std::chrono::nanoseconds RetryBackoff(int attempt, std::chrono::nanoseconds initial,
                                      std::chrono::nanoseconds max) {
  if (attempt < 0) attempt = 0;
  const __int128 cap = max.count();
  // 128-bit arithmetic: initial * 2^63 and the growth factor cannot overflow.
  __int128 d = attempt >= 64 ? 0 : static_cast<__int128>(initial.count()) << attempt;
  // Capping before the growth step keeps the product within 128 bits; the second cap is needed
  // because growth can pass the limit again.
  d = std::min(d, cap);
  // Attempt 1 from 1 s: 2 s * 105 / 100 = 2.1 s. Attempt 5: 32 s is capped to 30 s, grows to 37.5
  // s and is capped back to 30 s.
  d = d * (100 + (attempt % 11) * 5) / 100;
  d = std::min(d, cap);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

// Unknown kinds count as retryable, so a new kind of permanent error must be listed here to stop
// the repeats.
bool RetryableByKind(const Error& err) {
  if (Is(err, kErrRateLimit)) return true;
  if (Is(err, kErrAuthentication) || Is(err, kErrContextLength) || Is(err, kErrInvalidRequest)) {
    return false;
  }
  return true;  // overloaded, tool pairing, unmapped server and network errors
}

RetryProvider::RetryProvider(std::shared_ptr<Provider> inner, RetryOptions options)
    : inner_(std::move(inner)), options_(WithDefaults(std::move(options))) {}

template <typename Call>
auto RetryProvider::Run(const Context& ctx, Call call) -> decltype(call()) {
  for (int attempt = 0;; ++attempt) {
    auto result = call();
    if (result.has_value()) return result;
    // Counts the first call too: with max_attempts 3, the third failure has attempt 2 and returns
    // without a wait.
    if (!RetryableByKind(result.error()) || attempt + 1 >= options_.max_attempts) return result;
    std::chrono::nanoseconds wait =
        RetryBackoff(attempt, options_.initial_backoff, options_.max_backoff);
    // The loop does not look at the context itself; it relies on sleep to report that it ended,
    // and that error then replaces the call's own.
    if (Status s = options_.sleep(ctx, wait); !s) return Fail(s.error());
  }
}

Result<Response> RetryProvider::Complete(const Context& ctx, const Request& request) {
  return Run(ctx, [&] { return inner_->Complete(ctx, request); });
}

Result<std::unique_ptr<StreamIterator>> RetryProvider::Stream(const Context& ctx,
                                                              const Request& request) {
  return Run(ctx, [&] { return inner_->Stream(ctx, request); });
}

}  // namespace ostrel::llm
