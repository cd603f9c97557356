/*
 * Carries calls from the page to the host, and events back, as JSON text. The injected script
 * posts an invocation as a string, the parser splits it into a command name and argument text, and
 * a reply function wraps the outcome in the envelope that the script unpacks. Events travel as a
 * script statement that calls the delivery function defined by the injected script.
 */
#include "desktop/src/host/bridge.h"

#include <nlohmann/json.hpp>

namespace ostrel::desktop::host {

// A second run in the same page returns at once, which keeps the listeners already registered.
// Delivery walks a copy of the callbacks, so one of them may add or remove listeners meanwhile,
// and one that throws is logged without stopping the rest.
std::string_view bridge_script() {
  // Listeners live in this closure; the host reaches them only through the
  // frozen delivery function, and nothing here sends an event to the host.
  static constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (window.__OSTREL_DESKTOP__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ostrel;
  var listeners = new Map();
  var nextListener = 1;
  function invoke(cmd, args) {
    if (!handler) return Promise.reject("desktop bridge unavailable");
    var message = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    return handler.postMessage(message).then(function (text) {
      var reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }
  function listen(event, callback) {
    var name = String(event);
    var id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, callback);
    return Promise.resolve(function unlisten() {
      var forEvent = listeners.get(name);
      if (forEvent) forEvent.delete(id);
    });
  }
  function deliver(event, payload) {
    var forEvent = listeners.get(event);
    if (!forEvent) return;
    Array.from(forEvent.values()).forEach(function (callback) {
      try {
        callback(payload);
      } catch (e) {
        console.error(e);
      }
    });
  }
  Object.defineProperty(window, "__OSTREL_DESKTOP__", {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, "__OSTREL_DESKTOP_EVENT__", {
    value: Object.freeze(deliver), writable: false, configurable: false, enumerable: false
  });
})();
)JS";
  return kScript;
}

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  Result<nlohmann::json> parsed = json::ParseBounded(text, kBridgeMessageBounds);
  // A breach of the size or depth bound keeps its own message; other parse errors share the text
  // for a non-object.
  if (!parsed && json::IsOverBounds(parsed.error())) return Fail(Wrap(parsed.error(), "bridge message"));
  if (!parsed || !parsed->is_object()) return Fail("bridge message is not a JSON object");
  const nlohmann::json& j = *parsed;
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string()) return Fail("bridge message has no command name");
  BridgeMessage m;
  m.cmd = cmd->get<std::string>();
  auto args = j.find("args");
  m.args_json = args == j.end() || args->is_null() ? "{}" : args->dump();
  return m;
}

// By default dump throws on bytes that are not UTF-8, hence the replace handler.
std::string json_string(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The value is spliced in unparsed, so it must be complete JSON: null gives
// {"ok":true,"value":null}, while plain text has to pass through json_string first.
std::string bridge_reply_resolved(std::string_view value_json) {
  return std::string(R"({"ok":true,"value":)") + std::string(value_json) + "}";
}

std::string bridge_reply_rejected(std::string_view error_json) {
  return std::string(R"({"ok":false,"error":)") + std::string(error_json) + "}";
}

Result<std::string> event_delivery_script(std::string_view event, std::string_view payload_json) {
  // The payload is parsed and written out again, so that only a JSON value,
  // never other script, reaches the page.
  const nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a parse error shows only as a discarded value.
  if (payload.is_discarded()) return Fail("event payload is not JSON");
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  // The guard makes the statement do nothing in a page where the bridge is not installed.
  return "window.__OSTREL_DESKTOP_EVENT__ && window.__OSTREL_DESKTOP_EVENT__(" +
         nlohmann::json(event).dump(-1, ' ', false, kReplace) + ", " + payload.dump(-1, ' ', false, kReplace) + ");";
}

}  // namespace ostrel::desktop::host
