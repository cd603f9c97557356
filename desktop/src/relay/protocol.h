#pragma once

// The desktop's side of the relay agent's line protocol: the event lines the
// agent writes on its standard error, decoded into RelayEvent, and the lines
// the desktop writes on the agent's standard input (the init line and port
// changes). Pure functions, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel::desktop::relay {

struct RelayEvent {
  enum class Kind {
    kVersion, kConnecting, kReady, kDisconnected, kReconnect, kPortUpdated, kNetworkChanged, kError, kFatal,
    kStopping, kStopped, kProcessExited, kUnknown,
  };
  Kind kind = Kind::kUnknown;
  // Version
  uint32_t protocol_version = 0;
  std::string agent_version;
  // Connecting
  std::string url;
  // Ready
  std::string subdomain, relay_id;
  // Disconnected (optional), Stopping (the string)
  std::optional<std::string> reason;
  // Reconnect
  uint32_t attempt = 0;
  uint64_t delay_ms = 0;
  // PortUpdated
  uint16_t port = 0;
  // Error, Fatal
  std::string code, error;
  // Fatal, Stopped
  int32_t exit_code = 0;
  // ProcessExited
  std::optional<int32_t> exit_status, signal;
  // Unknown: the whole object
  nlohmann::json raw;

  static RelayEvent process_exited(std::optional<int32_t> code, std::optional<int32_t> signal);
  // The variant name and its named fields in braces ("Ready { subdomain:
  // \"abc\", relay_id: \"r\" }"); Unknown shows its object in parentheses.
  std::string debug() const;
};

// The event of one standard-error line, or nullopt for ordinary output: a
// line that is empty or does not start with "{" once escape sequences and
// blanks are removed, is not JSON, or has no string "type".
std::optional<RelayEvent> parse_relay_event(std::string_view line);

// {"subdomain"?, "type": "init"} and a line feed (the subdomain only when
// given).
std::string init_line(const std::optional<std::string>& subdomain);
// {"port": port, "type": "port_changed"} and a line feed.
std::string port_changed_line(uint16_t port);

// An optional value as the logs write it: "Some(1)" or "None".
std::string optional_text(const std::optional<int32_t>& v);
std::string optional_text(const std::optional<std::string>& v);

}  // namespace ostrel::desktop::relay
