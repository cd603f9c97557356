/*
 * Runs a real Manager against helper plugins written into a temporary directory, and checks it
 * through plugin states, tool calls and the events on the bus. A test first writes its plugins and
 * adjusts cfg_, then calls NewManager, because Start does the discovery and the manager keeps its
 * own copy of the configuration. The approval and configuration stores and the bus belong to the
 * fixture, so a second manager in one test stands for a server start-up that finds what the
 * previous one stored. Restarts and notifications happen on the manager's threads, so their
 * effects are polled for with Eventually or Recorder::WaitFor.
 */
#include "server/plugin/manager.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/events/bus.h"
#include "server/gateway/loop/errors.h"
#include "server/plugin/registry.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/plugins/test_plugins.h"
#include "testing/temp_dir.h"

namespace ostrel::plugin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ostrel::testing::ErrorIs;
using ostrel::testing::Eventually;
using ostrel::testing::IsOk;
using ostrel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

const json kEager = {{"eager", true}};
// No property is required, so a plugin with this schema counts as configured with nothing stored.
// The tests lean on the other details: region reaches the plugin as "eu" without being set, count
// 11 breaks the maximum of 10, and api_key is stored sealed because its type is secret.
const json kSchema = {
    {"config",
     {{"properties", json::array({{{"key", "api_key"}, {"type", "secret"}, {"label", "Key"}},
                                  {{"key", "region"}, {"type", "string"}, {"label", "Region"}, {"default", "eu"}},
                                  {{"key", "count"}, {"type", "integer"}, {"label", "Count"}, {"max", 10}}})}}}};

// The plugin events, as "type name" lines, in publication order.
class Recorder {
 public:
  explicit Recorder(events::Bus& bus)
      : sub_(*bus.Subscribe({events::kPluginApproved, events::kPluginRevoked, events::kPluginStarted,
                             events::kPluginStopped, events::kPluginCrashed, events::kPluginFailed,
                             events::kPluginConfigChanged})) {}
  // Everything received so far.
  const std::vector<std::string>& Lines() {
    while (auto ev = sub_.TryReceive()) Add(*ev);
    // The reference is to the recorder's own vector, and the next call may append to it. Iterators
    // into it must not be kept across calls to Lines, Count or WaitFor.
    return lines_;
  }
  // Waits for a line; false after a generous limit.
  bool WaitFor(const std::string& line) {
    // Each round drains the subscription again and searches the whole history, so a line received
    // earlier satisfies the wait at once. To wait for a second "plugin.started p", poll Count
    // instead.
    return Eventually([&] {
      const auto& l = Lines();
      return std::find(l.begin(), l.end(), line) != l.end();
    });
  }
  // Takes what has arrived by now and does not wait. For events from the manager's threads, wait
  // first for one that comes later, as the restart tests do with "plugin.failed" before they count
  // the crashes.
  int Count(const std::string& line) {
    const auto& l = Lines();
    return static_cast<int>(std::count(l.begin(), l.end(), line));
  }
  // Filled only while Lines, Count or WaitFor drains the subscription, so call one of them before
  // reading or clearing this.
  std::vector<events::PluginConfigChangedPayload> config_changes;

 private:
  void Add(const events::Event& ev) {
    std::string name;
    // The payload is a variant, and the generic lambda is compiled for each alternative. Those
    // without a `name` member skip the assignment, which leaves the name empty and the recorded
    // line ending in a space.
    std::visit(
        [&](const auto& p) {
          if constexpr (requires { p.name; }) name = p.name;
        },
        ev.payload);
    // The text line carries only type and name; the whole payload is kept for tests that look at
    // reload_sent and changed_keys.
    if (auto* c = std::get_if<events::PluginConfigChangedPayload>(&ev.payload)) config_changes.push_back(*c);
    lines_.push_back(std::string(ev.type.value()) + " " + name);
  }
  events::Subscription sub_;
  std::vector<std::string> lines_;
};

// Signal 0 delivers nothing and only checks the target. A failure such as EPERM still means that
// the process exists; ESRCH alone means it does not. A child that has exited but has not been
// reaped still counts as alive.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

class ManagerTest : public ::testing::Test {
 protected:
  // Short intervals keep the crash tests quick: the recovery loop looks every 20 ms and the
  // backoff starts from 1 ms. The constant random source takes the jitter out of the restart
  // delays, so a test can reckon with a known delay.
  ManagerTest() {
    cfg_.paths = {root_.path().string()};
    cfg_.recovery_interval = 20ms;
    cfg_.restart_backoff_base = 1ms;
    cfg_.random = [] { return 0.0; };
    cfg_.shutdown_timeout = 2s;
  }
  void Plugin(const std::string& name, const std::vector<std::string>& args, json extra = json::object()) {
    test_plugins::WriteHelperPlugin(root_.path(), name, args, std::move(extra));
  }
  // May be called several times in a test, each time over the same stores and bus. It uses EXPECT
  // because gtest's ASSERT macros need a function that returns void, so a failed Start is reported
  // but the test goes on.
  std::unique_ptr<Manager> NewManager(const config::Encryptor* enc = nullptr) {
    auto m = std::make_unique<Manager>(cfg_, &approvals_, &configs_, &bus_, enc, log::Logger());
    EXPECT_THAT(m->Start(Context::Background()), IsOk());
    return m;
  }
  // An unknown plugin gives "none", so a comparison fails with a readable value instead of
  // dereferencing an error.
  std::string State(Manager& m, const std::string& name) {
    auto info = m.PluginStatus(name);
    return info ? info->state : "none";
  }

  // Order matters here: rec_ subscribes to bus_ in its initializer, so bus_ has to be declared
  // first. Managers are locals of the test bodies and are gone before these members, as the
  // Manager constructor requires of the pointers it is given.
  ostrel::testing::TempDir root_;
  ManagerConfig cfg_;
  MemApprovalStore approvals_;
  MemConfigStore configs_;
  events::Bus bus_;
  Recorder rec_{bus_};
};

TEST_F(ManagerTest, DiscoveryApprovalAndStarts) {
  Plugin("eager", {}, kEager);
  Plugin("lazy", {});
  // This plugin and the next are rejected for different reasons, an interpreter that is not
  // allowed and a manifest that is not JSON. Neither makes Start fail, which NewManager checks.
  Plugin("ruby", {}, json{{"interpreter", "ruby"}});
  root_.WriteFile("broken/plugin.json", "{not json");
  auto m = NewManager();
  std::vector<std::string> names;
  for (const auto& info : m->ListPlugins()) names.push_back(info.name);
  EXPECT_THAT(names, UnorderedElementsAre("eager", "lazy")) << "invalid manifests are skipped";
  EXPECT_EQ(State(*m, "eager"), kStateDiscovered);
  // The two errors tell the cases apart: "lazy" is in the plugin table but lacks an approval,
  // while "ruby" never got into the table.
  EXPECT_THAT(m->EnsureStarted(Context::Background(), "lazy"), ErrorIs(kErrPluginNotApproved));
  EXPECT_THAT(m->EnsureStarted(Context::Background(), "ruby"), ErrorIs(kErrPluginNotFound));

  ASSERT_THAT(m->ApprovePlugin(Context::Background(), "eager", "owner:cli", "ok"), IsOk());
  EXPECT_EQ(State(*m, "eager"), kStateReady) << "an eager plugin starts on approval";
  auto again = m->ApprovePlugin(Context::Background(), "eager", "owner:cli", "");
  EXPECT_THAT(again, ErrorIs(kErrPluginAlreadyApproved));
  EXPECT_EQ(again.error().message(), "plugin: already approved: \"eager\"");

  ASSERT_THAT(m->ApprovePlugin(Context::Background(), "lazy", "owner:cli", ""), IsOk());
  EXPECT_EQ(State(*m, "lazy"), kStateApproved);
  EXPECT_EQ(m->PluginForTool("lazy/echo"), "lazy");
  // Only the namespaced form finds an owner. A bare "echo" gives nothing, although the approved
  // "lazy" has a tool of that name.
  EXPECT_EQ(m->PluginForTool("echo"), "");
  EXPECT_EQ(m->PluginForTool("nope/x"), "");
  // The first call starts a lazy plugin, under the manager's lifetime: the
  // call's own context ending later does not end the child.
  auto [call, end_call] = WithCancel(Context::Background());
  EXPECT_THAT(m->Execute(call, "lazy", "lazy/echo", json{{"text", "hi"}}), IsOkAndHolds("hi"));
  end_call();
  // Execute would start a dead plugin again, so a good answer here does not by itself show that
  // the first child survived end_call. The event list below does: it has one "plugin.started lazy"
  // before the stop, not two.
  const pid_t pid = std::stoi(*m->Execute(Context::Background(), "lazy", "lazy/pid", json::object()));
  EXPECT_EQ(State(*m, "lazy"), kStateReady);
  EXPECT_TRUE(Alive(pid));

  ASSERT_THAT(m->StopPlugin(Context::Background(), "lazy"), IsOk());
  EXPECT_EQ(State(*m, "lazy"), kStateStopped);
  EXPECT_TRUE(rec_.WaitFor("plugin.stopped lazy"));
  EXPECT_THAT(m->StopPlugin(Context::Background(), "lazy"), IsOk()) << "stopping a stopped plugin does nothing";
  EXPECT_THAT(m->Execute(Context::Background(), "lazy", "lazy/echo", json{{"text", "back"}}), IsOkAndHolds("back"));

  ASSERT_THAT(m->RevokePlugin(Context::Background(), "lazy"), IsOk());
  EXPECT_EQ(State(*m, "lazy"), kStateDiscovered);
  EXPECT_THAT(m->Execute(Context::Background(), "lazy", "lazy/echo", json::object()), ErrorIs(kErrPluginNotApproved));

  // The exact list also shows what is not published: nothing for the second StopPlugin, and no
  // "plugin.stopped" when RevokePlugin ends the running plugin.
  EXPECT_THAT(rec_.Lines(), ElementsAre("plugin.approved eager", "plugin.started eager", "plugin.approved lazy",
                                        "plugin.started lazy", "plugin.stopped lazy", "plugin.started lazy",
                                        "plugin.revoked lazy"));
  ASSERT_THAT(m->Stop(Context::Background()), IsOk());
  EXPECT_EQ(rec_.Count("plugin.stopped eager"), 1);
  // One comes from StopPlugin and one from Stop, which publishes for "lazy" too, although the
  // revocation had already taken it back to discovered.
  EXPECT_EQ(rec_.Count("plugin.stopped lazy"), 2);
  ASSERT_THAT(m->Stop(Context::Background()), IsOk());
  EXPECT_EQ(rec_.Count("plugin.stopped eager"), 1) << "a second Stop publishes nothing";
}

TEST_F(ManagerTest, RestartsFollowTheBackoffUntilFailed) {
  Plugin("dies", {"--exit=1"}, kEager);
  auto m = NewManager();
  // The approval succeeds although the eager start it sets off crashes; the two outcomes are
  // separate.
  ASSERT_THAT(m->ApprovePlugin(Context::Background(), "dies", "owner:cli", ""), IsOk());
  ASSERT_TRUE(rec_.WaitFor("plugin.failed dies"));
  // The failed start on approval, then exactly three restarts.
  EXPECT_EQ(rec_.Count("plugin.crashed dies"), 4);
  EXPECT_EQ(State(*m, "dies"), kStateFailed);
  // One more than the three restarts that ran. The fourth crash is counted as well, and with
  // max_restart_attempts at its default of 3 it leads to the failed state instead of another
  // start.
  EXPECT_EQ(m->PluginStatus("dies")->restarts, 4);
  auto failed = m->EnsureStarted(Context::Background(), "dies");
  EXPECT_THAT(failed, ErrorIs(kErrPluginPermanentlyFailed));
  EXPECT_EQ(failed.error().message(), "plugin: permanently failed: \"dies\" has permanently failed");
}

// A child that dies while its start is still under way is that start's to
// answer: the recovery loop, looking meanwhile, must not count a restart for
// it (nor start the plugin beside it), or the plugin loses one of its
// restarts. The first start is held open after its handshake for many
// recovery rounds.
TEST_F(ManagerTest, ACrashDuringAStartIsLeftToThatStart) {
  // The hook below runs on restart threads too and holds references to these two, so they are
  // declared before the manager, whose destructor joins those threads.
  std::atomic<bool> first{true};
  // Stays at -1 when the hook never runs, so the later comparison with 0 also fails if the start
  // was not held open at all.
  std::atomic<int> counted_during_start{-1};
  Plugin("dies", {"--exit=1"}, kEager);
  auto m = NewManager();
  Process* p = m->ProcessForTest("dies");
  ASSERT_NE(p, nullptr);
  // Has to be set before the approval. The plugin is only discovered so far, so no start has run
  // without the hook.
  p->AfterHandshakeForTest([&] {
    // Only the first start is held open; the restarts pass straight through.
    if (!first.exchange(false)) return;
    (void)Eventually([&] { return p->Info().restarts > 0; }, 500ms);
    // The wait above ends early only if a restart gets counted. In the expected case it lasts its
    // full 500 ms, about 25 rounds of the 20 ms recovery loop, and 0 is stored here.
    counted_during_start = p->Info().restarts;
  });
  ASSERT_THAT(m->ApprovePlugin(Context::Background(), "dies", "owner:cli", ""), IsOk());
  // Can be read without waiting, because an eager start runs inside ApprovePlugin and the hook has
  // finished when that returns.
  EXPECT_EQ(counted_during_start.load(), 0) << "a restart was counted while the approval's start ran";
  ASSERT_TRUE(rec_.WaitFor("plugin.failed dies"));
  EXPECT_EQ(rec_.Count("plugin.crashed dies"), 4) << "the failed start on approval, then three restarts";
  EXPECT_EQ(m->PluginStatus("dies")->restarts, 4);
}

TEST_F(ManagerTest, ACrashedPluginIsRestarted) {
  Plugin("p", {}, kEager);
  auto m = NewManager();
  ASSERT_THAT(m->ApprovePlugin(Context::Background(), "p", "owner:cli", ""), IsOk());
  // The child dies before it can answer, so the call itself returns an error; the restart that
  // follows does not repeat the call.
  EXPECT_FALSE(m->Execute(Context::Background(), "p", "p/crash", json::object()));
  // The first start came from the approval, the second from the recovery. WaitFor would already be
  // content with the first.
  ASSERT_TRUE(Eventually([&] { return rec_.Count("plugin.started p") == 2; }));
  EXPECT_TRUE(Eventually([&] { return State(*m, "p") == kStateReady; }));
  EXPECT_EQ(m->PluginStatus("p")->restarts, 1);
}

// A plugin stopped while its restart after a crash waits out its delay
// stays stopped: the stop is the owner's word, and the pending restart
// does not undo it.
TEST_F(ManagerTest, AStopDuringARestartsDelayHolds) {
  cfg_.restart_backoff_base = 400ms;  // 300 ms for the first attempt, with the fixture's random factor
  Plugin("p", {}, kEager);
  auto m = NewManager();
  ASSERT_THAT(m->ApprovePlugin(Context::Background(), "p", "owner:cli", ""), IsOk());
  ASSERT_EQ(State(*m, "p"), kStateReady);
  EXPECT_FALSE(m->Execute(Context::Background(), "p", "p/crash", json::object()));
  // The restart is counted as it is scheduled.
  ASSERT_TRUE(Eventually([&] { return m->PluginStatus("p")->restarts == 1; }));
  // Has to fall inside the 300 ms delay. Waiting for the count above makes sure that a restart is
  // already pending when the stop arrives.
  ASSERT_THAT(m->StopPlugin(Context::Background(), "p"), IsOk());
  // Expected to run out its limit: 1500 ms is five times the delay, so a restart that ignored the
  // stop would show up as a second start.
  EXPECT_FALSE(Eventually([&] { return rec_.Count("plugin.started p") > 1; }, 1500ms)) << "started again";
  EXPECT_EQ(State(*m, "p"), kStateStopped);
  // The next call starts it, as for any stopped plugin.
  EXPECT_THAT(m->EnsureStarted(Context::Background(), "p"), IsOk());
  EXPECT_EQ(State(*m, "p"), kStateReady);
}

TEST_F(ManagerTest, ChangedCodeNeedsANewApproval) {
  Plugin("p", {});
  {
    // The end of each block destroys its manager, which stops its plugins, before the next manager
    // starts over the same approvals.
    auto m = NewManager();
    ASSERT_THAT(m->ApprovePlugin(Context::Background(), "p", "owner:cli", ""), IsOk());
    EXPECT_THAT(m->Execute(Context::Background(), "p", "p/echo", json{{"text", "v1"}}), IsOkAndHolds("v1"));
    ASSERT_THAT(m->StopPlugin(Context::Background(), "p"), IsOk());
    // The added line is a shell comment, so the plugin would behave as before; the changed bytes
    // alone end the approval. The plugin was stopped first so that the next call has to start it,
    // and the start is refused.
    std::ofstream(root_.Path("p/run.sh"), std::ios::app) << "# edited\n";
    auto refused = m->Execute(Context::Background(), "p", "p/echo", json::object());
    EXPECT_THAT(refused, ErrorIs(kErrPluginNotApproved));
    EXPECT_EQ(State(*m, "p"), kStateDiscovered);
    EXPECT_TRUE(m->PluginForTool("p/echo").empty());
  }
  {
    // At the next start-up the stored approval names the old code.
    auto m = NewManager();
    EXPECT_EQ(State(*m, "p"), kStateDiscovered);
    ASSERT_THAT(m->ApprovePlugin(Context::Background(), "p", "owner:cli", "again"), IsOk());
    EXPECT_THAT(m->Execute(Context::Background(), "p", "p/echo", json{{"text", "v2"}}), IsOkAndHolds("v2"));
  }
  {
    auto m = NewManager();
    EXPECT_EQ(State(*m, "p"), kStateApproved) << "unchanged code stays approved across start-ups";
  }
}

TEST_F(ManagerTest, ApprovalCoversEveryFileAndIsBoundToWhatWasShown) {
  // The entry only loads lib.sh, which runs the helper: lib.sh is code too.
  Plugin("p", {});
  const std::string run = root_.ReadFile("p/run.sh");
  root_.WriteFile("p/lib.sh", run);
  root_.WriteFile("p/run.sh", ". ./lib.sh\n");
  auto m = NewManager();
  auto shown = m->PluginStatus("p");
  ASSERT_THAT(shown, IsOk());
  ASSERT_EQ(shown->code_hash.size(), 64u);
  EXPECT_EQ(shown->ToJson()["code_hash"], shown->code_hash);

  // The files change between the listing and the approval: refused.
  std::ofstream(root_.Path("p/lib.sh"), std::ios::app) << "# swapped\n";
  // An empty shown_hash would skip the comparison and approve the new files, so the size check
  // above also makes sure that there is a hash to compare.
  auto stale = m->ApprovePlugin(Context::Background(), "p", "owner:cli", "", shown->code_hash);
  ASSERT_THAT(stale, ErrorIs(kErrPluginChanged));
  EXPECT_EQ(stale.error().message(), "plugin: changed since it was shown: \"p\"");
  EXPECT_EQ(State(*m, "p"), kStateDiscovered);

  // The new hash shows up without a Rescan, since the status follows the files as they are now.
  auto current = m->PluginStatus("p");
  ASSERT_THAT(current, IsOk());
  EXPECT_NE(current->code_hash, shown->code_hash);
  ASSERT_THAT(m->ApprovePlugin(Context::Background(), "p", "owner:cli", "", current->code_hash), IsOk());
  EXPECT_THAT(m->Execute(Context::Background(), "p", "p/echo", json{{"text", "v1"}}), IsOkAndHolds("v1"));
  ASSERT_THAT(m->StopPlugin(Context::Background(), "p"), IsOk());

  // A file other than the manifest and the entry changes: a new approval is needed.
  std::ofstream(root_.Path("p/lib.sh"), std::ios::app) << "# edited\n";
  EXPECT_THAT(m->Execute(Context::Background(), "p", "p/echo", json::object()), ErrorIs(kErrPluginNotApproved));
  EXPECT_EQ(State(*m, "p"), kStateDiscovered);
}

TEST_F(ManagerTest, ASecretThatCannotBeDecryptedNeverReachesThePlugin) {
  Plugin("p", {"--reload"}, kSchema);
  auto sealing = config::Encryptor::FromKey(std::string(32, 'k'));
  auto other = config::Encryptor::FromKey(std::string(32, 'o'));
  ASSERT_THAT(sealing, IsOk());
  ASSERT_THAT(other, IsOk());
  {
    auto m = NewManager(&*sealing);
    ASSERT_THAT(m->SetConfig(Context::Background(), "p", {{"api_key", "s3cret"}, {"count", 2}}), IsOk());
  }
  // Read straight from the store, so that the exact ciphertext can be compared after managers with
  // the wrong key, or none, have written the configuration.
  const std::string sealed = (*configs_.GetConfig(Context::Background(), "p"))["api_key"];
  ASSERT_TRUE(sealed.starts_with("enc:v1:"));
  cfg_.config_debounce = 50ms;
  // Opened with another key, or with none: the secret is left out.
  for (const config::Encryptor* enc : std::vector<const config::Encryptor*>{&*other, nullptr}) {
    SCOPED_TRACE(enc == nullptr ? "no encryptor" : "another key");
    auto m = NewManager(enc);
    ASSERT_THAT(m->ApprovePlugin(Context::Background(), "p", "owner:cli", ""), IsOk());
    ASSERT_THAT(m->EnsureStarted(Context::Background(), "p"), IsOk());
    auto got = m->Execute(Context::Background(), "p", "p/config", json::object());
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(json::parse(*got)["init"], (json{{"count", 2}, {"region", "eu"}}));
    // A change of another value reaches the running plugin without it, and
    // the stored ciphertext is kept for the right key.
    ASSERT_THAT(m->SetConfig(Context::Background(), "p", {{"count", 3}}), IsOk());
    // The notification carries the stored values without the sealed secret. Unlike the values
    // given at start it has no defaults, so region "eu" is in "init" but not here.
    ASSERT_TRUE(Eventually([&] {
      auto now = m->Execute(Context::Background(), "p", "p/config", json::object());
      return now && json::parse(*now)["changed"] == json::array({{{"count", 3}}});
    }));
    // SetConfig was given only count. A key left out keeps its stored value, and here that must be
    // the same ciphertext, not one sealed again or dropped.
    EXPECT_EQ((*configs_.GetConfig(Context::Background(), "p"))["api_key"], sealed);
    // This and the next line prepare the second round: without the revocation its ApprovePlugin
    // would report "already approved", and its check of "init" expects count 2 again.
    ASSERT_THAT(m->RevokePlugin(Context::Background(), "p"), IsOk());
    ASSERT_THAT(m->SetConfig(Context::Background(), "p", {{"count", 2}}), IsOk());
  }
}

TEST_F(ManagerTest, ConfigurationWithSecrets) {
  Plugin("p", {"--reload"}, kSchema);
  Plugin("plain", {});
  auto enc = config::Encryptor::FromKey(std::string(32, 'k'));
  ASSERT_THAT(enc, IsOk());
  cfg_.config_debounce = 3s;  // far longer than the 100 ms between the two changes
  auto m = NewManager(&*enc);
  ASSERT_THAT(m->ApprovePlugin(Context::Background(), "p", "owner:cli", ""), IsOk());
  EXPECT_TRUE(m->PluginStatus("p")->configured) << "no required property";
  EXPECT_TRUE(m->PluginStatus("p")->has_config);

  // Invalid values store nothing and publish nothing.
  auto bad = m->SetConfig(Context::Background(), "p", {{"count", 11}});
  // Values that break the schema are an answer, not an error: the call succeeds with valid false
  // and one entry per problem, here count 11 against a maximum of 10.
  ASSERT_THAT(bad, IsOk());
  EXPECT_FALSE(bad->valid);
  ASSERT_EQ(bad->errors.size(), 1u);
  EXPECT_EQ(bad->errors[0].key, "count");
  EXPECT_THAT(m->GetConfig(Context::Background(), "p"), ErrorIs(kErrConfigNotFound));
  auto none = m->SetConfig(Context::Background(), "plain", {{"a", 1}});
  EXPECT_THAT(none, ErrorIs(kErrConfigNotFound));
  EXPECT_EQ(none.error().message(), "plugin: configuration not found: plugin \"plain\" has no config schema");

  // Not running: stored, secret sealed, no reload; unknown keys dropped but listed.
  auto set = m->SetConfig(Context::Background(), "p", {{"api_key", "s3cret"}, {"stray", true}});
  ASSERT_THAT(set, IsOk());
  EXPECT_TRUE(set->valid);
  EXPECT_FALSE(set->reload_sent);
  auto stored = m->GetConfig(Context::Background(), "p");
  ASSERT_THAT(stored, IsOk());
  EXPECT_FALSE(stored->contains("stray"));
  // GetConfig hands out the sealed form even when the manager has the key. The clear value goes
  // only to the plugin.
  EXPECT_TRUE((*stored)["api_key"].get<std::string>().starts_with("enc:v1:"));
  // The mask sent back for a secret keeps the stored secret.
  ASSERT_THAT(m->SetConfig(Context::Background(), "p", {{"api_key", "\u2022\u2022\u2022\u2022"}, {"count", 3}}), IsOk());
  auto kept = m->GetConfig(Context::Background(), "p");
  EXPECT_THAT(enc->Decrypt((*kept)["api_key"].get<std::string>()), IsOkAndHolds("s3cret"));

  // At its start the plugin gets the clear secret and the defaults.
  ASSERT_THAT(m->EnsureStarted(Context::Background(), "p"), IsOk());
  auto got = m->Execute(Context::Background(), "p", "p/config", json::object());
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(json::parse(*got)["init"], (json{{"api_key", "s3cret"}, {"count", 3}, {"region", "eu"}}));

  // Two changes 100 ms apart: two events, one notification with the last values.
  (void)rec_.Lines();
  // The call above drains the events of the earlier changes first. Cleared without that, they
  // would arrive later and spoil the count of two.
  rec_.config_changes.clear();
  ASSERT_THAT(m->SetConfig(Context::Background(), "p", {{"region", "us"}}), IsOk());
  std::this_thread::sleep_for(100ms);
  auto second = m->SetConfig(Context::Background(), "p", {{"region", "ap"}});
  ASSERT_THAT(second, IsOk());
  EXPECT_TRUE(second->reload_sent);
  json changed;
  // Eventually's limit has to be longer than the 3 s debounce, since nothing reaches the plugin
  // before that has passed.
  ASSERT_TRUE(Eventually([&] {
    auto cfg = m->Execute(Context::Background(), "p", "p/config", json::object());
    if (!cfg) return false;
    changed = json::parse(*cfg)["changed"];
    return !changed.empty();
  }));
  // Without the debounce the first change would go out on its own, with region "us". The api_key
  // and region together show that the message holds the whole configuration, not just the changed
  // key.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["region"], "ap");
  EXPECT_EQ(changed[0]["api_key"], "s3cret");
  (void)rec_.Lines();
  // Events are not gathered as notifications are: each accepted SetConfig publishes its own.
  ASSERT_EQ(rec_.config_changes.size(), 2u);
  EXPECT_TRUE(rec_.config_changes[0].reload_sent);
  EXPECT_THAT(rec_.config_changes[1].changed_keys, ElementsAre("region"));

  // Without an encryptor a clear secret is never stored.
  auto plain = std::make_unique<Manager>(cfg_, &approvals_, &configs_, nullptr, nullptr, log::Logger());
  ASSERT_THAT(plain->Start(Context::Background()), IsOk());
  // Here the call fails outright instead of returning valid false, because the value fits the
  // schema and only the sealing is impossible. The check after it shows that the old secret was
  // left alone.
  EXPECT_FALSE(plain->SetConfig(Context::Background(), "p", {{"api_key", "other"}}));
  EXPECT_THAT(enc->Decrypt((*plain->GetConfig(Context::Background(), "p"))["api_key"].get<std::string>()),
              IsOkAndHolds("s3cret"));
}

TEST_F(ManagerTest, RegistryExecutorAndPromptBlock) {
  Plugin("alpha", {}, json{{"version", "2.0"}, {"description", "first"},
                           {"capabilities", {{"tools", json::array({{{"name", "echo"}, {"risk_level", "High"}},
                                                                    {{"name", "pid"}}})}}}});
  Plugin("beta", {}, json{{"version", "0.1"}, {"description", nullptr}});
  Plugin("hidden", {});
  auto m = NewManager();
  ASSERT_THAT(m->ApprovePlugin(Context::Background(), "alpha", "owner:cli", ""), IsOk());
  ASSERT_THAT(m->ApprovePlugin(Context::Background(), "beta", "owner:cli", ""), IsOk());
  MemPreferenceStore store;
  // SetToolEnabled below gets this cache as its PreferenceStore. The registry and the executor
  // share it, so they see a switch at once, while the write also reaches `store`.
  PreferenceCache prefs(store);
  PluginRegistry reg(*m, &prefs);
  Executor exec(*m, &prefs);

  // Not running: the manifest's tools, risk mapped exactly.
  std::vector<std::pair<std::string, std::string>> tools;
  for (const auto& t : reg.Tools()) tools.emplace_back(t.name, t.risk_level);
  EXPECT_THAT(tools, UnorderedElementsAre(std::pair<std::string, std::string>{"alpha/echo", "critical"},
                                          std::pair<std::string, std::string>{"alpha/pid", "critical"},
                                          std::pair<std::string, std::string>{"beta/echo", "critical"}));
  EXPECT_FALSE(reg.Get("hidden/echo")) << "an unapproved plugin offers nothing";

  EXPECT_EQ(FormatSystemPromptBlock(*m, false),
            "\n## Plugins\n\nYou have access to tools provided by installed plugins. Plugin tools are namespaced as "
            "`plugin-name/tool-name`.\nPlugins that are stopped will be started automatically when you call their "
            "tools.\n\n### Installed Plugins\n"
            "\n- **alpha** (v2.0) [approved] \u2014 first\n  Tools: `alpha/echo`, `alpha/pid`\n"
            "\n- **beta** (v0.1) [approved]\n  Tools: `beta/echo`\n");

  // A call through the executor starts the plugin; then its live tools.
  EXPECT_THAT(exec.Execute(Context::Background(), "alpha/echo", json{{"text", "x"}}), IsOkAndHolds("x"));
  // The manifest does not list "mixed"; it appears because a running plugin's own tool list
  // replaces the manifest's. For the same reason echo goes from "critical" to "low".
  EXPECT_EQ(reg.Get("alpha/mixed")->risk_level, "critical");
  EXPECT_EQ(reg.Get("alpha/echo")->risk_level, "low");

  // A disabled tool is gone for the agents and refused before any call.
  ASSERT_THAT(m->SetToolEnabled(Context::Background(), prefs, "alpha", "echo", false), IsOk());
  EXPECT_FALSE(reg.Get("alpha/echo"));
  EXPECT_THAT(reg.Schema("alpha/echo"), ErrorIs(gateway::loop::kErrToolNotFound));
  for (const auto& t : reg.Tools()) EXPECT_NE(t.name, "alpha/echo");
  auto refused = exec.Execute(Context::Background(), "alpha/echo", json{{"text", "x"}});
  EXPECT_THAT(refused, ErrorIs(kErrToolDisabled));
  EXPECT_EQ(refused.error().message(), "plugin: tool disabled: alpha/echo");
  // A name without a plugin and a tool of an unapproved plugin both give the plain "tool not
  // found" error, unlike a disabled tool, which has an error of its own.
  EXPECT_THAT(exec.Execute(Context::Background(), "echo", json::object()), ErrorIs(gateway::loop::kErrToolNotFound));
  EXPECT_THAT(exec.Execute(Context::Background(), "hidden/echo", json::object()),
              ErrorIs(gateway::loop::kErrToolNotFound));
  // A fresh cache over the same store sees the stored switch.
  PreferenceCache fresh(store);
  ASSERT_THAT(fresh.Refresh(Context::Background()), IsOk());
  EXPECT_FALSE(fresh.Enabled("alpha", "echo"));
  ASSERT_THAT(m->SetToolEnabled(Context::Background(), prefs, "alpha", "echo", true), IsOk());
  EXPECT_TRUE(reg.Get("alpha/echo"));
  EXPECT_THAT(m->SetToolEnabled(Context::Background(), prefs, "nope", "echo", true), ErrorIs(kErrPluginNotFound));

  // True selects the double underscore between plugin and tool name. The plugin is running by now,
  // so its live tools are listed, among them "slow", which the manifest lacks.
  const std::string block = FormatSystemPromptBlock(*m, true);
  EXPECT_THAT(block, HasSubstr("`plugin-name__tool-name`"));
  EXPECT_THAT(block, HasSubstr("\n- **alpha** (v2.0) [ready] \u2014 first\n  Tools: `alpha__echo`, `alpha__slow`,"));
}

// A configuration store that counts the reads it is asked for.
class CountingConfigStore final : public ConfigStore {
 public:
  // Forwards each call to the wrapped store, which must outlive it, and counts only GetConfig. A
  // read is counted before it is forwarded, so one that fails counts too.
  explicit CountingConfigStore(ConfigStore& next) : next_(next) {}
  Status DeleteConfig(const Context& ctx, const std::string& name) override { return next_.DeleteConfig(ctx, name); }
  Result<ConfigValues> GetConfig(const Context& ctx, const std::string& name) override {
    ++reads;
    return next_.GetConfig(ctx, name);
  }
  Status SetConfig(const Context& ctx, const std::string& name, const ConfigValues& values) override {
    return next_.SetConfig(ctx, name, values);
  }
  std::atomic<int> reads = 0;

 private:
  ConfigStore& next_;
};

// The block goes into every run's prompt: it is made from what the manager
// holds, without a read of the database (which, slow or gone, would hold up
// each run) or of the plugins' files.
TEST_F(ManagerTest, ThePromptBlockReadsNoStore) {
  Plugin("alpha", {}, kSchema);
  CountingConfigStore counted(configs_);
  Manager m(cfg_, &approvals_, &counted, &bus_, nullptr, log::Logger());
  ASSERT_THAT(m.Start(Context::Background()), IsOk());
  ASSERT_THAT(m.ApprovePlugin(Context::Background(), "alpha", "owner:cli", ""), IsOk());
  ASSERT_TRUE(m.ListPlugins().front().has_config);
  // Taken after the approval and ListPlugins, so that reads made by those do not matter and only
  // the block itself is measured.
  const int before = counted.reads;
  EXPECT_THAT(FormatSystemPromptBlock(m, false), HasSubstr("\n- **alpha** (v1.0.0) [approved]"));
  EXPECT_EQ(counted.reads, before);
  (void)m.Stop(Context::Background());
}

}  // namespace
}  // namespace ostrel::plugin
