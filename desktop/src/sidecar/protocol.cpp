/*
 * Turns a line of server output into a typed event, or cleans it up as plain text. A line passes
 * through two stages: its outer members are checked strictly and any fault there rejects it, then
 * the type picks which fields are copied, where a missing or mistyped field gets a default
 * instead. The small field readers supply those defaults, so a server that adds or drops fields
 * doesn't break the reader. Quoting and escape removal stand apart from parsing and serve logs and
 * displayed text. Nothing here keeps state between calls.
 */
#include "desktop/src/sidecar/protocol.h"

#include <limits>

#include "desktop/src/utils/strict_json.h"
#include "lib/runtime/text.h"

namespace ostrel::desktop::sidecar {
namespace {

using nlohmann::json;
using EventKind = ParsedEvent::Kind;

// A non-negative integer, cut to its low bits; anything else gives 0.
uint64_t unsigned_field(const json& fields, std::string_view key) {
  // Returns all 64 bits; the cut to a smaller width happens in u16 and u32. Fractions, strings and
  // booleans count as missing.
  auto it = fields.find(key);
  if (it == fields.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // True for signed and unsigned integers alike, but the unsigned ones have returned above, so
  // what is left is stored as signed: -5 gives 0.
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    return v < 0 ? 0 : static_cast<uint64_t>(v);
  }
  return 0;
}

// An integer that fits 64 signed bits, cut to its low 32; else `fallback`.
int32_t signed_field(const json& fields, std::string_view key, int32_t fallback) {
  auto it = fields.find(key);
  if (it == fields.end()) return fallback;
  // The unsigned case needs excluding because is_number_integer also accepts it, and reading a
  // value above the signed maximum as int64_t would skip the range check below.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    // Going through unsigned types keeps the low 32 bits: -1 becomes 64 set bits, then 32 set
    // bits, then -1 again.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(it->get<int64_t>())));
  }
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    // Values from 2^63 up give the fallback, while smaller ones are cut: 4294967297 (2^32 + 1)
    // yields 1.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fallback;
    return static_cast<int32_t>(static_cast<uint32_t>(v));
  }
  return fallback;
}

// Narrowing wraps instead of failing: a port of 70000 reads as 70000 - 65536 = 4464.
uint16_t u16(const json& f, std::string_view k) { return static_cast<uint16_t>(unsigned_field(f, k)); }
uint32_t u32(const json& f, std::string_view k) { return static_cast<uint32_t>(unsigned_field(f, k)); }


// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t sequence_length(unsigned char lead) {
  // Tested from the highest range down, so each check needs only a lower bound. 0xE2 gives 3; 0xF8
  // and above fall into the second test and give 1, as do continuation bytes such as 0x80.
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  // The replace handler matters: by default dump throws on invalid UTF-8, and this text may come
  // from paths or process output. Characters outside ASCII are left as they are.
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string str_field(const json& fields, std::string_view key) {
  auto it = fields.find(key);
  // The type is checked first because get<std::string> throws on any other kind of value. Callers
  // can't tell a missing field from an empty one.
  if (it == fields.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::optional<ParsedEvent> parse_line(std::string_view line) {
  const std::string_view trimmed = TrimSpace(line);
  // Turns away ordinary output before the JSON parser runs.
  if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
  std::optional<utils::NotedJson> noted = utils::parse_json_noting_duplicates(trimmed);
  if (!noted || !noted->value.is_object()) return std::nullopt;
  for (std::string_view named : {"type", "@timestamp", "@message"}) {
    // A parsed object holds one value per name, so a repeat can be seen only in the parser's
    // notes. Repeats among the other members are accepted.
    if (noted->top_level_duplicates.contains(std::string(named))) return std::nullopt;
  }
  json& object = noted->value;
  SidecarEvent event;
  auto type = object.find("type");
  if (type == object.end() || !type->is_string()) return std::nullopt;
  event.type = type->get<std::string>();
  for (auto [key, target] : {std::pair{"@timestamp", &event.timestamp}, std::pair{"@message", &event.message}}) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    // An absent member leaves the text empty, but one of the wrong type rejects the whole line,
    // which the caller then treats as ordinary output.
    if (!it->is_string()) return std::nullopt;
    *target = it->get<std::string>();
  }
  for (auto it = object.begin(); it != object.end(); ++it) {
    // With the three outer members kept out, "message" in fields can only be the kind's own field,
    // distinct from "@message"; status uses the one and pg_recovery the other.
    if (it.key() != "type" && it.key() != "@timestamp" && it.key() != "@message") event.fields[it.key()] = it.value();
  }

  const json& f = event.fields;
  ParsedEvent p;
  const std::string& t = event.type;
  if (t == "version") {
    p.kind = EventKind::kVersion;
    p.protocol = u32(f, "protocol");
    p.server_version = str_field(f, "server_version");
    p.db_mode = str_field(f, "db_mode");
  } else if (t == "status") {
    p.kind = EventKind::kStatus;
    p.phase = str_field(f, "phase");
    p.message = event.message;
  } else if (t == "ready" || t == "waiting_for_db") {
    // Both kinds carry the same two fields, so only the kind tells them apart.
    p.kind = t == "ready" ? EventKind::kReady : EventKind::kWaitingForDb;
    p.address = str_field(f, "address");
    p.pid = u32(f, "pid");
  } else if (t == "fatal") {
    p.kind = EventKind::kFatal;
    p.error = str_field(f, "error");
    p.code = str_field(f, "code");
    // A fatal event without a usable exit code counts as 1, a failure, whereas "stopped" below
    // falls back to 0.
    p.exit_code = signed_field(f, "exit_code", 1);
  } else if (t == "error") {
    p.kind = EventKind::kError;
    p.error = str_field(f, "error");
    p.code = str_field(f, "code");
  } else if (t == "stopping") {
    p.kind = EventKind::kStopping;
    p.reason = str_field(f, "reason");
  } else if (t == "stopped") {
    p.kind = EventKind::kStopped;
    p.exit_code = signed_field(f, "exit_code", 0);
  } else if (t == "db_connected") {
    p.kind = EventKind::kDbConnected;
    p.host = str_field(f, "host");
    p.database = str_field(f, "database");
    p.version = str_field(f, "version");
    p.migrations_run = signed_field(f, "migrations_run", 0);
  } else if (t == "db_disconnected") {
    p.kind = EventKind::kDbDisconnected;
  } else if (t == "health") {
    p.kind = EventKind::kHealth;
    p.status = str_field(f, "status");
    p.db_state = str_field(f, "db_state");
  } else if (t == "config_changed") {
    p.kind = EventKind::kConfigChanged;
    p.key = str_field(f, "key");
  } else if (t == "pg_starting") {
    p.kind = EventKind::kPgStarting;
    p.port = u16(f, "port");
    p.socket_dir = str_field(f, "socket_dir");
  } else if (t == "pg_ready") {
    p.kind = EventKind::kPgReady;
    p.port = u16(f, "port");
    p.socket_dir = str_field(f, "socket_dir");
    p.version = str_field(f, "version");
    p.pid = u32(f, "pid");
  } else if (t == "pg_start_failed") {
    p.kind = EventKind::kPgStartFailed;
    p.error = str_field(f, "error");
    p.code = str_field(f, "code");
  } else if (t == "pg_stopped") {
    p.kind = EventKind::kPgStopped;
  } else if (t == "pg_recovery") {
    p.kind = EventKind::kPgRecovery;
    p.action = str_field(f, "action");
    p.message = str_field(f, "message");
  } else if (t == "pg_port_changed") {
    p.kind = EventKind::kPgPortChanged;
    p.old_port = u16(f, "old_port");
    p.new_port = u16(f, "new_port");
    p.conflicting_pid = u32(f, "conflicting_pid");
    p.conflicting_name = str_field(f, "conflicting_name");
  } else {
    // An unfamiliar type is still an event, not a parse failure, so the caller files and queues it
    // like the others. The whole SidecarEvent is kept, with the timestamp that the known kinds
    // drop. The move also empties the string `t` refers to, so `t` must not be read after it.
    p.kind = EventKind::kUnknown;
    p.unknown = std::move(event);
  }
  return p;
}

// Prints the fields that belong to the kind and no others. Texts are quoted, so a line break
// inside a value can't split the log entry.
std::string ParsedEvent::debug_string() const {
  auto q = [](std::string_view s) { return debug_quote(s); };
  switch (kind) {
    case EventKind::kVersion:
      return "Version { protocol: " + std::to_string(protocol) + ", server_version: " + q(server_version) +
             ", db_mode: " + q(db_mode) + " }";
    case EventKind::kStatus: return "Status { phase: " + q(phase) + ", message: " + q(message) + " }";
    case EventKind::kReady: return "Ready { address: " + q(address) + ", pid: " + std::to_string(pid) + " }";
    case EventKind::kWaitingForDb: return "WaitingForDb { address: " + q(address) + ", pid: " + std::to_string(pid) + " }";
    case EventKind::kFatal:
      return "Fatal { error: " + q(error) + ", code: " + q(code) + ", exit_code: " + std::to_string(exit_code) + " }";
    case EventKind::kError: return "Error { error: " + q(error) + ", code: " + q(code) + " }";
    case EventKind::kStopping: return "Stopping { reason: " + q(reason) + " }";
    case EventKind::kStopped: return "Stopped { exit_code: " + std::to_string(exit_code) + " }";
    case EventKind::kDbConnected:
      return "DbConnected { host: " + q(host) + ", database: " + q(database) + ", version: " + q(version) +
             ", migrations_run: " + std::to_string(migrations_run) + " }";
    case EventKind::kDbDisconnected: return "DbDisconnected";
    case EventKind::kHealth: return "Health { status: " + q(status) + ", db_state: " + q(db_state) + " }";
    case EventKind::kConfigChanged: return "ConfigChanged { key: " + q(key) + " }";
    case EventKind::kPgStarting: return "PgStarting { port: " + std::to_string(port) + ", socket_dir: " + q(socket_dir) + " }";
    case EventKind::kPgReady:
      return "PgReady { port: " + std::to_string(port) + ", socket_dir: " + q(socket_dir) + ", version: " + q(version) +
             ", pid: " + std::to_string(pid) + " }";
    case EventKind::kPgStartFailed: return "PgStartFailed { error: " + q(error) + ", code: " + q(code) + " }";
    case EventKind::kPgStopped: return "PgStopped";
    case EventKind::kPgRecovery: return "PgRecovery { action: " + q(action) + ", message: " + q(message) + " }";
    case EventKind::kPgPortChanged:
      return "PgPortChanged { old_port: " + std::to_string(old_port) + ", new_port: " + std::to_string(new_port) +
             ", conflicting_pid: " + std::to_string(conflicting_pid) + ", conflicting_name: " + q(conflicting_name) +
             " }";
    case EventKind::kUnknown:
      // Leaves out the timestamp and the extra fields.
      return "Unknown(SidecarEvent { type: " + q(unknown.type) + ", message: " + q(unknown.message) + " })";
  }
  // Reached only if `kind` holds a value outside the enumeration.
  return "Unknown";
}

// Copies bytes until an escape and then skips the sequence: "\x1b[1;31mERR\x1b[0m" loses "[1;31m"
// and "[0m" with their escapes and gives "ERR".
std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\x1b') {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    ++i;  // the escape
    // An escape that ends the text is dropped.
    if (i >= text.size()) break;
    if (text[i] == '[') {
      ++i;
      while (i < text.size()) {
        // Steps past the character before testing it, so the final letter is removed too. A
        // sequence with no final letter or "~" swallows the rest of the text.
        const char c = text[i++];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '~') break;
      }
      continue;
    }
    // The one character after the escape, however many bytes it takes.
    i += sequence_length(static_cast<unsigned char>(text[i]));
  }
  // A character cut short at the end can push `i` past the size; the loop condition then ends the
  // scan before anything is read there.
  return out;
}

}  // namespace ostrel::desktop::sidecar
