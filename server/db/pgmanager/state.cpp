/*
 * Converts the manager's saved state to and from JSON, keeps it in a file in a given directory,
 * and adds up directory sizes. Saving goes through MarshalState into a temporary file that then
 * replaces the real one; loading reads the file whole and passes it to UnmarshalState, whose Read
 * helpers fill a default state member by member. Members left out on writing are exactly those
 * whose absence reads back as the default, so both directions must change together.
 */
#include "server/db/pgmanager/state.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/gotext.h"
#include "lib/runtime/json.h"
#include "server/db/pgmanager/fsutil.h"

namespace ostrel::db::pgmanager {
namespace {

// One member line: `  "key": value`.
void Member(std::vector<std::string>& lines, std::string_view key, const nlohmann::json& value) {
  lines.push_back("  " + json::MarshalGo(std::string(key)) + ": " + json::MarshalGo(value));
}

Status TypeError(std::string_view key, std::string_view want) {
  return Fail("json: cannot unmarshal into field " + std::string(key) + " of type " + std::string(want));
}

// Like its siblings below, it leaves `out` untouched when the member is absent or null, so the
// default set by PGState stands. Only a value of another type is an error.
Status ReadString(const nlohmann::json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return OkStatus();
  if (!it->is_string()) return TypeError(key, "string");
  out = it->get<std::string>();
  return OkStatus();
}

Status ReadInt(const nlohmann::json& obj, std::string_view key, int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return OkStatus();
  // The parser's own number kind decides: 5434.0 is a floating-point value and is refused although
  // it is whole.
  if (!it->is_number_integer()) return TypeError(key, "int");
  int64_t v = it->get<int64_t>();
  // Checked before narrowing: 2147483648 is refused here instead of turning into a negative int.
  if (v < INT32_MIN || v > INT32_MAX) return TypeError(key, "int");
  out = static_cast<int>(v);
  return OkStatus();
}

Status ReadBool(const nlohmann::json& obj, std::string_view key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return OkStatus();
  if (!it->is_boolean()) return TypeError(key, "bool");
  out = it->get<bool>();
  return OkStatus();
}

Status ReadTime(const nlohmann::json& obj, std::string_view key, std::optional<PGState::Time>& out) {
  std::string text;
  if (Status st = ReadString(obj, key, text); !st) return st;
  // The text is empty both for an absent member and for "". Only absent or null may leave the time
  // unset; an empty string goes on to the time parser.
  if (obj.find(key) == obj.end() || obj.find(key)->is_null()) return OkStatus();
  Result<PGState::Time> t = ParseRFC3339(text);
  if (!t) return Fail(t.error());
  out = *t;
  return OkStatus();
}

// nftw passes no user pointer to its callback, so the sum has to live outside it. One total per
// thread keeps concurrent walks apart.
thread_local uint64_t dir_size_total = 0;

// Adds the length of files and of symbolic links themselves; directories add nothing. Entries
// whose stat failed have no valid `st` and are left out. Returning 0 keeps the walk going.
int AddEntry(const char*, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_F || type == FTW_SL || type == FTW_SLN) dir_size_total += static_cast<uint64_t>(st->st_size);
  return 0;
}

}  // namespace

std::string MarshalState(const PGState& s) {
  std::vector<std::string> lines;
  Member(lines, "mode", s.mode);
  // Empty strings, zero numbers and unset times are omitted; mode, last_clean_shutdown and
  // has_data_checksums are written whatever their value.
  if (!s.version.empty()) Member(lines, "version", s.version);
  if (s.port != 0) Member(lines, "port", s.port);
  if (!s.socket_dir.empty()) Member(lines, "socket_dir", s.socket_dir);
  if (!s.data_dir.empty()) Member(lines, "data_dir", s.data_dir);
  if (s.initialized_at) Member(lines, "initialized_at", FormatRFC3339Nano(*s.initialized_at));
  if (s.last_started_at) Member(lines, "last_started_at", FormatRFC3339Nano(*s.last_started_at));
  Member(lines, "last_clean_shutdown", s.last_clean_shutdown);
  if (s.pg_version_num != 0) Member(lines, "pg_version_num", s.pg_version_num);
  Member(lines, "has_data_checksums", s.has_data_checksums);
  if (s.port_change_acknowledged) Member(lines, "port_change_acknowledged", true);
  std::string out = "{\n";
  // The lines are gathered first because JSON allows no comma after the last member, and which one
  // comes last depends on the state.
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (i + 1 < lines.size()) out += ",";
    out += "\n";
  }
  out += "}\n";
  return out;
}

Result<PGState> UnmarshalState(std::string_view text) {
  nlohmann::json j;
  // The parser throws on malformed text; the exception ends here and becomes an ordinary error
  // result.
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  PGState s;
  // A bare JSON null is accepted and gives the default state.
  if (j.is_null()) return s;
  if (!j.is_object()) return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into a state");
  // The braced list runs every read, from left to right, before the first status is looked at. The
  // error returned is thus the first in this order, and the partly filled state is dropped.
  // Members not named here are ignored.
  for (Status st : {ReadString(j, "mode", s.mode), ReadString(j, "version", s.version),
                    ReadInt(j, "port", s.port), ReadString(j, "socket_dir", s.socket_dir),
                    ReadString(j, "data_dir", s.data_dir), ReadTime(j, "initialized_at", s.initialized_at),
                    ReadTime(j, "last_started_at", s.last_started_at),
                    ReadBool(j, "last_clean_shutdown", s.last_clean_shutdown),
                    ReadInt(j, "pg_version_num", s.pg_version_num),
                    ReadBool(j, "has_data_checksums", s.has_data_checksums),
                    ReadBool(j, "port_change_acknowledged", s.port_change_acknowledged)}) {
    if (!st) return Fail(st.error());
  }
  return s;
}

// An absent or empty file gives an empty optional, meaning no state was saved. Unreadable or
// malformed content is an error instead, so a damaged file is not mistaken for a first run.
Result<std::optional<PGState>> LoadState(const std::string& dir) {
  const std::string path = dir + "/" + std::string(kStateFileName);
  Result<std::string> content = ReadFileWhole(path);
  if (!content) {
    if (Is(content.error(), kErrNotExist)) return std::optional<PGState>();
    return Fail(Wrap(content.error(), "read pg_state.json"));
  }
  if (content->empty()) return std::optional<PGState>();
  Result<PGState> state = UnmarshalState(*content);
  if (!state) return Fail(Wrap(state.error(), "parse pg_state.json"));
  return std::optional<PGState>(std::move(*state));
}

// The new text is completed under a temporary name and then renamed over the old file, so a
// failure at any step before that leaves the previous state in place. Each failure path after the
// file is created removes it again.
Status SaveState(const std::string& dir, const PGState& state) {
  const std::string text = MarshalState(state);
  std::random_device rd;
  std::mt19937_64 rng(rd());
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Placed in the target directory because rename(2) cannot move a file to another file system.
    tmp = dir + "/.pg_state." + std::to_string(rng() % 10'000'000'000ull) + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // O_EXCL refuses a name already in use, and only that case is worth another random name; any
    // other error would just repeat.
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Fail(Wrap(OsError("open", tmp, errno), "create temp file for pg_state.json"));
  // The umask may have narrowed the mode further; the file is exactly 0600.
  (void)::fchmod(fd, 0600);
  size_t done = 0;
  // write(2) may take only part of the text, so the loop goes on from `done`. A call interrupted
  // by a signal before writing is simply repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is built before close and unlink, as either may overwrite errno.
      Error err = OsError("write", tmp, errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(Wrap(err, "write temp pg_state.json"));
    }
    done += static_cast<size_t>(n);
  }
  // Forces the content to disk before the rename; otherwise a power loss could leave the final
  // name pointing at an empty or partial file.
  if (::fsync(fd) != 0) {
    Error err = OsError("sync", tmp, errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Wrap(err, "sync temp pg_state.json"));
  }
  // No second close after a failure: on Linux the descriptor is released anyway, and its number
  // may already belong to another thread's file.
  if (::close(fd) != 0) {
    Error err = OsError("close", tmp, errno);
    ::unlink(tmp.c_str());
    return Fail(Wrap(err, "close temp pg_state.json"));
  }
  const std::string path = dir + "/" + std::string(kStateFileName);
  // rename replaces the target in one step, so a reader sees either the old state or the new one,
  // whole.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = OsError("rename", tmp + " " + path, errno);
    ::unlink(tmp.c_str());
    return Fail(Wrap(err, "rename temp to pg_state.json"));
  }
  return OkStatus();
}

uint64_t DirSize(const std::string& dir) {
  // The total outlives a call on the same thread, so it must start from zero each time. A
  // directory that cannot be opened then yields 0.
  dir_size_total = 0;
  (void)::nftw(dir.c_str(), AddEntry, 32, FTW_PHYS);  // unreadable entries are skipped
  return dir_size_total;
}

}  // namespace ostrel::db::pgmanager
