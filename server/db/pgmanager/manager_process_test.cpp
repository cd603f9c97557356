// The manager against the real PostgreSQL programs, arranged as a PostgreSQL
// home by scripts/pg-home.
//
// PostgreSQL refuses to run as root, and a crashed test must not leave a
// server behind. So this binary supervises itself: started normally, it makes
// a work directory under /tmp, runs itself again with
// OSTREL_PGMANAGER_TEST_ROOT naming that directory — as the `postgres` user
// (OSTREL_TEST_PG_RUN_AS to choose another) through runuser when started by
// root, as the same user otherwise — and once that run has ended, however it
// ended, stops every server whose postmaster.pid lies below the work
// directory and removes it. The inner run is an ordinary GoogleTest run whose
// exit status becomes the binary's.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "lib/runtime/process.h"
#include "server/db/pgmanager/manager.h"
#include "server/db/pgmanager/procfs.h"
#include "server/db/pgmanager/test_support.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"
#include "testing/server_process.h"

#ifndef OSTREL_SOURCE_DIR
#error "OSTREL_SOURCE_DIR must name the repository root"
#endif

namespace ostrel::db::pgmanager {
namespace {

namespace fs = std::filesystem;
using ::ostrel::testing::FakeClock;
using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Decides which of its two roles the binary plays. When it is unset, main supervises; when it is
// set, main runs the tests and the fixture puts its directories under the path it holds. A run
// started by hand with it set has no supervisor to clean up after it.
constexpr char kRootEnv[] = "OSTREL_PGMANAGER_TEST_ROOT";

// ---------------------------------------------------------------------------
// The supervisor.

// Stops the server named by every postmaster.pid below `root`.
void StopLeftovers(const fs::path& root) {
  // With an error code the walk ends at the first failure instead of throwing, so the caller still
  // reaches its own clean-up and returns the inner run's status.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() != "postmaster.pid") continue;
    Result<int> pid = ReadPostmasterPID(it->path().parent_path().string(), 1ms);
    // A pid file survives a crash of its server, so a recorded pid is signalled only while a
    // process has it.
    if (!pid || !procfs::ProcessAlive(*pid)) continue;
    std::fprintf(stderr, "pgmanager test: stopping leftover PostgreSQL %d in %s\n", *pid,
                 it->path().parent_path().c_str());
    ::kill(*pid, SIGQUIT);  // immediate shutdown
    // Up to 100 waits of 100 ms give the postmaster about ten seconds to take its children down.
    // SIGKILL comes last because a postmaster killed that way cannot tell its children to stop.
    for (int i = 0; i < 100 && procfs::ProcessAlive(*pid); ++i) std::this_thread::sleep_for(100ms);
    if (procfs::ProcessAlive(*pid)) ::kill(*pid, SIGKILL);
  }
}

int Supervise(int argc, char** argv) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array, not a pointer
  // to a literal. Keep the path short: the tests' socket directories lie below it, and Linux
  // limits a Unix socket address to 108 bytes.
  char root_template[] = "/tmp/pgm-XXXXXX";
  if (::mkdtemp(root_template) == nullptr) {
    std::perror("pgmanager test: mkdtemp");
    return 1;
  }
  const fs::path root = root_template;
  std::vector<std::string> child;
  char exe[4096];
  // The link names the running binary whatever argv[0] or the current directory says. readlink
  // adds no terminator, which is why one byte of the buffer is held back and filled in below.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    std::perror("pgmanager test: readlink /proc/self/exe");
    return 1;
  }
  exe[n] = '\0';
  if (::geteuid() == 0) {
    const char* run_as = std::getenv("OSTREL_TEST_PG_RUN_AS");
    // An empty variable counts as unset and selects postgres as well.
    const std::string user = run_as != nullptr && *run_as != '\0' ? run_as : "postgres";
    const passwd* pw = ::getpwnam(user.c_str());
    if (pw == nullptr) {
      std::fprintf(stderr, "pgmanager test: user %s does not exist (run scripts/setup)\n", user.c_str());
      return 1;
    }
    // mkdtemp makes the directory with mode 0700 for the caller, here root. Without the change of
    // owner the unprivileged inner run could not even enter it.
    if (::chown(root.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      std::perror("pgmanager test: chown");
      return 1;
    }
    // Everything after the double dash is the command to run, so options meant for GoogleTest are
    // not taken as runuser's own.
    child = {"runuser", "-u", user, "--"};
  }
  child.push_back(exe);
  // Arguments such as --gtest_filter reach the inner run unchanged.
  for (int i = 1; i < argc; ++i) child.push_back(argv[i]);

  ProcessOptions opts;
  opts.argv = std::move(child);
  // The whole environment is passed on with one variable added. runuser -u starts no login shell
  // and keeps the environment, so the variable also survives the change of user.
  std::vector<std::string> env = Environ();
  SetEnv(env, kRootEnv, root.string());
  opts.env = std::move(env);
  opts.stdout_mode = Stdio::kInherit;
  opts.stderr_mode = Stdio::kInherit;
  opts.new_process_group = false;  // a terminal's Ctrl-C reaches it too
  // Stays 1 when the inner run cannot be started or waited for, so neither case looks like a pass.
  int code = 1;
  if (Result<Process> p = Process::Start(Context::Background(), std::move(opts)); !p) {
    std::fprintf(stderr, "pgmanager test: %s\n", p.error().message().c_str());
  } else if (Result<ExitStatus> st = p->Wait(Context::Background()); st) {
    // A negative code means the run was ended by a signal, which is reported the way a shell does:
    // SIGSEGV, number 11, becomes 139.
    code = st->code >= 0 ? st->code : 128 + st->signal;
  }
  // Reached after a failed start too. Servers are stopped before the tree is removed, because the
  // pid files that identify them are in that tree.
  StopLeftovers(root);
  std::error_code ec;
  // A failed removal is ignored, so it cannot change the result of the tests.
  fs::remove_all(root, ec);
  return code;
}

// ---------------------------------------------------------------------------
// The tests (inside the work directory, as an unprivileged user).

// Waits until `pid` is gone and no process works in `data_dir` any more (a
// killed postmaster's children leave on their own, a moment later).
void WaitUntilGone(int pid, const std::string& data_dir) {
  // Real processes are being waited for, so the limit uses the steady clock and not the fixture's
  // fake one.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    bool busy = procfs::ProcessAlive(pid);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      // While the postmaster itself is alive there is no need to look for its children.
      if (busy) break;
      const std::string name = e.path().filename().string();
      // Only the all-digit entries of /proc are processes. The check also guarantees std::stoi
      // below a numeric string.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code lec;
      // PostgreSQL's processes change into the data directory, so their working directory
      // identifies them even after the postmaster has gone. The link cannot be read for a process
      // that just ended or belongs to another user; such entries are passed over.
      fs::path cwd = fs::read_symlink(e.path() / "cwd", lec);
      if (!lec && cwd == data_dir && procfs::ProcessAlive(std::stoi(name))) busy = true;
    }
    if (!busy) return;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "PostgreSQL " << pid << " did not go away";
}

// Lists the installed extensions in name order, so callers can compare the exact sequence. plpgsql
// is left out because initdb installs it in every new cluster.
std::vector<std::string> Extensions(const std::string& conninfo) {
  pqxx::connection conn(conninfo);
  pqxx::read_transaction tx(conn);
  std::vector<std::string> out;
  for (auto row : tx.exec("SELECT extname FROM pg_extension WHERE extname <> 'plpgsql' ORDER BY 1")) {
    out.push_back(row[0].as<std::string>());
  }
  return out;
}

// The connection constructor throws when the login fails, and any such failure becomes false. A
// false result therefore says little alone; the caller pairs it with a successful login on the
// same port.
bool TcpLoginWorks(int port, const std::string& password) {
  try {
    pqxx::connection conn("host=127.0.0.1 port=" + std::to_string(port) +
                          " dbname=ostrel_io user=ostrel sslmode=disable password=" + password);
    return conn.is_open();
  } catch (const std::exception&) {
    return false;
  }
}

// Runs the programs as the manager's own runner does, but kills initdb once
// it has written PG_VERSION, as a power cut during the first launch would.
class InitdbKiller final : public CommandRunner {
 public:
  // Programs other than initdb go straight through. For initdb a second thread polls for
  // PG_VERSION and then cancels the context the program runs under, which makes Run return early.
  CommandResult Run(const Context& ctx, const std::string& program, const std::vector<std::string>& args) override {
    if (!program.ends_with("/initdb")) return exec_.Run(ctx, program, args);
    std::pair<Context, CancelFunc> run = WithCancel(ctx);
    // Relies on the manager passing the data directory as the second argument; at() throws if
    // there are fewer.
    const std::string version_file = args.at(1) + "/PG_VERSION";  // after -D
    // Declared after the file name and the context it refers to, so it is destroyed first: its
    // destructor requests a stop and joins. That also ends the polling when initdb fails before
    // writing the file, and the context is cancelled on either way out.
    std::jthread watch([&version_file, &run](std::stop_token stop) {
      while (!stop.stop_requested() && !fs::exists(version_file)) std::this_thread::sleep_for(2ms);
      run.second();
    });
    return exec_.Run(run.first, program, args);
  }

 private:
  ExecRunner exec_{{"LC_ALL=C"}};
};

class ManagedPgTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one PostgreSQL home. A failure is only recorded
  // here; SetUp decides for each test whether it means a skip or a failure.
  static void SetUpTestSuite() {
    const char* root = std::getenv(kRootEnv);
    root_ = root != nullptr ? root : "";
    const fs::path home = fs::path(root_) / "pg-home";
    ProcessOptions o;
    o.argv = {"bash", std::string(OSTREL_SOURCE_DIR) + "/scripts/pg-home", home.string()};
    // Merges the script's error output into the captured text, so setup_error_ can show why it
    // failed.
    o.stderr_to_stdout = true;
    Result<RunOutput> out = RunProcess(Context::Background(), std::move(o));
    if (out && out->status.success()) {
      pg_home_ = home.string();
    } else {
      setup_error_ = out ? out->out : out.error().message();
    }
    // The version the installed programs report.
    ProcessOptions v;
    // Asked of the program itself, so the expected versions in the tests follow whichever
    // PostgreSQL is installed. If this fails, version_ keeps its default.
    v.argv = {home.string() + "/bin/pg_ctl", "--version"};
    if (Result<RunOutput> vo = RunProcess(Context::Background(), std::move(v)); vo) {
      if (Result<PGVersion> pv = ParseVersion(vo->out); pv) version_ = *pv;
    }
  }

  void SetUp() override {
    if (pg_home_.empty()) {
      // With this set to 1 a missing PostgreSQL fails the test, so a run that must cover it cannot
      // pass by skipping.
      if (const char* req = std::getenv("OSTREL_TEST_PG_REQUIRED"); req != nullptr && std::string(req) == "1") {
        FAIL() << "no PostgreSQL home: " << setup_error_;
      }
      GTEST_SKIP() << "no PostgreSQL home (scripts/pg-home): " << setup_error_;
    }
    // Counts across the whole process, giving t1, t2 and so on, so no test meets the cluster of an
    // earlier one, even with --gtest_repeat.
    static int counter = 0;
    dir_ = fs::path(root_) / ("t" + std::to_string(++counter));
    fs::create_directories(dir_);
    cfg_.pg_home = pg_home_;
    // The directories under base and the socket directory are only named here; dir_ is the one
    // that is created. The state file is later read from base, beside the data directory.
    cfg_.data_dir = (dir_ / "base/data").string();
    cfg_.backup_dir = (dir_ / "base/backups").string();
    cfg_.log_dir = (dir_ / "base/log").string();
    cfg_.socket_dir = (dir_ / "sock").string();
    cfg_.port = ostrel::testing::FreePort();
    // Each test has its own sink, so a warning logged in an earlier test cannot satisfy or spoil a
    // check in this one.
    log::SetSink(sink_);
  }

  void TearDown() override {
    // Every server a test started is stopped, also when the test failed.
    for (auto it = managers_.rbegin(); it != managers_.rend(); ++it) {
      // Each manager gets a fresh 60 seconds. The newest goes first, since several managers may
      // share one data directory. Shutdown has to succeed again for a manager the test has already
      // shut down.
      auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
      Status st = (*it)->Shutdown(ctx);
      cancel();
      // An expectation, not an assertion, so one failed shutdown does not keep the loop from the
      // remaining servers.
      EXPECT_THAT(st, IsOk()) << "shutdown in tear-down";
    }
    managers_.clear();
  }

  Options TestOptions() {
    Options o;
    // The fake clock moves only when a test advances it, so the tests can compare timestamps
    // exactly.
    o.clock = &clock_;
    // Keeps the range inside valid ports: starting at 65530 it ends at 65535, not 65580. It is
    // computed from cfg_.port at the time of the call, so a test that changes the port must do so
    // first.
    o.port_range_end = std::min(cfg_.port + 50, 65535);
    o.health_interval = 1h;  // the monitor stays quiet unless a test wants it
    o.ready_poll_interval = 50ms;
    return o;
  }

  // A manager over this test's directories, shut down in TearDown.
  PostgresManager& NewManager(Options options, RecordingEmitter** events) {
    // The manager owns the emitter; the caller gets a plain pointer that is valid until the
    // manager is destroyed, by Abandon or in TearDown.
    auto emitter = std::make_unique<RecordingEmitter>();
    *events = emitter.get();
    managers_.push_back(
        std::make_unique<PostgresManager>(cfg_, log::Logger(), std::move(emitter), std::move(options)));
    // The vector holds pointers, so this reference stays valid when later managers make it grow.
    return *managers_.back();
  }

  // Drops a manager without shutting its server down, as a crashed server
  // process would.
  void Abandon(PostgresManager& m) {
    // Erasing destroys the manager without calling Shutdown, and TearDown no longer knows it. The
    // caller's reference and its emitter pointer must not be used afterwards.
    for (auto it = managers_.begin(); it != managers_.end(); ++it) {
      if (it->get() == &m) {
        managers_.erase(it);
        return;
      }
    }
  }

  std::string ReadFile(const std::string& path) {
    // A missing file reads as an empty string, so the comparison in the test fails instead of an
    // exception ending it.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string StateText() { return ReadFile((dir_ / "base/pg_state.json").string()); }

  static inline std::string root_;
  static inline std::string pg_home_;
  static inline std::string setup_error_;
  static inline PGVersion version_;

  fs::path dir_;
  PGConfig cfg_;
  // Managers hold a pointer to this clock, so it must stay declared before managers_ and be
  // destroyed after them.
  FakeClock clock_;
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  std::vector<std::unique_ptr<PostgresManager>> managers_;
};

TEST_F(ManagedPgTest, InitStartAndShutdown) {
  ASSERT_NE(::geteuid(), 0u) << "the supervisor runs the tests unprivileged";
  RecordingEmitter* events = nullptr;
  PostgresManager& m = NewManager(TestOptions(), &events);
  const Context ctx = Context::Background();

  ASSERT_THAT(m.Init(ctx), IsOk());
  // The expected text below is built from version_, so an unparsed version has to stop the test
  // here.
  ASSERT_FALSE(version_.text.empty());
  // The whole file is compared, so key order, indentation and the final newline are fixed too.
  // last_clean_shutdown is true because no server has run yet; Start turns it false and Shutdown
  // turns it back.
  EXPECT_EQ(StateText(), "{\n"
                         "  \"mode\": \"managed\",\n"
                         "  \"version\": \"" + version_.text + "\",\n"
                         "  \"port\": " + std::to_string(cfg_.port) + ",\n"
                         "  \"socket_dir\": \"" + cfg_.socket_dir + "\",\n"
                         "  \"data_dir\": \"" + cfg_.data_dir + "\",\n"
                         "  \"initialized_at\": \"2025-01-01T00:00:00Z\",\n"
                         "  \"last_clean_shutdown\": true,\n"
                         "  \"pg_version_num\": " + std::to_string(version_.num) + ",\n"
                         "  \"has_data_checksums\": true\n"
                         "}\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "base/pg_state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_THAT(m.Start(ctx), IsOk());
  Result<int> pid = ReadPostmasterPID(cfg_.data_dir, 100ms);
  ASSERT_THAT(pid, IsOk());
  EXPECT_THAT(events->events(),
              ElementsAre(RecordedEvent{"pg_starting", {cfg_.port}, {cfg_.socket_dir}},
                          RecordedEvent{"pg_ready", {cfg_.port, *pid}, {cfg_.socket_dir, version_.text}}));
  EXPECT_THAT(Extensions(m.ConnectionStringKV()), ElementsAre("uuid-ossp", "vector"));
  EXPECT_TRUE(m.IsRunning(ctx));

  // TCP from loopback needs the password made at initialisation (SCRAM).
  ASSERT_EQ(m.TCPPassword().size(), 64u);
  EXPECT_TRUE(TcpLoginWorks(cfg_.port, m.TCPPassword()));
  // Shows that the password is really checked: under trust authentication this login would
  // succeed.
  EXPECT_FALSE(TcpLoginWorks(cfg_.port, "wrong"));

  PGManagerStatus status = m.Status();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.pid, *pid);
  EXPECT_EQ(status.version, version_.text);
  EXPECT_EQ(status.last_started_at, "2025-01-01T00:00:00Z");
  EXPECT_THAT(StateText(), HasSubstr("\"last_clean_shutdown\": false"));

  const std::string dump = (dir_ / "export.dump").string();
  ASSERT_THAT(m.Export(ctx, dump), IsOk());
  // Archives in pg_dump's custom format begin with these five characters.
  EXPECT_EQ(ReadFile(dump).substr(0, 5), "PGDMP");
  EXPECT_THAT(m.Logs(ctx, 20), IsOk());

  // Already running: nothing happens.
  ASSERT_THAT(m.Start(ctx), IsOk());
  EXPECT_EQ(events->events().size(), 2u);

  ASSERT_THAT(m.Shutdown(ctx), IsOk());
  EXPECT_EQ(events->types().back(), "pg_stopped");
  EXPECT_THAT(StateText(), HasSubstr("\"last_clean_shutdown\": true"));
  EXPECT_FALSE(fs::exists(cfg_.data_dir + "/postmaster.pid"));
  EXPECT_FALSE(m.IsRunning(ctx));

  // The next server process finds the cluster: no initdb, no password.
  RecordingEmitter* events2 = nullptr;
  PostgresManager& again = NewManager(TestOptions(), &events2);
  ASSERT_THAT(again.Init(ctx), IsOk());
  ASSERT_THAT(again.Start(ctx), IsOk());
  // The password is known only to the manager that initialised the cluster. The first manager is
  // still held by the fixture, so its copy can be used for the login below.
  EXPECT_EQ(again.TCPPassword(), "");
  EXPECT_THAT(Extensions(again.ConnectionStringKV()), ElementsAre("uuid-ossp", "vector"));
  EXPECT_TRUE(TcpLoginWorks(cfg_.port, m.TCPPassword())) << "the role keeps the verifier";
}

TEST_F(ManagedPgTest, AFirstInitdbThatWasKilledIsMadeAgain) {
  const Context ctx = Context::Background();
  {
    // Kept out of managers_, as it never starts a server for TearDown to stop. The block ends its
    // life before the next manager takes over the directory.
    PostgresManager killed(cfg_, log::Logger(), nullptr, TestOptions(), std::make_unique<InitdbKiller>());
    ASSERT_FALSE(killed.Init(ctx));
  }
  // Makes sure the kill came late enough to matter: PG_VERSION exists although initdb never
  // finished, so that file alone does not prove a usable cluster.
  ASSERT_TRUE(fs::exists(cfg_.data_dir + "/PG_VERSION")) << "the half-made cluster";
  // The next server process makes the cluster again and can use it.
  RecordingEmitter* events = nullptr;
  PostgresManager& m = NewManager(TestOptions(), &events);
  ASSERT_THAT(m.Init(ctx), IsOk());
  ASSERT_THAT(m.Start(ctx), IsOk());
  EXPECT_THAT(Extensions(m.ConnectionStringKV()), ElementsAre("uuid-ossp", "vector"));
  EXPECT_EQ(m.TCPPassword().size(), 64u) << "a first initialisation";
}

TEST_F(ManagedPgTest, TakenPortMovesToTheNextAndIsRemembered) {
  // Keeps the port occupied until the test ends, for the second manager as well.
  LoopbackListener holder;
  ASSERT_TRUE(holder.ok());
  // Has to precede TestOptions, which derives the end of the port range from this value.
  cfg_.port = holder.port();
  RecordingEmitter* events = nullptr;
  PostgresManager& m = NewManager(TestOptions(), &events);
  const Context ctx = Context::Background();
  ASSERT_THAT(m.Init(ctx), IsOk());
  ASSERT_THAT(m.Start(ctx), IsOk());

  const int moved = m.Config().port;
  EXPECT_GT(moved, holder.port());
  ASSERT_GE(events->events().size(), 3u);
  // The event carries the old port, the new one, and the pid and name of the process holding the
  // old one, which is this test.
  EXPECT_EQ(events->events()[0],
            (RecordedEvent{"pg_port_changed", {holder.port(), moved, ::getpid()}, {SelfName()}}));
  EXPECT_EQ(events->events()[1], (RecordedEvent{"pg_starting", {moved}, {cfg_.socket_dir}}));
  // The leading newline keeps a commented-out "#port = " line from matching.
  EXPECT_THAT(ReadFile(cfg_.data_dir + "/postgresql.conf"), HasSubstr("\nport = " + std::to_string(moved) + "\n"));
  EXPECT_THAT(StateText(), HasSubstr("\"port\": " + std::to_string(moved) + ",\n"));
  EXPECT_EQ(m.BuildConnectParams().port, moved);
  ASSERT_THAT(m.Shutdown(ctx), IsOk());

  // The next server process tries the remembered port first.
  RecordingEmitter* events2 = nullptr;
  PostgresManager& next = NewManager(TestOptions(), &events2);
  ASSERT_THAT(next.Init(ctx), IsOk());
  EXPECT_EQ(next.Config().port, moved);
  ASSERT_THAT(next.Start(ctx), IsOk());
  // The original port is still held, so the absence of this event shows that the remembered port
  // was tried first.
  EXPECT_EQ(events2->Count("pg_port_changed"), 0u);
}

TEST_F(ManagedPgTest, MonitorRestartsTheServerAfterKill9) {
  Options o = TestOptions();
  o.health_interval = 300ms;
  o.health_max_interval = 600ms;
  RecordingEmitter* events = nullptr;
  PostgresManager& m = NewManager(std::move(o), &events);
  const Context ctx = Context::Background();
  ASSERT_THAT(m.Init(ctx), IsOk());
  ASSERT_THAT(m.Start(ctx), IsOk());

  std::mutex mu;
  std::condition_variable cv;
  int ready_calls = 0;
  // Registered after the first Start, so the counter sees the restart alone and must reach exactly
  // 1.
  m.SetOnReady([&] {
    std::lock_guard lock(mu);
    ++ready_calls;
    cv.notify_all();
  });

  Result<int> pid = ReadPostmasterPID(cfg_.data_dir, 100ms);
  ASSERT_THAT(pid, IsOk());
  // SIGKILL gives the postmaster no chance to remove its pid file, so the restart has to cope with
  // a stale one.
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);

  // Start produced the first pg_ready; the second can only come from the monitor's restart.
  ASSERT_TRUE(events->WaitForCount("pg_ready", 2, 90s));
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return ready_calls == 1; })) << "OnReady after the restart";
  }
  std::vector<RecordedEvent> all = events->events();
  // Two events from Start, then pg_recovery, pg_starting and pg_ready from the restart.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[2], (RecordedEvent{"pg_recovery", {}, {"auto_restart", "Attempting automatic restart after crash"}}));
  EXPECT_EQ(all[3].type, "pg_starting");
  EXPECT_EQ(events->Count("pg_start_failed"), 0u);
  Result<int> new_pid = ReadPostmasterPID(cfg_.data_dir, 100ms);
  ASSERT_THAT(new_pid, IsOk());
  EXPECT_NE(*new_pid, *pid);
  EXPECT_TRUE(m.IsRunning(ctx));
  EXPECT_THAT(Extensions(m.ConnectionStringKV()), ElementsAre("uuid-ossp", "vector"));
}

TEST_F(ManagedPgTest, NextRunRecoversFromAnOrphanAndFromACrash) {
  const Context ctx = Context::Background();
  RecordingEmitter* events = nullptr;
  PostgresManager& first = NewManager(TestOptions(), &events);
  ASSERT_THAT(first.Init(ctx), IsOk());
  ASSERT_THAT(first.Start(ctx), IsOk());
  Result<int> orphan = ReadPostmasterPID(cfg_.data_dir, 100ms);
  ASSERT_THAT(orphan, IsOk());
  Abandon(first);  // the server process ended without stopping PostgreSQL

  // The next run stops the server left running and starts its own.
  PostgresManager& second = NewManager(TestOptions(), &events);
  ASSERT_THAT(second.Init(ctx), IsOk());
  ASSERT_THAT(second.Start(ctx), IsOk());
  EXPECT_TRUE(sink_->Has(log::Level::kWarn, "Found running postgres from previous session — stopping it"));
  Result<int> crashed = ReadPostmasterPID(cfg_.data_dir, 100ms);
  ASSERT_THAT(crashed, IsOk());
  EXPECT_NE(*crashed, *orphan);
  EXPECT_FALSE(procfs::ProcessAlive(*orphan));

  // Now that server crashes together with its server process; Repair in the
  // next run removes the stale pid file and starts again.
  ASSERT_EQ(::kill(*crashed, SIGKILL), 0);
  Abandon(second);
  // Children that outlive their postmaster still hold its shared memory, and PostgreSQL refuses to
  // start on the data directory until they have gone.
  WaitUntilGone(*crashed, cfg_.data_dir);
  PostgresManager& third = NewManager(TestOptions(), &events);
  ASSERT_THAT(third.Init(ctx), IsOk());
  RecoveryOutcome out = third.Repair(ctx);
  EXPECT_THAT(out.status, IsOk());
  EXPECT_EQ(out.result.ToJSON().dump(),
            R"({"action":"stale_pid_cleanup","success":true,"message":"Recovered by cleaning stale PID file and WAL replay"})");
  // Only the third manager's events are counted, and its recovery is announced before the start.
  EXPECT_THAT(events->types(), ElementsAre("pg_recovery", "pg_starting", "pg_ready"));
  EXPECT_TRUE(third.IsRunning(ctx));
}

// The server's own live instance is neither stale nor stopped by a repair.
TEST_F(ManagedPgTest, RepairOfAHealthyRunningInstanceKeepsIt) {
  const Context ctx = Context::Background();
  RecordingEmitter* events = nullptr;
  PostgresManager& m = NewManager(TestOptions(), &events);
  ASSERT_THAT(m.Init(ctx), IsOk());
  ASSERT_THAT(m.Start(ctx), IsOk());
  Result<int> pid = ReadPostmasterPID(cfg_.data_dir, 100ms);
  ASSERT_THAT(pid, IsOk());

  // The pid file names a living server, so it must not be taken for a leftover.
  EXPECT_FALSE(m.DetectStalePID(ctx));
  RecoveryOutcome out = m.Repair(ctx);
  EXPECT_THAT(out.status, IsOk());
  EXPECT_TRUE(out.result.success);
  EXPECT_EQ(out.result.action, "none");
  EXPECT_FALSE(sink_->Has(log::Level::kWarn, "Found running postgres from previous session — stopping it"));
  EXPECT_EQ(events->Count("pg_stopped"), 0u);
  EXPECT_TRUE(procfs::ProcessAlive(*pid));
  EXPECT_TRUE(m.IsRunning(ctx));
}

// A shutdown while the monitor restarts a crashed server: the restart never
// starts a server that outlives the shutdown.
TEST_F(ManagedPgTest, CrashRestartNeverOutlivesShutdown) {
  const Context ctx = Context::Background();
  Options o = TestOptions();
  o.health_interval = 100ms;
  o.health_max_interval = 100ms;
  RecordingEmitter* events = nullptr;
  PostgresManager& m = NewManager(std::move(o), &events);
  ASSERT_THAT(m.Init(ctx), IsOk());
  ASSERT_THAT(m.Start(ctx), IsOk());
  Result<int> pid = ReadPostmasterPID(cfg_.data_dir, 100ms);
  ASSERT_THAT(pid, IsOk());
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  // The monitor has seen the crash and is about to restart: shut down now.
  ASSERT_TRUE(events->WaitForCount("pg_recovery", 1, 60s));
  ASSERT_THAT(m.Shutdown(ctx), IsOk());
  EXPECT_FALSE(m.IsRunning(ctx));
  // Nothing starts later either.
  std::this_thread::sleep_for(1s);
  Result<int> after = ReadPostmasterPID(cfg_.data_dir, 100ms);
  // The killed server's pid file may still be there, so only a living process behind it counts as
  // a failure.
  if (after) {
    EXPECT_FALSE(procfs::ProcessAlive(*after)) << "a postmaster outlived the shutdown";
  }
  EXPECT_EQ(events->Count("pg_stopped"), 1u);
}

TEST_F(ManagedPgTest, ResetWALThenReinitialize) {
  const Context ctx = Context::Background();
  RecordingEmitter* events = nullptr;
  PostgresManager& m = NewManager(TestOptions(), &events);
  ASSERT_THAT(m.Init(ctx), IsOk());
  ASSERT_THAT(m.Start(ctx), IsOk());
  {
    // The block closes this connection before ResetWAL takes the server down.
    pqxx::connection conn(m.ConnectionStringKV());
    pqxx::work tx(conn);
    tx.exec("CREATE TABLE kept (v int)");
    tx.commit();
  }

  RecoveryOutcome reset = m.ResetWAL(ctx);
  ASSERT_THAT(reset.status, IsOk()) << reset.result.message;
  EXPECT_EQ(reset.result.message, "Database recovered via pg_resetwal. Some recent data may have been lost.");
  // No Start is called in between, so this also shows that ResetWAL leaves the server running.
  EXPECT_EQ(Extensions(m.ConnectionStringKV()), (std::vector<std::string>{"uuid-ossp", "vector"}));

  // Moves the fake clock so that the new initialized_at, 01:00, can be told from the first one,
  // 00:00.
  clock_.Advance(1h);
  ASSERT_THAT(m.Reinitialize(ctx), IsOk());
  // Reinitialize must set the old cluster aside rather than delete it: exactly one renamed
  // directory, still with its PG_VERSION.
  int old_dirs = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "base")) {
    if (e.path().filename().string().starts_with("data.old.")) {
      ++old_dirs;
      EXPECT_TRUE(fs::exists(e.path() / "PG_VERSION"));
    }
  }
  EXPECT_EQ(old_dirs, 1);
  EXPECT_THAT(StateText(), HasSubstr("\"initialized_at\": \"2025-01-01T01:00:00Z\""));

  // Unlike ResetWAL, Reinitialize is followed by an explicit Start before the new cluster is used.
  ASSERT_THAT(m.Start(ctx), IsOk());
  pqxx::connection conn(m.ConnectionStringKV());
  pqxx::read_transaction tx(conn);
  EXPECT_EQ(tx.query_value<int>("SELECT count(*) FROM pg_tables WHERE tablename = 'kept'"), 0)
      << "a new, empty cluster";
}

}  // namespace
}  // namespace ostrel::db::pgmanager

int main(int argc, char** argv) {
  // Checked before InitGoogleTest, which removes the flags it knows from argv; the supervisor has
  // to hand them on complete.
  if (std::getenv(ostrel::db::pgmanager::kRootEnv) == nullptr) {
    return ostrel::db::pgmanager::Supervise(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
