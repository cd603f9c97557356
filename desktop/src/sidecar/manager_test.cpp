// The supervisor against a scripted stand-in for the server (fake_server):
// the start-up handshake and its fallbacks, the failure reports, port
// retries, the database bundle checks, stop and restart, one child per
// manager, and the health monitor's restart request.

#include "desktop/src/sidecar/manager.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/src/host/fake_host.h"
#include "desktop/src/lib/fake_managers.h"
#include "desktop/src/lib/shell.h"
#include "desktop/src/sidecar/instance.h"
#include "desktop/src/state/pg_state.h"
#include "testing/eventually.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace ostrel::desktop::sidecar {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace ae = error::app_errors;

// Keeps a copy of each status it is handed. The mutex lets updates and reads come from different
// threads, and db() returns a copy so that the caller can walk it while further updates arrive.
class RecordingTray final : public TrayStatus {
 public:
  void update_server_status(const ServerState& s) override {
    std::lock_guard lock(mu_);
    server_.push_back(s);
  }
  void update_db_status(const DbTrayState& s) override {
    std::lock_guard lock(mu_);
    db_.push_back(s);
  }
  std::vector<DbTrayState> db() const {
    std::lock_guard lock(mu_);
    return db_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ServerState> server_;
  std::vector<DbTrayState> db_;
};

// Signal 0 delivers nothing and only asks whether the process can be signalled. An ended child
// that nobody has waited for still counts as present, so a false here also shows that the child
// was reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class ManagerTest : public ::testing::Test {
 protected:
  // The fake server is linked under the name ostrel-server in the directory that holds the host's
  // executable path. The pids directory must exist before any test calls spawned(), since
  // iterating a missing directory throws. The key set here is the one the managed-mode test
  // expects in the child's environment.
  void SetUp() override {
    std::filesystem::create_symlink(OSTREL_FAKE_SERVER, dir_.Path("ostrel-server"));
    std::filesystem::create_directories(dir_.Path("pids"));
    host_.set_executable_path(dir_.Path("ostrel_io_desktop"));
    host_.set_app_data_dir(dir_.Path("data"));
    slot_->set("a-test-key");
  }
  // An ASSERT that fails leaves the test body early, perhaps with a child still running, so the
  // stop is repeated here while host, tray and key slot still exist. The pointer is null in a test
  // that holds a manager of its own.
  void TearDown() override {
    if (manager_) manager_->stop_blocking();
  }

  // Limits short enough for a test, long enough for a loaded machine.
  ServerManagerOptions fast() {
    // Most of these are upper limits, which a passing test seldom reaches. A test that wants a
    // limit to run out, or a pause it can measure, overrides that one field in its copy.
    ServerManagerOptions o;
    o.development = true;
    o.handshake_wait = 3s;
    o.ready_wait = 10s;
    o.health_interval = 50ms;
    o.health_limit = 5s;
    o.health_poll_pause = 10ms;
    o.restart_delay_unit = 10ms;
    o.shutdown.term_wait = 10s;
    o.shutdown.probe_interval = 10ms;
    o.orphans.settle = 0ms;
    // The start's orphan scan reads a process table of the test's own, which is
    // empty: this test may run as root, and a scan of the machine's would kill
    // the servers of other tests whose launcher has just ended.
    o.orphans.proc_dir = dir_.Path("no-processes").string();
    o.monitor.interval = 1h;  // no health checks unless a test asks
    return o;
  }

  // The new manager is built before the assignment destroys the old one, and a reference returned
  // earlier dangles from then on. A test that calls this in a loop therefore stops its manager at
  // the end of each turn.
  ServerManager& make(ServerManagerOptions options) {
    manager_ = std::make_unique<ServerManager>(
        host_, [this] { return slot_; }, &tray_, std::move(options));
    return *manager_;
  }

  // The pids of every fake server this test started.
  std::vector<pid_t> spawned() const {
    // Each file in the directory is named after a pid, and std::stoi throws on any other name. The
    // files outlast their processes, so ended servers are counted too, and the order of the result
    // is unspecified.
    std::vector<pid_t> pids;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path("pids"))) {
      pids.push_back(std::stoi(e.path().filename().string()));
    }
    return pids;
  }

  // The host keeps its events for the whole test, so a later call returns the earlier payloads as
  // well: back() is the latest, and a test with several starts has to compare counts. A payload
  // that is not JSON throws and fails the test.
  std::vector<json> payloads(std::string_view event) const {
    std::vector<json> out;
    for (const auto& e : host_.events_named(event)) out.push_back(json::parse(e.payload));
    return out;
  }

  // The order of these members matters. The directory comes first because pid_dir_ is initialised
  // from it, and the manager comes last so that it is destroyed first, while the host, tray and
  // slot it refers to are still alive.
  testing::TempDir dir_;
  host::FakeHost host_;
  RecordingTray tray_;
  std::shared_ptr<state::KeySlot> slot_ = std::make_shared<state::KeySlot>();
  testing::ScopedEnv pid_dir_{"FAKE_SERVER_PID_DIR", dir_.Path("pids").c_str()};
  std::unique_ptr<ServerManager> manager_;
};

TEST_F(ManagerTest, ReadyServerStartsAndStopsCleanly) {
  testing::ScopedEnv mode("FAKE_SERVER_MODE", "ready");
  ServerManager& m = make(fast());
  ASSERT_TRUE(m.start_blocking().has_value());

  EXPECT_EQ(m.get_state(), ServerState::ready());
  const std::optional<uint16_t> port = m.get_port();
  ASSERT_TRUE(port);
  EXPECT_GE(*port, kPortRangeStart);
  EXPECT_LE(*port, kPortRangeEnd);
  ASSERT_EQ(payloads("server:port-changed").size(), 1u);
  EXPECT_EQ(payloads("server:port-changed")[0]["port"], *port);
  const std::vector<json> states = payloads("server:state-changed");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back()["state"], "ready");
  EXPECT_EQ(states.back()["message"], "Server ready, awaiting database");
  EXPECT_EQ(states.back()["previous_state"], "starting");
  // The status event became progress, its fraction written widened.
  const auto progress = host_.events_named("desktop:initialization-progress");
  ASSERT_EQ(progress.size(), 1u);
  // Matched as raw text, which pins the digits and the key order too. 0.15 has no exact float, and
  // the nearest one, written as a double, reads 0.15000000596046448.
  EXPECT_THAT(progress[0].payload, HasSubstr(R"("progress":0.15000000596046448,"step":"env_loaded")"));
  EXPECT_EQ(m.get_auth_token()->size(), 43u);
  // Asks the port itself, so the number the manager reports has to be the one the child listens
  // on.
  EXPECT_TRUE(check_server_health(*port).has_value());

  // Copied before the stop, because get_pid() is empty afterwards and the check for a leftover
  // process needs the number.
  const std::optional<pid_t> pid = m.get_pid();
  ASSERT_TRUE(pid);
  m.stop_blocking();
  EXPECT_EQ(m.get_state(), ServerState::stopped());
  EXPECT_FALSE(m.get_pid());
  EXPECT_FALSE(alive(*pid));
  EXPECT_EQ(payloads("server:state-changed").back()["state"], "stopped");
  EXPECT_TRUE(host_.events_named("server:error").empty()) << "a requested exit is no error";
}

TEST_F(ManagerTest, ThreeBindFailuresRetryTwiceThenFail) {
  testing::ScopedEnv mode("FAKE_SERVER_MODE", "bind_fail");
  ServerManager& m = make(fast());
  error::AppResult<void> r = m.start_blocking();

  ASSERT_FALSE(r.has_value());
  const auto* failed = r.error().get_if<ae::StartupFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->detail.error_code, "PORT_BIND_FAILED");
  EXPECT_EQ(failed->detail.category, "process_crashed");
  // One start makes three spawns, the first try and two retries, and the error event further down
  // gives the last of them as attempt 3 of 3.
  EXPECT_EQ(host_.sidecars().size(), 3u);
  // Polled rather than checked once, so the test does not depend on the last child being reaped by
  // the time the failed start returns.
  for (pid_t pid : spawned()) EXPECT_TRUE(testing::Eventually([&] { return !alive(pid); }));
  EXPECT_EQ(m.get_state().kind, ServerState::Kind::kError);
  ASSERT_EQ(host_.events_named("server:startup-failure").size(), 1u);
  const std::vector<json> errors = payloads("server:error");
  ASSERT_EQ(errors.size(), 1u) << "the children's own exits are no further errors";
  EXPECT_EQ(errors[0]["error_code"], "PORT_BIND_FAILED");
  EXPECT_EQ(errors[0]["retry_attempt"], 3);
  EXPECT_EQ(errors[0]["max_retries"], 3);
}

TEST_F(ManagerTest, ServerWithoutUsableEventsIsFoundByHealthPoll) {
  for (const char* mode : {"silent", "protocol2"}) {
    SCOPED_TRACE(mode);
    testing::ScopedEnv scenario("FAKE_SERVER_MODE", mode);
    ServerManagerOptions o = fast();
    // The start waits out this limit before it falls back to polling when no handshake comes, so
    // the 3 s of fast() would only slow the test down.
    o.handshake_wait = 300ms;
    ServerManager& m = make(o);
    ASSERT_TRUE(m.start_blocking().has_value());
    EXPECT_EQ(m.get_state(), ServerState::ready());
    // The message tells the two routes apart: a start through the handshake ends with "Server
    // ready, awaiting database", one through the health poll with this text.
    EXPECT_EQ(payloads("server:state-changed").back()["message"], "Server is ready");
    m.stop_blocking();
  }
}

TEST_F(ManagerTest, CrashBeforeVersionReportsItsLastLines) {
  testing::ScopedEnv mode("FAKE_SERVER_MODE", "crash");
  ServerManager& m = make(fast());
  error::AppResult<void> r = m.start_blocking();

  ASSERT_FALSE(r.has_value());
  const auto* failed = r.error().get_if<ae::StartupFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->detail.error_code, "PROCESS_CRASHED");
  EXPECT_EQ(failed->detail.message, "Server process exited unexpectedly");
  ASSERT_TRUE(failed->detail.recent_logs);
  // Exactly these two lines must be reported, in either order.
  EXPECT_THAT(*failed->detail.recent_logs, ::testing::UnorderedElementsAre("starting up", "panic: something broke"));
  EXPECT_EQ(host_.sidecars().size(), 1u) << "a crash is not retried";
  EXPECT_THAT(std::ifstream(dir_.Path("data/logs/server.log")).rdbuf(), ::testing::NotNull());
}

TEST_F(ManagerTest, ReadyPastTheLimitIsAHealthTimeout) {
  testing::ScopedEnv mode("FAKE_SERVER_MODE", "slow_ready");
  ServerManagerOptions o = fast();
  // Takes the place of the 10 s in fast(), so that the limit passes before the server reports
  // ready.
  o.ready_wait = 300ms;
  ServerManager& m = make(o);
  error::AppResult<void> r = m.start_blocking();

  ASSERT_FALSE(r.has_value());
  const auto* failed = r.error().get_if<ae::StartupFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->detail.error_code, "HEALTH_TIMEOUT");
  EXPECT_EQ(failed->detail.guidance, "Server started but did not become ready within the timeout.");
  // The process still runs, and the stop still ends it.
  const std::optional<pid_t> pid = m.get_pid();
  ASSERT_TRUE(pid);
  m.stop_blocking();
  EXPECT_FALSE(alive(*pid));
}

TEST_F(ManagerTest, ManagedModeChecksTheBundleAndStartsTheServerRegardless) {
  testing::ScopedEnv mode("FAKE_SERVER_MODE", "ready");
  testing::ScopedEnv dump("FAKE_SERVER_ENV_DUMP", dir_.Path("env").c_str());
  // The mode is read from the data directory, so it has to be written there before the first
  // manager starts.
  ASSERT_TRUE(state::write_pg_state(dir_.Path("data"), state::PgState{.mode = state::PgMode::kManaged}));
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> arrange;
    std::string want_code;  // empty: the bundle is complete
  };
  // The cases build on one another in one directory and must keep this order: the first finds
  // nothing, the second creates bin, and the third writes its programs into that same bin, which
  // opening a file would not create.
  const std::vector<Case> cases = {
      {"no bundle", [](const std::filesystem::path&) {}, "PG_BINARIES_MISSING"},
      {"bin without programs", [](const std::filesystem::path& pg) { std::filesystem::create_directories(pg / "bin"); },
       "PG_BINARIES_INVALID"},
      {"complete",
       [](const std::filesystem::path& pg) {
         for (const char* name : {"postgres", "pg_ctl", "initdb", "pg_isready", "pg_dump", "pg_restore", "pg_upgrade",
                                  "pg_resetwal", "pg_controldata", "pg_checksums", "psql"}) {
           std::ofstream(pg / "bin" / name) << "#!/bin/sh\n";
           // The stream above is a temporary and is closed at the end of its statement, so the
           // script is complete before it is made executable for its owner.
           std::filesystem::permissions(pg / "bin" / name, std::filesystem::perms::owner_all);
         }
         std::filesystem::create_directories(pg / "share/extension");
         std::ofstream(pg / "share/extension/vector.control") << "";
       },
       ""},
  };
  ServerManagerOptions o = fast();
  o.development = false;  // the bundle is looked for outside development only
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(dir_.Path("resources/postgres"));
    // Events pile up in the host across the cases, so each case compares with the count before its
    // start. The counts before are 0, 1 and 2, and after they are 1, 2 and 2.
    const size_t failures_before = host_.events_named("pg:start-failed").size();
    ServerManager& m = make(o);
    // A missing or incomplete bundle is reported by an event and does not fail the start.
    ASSERT_TRUE(m.start_blocking().has_value());
    std::ifstream env_file(dir_.Path("env"));
    std::set<std::string> env;
    for (std::string line; std::getline(env_file, line);) env.insert(line);
    const std::vector<json> failures = payloads("pg:start-failed");
    if (c.want_code.empty()) {
      EXPECT_EQ(failures.size(), failures_before);
      EXPECT_TRUE(env.contains("OSTREL_IO_PG_MANAGED=true"));
      EXPECT_TRUE(env.contains("OSTREL_IO_PG_HOME=" + dir_.Path("resources/postgres").string()));
    } else {
      ASSERT_EQ(failures.size(), failures_before + 1);
      EXPECT_EQ(failures.back()["code"], c.want_code);
      // With an unusable bundle the child must not be told that a managed database exists.
      EXPECT_FALSE(env.contains("OSTREL_IO_PG_MANAGED=true"));
    }
    // Bundle or not, the server's home is where runtime_dir looks for its
    // pid file.
    EXPECT_TRUE(env.contains("OSTREL_IO_HOME=" + dir_.Path("data").string()));
    EXPECT_EQ(runtime_dir(host_), dir_.Path("data") / "run");
    EXPECT_TRUE(env.contains("OSTREL_IO_CONFIG_ENCRYPTION_KEY=a-test-key"));
    EXPECT_TRUE(env.contains("OSTREL_IO_ENV=production"));
    m.stop_blocking();
  }
}

TEST_F(ManagerTest, NoKeyOutsideDevelopmentFailsBeforeAnySpawn) {
  ServerManagerOptions o = fast();
  o.development = false;
  // Built without make(), since this test needs a supplier whose slot holds no key, and it also
  // passes no tray. It is still stored in manager_, so TearDown stops it.
  manager_ = std::make_unique<ServerManager>(host_, [] { return std::make_shared<state::KeySlot>(); }, nullptr, o);
  error::AppResult<void> r = manager_->start_blocking();
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().get_if<ae::ConfigError>(), nullptr);
  // A missing key leaves the state at starting, not at error, and the caller learns of the failure
  // from the returned ConfigError.
  EXPECT_EQ(manager_->get_state(), ServerState::starting());
  EXPECT_TRUE(host_.sidecars().empty());
  EXPECT_TRUE(host_.events_named("server:startup-failure").empty());
}

TEST_F(ManagerTest, AFailingRandomGeneratorFailsTheStartBeforeAnySpawn) {
  ServerManagerOptions o = fast();
  // Returning false reports that no random bytes were produced. The start must then give up
  // instead of making a token from an unfilled buffer, and no token may be left for
  // get_auth_token() to hand out.
  o.random = [](unsigned char*, size_t) { return false; };
  ServerManager& m = make(o);
  error::AppResult<void> r = m.start_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().get_if<ae::AuthTokenNotAvailable>(), nullptr);
  EXPECT_TRUE(host_.sidecars().empty());
  EXPECT_FALSE(m.get_auth_token().has_value());
}

TEST_F(ManagerTest, ChildEndingByItselfLeavesNothingToSignal) {
  testing::ScopedEnv mode("FAKE_SERVER_MODE", "ready");
  ServerManager& m = make(fast());
  ASSERT_TRUE(m.start_blocking().has_value());
  const pid_t pid = *m.get_pid();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);  // not through the manager

  // The checks that follow do not wait, so the manager must have set the error state and cleared
  // the pid by the time it emits this event.
  ASSERT_TRUE(host_.wait_for_event("server:error", 1, 20s));
  const json err = payloads("server:error")[0];
  EXPECT_EQ(err["error_code"], "PROCESS_EXIT");
  EXPECT_EQ(err["max_retries"], 3);
  // No retry is under way when a running server ends, so the payload carries the maximum but no
  // attempt number.
  EXPECT_FALSE(err.contains("retry_attempt"));
  EXPECT_EQ(m.get_state(), ServerState::error("Process exited unexpectedly"));
  EXPECT_FALSE(m.get_pid());
  // With no child left, a stop still has to move the state from error to stopped.
  m.stop_blocking();
  EXPECT_EQ(m.get_state(), ServerState::stopped());
}

TEST_F(ManagerTest, ConcurrentStartsLeaveOneLiveChild) {
  testing::ScopedEnv mode("FAKE_SERVER_MODE", "ready");
  ServerManager& m = make(fast());
  std::vector<error::AppResult<void>> results(2);
  {
    // Each thread writes only its own element, and the jthreads join at the closing brace, so both
    // results are complete before they are read.
    std::jthread a([&] { results[0] = m.start_blocking(); });
    std::jthread b([&] { results[1] = m.start_blocking(); });
  }
  EXPECT_TRUE(results[0].has_value());
  EXPECT_TRUE(results[1].has_value());
  const std::vector<pid_t> pids = spawned();
  // Both starts spawn a server: the later one replaces the earlier one's child instead of
  // returning early.
  ASSERT_EQ(pids.size(), 2u);
  std::vector<pid_t> living;
  for (pid_t pid : pids) {
    if (alive(pid)) living.push_back(pid);  // the stopped one was reaped before its stop returned
  }
  ASSERT_EQ(living.size(), 1u);
  // Either start may come last, so the test does not name a winner. It only asks that the
  // manager's pid and port belong to the survivor.
  EXPECT_EQ(m.get_pid(), living[0]);
  EXPECT_TRUE(check_server_health(*m.get_port()).has_value());
}

TEST_F(ManagerTest, ChildIgnoringTermIsKilledAfterTheLimit) {
  testing::ScopedEnv mode("FAKE_SERVER_MODE", "ignore_term");
  ServerManagerOptions o = fast();
  o.shutdown.term_wait = 300ms;
  ServerManager& m = make(o);
  ASSERT_TRUE(m.start_blocking().has_value());
  const pid_t pid = *m.get_pid();
  const auto began = std::chrono::steady_clock::now();
  m.stop_blocking();
  // Proves that the child was given its whole term_wait before the kill. A stop that killed at
  // once would pass the other checks.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(m.get_state(), ServerState::stopped());
}

TEST_F(ManagerTest, StopDuringStartIsNoCrash) {
  testing::ScopedEnv mode("FAKE_SERVER_MODE", "slow_ready");
  ServerManager& m = make(fast());
  std::optional<error::AppResult<void>> started;
  std::jthread starter([&] { started = m.start_blocking(); });
  // Once a pid is known the child has been spawned, while slow_ready keeps the start waiting, so
  // the stop lands in the middle of it.
  ASSERT_TRUE(testing::Eventually([&] { return m.get_pid().has_value(); }));
  m.stop_blocking();
  starter.join();
  // The outer optional says that the start returned at all, the inner result that it failed.
  // Reading them is free of a race only after the join above.
  ASSERT_TRUE(started && !started->has_value());
  for (const json& e : payloads("server:error")) EXPECT_NE(e["error_code"], "PROCESS_EXIT");
  EXPECT_EQ(m.get_state(), ServerState::stopped());
  // A stop is a stop: the UI hears of no failure, and the state never passes
  // through Error.
  EXPECT_TRUE(host_.events_named("server:startup-failure").empty());
  EXPECT_TRUE(payloads("server:error").empty());
  for (const json& e : payloads("server:state-changed")) EXPECT_NE(e["state"], "error") << e.dump();
}

// The tray's restart while the first start still waits: the stopped start
// is no failure at any level, and the restart's start moves the desktop on.
TEST_F(ManagerTest, ATrayRestartDuringTheStartEndsWaitingForTheDatabase) {
  testing::ScopedEnv mode("FAKE_SERVER_MODE", "slow_first");
  ServerManagerOptions o = fast();
  o.ready_wait = 60s;  // the first start waits until the restart ends it
  // AppState shares ownership of the server, so this test makes its own instead of calling make().
  // manager_ stays null, TearDown has nothing to stop, and the test must stop the server itself at
  // its end.
  auto server = std::make_shared<ServerManager>(host_, [this] { return slot_; }, &tray_, o);
  Journal journal;
  auto app = std::make_shared<AppState>(host_, server, std::make_shared<FakeAuthManager>(journal),
                                        std::make_shared<FakeRelayManager>(journal));
  // Walks the desktop state to where it stands while the server is being started, so that the
  // restart has a state to move on from.
  for (auto s : {state::DesktopAppState::kObtainingEncryptionKey, state::DesktopAppState::kStartingServer}) {
    app->desktop_state->set_state(s);
  }
  utils::Runtime runtime;
  DesktopShell shell(host_, runtime, [app] { return app; },
                     [](AppState&, std::string, std::string) -> utils::Task<error::AppResult<void>> {
                       co_return error::AppResult<void>{};
                     });
  // The start-up's own start, recorded as the start-up records it.
  std::jthread first([&] {
    // The result is recorded on both paths, because the stopped start passes through
    // record_server_start and that call must not turn it into a start-up failure.
    const error::AppResult<void> started = server->start_blocking();
    if (started) {
      app->desktop_state->transition_to_waiting_for_db();
    } else {
      state::record_server_start(*app->desktop_state, started);
    }
  });
  // The first server runs and waits for ever (it has recorded its pid).
  ASSERT_TRUE(testing::Eventually([&] { return server->get_pid().has_value() && spawned().size() == 1; }));

  host_.click_menu("tray_restart");
  // Returns once the restart has stopped the first server, long before the 60 s ready limit. The
  // restart's own start may still be running then, hence the polling below.
  first.join();
  EXPECT_TRUE(testing::Eventually(
      [&] { return app->desktop_state->current() == state::DesktopAppState::kWaitingForDatabase; }, 30s))
      << state::serialized_name(app->desktop_state->current());
  EXPECT_EQ(server->get_state(), ServerState::ready());
  EXPECT_TRUE(host_.events_named("server:startup-failure").empty());
  for (const json& e : payloads("desktop:state-changed")) {
    // value() supplies an empty string where a payload has no state field, instead of throwing.
    EXPECT_NE(e.value("state", ""), "server_startup_failed") << e.dump();
  }
  server->stop_blocking();
  runtime.shutdown();
}

TEST_F(ManagerTest, TheFinalStopEndsARestartsPauseAndNoServerComesAfterIt) {
  testing::ScopedEnv mode("FAKE_SERVER_MODE", "ready");
  ServerManagerOptions o = fast();
  o.restart_delay_unit = 5s;  // the pause: 10 s
  ServerManager& m = make(o);
  ASSERT_TRUE(m.start_blocking().has_value());
  std::optional<error::AppResult<void>> restarted;
  std::jthread restart([&] { restarted = m.restart_blocking(); });
  // The restart has stopped the server and waits out its pause when the
  // application quits.
  ASSERT_TRUE(testing::Eventually([&] { return m.get_state() == ServerState::stopped(); }));
  // Unlike stop_blocking(), this stop is final: it wakes the restart from its pause, and the start
  // tried at the end of the test is refused.
  m.stop_for_exit_blocking();
  restart.join();
  ASSERT_TRUE(restarted.has_value());
  EXPECT_FALSE(restarted->has_value()) << "the restart gave up";
  for (pid_t pid : spawned()) EXPECT_FALSE(alive(pid)) << "a server runs after the application quit";
  // One pid file in all means that the restart gave up before it spawned anything, not that a
  // second server was started and then stopped.
  EXPECT_EQ(spawned().size(), 1u);
  EXPECT_FALSE(m.start_blocking().has_value());
}

TEST_F(ManagerTest, RestartsWaitLongerEachTimeUntilTheBudgetIsSpent) {
  testing::ScopedEnv mode("FAKE_SERVER_MODE", "crash");  // no start succeeds, so the count is never reset
  ServerManagerOptions o = fast();
  o.restart_delay_unit = 50ms;
  ServerManager& m = make(o);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(m.restart_blocking().has_value());
    // The pause doubles with each attempt: 50 ms shifted by 1, 2 and 3 gives at least 100, 200 and
    // 400 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 50ms * (1 << attempt));
    EXPECT_EQ(payloads("server:restarting").back()["attempt"], attempt);
  }
  const size_t events = host_.events().size();
  // The fourth restart in a row. Three attempts have used up the budget, so it is refused without
  // a new restarting event or any other.
  error::AppResult<void> refused = m.restart_blocking();
  ASSERT_FALSE(refused.has_value());
  const auto* max = refused.error().get_if<ae::MaxRestartsExceeded>();
  ASSERT_NE(max, nullptr);
  EXPECT_EQ(max->max_attempts, 3u);
  EXPECT_EQ(host_.events().size(), events) << "a refused restart touches nothing";
}

TEST_F(ManagerTest, FrozenServerIsRestartedByItsHealthMonitor) {
  testing::ScopedEnv mode("FAKE_SERVER_MODE", "ready");
  ServerManagerOptions o = fast();
  // Replaces the one-hour interval of fast(), which would keep the monitor from making a check
  // during the test.
  o.monitor.interval = 100ms;
  o.monitor.min_interval = 50ms;
  o.monitor.restart_delay_unit = 10ms;
  ServerManager& m = make(o);
  // The shell's part: the request becomes a restart, on a thread of its own.
  std::mutex restarter_mu;
  std::jthread restarter;  // guarded by restarter_mu
  std::promise<void> restarted;
  host_.listen("core:restart-request", [&](const std::string&) {
    std::lock_guard lock(restarter_mu);
    // Running the restart on its own thread lets the listener return to whoever emitted the event,
    // instead of holding it up until the new server is ready.
    restarter = std::jthread([&m, &restarted] {
      (void)m.restart_blocking();
      restarted.set_value();
    });
  });
  ASSERT_TRUE(m.start_blocking().has_value());
  const pid_t frozen = *m.get_pid();
  // A stopped process still exists but answers nothing. The health checks fail while no exit is
  // seen, which is why the error expected below is HEALTH_CHECK_FAILED and not PROCESS_EXIT.
  ASSERT_EQ(::kill(frozen, SIGSTOP), 0);

  ASSERT_TRUE(host_.wait_for_event("core:restart-request", 1, 60s));
  const json err = payloads("server:error").at(0);
  EXPECT_EQ(err["error_code"], "HEALTH_CHECK_FAILED");
  EXPECT_EQ(err["retry_attempt"], 1);
  EXPECT_EQ(err["max_retries"], 3);
  EXPECT_THAT(payloads("server:disconnected").at(0)["message"].get<std::string>(), HasSubstr("(attempt 1/3)"));
  EXPECT_EQ(payloads("server:restarting").at(0)["attempt"], 1);
  ::kill(frozen, SIGCONT);  // so its SIGTERM can end it
  ASSERT_EQ(restarted.get_future().wait_for(60s), std::future_status::ready);
  {
    std::lock_guard lock(restarter_mu);  // the listener has finished handing the thread over
    restarter.join();
  }
  EXPECT_EQ(m.get_state(), ServerState::ready());
  // A new pid shows that a second server was started, rather than the first one recovering after
  // SIGCONT.
  EXPECT_NE(m.get_pid(), frozen);
  EXPECT_FALSE(alive(frozen));
  EXPECT_EQ(payloads("server:restarting").back()["attempt"], 2) << "the monitor and the restart each count";
}

}  // namespace
}  // namespace ostrel::desktop::sidecar
