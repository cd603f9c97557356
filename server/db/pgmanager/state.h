#pragma once

// What the manager remembers between server runs: pg_state.json beside the
// data directory. The file is one JSON object, one member per line indented
// by two spaces, keys in a fixed order, times in RFC 3339 (UTC, "Z", up to
// nine fraction digits with trailing zeros dropped), "<", ">" and "&" escaped,
// a line feed at the end; mode 0600, replaced atomically.
//
// LoadState and SaveState take no lock; the manager calls them under its own.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/runtime/error.h"

namespace ostrel::db::pgmanager {

inline constexpr std::string_view kStateFileName = "pg_state.json";
inline constexpr std::string_view kModeManaged = "managed";

struct PGState {
  using Time = std::chrono::system_clock::time_point;

  std::string mode;                      // "managed" in every file the server writes
  std::string version;                   // "<major>.<minor>" when the state was created
  int port = 0;                          // the port of the last successful start
  std::string socket_dir;
  std::string data_dir;
  std::optional<Time> initialized_at;    // when initdb created the cluster
  std::optional<Time> last_started_at;   // when the last successful start finished
  bool last_clean_shutdown = false;
  int pg_version_num = 0;                // major * 10000 + minor
  bool has_data_checksums = false;
  bool port_change_acknowledged = false;  // cleared whenever a start moves to another port

  bool operator==(const PGState&) const = default;
};

// The file's text (with the final line feed).
std::string MarshalState(const PGState& state);
// Any JSON object; unknown keys ignored, missing keys empty. Fails on
// malformed JSON and on members of the wrong type.
[[nodiscard]] Result<PGState> UnmarshalState(std::string_view text);

// The state in <dir>/pg_state.json; nullopt when the file does not exist or
// is empty.
[[nodiscard]] Result<std::optional<PGState>> LoadState(const std::string& dir);
// Replaces <dir>/pg_state.json through a temporary ".pg_state.*.tmp" in the
// same directory (written, synced, renamed), so a reader sees the old file or
// the new one, never a partial one.
[[nodiscard]] Status SaveState(const std::string& dir, const PGState& state);

// The bytes of every entry below `dir` that is not a directory, symbolic
// links not followed; unreadable entries are skipped.
uint64_t DirSize(const std::string& dir);

}  // namespace ostrel::db::pgmanager
