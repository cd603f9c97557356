#include "server/app/channel_setup.h"

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/app/wiring.h"
#include "server/config/encryptor.h"
#include "server/config/manager.h"
#include "server/config/pg_manager.h"
#include "server/db/pool.h"
#include "server/db/prepare.h"
#include "server/events/bus.h"
#include "testing/eventually.h"
#include "testing/fakes/telegram/fake_telegram.h"
#include "testing/matchers.h"
#include "testing/pg.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
using ::ostrel::testing::Eventually;
using ::ostrel::testing::FakeTelegram;
using ::ostrel::testing::IsOk;

constexpr const char* kBotToken = "777:GOOD-token";
constexpr const char* kId = "telegram:main";

// A migrated database, a configuration manager over it, the registry, the
// routes and a ChannelSetup whose adapters talk to a loopback Bot API.
class ChannelSetupTest : public ostrel::testing::PgTest {
 protected:
  // The first pause before a failed start is tried again.
  static constexpr auto kRetryBase = 300ms;

  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_THAT(telegram_.Start(), IsOk());
    auto pool = db::NewPool(ctx_, params().ConnInfo());
    ASSERT_TRUE(pool) << pool.error().message();
    pool_ = std::move(*pool);
    ASSERT_THAT(db::PrepareDatabase(ctx_, *pool_).status, IsOk());
    config_ = config::NewManager(*pool_, &key_, log::Default());
    ASSERT_THAT(config_->Load(ctx_), IsOk());
    ChannelSetupInputs in{.pool = pool_.get(),
                          .config = config_.get(),
                          .encryptor = &key_,
                          .bus = &bus_,
                          .registry = &registry_,
                          .routes = &routes_,
                          .logger = log::Default(),
                          .ctx = ctx_};
    in.adapter.api.base_url = telegram_.base_url();
    in.store.listen.initial_backoff = 20ms;
    in.start_retry_base = kRetryBase;
    in.start_retry_max = 4 * kRetryBase;
    setup_ = std::make_unique<ChannelSetup>(std::move(in));
    setup_->Start(nullptr);
    // Changes are heard once the store's listener is in LISTEN.
    ASSERT_TRUE(ostrel::testing::Eventually([&] {
      auto n = db().QueryValue(
          "SELECT count(*)::text FROM pg_stat_activity WHERE datname = current_database() "
          "AND query ILIKE 'LISTEN%channel_account_changed%'");
      return n && *n && **n != "0";
    }));
  }
  void TearDown() override {
    setup_.reset();
    if (config_) config_->Close();
    if (pool_) pool_->Close();
    PgTest::TearDown();
  }

  void SetBase(const std::string& url) {
    ASSERT_THAT(config_->Set(ctx_, "channel.telegram.webhook_base_url", url, "test", ""), IsOk());
  }
  channel::Account Account(std::string token = kBotToken) {
    return channel::Account{.id = kId, .channel_type = "telegram", .bot_token = std::move(token)};
  }
  std::string State() {
    auto v = db().QueryValue("SELECT state || ' ' || last_error FROM channel_accounts WHERE id = 'telegram:main'");
    return v && *v ? **v : std::string();
  }
  ::testing::AssertionResult Eventually(const std::function<bool()>& done) {
    if (ostrel::testing::Eventually(done, 30s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "state: " << State();
  }
  size_t Calls(const char* method) { return telegram_.calls(method).size(); }

  Context ctx_ = Context::Background();
  FakeTelegram telegram_{{.token = kBotToken}};
  config::Encryptor key_ = *config::Encryptor::FromKey(std::string(32, 'k'));
  events::Bus bus_;
  channel::Registry registry_;
  WebhookRoutes routes_;
  std::unique_ptr<db::Pool> pool_;
  std::unique_ptr<config::Manager> config_;
  std::unique_ptr<ChannelSetup> setup_;
};

TEST_F(ChannelSetupTest, RefusedTokenCostsOneGetMePerTrigger) {
  SetBase("https://bot.example.com");
  ASSERT_THAT(setup_->accounts().Create(ctx_, Account("777:WRONG-token")), IsOk());
  ASSERT_TRUE(Eventually([&] { return State() == "error getMe failed: telegram: 401 Unauthorized"; }));
  ASSERT_TRUE(Eventually([&] { return registry_.Get(kId) == nullptr; })) << "a failed adapter leaves the registry";
  EXPECT_EQ(routes_.telegram.Find(kId), nullptr);

  // Its own "error" write notified; so does any other state write.
  setup_->Reconcile(kId, ReconcileTrigger::kNotification);
  ASSERT_THAT(setup_->accounts().UpdateState(ctx_, kId, "error", "getMe failed: telegram: 401 Unauthorized"), IsOk());
  setup_->Reconcile(kId, ReconcileTrigger::kNotification);
  EXPECT_EQ(Calls("getMe"), 1u);

  setup_->Reconcile(kId, ReconcileTrigger::kRequest);
  EXPECT_TRUE(Eventually([&] { return Calls("getMe") == 2; }));
  ASSERT_TRUE(Eventually([&] { return registry_.Get(kId) == nullptr; }));
  setup_->ReconcileAll("telegram", ReconcileTrigger::kConfig);
  EXPECT_TRUE(Eventually([&] { return Calls("getMe") == 3; }));
  EXPECT_THAT(State(), ::testing::Not(::testing::HasSubstr("WRONG")));
}

// A Bot API that fails getMe (as before the network is up) costs a start
// after each pause, the pause doubling up to its maximum, and the account
// shows it is retrying; once getMe answers, the bot comes up by itself.
TEST_F(ChannelSetupTest, AFailedStartIsRetriedAfterAGrowingPause) {
  SetBase("https://bot.example.com");
  for (int i = 0; i < 4; ++i) telegram_.Script("getMe", FakeTelegram::Refusal(502, "Bad Gateway"));
  ASSERT_THAT(setup_->accounts().Create(ctx_, Account()), IsOk());
  // When each getMe was seen, and the account's states meanwhile.
  std::vector<std::chrono::steady_clock::time_point> at;
  std::set<std::string> states;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && !(State() == "connected " && registry_.Get(kId) != nullptr)) {
    while (at.size() < Calls("getMe")) at.push_back(std::chrono::steady_clock::now());
    states.insert(State());
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(State(), "connected ");
  while (at.size() < Calls("getMe")) at.push_back(std::chrono::steady_clock::now());
  ASSERT_EQ(at.size(), 5u);
  EXPECT_TRUE(states.contains("error getMe failed: telegram: 502 Bad Gateway; retrying in 300ms"));
  EXPECT_TRUE(states.contains("error getMe failed: telegram: 502 Bad Gateway; retrying in 1.2s"));
  // Pauses of 300 ms, 600 ms, 1.2 s and 1.2 s (the maximum), measured here
  // from each call seen to the next, less a margin for the polling.
  const std::chrono::milliseconds want[] = {300ms, 600ms, 1200ms, 1200ms};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(at[i + 1] - at[i], want[i] - 100ms);
  }
}

// The account cannot be read when the pause after a failed start ends (the
// database is away): the retries go on, and the bot comes up once the
// account reads again, without anybody touching it.
TEST_F(ChannelSetupTest, AFailedReadAtARetryLeavesTheRetriesGoing) {
  SetBase("https://bot.example.com");
  telegram_.Script("getMe", FakeTelegram::Refusal(502, "Bad Gateway"));
  ASSERT_THAT(setup_->accounts().Create(ctx_, Account()), IsOk());
  ASSERT_TRUE(Eventually([&] { return State().ends_with("; retrying in 300ms"); }));
  ASSERT_THAT(db().Exec("ALTER TABLE channel_accounts RENAME TO channel_accounts_away"), IsOk());
  std::this_thread::sleep_for(2 * kRetryBase);  // the retry's read fails meanwhile
  ASSERT_THAT(db().Exec("ALTER TABLE channel_accounts_away RENAME TO channel_accounts"), IsOk());
  EXPECT_TRUE(Eventually([&] { return State() == "connected " && registry_.Get(kId) != nullptr; }));
  EXPECT_EQ(Calls("getMe"), 2u);
}

TEST_F(ChannelSetupTest, ChangedInputsReplaceTheRunningAdapter) {
  ASSERT_THAT(setup_->accounts().Create(ctx_, Account()), IsOk());
  ASSERT_TRUE(Eventually([&] { return State() == "error webhook_base_url not configured"; }));

  // A base address set later brings the account up.
  SetBase("https://one.example.com");
  ASSERT_TRUE(Eventually([&] { return State() == "connected " && routes_.telegram.Find(kId) != nullptr; }));
  EXPECT_EQ(telegram_.webhook_url(), "https://one.example.com/webhook/telegram/telegram:main");
  const std::shared_ptr<channel::Channel> first = registry_.Get(kId);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(routes_.telegram.Find(kId).get(), first.get());

  // Same inputs: the notifications of state writes change nothing.
  ASSERT_THAT(setup_->accounts().UpdateState(ctx_, kId, "connected", ""), IsOk());
  setup_->Reconcile(kId, ReconcileTrigger::kNotification);
  setup_->ReconcileAll("telegram", ReconcileTrigger::kConfig);
  EXPECT_EQ(registry_.Get(kId), first);
  EXPECT_EQ(Calls("setWebhook"), 1u);

  // A changed base address moves the webhook to a new adapter.
  SetBase("https://two.example.com");
  ASSERT_TRUE(Eventually([&] { return telegram_.webhook_url() == "https://two.example.com/webhook/telegram/telegram:main"; }));
  ASSERT_TRUE(Eventually([&] { return registry_.Get(kId) != nullptr && registry_.Get(kId) != first; }));

  // So do changed settings.
  const std::shared_ptr<channel::Channel> second = registry_.Get(kId);
  Result<std::optional<channel::Account>> stored = setup_->accounts().Get(ctx_, kId);
  ASSERT_TRUE(stored && stored->has_value());
  channel::Account changed = **stored;
  changed.settings = R"({"dm_policy":"open"})";
  ASSERT_THAT(setup_->accounts().Update(ctx_, changed), IsOk());
  ASSERT_TRUE(Eventually([&] { return registry_.Get(kId) != nullptr && registry_.Get(kId) != second; }));
  ASSERT_TRUE(Eventually([&] { return State() == "connected "; }));
  // Four adapters were started; the threads of those that ended are
  // reaped (on a busy machine the two replaced last may still be ending).
  EXPECT_TRUE(Eventually([&] { return setup_->TaskCountForTest() <= 2u; }));

  // Disabled: stopped, out of the registry and the routes.
  changed.enabled = false;
  ASSERT_THAT(setup_->accounts().Update(ctx_, changed), IsOk());
  ASSERT_TRUE(Eventually([&] { return registry_.Get(kId) == nullptr && routes_.telegram.Find(kId) == nullptr; }));
  EXPECT_TRUE(Eventually([&] { return State() == "disconnected "; }));
}

// An adapter whose Stop waits on the Bot API (a deleteWebhook without an
// answer) holds up no other account's reconcile.
TEST_F(ChannelSetupTest, AStoppingAdapterHoldsUpNoOtherAccount) {
  SetBase("https://one.example.com");
  ASSERT_THAT(setup_->accounts().Create(ctx_, Account()), IsOk());
  ASSERT_TRUE(Eventually([&] { return State() == "connected " && registry_.Get(kId) != nullptr; }));
  const size_t deletes = Calls("deleteWebhook");
  telegram_.Script("deleteWebhook", FakeTelegram::Hold());
  Result<std::optional<channel::Account>> stored = setup_->accounts().Get(ctx_, kId);
  ASSERT_TRUE(stored && stored->has_value());
  channel::Account disabled = **stored;
  disabled.enabled = false;
  ASSERT_THAT(setup_->accounts().Update(ctx_, disabled), IsOk());
  ASSERT_TRUE(telegram_.WaitForCalls("deleteWebhook", deletes + 1, 30s));

  channel::Account other{.id = "telegram:other", .channel_type = "telegram", .bot_token = "778:WRONG-token"};
  ASSERT_THAT(setup_->accounts().Create(ctx_, other), IsOk());
  const size_t get_mes = Calls("getMe");
  std::future<void> reconciled =
      std::async(std::launch::async, [&] { setup_->Reconcile(other.id, ReconcileTrigger::kRequest); });
  EXPECT_EQ(reconciled.wait_for(3s), std::future_status::ready) << "waited for the other account's Stop";
  EXPECT_TRUE(telegram_.WaitForCalls("getMe", get_mes + 1, 3s));

  telegram_.ReleaseHeld();
  reconciled.wait();
  EXPECT_TRUE(Eventually([&] { return registry_.Get(kId) == nullptr && State() == "disconnected "; }));
}

// The first direct message names the default recipient, which is also the
// owner of a Telegram account and where approval notices go, only when the
// account vets its senders.
TEST_F(ChannelSetupTest, DefaultRecipientIsCapturedOnlyFromVettedSenders) {
  auto store = channel::NewPostgresAccountStore(*pool_, &key_, log::Default(), {});
  struct Case {
    std::string id;
    std::string settings;
    std::string recipient_after;
  };
  const Case cases[] = {
      {"telegram:vetted", R"({"allowed_users":["501"]})", "501"},
      {"telegram:open", R"({"dm_policy":"open"})", ""},
      {"slack:vetted", R"({"allowed_users":["501"]})", "501"},
      {"slack:open", R"({"dm_policy":"open"})", ""},
  };
  for (const Case& c : cases) {
    ASSERT_THAT(store->Create(ctx_, channel::Account{.id = c.id,
                                                     .channel_type = std::string(channel::ChannelType(c.id)),
                                                     .bot_token = kBotToken,
                                                     .settings = c.settings}),
                IsOk());
    channel::Envelope dm;
    dm.channel_name = c.id;
    dm.account_id = c.id;
    dm.chat_type = channel::kChatDirect;
    dm.sender_id = "501";
    CaptureDefaultRecipient(ctx_, *store, dm, log::Default());
    auto got = store->Get(ctx_, c.id);
    ASSERT_TRUE(got && got->has_value()) << c.id;
    EXPECT_EQ((*got)->default_recipient, c.recipient_after) << c.id;
  }
}

}  // namespace
}  // namespace ostrel::app
