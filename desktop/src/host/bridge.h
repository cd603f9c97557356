#pragma once

// The page's side of the IPC, and the wire between it and the host. The
// bridge script is injected at document start into the application's own
// pages only and defines `window.__OSTREL_DESKTOP__`:
//   invoke(cmd, args) -> Promise: resolves with the command's JSON result,
//                        rejects with its JSON error;
//   listen(event, cb) -> Promise of an unlisten function.
// An invoke posts {"cmd", "args"} as JSON text to the script-message handler
// `kBridgeHandlerName`, whose reply is {"ok": true, "value": ...} or
// {"ok": false, "error": ...}. Desktop events reach the listeners through
// `event_delivery_script`. The page has no way to emit.
//
// Thread contract: pure functions; safe from any thread.

#include <string>
#include <string_view>

#include "lib/runtime/error.h"
#include "lib/runtime/json.h"

namespace ostrel::desktop::host {

inline constexpr std::string_view kBridgeHandlerName = "ostrel";

// The bounds of one message from the page: a command's arguments are paths,
// settings and texts typed in, far below either; the host writes the
// arguments out again, which recurses once per level.
inline constexpr json::Bounds kBridgeMessageBounds{json::kMaxOutsideDepth, size_t{16} << 20};

// The script injected into application pages.
std::string_view bridge_script();

// One invocation from the page.
struct BridgeMessage {
  std::string cmd;
  std::string args_json;  // an object; "{}" when the page sent none
};
// Reads the page's message. Fails when it is not a JSON object with a string
// "cmd"; args that are absent or null become "{}".
[[nodiscard]] Result<BridgeMessage> parse_bridge_message(std::string_view text);

// `text` as a JSON string (bytes that are not UTF-8 become U+FFFD): the form
// of every plain-text rejection.
std::string json_string(std::string_view text);

// The replies (`value_json` and `error_json` are JSON texts).
std::string bridge_reply_resolved(std::string_view value_json);
std::string bridge_reply_rejected(std::string_view error_json);

// The script that hands `event` with its JSON payload to the page's
// listeners. Fails when `payload_json` is not JSON.
[[nodiscard]] Result<std::string> event_delivery_script(std::string_view event, std::string_view payload_json);

}  // namespace ostrel::desktop::host
