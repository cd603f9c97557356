/*
 * Makes ids for new escalations, turns a record into the API's JSON and gives a status its display
 * label. The functions share no state, and only the id maker can fail.
 */
#include "server/escalation/types.h"

#include <openssl/rand.h>

#include <array>

#include "lib/runtime/gotext.h"
#include "lib/runtime/hex.h"

namespace ostrel::escalation {

Result<std::string> NewEscalationID() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes reports success only by returning 1, so any other value counts as failure and no id
  // is made from the untouched buffer.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Fail(Wrap(Error("random source failed"), "generate escalation ID"));
  }
  return HexLower(bytes);
}

nlohmann::ordered_json ToJson(const Escalation& e) {
  // The ordered variant keeps insertion order, so the order of the assignments below is the key
  // order of the answer.
  nlohmann::ordered_json out;
  out["id"] = e.id;
  out["run_id"] = e.run_id;
  out["session_id"] = e.session_id;
  out["tool_name"] = e.tool_name;
  out["tool_call_id"] = e.tool_call_id;
  out["args_summary"] = e.args_summary;
  out["risk_level"] = e.risk_level;
  out["reason"] = e.reason;
  out["confidence"] = e.confidence;
  out["status"] = e.status;
  out["channel_name"] = e.channel_name;
  out["recipient_id"] = e.recipient_id;
  // From here a key appears only when it has something to say. A record read back from the store
  // therefore shows no persona keys.
  if (e.escalate_to_owner) out["escalate_to_owner"] = true;
  if (!e.persona_tier.empty()) out["persona_tier"] = e.persona_tier;
  if (!e.persona_id.empty()) out["persona_id"] = e.persona_id;
  if (!e.notify_message_id.empty()) out["notify_msg_id"] = e.notify_message_id;
  if (!e.notify_error.empty()) out["notify_error"] = e.notify_error;
  out["created_at"] = FormatRFC3339Nano(e.created_at);
  out["expires_at"] = FormatRFC3339Nano(e.expires_at);
  if (e.resolved_at) out["resolved_at"] = FormatRFC3339Nano(*e.resolved_at);
  if (!e.resolved_by.empty()) out["resolved_by"] = e.resolved_by;
  if (!e.resolution_reason.empty()) out["resolution_reason"] = e.resolution_reason;
  return out;
}

std::string StatusLabel(std::string_view status) {
  if (status == kStatusApproved) return "Approved";
  if (status == kStatusDenied) return "Denied";
  if (status == kStatusExpired) return "Expired";
  if (status == kStatusCancelled) return "Cancelled";
  // "pending" ends up here and stays in lower case.
  return std::string(status);
}

}  // namespace ostrel::escalation
