// Runs the built ostrel-server as a child process on the test cluster with a
// loopback Bot API and a loopback OpenAI API: a Telegram account written to
// the store comes up once the webhook base address is configured, updates
// pushed to its webhook become runs whose answers go back as HTML messages,
// each sender's persona decides what its run may do, and a message that
// arrives while the main lane is full waits for a slot instead of vanishing.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/front/http_probe_test.h"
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
using ::ostrel::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kBotToken = "5550001:BOT-secret-token";
constexpr const char* kAccount = "telegram:main";

class TelegramServerTest : public ostrel::testing::ChannelServerTest {
 protected:
  TelegramServerTest() : ChannelServerTest(OSTREL_SERVER_PATH, {.token = kBotToken}) {}

  void SetUp() override {
    ChannelServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    openai_.SetResponder([](const ostrel::testing::RecordedRequest& req) { return Answer(req.Json()); });
    dir_.WriteFile(".ostrel/workspace/notes.txt", "secret notes\n");
  }
  void CheckStoppedServer() override { EXPECT_THAT(server_->out_text(), Not(HasSubstr("BOT-secret"))); }

  // The model: a tool call when asked for one, an answer naming the tool's
  // result after it, "**Hello** there" otherwise.
  static FakeOpenAI::Reply Answer(const json& request) {
    const json& messages = request["messages"];
    const json& last = messages.back();
    if (last["role"] == "tool") return FakeOpenAI::Text("Tool said: " + last["content"].get<std::string>());
    const std::string text = last["content"].is_string() ? last["content"].get<std::string>() : last["content"].dump();
    if (text.find("write at length") != std::string::npos) return FakeOpenAI::Text(LongAnswer());
    if (text.find("use read_file") != std::string::npos) {
      return FakeOpenAI::Calls({{.id = "call_1", .name = "read_file", .arguments = R"({"path":"notes.txt"})"}});
    }
    return FakeOpenAI::Text("**Hello** there");
  }

  // An answer of two Telegram messages: two paragraphs of 3000 bytes.
  static std::string LongAnswer() { return std::string(3000, 'a') + "\n\n" + std::string(3000, 'b'); }

  void StartServer() {
    ASSERT_NO_FATAL_FAILURE(StartStaticServer());
    ASSERT_NO_FATAL_FAILURE(OpenStore());
    // The server hears account changes once its store's listener is in
    // LISTEN (the test's own store listens too: two).
    ASSERT_TRUE(WaitForAccountListeners(2));
  }

  // The server with the main account connected through its webhook.
  void StartConnected() {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ConfigSet("channel.telegram.webhook_base_url", BaseURL());
    ASSERT_NO_FATAL_FAILURE(CreateAccount());
    ASSERT_TRUE(WaitForState("connected"));
  }

  void CreateAccount() {
    ASSERT_NO_FATAL_FAILURE(CreateTelegramAccount(kAccount, "Main bot", kBotToken,
                                                  R"({"allowed_users":["501","502","503","504"]})", "501"));
  }
  std::string Column(const std::string& column) { return ChannelServerTest::Column(kAccount, column); }
  ::testing::AssertionResult WaitForState(const std::string& state) {
    return ChannelServerTest::WaitForState(kAccount, state);
  }
  // The text of the n-th (from 0) sendMessage.
  json SentMessage(size_t n) {
    EXPECT_TRUE(telegram_.WaitForCalls("sendMessage", n + 1, kWait)) << server_->out_text();
    const auto sent = telegram_.calls("sendMessage");
    return sent.size() > n ? sent[n].Json() : json();
  }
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
  EXPECT_THAT(front::probe::RawExchange(port_,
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

  // Withdrawing the base address (what the desktop does when remote access
  // ends) is accepted, and the account is back to not configured.
  ConfigSet("channel.telegram.webhook_base_url", "");
  ASSERT_TRUE(WaitForState("error"));
  EXPECT_EQ(Column("last_error"), "webhook_base_url not configured");
  EXPECT_EQ(telegram_.webhook_url(), "") << "the old address is deregistered";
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

// Four web messages whose model calls are held fill the main lane: a fifth
// web message is refused with "queue overloaded", which its JSON-RPC caller
// sees; a Telegram message, already answered 200 to the Bot API, waits for
// a slot and is answered once one frees.
TEST_F(TelegramServerTest, MessageArrivingOnAFullLaneWaitsForASlot) {
  auto gate = std::make_shared<ostrel::testing::Gate>();
  openai_.SetResponder([gate](const ostrel::testing::RecordedRequest& req) {
    if (req.body.find("hold on") != std::string::npos) (void)gate->Wait();  // opened at the end at the latest
    return Answer(req.Json());
  });
  struct OpenAtExit {
    std::shared_ptr<ostrel::testing::Gate> gate;
    ~OpenAtExit() { gate->Open(); }
  } open_at_exit{gate};

  ASSERT_NO_FATAL_FAILURE(StartConnected());

  for (int i = 0; i < 4; ++i) {
    const json accepted = Ok("chat.send", {{"body", "hold on"}, {"session_key", "web-" + std::to_string(i)}});
    EXPECT_EQ(accepted["status"], "accepted");
  }
  ASSERT_TRUE(openai_.WaitForRequests(4, kWait));
  EXPECT_EQ(Call("chat.send", {{"body", "one more"}, {"session_key", "web-4"}})["error"],
            json::parse(R"({"code":-32000,"message":"queue overloaded"})"));

  EXPECT_EQ(telegram_.PushUpdate(FakeTelegram::TextUpdate(20, 501, "hello")), 200);
  // Still refused: the lane holds the four, and the Telegram message waits.
  EXPECT_EQ(Call("chat.send", {{"body", "one more"}, {"session_key", "web-4"}})["error"]["message"],
            "queue overloaded");
  EXPECT_TRUE(telegram_.calls("sendMessage").empty());

  gate->Open();
  const json answer = SentMessage(0);
  EXPECT_EQ(answer["chat_id"], 501);
  EXPECT_EQ(answer["text"], "<b>Hello</b> there");
  EXPECT_EQ(openai_.requests().size(), 5u);
}

// The Bot API pauses chat 502 for five minutes: the answer it refused waits
// in the outbox for the pause to end, without counting as a failed attempt,
// and the chat's later answers wait behind it, in order, rather than being
// sent into the paused chat; chat 501 is answered at once.
TEST_F(TelegramServerTest, AChatPausedByTheBotAPIHoldsBackNoOtherChat) {
  ASSERT_NO_FATAL_FAILURE(StartConnected());

  telegram_.ScriptChat(502, FakeTelegram::TooManyRequests(300));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(telegram_.PushUpdate(FakeTelegram::TextUpdate(30 + i, 502, "hello " + std::to_string(i))), 200);
  }
  ASSERT_TRUE(Eventually(
      [&] { return Value("SELECT count(*)::text FROM notification_outbox WHERE origin_recipient = '502'") == "4"; },
      kWait))
      << server_->out_text();
  EXPECT_TRUE(telegram_.WaitForCalls("sendMessage", 1, kWait));

  const auto pushed = std::chrono::steady_clock::now();
  EXPECT_EQ(telegram_.PushUpdate(FakeTelegram::TextUpdate(40, 501, "hello")), 200);
  ASSERT_TRUE(Eventually(
      [&] {
        return !Sent("sendMessage", [](const FakeTelegram::Call& c) { return c.Json()["chat_id"] == 501; }).empty();
      },
      std::chrono::seconds(30)))
      << server_->out_text();
  EXPECT_LT(std::chrono::steady_clock::now() - pushed, std::chrono::seconds(30));

  const std::string outbox =
      "SELECT string_agg(state || '/' || attempt_count || '/' || COALESCE((next_attempt_at > NOW() + INTERVAL "
      "'200 seconds')::text, 'behind'), ',' ORDER BY created_at) FROM notification_outbox WHERE origin_recipient = "
      "'502'";
  ASSERT_TRUE(Eventually([&] { return Value(outbox) == "pending/0/true,pending/0/behind,pending/0/behind,pending/0/behind"; },
                         kWait))
      << Value(outbox);
  EXPECT_EQ(Sent("sendMessage", [](const FakeTelegram::Call& c) { return c.Json()["chat_id"] == 502; }).size(), 1u)
      << "the later answers were not sent into the paused chat";
}

// An answer of two parts whose second part the Bot API refuses once: the
// retry sends only the second part, and the first arrives once.
TEST_F(TelegramServerTest, ASplitAnswerResumesAfterThePartsThatArrived) {
  ASSERT_NO_FATAL_FAILURE(StartConnected());

  telegram_.Script("sendMessage", FakeTelegram::Pass());
  telegram_.Script("sendMessage", FakeTelegram::TooManyRequests(1));
  EXPECT_EQ(telegram_.PushUpdate(FakeTelegram::TextUpdate(50, 501, "please write at length")), 200);
  ASSERT_TRUE(Eventually(
      [&] { return Value("SELECT state FROM notification_outbox WHERE origin_recipient = '501'") == "delivered"; },
      std::chrono::seconds(30)))
      << server_->out_text();
  std::vector<std::string> texts;
  for (const auto& c : telegram_.calls("sendMessage")) texts.push_back(c.Json()["text"].get<std::string>().substr(0, 3));
  EXPECT_THAT(texts, ::testing::ElementsAre("aaa", "bbb", "bbb")) << "the refused part again, the first one not";
  EXPECT_EQ(Value("SELECT array_length(sent_parts, 1)::text FROM notification_outbox"), "2");
}

// An answer for the origin and a default channel whose second copy cannot
// be queued: no copy is queued, and the direct fallback answers the origin
// once.
TEST_F(TelegramServerTest, AFanOutThatCannotBeQueuedWholeAnswersTheOriginOnce) {
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  ASSERT_NO_FATAL_FAILURE(CreateTelegramAccount("telegram:second", "Second bot", kBotToken, "{}", "601"));
  ASSERT_TRUE(ChannelServerTest::WaitForState("telegram:second", "connected"));
  (void)Ok("delivery.preferences.set",
           {{"origin_channel_policy", "origin_plus_default"}, {"default_channels", {"telegram:second"}}});
  ASSERT_THAT(db().Exec("CREATE FUNCTION refuse_second() RETURNS trigger AS $$ BEGIN IF NEW.target_channel = "
                        "'telegram:second' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE "
                        "plpgsql; CREATE TRIGGER refuse_second BEFORE INSERT ON notification_outbox FOR EACH ROW "
                        "EXECUTE FUNCTION refuse_second()"),
              IsOk());

  std::string secret;
  for (const FakeTelegram::Call& c : telegram_.calls("setWebhook")) {
    if (c.Json().value("url", "").ends_with("telegram:main")) secret = c.Json().value("secret_token", "");
  }
  EXPECT_EQ(Post("/webhook/telegram/telegram:main", FakeTelegram::TextUpdate(60, 501, "hello").dump(), secret), 200);
  auto to = [&](int64_t chat) {
    return Sent("sendMessage", [chat](const FakeTelegram::Call& c) { return c.Json()["chat_id"] == chat; }).size();
  };
  ASSERT_TRUE(Eventually([&] { return to(501) >= 1; }, kWait)) << server_->out_text();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // room for a second copy to arrive
  EXPECT_EQ(to(501), 1u);
  EXPECT_EQ(to(601), 0u);
  EXPECT_EQ(Value("SELECT count(*)::text FROM notification_outbox"), "0");
}

// A sticker carries no text: the sender hears that only text is read, and no
// run is made of it.
TEST_F(TelegramServerTest, AStickerIsAnsweredThatOnlyTextIsRead) {
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  json sticker = FakeTelegram::TextUpdate(80, 501, "");
  sticker["message"].erase("text");
  sticker["message"]["sticker"] = {{"file_id", "CAACAgIAAxk"}, {"file_unique_id", "AgADxk"}, {"type", "regular"},
                                   {"width", 512},           {"height", 512},            {"is_animated", false},
                                   {"is_video", false},      {"emoji", "\xF0\x9F\x91\x8D"}};
  EXPECT_EQ(telegram_.PushUpdate(sticker), 200);
  const json reply = SentMessage(0);
  EXPECT_EQ(reply["chat_id"], 501);
  EXPECT_THAT(reply.value("text", ""), HasSubstr("only read text messages"));
  EXPECT_TRUE(openai_.requests().empty());
}

// Anyone can add the bot to a channel or group of their own, or write to
// it: of all that, only the channel the owner allowed and the owner's own
// messages reach the model and get answers. What strangers sent is marked
// handled, with no answer and no model call.
TEST_F(TelegramServerTest, OnlyTheOwnersPeopleAndAllowedChannelsReachTheModel) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ConfigSet("channel.telegram.webhook_base_url", BaseURL());
  ASSERT_NO_FATAL_FAILURE(CreateTelegramAccount(kAccount, "Main bot", kBotToken,
                                                R"({"allowed_users":["501"],"allowed_channels":["-1001"]})", "501"));
  ASSERT_TRUE(WaitForState("connected"));

  auto post = [](int64_t update_id, int64_t chat, json content) {
    json message = {{"message_id", update_id},
                    {"chat", {{"id", chat}, {"type", "channel"}, {"title", "Somebody's channel"}}},
                    {"sender_chat", {{"id", chat}, {"type", "channel"}}},
                    {"date", 1735689600}};
    message.update(content);
    return json{{"update_id", update_id}, {"channel_post", std::move(message)}};
  };
  json group = FakeTelegram::TextUpdate(23, 999, "stranger in a group");
  group["message"]["chat"] = {{"id", -900}, {"type", "supergroup"}, {"title", "Their group"}};
  json press = {{"update_id", 24},
                {"callback_query",
                 {{"id", "q24"},
                  {"from", {{"id", 999}, {"first_name", "Eve"}}},
                  {"data", "menu:stranger press"},
                  {"message", {{"message_id", 3}, {"chat", {{"id", -1002}, {"type", "channel"}}}, {"date", 1}}}}}};
  json forwarded = FakeTelegram::TextUpdate(25, 999, "forwarded by a stranger");
  forwarded["message"]["forward_origin"] = {{"type", "user"}, {"date", 1}, {"sender_user", {{"id", 501}, {"first_name", "Owner"}}}};
  json edited = FakeTelegram::TextUpdate(26, 999, "stranger edited");
  edited["edited_message"] = edited["message"];
  edited.erase("message");
  const std::vector<json> strangers = {post(20, -1002, {{"text", "stranger's post"}}),
                                       post(21, -1002, {{"sticker", {{"file_id", "S"}, {"file_unique_id", "s"}}}}),
                                       FakeTelegram::TextUpdate(22, 999, "stranger's message"),
                                       group, press, forwarded, edited};
  for (const json& u : strangers) EXPECT_EQ(telegram_.PushUpdate(u), 200) << u.dump();
  EXPECT_EQ(telegram_.PushUpdate(post(30, -1001, {{"text", "the owner's channel"}})), 200);
  EXPECT_EQ(telegram_.PushUpdate(FakeTelegram::TextUpdate(31, 501, "the owner")), 200);

  ASSERT_TRUE(telegram_.WaitForCalls("sendMessage", 2, kWait)) << server_->out_text();
  ASSERT_TRUE(Eventually(
      [&] { return Value("SELECT count(*)::text FROM channel_inbound WHERE answered_at IS NULL") == "0"; }, kWait))
      << "every update was handled\n" << server_->out_text();
  std::vector<int64_t> chats;
  for (const FakeTelegram::Call& c : telegram_.calls("sendMessage")) chats.push_back(c.Json().value("chat_id", 0));
  EXPECT_THAT(chats, ::testing::UnorderedElementsAre(-1001, 501));
  EXPECT_TRUE(telegram_.calls("answerCallbackQuery").empty());
  const auto requests = openai_.requests();
  EXPECT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_THAT(r.body, Not(HasSubstr("stranger"))) << r.body;
}

// The Bot API stops answering (every send and the webhook's removal hang)
// while stickers wait for their answers and a run's answer waits to be
// sent: the server's whole stop still ends well inside the desktop's wait
// before it kills the server (20 s), and what it could not answer is owed
// to the next start, which answers it.
TEST_F(TelegramServerTest, AStopWithAHangingBotAPIEndsWellInsideTheDesktopsWait) {
  constexpr auto kDesktopWait = std::chrono::seconds(20);
  constexpr int kStickers = 12;
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  for (int i = 0; i < 3 * kStickers; ++i) telegram_.Script("sendMessage", FakeTelegram::Hold());
  telegram_.Script("deleteWebhook", FakeTelegram::Hold());
  EXPECT_EQ(telegram_.PushUpdate(FakeTelegram::TextUpdate(100, 501, "hello")), 200);
  ASSERT_TRUE(telegram_.WaitForCalls("sendMessage", 1, kWait)) << server_->out_text();
  for (int i = 0; i < kStickers; ++i) {
    json sticker = FakeTelegram::TextUpdate(101 + i, 501 + i % 4, "");
    sticker["message"].erase("text");
    sticker["message"]["sticker"] = {{"file_id", "S" + std::to_string(i)}, {"file_unique_id", "s"}};
    EXPECT_EQ(telegram_.PushUpdate(sticker), 200);
  }
  ASSERT_TRUE(telegram_.WaitForCalls("sendMessage", 5, kWait)) << "every worker waits on the API\n"
                                                                << server_->out_text();

  const auto began = std::chrono::steady_clock::now();
  server_->Signal(SIGTERM);
  ASSERT_EQ(server_->Wait(), 0) << server_->out_text();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, kDesktopWait * 7 / 10)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n" << server_->out_text();
  EXPECT_EQ(Value("SELECT count(*)::text FROM channel_inbound WHERE answered_at IS NULL"), std::to_string(kStickers));

  telegram_.ReleaseHeld();
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_TRUE(WaitForState("connected"));
  EXPECT_TRUE(Eventually(
      [&] { return Value("SELECT count(*)::text FROM channel_inbound WHERE answered_at IS NULL") == "0"; }, kWait))
      << server_->out_text();
  // The run's answer: once cut short by the stop, once after the start.
  EXPECT_TRUE(Eventually(
      [&] {
        return Sent("sendMessage", [](const FakeTelegram::Call& c) {
                 return c.Json().value("text", "") == "<b>Hello</b> there";
               }).size() == 2;
      },
      kWait));
}

// An API caller names a stored update in its message's metadata: its
// message is answered as its own, and the update, when it arrives, gets
// its own answer.
TEST_F(TelegramServerTest, AnAPICallerCannotPoseAsAStoredUpdate) {
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  (void)Ok("ingest", {{"message", "from the api"},
                      {"channel", kAccount},
                      {"metadata", {{"inbound_update", "90"}, {"origin_chat_id", "501"}}}});
  ASSERT_TRUE(telegram_.WaitForCalls("sendMessage", 1, kWait)) << server_->out_text();
  EXPECT_EQ(telegram_.PushUpdate(FakeTelegram::TextUpdate(90, 501, "hello")), 200);
  ASSERT_TRUE(telegram_.WaitForCalls("sendMessage", 2, kWait)) << "the update's own answer\n" << server_->out_text();
  EXPECT_EQ(SentMessage(1)["chat_id"], 501);
  EXPECT_TRUE(Eventually([&] {
    return Value("SELECT count(*)::text FROM channel_inbound WHERE update_id = '90' AND answered_at IS NOT NULL") == "1";
  }, kWait));
}

// The Bot API fails the text-only answer to a sticker: the update stays
// owed, and the next start of the server answers it, once.
TEST_F(TelegramServerTest, ASentenceTheBotAPIRefusedIsSentAfterTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  telegram_.Script("sendMessage", FakeTelegram::BadGatewayHtml());
  json sticker = FakeTelegram::TextUpdate(81, 501, "");
  sticker["message"].erase("text");
  sticker["message"]["sticker"] = {{"file_id", "CAACAgIAAxk"}, {"file_unique_id", "AgADxk"}, {"type", "regular"}};
  EXPECT_EQ(telegram_.PushUpdate(sticker), 200);
  ASSERT_TRUE(telegram_.WaitForCalls("sendMessage", 1, kWait)) << server_->out_text();
  // The stop waits for the adapter's worker, whose send has failed by then.
  server_->Signal(SIGTERM);
  ASSERT_EQ(server_->Wait(), 0) << server_->out_text();
  EXPECT_EQ(Value("SELECT count(*)::text FROM channel_inbound WHERE answered_at IS NULL"), "1");

  ASSERT_NO_FATAL_FAILURE(StartServer());
  const json reply = SentMessage(1);
  EXPECT_EQ(reply["chat_id"], 501);
  EXPECT_THAT(reply.value("text", ""), HasSubstr("only read text messages"));
  ASSERT_TRUE(Eventually(
      [&] { return Value("SELECT count(*)::text FROM channel_inbound WHERE answered_at IS NULL") == "0"; }, kWait));
  EXPECT_EQ(telegram_.calls("sendMessage").size(), 2u);
  EXPECT_TRUE(openai_.requests().empty());
}

// The webhook is registered below the configured path prefix and served
// there; a prefix the server cannot serve keeps the account from coming up
// as "connected" while deaf.
TEST_F(TelegramServerTest, TheWebhookIsServedWhereItIsRegistered) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ConfigSet("channel.telegram.webhook_path_prefix", "/webhook/tg/");
  ConfigSet("channel.telegram.webhook_base_url", BaseURL());
  ASSERT_NO_FATAL_FAILURE(CreateAccount());
  ASSERT_TRUE(WaitForState("connected"));
  EXPECT_EQ(telegram_.webhook_url(), BaseURL() + "webhook/tg/telegram:main");
  EXPECT_EQ(telegram_.PushUpdate(FakeTelegram::TextUpdate(90, 501, "hello")), 200);
  EXPECT_EQ(SentMessage(0)["text"], "<b>Hello</b> there");
  EXPECT_EQ(Post("/webhook/other/telegram:main", "{}", telegram_.webhook_secret()), 404) << "only its own prefix";

  ConfigSet("channel.telegram.webhook_path_prefix", "/hooks/tg/");
  ASSERT_TRUE(WaitForState("error"));
  EXPECT_EQ(Column("last_error"), "webhook_path_prefix must be a path below /webhook/ that ends with /");
}

// Updates taken (200) while the main lane is full wait in the adapter: those
// its dispatch workers hold and those still queued behind them. They are
// stored, so when the adapter goes none is dropped, and no sender is asked
// to send it again: the next adapter of the account answers them.
class TelegramHeldUpdatesTest : public TelegramServerTest {
 protected:
  void SetUp() override {
    TelegramServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    openai_.SetResponder([held = held_](const ostrel::testing::RecordedRequest& req) {
      if (req.body.find("hold on") != std::string::npos) (void)held->Wait();  // opened by TearDown at the latest
      return Answer(req.Json());
    });
  }
  void TearDown() override {
    held_->Open();
    TelegramServerTest::TearDown();
  }

  // Fills the lane with four held web runs, then pushes `n` updates that
  // the dispatcher's four workers and its queue take.
  void PushWhileTheLaneIsFull(int n) {
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    for (int i = 0; i < 4; ++i) {
      (void)Ok("chat.send", {{"body", "hold on"}, {"session_key", "web-" + std::to_string(i)}});
    }
    ASSERT_TRUE(openai_.WaitForRequests(4, kWait));
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(telegram_.PushUpdate(FakeTelegram::TextUpdate(70 + i, 501 + i % 4, "hello")), 200);
    }
    EXPECT_TRUE(telegram_.calls("sendMessage").empty());
  }
  // The texts sent so far, sorted.
  std::vector<std::string> Replies() {
    std::vector<std::string> out;
    for (const auto& c : telegram_.calls("sendMessage")) out.push_back(c.Json().value("text", ""));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Holds the model's answers to "hold on" until opened (or the test ends).
  std::shared_ptr<ostrel::testing::Gate> held_ = std::make_shared<ostrel::testing::Gate>();
};

TEST_F(TelegramHeldUpdatesTest, AReplacedAdapterAnswersEveryUpdateItTook) {
  ASSERT_NO_FATAL_FAILURE(PushWhileTheLaneIsFull(7));
  // A setting of every Telegram adapter: each account's adapter is replaced.
  ConfigSet("channel.telegram.max_connections", "20");
  ASSERT_TRUE(WaitForState("connected")) << "the new adapter is up";
  held_->Open();
  ASSERT_TRUE(telegram_.WaitForCalls("sendMessage", 7, kWait)) << server_->out_text();
  EXPECT_THAT(Replies(), ::testing::Each(HasSubstr("Hello"))) << "answered by the model";
}

TEST_F(TelegramHeldUpdatesTest, AStoppingServerLeavesEveryUpdateItTookToTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(PushWhileTheLaneIsFull(7));
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0) << server_->out_text();
  EXPECT_TRUE(Replies().empty()) << "no sender is asked to send it again";
  EXPECT_EQ(Value("SELECT count(*)::text FROM channel_inbound WHERE answered_at IS NULL"), "7")
      << "left for the next start to answer";
}

}  // namespace
}  // namespace ostrel::app
