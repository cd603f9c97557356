#pragma once

// The records of an approval request for a risky tool call: the stored
// `Escalation`, the `EscalateRequest` that raises one, and the `Resolution`
// that decides it, with the statuses, the sentinels the store returns and
// the JSON form the API answers with. Plain values; the functions are pure
// and safe from any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/runtime/error.h"
#include "server/gateway/loop/escalation.h"

namespace ostrel::escalation {

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusApproved = "approved";
inline constexpr std::string_view kStatusDenied = "denied";
inline constexpr std::string_view kStatusExpired = "expired";
inline constexpr std::string_view kStatusCancelled = "cancelled";

// No escalation has that id.
inline constexpr Sentinel kErrNotFound{"escalation not found"};
// The escalation left "pending" before this decision (decided or expired).
inline constexpr Sentinel kErrAlreadyResolved{"escalation already resolved"};
// The decision came after the escalation's expires_at; the escalation was
// expired instead.
inline constexpr Sentinel kErrExpired{"escalation expired"};

using TimePoint = std::chrono::system_clock::time_point;

struct Escalation {
  std::string id;
  std::string run_id;
  std::string session_id;
  std::string tool_name;
  std::string tool_call_id;
  std::string args_summary;
  std::string risk_level;
  std::string reason;
  double confidence = 0;  // a fraction of 1; stored in single precision
  std::string status;
  std::string channel_name;
  std::string recipient_id;  // the chat the notice goes to; empty: none
  // Not stored: only the record Escalate returns carries these three.
  bool escalate_to_owner = false;
  std::string persona_tier;
  std::string persona_id;
  std::string notify_message_id;
  // Not stored: why the notice has not reached the owner yet (the last
  // send's failure), as the handler knows it; empty once one was sent.
  std::string notify_error;
  TimePoint created_at;
  TimePoint expires_at;
  std::optional<TimePoint> resolved_at;
  std::string resolved_by;
  std::string resolution_reason;

  bool IsResolved() const { return status != kStatusPending; }
  bool operator==(const Escalation&) const = default;
};

// What raises an escalation: the loop's own request record, so the adapter
// hands it on unchanged.
using EscalateRequest = gateway::loop::EscalateRequest;

// The argument of the store's Resolve.
struct Resolution {
  std::string escalation_id;
  std::string decision;
  std::string resolved_by;
  std::string reason;
};

// 32 lower-case hex digits from 16 bytes of the system's cryptographic
// random source.
[[nodiscard]] Result<std::string> NewEscalationID();

// The record as the API answers it: every stored field, times as RFC 3339
// with nanoseconds in UTC; escalate_to_owner, persona_tier, persona_id,
// notify_msg_id, notify_error, resolved_at, resolved_by and
// resolution_reason left out when false, empty or absent.
nlohmann::ordered_json ToJson(const Escalation& e);

// The label of a status as the notices and the button answers show it:
// "Approved", "Denied", "Expired", "Cancelled", else the status unchanged.
std::string StatusLabel(std::string_view status);

}  // namespace ostrel::escalation
