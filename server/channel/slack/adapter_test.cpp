#include "server/channel/slack/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/channel/adapter_fixture_test.h"
#include "server/channel/mem_accounts_test.h"
#include "server/events/bus.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/fakes/slack/fake_slack.h"
#include "testing/matchers.h"

namespace ostrel::channel::slack {
namespace {

using namespace std::chrono_literals;
using ::ostrel::channel::testing::HeldInbox;
using ::ostrel::channel::testing::Inbox;
using ::ostrel::channel::testing::MemAccounts;
using ::ostrel::testing::Eventually;
using ::ostrel::testing::FakeSlack;
using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using json = nlohmann::json;

constexpr const char* kToken = "xoxb-adapter-SECRET";
constexpr const char* kSecret = "signing-secret-value";

class SlackAdapterTest : public ::ostrel::channel::testing::AdapterFixture<Adapter> {
 protected:
  void SetUp() override {
    AdapterFixture::SetUp();
    ASSERT_THAT(fake_.Start(), IsOk());
  }

  Account MakeAccount(std::string settings, std::string secret = kSecret) {
    return Account{.id = "slack:main",
                   .channel_type = "slack",
                   .bot_token = kToken,
                   .webhook_secret = std::move(secret),
                   .settings = std::move(settings)};
  }
  std::unique_ptr<Adapter> Make(const Account& account, AdapterOptions options = {}) {
    options.api.base_url = fake_.base_url();
    options.clock = &clock_;
    return std::make_unique<Adapter>(account, &bus_, &store_, log::Default(), options);
  }
  std::string Now() const {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count());
  }
  WebhookReply Post(const json& body) {
    const std::string text = body.dump();
    const std::string ts = Now();
    return adapter_->ServeWebhook(ts, FakeSlack::Sign(kSecret, ts, text), text);
  }

  FakeSlack fake_{{.token = kToken}};
  MemAccounts store_;
  ostrel::testing::FakeClock clock_;
};

TEST_F(SlackAdapterTest, WebhookChecksTheSignatureBeforeAnythingElse) {
  StartAdapter(Make(MakeAccount(R"({"dm_policy":"open"})")));
  const std::string body = FakeSlack::DirectMessage("Ev0", "U1", "D1", "hi", "1.1").dump();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  auto signed_at = [&](int64_t ts) { return std::pair{std::to_string(ts), FakeSlack::Sign(kSecret, std::to_string(ts), body)}; };
  std::string upper = FakeSlack::Sign(kSecret, std::to_string(now), body);
  std::transform(upper.begin() + 3, upper.end(), upper.begin() + 3, ::toupper);

  struct Case {
    const char* name;
    std::optional<std::string> timestamp, signature;
    int status;
  };
  const std::vector<Case> cases = {
      {"fresh", signed_at(now).first, signed_at(now).second, 200},
      {"exactly 300 s old", signed_at(now - 300).first, signed_at(now - 300).second, 200},
      {"exactly 300 s ahead", signed_at(now + 300).first, signed_at(now + 300).second, 200},
      {"301 s old", signed_at(now - 301).first, signed_at(now - 301).second, 401},
      {"301 s ahead", signed_at(now + 301).first, signed_at(now + 301).second, 401},
      {"the smallest timestamp", signed_at(INT64_MIN).first, signed_at(INT64_MIN).second, 401},
      {"the largest timestamp", signed_at(INT64_MAX).first, signed_at(INT64_MAX).second, 401},
      {"upper-case hex", std::to_string(now), upper, 401},
      {"another secret", std::to_string(now), FakeSlack::Sign("other", std::to_string(now), body), 401},
      {"no timestamp", std::nullopt, signed_at(now).second, 401},
      {"no signature", std::to_string(now), std::nullopt, 401},
      {"timestamp not a number", "12a", signed_at(now).second, 401},
      {"v0= alone", std::to_string(now), "v0=", 401},
      {"a signature over other bytes", std::to_string(now), FakeSlack::Sign(kSecret, std::to_string(now), body + " "),
       401},
  };
  for (const Case& c : cases) {
    const WebhookReply r = adapter_->ServeWebhook(c.timestamp, c.signature, body);
    EXPECT_EQ(r.status, c.status) << c.name;
  }

  const std::string big(kMaxWebhookBody + 1, ' ');
  EXPECT_EQ(adapter_->ServeWebhook(std::to_string(now), FakeSlack::Sign(kSecret, std::to_string(now), big), big).status,
            413);
  const std::string junk = "{not json";
  EXPECT_EQ(adapter_->ServeWebhook(std::to_string(now), FakeSlack::Sign(kSecret, std::to_string(now), junk), junk).status,
            400);

  const std::string challenge = R"({"type":"url_verification","challenge":"abc123","token":"t"})";
  const WebhookReply verified =
      adapter_->ServeWebhook(std::to_string(now), FakeSlack::Sign(kSecret, std::to_string(now), challenge), challenge);
  EXPECT_EQ(verified.status, 200);
  EXPECT_EQ(verified.body, "abc123");
  EXPECT_EQ(verified.content_type, "text/plain");
  EXPECT_EQ(adapter_->ServeWebhook(std::to_string(now), "v0=00", challenge).status, 401);
  // Stopping drains the dispatch queue, so every accepted event has run by
  // now: the signed, fresh event once, its repeats (same event id) not at all,
  // and nothing that failed a check.
  StopAdapter();
  EXPECT_THAT(inbox_.ids(), ElementsAre("slack:D1:1.1"));
}

TEST_F(SlackAdapterTest, MessagesBecomeEnvelopesByPolicy) {
  StartAdapter(Make(MakeAccount(
      R"({"dm_policy":"allowlist","allowed_users":["U1"],"group_policy":"allowlist","allowed_channels":["C1"]})")));
  EXPECT_THAT(store_.states(), ElementsAre("connecting", "connected"));
  EXPECT_THAT(EventStates(), ElementsAre("channel.connected"));

  EXPECT_EQ(Post(FakeSlack::DirectMessage("Ev1", "U1", "D1", "hello <@UBOT>", "1700000001.000200")).status, 200);
  EXPECT_EQ(Post(FakeSlack::DirectMessage("Ev1", "U1", "D1", "hello again", "1700000001.000200")).status, 200)
      << "a repeated event id is answered";
  EXPECT_EQ(Post(FakeSlack::DirectMessage("Ev2", "U2", "D2", "not allowed", "2.0")).status, 200);
  json channel_message = FakeSlack::DirectMessage("Ev3", "U1", "C1", "no mention", "3.0");
  channel_message["event"]["channel_type"] = "channel";
  Post(channel_message);
  json own = FakeSlack::DirectMessage("Ev4", "UBOT", "D1", "my own", "4.0");
  Post(own);
  json edited = FakeSlack::DirectMessage("Ev5", "U1", "D1", "edit", "5.0");
  edited["event"]["subtype"] = "message_changed";
  Post(edited);
  Post(FakeSlack::Mention("Ev6", "U2", "C2", "<@UBOT> elsewhere", "6.0"));
  Post(FakeSlack::Mention("Ev7", "U2", "C1", "<@UBOT>  top <@UBOT> ", "1700000007.000100"));
  Post(FakeSlack::Mention("Ev8", "U2", "C1", "<@UBOT> in thread", "1700000008.1", "1700000000.5"));

  ASSERT_TRUE(Eventually([&] { return inbox_.envelopes().size() >= 3; }));
  ASSERT_TRUE(fake_.WaitForCalls("reactions.remove", 3, 10s));
  EXPECT_THAT(inbox_.ids(),
              ElementsAre("slack:C1:1700000007.000100", "slack:C1:1700000008.1", "slack:D1:1700000001.000200"));
  for (const Envelope& e : inbox_.envelopes()) {
    SCOPED_TRACE(e.id);
    EXPECT_EQ(e.channel_name, "slack:main");
    EXPECT_EQ(e.account_id, "slack:main");
    EXPECT_EQ(e.recipient_id, "UBOT");
    EXPECT_EQ(e.metadata.at("origin_recipient_id"), "UBOT");
    if (e.chat_type == "direct") {
      EXPECT_EQ(e.body, "hello");
      EXPECT_EQ(e.sender_id, "U1");
      EXPECT_EQ(e.sender_name, "User U1");
      EXPECT_EQ(e.thread_id, "");
      // The client's own id of the message, as Slack hands it on.
      EXPECT_EQ(e.idempotency_key,
                FakeSlack::DirectMessage("Ev1", "U1", "D1", "", "1700000001.000200")["event"].value("client_msg_id", "-"));
      EXPECT_EQ(e.timestamp, TimePoint(1700000001s));
      EXPECT_EQ(e.metadata.at("origin_chat_id"), "D1");
      EXPECT_FALSE(e.metadata.contains("channel_id"));
    } else if (e.id == "slack:C1:1700000007.000100") {
      EXPECT_EQ(e.chat_type, "channel");
      EXPECT_EQ(e.body, "top <@UBOT>") << "only the first mention goes";
      EXPECT_EQ(e.thread_id, "1700000007.000100") << "the answer opens a thread under the mention";
      EXPECT_EQ(e.metadata.at("thread_ts"), "1700000007.000100");
      EXPECT_EQ(e.metadata.at("channel_id"), "C1");
      EXPECT_EQ(e.idempotency_key, "slack:1700000007.000100") << "without a client id, the event's time";
    } else {
      EXPECT_EQ(e.thread_id, "1700000000.5");
    }
  }
  EXPECT_EQ(fake_.calls("reactions.add").size(), 3u);
  EXPECT_EQ(fake_.calls("reactions.add")[0].Json()["name"], "eyes");
  const size_t lookups = fake_.calls("users.info").size();
  adapter_->ProcessEventForTest(ctx_, FakeSlack::DirectMessage("Ev9", "U1", "D1", "again", "9.0").dump(),
                                inbox_.Handler());
  EXPECT_EQ(fake_.calls("users.info").size(), lookups) << "names are cached";
}

TEST_F(SlackAdapterTest, TheAckReactionSpansTheHandler) {
  std::vector<std::string> seen;
  auto handler = [&](const Context&, const Envelope&) {
    for (const auto& c : fake_.calls()) {
      if (c.method.starts_with("reactions.")) seen.push_back(c.method);
    }
    return Fail("queue full");  // a refusal is only logged
  };
  StartAdapter(Make(MakeAccount(R"({"dm_policy":"open","ack_reaction":"hourglass"})")), handler);
  Post(FakeSlack::DirectMessage("Ev1", "U1", "D1", "hi", "1.0"));
  ASSERT_TRUE(fake_.WaitForCalls("reactions.remove", 1, 10s));
  EXPECT_THAT(seen, ElementsAre("reactions.add"));
  EXPECT_EQ(fake_.calls("reactions.remove")[0].Json(),
            json::parse(R"({"channel":"D1","name":"hourglass","timestamp":"1.0"})"));
}

// Which inbound events reach the handler under each policy setting.
TEST_F(SlackAdapterTest, PolicyTable) {
  struct Case {
    const char* settings;
    bool dm, mention;
    size_t reactions;  // reactions.add calls
  };
  const std::vector<Case> cases = {
      {"{}", false, false, 0},  // the defaults let nothing in
      {R"({"dm_policy":"open"})", true, false, 1},
      {R"({"dm_policy":"bogus","allowed_users":["U1"]})", true, false, 1},
      {R"({"dm_policy":"disabled","group_policy":"open"})", false, true, 1},
      {R"({"group_policy":"bogus","allowed_channels":["C1"]})", false, false, 0},
      {R"({"group_policy":"open","mention_behavior":"ignore"})", false, false, 0},
      {R"({"mention_behavior":"react_only","show_typing":false})", false, false, 1},
      {R"({"dm_policy":"open","group_policy":"open","show_typing":false})", true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    FakeSlack fake({.token = kToken});
    ASSERT_THAT(fake.Start(), IsOk());
    AdapterOptions options;
    options.api.base_url = fake.base_url();
    options.clock = &clock_;
    Inbox inbox;
    Adapter adapter(MakeAccount(c.settings), nullptr, nullptr, log::Default(), options);
    std::jthread run([&] { (void)adapter.Start(ctx_, inbox.Handler()); });
    ASSERT_TRUE(Eventually([&] { return adapter.Health().connected; }));
    for (const json& event : {FakeSlack::DirectMessage("E1", "U1", "D1", "dm", "1.0"),
                              FakeSlack::Mention("E2", "U1", "C1", "<@UBOT> hey", "2.0")}) {
      adapter.ProcessEventForTest(ctx_, event.dump(), inbox.Handler());
    }
    EXPECT_EQ(inbox.envelopes().size(), (c.dm ? 1u : 0u) + (c.mention ? 1u : 0u));
    EXPECT_EQ(fake.calls("reactions.add").size(), c.reactions);
    (void)adapter.Stop(ctx_);
  }
}

// Without a running dispatcher an event is refused with 503, and its id is
// not kept: Slack's redelivery is taken once the adapter runs.
TEST_F(SlackAdapterTest, AFailedStartReportsAndAsksForTheEventAgain) {
  fake_.Script("auth.test", FakeSlack::SlackError("invalid_auth"));
  adapter_ = Make(MakeAccount(R"({"dm_policy":"open"})"));
  Status started = adapter_->Start(ctx_, inbox_.Handler());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "slack auth.test: slack api: invalid_auth");
  EXPECT_THAT(store_.states(), ElementsAre("error: auth.test failed: slack api: invalid_auth"));
  EXPECT_THAT(EventStates(), ElementsAre("channel.error: auth.test failed: slack api: invalid_auth"));
  EXPECT_EQ(Post(FakeSlack::DirectMessage("Ev1", "U1", "D1", "hi", "1.0")).status, 503);
  EXPECT_EQ(Post(FakeSlack::DirectMessage("Ev1", "U1", "D1", "hi", "1.0")).status, 503) << "not a duplicate";
  EXPECT_THAT(inbox_.envelopes(), IsEmpty());
}

TEST_F(SlackAdapterTest, StopReportsOnce) {
  StartAdapter(Make(MakeAccount("{}")));
  (void)EventStates();
  ASSERT_THAT(adapter_->Stop(ctx_), IsOk());
  ASSERT_THAT(adapter_->Stop(ctx_), IsOk());
  runner_.join();
  EXPECT_THAT(start_result_, IsOk());
  EXPECT_THAT(EventStates(), ElementsAre("channel.disconnected"));
  EXPECT_FALSE(adapter_->Health().connected);
}

TEST_F(SlackAdapterTest, NoSigningSecretMeansNoWebhook) {
  Account account = MakeAccount("{}", "");
  account.runtime_data = R"({"signing_secret":"plain-text-secret"})";
  EXPECT_FALSE(Make(account)->HasWebhook()) << "a secret kept in the clear is not taken";
  EXPECT_TRUE(Make(MakeAccount("{}"))->HasWebhook());
}

TEST_F(SlackAdapterTest, AFullQueueRefusesTheEventSoThatSlackDeliversItAgain) {
  HeldInbox held;
  auto bodies = [&] { return held.bodies(); };
  // One worker and one slot: events are handled in the order queued.
  StartAdapter(Make(MakeAccount(R"({"dm_policy":"open","show_typing":false})"), {.queue_size = 1, .workers = 1}),
               held.Handler());
  Post(FakeSlack::DirectMessage("E1", "U1", "D1", "one", "1.0"));
  ASSERT_TRUE(Eventually([&] { return bodies().size() == 1; }));  // the worker holds E1
  EXPECT_EQ(Post(FakeSlack::DirectMessage("E2", "U1", "D1", "two", "2.0")).status, 200);  // queued
  EXPECT_EQ(Post(FakeSlack::DirectMessage("E3", "U1", "D1", "three", "3.0")).status, 503) << "no room";
  held.Release();
  ASSERT_TRUE(Eventually([&] { return bodies().size() == 2; }));
  // Slack's redelivery of the refused event is handled, once.
  EXPECT_EQ(Post(FakeSlack::DirectMessage("E3", "U1", "D1", "three", "3.0")).status, 200);
  ASSERT_TRUE(Eventually([&] { return bodies().size() == 3; }));
  EXPECT_EQ(Post(FakeSlack::DirectMessage("E3", "U1", "D1", "three", "3.0")).status, 200);
  EXPECT_EQ(Post(FakeSlack::DirectMessage("E4", "U1", "D1", "four", "4.0")).status, 200);
  ASSERT_TRUE(Eventually([&] { return bodies().size() == 4; }));
  EXPECT_THAT(bodies(), ElementsAre("one", "two", "three", "four"));
}

TEST(SlackTimestamp, ReadsWholeSecondsAndFallsBackToNow) {
  const TimePoint now = TimePoint(std::chrono::seconds(1800000000));
  struct Case {
    std::string ts;
    TimePoint want;
  };
  const std::vector<Case> cases = {
      {"1700000000.000100", TimePoint(std::chrono::seconds(1700000000))},
      {"1700000000", TimePoint(std::chrono::seconds(1700000000))},
      {"", now},
      {"0.5", now},
      // Beyond what the clock holds, and beyond 64 bits: read as missing.
      {"9223372037.1", now},
      {"99999999999999999999999.1", now},
      {"9223372036.1", TimePoint(std::chrono::seconds(9223372036))},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSlackTimestamp(c.ts, now), c.want) << c.ts;
}

TEST(SlackSettings, NormalisesUnknownValues) {
  const AccountConfig d = ParseAccountConfig("");
  EXPECT_EQ(d, AccountConfig{});
  EXPECT_EQ(ParseAccountConfig("not json"), AccountConfig{});
  const AccountConfig c = ParseAccountConfig(
      R"({"dm_policy":"x","group_policy":"open","mention_behavior":"y","ack_reaction":"","show_typing":"no",
          "rate_limit":{"messages_per_second":0,"burst_size":-1},"allowed_users":["U1",7]})");
  EXPECT_EQ(c.dm_policy, "allowlist");
  EXPECT_EQ(c.group_policy, "open");
  EXPECT_EQ(c.mention_behavior, "respond");
  EXPECT_EQ(c.ack_reaction, "eyes");
  EXPECT_TRUE(c.show_typing);
  EXPECT_EQ(c.rate_limit, (RateLimitConfig{1, 5}));
  EXPECT_THAT(c.allowed_users, ElementsAre("U1"));
}

}  // namespace
}  // namespace ostrel::channel::slack
