/*
 * Builds the payloads of the relay's UI events and hands them to one helper that serialises and
 * emits them. No result goes back to the caller, so a change in the relay stands even if the UI
 * could not be told. The code holds no state or lock of its own.
 */
#include "desktop/src/relay/events.h"

#include "desktop/src/utils/json_time.h"
#include "desktop/src/utils/logging.h"

namespace ostrel::desktop::relay {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

log::Logger log_() { return utils::logging::logger("ostrel_io_desktop_lib::relay::events"); }

// Takes both JSON types: `ordered_json` keeps the order of insertion, `json` sorts its keys.
template <typename J>
void send(host::Host& host, std::string_view event, const J& payload) {
  // Texts from the agent can end up in a payload. With `replace`, bytes that are not valid UTF-8
  // become the replacement character, where the default handler would throw.
  Status sent = host.emit(event, payload.dump(-1, ' ', false, J::error_handler_t::replace));
  if (!sent) log_().Error("Failed to emit " + std::string(event) + " event: " + sent.error().message());
}

}  // namespace

void emit_state_change(host::Host& host, RelayTray* tray, const RelayState& state,
                       const std::optional<RelayState>& previous) {
  log_().Info("Emitting relay state change: " + std::string(previous ? previous->name() : "none") + " -> " +
              std::string(state.name()));
  ordered_json payload;
  payload["state"] = state.to_json();
  payload["timestamp"] = utils::json_time::now();
  // The key is left out, not set to null, when there is no previous state.
  if (previous) payload["previous_state"] = previous->name();
  send(host, "relay:state-changed", payload);
  if (tray != nullptr) tray->update_relay_status(state);
}

void emit_mode_changed(host::Host& host, RelayMode mode, std::string_view reason) {
  log_().Info("Emitting relay mode change: " + std::string(debug_name(mode)));
  ordered_json payload;
  payload["mode"] = json_name(mode);
  payload["reason"] = reason;
  send(host, "relay:mode-changed", payload);
}

void emit_public_url(host::Host& host, std::string_view url) {
  log_().Info("Emitting relay public URL", {{"url", url}});
  json payload;
  payload["url"] = url;
  send(host, "relay:public-url", payload);
}

void emit_error(host::Host& host, std::string_view code, std::string_view message, bool can_retry) {
  log_().Warn("Emitting relay error: " + std::string(code) + " - " + std::string(message));
  json payload;
  payload["can_retry"] = can_retry;
  payload["code"] = code;
  payload["message"] = message;
  payload["timestamp"] = utils::json_time::now();
  send(host, "relay:error", payload);
}

void emit_webhooks_updated(host::Host& host, bool success) {
  json payload;
  payload["success"] = success;
  payload["timestamp"] = utils::json_time::now();
  send(host, "relay:webhooks-updated", payload);
}

}  // namespace ostrel::desktop::relay
