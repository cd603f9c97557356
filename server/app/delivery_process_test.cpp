// Runs the built ostrel-server as a child process on the test cluster with a
// loopback Bot API and a loopback OpenAI API, and follows answers to Telegram
// through the delivery outbox: the owner's direct message is answered from an
// outbox row the worker sends, the first account started becomes the default
// channel, a copy for a second account goes to that account's own owner, and
// a "Try again" press is answered without starting a run.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/db/migrate.h"
#include "testing/channel/channel_server.h"
#include "testing/eventually.h"
#include "testing/fakes/openai/fake_openai.h"
#include "testing/fakes/telegram/fake_telegram.h"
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
using ::ostrel::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kMainToken = "5550001:MAIN-bot-token";
constexpr const char* kSecondToken = "5550002:SECOND-bot-token";

class DeliveryServerTest : public ostrel::testing::ChannelServerTest {
 protected:
  // The Bot API fake takes every token: two accounts share it.
  DeliveryServerTest() : ChannelServerTest(OSTREL_SERVER_PATH, {}) {}

  void SetUp() override {
    ChannelServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    openai_.SetResponder([](const ostrel::testing::RecordedRequest&) { return FakeOpenAI::Text("**Hello** there"); });
    ASSERT_NO_FATAL_FAILURE(OpenPool());
    // The schema now, so that the test can write rows the server reads at
    // its start.
    ASSERT_THAT(db::Migrate(Context::Background(), *pool_), IsOk());
    ASSERT_NO_FATAL_FAILURE(OpenStore());
  }
  void CheckStoppedServer() override { EXPECT_THAT(server_->out_text(), Not(HasSubstr("bot-token"))); }

  void StartServer() {
    ASSERT_NO_FATAL_FAILURE(StartStaticServer());
    ASSERT_NO_FATAL_FAILURE(ConfigSet("channel.telegram.webhook_base_url", BaseURL()));
  }

  void CreateAccount(const std::string& id, const std::string& token, const std::string& owner) {
    ASSERT_NO_FATAL_FAILURE(
        CreateTelegramAccount(id, id, token, R"({"allowed_users":[")" + owner + R"("]})", owner));
  }

  // The secret the account's adapter gave the Bot API with its webhook.
  std::string SecretOf(const std::string& token) {
    for (const FakeTelegram::Call& c : telegram_.calls("setWebhook")) {
      if (c.token == token) return c.Json().value("secret_token", "");
    }
    return {};
  }
  int Push(const std::string& account, const std::string& token, const json& update) {
    return Post("/webhook/telegram/" + account, update.dump(), SecretOf(token));
  }
  // The sendMessage calls made with `token`.
  std::vector<json> SentWith(const std::string& token) {
    return Sent("sendMessage", [&](const FakeTelegram::Call& c) { return c.token == token; });
  }
};

TEST_F(DeliveryServerTest, TheOwnersMessageIsAnsweredThroughTheOutbox) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(CreateAccount("telegram:main", kMainToken, "501"));
  ASSERT_TRUE(WaitConnected("telegram:main"));
  // The first account started is the only default channel.
  ASSERT_TRUE(Eventually(
      [&] { return Value("SELECT default_channels::text FROM delivery_preferences") == "{telegram:main}"; }, kWait));

  EXPECT_EQ(Push("telegram:main", kMainToken, FakeTelegram::TextUpdate(10, 501, "hello")), 200);
  ASSERT_TRUE(telegram_.WaitForCalls("sendMessage", 1, kWait)) << server_->out_text();
  const json sent = SentWith(kMainToken).at(0);
  EXPECT_EQ(sent["chat_id"], 501);
  EXPECT_EQ(sent["text"], "<b>Hello</b> there");

  // One outbox row, delivered, with one "sent" attempt that holds the
  // message id the Bot API gave.
  ASSERT_TRUE(Eventually(
      [&] { return Value("SELECT string_agg(state, ',') FROM notification_outbox") == "delivered"; }, kWait));
  EXPECT_EQ(Value("SELECT category || '/' || target_channel || '/' || origin_recipient FROM notification_outbox"),
            "response/telegram:main/501");
  EXPECT_EQ(Value("SELECT string_agg(state || '/' || channel_name || '/' || recipient_id || '/' || provider_msg_id, "
                  "',') FROM delivery_attempts"),
            "sent/telegram:main/501/1001");  // the fake Bot API numbers its messages from 1001
  // Sent within one poll interval of the row's creation: the insert's
  // notification woke the worker.
  EXPECT_EQ(Value("SELECT (a.attempted_at - o.created_at < INTERVAL '5 seconds')::text FROM delivery_attempts a "
                  "JOIN notification_outbox o ON o.id = a.notification_id"),
            "true");

  // A "Try again" press is answered and starts nothing.
  const size_t model_calls = openai_.requests().size();
  const json press = {{"update_id", 11},
                      {"callback_query",
                       {{"id", "q11"},
                        {"from", {{"id", 501}, {"first_name", "Olga"}}},
                        {"data", "retry:0123abcd"},
                        {"message", {{"message_id", 1}, {"chat", {{"id", 501}, {"type", "private"}}}, {"date", 1}}}}}};
  EXPECT_EQ(Push("telegram:main", kMainToken, press), 200);
  ASSERT_TRUE(telegram_.WaitForCalls("answerCallbackQuery", 1, kWait));
  EXPECT_EQ(telegram_.calls("answerCallbackQuery")[0].Json().value("text", ""), "Please send your message again.");
  // A later message still runs: the press was not queued ahead of it.
  EXPECT_EQ(Push("telegram:main", kMainToken, FakeTelegram::TextUpdate(12, 501, "again")), 200);
  ASSERT_TRUE(telegram_.WaitForCalls("sendMessage", 2, kWait));
  EXPECT_EQ(openai_.requests().size(), model_calls + 1);
  EXPECT_EQ(Value("SELECT count(*)::text FROM runs"), "2");
}

TEST_F(DeliveryServerTest, ACopyForASecondAccountGoesToThatAccountsOwner) {
  ASSERT_THAT(db().Exec("UPDATE delivery_preferences SET origin_channel_policy = 'origin_plus_default', "
                        "default_channels = '{telegram:main,telegram:second}'"),
              IsOk());
  ASSERT_NO_FATAL_FAILURE(CreateAccount("telegram:main", kMainToken, "501"));
  ASSERT_NO_FATAL_FAILURE(CreateAccount("telegram:second", kSecondToken, "777"));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_TRUE(WaitConnected("telegram:main"));
  ASSERT_TRUE(WaitConnected("telegram:second"));

  EXPECT_EQ(Push("telegram:main", kMainToken, FakeTelegram::TextUpdate(10, 501, "hello")), 200);
  ASSERT_TRUE(telegram_.WaitForCalls("sendMessage", 2, kWait)) << server_->out_text();
  ASSERT_TRUE(Eventually(
      [&] { return Value("SELECT string_agg(state, ',') FROM notification_outbox") == "delivered,delivered"; },
      kWait));
  const std::vector<json> main = SentWith(kMainToken);
  const std::vector<json> second = SentWith(kSecondToken);
  ASSERT_EQ(main.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(main[0]["chat_id"], 501);
  EXPECT_EQ(second[0]["chat_id"], 777);
  EXPECT_EQ(Value("SELECT default_channels::text FROM delivery_preferences"), "{telegram:main,telegram:second}");
}

// The delivery methods answer from the running server's own preferences
// store and presence tracker, and a change through them is what the worker
// reads.
TEST_F(DeliveryServerTest, TheDeliveryMethodsReadAndChangeTheServersPreferences) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(CreateAccount("telegram:main", kMainToken, "501"));
  ASSERT_TRUE(WaitConnected("telegram:main"));
  ASSERT_TRUE(Eventually(
      [&] {
        const json got = api_->Call("delivery.preferences.get", json::object());
        return got.value(json::json_pointer("/result/preferences/default_channels"), json()) ==
               json::array({"telegram:main"});
      },
      kWait));

  const json presence = api_->Call("delivery.presence.list", json::object());
  ASSERT_TRUE(presence.contains("result")) << presence.dump();
  bool listed = false;
  for (const json& p : presence["result"]["channels"]) listed = listed || p.value("channel_name", "") == "telegram:main";
  EXPECT_TRUE(listed) << presence.dump();

  const json set = api_->Call("delivery.preferences.set",
                              {{"quiet_hours", {{"enabled", true}, {"start", "22:00"}, {"end", "07:00"}}}});
  ASSERT_TRUE(set.contains("result")) << set.dump();
  EXPECT_EQ(Value("SELECT quiet_hours_start || '-' || quiet_hours_end FROM delivery_preferences"),
            "22:00-07:00");
  EXPECT_EQ(Value("SELECT default_channels::text FROM delivery_preferences"), "{telegram:main}")
      << "a change of one member keeps the others";

  // Contents the record cannot hold are the caller's mistake.
  for (const json& bad : {json{{"rate_limits", {{"max_per_hour", "ten"}}}},
                          json{{"category_overrides", {{"alert", {{"channels", 5}}}}}}}) {
    EXPECT_EQ(api_->Call("delivery.preferences.set", bad)["error"],
              json::parse(R"({"code":-32602,"message":"invalid rate_limits or category_overrides"})"))
        << bad.dump();
  }
  EXPECT_EQ(Value("SELECT quiet_hours_start FROM delivery_preferences"), "22:00") << "nothing was saved";

  const json unknown = api_->Call("delivery.preferences.setDefaultChannel", {{"channel_id", "telegram:nobody"}});
  ASSERT_TRUE(unknown.contains("error")) << unknown.dump();
  EXPECT_EQ(unknown["error"]["message"], "channel not found: telegram:nobody");
}

}  // namespace
}  // namespace ostrel::app
