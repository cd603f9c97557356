// The real ostrel-server as the desktop's child on the FakeHost (whose
// sidecar spawn starts real programs): a managed-mode start with the
// server's own PostgreSQL, what the server is given and says, and a clean
// stop that takes its database down too; then a server on the test
// cluster's database watched by the health monitor through a loopback
// proxy: frozen, it is restarted, and after a stop and a start exactly one
// monitor checks it.
//
// PostgreSQL refuses to run as root: as root the managed-mode server runs as
// an unprivileged user (testing::PgRunUser) through setpriv, in a data
// directory that user owns.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/src/host/fake_host.h"
#include "desktop/src/sidecar/manager.h"
#include "desktop/src/state/pg_state.h"
#include "desktop/src/utils/logging.h"
#include "lib/runtime/base64.h"
#include "testing/eventually.h"
#include "testing/pg.h"
#include "testing/pg_user.h"
#include "testing/secret_scan.h"
#include "testing/server_process.h"
#include "testing/tcp_proxy.h"
#include "testing/temp_dir.h"

namespace ostrel::desktop::sidecar {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

class TrayLines final : public TrayStatus {
 public:
  void update_server_status(const ServerState&) override {}
  void update_db_status(const DbTrayState& s) override {
    std::lock_guard lock(mu_);
    labels_.emplace_back(s.label());
  }
  std::vector<std::string> labels() const {
    std::lock_guard lock(mu_);
    return labels_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> labels_;
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::map<std::string, std::string> environ_of(pid_t pid) {
  std::map<std::string, std::string> env;
  const std::string raw = slurp("/proc/" + std::to_string(pid) + "/environ");
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    const std::string entry = raw.substr(start, end - start);
    if (size_t eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    start = end + 1;
  }
  return env;
}

TEST(RealServerTest, ManagedStartBecomesHealthyAndStopsCleanly) {
  testing::TempDir dir;
  const std::filesystem::path data = dir.Path("data");
  const std::filesystem::path pg_home = dir.Path("resources/postgres");
  const std::string arrange = "bash " + std::string(OSTREL_SOURCE_DIR) + "/scripts/pg-home " + pg_home.string() +
                              " >/dev/null 2>&1";
  if (std::system(arrange.c_str()) != 0) {
    if (const char* req = std::getenv("OSTREL_TEST_PG_REQUIRED"); req != nullptr && std::string(req) == "1") {
      FAIL() << "no PostgreSQL programs (scripts/pg-home failed)";
    }
    GTEST_SKIP() << "no PostgreSQL programs (scripts/pg-home failed)";
  }
  std::filesystem::create_symlink(OSTREL_SERVER_PROGRAM, dir.Path("ostrel-server"));
  std::filesystem::create_directories(data / "logs");

  ServerManagerOptions options;
  if (std::optional<passwd> user = testing::PgRunUser()) {
    options.launch_prefix = testing::RunAsPrefix(*user);
    for (const auto& p : {dir.path(), data, data / "logs"}) ASSERT_EQ(::chown(p.c_str(), user->pw_uid, user->pw_gid), 0);
  } else if (::geteuid() == 0) {
    GTEST_SKIP() << "no unprivileged user to run PostgreSQL as";
  }
  ASSERT_TRUE(utils::logging::init(data, false).has_value());
  ASSERT_TRUE(state::write_pg_state(data, state::PgState{.mode = state::PgMode::kManaged}));

  host::FakeHost host;
  host.set_executable_path(dir.Path("ostrel_io_desktop"));
  host.set_app_data_dir(data);
  auto slot = std::make_shared<state::KeySlot>();
  const std::string key = EncodeBase64(std::string(32, '\x5a'));
  slot->set(key);
  TrayLines tray;
  options.orphans.settle = 0ms;
  // The start's orphan scan reads a process table of the test's own, which is
  // empty: this test may run as root, and a scan of the machine's would kill
  // the servers of other tests whose launcher has just ended.
  options.orphans.proc_dir = dir.Path("no-processes").string();
  options.shutdown.term_wait = 60s;
  ServerManager manager(host, [slot] { return slot; }, &tray, options);

  error::AppResult<void> started = manager.start_blocking();
  ASSERT_TRUE(started.has_value()) << started.error().message() << "\n" << slurp(data / "logs/server.log");
  EXPECT_EQ(manager.get_state(), ServerState::ready());
  const std::vector<host::FakeHost::EmittedEvent> states = host.events_named("server:state-changed");
  EXPECT_EQ(json::parse(states.back().payload)["message"], "Server ready, awaiting database");
  const uint16_t port = *manager.get_port();
  EXPECT_GE(port, kPortRangeStart);
  EXPECT_LE(port, kPortRangeEnd);
  EXPECT_EQ(json::parse(host.events_named("server:port-changed").at(0).payload)["port"], port);
  bool widened = false;
  for (const auto& e : host.events_named("desktop:initialization-progress")) {
    const std::string text = e.payload;
    widened = widened || text.find("0.15000000596046448") != std::string::npos ||
              text.find("0.25") != std::string::npos || text.find("0.8999999761581421") != std::string::npos;
  }
  EXPECT_TRUE(widened) << "the start-up phases show as progress";

  // The server's own database comes up after it listens.
  ASSERT_TRUE(host.wait_for_event("pg:ready", 1, 180s)) << slurp(data / "logs/server.log");
  EXPECT_FALSE(host.events_named("pg:starting").empty());
  const json pg_ready = json::parse(host.events_named("pg:ready").at(0).payload);
  EXPECT_THAT(tray.labels(), ::testing::IsSupersetOf({"Database: Starting...", "Database: Healthy"}));
  error::AppResult<HealthResponse> health = check_server_health(port);
  ASSERT_TRUE(health.has_value());
  EXPECT_TRUE(is_accepted_status(health->status)) << health->status;

  const pid_t pid = *manager.get_pid();
  const std::map<std::string, std::string> env = environ_of(pid);
  const std::map<std::string, std::string> want = {
      {"OSTREL_IO_PORT", std::to_string(port)},
      {"OSTREL_IO_BIND_ADDR", "127.0.0.1"},
      {"OSTREL_IO_AUTH_TOKEN", *manager.get_auth_token()},
      {"OSTREL_IO_CORS_ORIGINS", "ostrel-ui://localhost,http://ostrel-ui.localhost"},
      {"OSTREL_IO_ALLOWED_HOSTS", "127.0.0.1,localhost"},
      {"OSTREL_IO_ENV", "production"},
      {"LOG_LEVEL", "info"},
      {"OSTREL_IO_SIDECAR_EVENTS", "1"},
      {"OSTREL_IO_CONFIG_ENCRYPTION_KEY", key},
      {"OSTREL_IO_DB_MODE", "dynamic"},
      {"OSTREL_IO_PG_HOME", pg_home.string()},
      {"OSTREL_IO_PG_MANAGED", "true"},
      {"OSTREL_IO_HOME", data.string()},
      {"OSTREL_IO_PARENT_PID", std::to_string(::getpid())},
  };
  for (const auto& [name, value] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(env.contains(name));
    EXPECT_EQ(env.at(name), value);
  }

  manager.stop_blocking();
  EXPECT_EQ(manager.get_state(), ServerState::stopped());
  EXPECT_FALSE(manager.get_pid());
  EXPECT_NE(::kill(pid, 0), 0);
  const pid_t postgres = pg_ready["pid"].get<pid_t>();
  EXPECT_TRUE(testing::Eventually([&] { return ::kill(postgres, 0) != 0; }, 30s)) << "its database stops with it";
  std::vector<std::string> kinds;
  for (const auto& e : host.events_named("server:state-changed")) kinds.push_back(json::parse(e.payload)["state"]);
  EXPECT_THAT(kinds, ::testing::IsSupersetOf({"stopping", "stopped"}));
  EXPECT_TRUE(host.events_named("server:error").empty());

  // No secret the desktop handed its server child (the bearer token, the
  // configuration key, whatever else its environment holds) reaches a log of
  // either: the server's own, or the desktop's.
  utils::logging::drain();
  std::string logs = slurp(data / "logs/server.log");
  for (const auto& e : std::filesystem::directory_iterator(data / "logs")) {
    if (e.path().filename().string().starts_with("app.log")) logs += slurp(e.path());
  }
  EXPECT_THAT(logs, Not(HasSubstr(key)));
  EXPECT_THAT(logs, Not(HasSubstr(env.at("OSTREL_IO_AUTH_TOKEN"))));
  EXPECT_TRUE(testing::NoSecretIn(testing::SecretsInEnv(env), testing::FilesUnder(data / "logs")));
}

// A value quoted for sh.
std::string sh_quote(const std::string& v) {
  std::string out = "'";
  for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The desktop supervising the real server on the test database, with every
// connection of its health checks going through a loopback proxy that counts
// them. The server runs through a launch prefix that reports the port the
// desktop gave it, waits until the test's proxy listens there, and then
// serves on the one upstream port of this test instead: every launch's
// proxy reaches whichever server runs now, so a monitor left over from an
// earlier launch would be seen too.
class SupervisedStaticServerTest : public testing::PgTest {
 protected:
  static constexpr std::chrono::milliseconds kInterval{250};

  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Never in the desktop's own range, which it would otherwise offer.
    do {
      upstream_ = testing::FreePort();
    } while (upstream_ >= kPortRangeStart && upstream_ <= kPortRangeEnd);
    ASSERT_NE(upstream_, 0);
    std::filesystem::create_directories(dir_.Path("ports"));
    std::filesystem::create_directories(dir_.Path("data/logs"));
    std::filesystem::create_symlink(OSTREL_SERVER_PROGRAM, dir_.Path("ostrel-server"));

    std::map<std::string, std::string> env = testing::StaticServerEnv(params(), dir_.path(), 0, "");
    env.erase("OSTREL_IO_PORT");
    env.erase("OSTREL_IO_AUTH_TOKEN");  // the desktop's own
    env["OSTREL_IO_DB_MODE"] = "static";
    env["OSTREL_IO_CODER"] = "false";
    secrets_ = testing::SecretsInEnv(env);
    std::string assignments;
    for (const auto& [name, value] : env) assignments += " " + name + "=" + sh_quote(value);
    const std::string ports = sh_quote(dir_.Path("ports").string());
    dir_.WriteFile("behind-proxy",
                   "p=\"$OSTREL_IO_PORT\"\n"
                   ": > " + ports + "/\"$p.asked\"\n"
                   "i=0\n"
                   "while [ ! -s " + ports + "/\"$p.up\" ]; do\n"
                   "  i=$((i+1)); [ \"$i\" -gt 3000 ] && exit 97\n"
                   "  sleep 0.02\n"
                   "done\n"
                   "exec env OSTREL_IO_PORT=\"$(cat " + ports + "/\"$p.up\")\"" + assignments + " \"$@\"\n");
    answerer_ = std::jthread([this](std::stop_token stop) { answer_port_requests(stop); });

    host_.set_executable_path(dir_.Path("ostrel_io_desktop"));
    host_.set_app_data_dir(dir_.Path("data"));
    slot_->set(EncodeBase64(std::string(32, '\x3c')));
  }
  void TearDown() override {
    if (manager_) {
      if (auto token = manager_->get_auth_token()) secrets_.push_back(*token);
      manager_->stop_blocking();
    }
    manager_.reset();
    answerer_ = {};
    // Neither the server child's secrets (the database password, the bearer
    // token the desktop gave it) nor the configuration key reach a log of the
    // server or the desktop.
    utils::logging::drain();
    secrets_.push_back(EncodeBase64(std::string(32, '\x3c')));
    EXPECT_TRUE(testing::NoSecretIn(secrets_, testing::FilesUnder(dir_.Path("data/logs"))));
    PgTest::TearDown();
  }

  ServerManager& make(HealthMonitorOptions monitor) {
    ServerManagerOptions o;
    o.development = true;  // the database on loopback needs neither SSL nor a password
    o.launch_prefix = {"/bin/sh", dir_.Path("behind-proxy").string()};
    o.ready_wait = 120s;
    o.restart_delay_unit = 10ms;
    o.shutdown.term_wait = 60s;
    o.orphans.settle = 0ms;
    // The start's orphan scan reads a process table of the test's own, which is
    // empty: this test may run as root, and a scan of the machine's would kill
    // the servers of other tests whose launcher has just ended.
    o.orphans.proc_dir = dir_.Path("no-processes").string();
    o.monitor = monitor;
    manager_ = std::make_unique<ServerManager>(host_, [this] { return slot_; }, nullptr, o);
    return *manager_;
  }

  // The health checks that reached the server through the proxy of the
  // desktop's `port`.
  uint64_t checks_on(uint16_t port) {
    std::lock_guard lock(mu_);
    auto it = proxies_.find(port);
    return it == proxies_.end() ? 0 : it->second->watched();
  }
  std::vector<json> payloads(std::string_view event) const {
    std::vector<json> out;
    for (const auto& e : host_.events_named(event)) out.push_back(json::parse(e.payload));
    return out;
  }
  std::string server_log() { return slurp(dir_.Path("data/logs/server.log")); }

  testing::TempDir dir_;
  std::vector<std::string> secrets_;  // what the server child holds that no log may show
  host::FakeHost host_;
  std::shared_ptr<state::KeySlot> slot_ = std::make_shared<state::KeySlot>();
  std::unique_ptr<ServerManager> manager_;

 private:
  // Puts a counting proxy on each port a launch asks for, then tells the
  // launch to go on.
  void answer_port_requests(std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (const auto& e : std::filesystem::directory_iterator(dir_.Path("ports"))) {
        if (e.path().extension() != ".asked") continue;
        const int port = std::stoi(e.path().stem().string());
        {
          std::lock_guard lock(mu_);
          if (proxies_.contains(port)) continue;
          proxies_[port] = std::make_unique<testing::TcpProxy>(
              "127.0.0.1", upstream_, testing::TcpProxy::Options{.listen_port = port, .watch = "GET /health "});
        }
        const std::filesystem::path up = dir_.Path("ports/" + std::to_string(port) + ".up");
        std::ofstream(up.string() + ".tmp") << upstream_;
        std::filesystem::rename(up.string() + ".tmp", up);
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  int upstream_ = 0;
  std::mutex mu_;
  std::map<int, std::unique_ptr<testing::TcpProxy>> proxies_;  // guarded by mu_; by the desktop's port
  std::jthread answerer_;  // last: stopped before the proxies go
};

TEST_F(SupervisedStaticServerTest, FrozenServerFailsThreeChecksAndIsReplaced) {
  ServerManager& m = make({.interval = kInterval, .min_interval = 100ms, .restart_delay_unit = 10ms});
  // The shell's part: the request becomes a restart, on a thread of its own.
  std::mutex restarter_mu;
  std::jthread restarter;  // guarded by restarter_mu
  std::promise<error::AppResult<void>> restarted;
  host_.listen("core:restart-request", [&](const std::string&) {
    std::lock_guard lock(restarter_mu);
    restarter = std::jthread([&m, &restarted] { restarted.set_value(m.restart_blocking()); });
  });
  error::AppResult<void> started = m.start_blocking();
  ASSERT_TRUE(started.has_value()) << started.error().message() << "\n" << server_log();
  EXPECT_EQ(json::parse(host_.events_named("server:state-changed").back().payload)["message"], "Server is ready")
      << "its own database, not the managed one";
  const uint16_t first_port = *m.get_port();
  ASSERT_TRUE(testing::Eventually([&] { return checks_on(first_port) >= 2; }, 60s)) << "the monitor checks";
  EXPECT_TRUE(host_.events_named("server:error").empty());

  const pid_t frozen = *m.get_pid();
  ASSERT_EQ(::kill(frozen, SIGSTOP), 0);
  ASSERT_TRUE(host_.wait_for_event("core:restart-request", 1, 120s)) << server_log();
  ASSERT_EQ(payloads("server:error").size(), 1u);
  const json err = payloads("server:error").at(0);
  EXPECT_EQ(err["error_code"], "HEALTH_CHECK_FAILED");
  EXPECT_THAT(err["message"].get<std::string>(), HasSubstr("Health check failed: "));
  EXPECT_EQ(err["retry_attempt"], 1);
  EXPECT_EQ(err["max_retries"], 3);
  EXPECT_THAT(payloads("server:disconnected").at(0)["message"].get<std::string>(), HasSubstr("(attempt 1/3)"));
  EXPECT_EQ(payloads("server:restarting").at(0)["attempt"], 1);
  std::vector<std::string> states;
  for (const json& e : payloads("server:state-changed")) states.push_back(e["state"]);
  EXPECT_THAT(states, ::testing::Contains("error")) << "three failed checks";

  ::kill(frozen, SIGCONT);  // so its SIGTERM can end it
  std::future<error::AppResult<void>> done = restarted.get_future();
  ASSERT_EQ(done.wait_for(120s), std::future_status::ready);
  {
    std::lock_guard lock(restarter_mu);  // the listener has finished handing the thread over
    restarter.join();
  }
  const error::AppResult<void> result = done.get();
  ASSERT_TRUE(result.has_value()) << result.error().message() << "\n" << server_log();
  EXPECT_EQ(m.get_state(), ServerState::ready());
  ASSERT_TRUE(m.get_pid().has_value());
  EXPECT_NE(*m.get_pid(), frozen);
  EXPECT_FALSE(testing::ProcessAlive(frozen));
  error::AppResult<HealthResponse> health = check_server_health(*m.get_port());
  ASSERT_TRUE(health.has_value()) << health.error().message();
  EXPECT_EQ(health->status, "ok");
  EXPECT_EQ(payloads("server:restarting").back()["attempt"], 2) << "the monitor and the restart each count";
}

TEST_F(SupervisedStaticServerTest, AfterAStopAndAStartOneMonitorChecks) {
  // Healthy checks never stretch the interval during the test.
  ServerManager& m = make({.interval = kInterval, .min_interval = kInterval, .grow_after = 1000});
  ASSERT_TRUE(m.start_blocking().has_value()) << server_log();
  const uint16_t first = *m.get_port();
  ASSERT_TRUE(testing::Eventually([&] { return checks_on(first) >= 2; }, 60s));
  m.stop_blocking();
  const uint64_t first_at_stop = checks_on(first);

  error::AppResult<void> started = m.start_blocking();
  ASSERT_TRUE(started.has_value()) << started.error().message() << "\n" << server_log();
  const uint16_t second = *m.get_port();
  ASSERT_NE(second, first) << "the first launch's proxy still holds its port";
  ASSERT_TRUE(testing::Eventually([&] { return checks_on(second) >= 1; }, 60s));

  // One monitor checks once per interval at most: n more checks counted
  // after `begun` take at least n - 1 intervals (two more of slack for the
  // proxy's own delay). Two monitors would bring them in half the time.
  constexpr int64_t kMore = 12;
  const Clock::time_point begun = Clock::now();
  const uint64_t from = checks_on(second);
  uint64_t to = from;
  Clock::time_point ended = begun;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        to = checks_on(second);  // read before the time, so every counted check lies before it
        ended = Clock::now();
        return to >= from + kMore;
      },
      120s));
  const int64_t seen = static_cast<int64_t>(to - from);
  EXPECT_GE(ended - begun, (seen - 3) * kInterval) << seen << " checks";
  EXPECT_EQ(checks_on(first), first_at_stop) << "the stopped launch's monitor still checks";
  EXPECT_EQ(m.get_state(), ServerState::ready());
  EXPECT_TRUE(host_.events_named("server:error").empty());
}

}  // namespace
}  // namespace ostrel::desktop::sidecar
