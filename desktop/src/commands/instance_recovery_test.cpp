// A server started by hand on the home the desktop gives its server: the
// desktop's own start fails as a conflicting instance, the commands name it,
// and the force-quit kills it, cleans its files and starts the desktop's
// server instead.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/src/commands/dispatch_test.h"
#include "desktop/src/commands/server_commands.h"
#include "desktop/src/host/fake_host.h"
#include "desktop/src/lib/app.h"
#include "desktop/src/sidecar/manager.h"
#include "desktop/src/sidecar/token.h"
#include "lib/runtime/process.h"
#include "testing/eventually.h"
#include "testing/pg_user.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace ostrel::desktop::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(InstanceRecoveryTest, ForceQuitReplacesAServerStartedByHand) {
  testing::TempDir dir;
  const std::filesystem::path home = dir.Path("home");
  std::filesystem::create_directories(home);
  std::filesystem::create_symlink(OSTREL_SERVER_PROGRAM, dir.Path("ostrel-server"));
  std::vector<std::string> prefix;
  if (std::optional<passwd> user = testing::PgRunUser()) {
    prefix = testing::RunAsPrefix(*user);
    for (const auto& p : {dir.path(), home}) ASSERT_EQ(::chown(p.c_str(), user->pw_uid, user->pw_gid), 0);
  }
  // The desktop's server inherits this home (no managed database here).
  testing::ScopedEnv server_home("OSTREL_IO_HOME", home.c_str());

  // The server started by hand, on a port of its own.
  ProcessOptions by_hand;
  by_hand.argv = prefix;
  by_hand.argv.push_back(dir.Path("ostrel-server").string());
  by_hand.env = Environ();
  const uint16_t hand_port = *sidecar::find_available_port();
  SetEnv(*by_hand.env, "OSTREL_IO_PORT", std::to_string(hand_port));
  SetEnv(*by_hand.env, "OSTREL_IO_AUTH_TOKEN", sidecar::generate_auth_token().value());
  SetEnv(*by_hand.env, "OSTREL_IO_DB_MODE", "dynamic");
  SetEnv(*by_hand.env, "OSTREL_IO_ENV", "development");
  Result<Process> hand = Process::Start(Context::Background(), std::move(by_hand));
  ASSERT_TRUE(hand.has_value()) << hand.error().message();
  ASSERT_TRUE(testing::Eventually([&] { return sidecar::check_server_health(hand_port).has_value(); }, 120s));
  ASSERT_TRUE(std::filesystem::exists(home / "run/server.pid"));

  host::FakeHost host;
  host.set_executable_path(dir.Path("ostrel_io_desktop"));
  host.set_app_data_dir(dir.Path("data"));
  utils::Runtime runtime;
  sidecar::ServerManagerOptions options;
  options.development = true;  // no encryption key needed
  options.launch_prefix = prefix;
  options.orphans.settle = 0ms;
  // The start's orphan scan reads a process table of the test's own, which is
  // empty: this test may run as root, and a scan of the machine's would kill
  // the servers of other tests whose launcher has just ended.
  options.orphans.proc_dir = dir.Path("no-processes").string();
  auto server = std::make_shared<sidecar::ServerManager>(host, nullptr, nullptr, options);
  auto app = std::make_shared<AppState>(host, server, nullptr, nullptr);
  NoSecrets secrets;
  Dispatcher dispatcher(CommandContext{host, runtime, [app] { return app; }});
  install_server_commands(dispatcher, secrets, {.development = true});
  auto call = [&](const std::string& name, const json& args = json::object()) {
    return dispatch_value(dispatcher, name, args, std::chrono::seconds(180));
  };

  // As at start-up: the desktop reaches starting_server, and the start fails.
  app->desktop_state->set_state(state::DesktopAppState::kObtainingEncryptionKey);
  app->desktop_state->set_state(state::DesktopAppState::kStartingServer);
  error::AppResult<void> refused = server->start_blocking();
  ASSERT_FALSE(refused.has_value());
  const auto* failed = refused.error().get_if<error::app_errors::StartupFailed>();
  ASSERT_NE(failed, nullptr) << refused.error().message();
  EXPECT_EQ(failed->detail.error_code, "INSTANCE_ALREADY_RUNNING");
  app->desktop_state->transition_to_server_failed(refused.error().message(), failed->detail);
  ASSERT_EQ(app->desktop_state->current(), state::DesktopAppState::kServerStartupFailed);

  const json conflict = call("get_conflicting_instance");
  ASSERT_TRUE(conflict.is_object()) << conflict;
  EXPECT_EQ(conflict["pid"], hand->pid());
  EXPECT_EQ(conflict["alive"], true);
  EXPECT_EQ(conflict["pid_path"], (home / "run/server.pid").string());

  const json quit = call("force_quit_instance", {{"pid", hand->pid()}});
  EXPECT_EQ(quit["success"], true) << quit;
  EXPECT_EQ(quit["pid_cleaned"], true);
  EXPECT_EQ(quit["lock_cleaned"], true);
  Result<ExitStatus> ended = hand->Wait(Context::Background());
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_EQ(app->desktop_state->current(), state::DesktopAppState::kWaitingForDatabase);
  EXPECT_EQ(server->get_state(), sidecar::ServerState::ready());
  EXPECT_TRUE(sidecar::check_server_health(*server->get_port()).has_value());
  server->stop_blocking();
}

}  // namespace
}  // namespace ostrel::desktop::commands
