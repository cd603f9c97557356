// The relay's pure parts and its manager without an agent: the state table
// and JSON, the crash breaker, the uptime, the event-line decoder and the
// stdin lines, the public address, the clean-up of relay.pid, and the gates
// and reconcile on fakes of the account and the server.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/host/fake_host.h"
#include "desktop/src/relay/config.h"
#include "desktop/src/relay/crash.h"
#include "desktop/src/relay/manager.h"
#include "desktop/src/relay/process.h"
#include "desktop/src/relay/protocol.h"
#include "desktop/src/relay/uptime.h"
#include "lib/runtime/process.h"
#include "testing/deep_json.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace ostrel::desktop::relay {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using K = RelayState::Kind;

// Checks all 64 pairs of the eight states. In the row for preparing, "10100011" allows columns 0,
// 2, 6 and 7: inactive, starting, error and stopping. The only state that may follow itself is
// reconnecting, which lets the attempt number advance.
TEST(RelayStateTest, TransitionTable) {
  const RelayState all[] = {RelayState::inactive(),   RelayState::preparing(), RelayState::starting(),
                            RelayState::connecting(), RelayState::connected("a", "r"),
                            RelayState::reconnecting(1, std::nullopt), RelayState::error("X", "m", true),
                            RelayState::stopping()};
  // Rows: from; the columns allowed, in the order of `all`.
  const char* allowed[] = {
      "01000000",  // inactive
      "10100011",  // preparing
      "00011011",  // starting
      "00001111",  // connecting
      "00000111",  // connected
      "00011111",  // reconnecting
      "11000000",  // error
      "10000010",  // stopping
  };
  for (size_t from = 0; from < std::size(all); ++from) {
    for (size_t to = 0; to < std::size(all); ++to) {
      // Names the pair in a failure, since the expectation alone would show just two booleans.
      SCOPED_TRACE(std::string(all[from].name()) + " -> " + std::string(all[to].name()));
      EXPECT_EQ(all[from].can_transition_to(all[to]), allowed[from][to] == '1');
    }
  }
}

// Comparing dumped strings pins the key order as well as the values.
TEST(RelayStateTest, JsonFormsAndEquality) {
  EXPECT_EQ(RelayState::inactive().to_json().dump(), R"({"state":"inactive"})");
  EXPECT_EQ(RelayState::connected("abc", "r-1").to_json().dump(),
            R"({"state":"connected","subdomain":"abc","relay_id":"r-1"})");
  // An absent last error is written as null instead of being left out.
  EXPECT_EQ(RelayState::reconnecting(2, std::nullopt).to_json().dump(),
            R"({"state":"reconnecting","attempt":2,"last_error":null})");
  EXPECT_EQ(RelayState::error("RATE_LIMITED", "m", false).to_json().dump(),
            R"({"state":"error","code":"RATE_LIMITED","message":"m","can_retry":false})");
  EXPECT_EQ(RelayState::reconnecting(1, "x"), RelayState::reconnecting(1, "x"));
  // Equality has to cover the payload as well as the kind, or a change of attempt number would
  // look like no change.
  EXPECT_NE(RelayState::reconnecting(1, "x"), RelayState::reconnecting(2, "x"));
  EXPECT_NE(RelayState::error("A", "m", true), RelayState::error("A", "m", false));
  UptimeInfo info;
  info.total_disconnected_secs = 3;
  // connected_since is unset here and does not appear in the JSON at all, unlike the null of
  // last_error above.
  EXPECT_EQ(info.to_json().dump(), R"({"total_connected_secs":0,"total_disconnected_secs":3,"connection_count":0})");
}

TEST(CrashTrackerTest, TripsAtFiveCrashesInsideTheWindow) {
  // The tracker is handed its times, so these fixed points test the window without sleeping or
  // depending on the real clock.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  struct Case {
    std::string name;
    std::vector<std::chrono::seconds> crashes;  // after t0
    std::chrono::seconds check;                 // after t0
    // Kept apart from `tripped` because recording and checking may happen at different times: the
    // last case trips when recorded and is clear again when checked.
    bool recorded_trips;  // what the last record_crash said
    bool tripped;
  };
  // The third case also has five crashes, but the first is 121 seconds old when the fifth is
  // recorded, so it no longer counts. In the fourth the crashes are 121 to 125 seconds old at the
  // check.
  const Case cases[] = {
      {"five within", {0s, 10s, 20s, 30s, 40s}, 40s, true, true},
      {"four", {0s, 10s, 20s, 30s}, 30s, false, false},
      {"oldest too old", {0s, 10s, 20s, 30s, 121s}, 121s, false, false},
      {"five, then the window passes", {0s, 1s, 2s, 3s, 4s}, 125s, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrashTracker tracker;
    bool last = false;
    // Each call overwrites the result, so only the answer to the final crash is compared.
    for (auto at : c.crashes) last = tracker.record_crash(t0 + at);
    EXPECT_EQ(last, c.recorded_trips);
    EXPECT_EQ(tracker.is_tripped(t0 + c.check), c.tripped);
  }
}

TEST(CrashTrackerTest, WorkingTunnelTwoMinutesAgoForgetsTheCrashes) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  CrashTracker tracker;
  tracker.mark_connected(t0);
  // The five crashes fall 100 to 104 seconds after the connection, close enough together to trip
  // the breaker.
  for (int i = 0; i < 5; ++i) (void)tracker.record_crash(t0 + 100s + std::chrono::seconds(i));
  tracker.reset_if_settled(t0 + 119s);
  EXPECT_TRUE(tracker.is_tripped(t0 + 119s));
  // At this moment the crashes are only 16 to 20 seconds old, so their age cannot clear the
  // breaker. What clears it is the connection reaching 120 seconds; one second earlier the same
  // call changed nothing.
  tracker.reset_if_settled(t0 + 120s);
  EXPECT_FALSE(tracker.is_tripped(t0 + 120s));
  EXPECT_EQ(tracker.crash_count(), 0u);
}

TEST(UptimeTrackerTest, CountsConnectedAndDisconnectedPeriods) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  // The disconnected time runs from construction, which is why seven seconds later the total is 7
  // without any event.
  UptimeTracker u(t0);
  UptimeInfo fresh = u.to_info(t0 + 7s);
  EXPECT_FALSE(fresh.connected_since.has_value());
  EXPECT_EQ(fresh.total_connected_secs, 0u);
  EXPECT_EQ(fresh.total_disconnected_secs, 7u);
  EXPECT_EQ(fresh.connection_count, 0u);

  u.on_disconnected(t0 + 8s);  // not connected: nothing
  // The steady time measures durations and the system time only supplies the timestamp: 86400
  // seconds after the epoch is the start of 2 January 1970.
  u.on_connected(t0 + 10s, std::chrono::system_clock::time_point{} + 86400s);
  // Connected from 10 s to 15.5 s gives 5.5 seconds, reported as 5. The 10 disconnected seconds
  // show that the disconnect at 8 s did not restart the count.
  UptimeInfo up = u.to_info(t0 + 15'500ms);
  EXPECT_EQ(up.connected_since, "1970-01-02T00:00:00+00:00");
  EXPECT_EQ(up.total_connected_secs, 5u);
  EXPECT_EQ(up.total_disconnected_secs, 10u);
  EXPECT_EQ(up.connection_count, 1u);
  u.on_disconnected(t0 + 20s);
  u.on_connected(t0 + 25s, std::chrono::system_clock::now());
  // Connected time is 10 to 20 s plus 25 to 26 s, so 11 seconds. Disconnected time is the first 10
  // seconds plus the gap from 20 to 25 s, so 15.
  UptimeInfo again = u.to_info(t0 + 26s);
  EXPECT_EQ(again.total_connected_secs, 11u);
  EXPECT_EQ(again.total_disconnected_secs, 15u);
  EXPECT_EQ(again.connection_count, 2u);
}

// Events are compared through their debug text, which checks the kind and its fields in one
// string. The cases cover defaults for missing fields, values cut to the field's width, wrong
// types and lines that are no event.
TEST(ParseRelayEventTest, DecodesEventLines) {
  struct Case {
    std::string name, line;
    std::optional<std::string> debug;  // nullopt: not an event
  };
  const Case cases[] = {
      {"version", R"({"type":"version","protocol_version":1,"agent_version":"0.3.0"})",
       R"(Version { protocol_version: 1, agent_version: "0.3.0" })"},
      {"fatal with only type and error", R"({"type":"fatal","error":"boom"})",
       R"(Fatal { code: "", error: "boom", exit_code: 1 })"},
      {"stopped without fields", R"({"type":"stopped"})", "Stopped { exit_code: 0 }"},
      {"port cut to 16 bits", R"({"type":"port_updated","port":70000})", "PortUpdated { port: 4464 }"},
      {"negative attempt", R"({"type":"reconnect","attempt":-1,"delay_ms":250})",
       "Reconnect { attempt: 0, delay_ms: 250 }"},
      {"disconnected without reason", R"({"type":"disconnected"})", "Disconnected { reason: None }"},
      {"ready with a number subdomain", R"({"type":"ready","subdomain":5,"relay_id":"r"})",
       R"(Ready { subdomain: "", relay_id: "r" })"},
      {"escape sequences and blanks", "\x1b[31m  {\"type\":\"network_changed\"}  \x1b[0m", "NetworkChanged"},
      {"unknown type", R"({"type":"hello","x":1})", R"(Unknown({"type":"hello","x":1}))"},
      {"plain fatal: line", "fatal: cannot start", std::nullopt},
      {"empty", "   ", std::nullopt},
      {"not json", "{nope", std::nullopt},
      {"type not a string", R"({"type":3})", std::nullopt},
      // An unknown event is written out again: one nested 200,000 levels
      // deep (over the line bound as objects) is no event.
      {"unknown type nested 200,000 levels (arrays)",
       R"({"type":"hello","x":)" + ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, ::ostrel::testing::DeepShape::kArrays) + "}",
       std::nullopt},
      {"unknown type nested 200,000 levels (objects)",
       R"({"type":"hello","x":)" + ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, ::ostrel::testing::DeepShape::kObjects) + "}",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RelayEvent> e = parse_relay_event(c.line);
    // Fatal on a mismatch, because the next line dereferences both optionals once an event is
    // present.
    ASSERT_EQ(e.has_value(), c.debug.has_value());
    if (e) EXPECT_EQ(e->debug(), *c.debug);
  }
}

TEST(RelayProtocolTest, StdinLinesAndPublicAddress) {
  EXPECT_EQ(init_line(std::nullopt), "{\"type\":\"init\"}\n");
  // The keys come out in byte order, so "subdomain" precedes "type" although type is what the
  // agent selects on.
  EXPECT_EQ(init_line("abc"), "{\"subdomain\":\"abc\",\"type\":\"init\"}\n");
  EXPECT_EQ(port_changed_line(19201), "{\"port\":19201,\"type\":\"port_changed\"}\n");
  struct Case {
    std::string relay_url, base_domain, want;
  };
  // A wss address gives https and a ws address gives http, with the subdomain put before the base
  // domain and its port kept. The last case lacks the second slash and therefore does not count as
  // wss.
  const Case cases[] = {
      {"wss://tunnel.relay.example/tunnel", "relay.example", "https://abc.relay.example"},
      {"ws://localhost:9090/tunnel", "localhost:9090", "http://abc.localhost:9090"},
      {"wss:/", "d", "http://abc.d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relay_url);
    EXPECT_EQ(public_url(RelayConfig{c.relay_url, c.base_domain, "info"}, "abc"), c.want);
  }
  // Checks the exact order and that each value directly follows its flag; --stdin and
  // --sidecar-events take none.
  EXPECT_THAT(relay_args(RelayConfig{"ws://r/tunnel", "d", "debug"}, 19250),
              ::testing::ElementsAre("--relay-url", "ws://r/tunnel", "--port", "19250", "--stdin", "--sidecar-events",
                                     "--log-level", "debug", "--base-domain", "d"));
}

TEST(RelayConfigTest, OnlyDevelopmentBuildsTakeAPlainRelayUrl) {
  struct Case {
    const char* name;
    const char* env;
    utils::BuildMode mode;
    std::string want;
  };
  // Read from the code instead of being repeated here, so a changed default does not break the
  // cases that expect the fallback.
  const std::string release(release_relay_url());
  const Case cases[] = {
      {"release refuses ws", "ws://relay.example/tunnel", utils::BuildMode::kRelease, release},
      {"release refuses http", "http://relay.example/tunnel", utils::BuildMode::kRelease, release},
      {"preview refuses ws", "ws://relay.example/tunnel", utils::BuildMode::kPreview, release},
      {"release takes wss", "wss://relay.example/tunnel", utils::BuildMode::kRelease, "wss://relay.example/tunnel"},
      {"development takes ws", "ws://127.0.0.1:9/tunnel", utils::BuildMode::kDevelopment, "ws://127.0.0.1:9/tunnel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Constructed inside the loop so that each case runs with its own address in the environment.
    testing::ScopedEnv env("OSTREL_RELAY_URL", c.env);
    EXPECT_EQ(RelayConfig::from_build_mode(c.mode).relay_url, c.want);
  }
  // The refusal cases only compare with this fallback, so they would still pass if it were a plain
  // address; this line rules that out.
  EXPECT_TRUE(release.starts_with("wss://"));
}

TEST(RelayProcessTest, PlaceholderExecutableIsNotAnAgent) {
  testing::TempDir dir;
  host::FakeHost host;
  // Only the directory of this path matters to the check, so the executable itself is not created.
  host.set_executable_path(dir.Path("ostrel_io_desktop"));
  EXPECT_FALSE(relay_binary_exists(host));
  // The two sizes sit on either side of the limit: exactly 1,000,000 bytes still counts as a
  // placeholder, one byte more as an agent.
  for (auto [size, present] : {std::pair<uintmax_t, bool>{1'000'000, false}, {1'000'001, true}}) {
    { std::ofstream(dir.Path("ostrel-relay")) << ""; }
    // Sets the exact size without writing a megabyte of content.
    std::filesystem::resize_file(dir.Path("ostrel-relay"), size);
    EXPECT_EQ(relay_binary_exists(host), present) << size;
  }
}

// A running process of the given name (a copy of sleep).
class NamedProcess {
 public:
  NamedProcess(const testing::TempDir& dir, const std::string& name) {
    // The system names a process after the file it runs, so copying sleep under a new name gives a
    // process of that name.
    std::filesystem::copy_file("/bin/sleep", dir.Path(name));
    Result<Process> p = Process::Start(Context::Background(), {.argv = {dir.Path(name).string(), "60"}});
    // A fatal assertion returns from its function and cannot be used in a constructor, hence the
    // non-fatal check and the empty optional on failure.
    EXPECT_TRUE(p.has_value());
    if (p) process_.emplace(std::move(*p));
  }
  ~NamedProcess() {
    // Ends the process with the test instead of leaving it to sleep out its 60 seconds.
    if (process_) process_->Kill();
  }
  // Valid only when the start succeeded, since the optional is dereferenced unchecked.
  pid_t pid() const { return process_->pid(); }

 private:
  std::optional<Process> process_;
};

TEST(RelayProcessTest, OrphanCleanupSignalsOnlyARelayAgent) {
  testing::TempDir dir;
  NamedProcess agent(dir, "ostrel-relay");
  NamedProcess other(dir, "other-prog");
  struct Case {
    std::string name, content;
    // The pid expected to reach the kill callback; nullopt when the callback must not run.
    std::optional<pid_t> killed;
  };
  const Case cases[] = {
      {"agent with blanks", "  " + std::to_string(agent.pid()) + "\n", agent.pid()},
      {"plus sign", "+" + std::to_string(agent.pid()), agent.pid()},
      {"letters", "abc", std::nullopt},
      {"another program", std::to_string(other.pid()), std::nullopt},
      {"no such process", "4000000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(dir.Path("relay.pid")) << c.content; }
    std::vector<pid_t> killed;
    // The callback only records the pid and sends no signal, so the same agent is still alive for
    // the second case.
    cleanup_orphan_relay(dir.path(), [&](sidecar::HeldProcess p) { killed.push_back(p.pid()); });
    // Holds for every case, including content that is no pid and a pid of another program. It is
    // also why each case writes the file anew.
    EXPECT_FALSE(std::filesystem::exists(dir.Path("relay.pid")));
    if (c.killed) {
      EXPECT_THAT(killed, ::testing::ElementsAre(*c.killed));
    } else {
      EXPECT_TRUE(killed.empty());
    }
  }
  std::vector<pid_t> none;
  // The last case has removed the file, so this call meets a directory without one.
  cleanup_orphan_relay(dir.path(), [&](sidecar::HeldProcess p) { none.push_back(p.pid()); });  // no file: nothing
  EXPECT_TRUE(none.empty());
}

class FakeAccount final : public AccountSource {
 public:
  auth::AuthState auth_state() override {
    std::lock_guard lock(mu_);
    return state_;
  }
  // Replaces the whole state, so no profile survives from an earlier call. Status and profile are
  // set apart, which allows an authenticated account without a user, as in the "restored without
  // profile" case.
  void set(auth::AuthStatus status, bool with_user, std::optional<std::string> subdomain = std::nullopt) {
    std::lock_guard lock(mu_);
    state_ = {};
    state_.status = status;
    if (with_user) state_.user = auth::UserProfile{"u", "e", std::move(subdomain)};
  }

 private:
  std::mutex mu_;
  auth::AuthState state_;
};

class FakeServer final : public ServerSource {
 public:
  // The flag is atomic and needs no lock, unlike the optional port below.
  bool is_ready() override { return ready.load(); }
  std::optional<uint16_t> port() override {
    std::lock_guard lock(mu);
    return port_value;
  }
  std::optional<std::string> auth_token() override { return std::nullopt; }
  std::atomic<bool> ready{false};
  std::mutex mu;
  std::optional<uint16_t> port_value;
};

// The manager is declared last and so destroyed first, while the host, the fakes and the temporary
// directory still exist.
struct ManagerFixture {
  testing::TempDir dir;
  host::FakeHost host;
  std::shared_ptr<FakeAccount> account = std::make_shared<FakeAccount>();
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::unique_ptr<RelayManager> manager;

  ManagerFixture() {
    host.set_app_data_dir(dir.Path("data"));
    std::filesystem::create_directories(dir.Path("data"));
    host.set_executable_path(dir.Path("ostrel_io_desktop"));  // no agent beside it: a spawn fails
    manager = std::make_unique<RelayManager>(host, account, server, RelayConfig{"ws://127.0.0.1:1/tunnel", "d", "debug"});
  }
  std::vector<nlohmann::ordered_json> payloads(std::string_view event) const {
    std::vector<nlohmann::ordered_json> out;
    // Parsed into ordered_json, which keeps the keys as they were written, so tests can compare
    // dumped payloads as exact strings.
    for (const auto& e : host.events_named(event)) out.push_back(nlohmann::ordered_json::parse(e.payload));
    return out;
  }
};

// Each case closes one or more gates and expects the reason of the one that decides. The first
// case closes them all and still reports not_authenticated, so the account is weighed before the
// server and its port.
TEST(RelayManagerTest, GatesGiveTheIntentAndTheMode) {
  using S = auth::AuthStatus;
  struct Case {
    std::string name;
    S status;
    bool user;
    bool ready;
    std::optional<uint16_t> port;
    RelayIntent want;
    RelayMode mode;
  };
  const Case cases[] = {
      {"signed out, server not ready", S::kAnonymous, false, false, std::nullopt, RelayIntent::stop("not_authenticated"),
       RelayMode::kManual},
      {"restored without profile", S::kAuthenticated, false, true, 19200, RelayIntent::stop("not_authenticated"),
       RelayMode::kManual},
      // A token being refreshed is still the signed-in session.
      {"refreshing with profile", S::kRefreshing, true, false, 19200, RelayIntent::wait("server_not_ready"),
       RelayMode::kManaged},
      {"server not ready", S::kAuthenticated, true, false, 19200, RelayIntent::wait("server_not_ready"),
       RelayMode::kManaged},
      {"port 0", S::kAuthenticated, true, true, 0, RelayIntent::wait("port_unknown"), RelayMode::kManaged},
      {"no port", S::kAuthenticated, true, true, std::nullopt, RelayIntent::wait("port_unknown"), RelayMode::kManaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case keeps the mode and state of one from affecting the next.
    ManagerFixture f;
    f.account->set(c.status, c.user);
    f.server->ready = c.ready;
    f.server->port_value = c.port;
    EXPECT_EQ(f.manager->evaluate_and_reconcile_blocking(), c.want);
    EXPECT_EQ(f.manager->get_mode(), c.mode);
    // With a gate closed, no spawn may even be tried.
    EXPECT_TRUE(f.host.sidecars().empty());
  }
  // All gates passed: Start with the profile's subdomain.
  ManagerFixture f;
  f.account->set(S::kAuthenticated, true, "abc");
  f.server->ready = true;
  f.server->port_value = 19200;
  // The intent reports what the gates decided, so it is a start although the spawn behind it fails
  // for lack of an agent.
  EXPECT_EQ(f.manager->evaluate_and_reconcile_blocking(), RelayIntent::start(19200, "abc"));
  const auto modes = f.payloads("relay:mode-changed");
  // Exactly one event: the mode goes from manual to managed once.
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].dump(), R"({"mode":"managed","reason":"all_gates_passed"})");
}

TEST(RelayManagerTest, AUserDisconnectHoldsUntilTheUserConnects) {
  ManagerFixture f;
  f.account->set(auth::AuthStatus::kAuthenticated, true, "abc");
  f.server->ready = true;
  f.server->port_value = 19200;
  // All gates are open at this point, so the wait that follows can only come from the disconnect.
  f.manager->disconnect_blocking();
  // Whatever evaluates the gates next (a server restart, an account change)
  // leaves the relay stopped.
  EXPECT_EQ(f.manager->evaluate_and_reconcile_blocking(), RelayIntent::wait("user_disconnected"));
  EXPECT_EQ(f.manager->get_mode(), RelayMode::kManual);
  EXPECT_EQ(f.manager->get_state(), RelayState::inactive());
  EXPECT_TRUE(f.host.sidecars().empty());
  // Connecting is the user's word again.
  EXPECT_EQ(f.manager->evaluate_and_reconcile_blocking(), RelayIntent::wait("user_disconnected"));
  // Closes a gate so that the connect below is refused without a spawn.
  f.server->ready = false;
  error::AppResult<void> refused = f.manager->connect_blocking();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_json().dump(), R"({"type":"RelayNotReady","data":{"reason":"server_not_ready"}})");
  f.server->ready = true;
  // The start shows that the refused connect had already lifted the user's hold: once the server
  // is ready again, no second connect is needed.
  EXPECT_EQ(f.manager->evaluate_and_reconcile_blocking(), RelayIntent::start(19200, "abc"));
}

TEST(RelayManagerTest, ReconcileActsOnTheIntentByState) {
  struct Case {
    std::string name;
    // Each step must be a legal transition, because the loop below asserts that set_state accepts
    // it. An error, for example, is reached through preparing.
    std::vector<RelayState> path;  // from inactive
    bool signed_in;
    RelayState want;
    size_t spawns;
  };
  // The message is empty because the loop clears the actual one before comparing.
  const RelayState spawn_failed = RelayState::error("SPAWN_FAILED", "", true);
  const Case cases[] = {
      {"start from inactive", {}, true, spawn_failed, 1},
      {"start from a retryable error", {RelayState::preparing(), RelayState::error("X", "m", true)}, true, spawn_failed, 1},
      {"no start from a final error", {RelayState::preparing(), RelayState::error("X", "m", false)}, true,
       RelayState::error("X", "m", false), 0},
      {"no start while starting", {RelayState::preparing(), RelayState::starting()}, true, RelayState::starting(), 0},
      {"stop while connected", {RelayState::preparing(), RelayState::starting(), RelayState::connected("a", "r")},
       false, RelayState::inactive(), 0},
      // Signed out, the error has nothing left to retry for.
      {"stop ends an error", {RelayState::preparing(), RelayState::error("X", "m", true)}, false,
       RelayState::inactive(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerFixture f;
    for (const RelayState& s : c.path) ASSERT_TRUE(f.manager->set_state(s));
    f.account->set(c.signed_in ? auth::AuthStatus::kAuthenticated : auth::AuthStatus::kAnonymous, c.signed_in);
    // Server and port are good in every case, so signing in or out alone decides between a start
    // and a stop intent.
    f.server->ready = true;
    f.server->port_value = 19200;
    (void)f.manager->evaluate_and_reconcile_blocking();
    RelayState got = f.manager->get_state();
    // Cleared only when a spawn failure is expected; the other error cases compare their message
    // in full.
    if (c.want.is(K::kError) && c.want.code == "SPAWN_FAILED") got.message.clear();  // the spawn's own text
    EXPECT_EQ(got, c.want) << got.to_json().dump();
    // A spawn counts here even when it fails, which separates "tried and failed" from "not tried".
    EXPECT_EQ(f.host.sidecars().size(), c.spawns);
  }
}

TEST(RelayManagerTest, RefusedAndRepeatedStatesEmitNothing) {
  ManagerFixture f;
  // Setting the current state again succeeds but is no change, so it returns true without an
  // event.
  EXPECT_TRUE(f.manager->set_state(RelayState::inactive()));      // the same: no change
  // The state is still inactive, from which only preparing is allowed.
  EXPECT_FALSE(f.manager->set_state(RelayState::connected("a", "r")));  // refused
  EXPECT_TRUE(f.host.events_named("relay:state-changed").empty());
  ASSERT_TRUE(f.manager->set_state(RelayState::preparing()));
  ASSERT_TRUE(f.manager->set_state(RelayState::starting()));
  ASSERT_TRUE(f.manager->set_state(RelayState::connected("abc", "r-1")));
  ASSERT_TRUE(f.manager->set_state(RelayState::reconnecting(1, std::nullopt)));
  // The same kind with another attempt number is a change, so it must produce its own event.
  ASSERT_TRUE(f.manager->set_state(RelayState::reconnecting(2, std::nullopt)));
  const auto changes = f.payloads("relay:state-changed");
  // One event for each accepted change: preparing, starting, connected and two times reconnecting.
  // Index 2 is therefore the connected state and index 4 the second attempt.
  ASSERT_EQ(changes.size(), 5u);
  EXPECT_EQ(changes[0]["previous_state"], "inactive");
  EXPECT_EQ(changes[2]["state"].dump(), R"({"state":"connected","subdomain":"abc","relay_id":"r-1"})");
  EXPECT_EQ(changes[4]["state"]["attempt"], 2);
  EXPECT_FALSE(f.manager->get_public_url().has_value()) << "reconnecting has no public address";
}

TEST(RelayManagerTest, CommandOutcomes) {
  // Shared by all the cases, which works because each connect is refused at a gate before it
  // starts anything.
  ManagerFixture f;
  struct Case {
    std::string name;
    bool signed_in, ready;
    std::optional<uint16_t> port;
    // The whole error as JSON, so both the type and the reason that the caller receives are
    // checked.
    std::string want;
  };
  const Case cases[] = {
      {"signed out", false, true, 19200, R"({"type":"RelayNotReady","data":{"reason":"not_authenticated"}})"},
      {"server starting", true, false, 19200, R"({"type":"RelayNotReady","data":{"reason":"server_not_ready"}})"},
      {"port 0", true, true, 0, R"({"type":"RelayNotReady","data":{"reason":"port_unknown"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.account->set(c.signed_in ? auth::AuthStatus::kAuthenticated : auth::AuthStatus::kAnonymous, c.signed_in);
    f.server->ready = c.ready;
    f.server->port_value = c.port;
    error::AppResult<void> r = f.manager->connect_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_json().dump(), c.want);
  }
  // Inactive may not go straight to error, so the state passes through preparing.
  ASSERT_TRUE(f.manager->set_state(RelayState::preparing()));
  ASSERT_TRUE(f.manager->set_state(RelayState::error("RATE_LIMITED", "m", false)));
  // The error was set with can_retry false, so the retry is refused with its own message and the
  // state stays an error for the disconnect below to clear.
  error::AppResult<void> retry = f.manager->retry_blocking();
  ASSERT_FALSE(retry.has_value());
  EXPECT_EQ(retry.error().to_json().dump(), R"({"type":"RelaySpawnFailed","data":{"message":"Error is not retryable"}})");
  f.manager->disconnect_blocking();  // an error becomes inactive, nothing is signalled
  EXPECT_EQ(f.manager->get_state(), RelayState::inactive());
  EXPECT_FALSE(f.manager->get_uptime().connected_since.has_value());
}

}  // namespace
}  // namespace ostrel::desktop::relay
