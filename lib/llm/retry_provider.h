#pragma once

// RetryProvider wraps a Provider and repeats calls that fail before a result
// exists: a Complete, or the opening of a Stream (once an iterator is handed
// out, its failures reach the caller unretried). It decides by error kind
// alone and waits with a fixed, deterministic growth; no randomness, no
// logging. Safe from any thread, like the provider it wraps.

#include <chrono>
#include <functional>
#include <memory>

#include "lib/llm/message.h"
#include "lib/llm/provider.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::llm {

// Waits `d` unless `ctx` ends first, then returns the context's error. The
// default is ostrel::SleepFor; tests inject one that records the waits.
using Sleeper = std::function<Status(const Context& ctx, std::chrono::nanoseconds d)>;

struct RetryOptions {
  // Fields that change behaviour. Zero or negative values take these defaults.
  int max_attempts = 3;  // calls in all, the first one included
  std::chrono::nanoseconds initial_backoff = std::chrono::seconds(1);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(30);
  // How to wait between attempts; empty = ostrel::SleepFor.
  Sleeper sleep;
};

class RetryProvider final : public Provider {
 public:
  // Requires: inner != nullptr.
  RetryProvider(std::shared_ptr<Provider> inner, RetryOptions options);

  // Provider. A failure is retried unless it is an authentication, context
  // length or invalid-request error (through wrappings), or the attempts are
  // used up; then the last error is returned unchanged. After failure n
  // (from 0) the wait is initial_backoff * 2^n capped at max_backoff, grown by
  // (n mod 11) * 5 % and capped again: 1 s then 2.1 s with 1 s and 30 s. A
  // context that ends during a wait returns the context's error.
  [[nodiscard]] Result<Response> Complete(const Context& ctx, const Request& request) override;
  [[nodiscard]] Result<std::unique_ptr<StreamIterator>> Stream(const Context& ctx,
                                                              const Request& request) override;

  // The options in effect, defaults applied.
  const RetryOptions& options() const { return options_; }

 private:
  template <typename Call>
  auto Run(const Context& ctx, Call call) -> decltype(call());

  const std::shared_ptr<Provider> inner_;
  const RetryOptions options_;
};

// The wait after failure `attempt` (from 0): initial * 2^attempt (0 from 64
// on) capped at `max`, times 1 + (attempt mod 11) * 5 / 100, capped again.
std::chrono::nanoseconds RetryBackoff(int attempt, std::chrono::nanoseconds initial,
                                      std::chrono::nanoseconds max);

// True when RetryProvider repeats a call that failed with `err`.
bool RetryableByKind(const Error& err);

}  // namespace ostrel::llm
