// The manager's paths that need no real PostgreSQL: the programs are small
// shell scripts in a fake PostgreSQL home whose behaviour each test sets.

#include "server/db/pgmanager/manager.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/runtime/process.h"
#include "server/db/pgmanager/test_support.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::db::pgmanager {
namespace {

namespace fs = std::filesystem;
using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::FakeClock;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::IsOkAndHolds;
using ::ostrel::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Every program of the fake home. It appends its name and arguments to
// $FAKE_PG_CTL/calls, runs $FAKE_PG_CTL/<name>.sh when a test wrote one (which
// may exit), and otherwise behaves like an idle installation.
constexpr std::string_view kFakeProgram = R"sh(#!/bin/bash
name=${0##*/}
ctl=${FAKE_PG_CTL:?}
printf '%s\n' "$name $*" >>"$ctl/calls"
if [[ -f $ctl/$name.sh ]]; then source "$ctl/$name.sh"; fi
case $name in
  pg_ctl)
    [[ $1 == --version ]] && echo "pg_ctl (PostgreSQL) 17.6 (fake)"
    exit 0 ;;
  initdb)
    mkdir -p "$2" && echo 17 >"$2/PG_VERSION"
    exit 0 ;;
  pg_isready)
    exit 2 ;;
  pg_controldata)
    echo "Database cluster state:               shut down"
    echo "Latest checkpoint's REDO WAL file:    000000010000000000000002"
    exit 0 ;;
esac
exit 0
)sh";

// Success gives the empty string, so comparing the result with an expected message also fails when
// the call unexpectedly succeeded.
std::string ManagerErrorText(const Status& st) { return st ? "" : st.error().message(); }
template <typename T>
std::string ManagerErrorText(const Result<T>& r) {
  return r ? "" : r.error().message();
}

// Each test gets a fresh temporary tree holding the fake home, the control directory and the
// manager's own directories. A test scripts programs with Behave, makes a manager, drives it, then
// reads back the recorded calls, the events and the state file.
class FakeHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink(sink_);
    ctl_ = tmp_.Path("ctl").string();
    fs::create_directories(ctl_);
    ::setenv("FAKE_PG_CTL", ctl_.c_str(), 1);
    // The same script is installed under each required name. It tells which program it plays from
    // the last component of $0, so a copy under another name becomes that other program.
    for (std::string_view name : kRequiredBinaries) {
      fs::path p = tmp_.WriteFile("home/bin/" + std::string(name), kFakeProgram);
      ::chmod(p.c_str(), 0755);
    }
    fs::create_directories(tmp_.Path("home/lib"));
    fs::create_directories(tmp_.Path("home/share/extension"));
    cfg_.pg_home = tmp_.Path("home").string();
    cfg_.data_dir = tmp_.Path("base/data").string();
    cfg_.backup_dir = tmp_.Path("base/backups").string();
    cfg_.log_dir = tmp_.Path("base/log").string();
    // The socket directory lies outside `base`, so a test that wipes `base` between its cases
    // leaves it alone.
    cfg_.socket_dir = tmp_.Path("sock").string();
  }

  // Replaces the default behaviour of program `name` (bash, sourced).
  void Behave(const std::string& name, const std::string& script) {
    // A second call for the same name replaces the first script. The stream is a temporary, so the
    // file is closed and complete before the next program runs. A script that does not exit falls
    // through to the default behaviour, which is why most scripts test $1 and exit only in the
    // branch they change.
    std::ofstream(ctl_ + "/" + name + ".sh") << script;
  }

  Options FastOptions() {
    Options o;
    o.clock = &clock_;
    // With a poll every 20ms, 300ms leaves room for about 15 probes: enough to see repeated
    // polling, short enough for the tests that must run into the timeout.
    o.ready_timeout = 300ms;
    o.ready_poll_interval = 20ms;
    o.pid_read_pause = 1ms;
    o.health_interval = 1h;  // no monitor probes unless a test wants them
    return o;
  }

  std::unique_ptr<PostgresManager> NewManager(Options options) {
    // The manager owns the emitter and the fixture keeps only a raw pointer. events_ therefore
    // goes stale once that manager is destroyed, and making another manager redirects it to a new,
    // empty recorder.
    auto events = std::make_unique<RecordingEmitter>();
    events_ = events.get();
    // The programs see a scrubbed environment: the fake's control directory
    // is handed to them as the server hands its own settings.
    return std::make_unique<PostgresManager>(
        cfg_, log::Logger(), std::move(events), std::move(options),
        std::make_unique<ExecRunner>(std::vector<std::string>{"LC_ALL=C", "FAKE_PG_CTL=" + ctl_}));
  }
  std::unique_ptr<PostgresManager> NewManager() { return NewManager(FastOptions()); }

  // Returns the recorded command lines that begin with `prefix`, oldest first. The file is not
  // cleared between managers, so counts run over the whole test. If no program has run yet there
  // is no file and the result is empty.
  std::vector<std::string> Calls(std::string_view prefix = "") {
    std::ifstream in(ctl_ + "/calls");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      // Arguments were joined with single spaces when logged, so a prefix such as "pg_ctl start"
      // selects a subcommand and leaves out the "pg_ctl --version" calls.
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }

  std::string StateText() { return tmp_.ReadFile("base/pg_state.json"); }

  // Tests that start the fake server check the port it is given; the default
  // port may be held by a real instance another test runs meanwhile, which
  // would move the start to the next one.
  void UsePortAwayFromRealInstances() {
    Result<int> port = FindAvailablePort(5480);
    // A fatal assertion in a helper returns only from the helper. The test is marked failed but
    // carries on with the default port.
    ASSERT_TRUE(port.has_value());
    cfg_.port = *port;
  }

  TempDir tmp_;
  std::string ctl_;
  PGConfig cfg_;
  FakeClock clock_;
  // Held by shared pointer because the logging side receives it in SetUp while tests still query
  // it through this member.
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  RecordingEmitter* events_ = nullptr;  // owned by the last manager made
};

TEST_F(FakeHomeTest, FirstInitRunsInitdbAndWritesExactState) {
  auto m = NewManager();
  ASSERT_THAT(m->Init(Context::Background()), IsOk());

  // The fake initdb takes its second argument as the directory to create, so -D and the path must
  // stay first on this command line for the rest of the test to find a cluster.
  EXPECT_THAT(Calls("initdb"),
              ElementsAre("initdb -D " + cfg_.data_dir +
                          " -U ostrel --auth-local=trust --auth-host=scram-sha-256 --encoding=UTF8"
                          " --locale-provider=builtin --locale=C --builtin-locale=C.UTF-8 --data-checksums"
                          " -c dynamic_library_path=" + cfg_.pg_home + "/lib"));
  // The whole text is compared, so key order and indentation count too. The version comes from the
  // fake `pg_ctl --version`, and 17.6 becomes 17 * 10000 + 6 = 170006. The time is the fake
  // clock's start, and a new cluster begins as cleanly shut down.
  EXPECT_EQ(StateText(),
            "{\n"
            "  \"mode\": \"managed\",\n"
            "  \"version\": \"17.6\",\n"
            "  \"port\": 5434,\n"
            "  \"socket_dir\": \"" + cfg_.socket_dir + "\",\n"
            "  \"data_dir\": \"" + cfg_.data_dir + "\",\n"
            "  \"initialized_at\": \"2025-01-01T00:00:00Z\",\n"
            "  \"last_clean_shutdown\": true,\n"
            "  \"pg_version_num\": 170006,\n"
            "  \"has_data_checksums\": true\n"
            "}\n");
  // Only the owner may enter these directories. The mask 0777 drops the file type bits, which
  // st_mode also carries.
  for (const std::string& dir : {cfg_.data_dir, cfg_.backup_dir, cfg_.log_dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  // The password is 64 lowercase hex digits, that is 32 bytes.
  EXPECT_THAT(m->TCPPassword(), ::testing::MatchesRegex("[0-9a-f]{64}"));
  // Programs run from the compat tree from now on.
  EXPECT_EQ(m->Config().pg_major, 17);
  EXPECT_EQ(m->Config().CompatBinPath("pg_ctl"), tmp_.Path("base/compat/lib/postgresql/17/bin/pg_ctl").string());
  EXPECT_EQ(m->Status().version, "17.6");
}

TEST_F(FakeHomeTest, InitOnExistingClusterLoadsOrRecreatesState) {
  // PG_VERSION alone makes the directory count as an existing cluster; nothing else of a real one
  // is needed here.
  tmp_.WriteFile("base/data/PG_VERSION", "17\n");
  {
    auto m = NewManager();
    ASSERT_THAT(m->Init(Context::Background()), IsOk());
    EXPECT_TRUE(Calls("initdb").empty());
    EXPECT_EQ(m->TCPPassword(), "") << "only the initialising process knows a password";
  }
  std::string text = StateText();
  // With no state file to consult, Init cannot know how the server last ended or when the cluster
  // was made. It records an unclean shutdown and leaves the time out instead of inventing one.
  EXPECT_THAT(text, HasSubstr("\"last_clean_shutdown\": false"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("initialized_at")));

  // An unreadable file is logged and replaced.
  tmp_.WriteFile("base/pg_state.json", "{broken");
  {
    auto m = NewManager();
    ASSERT_THAT(m->Init(Context::Background()), IsOk());
  }
  EXPECT_TRUE(sink_->Has(log::Level::kWarn, "Failed to load pg_state.json, creating new"));
  // The replacement is built from the same facts as the first recreated file, so the two match
  // byte for byte.
  EXPECT_EQ(StateText(), text);

  // A remembered port is tried first by the next start.
  tmp_.WriteFile("base/pg_state.json", R"({"mode":"managed","port":5440,"version":"17.2"})");
  auto m = NewManager();
  ASSERT_THAT(m->Init(Context::Background()), IsOk());
  EXPECT_EQ(m->Config().port, 5440);
  // The fake programs report 17.6, so 17.2 can only have come from the file.
  EXPECT_EQ(m->Status().version, "17.2") << "the stored version is kept";
  // The stored state names no socket directory, so the configured one stays in force.
  EXPECT_EQ(m->Config().socket_dir, cfg_.socket_dir);
}

// A socket directory in the state file overrides the configuration only when it is the shared one,
// /tmp/io.ostrel.pg. Another stored path is ignored and the configured directory wins.
TEST_F(FakeHomeTest, AnInstallationMadeWithTheSharedSocketDirectoryKeepsIt) {
  tmp_.WriteFile("base/data/PG_VERSION", "17\n");
  struct Case {
    std::string name;
    std::string stored;
    std::string want;
  };
  const Case cases[] = {
      {"the shared directory", "/tmp/io.ostrel.pg", "/tmp/io.ostrel.pg"},
      {"another directory", "/elsewhere/run", cfg_.socket_dir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmp_.WriteFile("base/pg_state.json",
                   R"({"mode":"managed","port":5440,"version":"17.2","socket_dir":")" + c.stored + R"("})");
    auto m = NewManager();
    ASSERT_THAT(m->Init(Context::Background()), IsOk());
    EXPECT_EQ(m->Config().socket_dir, c.want);
    // Clients must look where the server puts its socket, so the connection host has to follow the
    // same choice.
    EXPECT_EQ(m->BuildConnectParams().host, c.want);
  }
}

// A failed Init must not leave the manager stuck: Start repeats the preparation, and the stored
// error follows the latest outcome. The three initdb calls are the failed Init, the failed first
// Start and the successful second Start.
TEST_F(FakeHomeTest, AFailedInitIsReportedAndTheNextStartPreparesAgain) {
  UsePortAwayFromRealInstances();
  // initdb refuses as it does for root, before it touches the directory.
  Behave("initdb", "echo 'initdb: error: cannot be run as root' >&2; exit 1\n");
  auto m = NewManager();
  ASSERT_FALSE(m->Init(Context::Background()));
  EXPECT_THAT(m->Status().error, HasSubstr("initdb: error: cannot be run as root"));
  EXPECT_THAT(m->Status().ToJSON().value("error", ""), HasSubstr("cannot be run as root"));
  // A start runs initdb again, and fails the same way while the cause lasts.
  Status again = m->Start(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr("cannot be run as root"));
  EXPECT_EQ(Calls("initdb").size(), 2u);
  // Without a prepared cluster the start ends before the server program is tried.
  EXPECT_TRUE(Calls("pg_ctl start").empty());

  // The cause gone, the start prepares the cluster and gets as far as the
  // fake server lets it; the init's error is no longer reported.
  fs::remove(ctl_ + "/initdb.sh");
  // The result is kept rather than asserted, because the default pg_isready reports no server and
  // this start is not expected to come up. What matters is how far it got.
  Status started = m->Start(Context::Background());
  EXPECT_EQ(Calls("initdb").size(), 3u);
  EXPECT_EQ(Calls("pg_ctl start").size(), 1u);
  EXPECT_TRUE(fs::exists(cfg_.data_dir + "/PG_VERSION"));
  // Either outcome is accepted, but a leftover initdb message would fail here: the status must
  // hold this start's own error, or nothing.
  EXPECT_EQ(m->Status().error, started ? "" : started.error().message());
  // The marker of an unfinished initdb must be gone once initdb has succeeded, or the next Init
  // would treat the cluster as half made.
  EXPECT_FALSE(fs::exists(tmp_.Path("base/initdb.pending")));
}

// PG_VERSION alone cannot prove that initdb finished. The marker file initdb.pending beside the
// data directory outlives a killed initdb and tells the next Init to empty the directory and run
// it again.
TEST_F(FakeHomeTest, AnInitdbThatWasKilledIsRunAgainOnAnEmptiedDirectory) {
  // initdb writes PG_VERSION early; killed after it, it leaves a directory
  // that looks made.
  Behave("initdb", "mkdir -p \"$2\" && echo 17 >\"$2/PG_VERSION\" && touch \"$2/half\"; kill -9 $$\n");
  {
    auto m = NewManager();
    // The script is sourced, so $$ is the fake initdb itself. SIGKILL ends it after the files are
    // written, with no chance to clean up.
    ASSERT_FALSE(m->Init(Context::Background()));
  }
  ASSERT_TRUE(fs::exists(cfg_.data_dir + "/half"));
  EXPECT_TRUE(fs::exists(tmp_.Path("base/initdb.pending")));

  fs::remove(ctl_ + "/initdb.sh");
  // A new manager stands for a restarted process: it has only the files on disk to go by.
  auto m = NewManager();
  ASSERT_THAT(m->Init(Context::Background()), IsOk());
  EXPECT_EQ(Calls("initdb").size(), 2u);
  EXPECT_FALSE(fs::exists(cfg_.data_dir + "/half")) << "made again from an empty directory";
  EXPECT_FALSE(fs::exists(tmp_.Path("base/initdb.pending")));
  EXPECT_THAT(StateText(), HasSubstr("\"initialized_at\""));

  // A finished cluster is never made again.
  auto next = NewManager();
  ASSERT_THAT(next->Init(Context::Background()), IsOk());
  // Still two calls, the killed one and its repeat. Running initdb here would wipe a good cluster.
  EXPECT_EQ(Calls("initdb").size(), 2u);
}

TEST_F(FakeHomeTest, InitFailsOnMissingProgramsAndBadVersion) {
  // The missing program is found by a check that comes before version detection, and the message
  // names both the directory and the program.
  fs::remove(tmp_.Path("home/bin/pg_dump"));
  {
    auto m = NewManager();
    EXPECT_EQ(ManagerErrorText(m->Init(Context::Background())),
              "binary validation failed: missing required binaries in " + cfg_.pg_home + "/bin: pg_dump");
  }
  // All fake programs share one script, so a copy of pg_ctl is a full replacement for pg_dump and
  // Init gets past the check.
  fs::copy_file(tmp_.Path("home/bin/pg_ctl"), tmp_.Path("home/bin/pg_dump"));
  // A version with no minor part cannot be parsed. The error quotes the raw output, and the
  // newline at its end is the one echo printed.
  Behave("pg_ctl", "[[ $1 == --version ]] && { echo 'pg_ctl (PostgreSQL) 18'; exit 0; }\n");
  auto m = NewManager();
  EXPECT_EQ(ManagerErrorText(m->Init(Context::Background())),
            "detect PG version: cannot parse version from: pg_ctl (PostgreSQL) 18\n");
}

// A failed pg_ctl start must return, in one message, the command's output, the cluster state from
// pg_controldata and the tail of the startup log, and the failure event must carry the same text.
TEST_F(FakeHomeTest, StartFailureCarriesDiagnostics) {
  UsePortAwayFromRealInstances();
  auto m = NewManager();
  ASSERT_THAT(m->Init(Context::Background()), IsOk());
  // ${10} is the path after -l. Counting from start as $1, the -o value is a single argument, $8,
  // although the call log shows it with spaces; -l is $9 and the log file $10. The script writes
  // there as the real server would.
  Behave("pg_ctl",
         "if [[ $1 == start ]]; then echo 'waiting for server to start.... stopped waiting';"
         " printf 'FATAL: boom\\nlast\\n' >\"${10}\"; exit 1; fi\n");
  Status st = m->Start(Context::Background());

  // The state and WAL lines are the fake pg_controldata's defaults. The log section holds exactly
  // the two lines the script wrote to the startup log.
  const std::string want =
      "pg_ctl start failed: exit status 1\noutput: waiting for server to start.... stopped waiting\n"
      "\n\n"
      "Cluster state: shut down\n"
      "Latest WAL file: 000000010000000000000002\n"
      "\n--- Last log lines ---\n"
      "FATAL: boom\nlast\n";
  EXPECT_EQ(ManagerErrorText(st), want);
  std::vector<RecordedEvent> events = events_->events();
  // Init emits nothing, so these two events are all there is: the attempt with its port and socket
  // directory, then the failure with its code and message.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (RecordedEvent{"pg_starting", {cfg_.port}, {cfg_.socket_dir}}));
  EXPECT_EQ(events[1], (RecordedEvent{"pg_start_failed", {}, {"PG_START_FAILED", want}}));
  EXPECT_FALSE(m->Status().running);
  EXPECT_THAT(Calls("pg_ctl start"),
              ElementsAre("pg_ctl start -D " + cfg_.data_dir + " -w -t 30 -o -c unix_socket_directories='" +
                          cfg_.socket_dir + "' -l " + cfg_.log_dir + "/startup.log"));
  // The configuration was written before the start.
  EXPECT_THAT(tmp_.ReadFile("base/data/postgresql.conf"), HasSubstr("\nport = " + std::to_string(cfg_.port) + "\n"));
  // The file on disk must equal the renderer's output exactly, with nothing kept from what was
  // there before.
  EXPECT_EQ(tmp_.ReadFile("base/data/pg_hba.conf"), RenderPGHBAConf());
}

// Here pg_ctl start succeeds, but the default pg_isready exits with 2 on each probe, so the start
// gets past launching and fails while waiting.
TEST_F(FakeHomeTest, ServerThatNeverAnswersTimesOut) {
  UsePortAwayFromRealInstances();
  auto m = NewManager();
  ASSERT_THAT(m->Init(Context::Background()), IsOk());
  EXPECT_EQ(ManagerErrorText(m->Start(Context::Background())), "PostgreSQL did not become ready within 300ms");
  EXPECT_THAT(events_->types(), ElementsAre("pg_starting", "pg_start_failed"));
  // The code differs from PG_START_FAILED, so a listener can tell a server that never answered
  // from one that did not launch.
  EXPECT_EQ(events_->events()[1].texts,
            (std::vector<std::string>{"PG_READY_TIMEOUT", "PostgreSQL did not become ready within 300ms"}));
  // Up to about 15 probes fit into 300ms at 20ms each; asking for only 3 leaves room for slow
  // process starts on a busy machine.
  EXPECT_GE(Calls("pg_isready").size(), 3u) << "probed every poll interval";
  EXPECT_EQ(Calls("pg_isready")[0],
            "pg_isready -h " + cfg_.socket_dir + " -p " + std::to_string(cfg_.port) + " -t 2");
}

TEST_F(FakeHomeTest, DatabaseSetupFailureIsReported) {
  tmp_.WriteFile("base/data/PG_VERSION", "17\n");
  // This gets the start past the readiness wait, so the failure comes from the next step,
  // connecting to the postgres database.
  Behave("pg_isready", "exit 0\n");  // "answers", but nothing listens on the socket
  auto m = NewManager();
  ASSERT_THAT(m->Init(Context::Background()), IsOk());
  Status st = m->Start(Context::Background());
  EXPECT_THAT(ManagerErrorText(st), StartsWith("connect to postgres database: "));
  ASSERT_EQ(events_->Count("pg_start_failed"), 1u);
  // Event and return value carry the same text. It is compared with the returned error because the
  // part after the prefix comes from the connection attempt.
  EXPECT_EQ(events_->events().back().texts, (std::vector<std::string>{"PG_DB_SETUP_FAILED", ManagerErrorText(st)}));
  EXPECT_FALSE(m->Status().running);
}

// A probe that hangs must not hold up the wait. Each one is cut off at its own limit of 100ms, so
// the 500ms deadline still applies.
TEST_F(FakeHomeTest, HangingProbeIsKilledAtItsLimit) {
  Behave("pg_isready", "sleep 30\n");
  Options o = FastOptions();
  o.timeouts.isready = 100ms;
  auto m = NewManager(std::move(o));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ManagerErrorText(m->WaitForReady(Context::Background(), 500ms)),
            "PostgreSQL did not become ready within 500ms");
  // The fake probe sleeps for 30s. Returning within 5s shows it was killed and not waited for,
  // with a wide margin over the 500ms timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // Cancellation is reported as such, not as a readiness timeout.
  EXPECT_THAT(m->WaitForReady(ctx, 1s), ErrorIs(kErrCanceled));
}

// pg_ctl exits with 1 both when there is nothing to stop and when the stop really failed, so the
// manager has to tell them apart by the output. The first three texts count as stopped, the last
// as a failure.
TEST_F(FakeHomeTest, StopOfAServerThatIsDownSucceeds) {
  struct Case {
    std::string name, script;
    bool ok;
  };
  const Case cases[] = {
      {"pid file gone",
       "echo \"pg_ctl: PID file \\\"$3/postmaster.pid\\\" does not exist\"; echo 'Is server running?'; exit 1", true},
      {"no server running", "echo 'pg_ctl: no server running'; exit 1", true},
      {"not running", "echo 'server is not running'; exit 1", true},
      {"other failure", "echo 'pg_ctl: could not send stop signal (PID: 7): Operation not permitted'; exit 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // $1 is checked so that only stop is affected. Inside the script $3 is the data directory, as
    // the arguments are stop, -D and the path.
    Behave("pg_ctl", "[[ $1 == stop ]] && { " + c.script + "; }\n");
    auto m = NewManager();
    Status st = m->Stop(Context::Background());
    if (c.ok) {
      EXPECT_THAT(st, IsOk());
      // The event is sent even though no server was there to stop, so listeners end up in the same
      // state either way.
      EXPECT_THAT(events_->types(), ElementsAre("pg_stopped"));
    } else {
      EXPECT_EQ(ManagerErrorText(st),
                "pg_ctl stop failed: exit status 1\noutput: pg_ctl: could not send stop signal (PID: 7): "
                "Operation not permitted\n");
      EXPECT_TRUE(events_->types().empty());
    }
  }
  // The log grows over all the cases, so only its first entry is compared.
  EXPECT_THAT(Calls("pg_ctl stop")[0], "pg_ctl stop -D " + cfg_.data_dir + " -m fast -w -t 15");
}

// A fast stop that runs out of time is followed by an immediate one; only
// when that fails too does the stop fail.
TEST_F(FakeHomeTest, AFastStopOutOfTimeEndsWithAnImmediateOne) {
  const std::string fast = "pg_ctl stop -D " + cfg_.data_dir + " -m fast -w -t 15";
  const std::string immediate = "pg_ctl stop -D " + cfg_.data_dir + " -m immediate -w -t 15";
  // $5 is the mode in `stop -D <dir> -m <mode>`. Only the fast stop fails here, and the immediate
  // one falls through to the default success.
  Behave("pg_ctl", "[[ $1 == stop && $5 == fast ]] && { echo 'pg_ctl: server does not shut down'; exit 1; }\n");
  auto m = NewManager();
  EXPECT_THAT(m->Stop(Context::Background()), IsOk());
  EXPECT_THAT(Calls("pg_ctl stop"), ElementsAre(fast, immediate));
  EXPECT_THAT(events_->types(), ElementsAre("pg_stopped"));

  Behave("pg_ctl", "[[ $1 == stop ]] && { echo 'pg_ctl: server does not shut down'; exit 1; }\n");
  Status st = m->Stop(Context::Background());
  EXPECT_EQ(ManagerErrorText(st), "pg_ctl stop failed: exit status 1\noutput: pg_ctl: server does not shut down\n");
  // Calls pile up over both stops: the first pair ended well, while in the second pair both modes
  // failed.
  EXPECT_THAT(Calls("pg_ctl stop"), ElementsAre(fast, immediate, fast, immediate));
  EXPECT_THAT(events_->types(), ElementsAre("pg_stopped")) << "no second stop reported";
}

// last_clean_shutdown may turn true only after the server has really stopped. A failed attempt
// must also leave Shutdown usable, so that a later call tries again.
TEST_F(FakeHomeTest, ShutdownMarksCleanStopOnceAndOnlyOnSuccess) {
  tmp_.WriteFile("base/data/PG_VERSION", "17\n");
  auto m = NewManager();
  ASSERT_THAT(m->Init(Context::Background()), IsOk());

  Behave("pg_ctl", "[[ $1 == stop ]] && { echo 'could not stop'; exit 1; }\n");
  EXPECT_FALSE(m->Shutdown(Context::Background()).has_value());
  EXPECT_THAT(StateText(), HasSubstr("\"last_clean_shutdown\": false"));

  // Without the script the fake pg_ctl exits with 0, so the retry succeeds.
  fs::remove(ctl_ + "/pg_ctl.sh");
  ASSERT_THAT(m->Shutdown(Context::Background()), IsOk());
  EXPECT_THAT(StateText(), HasSubstr("\"last_clean_shutdown\": true"));
  // The count includes the failed attempt's stops, so it is taken just before the repeated call
  // and compared afterwards instead of being fixed.
  const size_t stops = Calls("pg_ctl stop").size();
  // Idempotent: a second call from another exit path does nothing.
  ASSERT_THAT(m->Shutdown(Context::Background()), IsOk());
  EXPECT_EQ(Calls("pg_ctl stop").size(), stops);
  EXPECT_EQ(events_->Count("pg_stopped"), 1u);
}

TEST_F(FakeHomeTest, ExportNeedsARunningServer) {
  auto m = NewManager();
  // Callers can match the error by identity; the next check pins the text shown for it.
  EXPECT_THAT(m->Export(Context::Background(), tmp_.Path("dump").string()), ErrorIs(kErrNotRunning));
  EXPECT_EQ(ManagerErrorText(m->Export(Context::Background(), "x")), "PostgreSQL is not running");
}

TEST_F(FakeHomeTest, LogsReadTheTailOfTheNewestFile) {
  auto m = NewManager();
  // The server's logs are read from pg_log inside the data directory, not from cfg_.log_dir. A
  // missing directory is an error, whereas one without log files gives an empty text.
  EXPECT_THAT(ManagerErrorText(m->Logs(Context::Background(), 10)), StartsWith("read log directory: "));

  // A directory with a log's extension and a file with a different extension must both be passed
  // over.
  fs::create_directories(tmp_.Path("base/data/pg_log/dir.log"));
  tmp_.WriteFile("base/data/pg_log/notes.txt", "not a log\n");
  EXPECT_THAT(m->Logs(Context::Background(), 10), IsOkAndHolds(std::string()));

  std::string big;
  for (int i = 0; i < 300; ++i) {
    char line[16];
    // Each line is 8 bytes, so the file is 2400 bytes long: more than the 1000 byte budget of a 5
    // line request, which makes the read begin in the middle of the file.
    std::snprintf(line, sizeof line, "line%03d\n", i);
    big += line;
  }
  tmp_.WriteFile("base/data/pg_log/postgresql-Mon.log", "old\n");
  tmp_.WriteFile("base/data/pg_log/postgresql-Tue.csv", big);
  const fs::path old = tmp_.Path("base/data/pg_log/postgresql-Mon.log");
  // Both files were written within moments of each other. Moving one back an hour makes the .csv
  // file clearly the newest.
  fs::last_write_time(old, fs::last_write_time(old) - 1h);

  // 5 lines: a budget of 1000 bytes from the end, the partial first line
  // dropped, and the empty piece after the last line feed counted.
  EXPECT_THAT(m->Logs(Context::Background(), 5), IsOkAndHolds(std::string("line296\nline297\nline298\nline299\n")));
  Result<std::string> all = m->Logs(Context::Background(), 0);
  ASSERT_THAT(all, IsOk());
  // The last of the 200 pieces is the empty one after the final line feed, which leaves 199 lines:
  // 300 - 199 = 101 is the first number shown.
  EXPECT_THAT(*all, StartsWith("line101\n")) << "n < 1 means 200 pieces";
  // A request larger than the file returns all of it, and the first line is kept because it is
  // whole.
  EXPECT_THAT(m->Logs(Context::Background(), 1000), IsOkAndHolds(big));
}

// A directory below `base` of `size` bytes (a sparse file) last modified at `mtime`.
void MakeOldDir(const TempDir& tmp, const std::string& name, uint64_t size,
                std::chrono::system_clock::time_point mtime) {
  fs::path dir = tmp.Path("base/" + name);
  fs::create_directories(dir);
  std::ofstream(dir / "blob").close();
  fs::resize_file(dir / "blob", size);
  // Times are cut to whole seconds, which is fine for ages measured in days.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count();
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  // This must come last: creating the blob inside the directory sets the directory's own
  // modification time to now.
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
}

// Two rules act together. Copies past the age limit go, and then the oldest young ones go while
// the total is too large, but the newest young copy stays even if it exceeds the total alone. The
// cases bracket the limits: 5 days is young and 31 days is not, 500 MiB in all is accepted and
// 1300 MiB is not.
TEST_F(FakeHomeTest, PruningKeepsTheNewestYoungCopyWhateverItsSize) {
  constexpr uint64_t kMiB = 1ull << 20;
  constexpr auto kDay = std::chrono::hours(24);
  struct Old {
    std::string name;
    uint64_t size;
    std::chrono::hours age;
  };
  struct Case {
    std::string name;
    std::vector<Old> dirs;
    std::set<std::string> gone;
  };
  const Case cases[] = {
      {"old by age, young big one kept",
       {{"data.old.A", 100 * kMiB, 40 * kDay}, {"data.old.B", 1536 * kMiB, 1 * kDay}},
       {"data.old.A"}},
      {"oldest young goes while over the total",
       {{"data.backup.C", 800 * kMiB, 5 * kDay}, {"data.old.D", 500 * kMiB, 1 * kDay}},
       {"data.backup.C"}},
      {"small and young stay", {{"data.old.E", 200 * kMiB, 2 * kDay}, {"data.old.F", 300 * kMiB, 1 * kDay}}, {}},
      {"all too old go", {{"data.old.G", 10 * kMiB, 35 * kDay}, {"data.old.H", 10 * kMiB, 31 * kDay}},
       {"data.old.G", "data.old.H"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Directories left from the previous case would count towards this one's total.
    fs::remove_all(tmp_.Path("base"));
    fs::create_directories(tmp_.Path("base/data"));
    // The name matches the pattern of an old copy, but only directories may be pruned.
    tmp_.WriteFile("base/data.old.file", "a file, not a directory");
    // Ages are measured against the fake clock the manager uses. Times taken from the real clock
    // would make the copies look newer than the present.
    for (const Old& d : c.dirs) MakeOldDir(tmp_, d.name, d.size, clock_.Now() - d.age);
    auto m = NewManager();
    m->CleanOldBackups(Context::Background());
    for (const Old& d : c.dirs) {
      EXPECT_EQ(fs::exists(tmp_.Path("base/" + d.name)), !c.gone.contains(d.name)) << d.name;
    }
    EXPECT_TRUE(fs::exists(tmp_.Path("base/data.old.file")));
    EXPECT_TRUE(fs::exists(tmp_.Path("base/data")));
  }
}

TEST_F(FakeHomeTest, ReinitializeMovesTheClusterAside) {
  auto m = NewManager();
  ASSERT_THAT(m->Init(Context::Background()), IsOk());
  tmp_.WriteFile("base/data/marker", "first cluster");
  // Moves the clock so that the second initialisation time, 00:00 plus 90 minutes, can be told
  // from the first.
  clock_.Advance(90min);
  ASSERT_THAT(m->Reinitialize(Context::Background()), IsOk());

  // The backup's name uses local time while the state file uses UTC, so the expected stamp goes
  // through localtime_r to hold in whatever time zone the test runs.
  const time_t secs = std::chrono::system_clock::to_time_t(clock_.Now());
  struct tm local {};
  ::localtime_r(&secs, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  EXPECT_EQ(tmp_.ReadFile("base/data.old." + std::string(stamp) + "/marker"), "first cluster");
  EXPECT_TRUE(fs::exists(tmp_.Path("base/data/PG_VERSION")));
  EXPECT_THAT(StateText(), HasSubstr("\"initialized_at\": \"2025-01-01T01:30:00Z\""));
  // One call for each cluster. The clock then stands still, so the next attempt asks for the same
  // backup name and must fail instead of overwriting the first cluster.
  EXPECT_EQ(Calls("initdb").size(), 2u);

  // Within the same second the backup name is taken.
  EXPECT_THAT(ManagerErrorText(m->Reinitialize(Context::Background())), StartsWith("backup data directory: "));
}

TEST_F(FakeHomeTest, RepairWithoutStalePidReportsDiagnostics) {
  auto m = NewManager();
  ASSERT_THAT(m->Init(Context::Background()), IsOk());
  RecoveryOutcome out = m->Repair(Context::Background());
  // With no stale pid file there is nothing Repair can fix by itself, so it reports no action and
  // hands over the pg_controldata diagnostics.
  EXPECT_EQ(out.result.action, "none");
  EXPECT_FALSE(out.result.success);
  EXPECT_EQ(out.result.message,
            "Automatic recovery failed. Manual intervention required.\n\nDiagnostics:\n"
            "Cluster state: shut down\nLatest WAL file: 000000010000000000000002\n");
  EXPECT_THAT(out.status, ErrorIs(kErrRecoveryFailed));
  // The message is passed through the JSON library to get its line feeds escaped, while the fixed
  // text around it pins the order of the keys.
  EXPECT_EQ(out.result.ToJSON().dump(),
            R"({"action":"none","success":false,"message":)" + nlohmann::json(out.result.message).dump() + "}");
}

// Each pass lets the sequence get one step further: pg_resetwal fails, then the server starts but
// does not answer, then all of it succeeds. The message must say which step was reached.
TEST_F(FakeHomeTest, ResetWALReportsEachStep) {
  auto m = NewManager();
  ASSERT_THAT(m->Init(Context::Background()), IsOk());
  Behave("pg_resetwal", "echo 'cannot reset'; exit 1\n");
  RecoveryOutcome out = m->ResetWAL(Context::Background());
  // The words appear twice because the step's prefix is put in front of the command's own error,
  // which starts the same way.
  EXPECT_EQ(out.result.message, "pg_resetwal failed: pg_resetwal failed: exit status 1\noutput: cannot reset\n");
  EXPECT_FALSE(out.status.has_value());
  // The server is stopped before its WAL is touched, and the recovery event is sent even when the
  // reset fails.
  EXPECT_THAT(events_->types(), ElementsAre("pg_stopped", "pg_recovery"));

  fs::remove(ctl_ + "/pg_resetwal.sh");
  out = m->ResetWAL(Context::Background());
  EXPECT_EQ(out.result.message, "pg_resetwal succeeded, PG started, but not accepting connections");
  Behave("pg_isready", "exit 0\n");
  out = m->ResetWAL(Context::Background());
  EXPECT_TRUE(out.result.success);
  EXPECT_EQ(out.result.message, "Database recovered via pg_resetwal. Some recent data may have been lost.");
  // All three attempts must have used the same command line, including the failed one.
  EXPECT_THAT(Calls("pg_resetwal"), ::testing::Each("pg_resetwal -f -D " + cfg_.data_dir));
  EXPECT_FALSE(m->Status().running) << "a bare start is not counted as started";
}

// A child process that is not waited for until the test ends.
class Sleeper {
 public:
  // If the program cannot be started, process_ stays null and pid() gives 0, which the tests check
  // for. The 30 seconds only need to outlast the test, as destruction ends the process earlier.
  explicit Sleeper(const std::string& program) {
    ProcessOptions o;
    o.argv = {program, "30"};
    auto p = Process::Start(Context::Background(), std::move(o));
    if (p) process_ = std::make_unique<Process>(std::move(*p));
  }
  int pid() const { return process_ ? process_->pid() : 0; }

 private:
  std::unique_ptr<Process> process_;  // killed and reaped on destruction
};

// Gives the pid of a process that has ended and been waited for, so that not even a zombie is left
// behind it. The result is 0 if the program could not be started.
int DeadPid() {
  ProcessOptions o;
  o.argv = {"/bin/true"};
  auto p = Process::Start(Context::Background(), std::move(o));
  if (!p) return 0;
  const int pid = p->pid();
  (void)p->Wait(Context::Background());
  return pid;
}

// A pid file is stale when its process is gone or is some other program that now has the number.
// When the process is a live PostgreSQL, DetectStalePID answers false but also stops that server,
// so the call is more than a query.
TEST_F(FakeHomeTest, StalePidFilesAreDetectedAndRemoved) {
  auto m = NewManager();
  fs::create_directories(cfg_.data_dir);
  const std::string pid_file = cfg_.data_dir + "/postmaster.pid";
  EXPECT_FALSE(m->DetectStalePID(Context::Background())) << "no file";

  Sleeper other("/bin/sleep");
  ASSERT_GT(other.pid(), 0);
  for (int pid : {DeadPid(), other.pid()}) {
    SCOPED_TRACE(pid);
    tmp_.WriteFile("base/data/postmaster.pid", std::to_string(pid) + "\n" + cfg_.data_dir + "\n");
    EXPECT_TRUE(m->DetectStalePID(Context::Background())) << "gone, or not PostgreSQL";
    ASSERT_THAT(m->CleanStalePID(Context::Background()), IsOk());
    EXPECT_FALSE(fs::exists(pid_file));
  }
  // Checked before the live server below: a process that merely holds the recorded number must not
  // cause a stop.
  EXPECT_TRUE(Calls("pg_ctl stop").empty());

  // A live PostgreSQL of an earlier run is stopped instead.
  fs::copy_file("/bin/sleep", tmp_.Path("postgres"));
  // On Linux a process takes its name from the file it was started from, so a copy of sleep called
  // postgres passes for a server.
  Sleeper server(tmp_.Path("postgres").string());
  ASSERT_GT(server.pid(), 0);
  tmp_.WriteFile("base/data/postmaster.pid", std::to_string(server.pid()) + "\n");
  EXPECT_FALSE(m->DetectStalePID(Context::Background()));
  EXPECT_THAT(Calls("pg_ctl stop"), ElementsAre("pg_ctl stop -D " + cfg_.data_dir + " -m fast -w -t 15"));
}

TEST_F(FakeHomeTest, SocketLockOfAGoneProcessIsRemoved) {
  auto m = NewManager();
  fs::create_directories(cfg_.socket_dir);
  const std::string lock = cfg_.socket_dir + "/.s.PGSQL.5434.lock";
  // The test's own pid stands for a living process. It is not PostgreSQL, yet the lock stays: here
  // being alive is enough to keep it.
  tmp_.WriteFile("sock/.s.PGSQL.5434.lock", std::to_string(::getpid()) + "\n" + cfg_.data_dir + "\n");
  ASSERT_THAT(m->CleanStalePID(Context::Background()), IsOk());
  EXPECT_TRUE(fs::exists(lock)) << "its process lives";
  tmp_.WriteFile("sock/.s.PGSQL.5434.lock", std::to_string(DeadPid()) + "\n" + cfg_.data_dir + "\n");
  ASSERT_THAT(m->CleanStalePID(Context::Background()), IsOk());
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(FakeHomeTest, ConnectionStringsAndStatus) {
  // A fixed path lets the expected strings be written out in full. It is set before the manager is
  // made, because NewManager passes cfg_ on.
  cfg_.socket_dir = "/tmp/io.ostrel.pg";
  auto m = NewManager();
  EXPECT_EQ(m->ConnectionStringKV(), "host=/tmp/io.ostrel.pg port=5434 dbname=ostrel_io user=ostrel sslmode=disable");
  // The bootstrap string differs only in the database: postgres exists in a new cluster, while
  // ostrel_io has to be created first.
  EXPECT_EQ(m->BootstrapConnectionStringKV(),
            "host=/tmp/io.ostrel.pg port=5434 dbname=postgres user=ostrel sslmode=disable");
  EXPECT_EQ(m->BuildConnectParams(), (ConnectParams{"/tmp/io.ostrel.pg", 5434, "ostrel_io", "ostrel", "", "disable"}));
  // Version and error are empty on a manager that was never initialised, and they are left out of
  // the JSON instead of appearing as empty strings.
  EXPECT_EQ(m->Status().ToJSON().dump(),
            R"({"running":false,"port":5434,"socket_dir":"/tmp/io.ostrel.pg","data_dir":")" + cfg_.data_dir +
                R"(","last_clean_shutdown":false})");
  EXPECT_FALSE(m->IsRunning(Context::Background()));
}

}  // namespace
}  // namespace ostrel::db::pgmanager
