/*
 * Each call takes the lock twice: first to decide whether it may pass, then, after the unlocked
 * inner call, to book the outcome against whatever state holds by then. No timer moves an open
 * circuit to half-open; the next call does.
 */
#include "server/gateway/runner/breaker/breaker.h"

#include <utility>

namespace ostrel::gateway::runner::breaker {

Circuit::Circuit(InferenceProvider& inner, Config config, SteadyNow now)
    : inner_(inner), config_(config), now_(std::move(now)) {}

Result<Completion> Circuit::Complete(const Context& ctx, const CompletionRequest& request,
                                     const ModelConfig& model) {
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kOpen) {
      // With 30 s, a call at 29 s is refused and one at exactly 30 s passes.
      if (now_() - open_at_ < config_.open_timeout) return Fail(kErrCircuitOpen);
      state_ = State::kHalfOpen;
      successes_ = 0;
    }
  }
  Result<Completion> out = inner_.Complete(ctx, request, model);
  std::lock_guard lock(mu_);
  if (!out) {
    RecordFailure();
    return out;
  }
  if (state_ == State::kClosed) {
    failures_ = 0;
  } else if (state_ == State::kHalfOpen) {
    if (++successes_ >= config_.success_threshold) {
      state_ = State::kClosed;
      failures_ = 0;
    }
  }
  return out;
}

void Circuit::RecordFailure() {
  switch (state_) {
    case State::kClosed:
      if (++failures_ >= config_.failure_threshold) {
        state_ = State::kOpen;
        open_at_ = now_();
      }
      break;
    case State::kHalfOpen:
      state_ = State::kOpen;
      open_at_ = now_();
      successes_ = 0;
      break;
    // A call let through earlier may fail after another opened the circuit; open_at_ stays, so the
    // window is not extended.
    case State::kOpen:
      break;
  }
}

State Circuit::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

}  // namespace ostrel::gateway::runner::breaker
