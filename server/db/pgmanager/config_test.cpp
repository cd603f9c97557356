#include "server/db/pgmanager/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/db/pgmanager/test_support.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::db::pgmanager {
namespace {

namespace fs = std::filesystem;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::IsOkAndHolds;
using ::ostrel::testing::TempDir;
using ::testing::HasSubstr;

std::string ErrorText(const Status& st) { return st ? "" : st.error().message(); }
template <typename T>
std::string ErrorText(const Result<T>& r) {
  return r ? "" : r.error().message();
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(NewPGConfigFromEnvTest, BuildsLayoutAndRejectsBadPaths) {
  TempDir tmp;
  const std::string home = tmp.path().string();
  fs::create_directories(tmp.Path("pg"));
  tmp.WriteFile("file", "x");
  const std::string pg = tmp.Path("pg").string();

  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want_error;  // empty: success
    std::string want_data_dir;
  };
  const Case cases[] = {
      {"home unset", {}, "OSTREL_IO_PG_HOME is not set", ""},
      {"home empty", {{"OSTREL_IO_PG_HOME", ""}}, "OSTREL_IO_PG_HOME is not set", ""},
      {"home missing",
       {{"OSTREL_IO_PG_HOME", home + "/nope"}},
       "OSTREL_IO_PG_HOME \"" + home + "/nope\": stat " + home + "/nope: no such file or directory",
       ""},
      {"home is a file",
       {{"OSTREL_IO_PG_HOME", home + "/file"}},
       "OSTREL_IO_PG_HOME \"" + home + "/file\" is not a directory",
       ""},
      {"explicit data dir",
       {{"OSTREL_IO_PG_HOME", pg}, {"OSTREL_IO_PG_DATA_DIR", "/x//pg/"}},
       "",
       "/x/pg/data"},
      {"server home", {{"OSTREL_IO_PG_HOME", pg}, {"OSTREL_IO_HOME", "/h"}}, "", "/h/postgres/data"},
      {"relative server home",
       {{"OSTREL_IO_PG_HOME", pg}, {"OSTREL_IO_HOME", "rel"}},
       "data directory must be an absolute path: \"rel/postgres\"",
       ""},
      {"user data home",
       {{"OSTREL_IO_PG_HOME", pg}, {"HOME", "/home/u"}},
       "",
       "/home/u/.local/share/io.ostrel.desktop/postgres/data"},
      {"xdg data home",
       {{"OSTREL_IO_PG_HOME", pg}, {"HOME", "/home/u"}, {"XDG_DATA_HOME", "/xdg"}},
       "",
       "/xdg/io.ostrel.desktop/postgres/data"},
      {"no user home",
       {{"OSTREL_IO_PG_HOME", pg}},
       "cannot determine home directory: $HOME is not defined",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PGConfig> cfg = NewPGConfigFromLookup([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    if (!c.want_error.empty()) {
      EXPECT_EQ(ErrorText(cfg), c.want_error);
      continue;
    }
    ASSERT_THAT(cfg, IsOk());
    EXPECT_EQ(cfg->data_dir, c.want_data_dir);
    EXPECT_EQ(cfg->pg_home, pg);
    // No runtime directory: the socket's directory lies beside the data.
    EXPECT_EQ(cfg->socket_dir, cfg->BaseDir() + "/run");
    EXPECT_EQ(cfg->port, 5434);
    EXPECT_EQ(cfg->user, "ostrel");
    EXPECT_EQ(cfg->database, "ostrel_io");
  }
}

TEST(SocketDirForTest, TakesOnlyARuntimeDirectoryThatIsTheUsersAlone) {
  TempDir tmp;
  const std::string own = tmp.Path("own").string();
  const std::string open = tmp.Path("open").string();
  fs::create_directories(own);
  fs::create_directories(open);
  ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  tmp.WriteFile("file", "x");
  const std::string base = "/b/postgres";
  struct Case {
    std::string name;
    std::optional<std::string> runtime;
    std::string want;
  };
  const Case cases[] = {
      {"the user's own", own, own + "/io.ostrel.pg"},
      {"written to by others", open, base + "/run"},
      {"unset", std::nullopt, base + "/run"},
      {"relative", "run/user", base + "/run"},
      {"missing", tmp.Path("nope").string(), base + "/run"},
      {"a file", tmp.Path("file").string(), base + "/run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = SocketDirFor(
        [&](std::string_view name) -> std::optional<std::string> {
          return name == "XDG_RUNTIME_DIR" ? c.runtime : std::nullopt;
        },
        base);
    EXPECT_EQ(dir, c.want);
  }
  // Another user's runtime directory is not taken either (as root, a
  // directory handed to somebody else shows it).
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    EXPECT_EQ(SocketDirFor([&](std::string_view) -> std::optional<std::string> { return own; }, base),
              base + "/run");
  }
}

TEST(NewPGConfigFromEnvTest, RelativeHomeThatExistsIsRefused) {
  TempDir tmp;
  fs::create_directories(tmp.Path("pg"));
  const fs::path old = fs::current_path();
  fs::current_path(tmp.path());
  Result<PGConfig> cfg = NewPGConfigFromLookup([](std::string_view name) -> std::optional<std::string> {
    if (name == "OSTREL_IO_PG_HOME") return "pg";
    if (name == "OSTREL_IO_PG_DATA_DIR") return "/x/pg";
    return std::nullopt;
  });
  fs::current_path(old);
  EXPECT_EQ(ErrorText(cfg), "OSTREL_IO_PG_HOME must be an absolute path: \"pg\"");
}

TEST(PGConfigTest, LayoutBelowTheBaseDirectory) {
  PGConfig cfg;
  cfg.pg_home = "/opt/pg";
  cfg.data_dir = "/x/pg/data";
  cfg.pg_major = 17;
  EXPECT_EQ(cfg.BaseDir(), "/x/pg");
  EXPECT_EQ(cfg.BinPath("initdb"), "/opt/pg/bin/initdb");
  EXPECT_EQ(cfg.LibDir(), "/opt/pg/lib");
  EXPECT_EQ(cfg.ShareDir(), "/opt/pg/share");
  EXPECT_EQ(cfg.CompatBinDir(), "/x/pg/compat/lib/postgresql/17/bin");
  // Nothing in the compat tree yet: the home's own program.
  EXPECT_EQ(cfg.CompatBinPath("initdb"), "/opt/pg/bin/initdb");
}

TEST(EffectiveCacheSizeTest, QuarterOfMemoryWithinBounds) {
  struct Case {
    uint64_t bytes, want;
  };
  for (Case c : {Case{16ull << 30, 2048}, Case{8ull << 30, 2048}, Case{4ull << 30, 1024},
                 Case{1ull << 30, 256}, Case{300ull << 20, 128}, Case{256ull << 20, 128}, Case{0, 512}}) {
    EXPECT_EQ(EffectiveCacheSizeMB(c.bytes), c.want) << c.bytes;
  }
}

TEST(ConfigFilesTest, PostgresqlConfIsExact) {
  PGConfig cfg;
  cfg.pg_home = "/opt/pg";
  cfg.socket_dir = "/tmp/io.ostrel.pg";
  cfg.port = 5435;
  const std::string want =
      "# PostgreSQL configuration — managed by Ostrel I/O\n"
      "# Do not edit manually; regenerated on every startup.\n"
      "\n"
      "# === Networking ===\n"
      "listen_addresses = 'localhost'\n"
      "port = 5435\n"
      "unix_socket_directories = '/tmp/io.ostrel.pg'\n"
      "unix_socket_permissions = 0700\n"
      "\n"
      "# === Performance (tuned for macOS desktop with NVMe SSD) ===\n"
      "shared_buffers = 128MB\n"
      "max_connections = 20\n"
      "work_mem = 4MB\n"
      "maintenance_work_mem = 64MB\n"
      "effective_cache_size = 1024MB\n"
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
      "dynamic_library_path = '/opt/pg/lib'\n"
      "\n"
      "# === Autovacuum (lighter for desktop) ===\n"
      "autovacuum_naptime = 5min\n"
      "autovacuum_vacuum_scale_factor = 0.1\n"
      "\n"
      "# === Locale ===\n"
      "lc_messages = 'C'\n";
  EXPECT_EQ(RenderPostgresqlConf(cfg, 4ull << 30), want);

  // A quote in a path is doubled, so the file still parses.
  cfg.pg_home = "/home/o'brien/pg";
  EXPECT_THAT(RenderPostgresqlConf(cfg, 0), HasSubstr("dynamic_library_path = '/home/o''brien/pg/lib'\n"));
}

TEST(ConfigFilesTest, WritesReplaceFilesWholeWithPrivateMode) {
  TempDir tmp;
  PGConfig cfg;
  cfg.pg_home = "/opt/pg";
  cfg.data_dir = tmp.path().string();
  cfg.socket_dir = "/tmp/s";
  tmp.WriteFile("postgresql.conf", "edited by hand\nport = 1\n");
  ASSERT_THAT(cfg.WritePostgresqlConf(0), IsOk());
  ASSERT_THAT(cfg.WritePGHBAConf(), IsOk());
  EXPECT_EQ(tmp.ReadFile("postgresql.conf"), RenderPostgresqlConf(cfg, 0));
  EXPECT_EQ(tmp.ReadFile("pg_hba.conf"),
            "# pg_hba.conf — managed by Ostrel I/O\n"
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
            "host    all       all   ::/0            reject\n");
  EXPECT_EQ(ModeOf(tmp.Path("postgresql.conf")), 0600);
  EXPECT_EQ(ModeOf(tmp.Path("pg_hba.conf")), 0600);
}

TEST(SocketDirTest, CreatesMissingDirectoryPrivate) {
  TempDir tmp;
  const std::string dir = tmp.Path("a/b/sock").string();
  ASSERT_THAT(EnsureSocketDir(dir), IsOk());
  EXPECT_EQ(ModeOf(dir), 0700);
  EXPECT_EQ(ErrorText(EnsureSocketDir("")), "socket directory path must not be empty");
}

TEST(SocketDirTest, ChecksExistingDirectory) {
  TempDir tmp;
  const std::string dir = tmp.Path("sock").string();
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  ASSERT_THAT(EnsureSocketDir(dir), IsOk());
  EXPECT_EQ(ModeOf(dir), 0700) << "a too open directory is narrowed";

  const std::string file = tmp.WriteFile("file", "").string();
  EXPECT_EQ(ErrorText(EnsureSocketDir(file)), "socket path " + file + " exists but is not a directory");

  const std::string link = tmp.Path("link").string();
  fs::create_directory_symlink(dir, link);
  EXPECT_EQ(ErrorText(EnsureSocketDir(link)),
            "socket directory " + link + " is a symlink (security risk); remove it and retry");
}

TEST(SocketDirTest, PathLengthLimit) {
  EXPECT_THAT(ValidateSocketPathLength("/tmp/io.ostrel.pg", 5434), IsOk());
  // 91 bytes of directory + "/.s.PGSQL.5434" (14) = 105 > 103.
  const std::string dir = "/" + std::string(90, 'd');
  const std::string path = dir + "/.s.PGSQL.5434";
  EXPECT_EQ(ErrorText(ValidateSocketPathLength(dir, 5434)),
            "socket path \"" + path + "\" is 105 bytes, exceeds macOS limit of 103; use a shorter directory");
  EXPECT_THAT(ValidateSocketPathLength("/" + std::string(88, 'd'), 5434), IsOk()) << "103 bytes pass";
}

// A PostgreSQL home with the given programs (scripts that print their name).
void MakeHome(const TempDir& tmp, const std::vector<std::string>& programs, mode_t mode = 0755) {
  for (const std::string& p : programs) {
    fs::path path = tmp.WriteFile("home/bin/" + p, "#!/bin/sh\necho " + p + "\n");
    ::chmod(path.c_str(), mode);
  }
  fs::create_directories(tmp.Path("home/lib"));
  fs::create_directories(tmp.Path("home/share/extension"));
}

TEST(ValidateBinariesTest, ReportsMissingBeforeNotExecutable) {
  TempDir tmp;
  std::vector<std::string> all(kRequiredBinaries.begin(), kRequiredBinaries.end());
  MakeHome(tmp, all);
  PGConfig cfg;
  cfg.pg_home = tmp.Path("home").string();
  const std::string bin = cfg.pg_home + "/bin";
  EXPECT_THAT(cfg.ValidateBinaries(), IsOk());

  ::chmod((bin + "/psql").c_str(), 0644);
  EXPECT_EQ(ErrorText(cfg.ValidateBinaries()), "binaries not executable in " + bin + ": psql");

  fs::remove(bin + "/pg_ctl");
  fs::remove(bin + "/pg_resetwal");
  EXPECT_EQ(ErrorText(cfg.ValidateBinaries()),
            "missing required binaries in " + bin + ": pg_ctl, pg_resetwal");

  cfg.pg_home = tmp.Path("nowhere").string();
  EXPECT_THAT(ErrorText(cfg.ValidateBinaries()), HasSubstr("bin directory \"" + cfg.pg_home + "/bin\": "));
}

TEST(EnsureCompatDirTest, LinksProgramsAndDirectories) {
  TempDir tmp;
  MakeHome(tmp, {"postgres", "pg_ctl"});
  fs::create_directories(tmp.Path("home/bin/subdir"));
  PGConfig cfg;
  cfg.pg_home = tmp.Path("home").string();
  cfg.data_dir = tmp.Path("base/data").string();
  cfg.pg_major = 17;
  ASSERT_THAT(cfg.EnsureCompatDir(), IsOk());

  const fs::path compat = tmp.Path("base/compat");
  EXPECT_EQ(tmp.ReadFile("base/compat/lib/postgresql/17/bin/pg_ctl"), "#!/bin/sh\necho pg_ctl\n");
  EXPECT_EQ(ModeOf(compat / "lib/postgresql/17/bin/pg_ctl"), 0755);
  EXPECT_FALSE(fs::exists(compat / "lib/postgresql/17/bin/subdir")) << "directories are not copied";
  EXPECT_EQ(fs::read_symlink(compat / "lib/postgresql/17/lib"), cfg.pg_home + "/lib");
  EXPECT_EQ(fs::read_symlink(compat / "share/postgresql/17"), cfg.pg_home + "/share");
  EXPECT_EQ(cfg.CompatBinPath("pg_ctl"), (compat / "lib/postgresql/17/bin/pg_ctl").string());

  // Idempotent; an existing program stays as it is, a link pointing
  // elsewhere is replaced, a real directory in a link's place stays.
  tmp.WriteFile("base/compat/lib/postgresql/17/bin/pg_ctl", "kept");
  fs::remove(compat / "share/postgresql/17");
  fs::create_directory_symlink("/elsewhere", compat / "share/postgresql/17");
  fs::remove(compat / "lib/postgresql/17/lib");
  fs::create_directories(compat / "lib/postgresql/17/lib");
  ASSERT_THAT(cfg.EnsureCompatDir(), IsOk());
  EXPECT_EQ(tmp.ReadFile("base/compat/lib/postgresql/17/bin/pg_ctl"), "kept");
  EXPECT_EQ(fs::read_symlink(compat / "share/postgresql/17"), cfg.pg_home + "/share");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(compat / "lib/postgresql/17/lib")));
}

TEST(ValidateExtensionsTest, NeedsVectorControlFile) {
  TempDir tmp;
  MakeHome(tmp, {});
  PGConfig cfg;
  cfg.pg_home = tmp.Path("home").string();
  EXPECT_THAT(ErrorText(cfg.ValidateExtensions()), HasSubstr("pgvector extension missing: "));
  tmp.WriteFile("home/share/extension/vector.control", "");
  EXPECT_THAT(cfg.ValidateExtensions(), IsOk());
}

TEST(PortTest, BusyPortMovesToNextFree) {
  LoopbackListener held;
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(IsPortAvailable(held.port()));
  Result<int> port = FindAvailablePort(held.port(), held.port() + 50);
  ASSERT_THAT(port, IsOk());
  EXPECT_GT(*port, held.port());
  EXPECT_TRUE(IsPortAvailable(*port));
}

TEST(PortTest, AllBusyOrBeyondTheRange) {
  LoopbackListener held;
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(ErrorText(FindAvailablePort(held.port(), held.port())),
            "no available port in range " + std::to_string(held.port()) + "-" + std::to_string(held.port()) +
                " (all occupied)");
  EXPECT_EQ(ErrorText(FindAvailablePort(5501)), "no available port in range 5501-5500 (all occupied)");
}

TEST(PortTest, IdentifiesHolderOnBothAddressFamilies) {
  const PortHolder self{static_cast<int>(::getpid()), SelfName()};
  LoopbackListener v4(AF_INET);
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(IdentifyPortHolder(v4.port()), self);

  LoopbackListener v6(AF_INET6);
  if (v6.ok()) EXPECT_EQ(IdentifyPortHolder(v6.port()), self);

  int free_port = 0;
  {
    LoopbackListener gone;
    free_port = gone.port();
  }
  EXPECT_EQ(IdentifyPortHolder(free_port), PortHolder{});
}

TEST(SystemRAMTest, ReadsMemTotal) { EXPECT_GT(GetSystemRAM(), 1ull << 20); }

TEST(ConnectParamsTest, JSONLeavesOutEmptyFields) {
  ConnectParams p{"/tmp/io.ostrel.pg", 5434, "ostrel_io", "ostrel", "", "disable"};
  EXPECT_EQ(p.ToJSON().dump(),
            R"({"host":"/tmp/io.ostrel.pg","port":5434,"database":"ostrel_io","user":"ostrel","sslmode":"disable"})");
  EXPECT_EQ(ConnectParams{}.ToJSON().dump(), R"({"host":"","database":"","user":""})");
}

}  // namespace
}  // namespace ostrel::db::pgmanager
