// The real ostrel-server as the desktop's child on the FakeHost (whose
// sidecar spawn starts real programs): a managed-mode start with the
// server's own PostgreSQL, what the server is given and says, and a clean
// stop that takes its database down too.
//
// PostgreSQL refuses to run as root: as root the server runs as an
// unprivileged user (testing::PgRunUser) through setpriv, in a data
// directory that user owns.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/src/host/fake_host.h"
#include "desktop/src/sidecar/manager.h"
#include "desktop/src/state/pg_state.h"
#include "desktop/src/utils/logging.h"
#include "lib/runtime/base64.h"
#include "testing/eventually.h"
#include "testing/pg_user.h"
#include "testing/temp_dir.h"

namespace ostrel::desktop::sidecar {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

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

  // Neither secret reaches a log.
  utils::logging::drain();
  std::string logs = slurp(data / "logs/server.log");
  for (const auto& e : std::filesystem::directory_iterator(data / "logs")) {
    if (e.path().filename().string().starts_with("app.log")) logs += slurp(e.path());
  }
  EXPECT_THAT(logs, Not(HasSubstr(key)));
  EXPECT_THAT(logs, Not(HasSubstr(env.at("OSTREL_IO_AUTH_TOKEN"))));
}

}  // namespace
}  // namespace ostrel::desktop::sidecar
