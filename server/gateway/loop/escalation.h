#pragma once

// The loop's side of an approval request: what it hands the escalation
// service when the judge demands the user's approval of a tool call, and the
// interface through which it raises the request and waits for the answer.
// The server's implementation is the escalation service's adapter; the
// handler is called from many runs at once and must be safe for that.

#include <chrono>
#include <string>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::gateway::loop {

// One approval request. `args_summary` is the redacted audit summary of the
// call's arguments, never the raw arguments.
struct EscalateRequest {
  std::string run_id;
  std::string session_id;
  std::string tool_name;
  std::string tool_call_id;
  std::string args_summary;
  std::string risk_level;
  std::string reason;
  double confidence = 0;
  std::string channel_name;
  std::string recipient_id;
  bool escalate_to_owner = false;
  std::string persona_tier;
  std::string persona_id;

  bool operator==(const EscalateRequest&) const = default;
};

class EscalationHandler {
 public:
  virtual ~EscalationHandler() = default;
  // Stores a pending request, tells the user about it and returns its ID.
  [[nodiscard]] virtual Result<std::string> Escalate(const Context& ctx, const EscalateRequest& request) = 0;
  // Waits until the request `escalation_id` is resolved, at most `timeout`
  // (the service's own default when not positive). True only when the user
  // approved; false when it was denied or closed otherwise. Fails with the
  // context's error when the time passes with the request still pending, and
  // with the store's error when reading it fails.
  [[nodiscard]] virtual Result<bool> WaitForResolution(const Context& ctx, const std::string& escalation_id,
                                                       std::chrono::nanoseconds timeout) = 0;
};

}  // namespace ostrel::gateway::loop
