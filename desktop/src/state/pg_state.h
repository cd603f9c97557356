#pragma once

// pg_state.json in the application data directory: which kind of database
// the user chose for the server, "managed" (the server runs its own from the
// bundled PostgreSQL) or "external". The desktop only ever sets `mode`; the
// other ten keys are kept as found. Reading is strict (a repeated key, a
// wrong type or a port outside 0..65535 is an error); writing is
// pretty-printed with two-space indentation, no final line feed, through
// ".pg_state.tmp" and a rename. Synchronous; holds no lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel::desktop::state {

enum class PgMode { kManaged, kExternal };

// "managed" or "external".
std::string_view pg_mode_name(PgMode mode);
// The mode named exactly `text`, or nullopt.
std::optional<PgMode> parse_pg_mode(std::string_view text);

struct PgState {
  PgMode mode = PgMode::kExternal;
  std::optional<std::string> version;
  std::optional<uint16_t> port;
  std::optional<std::string> socket_dir;
  std::optional<std::string> data_dir;
  std::optional<std::string> initialized_at;
  std::optional<std::string> last_started_at;
  std::optional<bool> last_clean_shutdown;
  std::optional<uint32_t> pg_version_num;
  std::optional<bool> has_data_checksums;
  std::optional<bool> port_change_acknowledged;

  // "mode" first, then the present keys in table order.
  nlohmann::ordered_json to_json() const;
  bool operator==(const PgState&) const = default;
};

// The file's content: an object (or an array of exactly eleven values in key
// order); the parser's reason on failure.
[[nodiscard]] std::expected<PgState, std::string> parse_pg_state(std::string_view text);
// The file's bytes for `state`.
std::string format_pg_state(const PgState& state);

// The state in `dir`/pg_state.json; nullopt when the file is missing or
// holds only white space. Errors: "Failed to read pg_state.json: <why>",
// "Failed to parse pg_state.json: <why>".
[[nodiscard]] std::expected<std::optional<PgState>, std::string> read_pg_state(const std::filesystem::path& dir);
// Replaces `dir`/pg_state.json (creating `dir`). Errors: "Failed to create
// app data dir: ", "Failed to write temp pg_state: ", "Failed to rename temp
// to pg_state.json: " and the cause.
[[nodiscard]] std::expected<void, std::string> write_pg_state(const std::filesystem::path& dir, const PgState& state);

}  // namespace ostrel::desktop::state
