#pragma once

// The reader side of the server's event lines: one JSON object per line on
// the server's standard error, holding "type", "@timestamp", "@message" and
// the kind's fields. `parse_line` turns a line into a ParsedEvent (or
// nothing when the line is ordinary output); `strip_ansi` removes terminal
// escape sequences from ordinary output. Pure functions, safe from any
// thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel::desktop::sidecar {

// One decoded event line: its three named members and every other member.
struct SidecarEvent {
  std::string type;
  std::string timestamp;  // "@timestamp", empty when absent
  std::string message;    // "@message", empty when absent
  nlohmann::json fields = nlohmann::json::object();
};

// The recognised kinds; only the fields of the kind are meaningful.
struct ParsedEvent {
  enum class Kind {
    kVersion, kStatus, kReady, kWaitingForDb, kFatal, kError, kStopping, kStopped, kDbConnected,
    kDbDisconnected, kHealth, kConfigChanged, kPgStarting, kPgReady, kPgStartFailed, kPgStopped,
    kPgRecovery, kPgPortChanged, kUnknown,
  };
  Kind kind = Kind::kUnknown;
  // Version
  uint32_t protocol = 0;
  std::string server_version, db_mode;
  // Status (message: the line's "@message"); PgRecovery (message: the field)
  std::string phase, message;
  // Ready, WaitingForDb, PgReady
  std::string address;
  uint32_t pid = 0;
  // Fatal, Error, PgStartFailed
  std::string error, code;
  int32_t exit_code = 0;
  // Stopping
  std::string reason;
  // DbConnected (version also PgReady)
  std::string host, database, version;
  int32_t migrations_run = 0;
  // Health
  std::string status, db_state;
  // ConfigChanged
  std::string key;
  // PgStarting, PgReady
  uint16_t port = 0;
  std::string socket_dir;
  // PgRecovery
  std::string action;
  // PgPortChanged
  uint16_t old_port = 0, new_port = 0;
  uint32_t conflicting_pid = 0;
  std::string conflicting_name;
  // Unknown
  SidecarEvent unknown;

  // "Status { phase: \"db_ready\", message: \"...\" }" and the like, for logs.
  std::string debug_string() const;
};

// The event a line holds, or nullopt when it is not an event line: after
// trimming Unicode white space it must be exactly one JSON object with a
// string "type", and "type", "@timestamp" and "@message" each at most once
// and, when present, strings.
std::optional<ParsedEvent> parse_line(std::string_view line);

// `fields[key]` when it is a string, else "".
std::string str_field(const nlohmann::json& fields, std::string_view key);

// `text` in double quotes with JSON escapes (invalid UTF-8 replaced), as
// logs and messages show texts and paths.
std::string debug_quote(std::string_view text);

// `text` without escape sequences: ESC "[" ... up to a letter or "~", or ESC
// and the one character after it.
std::string strip_ansi(std::string_view text);

}  // namespace ostrel::desktop::sidecar
