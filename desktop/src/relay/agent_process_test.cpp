// The relay manager with stand-in agents: shell scripts named ostrel-relay
// beside the FakeHost's executable, each playing one way an agent behaves
// (a start-up that never reports its version, fatal errors, exits with and
// without a code, a quiet agent that waits for its input to close). They
// show the command line and init line the agent gets, the start-up
// deadline, how an exit is classified, the crash breaker, the stop, and that
// concurrent evaluations never run two agents.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <httplib.h>
#include <gtest/gtest.h>

#include "desktop/src/host/fake_host.h"
#include "desktop/src/relay/manager.h"
#include "desktop/src/utils/run_task_for_test.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace ostrel::desktop::relay {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using K = RelayState::Kind;

// Upper bound for conditions that need a real process to start, report or end. The tests poll, so
// it only costs time when a condition does not come true.
constexpr auto kWait = 30s;

// Passes the account gate. The user's "abc" is the subdomain that the start intent carries and
// that the init line has to repeat.
class SignedIn final : public AccountSource {
 public:
  auth::AuthState auth_state() override {
    auth::AuthState s;
    s.status = auth::AuthStatus::kAuthenticated;
    s.user = auth::UserProfile{"u", "e", "abc"};
    return s;
  }
};

// Passes the server and port gates without a server behind it. Nothing needs to listen on 19201:
// with no token the manager gives up a publication or a withdrawal before it opens a connection.
class ReadyServer final : public ServerSource {
 public:
  bool is_ready() override { return true; }
  std::optional<uint16_t> port() override { return 19201; }
  std::optional<std::string> auth_token() override { return std::nullopt; }  // nothing is published
};

// Agents report on stderr, one JSON object a line. This report switches off the start-up deadline,
// so a body without it runs into the timeout.
constexpr const char* kVersion = R"(echo '{"type":"version","protocol_version":1,"agent_version":"t"}' >&2)";
// The subdomain in this line, and not the one in the init line, forms the public address.
constexpr const char* kReady = R"(echo '{"type":"ready","subdomain":"abc","relay_id":"r-1"}' >&2)";

// Member order matters: the manager is declared last and so destroyed first, while the host it
// unregisters its listeners from and the directory still exist.
struct AgentFixture {
  testing::TempDir dir;
  host::FakeHost host;
  std::unique_ptr<RelayManager> manager;

  // `body` runs after the script has recorded its arguments and init line.
  explicit AgentFixture(const std::string& body, RelayManagerOptions options = {}) {
    std::filesystem::create_directories(dir.Path("data"));
    host.set_app_data_dir(dir.Path("data"));
    host.set_executable_path(dir.Path("ostrel_io_desktop"));
    // printf repeats its format for each argument, so `args` holds one argument a line. `read`
    // then blocks until the manager has sent the init line, which means that no event of `body`
    // can come before it.
    const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir.Path("args").string() +
                               "'\nread line\nprintf '%s\\n' \"$line\" > '" + dir.Path("init").string() + "'\n" +
                               body + "\n";
    { std::ofstream(dir.Path("ostrel-relay")) << script; }
    ::chmod(dir.Path("ostrel-relay").c_str(), 0755);
    // Replaces whatever wait the caller's options held, so a test can set the other options but
    // not this one.
    options.shutdown.term_wait = 5s;
    manager = std::make_unique<RelayManager>(host, std::make_shared<SignedIn>(), std::make_shared<ReadyServer>(),
                                             RelayConfig{"ws://127.0.0.1:9/tunnel", "relay.test", "debug"}, options);
  }
  // Looks at the state from time to time, so a state that is left quickly can be missed. Use it
  // for states that last, such as connected or error.
  bool wait_for(K kind) {
    return testing::Eventually([&] { return manager->get_state().is(kind); }, kWait);
  }
  // A file that cannot be opened reads as "", so a missing file shows up as a failed comparison
  // and not as an exception.
  std::string file(const std::string& name) {
    std::ifstream in(dir.Path(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// `cat` keeps the script alive until its input is closed, which makes the end of the agent the
// effect of the stop alone.
TEST(RelayAgentTest, StartsWithItsCommandLineAndInitLineAndStopsWhenItsInputCloses) {
  AgentFixture f(std::string(kVersion) + "\n" + kReady + "\ncat >/dev/null\nexit 0");
  EXPECT_EQ(f.manager->evaluate_and_reconcile_blocking().kind, RelayIntent::Kind::kStart);
  ASSERT_TRUE(f.wait_for(K::kConnected)) << f.manager->get_state().to_json().dump();
  EXPECT_EQ(f.file("args"),
            "--relay-url\nws://127.0.0.1:9/tunnel\n--port\n19201\n--stdin\n--sidecar-events\n--log-level\ndebug\n"
            "--base-domain\nrelay.test\n");
  // The JSON library writes the keys in sorted order, hence "subdomain" before "type".
  EXPECT_EQ(f.file("init"), "{\"subdomain\":\"abc\",\"type\":\"init\"}\n");
  const std::optional<pid_t> pid = f.manager->agent_pid();
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(f.file("data/relay.pid"), std::to_string(*pid));
  EXPECT_EQ(f.manager->get_public_url(), "http://abc.relay.test");
  // The ready handler sets the connected state first, and raises the connection count and emits
  // the address after it. Seeing kConnected is therefore no proof of either, and both are polled.
  EXPECT_TRUE(testing::Eventually([&] { return f.manager->get_uptime().connection_count == 1; }));
  ASSERT_TRUE(testing::Eventually([&] { return f.host.events_named("relay:public-url").size() == 1; }));
  EXPECT_EQ(f.host.events_named("relay:public-url")[0].payload, R"({"url":"http://abc.relay.test"})");

  // This reason does not withdraw the published address; only a user's disconnect and a lost
  // sign-in do.
  f.manager->stop_blocking("app_shutdown");
  EXPECT_EQ(f.manager->get_state(), RelayState::inactive());
  EXPECT_FALSE(std::filesystem::exists(f.dir.Path("data/relay.pid")));
  // Signal 0 delivers nothing and only asks whether the process exists. A child that has ended but
  // was not waited for still exists, so this also shows that it was reaped.
  EXPECT_NE(::kill(*pid, 0), 0) << "the agent has ended";
  EXPECT_EQ(f.manager->recorded_crashes(), 0u) << "a requested stop is no crash";
  EXPECT_THAT(f.file("data/logs/relay.log"), ::testing::HasSubstr("] TERMINATED: code="));
}

// `exec` turns the shell into `sleep`, so the recorded pid is that of the sleeping process and the
// shutdown leaves no child of the shell behind.
TEST(RelayAgentTest, AnAgentWithoutVersionIsKilledAtTheDeadline) {
  RelayManagerOptions options;
  options.startup_deadline = 300ms;
  AgentFixture f("exec sleep 30", options);
  (void)f.manager->evaluate_and_reconcile_blocking();
  ASSERT_TRUE(f.wait_for(K::kError));
  EXPECT_EQ(f.manager->get_state(), RelayState::error("STARTUP_TIMEOUT", "Relay agent did not respond in time.", true));
  // Polled because the event loop sets the error before it records the crash. The count stays at
  // one: the loop ends with the timeout and does not read the exit that follows.
  EXPECT_TRUE(testing::Eventually([&] { return f.manager->recorded_crashes() == 1; }));
  // The manager drops its agent only in a stop, so the pid can still be read in the error state.
  const pid_t pid = *f.manager->agent_pid();
  EXPECT_TRUE(testing::Eventually([&] { return ::kill(pid, 0) != 0; }, kWait)) << "the agent is shut down";
  f.manager->stop_blocking("user_disconnect");  // in error: nothing to stop
  EXPECT_TRUE(f.manager->get_state().is(K::kError));
}

// An exit is judged twice: whether it counts as a crash, and whether it changes the state. The
// cases cover the combinations in which the two differ.
TEST(RelayAgentTest, ExitsAreClassified) {
  struct Case {
    std::string name, body;
    RelayState want;
    // Crashes recorded once the exit has been handled, which may be later than the moment `want`
    // is reached.
    size_t crashes;
  };
  // In the first two cases the fatal report sets the error and the exit only adds a crash. In the
  // third, code 0 without a fatal report is no crash, yet nobody asked for the stop, so the state
  // is still an error. In the last the script kills itself, a signal leaves no exit code, and that
  // counts as a crash.
  const Case cases[] = {
      {"rate limited, then exit 1",
       std::string(kVersion) + "\n" +
           R"(echo '{"type":"fatal","code":"RATE_LIMITED","error":"slow down","exit_code":1}' >&2)" + "\nexit 1",
       RelayState::error("RATE_LIMITED", "Too many connection attempts. Try again in a few minutes.", false), 1},
      {"other fatal code keeps its text",
       std::string(kVersion) + "\n" + R"(echo '{"type":"fatal","code":"AUTH","error":"bad token"}' >&2)" + "\nexit 3",
       RelayState::error("AUTH", "bad token", true), 1},
      {"stopped and exit 0 while connected",
       std::string(kVersion) + "\n" + kReady + "\n" + R"(echo '{"type":"stopped","exit_code":0}' >&2)" + "\nexit 0",
       RelayState::error("PROCESS_EXIT", "Relay agent exited unexpectedly (code: Some(0))", true), 0},
      {"killed by a signal", std::string(kVersion) + "\n" + kReady + "\nkill -9 $$",
       RelayState::error("PROCESS_EXIT", "Relay agent exited unexpectedly (code: None)", true), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentFixture f(c.body);
    (void)f.manager->evaluate_and_reconcile_blocking();
    // Compares the whole state, so code, message and retry flag have to match and not just the
    // kind.
    ASSERT_TRUE(testing::Eventually([&] { return f.manager->get_state() == c.want; }, kWait))
        << f.manager->get_state().to_json().dump();
    // The exit is the event loop's last event; give it time to be counted.
    EXPECT_TRUE(testing::Eventually([&] { return f.manager->recorded_crashes() == c.crashes; }, 2s));
  }
}

// Relies on the default threshold of 5 within 120 seconds. Round i starts with i - 1 crashes on
// record, so the fifth start is still allowed and the sixth is refused.
TEST(RelayAgentTest, FiveCrashesTripTheBreaker) {
  AgentFixture f(std::string(kVersion) + "\nexit 1");
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    (void)f.manager->evaluate_and_reconcile_blocking();  // starts again from the retryable error
    ASSERT_TRUE(testing::Eventually([&] { return f.manager->recorded_crashes() == static_cast<size_t>(i); }, kWait));
    // The exit is counted before the error is set. Without this wait the next evaluation could
    // find the relay still starting and do nothing.
    ASSERT_TRUE(f.wait_for(K::kError));
  }
  (void)f.manager->evaluate_and_reconcile_blocking();
  // Needs no polling, since the refusal is made inside the evaluation call itself.
  EXPECT_EQ(f.manager->get_state(), RelayState::error("CRASH_LOOP", "Relay agent keeps crashing. Check logs.", true));
  EXPECT_EQ(f.host.sidecars().size(), 5u) << "no sixth agent";
}

// The first operation to get through starts the agent, whichever kind it is. Later ones find a
// start in progress or a connection and must leave it alone.
TEST(RelayAgentTest, ConcurrentEvaluationsRunOneAgent) {
  // The runtime outlives the manager, as in the application: a task's last
  // step runs on the manager's threads and still holds the runtime's
  // executor after the caller has its result.
  utils::Runtime runtime(utils::RuntimeOptions{.worker_threads = 4});
  AgentFixture f(std::string(kVersion) + "\n" + kReady + "\ncat >/dev/null");
  std::vector<std::thread> callers;
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) {
    callers.emplace_back([&, i] {
      switch (i % 3) {
        case 0: utils::run_task_for_test(runtime, f.manager->evaluate_and_reconcile()); break;
        // Gives the port already in use: with an agent running it is only told the port again,
        // without one this call evaluates the gates and may start it.
        case 1: utils::run_task_for_test(runtime, f.manager->on_server_port_changed(19201)); break;
        default: (void)utils::run_task_for_test(runtime, f.manager->connect()); break;
      }
      ++done;
    });
  }
  for (auto& t : callers) t.join();
  // Shows that each of the 50 operations returned to its caller and none was left waiting.
  EXPECT_EQ(done.load(), 50);
  EXPECT_EQ(f.manager->spawn_count(), 1u);
  EXPECT_EQ(f.host.sidecars().size(), 1u);
  ASSERT_TRUE(f.wait_for(K::kConnected));
  utils::run_task_for_test(runtime, f.manager->stop("app_shutdown"));
  EXPECT_EQ(f.manager->get_state(), RelayState::inactive());
}

// A server that records the webhook address it is given, in the order the
// writes take effect; a non-empty address takes effect `hold` after it
// arrives, as on a server that is slow to apply it.
class SlowCore final : public ServerSource {
 public:
  // The handler runs on the server's own threads, so several requests can be in progress at once.
  explicit SlowCore(std::chrono::milliseconds hold) : hold_(hold) {
    http_.Post("/rpc", [this](const httplib::Request& req, httplib::Response& res) {
      const json call = json::parse(req.body, nullptr, false);
      const std::string value = call.value("params", json::object()).value("value", "");
      // Counted before the hold, so a test can act while a write has arrived but not yet taken
      // effect.
      ++arrived_;
      // The hold comes before the lock. A clearing request sent meanwhile would overtake the
      // address and be recorded first, which is the wrong order the test looks for.
      if (!value.empty()) std::this_thread::sleep_for(hold_);
      {
        std::lock_guard lock(mu_);
        values_.push_back(value);
      }
      // The manager counts an address as published only when the answer has a "result" member.
      res.set_content(json{{"jsonrpc", "2.0"}, {"id", call.value("id", json(1))}, {"result", json::object()}}.dump(),
                      "application/json");
    });
    // Binding here makes the port known before the thread starts, so `port()` needs no lock.
    port_ = static_cast<uint16_t>(http_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    http_.wait_until_ready();
  }
  ~SlowCore() override {
    // The listening call returns only after the stop, so joining first would wait for good.
    http_.stop();
    thread_.join();
  }
  bool is_ready() override { return true; }
  std::optional<uint16_t> port() override { return port_; }
  std::optional<std::string> auth_token() override { return "core-token"; }
  int arrived() const { return arrived_.load(); }
  std::vector<std::string> values() {
    std::lock_guard lock(mu_);
    return values_;
  }

 private:
  const std::chrono::milliseconds hold_;
  httplib::Server http_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> arrived_{0};
  std::mutex mu_;
  std::vector<std::string> values_;
};

TEST(RelayAgentTest, AStopDuringAPublishLeavesTheAddressCleared) {
  testing::TempDir dir;
  host::FakeHost host;
  std::filesystem::create_directories(dir.Path("data"));
  host.set_app_data_dir(dir.Path("data"));
  host.set_executable_path(dir.Path("ostrel_io_desktop"));
  {
    std::ofstream script(dir.Path("ostrel-relay"));
    script << "#!/bin/sh\nread line\n" << kVersion << "\n" << kReady << "\ncat >/dev/null\n";
  }
  ::chmod(dir.Path("ostrel-relay").c_str(), 0755);
  // One second leaves time to disconnect while the address is still held back.
  auto core = std::make_shared<SlowCore>(1s);
  RelayManagerOptions options;
  options.shutdown.term_wait = 5s;
  RelayManager manager(host, std::make_shared<SignedIn>(), core,
                       RelayConfig{"ws://127.0.0.1:9/tunnel", "relay.test", "debug"}, options);
  manager.evaluate_and_reconcile_blocking();
  // The user disconnects while the ready event's address is on its way.
  ASSERT_TRUE(testing::Eventually([&] { return core->arrived() == 1; }, kWait));
  // The stop has to wait for the running publication before it sends the empty address.
  manager.stop_blocking("user_disconnect");
  ASSERT_TRUE(testing::Eventually([&] { return core->values().size() == 2; }, kWait));
  // Gives a wrongly repeated publication time to arrive before the list is compared.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(core->values(), (std::vector<std::string>{"http://abc.relay.test", ""}))
      << "the tunnel is down but the server still points the webhooks at it";
}

}  // namespace
}  // namespace ostrel::desktop::relay
