#pragma once

// A general retry policy for model calls: randomised exponential backoff, an
// error classifier that reads error kinds and texts (status codes, network
// words, context-overflow phrases), retry-after hints found in error texts,
// the retry loop Do, and a Provider wrapper that runs Complete under it. The
// pattern tables are built once and only read: everything here is safe from
// any thread.

#include <chrono>
#include <functional>
#include <memory>

#include "lib/llm/provider.h"
#include "lib/llm/retry_provider.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::llm::retry {

struct Policy {
  // Retries after the first call; 0 or less means no retry.
  int max_attempts = 0;
  std::chrono::nanoseconds base_delay{0};
  std::chrono::nanoseconds max_delay{0};
  // Delay after failure `attempt` (from 0); empty = Backoff(attempt,
  // base_delay, max_delay).
  std::function<std::chrono::nanoseconds(int attempt)> backoff_func;
  // How to wait; empty = ostrel::SleepFor. Tests inject one that records.
  Sleeper sleep;
};

// base * 2^attempt (0 from 64 on) capped at `max`, then moved by a random
// amount in [-d/4, +d/4]; never negative, and it may exceed `max` by a quarter.
std::chrono::nanoseconds Backoff(int attempt, std::chrono::nanoseconds base,
                                 std::chrono::nanoseconds max);

// Whether a retry may cure `err`: never for context-length, authentication or
// invalid-request errors; always for rate-limit and overloaded errors; else
// false for texts that speak of an overlong prompt, true for texts that name a
// transient status or network failure ("429", "503", "timeout", "connection
// reset", ...), false otherwise.
bool IsRetryable(const Error& err);

// Whole seconds of a retry-after hint in the error's text ("retry after 30
// seconds", "retry_after_ms: 1500", "Retry-After: 20"), at most 600; hints in
// milliseconds round down but give at least 1. 0 when there is no usable hint.
int64_t RetryAfterSeconds(const Error& err);

// Runs `op`, and after a retryable failure waits and runs it again, at most
// policy.max_attempts more times. The wait is the policy's delay, lengthened
// to a retry-after hint (but no longer than max_delay). Returns success, the
// context's error when the context ends (after a failed call or during a
// wait), else the last error unchanged.
[[nodiscard]] Status Do(const Context& ctx, const Policy& policy,
                        const std::function<Status()>& op);

// Runs the inner Complete under Do; Stream passes straight through (the caller
// retries a whole streamed turn itself through Do).
class Provider final : public llm::Provider {
 public:
  // Requires: inner != nullptr.
  Provider(std::shared_ptr<llm::Provider> inner, Policy policy)
      : inner_(std::move(inner)), policy_(std::move(policy)) {}

  // llm::Provider
  [[nodiscard]] Result<Response> Complete(const Context& ctx, const Request& request) override;
  [[nodiscard]] Result<std::unique_ptr<StreamIterator>> Stream(const Context& ctx,
                                                              const Request& request) override;

 private:
  const std::shared_ptr<llm::Provider> inner_;
  const Policy policy_;
};

}  // namespace ostrel::llm::retry
