// The conflicting instance: the pid file as the desktop reads it, and the
// force-quit that only ever reaches the recorded server.

#include "desktop/src/sidecar/instance.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/host/fake_host.h"
#include "desktop/src/sidecar/health.h"
#include "desktop/src/sidecar/port.h"
#include "desktop/src/state/pg_state.h"
#include "lib/runtime/process.h"
#include "testing/eventually.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace ostrel::desktop::sidecar {
namespace {

// Gives each test its own directory with two possible homes: data/ as the application data
// directory and home/ through OSTREL_IO_HOME. With no database state stored, home/run is the run
// directory, which is where `write_pid` puts its files.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { host_.set_app_data_dir(dir_.Path("data")); }
  void write_pid(const std::string& text) {
    dir_.WriteFile("home/run/server.pid", text);
    dir_.WriteFile("home/run/server.lock", "");
  }
  // A process named ostrel-server (the test's stand-in, run under that name).
  Process start_named_server() {
    if (!std::filesystem::exists(dir_.Path("ostrel-server"))) {
      std::filesystem::create_symlink(OSTREL_FAKE_SERVER, dir_.Path("ostrel-server"));
    }
    ProcessOptions o;
    o.argv = {dir_.Path("ostrel-server").string()};
    o.env = Environ();
    SetEnv(*o.env, "FAKE_SERVER_MODE", "slow_ready");
    Result<Process> p = Process::Start(Context::Background(), std::move(o));
    // Throws because ASSERT macros need a function returning void; gtest reports the exception as
    // a failure.
    if (!p) throw std::runtime_error(p.error().message());
    return std::move(*p);
  }

  testing::TempDir dir_;
  host::FakeHost host_;
  // Has to stay below dir_: members are initialised in the order of declaration, and this one uses
  // the directory's path.
  testing::ScopedEnv home_{"OSTREL_IO_HOME", dir_.Path("home").c_str()};
};

TEST_F(InstanceTest, RunDirectoryFollowsTheServersHome) {
  EXPECT_EQ(runtime_dir(host_), dir_.Path("home/run"));
  ASSERT_TRUE(state::write_pg_state(dir_.Path("data"), state::PgState{.mode = state::PgMode::kManaged}));
  // OSTREL_IO_HOME is still set here, so this also shows that managed mode takes precedence over
  // it.
  EXPECT_EQ(runtime_dir(host_), dir_.Path("data/run")) << "a managed-mode server lives in the app data directory";
}

TEST_F(InstanceTest, PidFileIsReadStrictly) {
  struct Case {
    std::string text;
    std::optional<uint32_t> want;
  };
  // The last two values fail at different places: 4294967296 (2^32) is too large for the parser,
  // while 2147483648 (2^31) parses and is refused by the range check. Zero also parses and is
  // refused by range.
  const Case cases[] = {{" 4242\n", 4242}, {"+17", 17},     {"-17", std::nullopt}, {"0", std::nullopt},
                        {"", std::nullopt}, {"abc", std::nullopt}, {"4294967296", std::nullopt},
                        {"2147483648", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_pid(c.text);
    std::optional<ConflictingInstance> found = get_conflicting_instance(host_);
    // Presence is compared first, so the expected value is read below just when there is one.
    // `alive` is left unchecked, as pids like 17 may or may not exist on the machine.
    ASSERT_EQ(found.has_value(), c.want.has_value());
    if (found) {
      EXPECT_EQ(found->pid, *c.want);
      EXPECT_EQ(found->pid_path, dir_.Path("home/run/server.pid").string());
      EXPECT_EQ(found->lock_path, dir_.Path("home/run/server.lock").string());
    }
  }
}

TEST_F(InstanceTest, ForceQuitRefusesAnyPidButTheRecordedServer) {
  // A live process under another name, for the cases where the pid is real but must not be killed.
  Process sleeper = [] {
    ProcessOptions o;
    o.argv = {"sleep", "60"};
    Result<Process> p = Process::Start(Context::Background(), std::move(o));
    if (!p) throw std::runtime_error(p.error().message());
    return std::move(*p);
  }();
  struct Case {
    std::string name;
    std::string recorded;
    uint32_t pid;
  };
  const std::string own = std::to_string(::getpid());
  const std::string sleeping = std::to_string(sleeper.pid());
  // Each row is stopped by a certain check. The first two match the file but fail the range;
  // 2147483648 would become a negative pid_t. The next two match the file and are alive, but have
  // the wrong name. The last is alive but is not the pid in the file.
  const Case cases[] = {
      {"zero", "0", 0},
      {"wraps negative", "2147483648", 2147483648u},
      {"the desktop itself", own, static_cast<uint32_t>(::getpid())},
      {"a process that is no server", sleeping, static_cast<uint32_t>(sleeper.pid())},
      {"not the recorded pid", own, static_cast<uint32_t>(sleeper.pid())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_pid(c.recorded);
    ForceQuitResult r = force_quit_instance(host_, c.pid);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "Process " + std::to_string(c.pid) + " is not the server instance recorded in " +
                             dir_.Path("home/run/server.pid").string() + ".");
    // A refusal must leave the record as it was, since it may belong to a running server.
    EXPECT_TRUE(std::filesystem::exists(dir_.Path("home/run/server.pid")));
    EXPECT_TRUE(std::filesystem::exists(dir_.Path("home/run/server.lock")));
  }
  EXPECT_EQ(::kill(sleeper.pid(), 0), 0) << "nothing was signalled";
}

TEST_F(InstanceTest, ForceQuitKillsTheRecordedServerAndCleansUp) {
  Process server = start_named_server();
  const auto pid = static_cast<uint32_t>(server.pid());
  // Between fork and exec the child still carries the test program's name, and a force-quit in
  // that moment would be refused.
  ASSERT_TRUE(testing::Eventually([&] {  // the name is the program's once it runs
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "ostrel-server";
  }));
  // The line break at the end is trimmed by the parser, so this form has to work as well as the
  // bare number written further down.
  write_pid(std::to_string(pid) + "\n");
  std::optional<ConflictingInstance> found = get_conflicting_instance(host_);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->alive);

  // The server is a child of this test and nobody has collected it yet, so after the kill it stays
  // a zombie. The call succeeds because the wait accepts state Z in stat as ended; with a bare
  // signal-0 probe it would run out its probes and report failure.
  ForceQuitResult r = force_quit_instance(host_, pid);
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.message, "Process " + std::to_string(pid) + " terminated and files cleaned up.");
  EXPECT_TRUE(r.pid_cleaned);
  EXPECT_TRUE(r.lock_cleaned);
  // Collects the child, which proves the signal it died of and frees its pid for the second part
  // of the test.
  Result<ExitStatus> status = server.Wait(Context::Background());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("home/run/server.lock")));

  // A recorded server that has gone only has its files removed.
  write_pid(std::to_string(pid));
  // The pid now names no process, so no hold is opened and the name check is skipped. The match
  // with the pid file is enough to remove the files.
  ForceQuitResult gone = force_quit_instance(host_, pid);
  EXPECT_TRUE(gone.success);
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("home/run/server.pid")));
}

// The killed server's managed PostgreSQL is told to stop; a process that
// only has its name, elsewhere, is left alone.
TEST_F(InstanceTest, ForceQuitStopsTheKilledServersDatabase) {
  // A link to sleep gives a process named postgres that does nothing and has no handler for
  // SIGINT.
  std::filesystem::create_symlink("/bin/sleep", dir_.Path("postgres"));
  const std::filesystem::path data = dir_.Path("home/postgres/data");
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(dir_.Path("elsewhere"));
  // Both processes run the same program under the same name; the working directory is the one
  // thing that tells them apart.
  auto start_postgres = [&](const std::filesystem::path& cwd) {
    ProcessOptions o;
    o.argv = {dir_.Path("postgres").string(), "60"};
    o.dir = cwd.string();
    Result<Process> p = Process::Start(Context::Background(), std::move(o));
    if (!p) throw std::runtime_error(p.error().message());
    return std::move(*p);
  };
  Process postmaster = start_postgres(data);
  Process decoy = start_postgres(dir_.Path("elsewhere"));
  for (pid_t pid : {postmaster.pid(), decoy.pid()}) {
    // Until exec has happened the name check would fail, and the database would be skipped for the
    // wrong reason.
    ASSERT_TRUE(testing::Eventually([&] { return process_name(pid) == "postgres"; }));
  }

  struct Case {
    std::string name;
    // Refers to the processes above, since the stopped one is waited for through this member.
    Process& recorded;
    bool stopped;
  };
  // The decoy comes first. Its pid is recorded as the postmaster, passes the name check and fails
  // on the directory; the real postmaster is recorded in the second round.
  Case cases[] = {{"a process that is no database of the server", decoy, false},
                  {"the server's database", postmaster, true}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round kills its server and removes the run files, so both are made anew.
    Process server = start_named_server();
    ASSERT_TRUE(testing::Eventually([&] { return process_name(server.pid()) == "ostrel-server"; }));
    // Pid first, then the data directory, as PostgreSQL orders them. The second line also shows
    // that text after the pid does no harm.
    dir_.WriteFile("home/postgres/data/postmaster.pid", std::to_string(c.recorded.pid()) + "\n" + data.string() + "\n");
    write_pid(std::to_string(server.pid()));
    ForceQuitResult r = force_quit_instance(host_, static_cast<uint32_t>(server.pid()));
    EXPECT_TRUE(r.success) << r.message;
    if (c.stopped) {
      // sleep dies of the signal itself, so the exit status tells which one was sent.
      Result<ExitStatus> status = c.recorded.Wait(Context::Background());
      ASSERT_TRUE(status);
      EXPECT_EQ(status->signal, SIGINT) << "a fast shutdown";
    } else {
      EXPECT_EQ(::kill(c.recorded.pid(), 0), 0);
    }
  }
  // The decoy survives both rounds by design, so the test ends it here.
  decoy.Kill();
}

}  // namespace
}  // namespace ostrel::desktop::sidecar

namespace ostrel::desktop::sidecar {
namespace {

// A marked server whose starter has gone is an orphan and is killed while
// some server answers in the port range; a server with a live parent is not.
TEST(OrphanTest, OnlyAServerLeftBehindIsKilled) {
  testing::TempDir dir;
  std::filesystem::create_symlink(OSTREL_FAKE_SERVER, dir.Path("ostrel-server"));
  // The server is told to listen on this port, and the health check below asks the same one.
  const uint16_t port = *find_available_port();
  std::vector<std::string> env = Environ();
  SetEnv(env, "OSTREL_IO_SIDECAR_EVENTS", "1");
  SetEnv(env, "FAKE_SERVER_MODE", "ready");
  SetEnv(env, "OSTREL_IO_PORT", std::to_string(port));

  // The starter shell exits at once, leaving the server to the system.
  ProcessOptions orphaned;
  // "$0" is the path given after the script. The server's output goes to /dev/null so that it does
  // not hold the shell's pipe open and keep RunProcess waiting; `echo $!` prints its pid as the
  // sole output.
  orphaned.argv = {"/bin/sh", "-c", "\"$0\" >/dev/null 2>&1 & echo $!", dir.Path("ostrel-server").string()};
  orphaned.env = env;
  Result<RunOutput> started = RunProcess(Context::Background(), std::move(orphaned));
  ASSERT_TRUE(started.has_value());
  const pid_t orphan = std::stoi(started->out);
  // The scan acts while a server answers in the port range, so the orphan has to be up before it
  // runs.
  ASSERT_TRUE(testing::Eventually([&] { return check_server_health(port).has_value(); }));

  ProcessOptions child;
  child.argv = {dir.Path("ostrel-server").string()};
  // Name, marker and port are the same as the orphan's. The parent is the difference under test,
  // as this process is still alive.
  child.env = env;
  SetEnv(*child.env, "FAKE_SERVER_MODE", "slow_ready");
  Result<Process> kept = Process::Start(Context::Background(), std::move(child));
  ASSERT_TRUE(kept.has_value());
  // The new parent is set when the shell exits, which may show a moment later, hence the polling.
  ASSERT_TRUE(testing::Eventually([&] { return is_orphan_server(orphan, {}); }))
      << "a server handed to the system's reaper";
  EXPECT_FALSE(is_orphan_server(kept->pid(), {})) << "this test still supervises it";
  EXPECT_FALSE(is_orphan_server(::getpid(), {}));

  cleanup_orphan_processes({.settle = std::chrono::milliseconds(0)});
  // The orphan is no child of this test; its pid goes away once its new parent has collected it,
  // so this too is polled.
  EXPECT_TRUE(testing::Eventually([&] { return ::kill(orphan, 0) != 0; }));
  EXPECT_EQ(::kill(kept->pid(), 0), 0);
}

// An orphan killed by the scan cannot stop its own database: the scan tells
// the postmaster recorded in the orphan's home to shut down fast.
TEST(OrphanTest, AKilledOrphansDatabaseIsStoppedToo) {
  testing::TempDir dir;
  std::filesystem::create_symlink(OSTREL_FAKE_SERVER, dir.Path("ostrel-server"));
  std::filesystem::create_symlink("/bin/sleep", dir.Path("postgres"));
  const std::filesystem::path data = dir.Path("home/postgres/data");
  std::filesystem::create_directories(data);
  ProcessOptions pg;
  // Started directly by the test, not by the orphan, so that Wait below can collect it and read
  // the signal.
  pg.argv = {dir.Path("postgres").string(), "60"};
  pg.dir = data.string();
  Result<Process> postmaster = Process::Start(Context::Background(), std::move(pg));
  ASSERT_TRUE(postmaster.has_value());
  ASSERT_TRUE(testing::Eventually([&] { return process_name(postmaster->pid()) == "postgres"; }));
  dir.WriteFile("home/postgres/data/postmaster.pid", std::to_string(postmaster->pid()) + "\n" + data.string() + "\n");

  const uint16_t port = *find_available_port();
  ProcessOptions orphaned;
  orphaned.argv = {"/bin/sh", "-c", "\"$0\" >/dev/null 2>&1 & echo $!", dir.Path("ostrel-server").string()};
  orphaned.env = Environ();
  SetEnv(*orphaned.env, "OSTREL_IO_SIDECAR_EVENTS", "1");
  SetEnv(*orphaned.env, "FAKE_SERVER_MODE", "ready");
  SetEnv(*orphaned.env, "OSTREL_IO_PORT", std::to_string(port));
  // The scan is given no home, so this variable in the orphan's own environment is what links it
  // to the database directory above.
  SetEnv(*orphaned.env, "OSTREL_IO_HOME", dir.Path("home").string());
  Result<RunOutput> started = RunProcess(Context::Background(), std::move(orphaned));
  ASSERT_TRUE(started.has_value());
  const pid_t orphan = std::stoi(started->out);
  // Both conditions are needed before the scan: a server that answers, and a parent that has
  // already changed.
  ASSERT_TRUE(testing::Eventually([&] { return check_server_health(port).has_value() && is_orphan_server(orphan, {}); }));

  cleanup_orphan_processes({.settle = std::chrono::milliseconds(0)});
  EXPECT_TRUE(testing::Eventually([&] { return ::kill(orphan, 0) != 0; }));
  // The sleep lasts 60 seconds. Without a limit, a signal that was never sent would show only
  // after that time, as a normal exit.
  auto wait_ctx = WithTimeout(Context::Background(), std::chrono::seconds(10));
  Result<ExitStatus> status = postmaster->Wait(wait_ctx.first);
  ASSERT_TRUE(status.has_value()) << "the orphan's database is still running";
  EXPECT_EQ(status->signal, SIGINT) << "a fast shutdown";
}

// A held process is signalled through its pidfd: once it has ended and been
// reaped its pid may belong to anyone, and the hold no longer reaches it.
TEST(OrphanTest, AHeldProcessIsReachedOnlyWhileItLives) {
  // Neither value can name a process to hold: 0 is no process id of its own, and INT_MAX lies far
  // above the highest pid Linux gives out.
  EXPECT_FALSE(HeldProcess::open(0).has_value());
  EXPECT_FALSE(HeldProcess::open(INT_MAX).has_value());
  ProcessOptions sleeper;
  sleeper.argv = {"sleep", "60"};
  Result<Process> child = Process::Start(Context::Background(), std::move(sleeper));
  ASSERT_TRUE(child.has_value());
  std::optional<HeldProcess> held = HeldProcess::open(child->pid());
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->alive());
  EXPECT_TRUE(held->signal(SIGKILL));
  // Collecting the child is the step that matters: until then it is a zombie whose pid is still
  // taken.
  ASSERT_TRUE(child->Wait(Context::Background()).has_value());
  EXPECT_FALSE(held->alive());
  // The signal has to report failure, which is what lets `force_quit_instance` tell an ended
  // process from one it may not kill.
  EXPECT_FALSE(held->signal(SIGKILL));
}

// Who a marked server's parent is decides whether it was left behind: the
// system's reaper, a service manager that adopts orphans (systemd, also as a
// user's session manager) or a parent that is gone; not a running desktop
// or any other live program.
TEST(OrphanTest, TheParentDecidesWhetherAServerWasLeftBehind) {
  struct Case {
    const char* name;
    pid_t parent;
    const char* parent_program;  // nullptr: no such process
    bool orphan;
  };
  // Pid 1 is called init here, so it counts by its number and not by its name. Parent 70 gets no
  // directory at all. "systemd-journal" is 15 characters, the most a process name holds, and shows
  // that the manager's name is compared whole, not as a prefix.
  const Case cases[] = {
      {"pid 1", 1, "init", true},
      {"a parent that is gone", 70, nullptr, true},
      {"a service manager", 71, "systemd", true},
      {"a running desktop", 72, "ostrel_io_desktop", false},
      {"a shell", 73, "bash", false},
      {"a name that only begins like the manager", 74, "systemd-journal", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir proc;
    std::string environ = "HOME=/x";
    // Entries in a process's environ file end with a zero byte. It is added as a character because
    // a string literal converted to std::string stops at the first zero.
    environ += '\0';
    environ += "OSTREL_IO_SIDECAR_EVENTS=1";
    environ += '\0';
    proc.WriteFile("42/comm", "ostrel-server\n");
    proc.WriteFile("42/environ", environ);
    // The parent's pid is the field after the state letter: for the second case the line reads "42
    // (ostrel-server) S 70 42 42 0".
    proc.WriteFile("42/stat", "42 (ostrel-server) S " + std::to_string(c.parent) + " 42 42 0");
    if (c.parent_program != nullptr) proc.WriteFile(std::to_string(c.parent) + "/comm", std::string(c.parent_program) + "\n");
    // The temporary directory takes the place of /proc, so the result does not depend on what runs
    // on the machine.
    const OrphanOptions options{.settle = std::chrono::milliseconds(0), .proc_dir = proc.Path("").string()};
    EXPECT_EQ(is_orphan_server(42, options), c.orphan);
  }
}

// A process that exits while the scan reads its files makes read() fail; the
// scan treats that as a process that has gone. A directory in place of a file
// fails read() the same way, on every run.
TEST(OrphanTest, FilesThatFailToReadCountAsGone) {
  testing::TempDir proc;
  proc.WriteFile("42/comm", "ostrel-server\n");
  std::filesystem::create_directories(proc.Path("43/comm"));
  // Process 42 has the right name but an environ that cannot be read, so its marker cannot be seen
  // and it must not count as an orphan.
  std::filesystem::create_directories(proc.Path("42/environ"));
  EXPECT_EQ(read_proc_file(proc.Path("43/comm").string()), "");
  // Nothing was made for 44, so a missing file and an unreadable one are shown to give the same
  // empty text.
  EXPECT_EQ(read_proc_file(proc.Path("44/comm").string()), "");
  EXPECT_EQ(process_name(43, proc.Path("").string()), "");
  EXPECT_EQ(process_name(42, proc.Path("").string()), "ostrel-server");
  const OrphanOptions options{.settle = std::chrono::milliseconds(0), .proc_dir = proc.Path("").string()};
  EXPECT_FALSE(is_orphan_server(42, options));
  EXPECT_NO_THROW(cleanup_orphan_processes(options));
}

}  // namespace
}  // namespace ostrel::desktop::sidecar
