#pragma once

// The static side of the server's own PostgreSQL instance: where it lives on
// disk, the configuration files written before every start, the checks on the
// Unix-socket directory, the choice of a free TCP port and the connection
// parameters by which the server reaches the instance.
//
// The programs come from a PostgreSQL home (OSTREL_IO_PG_HOME) holding bin/,
// lib/ and share/. Under <base>/compat a copy of the installation layout the
// programs were built for (Debian's lib/postgresql/<major>/bin beside
// share/postgresql/<major>) lets programs started from there find their share
// and library directories at the relative places they expect, even when the
// home is a relocated copy.
//
// The functions here hold no state and take no locks. A PGConfig is a plain
// value; the manager guards its copy.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/runtime/error.h"

namespace ostrel::db::pgmanager {

inline constexpr int kDefaultPort = 5434;
// The highest port the port search tries.
inline constexpr int kPortRangeEnd = 5500;
// The socket directory's name below $XDG_RUNTIME_DIR, and the directory
// below <base> used when there is no usable runtime directory.
inline constexpr std::string_view kSocketDirName = "io.ostrel.pg";
inline constexpr std::string_view kBaseSocketDirName = "run";
// The socket directory installations made before the per-user directory
// used. Shared by every user of the machine, so only kept where the state of
// an existing installation names it.
inline constexpr std::string_view kLegacySocketDir = "/tmp/io.ostrel.pg";
inline constexpr std::string_view kDefaultUser = "ostrel";
inline constexpr std::string_view kDefaultDatabase = "ostrel_io";
// Longest socket path accepted, in bytes.
inline constexpr size_t kMaxSocketPathLength = 103;

// The programs a PostgreSQL home must hold in bin/, in the order they are
// reported when missing.
inline constexpr std::array<std::string_view, 11> kRequiredBinaries = {
    "postgres",   "pg_ctl",     "initdb",          "pg_isready",   "pg_dump", "pg_restore",
    "pg_upgrade", "pg_resetwal", "pg_controldata", "pg_checksums", "psql"};

// How the server connects to the instance.
struct ConnectParams {
  std::string host;
  int port = 0;
  std::string database;
  std::string user;
  std::string password;
  std::string ssl_mode;

  // {"host","port","database","user","password","sslmode"}; port left out
  // when 0, password and sslmode when empty.
  nlohmann::ordered_json ToJSON() const;
  bool operator==(const ConnectParams&) const = default;
};

// The managed instance's layout.
struct PGConfig {
  std::string pg_home;     // the installation: bin/, lib/, share/
  std::string data_dir;    // the cluster; its parent is <base>
  std::string backup_dir;  // created empty at the first initialisation
  std::string log_dir;     // startup.log of pg_ctl start
  std::string socket_dir;  // the Unix socket's directory
  int port = kDefaultPort;  // also the number in the socket file's name
  std::string user = std::string(kDefaultUser);          // the bootstrap superuser
  std::string database = std::string(kDefaultDatabase);  // the application database
  // The major version of the programs, read from `pg_ctl --version` during
  // initialisation; it names the compat tree's directories. 0: not known yet.
  int pg_major = 0;

  // The parent directory of data_dir.
  std::string BaseDir() const;
  // <pg_home>/bin/<name>, <pg_home>/lib, <pg_home>/share.
  std::string BinPath(std::string_view name) const;
  std::string LibDir() const;
  std::string ShareDir() const;
  // <base>/compat.
  std::string CompatDir() const;
  // <base>/compat/lib/postgresql/<pg_major>/bin; empty while pg_major is 0.
  std::string CompatBinDir() const;
  // The program in the compat tree when it exists there, else BinPath(name).
  std::string CompatBinPath(std::string_view name) const;
  // <socket_dir>/.s.PGSQL.<port>.
  std::string SocketPath() const;

  // The eleven programs exist in <pg_home>/bin and are executable. Missing
  // programs are reported before, and instead of, non-executable ones.
  [[nodiscard]] Status ValidateBinaries() const;
  // Builds or completes the compat tree (idempotent): a hard link (or, when
  // linking fails, a copy) of every file of <pg_home>/bin, and symbolic links
  // to <pg_home>/lib and <pg_home>/share. Existing program entries stay
  // untouched; links pointing elsewhere are replaced; a non-link standing in
  // a link's place stays. Requires: pg_major > 0.
  [[nodiscard]] Status EnsureCompatDir() const;
  // <pg_home>/share/extension/vector.control exists.
  [[nodiscard]] Status ValidateExtensions() const;
  // Replace <data_dir>/postgresql.conf and <data_dir>/pg_hba.conf whole
  // (mode 0600). `memory_bytes` (0: unknown) sizes effective_cache_size.
  [[nodiscard]] Status WritePostgresqlConf(uint64_t memory_bytes) const;
  [[nodiscard]] Status WritePGHBAConf() const;
};

// The texts those two methods write.
std::string RenderPostgresqlConf(const PGConfig& cfg, uint64_t memory_bytes);
std::string RenderPGHBAConf();
// effective_cache_size in MiB: 512 for unknown memory, else a quarter of the
// memory in MiB clamped to 128..2048.
uint64_t EffectiveCacheSizeMB(uint64_t memory_bytes);

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The configuration named by the environment: OSTREL_IO_PG_HOME (required,
// an absolute path to a directory) and <base> = OSTREL_IO_PG_DATA_DIR, else
// <home>/postgres with <home> = OSTREL_IO_HOME, else the desktop
// application's data directory ($XDG_DATA_HOME, else ~/.local/share, then
// io.ostrel.desktop). The socket directory is one only the running user can
// own: $XDG_RUNTIME_DIR/io.ostrel.pg when $XDG_RUNTIME_DIR is an absolute
// directory of this user with mode 0700 (SocketDirFor), else <base>/run.
// Nothing is created on disk.
[[nodiscard]] Result<PGConfig> NewPGConfigFromEnv();
[[nodiscard]] Result<PGConfig> NewPGConfigFromLookup(const EnvLookup& lookup);

// The socket directory for the base directory `base` and the environment
// `lookup`, as described above.
std::string SocketDirFor(const EnvLookup& lookup, const std::string& base);

// Creates the socket directory (mode 0700, with parents) when it does not
// exist; validates an existing one with ValidateSocketDir.
[[nodiscard]] Status EnsureSocketDir(const std::string& dir);
// Not a symbolic link, mode 0700 (set when it is not), owned by this
// process's real user.
[[nodiscard]] Status ValidateSocketDir(const std::string& dir);
// "<dir>/.s.PGSQL.<port>" is at most kMaxSocketPathLength bytes.
[[nodiscard]] Status ValidateSocketPathLength(const std::string& dir, int port);

// The first port from `preferred` (kDefaultPort when outside 1..65535) up to
// and including `last` on which IsPortAvailable holds.
[[nodiscard]] Result<int> FindAvailablePort(int preferred, int last = kPortRangeEnd);
// A TCP listener on 127.0.0.1:<port> could be opened (and was closed again).
bool IsPortAvailable(int port);

// The process listening on a TCP port.
struct PortHolder {
  int pid = 0;       // 0 when it cannot be found
  std::string name;  // its command name; empty when it cannot be found
  bool operator==(const PortHolder&) const = default;
};
// Found through /proc: the listening socket's inode in /proc/net/tcp and
// /proc/net/tcp6, then the process holding a descriptor for that inode
// (only processes whose descriptors this user may read are seen). Never
// fails.
PortHolder IdentifyPortHolder(int port);

// The machine's physical memory in bytes (/proc/meminfo); 0 when unknown.
uint64_t GetSystemRAM();

// Go's filepath.Clean: duplicate and trailing separators, "." and ".."
// resolved lexically; "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace ostrel::db::pgmanager
