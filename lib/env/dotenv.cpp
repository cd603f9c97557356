// The dotenv loader: reads files line by line and sets each pair the real
// environment does not already have.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "lib/env/env.h"
#include "lib/runtime/text.h"

extern char** environ;

namespace ostrel::env {
namespace {

// The names the environment holds now, whatever their values (an empty value
// counts as set). Entries without a name before their first "=" are skipped.
std::set<std::string> SnapshotNames() {
  std::set<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string_view::npos && eq > 0) names.emplace(entry.substr(0, eq));
  }
  return names;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos)).append(to);
  }
  out.append(s.substr(pos));
  return out;
}

std::string Unquote(std::string_view v) {
  if (v.size() <= 1) return std::string(v);
  if (v.front() == '"' && v.back() == '"') return ReplaceAll(v.substr(1, v.size() - 2), "\\\"", "\"");
  if (v.front() == '\'' && v.back() == '\'') return ReplaceAll(v.substr(1, v.size() - 2), "\\'", "'");
  return std::string(v);
}

void Apply(const std::optional<Pair>& pair, const std::set<std::string>& snapshot) {
  if (!pair || snapshot.contains(pair->name)) return;
  // The C environment cannot hold a NUL byte; such a pair could only be set
  // truncated, so it is left out.
  if (pair->name.find('\0') != std::string::npos || pair->value.find('\0') != std::string::npos) return;
  ::setenv(pair->name.c_str(), pair->value.c_str(), /*overwrite=*/1);
}

// Applies every line of `path` whose name is not in `snapshot`. The snapshot
// stays as it was, so later lines override earlier ones.
Status LoadWithSnapshot(const std::string& path, const std::set<std::string>& snapshot) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return OkStatus();
    return Fail(OsError("open", path, errno));
  }
  Status result = OkStatus();
  std::string pending;  // bytes of the line being read
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Fail(OsError("read", path, errno));
      break;
    }
    if (n == 0) {
      if (!pending.empty()) Apply(ParseLine(pending), snapshot);
      break;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    bool too_long = false;
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      size_t take = nl == std::string_view::npos ? chunk.size() : nl;
      // A line and its line feed must fit in kMaxLineBytes.
      if (pending.size() + take >= kMaxLineBytes) {
        too_long = true;
        break;
      }
      pending.append(chunk.substr(0, take));
      if (nl == std::string_view::npos) break;
      Apply(ParseLine(pending), snapshot);
      pending.clear();
      chunk.remove_prefix(nl + 1);
    }
    if (too_long) {
      result = Fail(kErrTokenTooLong);
      break;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

std::optional<Pair> ParseLine(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  if (line.size() > 6 && line.starts_with("export ")) {
    line = TrimSpace(line.substr(7));
    if (line.empty()) return std::nullopt;
  }
  size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  std::string_view name = TrimSpace(line.substr(0, eq));
  std::string_view value = TrimSpace(line.substr(eq + 1));
  if (name.empty()) return std::nullopt;
  return Pair{std::string(name), Unquote(value)};
}

Status LoadFile(std::string_view path) { return LoadWithSnapshot(std::string(path), SnapshotNames()); }

Status LoadForService(std::string_view dir, std::string_view file_var) {
  const std::set<std::string> snapshot = SnapshotNames();
  const char* named = std::getenv(std::string(file_var).c_str());
  if (std::string_view file = TrimSpace(named == nullptr ? "" : named); !file.empty()) {
    return LoadWithSnapshot(std::string(file), snapshot);
  }
  const std::filesystem::path base(dir);
  if (Status st = LoadWithSnapshot(base / ".env", snapshot); !st) return st;
  return LoadWithSnapshot(base / ".env.local", snapshot);
}

}  // namespace ostrel::env
