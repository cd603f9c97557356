/*
 * Decodes the agent's output lines into events and builds the JSON lines sent to its standard
 * input. A line is stripped of escape sequences, parsed within bounds and sorted by its "type",
 * after which only the fields of that kind are filled in. A missing or mistyped field falls back
 * to a default instead of rejecting the line, and an unfamiliar type keeps its whole object. The
 * debug form renders the decoded event for logs. No state is kept between calls.
 */
#include "desktop/src/relay/protocol.h"

#include <limits>

#include "desktop/src/host/sidecar.h"
#include "desktop/src/sidecar/protocol.h"
#include "lib/runtime/json.h"
#include "lib/runtime/text.h"

namespace ostrel::desktop::relay {
namespace {

using nlohmann::json;
using EventKind = RelayEvent::Kind;

// Gives an empty string for a key that is missing or holds another type, so callers cannot tell
// those cases from a real empty string.
std::string str(const json& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A non-negative integer cut to the field's width (the low bits kept); 0
// when missing, negative or of another type.
uint64_t unsigned_field(const json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  // Tested first because is_number_integer also holds for unsigned values, and one above the
  // int64_t maximum would read as negative and end up as 0.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return 0;
}

// Keeps the low 32 bits and reads them as signed: 4294967295 becomes -1 and 4294967297 becomes 1.
// A fraction or a string counts as missing.
int32_t signed_field(const json& o, std::string_view key, int32_t missing) {
  auto it = o.find(key);
  if (it == o.end()) return missing;
  if (it->is_number_unsigned()) return static_cast<int32_t>(static_cast<uint32_t>(it->get<uint64_t>()));
  if (it->is_number_integer()) return static_cast<int32_t>(static_cast<uint32_t>(it->get<int64_t>()));
  return missing;
}

// The replace handler substitutes invalid UTF-8; with the default handler dump would throw on it.
std::string json_quoted(std::string_view s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

RelayEvent RelayEvent::process_exited(std::optional<int32_t> code, std::optional<int32_t> signal) {
  RelayEvent e;
  e.kind = EventKind::kProcessExited;
  e.exit_status = code;
  e.signal = signal;
  return e;
}

std::string optional_text(const std::optional<int32_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

std::string optional_text(const std::optional<std::string>& v) { return v ? "Some(" + json_quoted(*v) + ")" : "None"; }

std::string RelayEvent::debug() const {
  switch (kind) {
    case EventKind::kVersion:
      return "Version { protocol_version: " + std::to_string(protocol_version) +
             ", agent_version: " + json_quoted(agent_version) + " }";
    case EventKind::kConnecting: return "Connecting { url: " + json_quoted(url) + " }";
    case EventKind::kReady: return "Ready { subdomain: " + json_quoted(subdomain) + ", relay_id: " + json_quoted(relay_id) + " }";
    case EventKind::kDisconnected: return "Disconnected { reason: " + optional_text(reason) + " }";
    case EventKind::kReconnect:
      return "Reconnect { attempt: " + std::to_string(attempt) + ", delay_ms: " + std::to_string(delay_ms) + " }";
    case EventKind::kPortUpdated: return "PortUpdated { port: " + std::to_string(port) + " }";
    case EventKind::kNetworkChanged: return "NetworkChanged";
    case EventKind::kError: return "Error { code: " + json_quoted(code) + ", error: " + json_quoted(error) + " }";
    case EventKind::kFatal:
      return "Fatal { code: " + json_quoted(code) + ", error: " + json_quoted(error) +
             ", exit_code: " + std::to_string(exit_code) + " }";
    // Unlike Disconnected, the reason prints as a bare string, and an absent one as "".
    case EventKind::kStopping: return "Stopping { reason: " + json_quoted(reason.value_or("")) + " }";
    case EventKind::kStopped: return "Stopped { exit_code: " + std::to_string(exit_code) + " }";
    case EventKind::kProcessExited:
      return "ProcessExited { code: " + optional_text(exit_status) + ", signal: " + optional_text(signal) + " }";
    case EventKind::kUnknown: return "Unknown(" + raw.dump(-1, ' ', false, json::error_handler_t::replace) + ")";
  }
  // Covers a kind outside the enumerators, where the function would otherwise end without a return
  // value.
  return "Unknown";
}

std::optional<RelayEvent> parse_relay_event(std::string_view line) {
  // Escapes go before blanks, since a colour code may enclose the blanks and would hide them from
  // the trim.
  const std::string text(TrimSpace(sidecar::strip_ansi(line)));
  // Ordinary output leaves here without the cost of a JSON parse.
  if (text.empty() || text.front() != '{') return std::nullopt;
  // An event is one flat line of the agent's output, whose unknown events
  // are written out again: deeper ones are no event.
  const json o = ostrel::json::ParseBounded(text, {16, host::kMaxSidecarLine}).value_or(nullptr);
  // A failed parse has become null above, so malformed text such as "{nope" ends here.
  if (!o.is_object()) return std::nullopt;
  auto type = o.find("type");
  if (type == o.end() || !type->is_string()) return std::nullopt;
  const std::string t = type->get<std::string>();
  RelayEvent e;
  if (t == "version") {
    e.kind = EventKind::kVersion;
    e.protocol_version = static_cast<uint32_t>(unsigned_field(o, "protocol_version"));
    e.agent_version = str(o, "agent_version");
  } else if (t == "connecting") {
    e.kind = EventKind::kConnecting;
    e.url = str(o, "url");
  } else if (t == "ready") {
    e.kind = EventKind::kReady;
    e.subdomain = str(o, "subdomain");
    e.relay_id = str(o, "relay_id");
  } else if (t == "disconnected") {
    e.kind = EventKind::kDisconnected;
    // Left unset when missing, so the log shows None; a "stopping" event instead gets an empty
    // string.
    if (auto it = o.find("reason"); it != o.end() && it->is_string()) e.reason = it->get<std::string>();
  } else if (t == "reconnect") {
    e.kind = EventKind::kReconnect;
    e.attempt = static_cast<uint32_t>(unsigned_field(o, "attempt"));
    e.delay_ms = unsigned_field(o, "delay_ms");
  } else if (t == "port_updated") {
    e.kind = EventKind::kPortUpdated;
    // Only the low 16 bits remain: 70000 - 65536 gives 4464.
    e.port = static_cast<uint16_t>(unsigned_field(o, "port"));
  } else if (t == "network_changed") {
    e.kind = EventKind::kNetworkChanged;
  } else if (t == "error") {
    e.kind = EventKind::kError;
    e.code = str(o, "code");
    e.error = str(o, "error");
  } else if (t == "fatal") {
    e.kind = EventKind::kFatal;
    e.code = str(o, "code");
    e.error = str(o, "error");
    // Without an exit code a fatal event counts as 1, while a stopped one below counts as 0.
    e.exit_code = signed_field(o, "exit_code", 1);
  } else if (t == "stopping") {
    e.kind = EventKind::kStopping;
    e.reason = str(o, "reason");
  } else if (t == "stopped") {
    e.kind = EventKind::kStopped;
    e.exit_code = signed_field(o, "exit_code", 0);
  } else {
    e.kind = EventKind::kUnknown;
    // The whole object is kept so that debug() can write it out again.
    e.raw = o;
  }
  return e;
}

std::string init_line(const std::optional<std::string>& subdomain) {
  json j = json::object();  // std::map keys: written in byte order
  if (subdomain) j["subdomain"] = *subdomain;
  j["type"] = "init";
  // dump escapes line feeds inside strings, so the one added here is the only one and ends the
  // message.
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string port_changed_line(uint16_t port) {
  json j = json::object();
  j["port"] = port;
  j["type"] = "port_changed";
  // The default error handler is enough, as a number and a fixed ASCII string hold no invalid
  // UTF-8.
  return j.dump() + "\n";
}

}  // namespace ostrel::desktop::relay
