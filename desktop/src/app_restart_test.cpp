// The desktop program killed with SIGKILL while its server and the server's
// own PostgreSQL run: the server sees its launcher gone and shuts down like
// on SIGTERM, taking its database along, so nothing is left without a
// supervisor. The next start on the same data directory starts a server of
// its own, brings the managed database back and comes back to ready; SIGHUP
// (the terminal it was started from closing) then ends it like SIGTERM, with
// status 0, leaving no server and no postmaster of that data directory.
//
// The program runs with a session bus and an unlocked gnome-keyring of its
// own, kept across both starts (the configuration key in the keyring must be
// the same for both). PostgreSQL refuses to run as root: as root the bus,
// the keyring and the program run as an unprivileged user
// (testing::PgRunUser) through setpriv, with the test's directory and a copy
// of the virtual display's cookie handed to that user.
//
// The same session also runs the installed package: `cmake --install` into
// a temporary prefix, the desktop started through bin/ostrel_io_desktop
// runs the server installed beside it on the PostgreSQL programs installed
// in its resources and comes to ready, and an "ostrel:" link opened with
// xdg-open, which finds the handler through the registration the install
// made, reaches the running program.

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/src/sidecar/port.h"
#include "lib/runtime/context.h"
#include "lib/runtime/process.h"
#include "testing/eventually.h"
#include "testing/pg_user.h"
#include "testing/temp_dir.h"

namespace ostrel::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One entry of the process table.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  std::string comm;
  std::string cmdline;  // arguments joined by spaces
  std::string environ;  // entries joined by NULs
};

// The /proc files go through the orphan scan's reader: a process that exits
// while its files are read makes read() fail, which a stream would raise.
std::optional<ProcessEntry> read_process(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string stat = sidecar::read_proc_file(base + "/stat");
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessEntry e;
  e.pid = pid;
  e.comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  rest >> e.state >> e.ppid;
  e.cmdline = sidecar::read_proc_file(base + "/cmdline");
  for (char& c : e.cmdline) c = c == '\0' ? ' ' : c;
  e.environ = sidecar::read_proc_file(base + "/environ");
  return e;
}

// The processes that run now; a zombie has ended and is left out (pid 1
// here may never collect the orphans it inherits).
std::vector<ProcessEntry> running_processes() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::optional<ProcessEntry> e = read_process(static_cast<pid_t>(std::stol(name)));
    if (e && e->state != 'Z' && e->state != 'X') out.push_back(std::move(*e));
  }
  return out;
}

bool running(pid_t pid) {
  std::optional<ProcessEntry> e = read_process(pid);
  return e && e->state != 'Z' && e->state != 'X';
}

// Servers whose environment names the test's directory: the desktop gives
// its own data directory to the server it starts.
std::vector<ProcessEntry> servers_of(const fs::path& dir) {
  std::vector<ProcessEntry> out;
  for (ProcessEntry& e : running_processes()) {
    if (e.comm == "ostrel-server" && e.environ.find(dir.string()) != std::string::npos) out.push_back(std::move(e));
  }
  return out;
}

// Postmasters of a data directory under the test's directory (the other
// PostgreSQL processes retitle themselves and name no directory).
std::vector<ProcessEntry> postmasters_of(const fs::path& dir) {
  std::vector<ProcessEntry> out;
  for (ProcessEntry& e : running_processes()) {
    if (e.comm == "postgres" && e.cmdline.find(" -D " + dir.string()) != std::string::npos) out.push_back(std::move(e));
  }
  return out;
}

std::string describe(const std::vector<ProcessEntry>& list) {
  std::string out;
  for (const ProcessEntry& e : list) {
    out += std::to_string(e.pid) + " (parent " + std::to_string(e.ppid) + ") " + e.cmdline + "\n";
  }
  return out.empty() ? "none\n" : out;
}

// The messages of the program's hourly log files, one JSON record a line.
std::vector<std::string> app_log_messages(const fs::path& logs_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(logs_dir, ec)) {
    if (!entry.path().filename().string().starts_with("app.log")) continue;
    std::istringstream lines(slurp(entry.path()));
    for (std::string line; std::getline(lines, line);) {
      const nlohmann::json record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (record.is_discarded() || !record.contains("fields")) continue;
      const nlohmann::json& message = record["fields"]["message"];
      if (message.is_string()) out.push_back(message.get<std::string>());
    }
  }
  return out;
}

// Kills, when the test ends, whatever still runs of its directory (a server
// or postmaster an earlier failure left behind), so none outlives the test
// or holds its files.
class LeftoverReaper {
 public:
  explicit LeftoverReaper(fs::path dir) : dir_(std::move(dir)) {}
  LeftoverReaper(const LeftoverReaper&) = delete;
  LeftoverReaper& operator=(const LeftoverReaper&) = delete;
  ~LeftoverReaper() {
    for (const ProcessEntry& e : running_processes()) {
      if (e.pid == ::getpid()) continue;
      if (e.environ.find(dir_.string()) != std::string::npos || e.cmdline.find(dir_.string()) != std::string::npos) {
        (void)::kill(e.pid, SIGKILL);  // one that has just ended is gone anyway
      }
    }
  }

 private:
  fs::path dir_;
};

class DesktopRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path program_dir = fs::path(OSTREL_DESKTOP_PROGRAM).parent_path();
    if (!fs::exists(program_dir / "resources/postgres")) {
      if (const char* req = std::getenv("OSTREL_TEST_PG_REQUIRED"); req != nullptr && std::string(req) == "1") {
        FAIL() << "no PostgreSQL programs in " << program_dir / "resources/postgres";
      }
      GTEST_SKIP() << "no PostgreSQL programs in " << program_dir / "resources/postgres";
    }
    if (std::optional<passwd> user = testing::PgRunUser()) {
      user_ = *user;
      prefix_ = testing::RunAsPrefix(*user);
    } else if (::geteuid() == 0) {
      GTEST_SKIP() << "no unprivileged user to run PostgreSQL as";
    }

    for (const char* sub : {"data/io.ostrel.desktop", "home", "cache", "config", "keyring", "runtime"}) {
      fs::create_directories(dir_.Path(sub));
    }
    fs::permissions(dir_.Path("runtime"), fs::perms::owner_all, fs::perm_options::replace);
    // The user chose the built-in database on an earlier run.
    dir_.WriteFile("data/io.ostrel.desktop/pg_state.json", R"({"mode": "managed"})");

    env_ = Environ();
    SetEnv(env_, "HOME", dir_.Path("home").string());
    SetEnv(env_, "XDG_DATA_HOME", dir_.Path("data").string());
    SetEnv(env_, "XDG_CACHE_HOME", dir_.Path("cache").string());
    SetEnv(env_, "XDG_CONFIG_HOME", dir_.Path("config").string());
    SetEnv(env_, "XDG_RUNTIME_DIR", dir_.Path("runtime").string());
    SetEnv(env_, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.Path("bus").string());
    // The display's cookie, readable by whoever runs the program.
    if (const char* cookie = std::getenv("XAUTHORITY"); cookie != nullptr && fs::exists(cookie)) {
      fs::copy_file(cookie, dir_.Path("Xauthority"));
      SetEnv(env_, "XAUTHORITY", dir_.Path("Xauthority").string());
    }
    if (user_) {
      for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), user_->pw_uid, user_->pw_gid), 0) << entry.path();
      }
      ASSERT_EQ(::chown(dir_.path().c_str(), user_->pw_uid, user_->pw_gid), 0);
    }

    // The session bus, then the keyring unlocked by a test password; the
    // program's first key lookup must find the keyring there.
    Result<Process> bus = start({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 "--address=unix:path=" + dir_.Path("bus").string()});
    ASSERT_TRUE(bus.has_value()) << bus.error().message();
    bus_ = std::move(*bus);
    ASSERT_TRUE(testing::Eventually([&] { return fs::exists(dir_.Path("bus")); }, 20s)) << "the bus listens";
    std::vector<std::string> keyring_env = env_;
    SetEnv(keyring_env, "XDG_DATA_HOME", dir_.Path("keyring").string());
    Result<Process> keyring =
        start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, keyring_env, Stdio::kPipe);
    ASSERT_TRUE(keyring.has_value()) << keyring.error().message();
    keyring_ = std::move(*keyring);
    ASSERT_TRUE(WriteAll(keyring_->stdin_fd(), "test-password").has_value());
    keyring_->CloseStdin();
    ASSERT_TRUE(testing::Eventually([&] { return keyring_owned(); }, 30s)) << "the keyring joins the bus";
  }

  // `argv` run as the program's user.
  Result<Process> start(std::vector<std::string> argv, std::optional<std::vector<std::string>> env = std::nullopt,
                        Stdio in = Stdio::kNull) {
    ProcessOptions options;
    options.argv = prefix_;
    options.argv.insert(options.argv.end(), argv.begin(), argv.end());
    options.env = env ? *env : env_;
    options.stdin_mode = in;
    return Process::Start(Context::Background(), std::move(options));
  }

  bool keyring_owned() {
    ProcessOptions options;
    options.argv = prefix_;
    for (const char* a : {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                          "org.freedesktop.secrets"}) {
      options.argv.emplace_back(a);
    }
    options.env = env_;
    auto ctx = WithTimeout(Context::Background(), 10s);
    Result<RunOutput> out = RunProcess(ctx.first, options);
    return out && out->status.success() && out->out.find("true") != std::string::npos;
  }

  fs::path logs() const { return dir_.Path("data/io.ostrel.desktop/logs"); }
  std::string diagnostics() const {
    std::string app_log;
    for (const std::string& m : app_log_messages(logs())) app_log += m + "\n";
    std::string server_log = slurp(logs() / "server.log");
    if (server_log.size() > 8000) server_log = server_log.substr(server_log.size() - 8000);
    return "app log:\n" + app_log + "\nserver log (end):\n" + server_log + "\npostgres log (end):\n" + postgres_log();
  }
  // The managed cluster's own log, which says how far its shutdown got.
  std::string postgres_log() const {
    std::string out;
    std::error_code ec;
    for (const fs::directory_entry& e :
         fs::directory_iterator(dir_.Path("data/io.ostrel.desktop/postgres/data/pg_log"), ec)) {
      out += slurp(e.path());
    }
    return out.size() > 6000 ? out.substr(out.size() - 6000) : out;
  }
  // The supervisor moved to ready `n` times, and its health checks saw the
  // managed database ready `n` times: once per start of the program.
  bool ready_times(size_t n) const {
    size_t server = 0, database = 0;
    for (const std::string& m : app_log_messages(logs())) {
      if (m.starts_with("Emitting server state change event: ") && m.ends_with(" -> Ready")) ++server;
      if (m == "Emitting DB state change: ready") ++database;
    }
    return server >= n && database >= n;
  }
  // A start of the program that gave up: its server failed, or it had no key.
  bool a_start_failed() const {
    for (const std::string& m : app_log_messages(logs())) {
      if (m.starts_with("Server startup failed: ") || m.starts_with("Desktop startup sequence failed: ")) return true;
    }
    return false;
  }
  // Waits until the program's `n`th start is ready, or a start failed.
  bool ready_after_start(size_t n) const {
    (void)testing::Eventually([&] { return ready_times(n) || a_start_failed(); }, 60s);  // judged below
    return ready_times(n);
  }

  testing::TempDir dir_;
  LeftoverReaper leftovers_{dir_.path()};  // after dir_: runs before the directory goes
  std::optional<passwd> user_;
  std::vector<std::string> prefix_;
  std::vector<std::string> env_;
  std::optional<Process> bus_;      // killed with its group when the test ends
  std::optional<Process> keyring_;  // killed with its group before the bus
};

TEST_F(DesktopRestartTest, AfterASigkillNothingIsLeftAndTheNextStartComesBackToReady) {
  const fs::path data = dir_.Path("data");
  Result<Process> first = start({OSTREL_DESKTOP_PROGRAM});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(ready_after_start(1)) << diagnostics();

  const std::vector<ProcessEntry> first_servers = servers_of(data);
  ASSERT_EQ(first_servers.size(), 1u) << describe(first_servers);
  EXPECT_EQ(first_servers[0].ppid, first->pid());
  const pid_t old_server = first_servers[0].pid;
  const std::vector<ProcessEntry> first_postmasters = postmasters_of(data);
  ASSERT_EQ(first_postmasters.size(), 1u) << describe(first_postmasters) << diagnostics();

  // The desktop dies without a word to its server: the server notices and
  // ends, and its database with it.
  ASSERT_TRUE(first->Signal(SIGKILL).has_value());
  auto wait_ctx = WithTimeout(Context::Background(), 30s);
  Result<ExitStatus> killed = first->Wait(wait_ctx.first);
  ASSERT_TRUE(killed.has_value()) << killed.error().message();
  EXPECT_EQ(killed->signal, SIGKILL) << killed->ToString();
  EXPECT_TRUE(testing::Eventually([&] { return !running(old_server); }, 30s)) << "the server outlives its desktop";
  // A fast shutdown ends with a checkpoint, whose writes can take long on a
  // disk that many test clusters share.
  EXPECT_TRUE(testing::Eventually([&] { return postmasters_of(data).empty(); }, 90s))
      << describe(postmasters_of(data)) << diagnostics();

  Result<Process> second = start({OSTREL_DESKTOP_PROGRAM});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  ASSERT_TRUE(ready_after_start(2)) << diagnostics();
  const std::vector<ProcessEntry> second_servers = servers_of(data);
  ASSERT_EQ(second_servers.size(), 1u) << describe(second_servers);
  EXPECT_EQ(second_servers[0].ppid, second->pid());
  EXPECT_NE(second_servers[0].pid, old_server);
  const std::vector<ProcessEntry> second_postmasters = postmasters_of(data);
  EXPECT_EQ(second_postmasters.size(), 1u) << describe(second_postmasters);

  // A closed terminal: the desktop stops as on SIGTERM.
  ASSERT_TRUE(second->Signal(SIGHUP).has_value());
  auto stop_ctx = WithTimeout(Context::Background(), 60s);
  Result<ExitStatus> stopped = second->Wait(stop_ctx.first);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  EXPECT_EQ(stopped->code, 0) << stopped->ToString() << "\n" << diagnostics();
  EXPECT_TRUE(servers_of(data).empty()) << describe(servers_of(data));
  EXPECT_TRUE(testing::Eventually([&] { return postmasters_of(data).empty(); }, 90s))
      << describe(postmasters_of(data)) << diagnostics();
}

// The running program's sessions, for the installed package.
using DesktopInstallTest = DesktopRestartTest;

TEST_F(DesktopInstallTest, TheInstalledDesktopRunsItsOwnServerAndTakesOstrelLinksThroughXdgOpen) {
  const fs::path prefix = dir_.Path("prefix");
  std::vector<std::string> env = env_;
  // Where a desktop session looks for desktop entries and icons. The
  // prefix's bin is not on PATH, as with an install into /opt: the entry
  // must name the program by its path.
  SetEnv(env, "XDG_DATA_DIRS", (prefix / "share").string() + ":/usr/local/share:/usr/share");
  // xdg-open as on a plain X session, and no browser to fall back to when
  // it finds no handler.
  for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"}) {
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(std::string(name) + "="); });
  }
  SetEnv(env, "BROWSER", "false");
  auto run = [&](std::vector<std::string> argv, bool as_user = true) {
    ProcessOptions options;
    if (as_user) options.argv = prefix_;
    options.argv.insert(options.argv.end(), argv.begin(), argv.end());
    options.env = env;
    options.stdout_mode = Stdio::kPipe;
    options.stderr_mode = Stdio::kPipe;
    auto ctx = WithTimeout(Context::Background(), 300s);
    return RunProcess(ctx.first, options);
  };

  // Installed by the test's own user, who may write the build tree's
  // install manifest; the files then go to the program's user, as an
  // install of its own would leave them.
  Result<RunOutput> installed =
      run({OSTREL_CMAKE, "--install", OSTREL_BUILD_DIR, "--prefix", prefix.string()}, /*as_user=*/false);
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
  ASSERT_TRUE(installed->status.success()) << installed->out << installed->err;
  if (user_) {
    for (const fs::path& top : {prefix, dir_.Path("config")}) {
      ASSERT_EQ(::lchown(top.c_str(), user_->pw_uid, user_->pw_gid), 0) << top;
      for (const auto& entry : fs::recursive_directory_iterator(top)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), user_->pw_uid, user_->pw_gid), 0) << entry.path();
      }
    }
  }
  const fs::path package = prefix / "lib/ostrel-io";
  for (const char* file : {"ostrel_io_desktop", "ostrel-server", "ostrel-relay", "resources/postgres/bin/postgres",
                           "resources/postgres/share/extension/vector.control"}) {
    EXPECT_TRUE(fs::exists(package / file)) << file << "\n" << installed->out << installed->err;
  }
  EXPECT_TRUE(fs::exists(prefix / "share/icons/hicolor/scalable/apps/io.ostrel.desktop.svg"));
  const std::string entry = slurp(prefix / "share/applications/io.ostrel.desktop.desktop");
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/ostrel;\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=io.ostrel.desktop\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nExec=" + (prefix / "bin/ostrel_io_desktop").string() + " %u\n"), std::string::npos) << entry;
  EXPECT_NE(slurp(prefix / "share/applications/mimeinfo.cache").find("x-scheme-handler/ostrel=io.ostrel.desktop.desktop"),
            std::string::npos);
  Result<RunOutput> handler = run({"xdg-mime", "query", "default", "x-scheme-handler/ostrel"});
  ASSERT_TRUE(handler.has_value()) << handler.error().message();
  EXPECT_EQ(handler->out, "io.ostrel.desktop.desktop\n") << handler->err;

  Result<Process> desktop = start({(prefix / "bin/ostrel_io_desktop").string()}, env);
  ASSERT_TRUE(desktop.has_value()) << desktop.error().message();
  ASSERT_TRUE(ready_after_start(1)) << diagnostics();
  // The server it supervises is the one installed beside it.
  const std::vector<ProcessEntry> servers = servers_of(dir_.Path("data"));
  ASSERT_EQ(servers.size(), 1u) << describe(servers);
  EXPECT_TRUE(servers[0].cmdline.starts_with((package / "ostrel-server").string())) << describe(servers);

  Result<RunOutput> opened = run({"xdg-open", "ostrel://auth/callback?code=a&state=b"});
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_TRUE(opened->status.success()) << opened->status.ToString() << "\n" << opened->out << opened->err;
  // The link reached the running program's deep-link handler; no sign-in is
  // pending there, so its completion reports that.
  auto logged = [&](std::string_view prefix_text) {
    for (const std::string& m : app_log_messages(logs())) {
      if (m.starts_with(prefix_text)) return true;
    }
    return false;
  };
  EXPECT_TRUE(testing::Eventually([&] { return logged("Auth callback failed: "); }, 60s)) << diagnostics();
  EXPECT_TRUE(logged("Received auth deep link callback")) << diagnostics();

  ASSERT_TRUE(desktop->Signal(SIGTERM).has_value());
  auto stop_ctx = WithTimeout(Context::Background(), 60s);
  Result<ExitStatus> stopped = desktop->Wait(stop_ctx.first);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  EXPECT_EQ(stopped->code, 0) << stopped->ToString() << "\n" << diagnostics();
}

}  // namespace
}  // namespace ostrel::desktop
