// Runs the built ostrel-server as a child process on the test cluster with a
// loopback Bot API and a loopback OpenAI API: a Telegram account written to
// the store comes up once the webhook base address is configured, updates
// pushed to its webhook become runs whose answers go back as HTML messages,
// and each sender's persona decides what its run may do.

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

#include "server/app/http_probe_test.h"
#include "server/channel/pg_account_store.h"
#include "server/config/encryptor.h"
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

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::ostrel::testing::Eventually;
using ::ostrel::testing::FakeOpenAI;
using ::ostrel::testing::FakeTelegram;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::ServerProcess;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "q3Vd9x-Lm2PzR8tYw4Kc7JbN1sHfG6aE";
constexpr const char* kBotToken = "5550001:BOT-secret-token";
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";  // 32 raw bytes
constexpr const char* kAccount = "telegram:main";
constexpr auto kWait = 60s;

class TelegramServerTest : public ostrel::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_THAT(telegram_.Start(), IsOk());
    ASSERT_THAT(openai_.Start(), IsOk());
    openai_.SetResponder([](const ostrel::testing::RecordedRequest& req) { return Answer(req.Json()); });
    fs::create_directories(dir_.Path(".ostrel/workspace"));
    dir_.WriteFile(".ostrel/workspace/notes.txt", "secret notes\n");
  }
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(), 0) << server_->out_text() << server_->ErrText();
      EXPECT_THAT(server_->out_text(), Not(HasSubstr("BOT-secret")));
    }
    store_.reset();
    if (pool_) pool_->Close();
    PgTest::TearDown();
  }

  // The model: a tool call when asked for one, an answer naming the tool's
  // result after it, "**Hello** there" otherwise.
  static FakeOpenAI::Reply Answer(const json& request) {
    const json& messages = request["messages"];
    const json& last = messages.back();
    if (last["role"] == "tool") return FakeOpenAI::Text("Tool said: " + last["content"].get<std::string>());
    const std::string text = last["content"].is_string() ? last["content"].get<std::string>() : last["content"].dump();
    if (text.find("use read_file") != std::string::npos) {
      return FakeOpenAI::Calls({{.id = "call_1", .name = "read_file", .arguments = R"({"path":"notes.txt"})"}});
    }
    return FakeOpenAI::Text("**Hello** there");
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

    // The test writes accounts with the server's key, as the API would.
    Result<config::Encryptor> enc = config::Encryptor::FromKey(kKey);
    ASSERT_TRUE(enc.has_value());
    encryptor_.emplace(std::move(*enc));
    Result<std::unique_ptr<db::Pool>> pool = db::NewPool(Context::Background(), params().ConnInfo());
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    pool_ = std::move(*pool);
    store_ = channel::NewPostgresAccountStore(*pool_, &*encryptor_, log::Default());
    // The server hears account changes once its store's listener is in
    // LISTEN (the test's own store listens too: two).
    ASSERT_TRUE(Eventually(
        [&] {
          auto n = db().QueryValue(
              "SELECT count(*)::text FROM pg_stat_activity WHERE datname = current_database() "
              "AND query ILIKE 'LISTEN%channel_account_changed%'");
          return n && *n && **n == "2";
        },
        kWait));
  }

  void ConfigSet(const std::string& key, const std::string& value) {
    const json r = api_->Call("config.set", {{"key", key}, {"value", value}});
    ASSERT_TRUE(r.contains("result")) << key << ": " << r.dump();
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  void CreateAccount() {
    ASSERT_THAT(store_->Create(Context::Background(),
                               channel::Account{.id = kAccount,
                                                .channel_type = "telegram",
                                                .display_name = "Main bot",
                                                .bot_token = kBotToken,
                                                .settings = R"({"allowed_users":["501","502","503","504"]})",
                                                .default_recipient = "501"}),
                IsOk());
  }
  std::string Column(const std::string& column) {
    auto v = db().QueryValue("SELECT " + column + " FROM channel_accounts WHERE id = 'telegram:main'");
    return v && *v ? **v : std::string();
  }
  ::testing::AssertionResult WaitForState(const std::string& state) {
    if (Eventually([&] { return Column("state") == state; }, kWait)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "state " << Column("state") << " (" << Column("last_error")
                                         << "), want " << state << "\n" << server_->out_text();
  }
  // The text of the n-th (from 0) sendMessage.
  json SentMessage(size_t n) {
    EXPECT_TRUE(telegram_.WaitForCalls("sendMessage", n + 1, kWait)) << server_->out_text();
    const auto sent = telegram_.calls("sendMessage");
    return sent.size() > n ? sent[n].Json() : json();
  }
  int Post(const std::string& path, const std::string& body, const std::string& secret) {
    httplib::Client client("127.0.0.1", port_);
    httplib::Headers headers;
    if (!secret.empty()) headers.emplace("X-Telegram-Bot-Api-Secret-Token", secret);
    httplib::Result r = client.Post(path, headers, body, "application/json");
    return r ? r->status : 0;
  }

  ostrel::testing::TempDir dir_;
  FakeTelegram telegram_{{.token = kBotToken}};
  FakeOpenAI openai_{{.api_key = "sk-test"}};
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<ostrel::testing::RpcClient> api_;
  std::optional<config::Encryptor> encryptor_;
  std::unique_ptr<db::Pool> pool_;
  std::unique_ptr<channel::PostgresAccountStore> store_;
};

TEST_F(TelegramServerTest, AccountComesUpAndAnswersThroughItsWebhook) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(CreateAccount());
  EXPECT_THAT(Column("bot_token_enc"), ::testing::StartsWith("enc:v1:"));

  // Without a base address the account cannot come up.
  ASSERT_TRUE(WaitForState("error"));
  EXPECT_EQ(Column("last_error"), "webhook_base_url not configured");
  EXPECT_EQ(telegram_.calls("getMe").size(), 1u);

  ConfigSet("channel.telegram.webhook_base_url", BaseURL());
  ASSERT_TRUE(WaitForState("connected"));
  EXPECT_EQ(telegram_.calls("getMe").size(), 2u) << "one getMe per trigger";
  EXPECT_EQ(telegram_.calls("setMyCommands").size(), 2u) << "once per start";
  EXPECT_EQ(telegram_.webhook_url(), BaseURL() + "webhook/telegram/telegram:main");

  const std::string path = "/webhook/telegram/telegram:main";
  EXPECT_EQ(Post(path, "{}", "wrong"), 401);
  EXPECT_THAT(probe::RawExchange(port_,
                                 "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Telegram-Bot-Api-Secret-Token: " +
                                     telegram_.webhook_secret() + "\r\nContent-Length: " + std::to_string((1 << 20) + 1),
                                 /*sent=*/(1 << 20) + 1),
              ::testing::StartsWith("HTTP/1.1 413"));
  EXPECT_EQ(Post(path, "{not json", telegram_.webhook_secret()), 400);
  EXPECT_EQ(Post("/webhook/telegram/telegram:other", "{}", telegram_.webhook_secret()), 404);

  EXPECT_EQ(telegram_.PushUpdate(FakeTelegram::TextUpdate(10, 501, "hello")), 200);
  const json first = SentMessage(0);
  EXPECT_EQ(first["chat_id"], 501);
  EXPECT_EQ(first["text"], "<b>Hello</b> there");
  EXPECT_EQ(first["parse_mode"], "HTML");

  // Out of order and repeated, over parallel connections: every new id runs
  // once.
  const std::vector<int> statuses = telegram_.PushConcurrently(
      {FakeTelegram::TextUpdate(12, 501, "twelve"), FakeTelegram::TextUpdate(11, 501, "eleven"),
       FakeTelegram::TextUpdate(12, 501, "twelve")});
  EXPECT_THAT(statuses, ::testing::Each(200));
  (void)SentMessage(2);
  EXPECT_EQ(telegram_.PushUpdate(FakeTelegram::TextUpdate(13, 501, "thirteen")), 200);
  (void)SentMessage(3);
  EXPECT_EQ(telegram_.calls("sendMessage").size(), 4u);
  EXPECT_EQ(openai_.requests().size(), 4u);
  EXPECT_EQ(Column("default_recipient"), "501");
}

TEST_F(TelegramServerTest, PersonaDecidesWhatEachSenderMayDo) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Personas are administered through the dynamic server's hub only.
  EXPECT_EQ(api_->Call("persona.list")["error"],
            json::parse(R"({"code":-32603,"message":"persona handler not configured"})"));
  ConfigSet("channel.telegram.webhook_base_url", BaseURL());
  ASSERT_THAT(db().Exec("INSERT INTO audience_policies (channel_type, account_id, chat_id, enabled) "
                        "VALUES ('telegram', 'telegram:main', '503', true)"),
              IsOk());
  ASSERT_NO_FATAL_FAILURE(CreateAccount());
  ASSERT_TRUE(WaitForState("connected"));

  // The tool result each sender's run got, as the model saw it.
  size_t sent = 0;
  auto tool_result = [&](int64_t update_id, int64_t sender) -> std::string {
    const size_t before = openai_.requests().size();
    EXPECT_EQ(telegram_.PushUpdate(FakeTelegram::TextUpdate(update_id, sender, "please use read_file")), 200);
    (void)SentMessage(sent++);
    const auto requests = openai_.requests();
    if (requests.size() < before + 2) return "<no second request>";
    return requests[before + 1].Json()["messages"].back()["content"].dump();
  };

  EXPECT_THAT(tool_result(1, 501), HasSubstr("secret notes")) << "the owner's call runs";
  EXPECT_THAT(tool_result(2, 502), HasSubstr("requires tier [owner operator]; sender has tier unknown"));
  const size_t audience_first = openai_.requests().size();
  EXPECT_THAT(tool_result(3, 503), HasSubstr("[tool reference redacted]")) << "the refusal is redacted";
  EXPECT_THAT(openai_.requests()[audience_first].body, HasSubstr("You are interacting with an Audience member"));
  EXPECT_THAT(openai_.requests()[0].body, Not(HasSubstr("Audience member")));

  // A persona store that fails fails the run before any model call.
  ASSERT_THAT(db().Exec("ALTER TABLE personas RENAME TO personas_gone"), IsOk());
  const size_t calls = openai_.requests().size();
  EXPECT_EQ(telegram_.PushUpdate(FakeTelegram::TextUpdate(4, 504, "hello")), 200);
  EXPECT_TRUE(Eventually(
      [&] {
        auto n = db().QueryValue(
            "SELECT count(*)::text FROM runs WHERE status = 'failed' AND error LIKE 'resolve sender persona:%'");
        return n && *n && **n == "1";
      },
      kWait))
      << server_->out_text();
  EXPECT_EQ(openai_.requests().size(), calls);
  ASSERT_THAT(db().Exec("ALTER TABLE personas_gone RENAME TO personas"), IsOk());
}

}  // namespace
}  // namespace ostrel::app
