/*
 * Runs the desktop's set-up against fakes and checks what it leaves behind. The fake managers and
 * shell write their calls as text into one shared journal, while the fake host keeps the listeners
 * and emitted events. The fixture's `start` runs set-up and polls for the wanted state; effects
 * that may come later than that state are polled for separately. The remaining tests feed tables
 * to the port and directory functions and drive the forced shutdown with objects of their own.
 */
#include "desktop/src/lib/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/host/fake_host.h"
#include "desktop/src/lib/fake_managers.h"
#include "desktop/src/state/encryption_key.h"
#include "desktop/src/utils/run_task_for_test.h"
#include "testing/eventually.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace ostrel::desktop {
namespace {

using ::testing::ElementsAre;
using state::DesktopAppState;

// Declaration order matters: the journal precedes the fakes because their initialisers take it,
// and members are destroyed in reverse, so the Desktop goes first. The destructor's body runs
// before any of that, stopping the runtime while the Desktop and the fakes still exist.
class SetupTest : public ::testing::Test {
 protected:
  SetupTest() { host_.set_app_data_dir(dir_.Path("data")); }
  // Tasks still running must not outlive the Desktop they belong to.
  ~SetupTest() override { runtime_.shutdown(); }

  // Runs setup in `mode` and waits until the start task settled in `want`.
  Desktop& start(utils::BuildMode mode, DesktopAppState want) {
    SetupOptions options;
    options.mode = mode;
    options.startup.bootstrap_wait = std::chrono::milliseconds(0);
    options.startup.key_wait = std::chrono::milliseconds(0);
    // Whatever a test changes on the fakes, such as `healthy_` or `start_error`, has to be set
    // before `start`, because `setup` launches the tasks that meet it.
    desktop_ = std::make_unique<Desktop>(host_, runtime_, secrets_,
                                         fake_factories(server_, auth_, relay_, journal_, healthy_), shell_, options);
    desktop_->setup();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // method returns a reference. After a timeout the test goes on, already marked as failed.
    EXPECT_TRUE(ostrel::testing::Eventually([&] {
      auto app = desktop_->app_state();
      return app && app->desktop_state->current() == want;
    }));
    return *desktop_;
  }

  ostrel::testing::TempDir dir_;
  host::FakeHost host_;
  Journal journal_;
  std::shared_ptr<FakeServerManager> server_ = std::make_shared<FakeServerManager>(journal_);
  std::shared_ptr<FakeAuthManager> auth_ = std::make_shared<FakeAuthManager>(journal_);
  std::shared_ptr<FakeRelayManager> relay_ = std::make_shared<FakeRelayManager>(journal_);
  FakeShellParts shell_{journal_};
  MemorySecretStore secrets_;
  bool healthy_ = true;
  utils::Runtime runtime_;
  std::unique_ptr<Desktop> desktop_;  // last: its tasks use everything above
};

TEST_F(SetupTest, ReleaseSupervisesTheServerAndStartsItWithTheKey) {
  shell_.tray_error = "no status notifier";
  Desktop& d = start(utils::BuildMode::kRelease, DesktopAppState::kWaitingForDatabase);
  EXPECT_TRUE(d.server_supervised());
  EXPECT_EQ(host_.listener_count("core:restart-request"), 1u);
  EXPECT_EQ(host_.listener_count("server:state-changed"), 1u);
  EXPECT_EQ(host_.listener_count("server:port-changed"), 1u);
  auto key = d.app_state()->encryption_key->get();
  ASSERT_TRUE(key.has_value());
  auto stored = secrets_.get(state::kKeyringService, state::kEncryptionKeyAccount);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, *key);
  EXPECT_TRUE(journal_.contains("server.start"));
  // A failing tray does not keep the later parts from being set up.
  std::vector<std::string> shell;
  for (const auto& e : journal_.entries()) {
    if (e.starts_with("shell.")) shell.push_back(e);
  }
  EXPECT_THAT(shell, ElementsAre("shell.tray", "shell.deep_links", "shell.app_menu", "shell.size"));
  // The session restore is a task of its own that the awaited state says nothing about, so its
  // entry is waited for before the journal is copied.
  EXPECT_TRUE(ostrel::testing::Eventually([&] { return journal_.contains("auth.restore_session"); }));
  auto entries = journal_.entries();
  // A missing entry gets the position one past the end. With 8 entries that is 8, so a missing
  // `auth.start_polling` fails the first comparison and a missing `auth.on_state_changed` the
  // second.
  auto at = [&](std::string_view e) { return std::find(entries.begin(), entries.end(), e) - entries.begin(); };
  EXPECT_LT(at("auth.start_polling"), at("auth.on_state_changed"));
  EXPECT_LT(at("auth.on_state_changed"), at("auth.restore_session"));
}

TEST_F(SetupTest, DevelopmentWithoutServerProgramChecksTheExternalServer) {
  ostrel::testing::ScopedEnv port("OSTREL_IO_PORT", "+3000");
  // A failed health check still leads to the waiting state expected below, so an unhealthy
  // external server does not end the start-up.
  healthy_ = false;
  Desktop& d = start(utils::BuildMode::kDevelopment, DesktopAppState::kWaitingForDatabase);
  EXPECT_FALSE(d.server_supervised());
  EXPECT_EQ(host_.listener_count("core:restart-request"), 0u);
  EXPECT_TRUE(journal_.contains("health 3000"));
  EXPECT_FALSE(journal_.contains("server.start"));
  EXPECT_FALSE(d.app_state()->encryption_key->get().has_value()) << "development keeps no key";
}

TEST_F(SetupTest, DevelopmentWithServerProgramIsSupervised) {
  // Development mode alone does not rule out supervision: with a server program present the
  // desktop starts it, yet the key slot stays empty.
  server_->sidecar = true;
  Desktop& d = start(utils::BuildMode::kDevelopment, DesktopAppState::kWaitingForDatabase);
  EXPECT_TRUE(d.server_supervised());
  EXPECT_TRUE(journal_.contains("server.start"));
  EXPECT_FALSE(d.app_state()->encryption_key->get().has_value());
}

TEST_F(SetupTest, ServerStartFailureShowsTheDetail) {
  error::StartupFailureDetail detail{"E_PG", "database refused", "database_connection_failed"};
  server_->start_error = error::AppError(error::app_errors::StartupFailed{detail});
  start(utils::BuildMode::kRelease, DesktopAppState::kServerStartupFailed);
  // The event may follow the state change, hence the wait; ASSERT because the next check reads
  // element 0.
  ASSERT_TRUE(host_.wait_for_event("server:startup-failure", 1, std::chrono::seconds(20)));
  EXPECT_EQ(host_.events_named("server:startup-failure")[0].payload,
            R"({"error_code":"E_PG","message":"database refused","category":"database_connection_failed"})");
  auto changes = host_.events_named("desktop:state-changed");
  EXPECT_THAT(changes.back().payload,
              ::testing::HasSubstr(R"("message":"Server startup failed: database refused")"));
}

TEST_F(SetupTest, UnreachableKeyringNeverStartsTheServer) {
  secrets_.unreachable = true;
  start(utils::BuildMode::kRelease, DesktopAppState::kEncryptionKeyUnavailable);
  // The start task ended with the sequence; give it the chance to go wrong.
  (void)utils::run_task_for_test(runtime_, utils::Runtime::sleep(std::chrono::milliseconds(50)));
  EXPECT_FALSE(journal_.contains("server.start"));
}

TEST_F(SetupTest, ListenersForwardToTheRelay) {
  start(utils::BuildMode::kRelease, DesktopAppState::kWaitingForDatabase);
  ASSERT_TRUE(host_.emit("server:port-changed", R"({"port":19201,"timestamp":"t"})"));
  ASSERT_TRUE(host_.emit("server:port-changed", R"({"port":0})"));
  ASSERT_TRUE(host_.emit("server:state-changed", R"({"state":"ready"})"));
  ASSERT_TRUE(host_.emit("core:restart-request", "{}"));
  auth_->change_state();
  // The forwarded calls may arrive in any order, so one condition waits for all of them. The
  // comparison binds tighter than `+=`, so each entry adds 1 or 0.
  EXPECT_TRUE(ostrel::testing::Eventually([&] {
    size_t evaluations = 0;
    for (const auto& e : journal_.entries()) evaluations += e == "relay.evaluate";
    return journal_.contains("relay.port 19201") && journal_.contains("server.restart") && evaluations == 2;
  }));
  for (const auto& e : journal_.entries()) EXPECT_NE(e, "relay.port 0");
}

TEST(ParsePortTest, AcceptsOnlyPortsFromOneTo65535) {
  struct Case {
    std::string payload;
    std::optional<uint16_t> want;
  };
  // The range has to be checked before narrowing to 16 bits: a plain cast would turn 70000 into
  // 4464 and -1 into 65535, both of which look like valid ports.
  const Case cases[] = {
      {R"({"port": 19201})", 19201}, {R"({"port": 65535})", 65535}, {R"({"port": 0})", std::nullopt},
      {R"({"port": 70000})", std::nullopt}, {R"({"port": "19200"})", std::nullopt}, {R"({})", std::nullopt},
      {R"({"port": -1})", std::nullopt}, {R"({"port": 1.5})", std::nullopt}, {R"([19201])", std::nullopt},
      {R"(not json)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(parse_port_from_event_payload(c.payload), c.want);
  }
}

TEST(ExternalServerPortTest, ReadsOstrelIoPort) {
  struct Case {
    const char* value;
    uint16_t want;
  };
  // Unlike in the event payload, 0 is accepted here. Leading zeros must not count against the
  // range, however many there are, while the last value exceeds even 64 bits and has to give the
  // default instead of wrapping.
  const Case cases[] = {{nullptr, 8080}, {"+3000", 3000}, {"3000", 3000}, {"70000", 8080},
                        {"-1", 8080},    {"abc", 8080},    {"", 8080},     {"0", 0},
                        {"000080", 80},  {"0000000000000000003000", 3000}, {"99999999999999999999", 8080}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ostrel::testing::ScopedEnv env("OSTREL_IO_PORT", c.value);
    EXPECT_EQ(external_server_port(), c.want);
  }
}

TEST(AppDataDirTest, FollowsXdgDataHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> want;
  };
  // A relative XDG_DATA_HOME counts as unset, so HOME decides; with neither variable there is no
  // directory at all.
  const Case cases[] = {
      {"/xdg", "/home/u", "/xdg/io.ostrel.desktop"},
      {nullptr, "/home/u", "/home/u/.local/share/io.ostrel.desktop"},
      {"relative", "/home/u", "/home/u/.local/share/io.ostrel.desktop"},
      {nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
    ostrel::testing::ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ostrel::testing::ScopedEnv home("HOME", c.home);
    auto dir = host::default_app_data_dir();
    ASSERT_EQ(dir.has_value(), c.want.has_value());
    if (dir) {
      EXPECT_EQ(dir->string(), *c.want);
    }
  }
}

TEST(ForcedShutdownTest, StopsInOrderOnceAndExitsWithZero) {
  host::FakeHost host;
  utils::Runtime runtime;
  Journal journal;
  auto server = std::make_shared<FakeServerManager>(journal);
  server->stop_error = error::AppError(error::app_errors::ServerStartFailed{"already gone"});
  ShutdownTargets targets{{server}, std::make_shared<FakeRelayManager>(journal),
                          std::make_shared<FakeAuthManager>(journal)};
  // A local flag keeps this test from setting the process-wide one, which would stay set and turn
  // later forced shutdowns in the same process into duplicates.
  std::atomic<bool> flag{false};
  utils::run_task_for_test(runtime, handle_forced_shutdown(host, targets, flag));
  EXPECT_THAT(journal.entries(), ElementsAre("relay.stop app_shutdown", "auth.stop_all_tasks", "server.stop"));
  EXPECT_EQ(host.exit_code(), 0) << "a failing server stop still exits with 0";

  utils::run_task_for_test(runtime, handle_forced_shutdown(host, targets, flag));
  EXPECT_EQ(journal.entries().size(), 3u) << "a second shutdown does nothing";
}

}  // namespace
}  // namespace ostrel::desktop
