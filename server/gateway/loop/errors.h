#pragma once

// The agent loop's error values. The tool pipeline, the registries and the
// judge stage return them (as they are, or joined with a cause so that the
// text reads "<sentinel>\n<cause>"); the loop's controller recognises them by
// identity, decides from them whether a failed call is tried again, and turns
// them into "error: " results for the model. `EscalationRequired` is the
// judge's demand for the user's approval, carried as the detail of an error.
// Plain values and pure functions; safe from any thread.

#include <string>
#include <string_view>

#include "lib/runtime/error.h"

namespace ostrel::gateway::loop {

// The registry knows no tool of that name. Not retried.
inline constexpr Sentinel kErrToolNotFound{"tool not found in registry"};
// The tool is not offered to this run. Not retried.
inline constexpr Sentinel kErrToolNotAllowed{"tool not allowed for this run"};
// The call ran out of time. Retried.
inline constexpr Sentinel kErrToolTimeout{"tool execution timed out"};
// The safety judge refused the call. Not retried.
inline constexpr Sentinel kErrToolDenied{"tool denied by judge review"};
// The arguments do not fit the tool's parameter schema. Not retried.
inline constexpr Sentinel kErrInvalidParams{"tool parameters invalid against schema"};
// The policy's block or allow list refused the tool. Not retried.
inline constexpr Sentinel kErrPolicyBlocked{"tool blocked by policy"};
// A per-tool or per-session rate limit refused the call. Retried.
inline constexpr Sentinel kErrRateLimited{"tool rate limit exceeded"};
// The run's tool budget is used up. Not retried.
inline constexpr Sentinel kErrBudgetExhausted{"tool budget exhausted"};
// The tool crashed; the crash was contained. Not retried.
inline constexpr Sentinel kErrToolPanic{"tool execution panicked"};
// The tool failed. Retried.
inline constexpr Sentinel kErrToolFailed{"tool execution failed"};
// The sender's persona tier may not use the tool. Not retried.
inline constexpr Sentinel kErrPersonaDenied{"tool denied by persona tier"};
// The sender's persona lost its standing during the run; ends the run.
inline constexpr Sentinel kErrPersonaRevoked{"persona revoked during active run"};
// Logged when a run ends because its time is up.
inline constexpr Sentinel kErrRunTimeout{"run timeout"};

// The judge demands the user's approval before the call may run. Carried by
// the error NewEscalationRequired makes and found with AsEscalationRequired;
// never retried.
struct EscalationRequired {
  std::string reason;
  double confidence = 0;
  std::string risk_level;
  bool escalate_to_owner = false;

  // "escalation required: " followed by `reason`.
  std::string Error() const;
};

// An error whose message is EscalationRequired::Error() and which carries a
// copy of `demand`.
ostrel::Error NewEscalationRequired(EscalationRequired demand);

// The escalation demand in `err` (at any depth), or nullptr. The pointer
// lives as long as any copy of `err`.
const EscalationRequired* AsEscalationRequired(const ostrel::Error& err);

// Whether a failed call with `err` is worth another attempt: every error is,
// except the escalation demand and the loop's errors marked "Not retried"
// above (and the revocation).
bool IsRetriableToolError(const ostrel::Error& err);

}  // namespace ostrel::gateway::loop
