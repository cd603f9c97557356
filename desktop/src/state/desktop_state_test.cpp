/*
 * Checks the state manager through what a caller and the UI can see: the current state, returned
 * errors and the exact event texts recorded by a fake host. Most tests build a new host and
 * manager, bring the manager to a starting state with walk_to, and compare the events that follow.
 * event_lines replaces the timestamps, so whole payloads, including member order, can be compared
 * as text. The last test runs the start-up sequence on a real runtime and waits for its result
 * through a promise.
 */
#include "desktop/src/state/desktop_state.h"

#include <future>
#include <map>
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/host/fake_host.h"
#include "desktop/src/state/secret_store.h"

namespace ostrel::desktop::state {
namespace {

using S = DesktopAppState;

// Gives one "name payload" line for each recorded event, in recorded order. The timestamp value
// becomes T because it differs from run to run.
std::vector<std::string> event_lines(const host::FakeHost& host) {
  static const std::regex kStamp(R"("timestamp":"[^"]*")");
  std::vector<std::string> out;
  for (const auto& e : host.events()) {
    out.push_back(e.event + " " + std::regex_replace(e.payload, kStamp, R"("timestamp":"T")"));
  }
  return out;
}

// Walks a fresh manager to `target` through allowed changes.
void walk_to(DesktopStateManager& m, S target) {
  const std::vector<S> path = [&]() -> std::vector<S> {
    switch (target) {
      case S::kBootstrapping: return {};
      case S::kObtainingEncryptionKey: return {S::kObtainingEncryptionKey};
      case S::kEncryptionKeyUnavailable: return {S::kObtainingEncryptionKey, S::kEncryptionKeyUnavailable};
      case S::kStartingServer: return {S::kObtainingEncryptionKey, S::kStartingServer};
      case S::kServerStartupFailed: return {S::kObtainingEncryptionKey, S::kStartingServer, S::kServerStartupFailed};
      case S::kWaitingForDatabase: return {S::kObtainingEncryptionKey, S::kStartingServer, S::kWaitingForDatabase};
      case S::kReady: return {S::kObtainingEncryptionKey, S::kStartingServer, S::kReady};
      case S::kShuttingDown: return {S::kShuttingDown};
      case S::kFatalError: return {S::kFatalError};
    }
    return {};
  }();
  for (S s : path) m.set_state(s);
  // A fatal assertion returns only from this helper, not from the calling test, and it requires
  // the helper to return void.
  ASSERT_EQ(m.current(), target);
}

TEST(DesktopStateTest, FormatsProgressAsShortestFloat) {
  // 0.1f must not be widened to double on the way, which would print 0.10000000149011612.
  EXPECT_EQ(format_progress(0.1f), "0.1");
  EXPECT_EQ(format_progress(1.0f), "1.0");
  EXPECT_EQ(format_progress(0.0f), "0.0");
  EXPECT_EQ(format_progress(0.8f), "0.8");
  EXPECT_EQ(format_progress(std::nanf("")), "null");
}

TEST(DesktopStateTest, SetStateFollowsTheTable) {
  const S all[] = {S::kBootstrapping,     S::kObtainingEncryptionKey, S::kEncryptionKeyUnavailable,
                   S::kStartingServer,    S::kServerStartupFailed,    S::kWaitingForDatabase,
                   S::kReady,             S::kShuttingDown,           S::kFatalError};
  // Written out by hand instead of calling transition_allowed, so a mistake in that function
  // cannot hide itself. A change to the table has to be made in both places. Of the 72 pairs of
  // different states, 27 are allowed and 45 must be refused.
  const std::map<S, std::set<S>> allowed = {
      {S::kBootstrapping, {S::kObtainingEncryptionKey, S::kShuttingDown, S::kFatalError}},
      {S::kObtainingEncryptionKey,
       {S::kEncryptionKeyUnavailable, S::kStartingServer, S::kShuttingDown, S::kFatalError}},
      {S::kEncryptionKeyUnavailable, {S::kObtainingEncryptionKey, S::kShuttingDown, S::kFatalError}},
      {S::kStartingServer,
       {S::kServerStartupFailed, S::kWaitingForDatabase, S::kReady, S::kShuttingDown, S::kFatalError}},
      {S::kServerStartupFailed, {S::kStartingServer, S::kShuttingDown, S::kFatalError}},
      // server_startup_failed is reachable from the database screen too.
      {S::kWaitingForDatabase, {S::kReady, S::kServerStartupFailed, S::kShuttingDown, S::kFatalError}},
      {S::kReady, {S::kStartingServer, S::kWaitingForDatabase, S::kShuttingDown, S::kFatalError}},
      {S::kShuttingDown, {S::kFatalError}},
      {S::kFatalError, {}},
  };
  for (S from : all) {
    for (S to : all) {
      // Repeats are left out because set_state returns on them before it consults the table.
      if (from == to) continue;
      SCOPED_TRACE(std::string(log_name(from)) + " -> " + std::string(log_name(to)));
      // A new manager for each pair is needed because kFatalError cannot be left.
      host::FakeHost host;
      DesktopStateManager m(host);
      walk_to(m, from);
      const size_t before = host.events().size();
      m.set_state(to);
      const bool ok = allowed.at(from).contains(to);
      EXPECT_EQ(m.current(), ok ? to : from);
      // A refused change emits nothing and an allowed one emits one event. Entering kFatalError
      // emits two: the state change and then "desktop:fatal-error".
      EXPECT_EQ(host.events().size(), before + (ok ? (to == S::kFatalError ? 2 : 1) : 0));
    }
  }
}

TEST(DesktopStateTest, EventsCarryMessageAndProgressOnlyWhenTheyHaveThem) {
  host::FakeHost host;
  host.set_app_data_dir(std::filesystem::path("/data/io.ostrel.desktop"));
  DesktopStateManager m(host);
  m.set_state(S::kBootstrapping, "ignored");  // a repeat: nothing
  m.set_state(S::kObtainingEncryptionKey, "Securing encryption key...");
  m.set_state(S::kEncryptionKeyUnavailable, "no key");
  // The same state is entered a second time without a message, to show that the member disappears
  // while the progress stays.
  m.set_state(S::kObtainingEncryptionKey);
  m.set_state(S::kStartingServer);
  m.set_state(S::kWaitingForDatabase);
  m.set_state(S::kReady);
  m.set_state(S::kShuttingDown, "Shutting down...");
  // With no message given, the default text appears only in the fatal event; the state change
  // carries none.
  m.set_state(S::kFatalError);
  // ElementsAre checks count and order as well as text: eight state changes and one fatal event.
  // The repeat at the start must leave no line.
  EXPECT_THAT(
      event_lines(host),
      ::testing::ElementsAre(
          R"(desktop:state-changed {"state":"obtaining_encryption_key","timestamp":"T","previous_state":"bootstrapping","message":"Securing encryption key...","progress":0.2})",
          R"(desktop:state-changed {"state":"encryption_key_unavailable","timestamp":"T","previous_state":"obtaining_encryption_key","message":"no key"})",
          R"(desktop:state-changed {"state":"obtaining_encryption_key","timestamp":"T","previous_state":"encryption_key_unavailable","progress":0.2})",
          R"(desktop:state-changed {"state":"starting_server","timestamp":"T","previous_state":"obtaining_encryption_key","progress":0.6})",
          R"(desktop:state-changed {"state":"waiting_for_database","timestamp":"T","previous_state":"starting_server","progress":0.8})",
          R"(desktop:state-changed {"state":"ready","timestamp":"T","previous_state":"waiting_for_database","progress":1.0})",
          R"(desktop:state-changed {"state":"shutting_down","timestamp":"T","previous_state":"ready","message":"Shutting down...","progress":0.0})",
          R"(desktop:state-changed {"state":"fatal_error","timestamp":"T","previous_state":"shutting_down"})",
          R"(desktop:fatal-error {"error":"Fatal error occurred","timestamp":"T","logs_path":"/data/io.ostrel.desktop/logs"})"));
}

TEST(DesktopStateTest, FatalErrorWithoutDataDirectoryHasNoLogsPath) {
  host::FakeHost host;
  host.set_app_data_dir(std::nullopt);
  DesktopStateManager m(host);
  m.set_state(S::kFatalError, "disk gone");
  ASSERT_EQ(host.events_named("desktop:fatal-error").size(), 1u);
  // The fatal event is the last one because set_state emits it after the state change. Without a
  // data directory the logs_path member is absent, not null.
  EXPECT_THAT(event_lines(host).back(),
              ::testing::EndsWith(R"(desktop:fatal-error {"error":"disk gone","timestamp":"T"})"));
}

TEST(DesktopStateTest, TryTransitionIsCompareAndSet) {
  host::FakeHost host;
  DesktopStateManager m(host);
  walk_to(m, S::kReady);
  const size_t before = host.events().size();

  // The target equals the current state, but the expected state does not match, so the call fails.
  // The error names the current state as "from", not the expected one, hence Ready to Ready.
  auto refused = m.try_transition(S::kWaitingForDatabase, S::kReady);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_json().dump(),
            R"({"type":"InvalidStateTransition","data":{"from":"Ready","to":"Ready"}})");
  EXPECT_EQ(refused.error().message(), R"(Invalid state transition from "Ready" to "Ready")");
  EXPECT_EQ(host.events().size(), before);

  // With the right expected state the same repeat succeeds and is announced again, this time with
  // the description as its message.
  ASSERT_TRUE(m.try_transition(S::kReady, S::kReady).has_value());
  EXPECT_EQ(event_lines(host).back(),
            R"(desktop:state-changed {"state":"ready","timestamp":"T","previous_state":"ready","message":"Application ready","progress":1.0})");

  ASSERT_TRUE(m.try_transition(S::kReady, S::kWaitingForDatabase).has_value());
  EXPECT_EQ(m.current(), S::kWaitingForDatabase);
  // The expected state matches here, so the refusal comes from the table: no state leads back to
  // bootstrapping.
  EXPECT_FALSE(m.try_transition(S::kWaitingForDatabase, S::kBootstrapping).has_value()) << "not in the table";
}

TEST(DesktopStateTest, TransitionHelpers) {
  host::FakeHost host;
  DesktopStateManager m(host);
  walk_to(m, S::kWaitingForDatabase);
  const size_t before = host.events().size();
  m.transition_to_waiting_for_db();  // already there: only the progress
  auto lines = event_lines(host);
  // One more event means that set_state found a repeat and stayed silent while the helper still
  // sent its progress.
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back(),
            R"(desktop:initialization-progress {"step":"Waiting for Database","progress":0.8,"timestamp":"T","message":"Configure database connection"})");

  // A failed restart from the database screen reaches the failure screen.
  error::StartupFailureDetail detail{"E1", "port in use", "instance_already_running"};
  m.transition_to_server_failed("Server startup failed: port in use", detail);
  EXPECT_EQ(m.current(), S::kServerStartupFailed);
  lines = event_lines(host);
  // Guards the index below, since size() - 2 is unsigned and would wrap round for fewer than two
  // events.
  ASSERT_GE(lines.size(), 2u);
  // The state change comes before the detail. It has no progress member because
  // server_startup_failed has no progress value.
  EXPECT_EQ(lines[lines.size() - 2],
            R"(desktop:state-changed {"state":"server_startup_failed","timestamp":"T","previous_state":"waiting_for_database","message":"Server startup failed: port in use"})");
  EXPECT_EQ(lines.back(),
            R"(server:startup-failure {"error_code":"E1","message":"port in use","category":"instance_already_running"})");

  // Accepted although the state is server_startup_failed; the progress methods do not look at the
  // state.
  m.emit_shutdown_progress("stopping_relay", 0.1f);
  EXPECT_EQ(event_lines(host).back(), R"(desktop:shutdown-progress {"phase":"stopping_relay","progress":0.1,"timestamp":"T"})");
}

// The new state is stored before the event is sent, and the emission error goes only to the log,
// so the change stands.
TEST(DesktopStateTest, FailedEmissionKeepsTheChange) {
  host::FakeHost host;
  host.fail_emit("desktop:state-changed", "window gone");
  DesktopStateManager m(host);
  m.set_state(S::kObtainingEncryptionKey);
  EXPECT_EQ(m.current(), S::kObtainingEncryptionKey);
}

TEST(DesktopStateTest, DevelopmentSequenceLeavesTheSlotEmpty) {
  host::FakeHost host;
  utils::Runtime runtime;
  DesktopStateManager m(host);
  KeySlot slot;
  // A store that must not be touched in development.
  class Untouchable final : public SecretStore {
   public:
    Result<std::optional<std::string>> get(std::string_view, std::string_view) override {
      // ADD_FAILURE marks the test as failed but carries on, so the method can still return a
      // value. The fatal assertions cannot be used in a function that returns one.
      ADD_FAILURE() << "keyring read";
      return std::optional<std::string>();
    }
    Status set(std::string_view, std::string_view, std::string_view) override {
      ADD_FAILURE() << "keyring write";
      return OkStatus();
    }
    Status remove(std::string_view, std::string_view) override { return OkStatus(); }
  } store;
  // Zero waits keep the test from pausing for the default 500 and 50 milliseconds.
  StartupOptions options{utils::BuildMode::kDevelopment, std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  std::promise<error::AppResult<void>> done;
  auto result = done.get_future();
  // The lambda captures nothing and takes everything as parameters. Parameters are kept in the
  // coroutine frame, while captures would live in the temporary lambda object, which is gone after
  // this statement.
  runtime.spawn([](DesktopStateManager& m, KeySlot& slot, SecretStore& store, utils::Runtime& rt,
                   StartupOptions o, std::promise<error::AppResult<void>> p) -> utils::Task<void> {
    p.set_value(co_await m.execute_startup_sequence(slot, store, rt, o));
  }(m, slot, store, runtime, options, std::move(done)));
  // get() blocks until the sequence has finished, so the checks below see its final state and the
  // locals passed by reference are still alive while it runs.
  ASSERT_TRUE(result.get().has_value());
  EXPECT_FALSE(slot.get().has_value());
  EXPECT_EQ(m.current(), S::kStartingServer);
  auto progress = host.events_named("desktop:initialization-progress");
  ASSERT_EQ(progress.size(), 4u);
  // Index 2 is the third of the four progress events.
  EXPECT_THAT(progress[2].payload, ::testing::HasSubstr(R"("message":"Encryption key verified")"));
}

}  // namespace
}  // namespace ostrel::desktop::state
