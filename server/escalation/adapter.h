#pragma once

// LoopAdapter is how the agent loop and the coding agent's judged registry
// reach the escalation handler. It exists from the start of the wiring,
// before the handler, so the runners can be built with it; until SetHandler
// installs the handler both operations fail with "escalation handler not
// initialized". Safe from any thread: each call loads the handler once.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/gateway/loop/escalation.h"

namespace ostrel::escalation {

class Handler;

// Returned by the adapter and the resolver while no handler is installed.
inline constexpr Sentinel kErrNotInitialized{"escalation handler not initialized"};

class LoopAdapter final : public gateway::loop::EscalationHandler {
 public:
  LoopAdapter() = default;
  LoopAdapter(const LoopAdapter&) = delete;
  LoopAdapter& operator=(const LoopAdapter&) = delete;

  // Installs `handler` (null: none); it must outlive every later call.
  void SetHandler(Handler* handler) { handler_.store(handler); }

  // gateway::loop::EscalationHandler
  // The new request's id; the handler's error unchanged.
  Result<std::string> Escalate(const Context& ctx, const gateway::loop::EscalateRequest& request) override;
  // The handler's answer.
  Result<bool> WaitForResolution(const Context& ctx, const std::string& escalation_id,
                                 std::chrono::nanoseconds timeout) override;

 private:
  std::atomic<Handler*> handler_{nullptr};
};

}  // namespace ostrel::escalation
