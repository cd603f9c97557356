/*
 * Converts the database choice between a PgState and its JSON text, and reads and replaces the
 * file that holds it. Reading goes from the file's text through a strict parse, which brings an
 * object or an array into one table of value pointers, and then through typed readers that fill
 * the optional fields. Writing serialises the state, puts the bytes in a temporary file in the
 * same directory and renames it over the real one. Failures travel as text: the inner functions
 * give the reason and the file functions add a prefix saying which step failed.
 */
#include "desktop/src/state/pg_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "desktop/src/utils/strict_json.h"
#include "lib/runtime/text.h"

namespace ostrel::desktop::state {
namespace {

using nlohmann::json;

// The order is part of the format: an array is read by these positions, parse_pg_state addresses
// the keys by index, and to_json writes them in the same order. A change here has to be made in
// those places too.
constexpr std::array<std::string_view, 11> kKeys = {
    "mode", "version", "port", "socket_dir", "data_dir", "initialized_at", "last_started_at",
    "last_clean_shutdown", "pg_version_num", "has_data_checksums", "port_change_acknowledged"};

using Unexpected = std::unexpected<std::string>;

// The type's name for error texts. Signed and unsigned integers share one name, because the
// parser's choice between them depends just on the sign.
std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// The three readers share one convention: nullopt means success and a string is the reason for
// failure. An absent key and an explicit null both leave `out` unset, so a null is not written
// back by to_json.
std::optional<std::string> read_text(const json* v, std::string_view key, std::optional<std::string>& out) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) return "invalid type: " + type_name(*v) + ", expected a string for `" + std::string(key) + "`";
  out = v->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> read_bool(const json* v, std::string_view key, std::optional<bool>& out) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) return "invalid type: " + type_name(*v) + ", expected a boolean for `" + std::string(key) + "`";
  out = v->get<bool>();
  return std::nullopt;
}

// `T` is deduced from the target field, which sets the range: port is a uint16_t, pg_version_num a
// uint32_t. For port, 5432 is stored, 70000 and -1 are invalid values, and 5432.0 is an invalid
// type because it parses as a floating-point number.
template <typename T>
std::optional<std::string> read_unsigned(const json* v, std::string_view key, std::optional<T>& out) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  const std::string what = std::numeric_limits<T>::max() == 65535 ? "u16" : "u32";
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0)) {
    // Widened to 64 bits and compared before the cast, which would otherwise wrap: 70000 would
    // become port 4464.
    const uint64_t n = v->get<uint64_t>();
    if (n > std::numeric_limits<T>::max()) {
      return "invalid value: integer `" + std::to_string(n) + "`, expected " + what + " for `" + std::string(key) + "`";
    }
    out = static_cast<T>(n);
    return std::nullopt;
  }
  // What reaches this point as an integer is negative.
  if (v->is_number_integer()) {
    return "invalid value: integer `" + v->dump() + "`, expected " + what + " for `" + std::string(key) + "`";
  }
  return "invalid type: " + type_name(*v) + ", expected " + what + " for `" + std::string(key) + "`";
}

}  // namespace

std::string_view pg_mode_name(PgMode mode) { return mode == PgMode::kManaged ? "managed" : "external"; }

// The match is exact and case-sensitive, so "Managed" gives nullopt.
std::optional<PgMode> parse_pg_mode(std::string_view text) {
  if (text == "managed") return PgMode::kManaged;
  if (text == "external") return PgMode::kExternal;
  return std::nullopt;
}

// An ordered_json keeps insertion order, where the plain json type would sort the keys by name.
// Unset fields are left out instead of being written as null.
nlohmann::ordered_json PgState::to_json() const {
  nlohmann::ordered_json out;
  out["mode"] = pg_mode_name(mode);
  if (version) out["version"] = *version;
  if (port) out["port"] = *port;
  if (socket_dir) out["socket_dir"] = *socket_dir;
  if (data_dir) out["data_dir"] = *data_dir;
  if (initialized_at) out["initialized_at"] = *initialized_at;
  if (last_started_at) out["last_started_at"] = *last_started_at;
  if (last_clean_shutdown) out["last_clean_shutdown"] = *last_clean_shutdown;
  if (pg_version_num) out["pg_version_num"] = *pg_version_num;
  if (has_data_checksums) out["has_data_checksums"] = *has_data_checksums;
  if (port_change_acknowledged) out["port_change_acknowledged"] = *port_change_acknowledged;
  return out;
}

std::expected<PgState, std::string> parse_pg_state(std::string_view text) {
  std::optional<utils::NotedJson> noted = utils::parse_json_noting_duplicates(text);
  if (!noted) return Unexpected("invalid JSON");
  const json& v = noted->value;
  // These point into `noted`, which must therefore live until the fields have been read. A null
  // pointer stands for an absent key.
  std::array<const json*, 11> values{};
  if (v.is_object()) {
    for (std::string_view key : kKeys) {
      // Checked separately because the parsed object holds one value per key and no longer shows a
      // repetition. Just the known keys are looked up; an unknown key is ignored, repeated or not.
      if (noted->top_level_duplicates.contains(std::string(key))) {
        return Unexpected("duplicate field `" + std::string(key) + "`");
      }
    }
    for (size_t i = 0; i < kKeys.size(); ++i) {
      auto it = v.find(kKeys[i]);
      values[i] = it == v.end() ? nullptr : &*it;
    }
  } else if (v.is_array()) {
    // Positions have no names to go by, so the length must match exactly; an unset field has to be
    // given as null.
    if (v.size() != kKeys.size()) {
      return Unexpected("invalid length " + std::to_string(v.size()) + ", expected 11 elements");
    }
    for (size_t i = 0; i < kKeys.size(); ++i) values[i] = &v[i];
  } else {
    return Unexpected("invalid type: " + type_name(v) + ", expected struct PgState");
  }
  PgState s;
  // Happens for objects only, since an array fills the whole table. A null mode gets past this
  // check and fails the next one as a wrong type.
  if (values[0] == nullptr) return Unexpected("missing field `mode`");
  if (!values[0]->is_string()) return Unexpected("invalid type: " + type_name(*values[0]) + ", expected a string for `mode`");
  std::optional<PgMode> mode = parse_pg_mode(values[0]->get<std::string>());
  if (!mode) {
    return Unexpected("unknown variant `" + values[0]->get<std::string>() + "`, expected `managed` or `external`");
  }
  s.mode = *mode;
  std::optional<std::string> why;
  // Each assignment yields an optional that is true on failure, so the chain stops at the first
  // bad field in table order and `why` keeps its reason.
  if ((why = read_text(values[1], kKeys[1], s.version)) || (why = read_unsigned(values[2], kKeys[2], s.port)) ||
      (why = read_text(values[3], kKeys[3], s.socket_dir)) || (why = read_text(values[4], kKeys[4], s.data_dir)) ||
      (why = read_text(values[5], kKeys[5], s.initialized_at)) ||
      (why = read_text(values[6], kKeys[6], s.last_started_at)) ||
      (why = read_bool(values[7], kKeys[7], s.last_clean_shutdown)) ||
      (why = read_unsigned(values[8], kKeys[8], s.pg_version_num)) ||
      (why = read_bool(values[9], kKeys[9], s.has_data_checksums)) ||
      (why = read_bool(values[10], kKeys[10], s.port_change_acknowledged))) {
    return Unexpected(*why);
  }
  return s;
}

std::string format_pg_state(const PgState& state) { return state.to_json().dump(2); }

std::expected<std::optional<PgState>, std::string> read_pg_state(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "pg_state.json";
  struct stat st;
  // Tested before opening, so that a missing file counts as "no state yet" while an existing file
  // that cannot be opened is an error.
  if (::stat(path.c_str(), &st) != 0) return std::optional<PgState>();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected("Failed to read pg_state.json: " + std::string(std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return Unexpected("Failed to read pg_state.json: read error");
  // Without this, an empty file would be reported as invalid JSON.
  if (TrimSpace(text).empty()) return std::optional<PgState>();
  std::expected<PgState, std::string> parsed = parse_pg_state(text);
  if (!parsed) return Unexpected("Failed to parse pg_state.json: " + parsed.error());
  return std::optional<PgState>(std::move(*parsed));
}

// The existing file is untouched until the rename, so a failure in an earlier step leaves the
// previous state readable.
std::expected<void, std::string> write_pg_state(const std::filesystem::path& dir, const PgState& state) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Unexpected("Failed to create app data dir: " + ec.message());
  }
  const std::string bytes = format_pg_state(state);
  const std::filesystem::path tmp = dir / ".pg_state.tmp";
  // O_TRUNC discards what an interrupted earlier write may have left under this name. The process
  // umask narrows the mode 0666.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Unexpected("Failed to write temp pg_state: " + std::string(std::strerror(errno)));
  size_t done = 0;
  // write() may accept fewer bytes than asked, so the loop goes on from `done`; a call interrupted
  // by a signal is repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close(), which may change errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      return Unexpected("Failed to write temp pg_state: " + why);
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // Both names are in one directory, hence normally on one file system, where rename() replaces
  // the target in a single step: a reader opens either the old file or the new one.
  if (::rename(tmp.c_str(), (dir / "pg_state.json").c_str()) != 0) {
    return Unexpected("Failed to rename temp to pg_state.json: " + std::string(std::strerror(errno)));
  }
  return {};
}

}  // namespace ostrel::desktop::state
