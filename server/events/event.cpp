/*
 * Builds an event's JSON object and its text; keys are written in the order they are assigned
 * here, so moving an assignment changes the output.
 */
#include "server/events/event.h"

#include "lib/runtime/gotext.h"
#include "lib/runtime/json.h"

namespace ostrel::events {

nlohmann::ordered_json ToJson(const Event& event) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["type"] = std::string(event.type.value());
  out["timestamp"] = FormatRFC3339Nano(event.timestamp);
  if (!event.session_id.empty()) out["session_id"] = event.session_id;
  if (!event.run_id.empty()) out["run_id"] = event.run_id;
  if (!event.trace_id.empty()) out["trace_id"] = event.trace_id;
  if (!event.span_id.empty()) out["span_id"] = event.span_id;
  // An empty result, as for a default Payload, leaves the key out instead of writing null.
  if (std::optional<nlohmann::ordered_json> payload = PayloadToJson(event.payload)) {
    out["payload"] = std::move(*payload);
  }
  return out;
}

std::string MarshalEvent(const Event& event) { return json::MarshalOrdered(ToJson(event)); }

}  // namespace ostrel::events
