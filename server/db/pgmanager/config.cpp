#include "server/db/pgmanager/config.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "lib/afs/atomic_file.h"
#include "lib/afs/policy.h"
#include "lib/runtime/gotext.h"
#include "server/db/pgmanager/fsutil.h"
#include "server/db/pgmanager/procfs.h"

namespace ostrel::db::pgmanager {
namespace {

std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  out.push_back('/');
  out.append(b);
  return CleanPath(out);
}

// A value inside single quotes in postgresql.conf: quotes doubled and
// backslashes escaped, so that any path reads back unchanged. Ordinary paths
// are written as they are.
std::string ConfQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "''";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace

nlohmann::ordered_json ConnectParams::ToJSON() const {
  nlohmann::ordered_json j;
  j["host"] = host;
  if (port != 0) j["port"] = port;
  j["database"] = database;
  j["user"] = user;
  if (!password.empty()) j["password"] = password;
  if (!ssl_mode.empty()) j["sslmode"] = ssl_mode;
  return j;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string PGConfig::BaseDir() const {
  std::string clean = CleanPath(data_dir);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

std::string PGConfig::BinPath(std::string_view name) const { return Join(Join(pg_home, "bin"), name); }
std::string PGConfig::LibDir() const { return Join(pg_home, "lib"); }
std::string PGConfig::ShareDir() const { return Join(pg_home, "share"); }
std::string PGConfig::CompatDir() const { return Join(BaseDir(), "compat"); }

std::string PGConfig::CompatBinDir() const {
  if (pg_major <= 0) return "";
  return Join(CompatDir(), "lib/postgresql/" + std::to_string(pg_major) + "/bin");
}

std::string PGConfig::CompatBinPath(std::string_view name) const {
  std::string dir = CompatBinDir();
  if (!dir.empty()) {
    std::string path = Join(dir, name);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  return BinPath(name);
}

std::string PGConfig::SocketPath() const {
  return socket_dir + "/.s.PGSQL." + std::to_string(port);
}

Status PGConfig::ValidateBinaries() const {
  const std::string bin = Join(pg_home, "bin");
  struct stat st {};
  if (::stat(bin.c_str(), &st) != 0) {
    return Fail(Wrap(OsError("stat", bin, errno), "bin directory " + Quote(bin)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail("bin path " + Quote(bin) + " is not a directory");
  std::vector<std::string> missing, not_executable;
  for (std::string_view name : kRequiredBinaries) {
    std::string path = Join(bin, name);
    if (::stat(path.c_str(), &st) != 0) {
      missing.emplace_back(name);
    } else if ((st.st_mode & 0111) == 0) {
      not_executable.emplace_back(name);
    }
  }
  auto joined = [](const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", ";
      out += names[i];
    }
    return out;
  };
  if (!missing.empty()) return Fail("missing required binaries in " + bin + ": " + joined(missing));
  if (!not_executable.empty()) {
    return Fail("binaries not executable in " + bin + ": " + joined(not_executable));
  }
  return OkStatus();
}

Status PGConfig::EnsureCompatDir() const {
  const std::string compat_bin = CompatBinDir();
  if (compat_bin.empty()) return Fail("create compat bin dir: PostgreSQL major version not known");
  if (Status st = MkdirAll(compat_bin, 0755); !st) return Fail(Wrap(st.error(), "create compat bin dir"));

  const std::string src_bin = Join(pg_home, "bin");
  Result<std::vector<std::string>> names = ReadDirNames(src_bin);
  if (!names) return Fail(Wrap(names.error(), "read PG bin dir"));
  for (const std::string& name : *names) {
    const std::string src = Join(src_bin, name);
    const std::string dst = Join(compat_bin, name);
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::lstat(dst.c_str(), &st) == 0) continue;  // an existing entry stays as it is
    if (::link(src.c_str(), dst.c_str()) == 0) continue;
    // Linking fails across file systems and for files of other users
    // (protected hard links); a copy serves as well.
    Result<std::string> data = ReadFileWhole(src);
    if (!data) return Fail(Wrap(data.error(), "read binary " + name));
    struct stat src_st {};
    if (::stat(src.c_str(), &src_st) != 0) {
      return Fail(Wrap(OsError("stat", src, errno), "copy binary " + name));
    }
    // Atomic, so an interrupted copy never leaves a truncated program that
    // later runs would keep.
    if (Status w = afs::WriteFileAtomic(dst, *data, src_st.st_mode & 07777); !w) {
      return Fail(Wrap(w.error(), "copy binary " + name));
    }
  }

  const std::string versioned = "postgresql/" + std::to_string(pg_major);
  const std::pair<std::string, std::string> links[] = {
      {Join(CompatDir(), "lib/" + versioned + "/lib"), LibDir()},
      {Join(CompatDir(), "share/" + versioned), ShareDir()},
  };
  for (const auto& [link, target] : links) {
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      Result<std::string> current = ReadLink(link);
      if (current && CleanPath(*current) == CleanPath(target)) continue;
      (void)::unlink(link.c_str());  // a failure shows up in symlink() below
    }
    std::string parent = link.substr(0, link.rfind('/'));
    if (Status m = MkdirAll(parent, 0755); !m) {
      return Fail(Wrap(m.error(), "create compat dir " + parent));
    }
    if (::symlink(target.c_str(), link.c_str()) != 0) {
      if (errno == EEXIST) continue;  // a file or directory stands there: left alone
      return Fail(Wrap(OsError("symlink", target + " " + link, errno),
                       "create compat symlink " + link + " → " + target));
    }
  }
  return OkStatus();
}

Status PGConfig::ValidateExtensions() const {
  const std::string control = Join(ShareDir(), "extension/vector.control");
  struct stat st {};
  if (::stat(control.c_str(), &st) != 0) {
    return Fail(Wrap(OsError("stat", control, errno), "pgvector extension missing"));
  }
  return OkStatus();
}

uint64_t EffectiveCacheSizeMB(uint64_t memory_bytes) {
  if (memory_bytes == 0) return 512;
  return std::clamp<uint64_t>(memory_bytes / (4ull << 20), 128, 2048);
}

std::string RenderPostgresqlConf(const PGConfig& cfg, uint64_t memory_bytes) {
  std::ostringstream o;
  o << "# PostgreSQL configuration — managed by Ostrel I/O\n"
       "# Do not edit manually; regenerated on every startup.\n"
       "\n"
       "# === Networking ===\n"
       "listen_addresses = 'localhost'\n"
       "port = "
    << cfg.port
    << "\n"
       "unix_socket_directories = "
    << ConfQuote(cfg.socket_dir)
    << "\n"
       "unix_socket_permissions = 0700\n"
       "\n"
       "# === Performance (tuned for macOS desktop with NVMe SSD) ===\n"
       "shared_buffers = 128MB\n"
       "max_connections = 20\n"
       "work_mem = 4MB\n"
       "maintenance_work_mem = 64MB\n"
       "effective_cache_size = "
    << EffectiveCacheSizeMB(memory_bytes)
    << "MB\n"
       "random_page_cost = 1.1\n"
       "effective_io_concurrency = 200\n"
       "\n"
       "# === WAL & Durability ===\n"
       "wal_level = minimal\n"
       "max_wal_senders = 0\n"
       "max_wal_size = 256MB\n"
       "min_wal_size = 32MB\n"
       "\n"
       "# === Connection Safety ===\n"
       "idle_in_transaction_session_timeout = 60s\n"
       "\n"
       "# === Logging ===\n"
       "log_destination = 'csvlog'\n"
       "logging_collector = on\n"
       "log_directory = 'pg_log'\n"
       "log_filename = 'postgresql-%a.log'\n"
       "log_min_messages = warning\n"
       "log_min_duration_statement = 1000\n"
       "log_statement = 'ddl'\n"
       "log_connections = on\n"
       "log_disconnections = on\n"
       "log_rotation_age = 1d\n"
       "log_rotation_size = 10MB\n"
       "log_truncate_on_rotation = on\n"
       "\n"
       "# === Extensions ===\n"
       "shared_preload_libraries = ''\n"
       "# dynamic_library_path overrides the compiled-in library search path, so that\n"
       "# PostgreSQL finds extension modules (plpgsql, uuid-ossp, vector) in the\n"
       "# installation's lib directory instead of the path it was built with.\n"
       "dynamic_library_path = "
    << ConfQuote(cfg.LibDir())
    << "\n"
       "\n"
       "# === Autovacuum (lighter for desktop) ===\n"
       "autovacuum_naptime = 5min\n"
       "autovacuum_vacuum_scale_factor = 0.1\n"
       "\n"
       "# === Locale ===\n"
       "lc_messages = 'C'\n";
  return o.str();
}

std::string RenderPGHBAConf() {
  return "# pg_hba.conf — managed by Ostrel I/O\n"
         "# Do not edit manually; regenerated on every startup.\n"
         "\n"
         "# TYPE  DATABASE  USER  ADDRESS         METHOD\n"
         "\n"
         "# Unix domain socket — filesystem permissions (0700 dir) are the security boundary\n"
         "local   all       all                   trust\n"
         "\n"
         "# TCP localhost — password required (SCRAM challenge-response)\n"
         "host    all       all   127.0.0.1/32    scram-sha-256\n"
         "host    all       all   ::1/128         scram-sha-256\n"
         "\n"
         "# Reject everything else\n"
         "host    all       all   0.0.0.0/0       reject\n"
         "host    all       all   ::/0            reject\n";
}

Status PGConfig::WritePostgresqlConf(uint64_t memory_bytes) const {
  return afs::WriteFileAtomic(Join(data_dir, "postgresql.conf"),
                              RenderPostgresqlConf(*this, memory_bytes), 0600);
}

Status PGConfig::WritePGHBAConf() const {
  return afs::WriteFileAtomic(Join(data_dir, "pg_hba.conf"), RenderPGHBAConf(), 0600);
}

Result<PGConfig> NewPGConfigFromEnv() {
  return NewPGConfigFromLookup([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

Result<PGConfig> NewPGConfigFromLookup(const EnvLookup& lookup) {
  auto get = [&](std::string_view name) {
    std::optional<std::string> v = lookup(name);
    return v ? *v : std::string();
  };
  const std::string pg_home = get("OSTREL_IO_PG_HOME");
  if (pg_home.empty()) return Fail("OSTREL_IO_PG_HOME is not set");
  struct stat st {};
  if (::stat(pg_home.c_str(), &st) != 0) {
    return Fail(Wrap(OsError("stat", pg_home, errno), "OSTREL_IO_PG_HOME " + Quote(pg_home)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail("OSTREL_IO_PG_HOME " + Quote(pg_home) + " is not a directory");

  // The same resolution as the file tools' path policy, which must refuse
  // this directory.
  const std::string base = afs::ManagedPgBaseDir(lookup);
  if (base.empty()) return Fail("cannot determine home directory: $HOME is not defined");

  if (pg_home.front() != '/') return Fail("OSTREL_IO_PG_HOME must be an absolute path: " + Quote(pg_home));
  if (base.empty() || base.front() != '/') {
    return Fail("data directory must be an absolute path: " + Quote(base));
  }

  PGConfig cfg;
  cfg.pg_home = CleanPath(pg_home);
  cfg.data_dir = Join(base, "data");
  cfg.backup_dir = Join(base, "backups");
  cfg.log_dir = Join(base, "log");
  cfg.socket_dir = SocketDirFor(lookup, cfg.BaseDir());
  cfg.port = kDefaultPort;
  cfg.user = std::string(kDefaultUser);
  cfg.database = std::string(kDefaultDatabase);
  return cfg;
}

std::string SocketDirFor(const EnvLookup& lookup, const std::string& base) {
  // The runtime directory is the user's own by definition, but it is only
  // trusted when it looks so: another user's, or one others may write to,
  // could be prepared by them.
  if (std::optional<std::string> runtime = lookup("XDG_RUNTIME_DIR"); runtime && runtime->starts_with('/')) {
    struct stat st {};
    if (::stat(runtime->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & 077) == 0) {
      return Join(CleanPath(*runtime), std::string(kSocketDirName));
    }
  }
  return Join(base, std::string(kBaseSocketDirName));
}

Status EnsureSocketDir(const std::string& dir) {
  if (dir.empty()) return Fail("socket directory path must not be empty");
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return Fail(Wrap(OsError("stat", dir, err), "stat socket directory " + dir));
    if (Status m = MkdirAll(dir, 0700); !m) return Fail(Wrap(m.error(), "create socket directory " + dir));
    return OkStatus();
  }
  if (!S_ISDIR(st.st_mode)) return Fail("socket path " + dir + " exists but is not a directory");
  return ValidateSocketDir(dir);
}

Status ValidateSocketDir(const std::string& dir) {
  if (dir.empty()) return Fail("socket directory path must not be empty");
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return Fail(Wrap(OsError("lstat", dir, errno), "lstat socket directory " + dir));
  }
  if (S_ISLNK(st.st_mode)) {
    return Fail("socket directory " + dir + " is a symlink (security risk); remove it and retry");
  }
  if (::stat(dir.c_str(), &st) != 0) {
    return Fail(Wrap(OsError("stat", dir, errno), "stat socket directory " + dir));
  }
  const mode_t perm = st.st_mode & 0777;
  if (perm != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(perm));
    return Fail(Wrap(OsError("chmod", dir, errno),
                     "socket directory " + dir + " has mode " + mode + " (need 0700) and chmod failed"));
  }
  if (st.st_uid != ::getuid()) {
    return Fail("socket directory " + dir + " is owned by UID " + std::to_string(st.st_uid) +
                ", but current user is UID " + std::to_string(::getuid()) + " (another user's instance?)");
  }
  return OkStatus();
}

Status ValidateSocketPathLength(const std::string& dir, int port) {
  const std::string path = dir + "/.s.PGSQL." + std::to_string(port);
  if (path.size() > kMaxSocketPathLength) {
    return Fail("socket path " + Quote(path) + " is " + std::to_string(path.size()) +
                " bytes, exceeds macOS limit of " + std::to_string(kMaxSocketPathLength) +
                "; use a shorter directory");
  }
  return OkStatus();
}

bool IsPortAvailable(int port) {
  if (port < 1 || port > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // as Go's listeners do
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

Result<int> FindAvailablePort(int preferred, int last) {
  const int first = preferred >= 1 && preferred <= 65535 ? preferred : kDefaultPort;
  for (int port = first; port <= last && port <= 65535; ++port) {
    if (IsPortAvailable(port)) return port;
  }
  return Fail("no available port in range " + std::to_string(first) + "-" + std::to_string(last) +
              " (all occupied)");
}

PortHolder IdentifyPortHolder(int port) {
  std::vector<uint64_t> inodes = procfs::ListeningSocketInodes(port);
  for (uint64_t inode : inodes) {
    int pid = procfs::SocketOwner(inode);
    if (pid > 0) return PortHolder{pid, procfs::ProcessName(pid).value_or("")};
  }
  return PortHolder{};
}

uint64_t GetSystemRAM() { return procfs::MemTotalBytes(); }

}  // namespace ostrel::db::pgmanager
