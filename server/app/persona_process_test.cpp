// Runs the built ostrel-server in dynamic mode as a child process, connected
// to the test cluster with db.set, with a loopback Bot API and a loopback
// OpenAI API, and administers its personas over JSON-RPC: what the persona
// and audience methods change is what the next message of that sender may
// do, at once (the methods' events empty the resolver's cache), and a
// suspension reaches a run that is under way at its next tool call.

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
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

constexpr const char* kBotToken = "5550001:BOT-secret-token";
constexpr const char* kAccount = "telegram:main";
constexpr int64_t kGroup = -1001;

constexpr const char* kRefused = "requires tier [owner operator]; sender has tier unknown";
constexpr const char* kAudienceParagraph = "You are interacting with an Audience member";

class PersonaServerTest : public ostrel::testing::ChannelServerTest {
 protected:
  PersonaServerTest() : ChannelServerTest(OSTREL_SERVER_PATH, {.token = kBotToken}) {}

  void SetUp() override {
    ChannelServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    openai_.SetResponder([this](const ostrel::testing::RecordedRequest& req) { return Answer(req.Json()); });
    dir_.WriteFile(".ostrel/workspace/notes.txt", "secret notes\n");
  }
  void TearDown() override {
    Release();
    ChannelServerTest::TearDown();
  }

  // The model: a read_file call when asked for one; for a question that asks
  // for it twice, a second call after the first result, held until the test
  // releases it; otherwise a text.
  FakeOpenAI::Reply Answer(const json& request) {
    const json& messages = request["messages"];
    std::string asked;
    int results = 0;
    for (const json& m : messages) {  // the last question, and the tool results since
      if (m["role"] == "user" && m["content"].is_string()) {
        asked = m["content"].get<std::string>();
        results = 0;
      }
      if (m["role"] == "tool") ++results;
    }
    const FakeOpenAI::Reply read = FakeOpenAI::Calls({{.id = "call_" + std::to_string(results + 1),
                                                        .name = "read_file",
                                                        .arguments = R"({"path":"notes.txt"})"}});
    if (results == 0 && asked.find("use read_file") != std::string::npos) return read;
    if (results == 1 && asked.find("twice") != std::string::npos) {
      std::shared_future<void> gate;
      {
        std::lock_guard lock(mu_);
        gate = hold_;
      }
      if (gate.valid()) (void)gate.wait_for(kWait);
      return read;
    }
    if (results > 0) return FakeOpenAI::Text("Tool said: " + messages.back()["content"].get<std::string>());
    return FakeOpenAI::Text("Hello there");
  }
  // Holds the model's next second call until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    held_.emplace();
    hold_ = held_->get_future().share();
  }
  void Release() {
    std::lock_guard lock(mu_);
    if (held_) held_->set_value();
    held_.reset();
  }

  void StartServer() {
    ASSERT_NO_FATAL_FAILURE(
        StartDynamicServer({{"OSTREL_IO_TELEGRAM_API_URL", telegram_.base_url()}, {"OSTREL_IO_RUNNER", "loop"}}));

    // Before a database the family answers like every other: not ready.
    EXPECT_EQ(api_->Call("persona.list")["error"]["code"], -32001);
    ASSERT_NO_FATAL_FAILURE(SetDatabase());
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"llm.provider", "openai"},
             {"llm.openai.api_key", "sk-test"},
             {"llm.openai.base_url", openai_.base_url()},
             {"llm.openai.model", "gpt-test"},
             {"coder.runner", "loop"},
             {"channel.telegram.webhook_base_url", BaseURL()}}) {
      ASSERT_NO_FATAL_FAILURE(ConfigSet(key, value));
    }

    // The test writes the account with the server's key, as the API would;
    // the reconnect boots the services on the stored configuration and
    // brings the account up.
    ASSERT_NO_FATAL_FAILURE(OpenStore());
    ASSERT_NO_FATAL_FAILURE(CreateTelegramAccount(kAccount, "Main bot", kBotToken,
                                                  R"({"allowed_users":["501","502"],"group_policy":"open"})", "501"));
    ASSERT_TRUE(api_->Call("db.unset").contains("result"));
    ASSERT_NO_FATAL_FAILURE(SetDatabase());
    ASSERT_TRUE(WaitConnected(kAccount));
  }

  // Sends `text` from `sender` in `chat` (the sender's private chat when 0)
  // and waits for the answer; returns the model requests of that run.
  std::vector<ostrel::testing::RecordedRequest> Message(int64_t sender, const std::string& text, int64_t chat = 0) {
    const size_t before = openai_.requests().size();
    json update = FakeTelegram::TextUpdate(++update_id_, sender, text);
    if (chat != 0) update["message"]["chat"] = {{"id", chat}, {"type", "group"}, {"title", "Friends"}};
    EXPECT_EQ(telegram_.PushUpdate(update), 200);
    EXPECT_TRUE(telegram_.WaitForCalls("sendMessage", ++sent_, kWait)) << server_->out_text();
    const auto all = openai_.requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()};
  }
  // The tool result the model saw after the sender asked for read_file.
  std::string ToolResult(int64_t sender) {
    const auto requests = Message(sender, "please use read_file");
    if (requests.size() < 2) return "<no second request>";
    return requests[1].Json()["messages"].back()["content"].dump();
  }

  int64_t update_id_ = 0;
  size_t sent_ = 0;
  std::mutex mu_;
  std::optional<std::promise<void>> held_;  // guarded by mu_
  std::shared_future<void> hold_;           // guarded by mu_
};

TEST_F(PersonaServerTest, ChangesHoldFromTheSendersNextToolCall) {
  ASSERT_NO_FATAL_FAILURE(StartServer());

  // The family is installed: its own answers, not "not configured".
  EXPECT_EQ(api_->Call("persona.get")["error"], json::parse(R"({"code":-32602,"message":"id is required"})"));
  EXPECT_EQ(api_->Call("persona.add")["error"], json::parse(R"({"code":-32602,"message":"invalid params"})"));
  EXPECT_EQ(Ok("persona.list", nullptr), json::parse(R"({"personas":[]})"));

  // An allowed sender without a persona may not use the tool; the refusal
  // is what the resolver now holds in its cache for that sender.
  EXPECT_THAT(ToolResult(502), HasSubstr(kRefused));

  const std::string id = Ok("persona.add", {{"tier", "operator"},
                                              {"display_name", "Olga"},
                                              {"channel_type", "telegram"},
                                              {"account_id", kAccount},
                                              {"sender_id", "502"}})
                             .value("id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Ok("persona.resolve", {{"channel_type", "telegram"}, {"account_id", kAccount}, {"sender_id", "502"}})
                .value("tier", ""),
            "operator");
  EXPECT_THAT(ToolResult(502), HasSubstr("secret notes")) << "the operator's call runs";

  EXPECT_EQ(Ok("persona.suspend", {{"id", id}}), json::object());
  EXPECT_THAT(ToolResult(502), HasSubstr(kRefused)) << "refused without waiting for the cache to expire";
  EXPECT_EQ(Ok("persona.resume", {{"id", id}}), json::object());
  EXPECT_THAT(ToolResult(502), HasSubstr("secret notes"));

  // A suspension while the run is under way ends it at its next tool call.
  Hold();
  const size_t before = openai_.requests().size();
  EXPECT_EQ(telegram_.PushUpdate(FakeTelegram::TextUpdate(++update_id_, 502, "please use read_file twice")), 200);
  ASSERT_TRUE(openai_.WaitForRequests(before + 2, kWait)) << server_->out_text();
  EXPECT_EQ(Ok("persona.suspend", {{"id", id}}), json::object());
  Release();
  EXPECT_TRUE(telegram_.WaitForCalls("sendMessage", ++sent_, kWait)) << server_->out_text();
  EXPECT_EQ(openai_.requests().size(), before + 2) << "the run ended at the revoked call";
  EXPECT_TRUE(Eventually(
      [&] {
        auto n = db().QueryValue("SELECT count(*)::text FROM runs WHERE status IN ('completed', 'failed')");
        auto all = db().QueryValue("SELECT count(*)::text FROM runs");
        return n && *n && all && *all && **n == **all;
      },
      kWait));
  const auto run_lines = db().QueryValue(
      "SELECT string_agg(content::text, ' ') FROM session_messages WHERE content::text LIKE '%access has been revoked%'");
  ASSERT_THAT(run_lines, IsOk());
  EXPECT_TRUE(*run_lines && (*run_lines)->find("error: your access has been revoked") != std::string::npos)
      << server_->out_text();

  // An audience policy for a group chat gives its senders the audience
  // paragraph; disabling it takes the paragraph away.
  EXPECT_THAT(Message(601, "hello", kGroup).at(0).body, Not(HasSubstr(kAudienceParagraph)));
  const std::string policy =
      Ok("audience.enable", {{"channel_type", "telegram"}, {"account_id", kAccount}, {"chat_id", "-1001"}})
          .value("id", "");
  ASSERT_FALSE(policy.empty());
  EXPECT_THAT(Message(601, "hello", kGroup).at(0).body, HasSubstr(kAudienceParagraph));
  EXPECT_EQ(Ok("audience.disable", {{"channel_type", "telegram"}, {"account_id", kAccount}, {"chat_id", "-1001"}}),
            json::object());
  EXPECT_THAT(Message(601, "hello", kGroup).at(0).body, Not(HasSubstr(kAudienceParagraph)));

  const json audit = Ok("persona.audit", {{"limit", 3}});
  ASSERT_EQ(audit["entries"].size(), 3u) << audit.dump();
  EXPECT_EQ(audit["entries"][0]["action"], "audience_disabled");
  EXPECT_EQ(audit["entries"][0]["actor"], "owner:cli");
  EXPECT_EQ(audit["entries"][1]["action"], "audience_enabled");
  EXPECT_EQ(audit["entries"][2]["action"], "suspended");
}

}  // namespace
}  // namespace ostrel::app
