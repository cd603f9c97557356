// Runs the built ostrel-server as a child process on the test cluster with a
// loopback Bot API and a loopback OpenAI API, and follows answers to Telegram
// through the delivery outbox: the owner's direct message is answered from an
// outbox row the worker sends, the first account started becomes the default
// channel, a copy for a second account goes to that account's own owner, and
// a "Try again" press is answered without starting a run.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/channel/pg_account_store.h"
#include "server/config/encryptor.h"
#include "server/db/migrate.h"
#include "server/db/pool.h"
#include "testing/eventually.h"
#include "testing/fakes/openai/fake_openai.h"
#include "testing/fakes/telegram/fake_telegram.h"
#include "testing/matchers.h"
#include "testing/pg.h"
#include "testing/server_process.h"
#include "testing/temp_dir.h"

#ifndef OSTREL_SERVER_PATH
#error "OSTREL_SERVER_PATH must name the server binary"
#endif

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::ostrel::testing::Eventually;
using ::ostrel::testing::FakeOpenAI;
using ::ostrel::testing::FakeTelegram;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::ServerProcess;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "q3Vd9x-Lm2PzR8tYw4Kc7JbN1sHfG6aE";
constexpr const char* kMainToken = "5550001:MAIN-bot-token";
constexpr const char* kSecondToken = "5550002:SECOND-bot-token";
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr auto kWait = 60s;

class DeliveryServerTest : public ostrel::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_THAT(telegram_.Start(), IsOk());
    ASSERT_THAT(openai_.Start(), IsOk());
    openai_.SetResponder([](const ostrel::testing::RecordedRequest&) { return FakeOpenAI::Text("**Hello** there"); });
    std::filesystem::create_directories(dir_.Path(".ostrel/workspace"));
    Result<config::Encryptor> enc = config::Encryptor::FromKey(kKey);
    ASSERT_TRUE(enc.has_value());
    encryptor_.emplace(std::move(*enc));
    Result<std::unique_ptr<db::Pool>> pool = db::NewPool(Context::Background(), params().ConnInfo());
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    pool_ = std::move(*pool);
    // The schema now, so that the test can write rows the server reads at
    // its start.
    ASSERT_THAT(db::Migrate(Context::Background(), *pool_), IsOk());
    store_ = channel::NewPostgresAccountStore(*pool_, &*encryptor_, log::Default());
  }
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(), 0) << server_->out_text() << server_->ErrText();
      EXPECT_THAT(server_->out_text(), Not(HasSubstr("bot-token")));
    }
    store_.reset();
    if (pool_) pool_->Close();
    PgTest::TearDown();
  }

  void StartServer() {
    port_ = ostrel::testing::FreePort();
    const std::map<std::string, std::string> env = ostrel::testing::StaticServerEnv(
        params(), dir_.path(), port_, kToken,
        {{"OSTREL_IO_CONFIG_ENCRYPTION_KEY", kKey},
         {"OSTREL_IO_TELEGRAM_API_URL", telegram_.base_url()},
         {"OPENAI_API_KEY", "sk-test"},
         {"OPENAI_BASE_URL", openai_.base_url()},
         {"OPENAI_MODEL", "gpt-test"},
         {"OSTREL_IO_RUNNER", "loop"},
         {"OSTREL_IO_CODER", "false"},
         {"PATH", "/usr/bin:/bin"}});
    server_ = ServerProcess::Start({.program = OSTREL_SERVER_PATH, .env = env, .cwd = dir_.path(), .timeout = 90s});
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->WaitForEvent("ready")) << server_->out_text();
    api_ = std::make_unique<ostrel::testing::RpcClient>(port_, kToken);
    const json r = api_->Call("config.set", {{"key", "channel.telegram.webhook_base_url"},
                                             {"value", "http://127.0.0.1:" + std::to_string(port_) + "/"}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
  }

  void CreateAccount(const std::string& id, const std::string& token, const std::string& owner) {
    ASSERT_THAT(store_->Create(Context::Background(),
                               channel::Account{.id = id,
                                                .channel_type = "telegram",
                                                .display_name = id,
                                                .bot_token = token,
                                                .settings = R"({"allowed_users":[")" + owner + R"("]})",
                                                .default_recipient = owner}),
                IsOk());
  }

  std::string Value(const std::string& sql) {
    auto v = db().QueryValue(sql);
    return v && *v ? **v : std::string("<null>");
  }
  ::testing::AssertionResult WaitConnected(const std::string& id) {
    const std::string sql = "SELECT state FROM channel_accounts WHERE id = '" + id + "'";
    if (Eventually([&] { return Value(sql) == "connected"; }, kWait)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << id << " is " << Value(sql) << "\n" << server_->out_text();
  }
  // The secret the account's adapter gave the Bot API with its webhook.
  std::string SecretOf(const std::string& token) {
    for (const FakeTelegram::Call& c : telegram_.calls("setWebhook")) {
      if (c.token == token) return c.Json().value("secret_token", "");
    }
    return {};
  }
  int Push(const std::string& account, const std::string& token, const json& update) {
    httplib::Client client("127.0.0.1", port_);
    httplib::Headers headers{{"X-Telegram-Bot-Api-Secret-Token", SecretOf(token)}};
    httplib::Result r = client.Post("/webhook/telegram/" + account, headers, update.dump(), "application/json");
    return r ? r->status : 0;
  }
  // The sendMessage calls made with `token`.
  std::vector<json> SentWith(const std::string& token) {
    std::vector<json> out;
    for (const FakeTelegram::Call& c : telegram_.calls("sendMessage")) {
      if (c.token == token) out.push_back(c.Json());
    }
    return out;
  }

  ostrel::testing::TempDir dir_;
  FakeTelegram telegram_;  // every token: two accounts share the loopback Bot API
  FakeOpenAI openai_{{.api_key = "sk-test"}};
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<ostrel::testing::RpcClient> api_;
  std::optional<config::Encryptor> encryptor_;
  std::unique_ptr<db::Pool> pool_;
  std::unique_ptr<channel::PostgresAccountStore> store_;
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

  const json unknown = api_->Call("delivery.preferences.setDefaultChannel", {{"channel_id", "telegram:nobody"}});
  ASSERT_TRUE(unknown.contains("error")) << unknown.dump();
  EXPECT_EQ(unknown["error"]["message"], "channel not found: telegram:nobody");
}

}  // namespace
}  // namespace ostrel::app
