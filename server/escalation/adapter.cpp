/*
 * Forwards both operations to the handler installed at the moment of the call, using a single
 * atomic load so that the null check and the call see the same pointer; Escalate reduces the
 * returned record to its id.
 */
#include "server/escalation/adapter.h"

#include "server/escalation/handler.h"

namespace ostrel::escalation {

Result<std::string> LoopAdapter::Escalate(const Context& ctx, const gateway::loop::EscalateRequest& request) {
  Handler* handler = handler_.load();
  if (handler == nullptr) return Fail(kErrNotInitialized);
  Result<Escalation> e = handler->Escalate(ctx, request);
  if (!e) return Fail(e.error());
  return e->id;
}

Result<bool> LoopAdapter::WaitForResolution(const Context& ctx, const std::string& escalation_id,
                                            std::chrono::nanoseconds timeout) {
  Handler* handler = handler_.load();
  if (handler == nullptr) return Fail(kErrNotInitialized);
  return handler->WaitForResolution(ctx, escalation_id, timeout);
}

}  // namespace ostrel::escalation
