// Runs the built ostrel-server as a child process on the test cluster with
// two bots on a loopback Bot API and a loopback OpenAI API, for what keeps
// answers flowing when a platform misbehaves: a Bot API that hangs for one
// bot holds back no other bot's answers or notifications, a run under way when the server
// stops still answers its sender (after the next start, when the channels
// could not send it first), and a bot whose start failed comes up by itself.

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/channel/channel_server.h"
#include "testing/eventually.h"
#include "testing/fakes/openai/fake_openai.h"
#include "testing/fakes/telegram/fake_telegram.h"
#include "testing/gate.h"
#include "testing/matchers.h"

#ifndef OSTREL_SERVER_PATH
#error "OSTREL_SERVER_PATH must name the server binary"
#endif

namespace ostrel::app {
namespace {

using nlohmann::json;
using ::ostrel::testing::Eventually;
using ::ostrel::testing::FakeOpenAI;
using ::ostrel::testing::FakeTelegram;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kMainToken = "5550011:MAIN-secret-token";
constexpr const char* kOtherToken = "5550022:OTHER-secret-token";
constexpr const char* kMain = "telegram:main";
constexpr const char* kOther = "telegram:other";
constexpr int64_t kMainOwner = 501;
constexpr int64_t kOtherOwner = 601;

class TelegramDeliveryTest : public ostrel::testing::ChannelServerTest {
 protected:
  // The fake takes every token: each bot is told apart by its own.
  TelegramDeliveryTest() : ChannelServerTest(OSTREL_SERVER_PATH, {}) {}

  void SetUp() override {
    ChannelServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The model answers "re: <the message's last line>", so that each answer
    // shows which message it is for.
    openai_.SetResponder([gate = gate_](const ostrel::testing::RecordedRequest& req) {
      const json body = req.Json();
      const json& last = body["messages"].back();
      std::string text = last["content"].is_string() ? last["content"].get<std::string>() : std::string();
      if (text.find("think slowly") != std::string::npos) (void)gate->Wait();  // opened by TearDown at the latest
      text.erase(0, text.rfind('\n') + 1);  // the sender's words, after the server's framing
      return FakeOpenAI::Text("re: " + text);
    });
  }
  void TearDown() override {
    gate_->Open();
    telegram_.ReleaseHeld();
    ChannelServerTest::TearDown();
  }

  void StartServer() {
    ASSERT_NO_FATAL_FAILURE(StartStaticServer());
    ASSERT_NO_FATAL_FAILURE(OpenStore());
    ASSERT_TRUE(WaitForAccountListeners(2));
    ConfigSet("channel.telegram.webhook_base_url", BaseURL());
  }
  void CreateAccount(const char* id, const char* token, int64_t owner) {
    const std::string user = std::to_string(owner);
    ASSERT_NO_FATAL_FAILURE(
        CreateTelegramAccount(id, id, token, R"({"allowed_users":[")" + user + R"("]})", user));
  }
  // The server with both bots connected.
  void StartWithBothBots() {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(CreateAccount(kMain, kMainToken, kMainOwner));
    ASSERT_NO_FATAL_FAILURE(CreateAccount(kOther, kOtherToken, kOtherOwner));
    ASSERT_TRUE(WaitConnected(kMain));
    ASSERT_TRUE(WaitConnected(kOther));
  }
  // The texts sent into `chat` so far, in order.
  std::vector<std::string> SentTo(int64_t chat) {
    std::vector<std::string> out;
    for (const json& m : Sent("sendMessage", [chat](const FakeTelegram::Call& c) { return c.Json()["chat_id"] == chat; })) {
      out.push_back(m.value("text", ""));
    }
    return out;
  }
  std::string OutboxOf(int64_t chat) {
    return Value("SELECT string_agg(state || '/' || attempt_count, ',') FROM notification_outbox WHERE "
                 "origin_recipient = '" + std::to_string(chat) + "'");
  }

  // Holds the model's answers to "think slowly" until opened.
  std::shared_ptr<ostrel::testing::Gate> gate_ = std::make_shared<ostrel::testing::Gate>();
};

// The main bot's Bot API takes its sendMessage and does not answer: the
// other bot's answer goes out at once, while the main bot's next answer
// waits behind its first and follows it, in order, once the API answers.
TEST_F(TelegramDeliveryTest, AHangingBotAPIForOneAccountHoldsBackNoOtherAccount) {
  ASSERT_NO_FATAL_FAILURE(StartWithBothBots());

  telegram_.ScriptChat(kMainOwner, FakeTelegram::Hold());
  EXPECT_EQ(telegram_.PushUpdateFor(kMainToken, FakeTelegram::TextUpdate(10, kMainOwner, "first")), 200);
  ASSERT_TRUE(Eventually([&] { return SentTo(kMainOwner).size() == 1; }, kWait)) << server_->out_text();
  EXPECT_EQ(telegram_.PushUpdateFor(kMainToken, FakeTelegram::TextUpdate(11, kMainOwner, "second")), 200);
  ASSERT_TRUE(Eventually([&] { return OutboxOf(kMainOwner) == "delivering/0,pending/0"; }, kWait))
      << OutboxOf(kMainOwner);

  const auto pushed = std::chrono::steady_clock::now();
  EXPECT_EQ(telegram_.PushUpdateFor(kOtherToken, FakeTelegram::TextUpdate(20, kOtherOwner, "hello")), 200);
  ASSERT_TRUE(Eventually([&] { return !SentTo(kOtherOwner).empty(); }, std::chrono::seconds(30)))
      << server_->out_text();
  EXPECT_LT(std::chrono::steady_clock::now() - pushed, std::chrono::seconds(20));
  EXPECT_THAT(SentTo(kOtherOwner), ElementsAre("re: hello"));
  EXPECT_EQ(SentTo(kMainOwner).size(), 1u) << "the main bot's second answer waits behind its first";

  telegram_.ScriptChat(kMainOwner, std::nullopt);
  telegram_.ReleaseHeld();
  ASSERT_TRUE(Eventually([&] { return SentTo(kMainOwner).size() == 2; }, kWait)) << server_->out_text();
  EXPECT_THAT(SentTo(kMainOwner), ElementsAre("re: first", "re: second"));
}

// Notifications held through quiet hours name no account: when the hold
// ends they are routed to the default channels, both bots. The main bot's
// Bot API takes its send and does not answer; the other bot gets its copy of
// every notification all the same, at once, and the main bot's follow in
// order once its API answers.
TEST_F(TelegramDeliveryTest, NotificationsReleasedAfterQuietHoursWaitForNoHangingAccount) {
  ASSERT_NO_FATAL_FAILURE(StartWithBothBots());
  Ok("delivery.preferences.set", {{"default_channels", json::array({kMain, kOther})}});

  telegram_.ScriptChat(kMainOwner, FakeTelegram::Hold());
  // As the router holds them: no target, no origin, until the hold's end,
  // which has come; the server's maintenance pass releases them.
  for (const char* body : {"news one", "news two", "news three"}) {
    ASSERT_THAT(db().Exec("INSERT INTO notification_outbox (idempotency_key, category, urgency, body, state, "
                          "scheduled_for) VALUES ('" + std::string(body) + "', 'proactive', 'low', '" + body +
                          "', 'held_quiet_hours', now())"),
                ostrel::testing::IsOk());
  }
  ASSERT_TRUE(Eventually([&] { return !SentTo(kOtherOwner).empty(); }, kWait)) << server_->out_text();
  ASSERT_TRUE(Eventually([&] { return SentTo(kOtherOwner).size() == 3; }, std::chrono::seconds(20)))
      << server_->out_text();
  EXPECT_THAT(SentTo(kOtherOwner), ElementsAre("news one", "news two", "news three"));
  EXPECT_EQ(SentTo(kMainOwner).size(), 1u) << "the main bot's later copies wait behind its first";

  telegram_.ScriptChat(kMainOwner, std::nullopt);
  telegram_.ReleaseHeld();
  ASSERT_TRUE(Eventually([&] { return SentTo(kMainOwner).size() == 3; }, kWait)) << server_->out_text();
  EXPECT_THAT(SentTo(kMainOwner), ElementsAre("news one", "news two", "news three"));
}

// SIGTERM while a channel message's run waits for the model: the run is
// cancelled, and its failure reply reaches the outbox before the channels
// stop. The Bot API holds the send, so the reply is still pending when the
// server has exited; the next start sends it, once.
TEST_F(TelegramDeliveryTest, ARunUnderWayAtAStopAnswersItsSender) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(CreateAccount(kMain, kMainToken, kMainOwner));
  ASSERT_TRUE(WaitConnected(kMain));

  telegram_.ScriptChat(kMainOwner, FakeTelegram::Hold());
  EXPECT_EQ(telegram_.PushUpdateFor(kMainToken, FakeTelegram::TextUpdate(30, kMainOwner, "think slowly")), 200);
  ASSERT_TRUE(openai_.WaitForRequests(1, kWait));
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0) << server_->out_text();
  EXPECT_EQ(OutboxOf(kMainOwner), "pending/0") << server_->out_text();
  const size_t interrupted = SentTo(kMainOwner).size();  // a send the stop cut short, or none

  telegram_.ScriptChat(kMainOwner, std::nullopt);
  telegram_.ReleaseHeld();
  ASSERT_NO_FATAL_FAILURE(StartStaticServer());
  ASSERT_TRUE(Eventually([&] { return OutboxOf(kMainOwner) == "delivered/0"; }, kWait)) << server_->out_text();
  const std::vector<std::string> sent = SentTo(kMainOwner);
  ASSERT_EQ(sent.size(), interrupted + 1);
  // The failure reply (one of the texts for an interrupted run), not an answer.
  EXPECT_FALSE(sent.back().empty());
  EXPECT_THAT(sent.back(), Not(HasSubstr("re:")));
  EXPECT_EQ(openai_.requests().size(), 1u) << "the message is answered, not run again";
}

// The Bot API fails the bot's first getMe, as before the network is up: the
// account shows that it is retrying, then comes up by itself and answers.
TEST_F(TelegramDeliveryTest, AFailedFirstGetMeHealsWithoutATouch) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  telegram_.Script("getMe", FakeTelegram::BadGatewayHtml());
  ASSERT_NO_FATAL_FAILURE(CreateAccount(kMain, kMainToken, kMainOwner));
  ASSERT_TRUE(Eventually(
      [&] { return Column(kMain, "state") == "error" && Column(kMain, "last_error").find("retrying in") != std::string::npos; },
      kWait))
      << Column(kMain, "state") << " " << Column(kMain, "last_error") << server_->out_text();

  ASSERT_TRUE(WaitConnected(kMain));
  EXPECT_EQ(telegram_.calls("getMe").size(), 2u);
  EXPECT_EQ(telegram_.PushUpdateFor(kMainToken, FakeTelegram::TextUpdate(40, kMainOwner, "hello")), 200);
  ASSERT_TRUE(Eventually([&] { return !SentTo(kMainOwner).empty(); }, kWait)) << server_->out_text();
  EXPECT_THAT(SentTo(kMainOwner), ElementsAre("re: hello"));
}

// The bot's getMe fails three times (the network comes up late), and a
// notification for it (a scheduled task's result, an answer a stop left)
// comes while its adapter is down between two tries: it is not given up for
// a missing channel, and reaches the owner once the bot is up.
TEST_F(TelegramDeliveryTest, ANotificationWaitsForABotWhoseStartIsRetried) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  for (int i = 0; i < 3; ++i) telegram_.Script("getMe", FakeTelegram::BadGatewayHtml());
  ASSERT_NO_FATAL_FAILURE(CreateAccount(kMain, kMainToken, kMainOwner));
  ASSERT_TRUE(Eventually([&] { return Column(kMain, "last_error").ends_with("; retrying in 10s"); }, kWait))
      << Column(kMain, "state") << " " << Column(kMain, "last_error") << server_->out_text();
  ASSERT_THAT(db().Exec("INSERT INTO notification_outbox (idempotency_key, category, urgency, body, state, "
                        "target_channel) VALUES ('late', 'reminder', 'medium', 'wake up', 'pending', '" +
                        std::string(kMain) + "')"),
              ostrel::testing::IsOk());
  ASSERT_TRUE(Eventually([&] { return Value("SELECT state FROM notification_outbox") == "delivered"; },
                         std::chrono::minutes(3)))
      << Value("SELECT state || ' ' || COALESCE(error, '') FROM notification_outbox") << server_->out_text();
  EXPECT_THAT(SentTo(kMainOwner), ElementsAre("wake up"));
}

// What was delivered or decided is kept for the retention (30 days by
// default), then the server deletes it: the next start prunes, at once, the
// old rows a previous run left, and keeps the recent ones.
TEST_F(TelegramDeliveryTest, DeliveredAndDecidedRowsGoAfterTheRetention) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  for (const auto& [key, days] : {std::pair{"old", 40}, std::pair{"recent", 2}}) {
    const std::string age = "now() - INTERVAL '" + std::to_string(days) + " days'";
    ASSERT_THAT(db().Exec("INSERT INTO runs (run_id, status) VALUES ('run-" + std::string(key) + "', 'completed')"),
                ostrel::testing::IsOk());
    ASSERT_THAT(db().Exec("INSERT INTO notification_outbox (id, idempotency_key, category, body, state, updated_at) "
                          "VALUES (gen_random_uuid(), '" + std::string(key) + "', 'response', 'b', 'delivered', " +
                          age + ")"),
                ostrel::testing::IsOk());
    ASSERT_THAT(db().Exec("INSERT INTO escalations (id, run_id, session_id, tool_name, reason, status, created_at, "
                          "expires_at, resolved_at) VALUES ('esc-" + std::string(key) + "', 'run-" + key +
                          "', 's', 'exec', 'r', 'approved', " + age + ", " + age + ", " + age + ")"),
                ostrel::testing::IsOk());
  }
  server_->Signal(SIGTERM);
  ASSERT_EQ(server_->Wait(), 0) << server_->out_text();

  ASSERT_NO_FATAL_FAILURE(StartStaticServer());
  EXPECT_TRUE(Eventually(
      [&] {
        return Value("SELECT string_agg(idempotency_key, ',') FROM notification_outbox") == "recent" &&
               Value("SELECT string_agg(id, ',') FROM escalations") == "esc-recent";
      },
      kWait))
      << Value("SELECT string_agg(idempotency_key, ',') FROM notification_outbox") << " / "
      << Value("SELECT string_agg(id, ',') FROM escalations");
}

}  // namespace
}  // namespace ostrel::app
