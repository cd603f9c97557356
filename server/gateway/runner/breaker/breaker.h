#pragma once

// Circuit is an InferenceProvider that guards another one with a circuit
// breaker: after `failure_threshold` failures in a row it opens and refuses
// calls with kErrCircuitOpen, without contacting the provider, for
// `open_timeout`; then it turns half-open and lets every call through, closing
// after `success_threshold` successes and reopening on the first failure.
// Every error of the inner provider counts, cancellations included.
//
// Safe from any thread; the lock is never held during the inner call, so
// several calls may be in flight in any state. The inner provider must
// outlive the circuit. The open window is timed on a steady clock, so a
// change of the wall clock neither stretches nor cuts it.

#include <chrono>
#include <functional>
#include <mutex>

#include "lib/runtime/error.h"
#include "server/gateway/runner/runner.h"

namespace ostrel::gateway::runner::breaker {

inline constexpr Sentinel kErrCircuitOpen{"circuit breaker open"};

enum class State : int { kClosed = 0, kOpen = 1, kHalfOpen = 2 };

struct Config {
  int failure_threshold = 3;
  int success_threshold = 1;
  std::chrono::nanoseconds open_timeout = std::chrono::seconds(30);
};

// The time source of the open window: the steady clock, or a test's own.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

class Circuit final : public InferenceProvider {
 public:
  Circuit(InferenceProvider& inner, Config config, SteadyNow now = std::chrono::steady_clock::now);
  Circuit(const Circuit&) = delete;
  Circuit& operator=(const Circuit&) = delete;

  // InferenceProvider. The inner answer unchanged, or kErrCircuitOpen.
  [[nodiscard]] Result<Completion> Complete(const Context& ctx, const CompletionRequest& request,
                                            const ModelConfig& model) override;

  State state() const;

 private:
  void RecordFailure();

  InferenceProvider& inner_;
  const Config config_;
  const SteadyNow now_;
  mutable std::mutex mu_;
  State state_ = State::kClosed;                       // guarded by mu_
  int failures_ = 0;                                   // guarded by mu_
  int successes_ = 0;                                  // guarded by mu_
  std::chrono::steady_clock::time_point open_at_{};    // guarded by mu_
};

}  // namespace ostrel::gateway::runner::breaker
