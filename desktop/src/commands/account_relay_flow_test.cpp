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
#include "desktop/src/utils/run_task_for_test.h"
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

class AccountRelayFlowTest : public testing::PgTest {
 protected:
  void TearDown() override {
    Finish();
    testing::PgTest::TearDown();
  }

  // The loopback account and relay services.
  void StartServices(testing::FakeAccount::Options account_options) {
    account_ = std::make_unique<testing::FakeAccount>(account_options);
    ASSERT_TRUE(account_->Start().has_value());
    ASSERT_TRUE(relay_service_.Start().has_value());
  }

  // The desktop's start-up wiring over the real server and relay agent, the
  // services above and the system keyring.
  void Launch() {
    data_ = dir_.Path("data");
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(dir_.Path("home"));
    std::filesystem::create_symlink(OSTREL_SERVER_PROGRAM, dir_.Path("ostrel-server"));
    std::filesystem::create_symlink(OSTREL_RELAY_PROGRAM, dir_.Path("ostrel-relay"));
    env_.emplace_back(std::make_unique<testing::ScopedEnv>("OSTREL_IO_HOME", dir_.Path("home").c_str()));
    env_.emplace_back(std::make_unique<testing::ScopedEnv>("OSTREL_RELAY_URL", relay_service_.Url().c_str()));
    env_.emplace_back(std::make_unique<testing::ScopedEnv>("OSTREL_RELAY_BASE_DOMAIN", "relay.test"));
    env_.emplace_back(std::make_unique<testing::ScopedEnv>("OSTREL_PLOVAN_API_URL", account_->base_url().c_str()));
    host_.set_executable_path(dir_.Path("ostrel_io_desktop"));
    host_.set_app_data_dir(data_);

    // The program's factories, with a development build's server options and a
    // quick health monitor.
    ManagerFactories factories;
    factories.server = [no_processes = dir_.Path("no-processes").string()](host::Host& h)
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
    factories.auth = [this](host::Host& h, utils::BuildMode mode) -> std::shared_ptr<AuthManager> {
      auth::AuthManagerOptions o;
      o.refresh.tick = 200ms;
      return std::make_shared<auth::AuthManager>(h, runtime_, secrets_, auth::PlovanConfig::from_build_mode(mode), o);
    };
    factories.relay = [](host::Host& h, std::shared_ptr<AuthManager> a, std::shared_ptr<ServerManager> s,
                         utils::BuildMode mode) -> std::shared_ptr<RelayManager> {
      return relay::make_relay_manager(h, std::move(a), std::move(s), mode);
    };
    factories.check_server_health = [](uint16_t) -> utils::Task<error::AppResult<void>> { co_return error::AppResult<void>{}; };
    SetupOptions setup;
    setup.mode = utils::BuildMode::kDevelopment;
    setup.startup.bootstrap_wait = 0ms;
    setup.startup.key_wait = 0ms;
    desktop_ = std::make_unique<Desktop>(host_, runtime_, secrets_, std::move(factories), shell_, setup);
    dispatcher_ = std::make_unique<Dispatcher>(CommandContext{host_, runtime_, [this] { return desktop_->app_state(); }});
    install_server_commands(*dispatcher_, secrets_, {.development = true});
    install_account_commands(*dispatcher_);
    install_relay_commands(*dispatcher_);

    desktop_->setup();
    std::shared_ptr<AppState> app = desktop_->app_state();
    ASSERT_TRUE(app);
    server_ = std::dynamic_pointer_cast<sidecar::ServerManager>(app->server_manager);
    auth_ = std::dynamic_pointer_cast<auth::AuthManager>(app->auth_manager);
    relay_ = std::dynamic_pointer_cast<relay::RelayManager>(app->relay_manager);
    ASSERT_TRUE(server_ && auth_ && relay_);
    EXPECT_EQ(relay_->config().relay_url, relay_service_.Url());
  }

  // No token pair in the keyring.
  void ForgetTokens() {
    ASSERT_TRUE(secrets_.remove(state::kKeyringService, state::kAccessTokenAccount));
    ASSERT_TRUE(secrets_.remove(state::kKeyringService, state::kRefreshTokenAccount));
  }

  // Stops the server and the runtime; the desktop's threads are done after it.
  void Finish() {
    if (server_) (void)server_->stop_blocking();
    server_.reset();
    runtime_.shutdown();
  }

  json call(const std::string& name, const json& args = json::object()) {
    return dispatch_value(*dispatcher_, name, args, std::chrono::duration_cast<std::chrono::seconds>(kWait));
  }
  std::vector<json> payloads(std::string_view event) const {
    std::vector<json> out;
    for (const auto& e : host_.events_named(event)) out.push_back(json::parse(e.payload));
    return out;
  }
  // The webhook address the server holds.
  std::string published() {
    error::AppResult<json> got = relay_->core_rpc("config.get", {{"key", "channel.telegram.webhook_base_url"}});
    return got ? (*got)["item"].value("effective_value", std::string("<absent>")) : "<error>";
  }
  // How often it was written.
  size_t writes() {
    error::AppResult<json> h = relay_->core_rpc("config.history", {{"key", "channel.telegram.webhook_base_url"}});
    return h ? (*h)["records"].size() : size_t{0};
  }
  // Connects the server to this test's database.
  void ConnectDatabase() {
    const testing::PgParams p = db().AdminParams();
    error::AppResult<json> connected = relay_->core_rpc(
        "db.set", {{"host", p.host}, {"port", p.port}, {"database", p.dbname}, {"user", p.user}, {"password", p.password}});
    ASSERT_TRUE(connected.has_value()) << connected.error().message();
  }
  // The relay agent dies: the relay ends in its error state.
  void KillAgent() {
    const std::optional<pid_t> agent = relay_->agent_pid();
    ASSERT_TRUE(agent);
    ASSERT_EQ(::kill(*agent, SIGKILL), 0);
    ASSERT_TRUE(testing::Eventually([&] { return relay_->get_state().is(RelayState::Kind::kError); }, kWait))
        << relay_->get_state().to_json().dump();
    EXPECT_EQ(relay_->get_state().code, "PROCESS_EXIT");
  }

  std::unique_ptr<testing::FakeAccount> account_;
  testing::FakeRelay relay_service_;
  testing::TempDir dir_;
  std::filesystem::path data_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
  host::FakeHost host_;
  state::LibsecretStore secrets_;
  NoShell shell_;
  utils::Runtime runtime_{utils::RuntimeOptions{.worker_threads = 4, .blocking_threads = 4}};
  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<sidecar::ServerManager> server_;
  std::shared_ptr<auth::AuthManager> auth_;
  std::shared_ptr<relay::RelayManager> relay_;
};

TEST_F(AccountRelayFlowTest, SignInPublishesTheRelayAddressAndARevokedSessionStopsTheAgent) {
  ForgetTokens();
  // Access tokens that enter the refresh window two seconds after they are
  // issued: the session is refreshed every few seconds throughout.
  StartServices(testing::FakeAccount::Options{.expires_in = 301});
  Launch();
  ASSERT_TRUE(testing::Eventually([&] { return call("get_server_state") == "ready"; }, kWait))
      << "the server waits for its database";

  // The browser sign-in: the UI's values, then the deep link's callback.
  EXPECT_EQ(call("sign_in_start", {{"codeChallenge", "challenge"}, {"authState", "state-1"}, {"codeVerifier", "verifier"}}),
            json(nullptr));
  error::AppResult<auth::UserProfile> profile = [&] {
    std::promise<error::AppResult<auth::UserProfile>> p;
    auto f = p.get_future();
    runtime_.spawn([](auth::AuthManager& a, std::promise<error::AppResult<auth::UserProfile>>& out) -> utils::Task<void> {
      out.set_value(co_await a.handle_auth_callback("code-1", "state-1"));
    }(*auth_, p));
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
    return f.get();
  }();
  ASSERT_TRUE(profile.has_value()) << profile.error().message();
  EXPECT_EQ(account_->requests_to("/auth/token/exchange")[0].Json()["code_verifier"], "verifier");
  auto stored = secrets_.get(state::kKeyringService, state::kAccessTokenAccount);
  ASSERT_TRUE(stored && *stored) << "the pair is in the keyring";
  EXPECT_EQ(**stored, auth_->get_state().tokens->access_token);
  EXPECT_EQ(payloads("auth:state-changed").back()["status"], "authenticated");
  // What no log of the desktop or of its children may show.
  std::vector<std::string> held = {auth_->get_state().tokens->access_token, auth_->get_state().tokens->refresh_token};
  if (auto token = server_->get_auth_token()) held.push_back(*token);

  // The gates pass: the agent connects and the address is announced; the
  // server has no database yet, so the publication is refused.
  ASSERT_TRUE(relay_service_.WaitForConnections(1));
  ASSERT_TRUE(host_.wait_for_event("relay:public-url", 1, kWait));
  const std::string url = "http://abc.relay.test";
  EXPECT_EQ(payloads("relay:public-url")[0]["url"], url);
  EXPECT_EQ(call("get_relay_public_url"), url);
  EXPECT_EQ(call("get_relay_state")["state"], "connected");
  ASSERT_TRUE(host_.wait_for_event("relay:webhooks-updated", 1, kWait));
  EXPECT_EQ(payloads("relay:webhooks-updated")[0]["success"], false);

  // The database arrives: the address is published again and accepted.
  ConnectDatabase();
  ASSERT_TRUE(host_.wait_for_event("relay:webhooks-updated", 2, kWait));
  EXPECT_EQ(payloads("relay:webhooks-updated")[1]["success"], true);
  error::AppResult<json> item = relay_->core_rpc("config.get", {{"key", "channel.telegram.webhook_base_url"}});
  ASSERT_TRUE(item.has_value()) << item.error().message();
  EXPECT_EQ((*item)["item"]["effective_value"], url);
  const size_t written = writes();
  ASSERT_GE(written, 1u);

  // The relay drops the tunnel right after WELCOME, again and again: the
  // agent reconnects, and the address, unchanged, is not written again.
  for (int i = 2; i <= 4; ++i) {
    relay_service_.CloseLatest(1011, "shedding load");
    ASSERT_TRUE(relay_service_.WaitForConnections(i));
  }
  ASSERT_TRUE(testing::Eventually([&] { return call("get_relay_state")["state"] == "connected"; }, kWait));
  EXPECT_EQ(writes(), written);

  // The user disconnects: the address is withdrawn, and neither the next
  // profile poll nor a token refresh starts the agent again or publishes it.
  EXPECT_EQ(call("disconnect_relay"), json(nullptr));
  ASSERT_EQ(call("get_relay_state")["state"], "inactive");
  EXPECT_TRUE(testing::Eventually([&] { return published().empty(); }, kWait)) << published();
  EXPECT_EQ(writes(), written + 1) << "the clear is one write";
  const size_t polls = account_->requests_to("/account").size();
  const size_t announced = host_.events_named("auth:state-changed").size();
  auth_->poller().trigger(auth::PollTrigger::kUserRefresh);
  ASSERT_TRUE(testing::Eventually([&] { return account_->requests_to("/account").size() > polls; }, kWait));
  ASSERT_TRUE(host_.wait_for_event("auth:state-changed", announced + 1, kWait));
  const size_t refreshes = account_->requests_to("/auth/session/refresh").size();
  ASSERT_TRUE(testing::Eventually(
      [&] { return account_->requests_to("/auth/session/refresh").size() > refreshes; }, kWait));
  ASSERT_TRUE(host_.wait_for_event("auth:state-changed", announced + 2, kWait));
  std::this_thread::sleep_for(1s);  // a start on its way would have begun
  EXPECT_EQ(call("get_relay_state")["state"], "inactive");
  EXPECT_FALSE(relay_->agent_pid().has_value());
  EXPECT_EQ(relay_service_.upgrades().size(), 4u) << "no new tunnel";
  EXPECT_EQ(writes(), written + 1);
  EXPECT_EQ(published(), "");

  // Connecting again is the user's own choice, and publishes the address.
  EXPECT_EQ(call("connect_relay"), json(nullptr));
  ASSERT_TRUE(testing::Eventually([&] { return call("get_relay_state")["state"] == "connected"; }, kWait));
  EXPECT_TRUE(testing::Eventually([&] { return writes() == written + 2; }, kWait));
  EXPECT_TRUE(testing::Eventually([&] { return published() == url; }, kWait)) << published();

  // The service rejects the session at the next poll: the pair leaves the
  // keyring and the agent stops.
  const pid_t agent = *relay_->agent_pid();
  ASSERT_TRUE(std::filesystem::exists(data_ / "relay.pid"));
  account_->RevokeAll();
  auth_->poller().trigger(auth::PollTrigger::kUserRefresh);
  ASSERT_TRUE(testing::Eventually([&] { return auth_->get_status() == auth::AuthStatus::kSessionRevoked; }, kWait));
  EXPECT_EQ(call("get_auth_status"), "session_revoked");
  ASSERT_TRUE(testing::Eventually([&] { return relay_->get_state() == RelayState::inactive(); }, kWait))
      << relay_->get_state().to_json().dump();
  EXPECT_NE(::kill(agent, 0), 0) << "the agent process is gone";
  EXPECT_FALSE(std::filesystem::exists(data_ / "relay.pid"));
  EXPECT_TRUE(testing::Eventually([&] { return published().empty(); }, kWait)) << "signed out, the address is withdrawn";
  auto gone = secrets_.get(state::kKeyringService, state::kAccessTokenAccount);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());

  Finish();
  // The account tokens, the server's bearer token and the database password
  // reach no log: neither the desktop's own nor its server's or relay
  // agent's.
  held.push_back(db().AdminParams().password);
  utils::logging::drain();
  EXPECT_TRUE(testing::NoSecretIn(held, testing::FilesUnder(data_ / "logs")));
}

TEST_F(AccountRelayFlowTest, ALateProfileStartsTheRelayOfARestoredSessionAndLeavingAnErrorWithdrawsTheAddress) {
  StartServices(testing::FakeAccount::Options{});
  // A pair the service issued in an earlier run, kept in the keyring.
  auto issued = auth::PlovanClient(auth::PlovanConfig{account_->base_url()}).exchange_code(Context::Background(), "c", "v");
  ASSERT_TRUE(issued.has_value()) << issued.error().message();
  ASSERT_TRUE(utils::run_task_for_test(runtime_, state::store_auth_tokens(secrets_, runtime_, issued->first.access_token,
                                                                          issued->first.refresh_token))
                  .has_value());
  // The service is slow to answer the launch's profile poll: the server is
  // up well before the profile.
  account_->Hold("/account");
  Launch();
  ASSERT_TRUE(account_->WaitForCalls("/account", 1, kWait));
  ASSERT_TRUE(testing::Eventually([&] { return call("get_server_state") == "ready"; }, kWait));
  EXPECT_EQ(call("get_auth_status"), "authenticated");
  EXPECT_FALSE(auth_->get_state().user.has_value());
  EXPECT_EQ(call("get_relay_state")["state"], "inactive");

  // The profile arrives: the relay starts for it.
  account_->Release("/account");
  ASSERT_TRUE(relay_service_.WaitForConnections(1));
  ASSERT_TRUE(testing::Eventually([&] { return call("get_relay_state")["state"] == "connected"; }, kWait));
  const std::string url = "http://abc.relay.test";
  EXPECT_EQ(call("get_relay_public_url"), url);
  ConnectDatabase();
  ASSERT_TRUE(testing::Eventually([&] { return published() == url; }, kWait)) << published();

  // The agent dies. The error keeps the address (a retry publishes it
  // anyway); the user's Disconnect withdraws it.
  KillAgent();
  EXPECT_EQ(published(), url);
  EXPECT_EQ(call("disconnect_relay"), json(nullptr));
  EXPECT_EQ(call("get_relay_state")["state"], "inactive");
  EXPECT_EQ(published(), "");

  // So does a sign-out from the error.
  EXPECT_EQ(call("connect_relay"), json(nullptr));
  ASSERT_TRUE(testing::Eventually([&] { return call("get_relay_state")["state"] == "connected"; }, kWait));
  ASSERT_TRUE(testing::Eventually([&] { return published() == url; }, kWait)) << published();
  KillAgent();
  EXPECT_EQ(call("sign_out"), json(nullptr));
  ASSERT_TRUE(testing::Eventually([&] { return call("get_relay_state")["state"] == "inactive"; }, kWait));
  EXPECT_TRUE(testing::Eventually([&] { return published().empty(); }, kWait)) << published();
  EXPECT_EQ(relay_service_.upgrades().size(), 2u);
}

}  // namespace
}  // namespace ostrel::desktop::commands
