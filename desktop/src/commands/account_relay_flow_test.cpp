// The whole road of a sign-in to a published webhook address, in the
// desktop's own start-up wiring (Desktop::setup with the factories the
// program uses): the real ostrel-server (dynamic mode, its database on the
// test cluster), the real ostrel-relay against the loopback relay service,
// the loopback account service, and the system keyring (gnome-keyring in a
// private D-Bus session). The endpoints reach the managers through the
// environment overrides the program reads.

#include <signal.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/src/auth/manager.h"
#include "desktop/src/commands/account_commands.h"
#include "desktop/src/commands/dispatch_test.h"
#include "desktop/src/commands/server_commands.h"
#include "desktop/src/host/fake_host.h"
#include "desktop/src/lib/app.h"
#include "desktop/src/relay/sources.h"
#include "desktop/src/sidecar/health.h"
#include "desktop/src/sidecar/manager.h"
#include "desktop/src/state/auth_tokens.h"
#include "desktop/src/state/encryption_key.h"
#include "desktop/src/state/secret_store.h"
#include "desktop/src/utils/logging.h"
#include "testing/eventually.h"
#include "testing/fakes/account/fake_account.h"
#include "testing/fakes/relay/fake_relay.h"
#include "testing/pg.h"
#include "testing/scoped_env.h"
#include "testing/secret_scan.h"
#include "testing/temp_dir.h"

namespace ostrel::desktop::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using relay::RelayState;

constexpr auto kWait = 120s;

class NoShell final : public ShellParts {
 public:
  Status create_tray() override { return OkStatus(); }
  void register_deep_link_handler() override {}
  Status create_app_menu() override { return OkStatus(); }
  void size_main_window() override {}
};

class AccountRelayFlowTest : public testing::PgTest {};

TEST_F(AccountRelayFlowTest, SignInPublishesTheRelayAddressAndARevokedSessionStopsTheAgent) {
  // Access tokens that enter the refresh window two seconds after they are
  // issued: the session is refreshed every few seconds throughout.
  testing::FakeAccount account(testing::FakeAccount::Options{.expires_in = 301});
  ASSERT_TRUE(account.Start().has_value());
  testing::FakeRelay relay_service;
  ASSERT_TRUE(relay_service.Start().has_value());

  testing::TempDir dir;
  const std::filesystem::path data = dir.Path("data");
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(dir.Path("home"));
  std::filesystem::create_symlink(OSTREL_SERVER_PROGRAM, dir.Path("ostrel-server"));
  std::filesystem::create_symlink(OSTREL_RELAY_PROGRAM, dir.Path("ostrel-relay"));
  testing::ScopedEnv home("OSTREL_IO_HOME", dir.Path("home").c_str());
  const std::string relay_url = relay_service.Url();
  testing::ScopedEnv relay_env("OSTREL_RELAY_URL", relay_url.c_str());
  testing::ScopedEnv domain_env("OSTREL_RELAY_BASE_DOMAIN", "relay.test");
  const std::string account_url = account.base_url();
  testing::ScopedEnv account_env("OSTREL_PLOVAN_API_URL", account_url.c_str());

  host::FakeHost host;
  host.set_executable_path(dir.Path("ostrel_io_desktop"));
  host.set_app_data_dir(data);
  utils::Runtime runtime(utils::RuntimeOptions{.worker_threads = 4, .blocking_threads = 4});
  state::LibsecretStore secrets;
  ASSERT_TRUE(secrets.remove(state::kKeyringService, state::kAccessTokenAccount));
  ASSERT_TRUE(secrets.remove(state::kKeyringService, state::kRefreshTokenAccount));

  // The program's factories, with a development build's server options and a
  // quick health monitor.
  ManagerFactories factories;
  factories.server = [no_processes = dir.Path("no-processes").string()](host::Host& h)
      -> std::shared_ptr<ServerManager> {
    sidecar::ServerManagerOptions o;
    o.development = true;
    o.orphans.settle = 0ms;
    // The start's orphan scan reads a process table of the test's own, which is
    // empty: this test may run as root, and a scan of the machine's would kill
    // the servers of other tests whose launcher has just ended.
    o.orphans.proc_dir = no_processes;
    o.monitor.interval = 200ms;
    return std::make_shared<sidecar::ServerManager>(h, nullptr, nullptr, o);
  };
  factories.auth = [&runtime, &secrets](host::Host& h, utils::BuildMode mode) -> std::shared_ptr<AuthManager> {
    auth::AuthManagerOptions o;
    o.refresh.tick = 200ms;
    return std::make_shared<auth::AuthManager>(h, runtime, secrets, auth::PlovanConfig::from_build_mode(mode), o);
  };
  factories.relay = [](host::Host& h, std::shared_ptr<AuthManager> a, std::shared_ptr<ServerManager> s,
                       utils::BuildMode mode) -> std::shared_ptr<RelayManager> {
    return relay::make_relay_manager(h, std::move(a), std::move(s), mode);
  };
  factories.check_server_health = [](uint16_t) -> utils::Task<error::AppResult<void>> { co_return error::AppResult<void>{}; };
  NoShell shell;
  SetupOptions setup;
  setup.mode = utils::BuildMode::kDevelopment;
  setup.startup.bootstrap_wait = 0ms;
  setup.startup.key_wait = 0ms;
  Desktop desktop(host, runtime, secrets, std::move(factories), shell, setup);
  Dispatcher dispatcher(CommandContext{host, runtime, [&desktop] { return desktop.app_state(); }});
  install_server_commands(dispatcher, secrets, {.development = true});
  install_account_commands(dispatcher);
  install_relay_commands(dispatcher);
  auto call = [&](const std::string& name, const json& args = json::object()) {
    return dispatch_value(dispatcher, name, args, std::chrono::duration_cast<std::chrono::seconds>(kWait));
  };
  auto payloads = [&](std::string_view event) {
    std::vector<json> out;
    for (const auto& e : host.events_named(event)) out.push_back(json::parse(e.payload));
    return out;
  };

  desktop.setup();
  std::shared_ptr<AppState> app = desktop.app_state();
  ASSERT_TRUE(app);
  auto server = std::dynamic_pointer_cast<sidecar::ServerManager>(app->server_manager);
  auto auth = std::dynamic_pointer_cast<auth::AuthManager>(app->auth_manager);
  auto relay = std::dynamic_pointer_cast<relay::RelayManager>(app->relay_manager);
  ASSERT_TRUE(server && auth && relay);
  EXPECT_EQ(relay->config().relay_url, relay_url);
  ASSERT_TRUE(testing::Eventually([&] { return call("get_server_state") == "ready"; }, kWait))
      << "the server waits for its database";

  // The browser sign-in: the UI's values, then the deep link's callback.
  EXPECT_EQ(call("sign_in_start", {{"codeChallenge", "challenge"}, {"authState", "state-1"}, {"codeVerifier", "verifier"}}),
            json(nullptr));
  error::AppResult<auth::UserProfile> profile = [&] {
    std::promise<error::AppResult<auth::UserProfile>> p;
    auto f = p.get_future();
    runtime.spawn([](auth::AuthManager& a, std::promise<error::AppResult<auth::UserProfile>>& out) -> utils::Task<void> {
      out.set_value(co_await a.handle_auth_callback("code-1", "state-1"));
    }(*auth, p));
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
    return f.get();
  }();
  ASSERT_TRUE(profile.has_value()) << profile.error().message();
  EXPECT_EQ(account.requests_to("/auth/token/exchange")[0].Json()["code_verifier"], "verifier");
  auto stored = secrets.get(state::kKeyringService, state::kAccessTokenAccount);
  ASSERT_TRUE(stored && *stored) << "the pair is in the keyring";
  EXPECT_EQ(**stored, auth->get_state().tokens->access_token);
  EXPECT_EQ(payloads("auth:state-changed").back()["status"], "authenticated");
  // What no log of the desktop or of its children may show.
  std::vector<std::string> held = {auth->get_state().tokens->access_token, auth->get_state().tokens->refresh_token};
  if (auto token = server->get_auth_token()) held.push_back(*token);

  // The gates pass: the agent connects and the address is announced; the
  // server has no database yet, so the publication is refused.
  ASSERT_TRUE(relay_service.WaitForConnections(1));
  ASSERT_TRUE(host.wait_for_event("relay:public-url", 1, kWait));
  const std::string url = "http://abc.relay.test";
  EXPECT_EQ(payloads("relay:public-url")[0]["url"], url);
  EXPECT_EQ(call("get_relay_public_url"), url);
  EXPECT_EQ(call("get_relay_state")["state"], "connected");
  ASSERT_TRUE(host.wait_for_event("relay:webhooks-updated", 1, kWait));
  EXPECT_EQ(payloads("relay:webhooks-updated")[0]["success"], false);

  // The database arrives: the address is published again and accepted.
  const testing::PgParams p = db().AdminParams();
  error::AppResult<json> connected = relay->core_rpc(
      "db.set", {{"host", p.host}, {"port", p.port}, {"database", p.dbname}, {"user", p.user}, {"password", p.password}});
  ASSERT_TRUE(connected.has_value()) << connected.error().message();
  ASSERT_TRUE(host.wait_for_event("relay:webhooks-updated", 2, kWait));
  EXPECT_EQ(payloads("relay:webhooks-updated")[1]["success"], true);
  error::AppResult<json> item = relay->core_rpc("config.get", {{"key", "channel.telegram.webhook_base_url"}});
  ASSERT_TRUE(item.has_value()) << item.error().message();
  EXPECT_EQ((*item)["item"]["effective_value"], url);
  auto published = [&] {
    error::AppResult<json> got = relay->core_rpc("config.get", {{"key", "channel.telegram.webhook_base_url"}});
    return got ? (*got)["item"].value("effective_value", std::string("<absent>")) : "<error>";
  };
  auto writes = [&] {
    error::AppResult<json> h = relay->core_rpc("config.history", {{"key", "channel.telegram.webhook_base_url"}});
    return h ? (*h)["records"].size() : size_t{0};
  };
  const size_t written = writes();
  ASSERT_GE(written, 1u);

  // The relay drops the tunnel right after WELCOME, again and again: the
  // agent reconnects, and the address, unchanged, is not written again.
  for (int i = 2; i <= 4; ++i) {
    relay_service.CloseLatest(1011, "shedding load");
    ASSERT_TRUE(relay_service.WaitForConnections(i));
  }
  ASSERT_TRUE(testing::Eventually([&] { return call("get_relay_state")["state"] == "connected"; }, kWait));
  EXPECT_EQ(writes(), written);

  // The user disconnects: the address is withdrawn, and neither the next
  // profile poll nor a token refresh starts the agent again or publishes it.
  EXPECT_EQ(call("disconnect_relay"), json(nullptr));
  ASSERT_EQ(call("get_relay_state")["state"], "inactive");
  EXPECT_TRUE(testing::Eventually([&] { return published().empty(); }, kWait)) << published();
  EXPECT_EQ(writes(), written + 1) << "the clear is one write";
  const size_t polls = account.requests_to("/account").size();
  const size_t announced = host.events_named("auth:state-changed").size();
  auth->poller().trigger(auth::PollTrigger::kUserRefresh);
  ASSERT_TRUE(testing::Eventually([&] { return account.requests_to("/account").size() > polls; }, kWait));
  ASSERT_TRUE(host.wait_for_event("auth:state-changed", announced + 1, kWait));
  const size_t refreshes = account.requests_to("/auth/session/refresh").size();
  ASSERT_TRUE(testing::Eventually(
      [&] { return account.requests_to("/auth/session/refresh").size() > refreshes; }, kWait));
  ASSERT_TRUE(host.wait_for_event("auth:state-changed", announced + 2, kWait));
  std::this_thread::sleep_for(1s);  // a start on its way would have begun
  EXPECT_EQ(call("get_relay_state")["state"], "inactive");
  EXPECT_FALSE(relay->agent_pid().has_value());
  EXPECT_EQ(relay_service.upgrades().size(), 4u) << "no new tunnel";
  EXPECT_EQ(writes(), written + 1);
  EXPECT_EQ(published(), "");

  // Connecting again is the user's own choice, and publishes the address.
  EXPECT_EQ(call("connect_relay"), json(nullptr));
  ASSERT_TRUE(testing::Eventually([&] { return call("get_relay_state")["state"] == "connected"; }, kWait));
  EXPECT_TRUE(testing::Eventually([&] { return writes() == written + 2; }, kWait));
  EXPECT_TRUE(testing::Eventually([&] { return published() == url; }, kWait)) << published();

  // The service rejects the session at the next poll: the pair leaves the
  // keyring and the agent stops.
  const pid_t agent = *relay->agent_pid();
  ASSERT_TRUE(std::filesystem::exists(data / "relay.pid"));
  account.RevokeAll();
  auth->poller().trigger(auth::PollTrigger::kUserRefresh);
  ASSERT_TRUE(testing::Eventually([&] { return auth->get_status() == auth::AuthStatus::kSessionRevoked; }, kWait));
  EXPECT_EQ(call("get_auth_status"), "session_revoked");
  ASSERT_TRUE(testing::Eventually([&] { return relay->get_state() == RelayState::inactive(); }, kWait))
      << relay->get_state().to_json().dump();
  EXPECT_NE(::kill(agent, 0), 0) << "the agent process is gone";
  EXPECT_FALSE(std::filesystem::exists(data / "relay.pid"));
  EXPECT_TRUE(testing::Eventually([&] { return published().empty(); }, kWait)) << "signed out, the address is withdrawn";
  auto gone = secrets.get(state::kKeyringService, state::kAccessTokenAccount);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());

  (void)server->stop_blocking();
  runtime.shutdown();
  // The account tokens, the server's bearer token and the database password
  // reach no log: neither the desktop's own nor its server's or relay
  // agent's.
  held.push_back(p.password);
  utils::logging::drain();
  EXPECT_TRUE(testing::NoSecretIn(held, testing::FilesUnder(data / "logs")));
}

}  // namespace
}  // namespace ostrel::desktop::commands
