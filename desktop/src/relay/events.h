#pragma once

// The relay's UI events ("relay:state-changed", "relay:mode-changed",
// "relay:public-url", "relay:error", "relay:webhooks-updated"), each logged,
// built in its fixed key order and emitted to every window and in-process
// listener; a failed emission is logged ("Failed to emit <event> event:
// <why>") and otherwise ignored. Also the narrow view of the tray's relay
// line that a state change updates.
//
// Thread contract: the emitters may be called from any thread and hold no
// lock of the relay manager.

#include <optional>
#include <string_view>

#include "desktop/src/host/host.h"
#include "desktop/src/relay/state.h"

namespace ostrel::desktop::relay {

// The tray's relay status line; the tray implements it.
class RelayTray {
 public:
  virtual ~RelayTray() = default;
  virtual void update_relay_status(const RelayState& state) = 0;
};

// {"state": the state's JSON, "timestamp", "previous_state"? (its name)};
// afterwards the tray's relay line (when given) shows `state`.
void emit_state_change(host::Host& host, RelayTray* tray, const RelayState& state,
                       const std::optional<RelayState>& previous);
// {"mode", "reason"}.
void emit_mode_changed(host::Host& host, RelayMode mode, std::string_view reason);
// {"url"}.
void emit_public_url(host::Host& host, std::string_view url);
// {"can_retry", "code", "message", "timestamp"}.
void emit_error(host::Host& host, std::string_view code, std::string_view message, bool can_retry);
// {"success", "timestamp"}.
void emit_webhooks_updated(host::Host& host, bool success);

}  // namespace ostrel::desktop::relay
