// Runs the built ostrel-server as a child process on the test cluster with a
// loopback Slack Web API, a loopback Bot API and a loopback OpenAI API: a
// Slack account added through "channel.slack.add" comes up, signed Events
// API callbacks to its webhook become runs whose answers go back through
// chat.postMessage, an approval request raised from a Slack message is
// posted and later edited as readable mrkdwn, and the "channel." methods
// administer the accounts against the running adapters.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/front/http_probe_test.h"
#include "testing/channel/channel_server.h"
#include "testing/eventually.h"
#include "testing/fakes/openai/fake_openai.h"
#include "testing/fakes/slack/fake_slack.h"
#include "testing/fakes/telegram/fake_telegram.h"
#include "testing/matchers.h"
#include "testing/plugins/test_plugins.h"

#ifndef OSTREL_SERVER_PATH
#error "OSTREL_SERVER_PATH must name the server binary"
#endif

namespace ostrel::app {
namespace {

using nlohmann::json;
using ::ostrel::testing::Eventually;
using ::ostrel::testing::FakeOpenAI;
using ::ostrel::testing::FakeSlack;
using ::ostrel::testing::IsOk;
using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kSlackToken = "xoxb-1111-SLACKSECRETTOKEN";
constexpr const char* kSigningSecret = "sign-SECRET-8c1f";
constexpr const char* kTelegramToken = "5550002:TG-secret-token";

class SlackServerTest : public ostrel::testing::ChannelServerTest {
 protected:
  SlackServerTest() : ChannelServerTest(OSTREL_SERVER_PATH, {.token = kTelegramToken}) {}

  void SetUp() override {
    ChannelServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_THAT(slack_.Start(), IsOk());
    AddSecret(kSlackToken);
    AddSecret(kSigningSecret);
    openai_.SetResponder([](const ostrel::testing::RecordedRequest&) { return FakeOpenAI::Text("**Hello** there"); });
  }
  void CheckStoppedServer() override {
    for (const char* secret : {kSlackToken, kSigningSecret, kTelegramToken}) {
      EXPECT_THAT(server_->out_text() + server_->ErrText(), Not(HasSubstr(secret)));
    }
  }

  void StartServer() {
    ASSERT_NO_FATAL_FAILURE(StartStaticServer({{"OSTREL_IO_SLACK_API_URL", slack_.base_url()}}));
    ASSERT_NO_FATAL_FAILURE(OpenPool());
    // The server hears account changes once its store's listener is in LISTEN.
    ASSERT_TRUE(WaitForAccountListeners(1));
  }

  // "<code> <message>" of an error answer.
  std::string Refusal(const std::string& method, json params = nullptr) {
    json r = Call(method, std::move(params));
    if (!r.contains("error")) return "no error: " + r.dump();
    return std::to_string(r["error"]["code"].get<int>()) + " " + r["error"]["message"].get<std::string>();
  }
  // The n-th (from 0) chat.postMessage.
  json Posted(size_t n) {
    EXPECT_TRUE(slack_.WaitForCalls("chat.postMessage", n + 1, kWait)) << server_->out_text();
    const auto posts = slack_.calls("chat.postMessage");
    return posts.size() > n ? posts[n].Json() : json();
  }
  FakeSlack::Posted Event(const json& body, std::optional<int64_t> timestamp = std::nullopt) {
    return FakeSlack::PostEvent(port_, "slack:main", kSigningSecret, body.dump(), timestamp);
  }
  json SlackAdd(json extra) {
    json params{{"account_id", "slack:main"}, {"bot_token", kSlackToken}, {"signing_secret", kSigningSecret}};
    if (extra.is_object()) params.update(extra);
    return params;
  }

  // The account slack:main with `settings` (through "channel.slack.add"),
  // whose operator U1 asks in the DM D1 for a call of a plugin's critical
  // tool (with both quotes in its arguments; the tool's calls go to calls_):
  // `pending` is the request once its notice went out.
  void RaiseApproval(json settings, json& pending) {
    test_plugins::WriteHelperPlugin(
        dir_.Path(".ostrel/workspace/.plugins"), "p", {"--calls-file=" + calls_.string()},
        json{{"capabilities", {{"tools", json::array({{{"name", "record"}, {"risk_level", "critical"}}})}}}});
    // The model calls the plugin's critical tool and reports the tool's
    // answer once it came back.
    openai_.SetResponder([](const ostrel::testing::RecordedRequest& req) {
      const json body = req.Json();
      const json& last = body["messages"].back();
      if (last["role"] == "tool") return FakeOpenAI::Text("Tool said: " + last["content"].get<std::string>());
      std::string name = "record";
      for (const json& t : body.value("tools", json::array())) {
        const std::string n = t["function"]["name"];
        if (n.find("record") != std::string::npos) name = n;
      }
      return FakeOpenAI::Calls({{.id = "call_1", .name = name, .arguments = R"({"note":"it's"})"}});
    });
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_TRUE(Call("plugin.approve", {{"name", "p"}}).contains("result"));
    ASSERT_THAT(db().Exec("INSERT INTO personas (tier, display_name, channel_type, account_id, sender_id) "
                          "VALUES ('operator', 'Op', 'slack', 'slack:main', 'U1')"),
                IsOk());
    ASSERT_TRUE(Ok("channel.slack.add", SlackAdd(std::move(settings))).contains("account"));
    ASSERT_TRUE(WaitForState("slack:main", "connected"));

    EXPECT_EQ(Event(FakeSlack::DirectMessage("Ev1", "U1", "D1", "please record this", "1700000100.000100")).status,
              200);
    ASSERT_TRUE(Eventually(
        [&] {
          const json all = Ok("escalation.list", {{"status", "pending"}})["escalations"];
          if (all.empty() || !all[0].contains("notify_msg_id")) return false;
          pending = all[0];
          return true;
        },
        kWait))
        << server_->out_text();
  }

  const std::filesystem::path calls_ = dir_.Path("calls.txt");
  FakeSlack slack_{{.token = kSlackToken,
                    .channels = json::parse(R"([{"id":"C1","name":"general","is_private":false,"num_members":12},
                                                {"id":"G2","name":"ops","is_private":true,"num_members":3}])")}};
};

TEST_F(SlackServerTest, SignedEventsBecomeRunsAnsweredOnSlack) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const json added = Ok("channel.slack.add", SlackAdd({{"allowed_users", {"U1"}},
                                                           {"group_policy", "allowlist"},
                                                           {"allowed_channels", {"C1"}},
                                                           {"default_channel", "C1"}}));
  EXPECT_EQ(added["account"]["display_name"], "Ostrel Team Bot");
  ASSERT_TRUE(WaitForState("slack:main", "connected"));
  EXPECT_EQ(Ok("channel.get", {{"id", "slack:main"}})["health"]["connected"], true);
  EXPECT_THAT(Column("slack:main", "webhook_secret"), StartsWith("enc:v1:"));
  EXPECT_EQ(Column("slack:main", "default_recipient"), "C1");

  // A direct message from an allowed user: one run, its answer in the DM,
  // the ack reaction added before and removed after the hand-over.
  EXPECT_EQ(Event(FakeSlack::DirectMessage("Ev1", "U1", "D1", "hello", "1700000100.000100")).status, 200);
  const json answer = Posted(0);
  EXPECT_EQ(answer["channel"], "D1");
  EXPECT_EQ(answer["text"], "*Hello* there");
  EXPECT_FALSE(answer.contains("thread_ts"));
  ASSERT_TRUE(slack_.WaitForCalls("reactions.remove", 1, kWait));
  std::vector<std::string> reactions;
  for (const auto& c : slack_.calls()) {
    if (c.method.starts_with("reactions.")) reactions.push_back(c.method + " " + c.Json()["timestamp"].get<std::string>());
  }
  EXPECT_THAT(reactions, ::testing::ElementsAre("reactions.add 1700000100.000100", "reactions.remove 1700000100.000100"));

  // The same event again is answered but not run again; a mention in an
  // allowed channel is answered in its thread.
  EXPECT_EQ(Event(FakeSlack::DirectMessage("Ev1", "U1", "D1", "hello", "1700000100.000100")).status, 200);
  EXPECT_EQ(Event(FakeSlack::Mention("Ev2", "U1", "C1", "<@UBOT> status?", "1700000200.000100")).status, 200);
  const json threaded = Posted(1);
  EXPECT_EQ(threaded["channel"], "C1");
  EXPECT_EQ(threaded["thread_ts"], "1700000200.000100");
  EXPECT_EQ(slack_.calls("chat.postMessage").size(), 2u);
  EXPECT_EQ(openai_.requests().size(), 2u) << "the repeated event id ran once";

  // The webhook's own checks.
  const std::string challenge = R"({"type":"url_verification","challenge":"ch-42"})";
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // One second inside the window, and two outside it, so the server's clock
  // may tick meanwhile; the adapter's tests hold the exact boundary.
  const FakeSlack::Posted verified = FakeSlack::PostEvent(port_, "slack:main", kSigningSecret, challenge, now - 299);
  EXPECT_EQ(verified.status, 200);
  EXPECT_EQ(verified.body, "ch-42");
  EXPECT_THAT(verified.content_type, StartsWith("text/plain"));
  EXPECT_EQ(FakeSlack::PostEvent(port_, "slack:main", kSigningSecret, challenge, now - 302).status, 401);
  EXPECT_EQ(FakeSlack::PostEvent(port_, "slack:main", kSigningSecret, challenge, now + 302).status, 401);
  std::string upper = FakeSlack::Sign(kSigningSecret, std::to_string(now), challenge);
  std::transform(upper.begin() + 3, upper.end(), upper.begin() + 3, ::toupper);
  EXPECT_EQ(FakeSlack::PostRaw(port_, "slack:main", challenge, std::to_string(now), upper).status, 401);
  EXPECT_THAT(front::probe::RawExchange(port_,
                                 "POST /webhook/slack/slack:main HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                     std::to_string((256 << 10) + 1),
                                 /*sent=*/(256 << 10) + 1),
              StartsWith("HTTP/1.1 413"));
  EXPECT_EQ(FakeSlack::PostEvent(port_, "slack:other", kSigningSecret, challenge).status, 404);

  // An account without a signing secret comes up but has no webhook.
  Result<config::Encryptor> enc = config::Encryptor::FromKey(kKey);
  ASSERT_TRUE(enc.has_value());
  config::Encryptor key = std::move(*enc);
  store_ = channel::NewPostgresAccountStore(*pool_, &key, log::Default());
  ASSERT_THAT(store_->Create(Context::Background(),
                             channel::Account{.id = "slack:nosecret", .channel_type = "slack", .bot_token = kSlackToken}),
              IsOk());
  ASSERT_TRUE(WaitForState("slack:nosecret", "connected"));
  EXPECT_EQ(FakeSlack::PostEvent(port_, "slack:nosecret", kSigningSecret, challenge).status, 404);
  store_.reset();
}

TEST_F(SlackServerTest, ChannelMethodsAdministerTheAccounts) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(Ok("channel.list")["accounts"], json::array());

  // Validation answers before anything is read or written.
  const json tg{{"account_id", "telegram:main"}, {"bot_token", kTelegramToken}, {"owner_chat_id", "1"}};
  auto with = [](json base, json change) {
    base.update(change);
    return base;
  };
  const std::string bad_id = "-32602 account_id must be 3+ lowercase chars (letters, digits, colons, dots, hyphens)";
  const std::string bad_owner = "-32602 owner_chat_id must be a positive numeric Telegram user ID";
  // An id that does not name its type would be stored and never run.
  const std::string not_telegram = R"(-32602 account_id must start with "telegram:", as in "telegram:main")";
  const std::string not_slack = R"(-32602 account_id must start with "slack:", as in "slack:team")";
  const std::string bad_channels =
      "-32602 allowed_channels must hold channel chat IDs, negative numbers such as -1001234567890";
  const std::vector<std::tuple<std::string, json, std::string>> refusals = {
      {"channel.telegram.add", nullptr, "-32602 invalid params"},
      {"channel.telegram.add", with(tg, {{"account_id", "ab"}}), bad_id},
      {"channel.telegram.add", with(tg, {{"account_id", "Telegram:main"}}), bad_id},
      {"channel.telegram.add", with(tg, {{"account_id", "mybot"}}), not_telegram},
      {"channel.telegram.add", with(tg, {{"account_id", "telegram:"}}), not_telegram},
      {"channel.telegram.add", with(tg, {{"account_id", "slack:main"}}), not_telegram},
      {"channel.telegram.add", with(tg, {{"allowed_channels", {"-1001", "42"}}}), bad_channels},
      {"channel.telegram.add", with(tg, {{"allowed_channels", {"@news"}}}), bad_channels},
      {"channel.telegram.add", with(tg, {{"allowed_channels", "-1001"}}), "-32602 invalid params"},
      {"channel.telegram.add", with(tg, {{"bot_token", ""}}), "-32602 account_id and bot_token are required"},
      {"channel.telegram.add", with(tg, {{"owner_chat_id", ""}}), "-32602 owner_chat_id is required"},
      {"channel.telegram.add", with(tg, {{"owner_chat_id", "-5"}}), bad_owner},
      {"channel.telegram.add", with(tg, {{"owner_chat_id", "0"}}), bad_owner},
      {"channel.telegram.add", with(tg, {{"owner_chat_id", "abc"}}), bad_owner},
      {"channel.slack.add", SlackAdd({{"account_id", "ab"}}), bad_id},
      {"channel.slack.add", SlackAdd({{"account_id", "myteam"}}), not_slack},
      {"channel.slack.add", SlackAdd({{"account_id", "telegram:team"}}), not_slack},
      {"channel.slack.add", SlackAdd({{"bot_token", "xoxp-user-token"}}), "-32602 bot_token must start with xoxb-"},
      {"channel.slack.add", SlackAdd({{"signing_secret", ""}}), "-32602 signing_secret is required"},
      {"channel.slack.add", SlackAdd({}), "-32602 allowed_users is required when dm_policy is allowlist"},
      {"channel.slack.add", SlackAdd({{"dm_policy", "everyone"}}), "-32602 dm_policy must be open, allowlist, or disabled"},
      {"channel.slack.add", SlackAdd({{"dm_policy", "open"}, {"group_policy", "x"}}),
       "-32602 group_policy must be open, allowlist, or disabled"},
      {"channel.slack.add", SlackAdd({{"dm_policy", "open"}, {"group_policy", "allowlist"}}),
       "-32602 allowed_channels is required when group_policy is allowlist"},
      {"channel.slack.probe", {{"bot_token", "xox"}}, "-32602 bot_token must start with xoxb-"},
      {"channel.slack.channels", json::object(), "-32602 bot_token is required"},
      {"channel.get", {{"id", ""}}, "-32602 id is required"},
      {"channel.test_send", {{"id", "web"}, {"recipient", "x"}, {"text", ""}},
       "-32602 id, recipient, and text are required"},
      {"channel.health", {{"id", "nope"}}, "-32000 channel not found or not running"},
  };
  for (const auto& [method, params, want] : refusals) EXPECT_EQ(Refusal(method, params), want) << method << " " << params;
  EXPECT_EQ(Ok("channel.list")["accounts"], json::array());
  EXPECT_TRUE(slack_.calls().empty() && telegram_.calls().empty()) << "no platform call for invalid params";

  // Adds: the owner as a number, the Slack defaults, a duplicate refused.
  const json tg_added = Ok("channel.telegram.add", with(tg, {{"owner_chat_id", "007"}}));
  EXPECT_EQ(tg_added["account"]["display_name"], "@ostrel_test_bot");
  EXPECT_EQ(tg_added["account"]["created_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(Column("telegram:main", "default_recipient"), "7");
  EXPECT_EQ(json::parse(Column("telegram:main", "settings"))["allowed_users"], json::array({"7"}));
  EXPECT_EQ(json::parse(Column("telegram:main", "settings"))["allowed_channels"], json::array()) << "none by default";
  EXPECT_EQ(Refusal("channel.telegram.add", tg), "-32602 account \"telegram:main\" already exists");
  const json slack_added = Ok("channel.slack.add", SlackAdd({{"dm_policy", "open"}}));
  EXPECT_EQ(slack_added["account"]["platform_id"], "T0001");
  EXPECT_EQ(json::parse(Column("slack:main", "settings"))["group_policy"], "disabled");
  ASSERT_TRUE(WaitForState("slack:main", "connected"));

  // Probes and listings go to the platforms with the given token.
  EXPECT_EQ(Ok("channel.slack.probe", {{"bot_token", kSlackToken}}),
            json::parse(R"({"team_id":"T0001","team_name":"Ostrel Team","bot_id":"UBOT","bot_name":"ostrel"})"));
  EXPECT_EQ(Refusal("channel.slack.probe", {{"bot_token", "xoxb-revoked"}}), "-32000 probe failed: slack api: invalid_auth");
  EXPECT_EQ(Ok("channel.slack.channels", {{"bot_token", kSlackToken}})["channels"],
            json::parse(R"([{"id":"C1","name":"general","is_private":false,"num_members":12},
                            {"id":"G2","name":"ops","is_private":true,"num_members":3}])"));
  EXPECT_EQ(Ok("channel.telegram.probe", {{"bot_token", kTelegramToken}})["user"]["username"], "ostrel_test_bot");
  EXPECT_TRUE(Ok("channel.telegram.webhook_status", {{"id", "telegram:main"}}).contains("info"));
  EXPECT_EQ(Refusal("channel.telegram.webhook_status", {{"id", "slack:main"}}), "-32602 account is not a telegram channel");

  // The running adapters: health, disable and enable take effect before
  // the method answers, test_send goes through the adapter.
  const json health = Ok("channel.health", json::object())["health"];
  for (const char* name : {"cli", "web", "slack:main"}) EXPECT_TRUE(health.contains(name)) << name;
  EXPECT_EQ(Ok("channel.health", "not an object")["health"].size(), health.size());
  EXPECT_EQ(Ok("channel.disable", {{"id", "slack:main"}}), json::parse(R"({"ok":true})"));
  EXPECT_EQ(Refusal("channel.health", {{"id", "slack:main"}}), "-32000 channel not found or not running");
  EXPECT_FALSE(Ok("channel.get", {{"id", "slack:main"}}).contains("health"));
  EXPECT_EQ(Ok("channel.enable", {{"id", "slack:main"}}), json::parse(R"({"ok":true})"));
  EXPECT_TRUE(Ok("channel.health", {{"id", "slack:main"}})["health"].contains("slack:main"));
  EXPECT_EQ(Ok("channel.enable", {{"id", "slack:main"}}), json::parse(R"({"ok":true})"));
  ASSERT_TRUE(WaitForState("slack:main", "connected"));
  const json receipt = Ok("channel.test_send", {{"id", "slack:main"}, {"recipient", "C1"}, {"text", "**ping**"}});
  EXPECT_THAT(receipt["receipt"]["message_id"].get<std::string>(), StartsWith("slack:C1:"));
  EXPECT_EQ(slack_.calls("chat.postMessage").back().Json()["text"], "*ping*");
  EXPECT_TRUE(Ok("channel.test_send", {{"id", "web"}, {"recipient", "x"}, {"text", "hi"}}).contains("receipt"));

  // An account whose credentials no longer decrypt: listed with the reason,
  // otherwise not found, and still removable.
  Result<config::Encryptor> other = config::Encryptor::FromKey(std::string(32, 'z'));
  ASSERT_TRUE(other.has_value());
  config::Encryptor other_key = std::move(*other);
  store_ = channel::NewPostgresAccountStore(*pool_, &other_key, log::Default());
  ASSERT_THAT(store_->Create(Context::Background(), channel::Account{.id = "slack:stale",
                                                                     .channel_type = "slack",
                                                                     .bot_token = "xoxb-stale",
                                                                     .webhook_secret = "stale-secret"}),
              IsOk());
  store_.reset();
  json stale;
  const json listed = Ok("channel.list")["accounts"];
  for (const json& a : listed) {
    if (a["id"] == "slack:stale") stale = a;
  }
  EXPECT_THAT(stale.value("credential_error", ""), StartsWith("decrypt token: "));
  for (const char* method : {"channel.get", "channel.enable", "channel.disable", "channel.telegram.webhook_status"}) {
    EXPECT_EQ(Refusal(method, {{"id", "slack:stale"}}), "-32000 account not found") << method;
  }
  EXPECT_EQ(Ok("channel.remove", {{"id", "slack:stale"}}), json::parse(R"({"ok":true})"));
  EXPECT_EQ(Column("slack:stale", "id"), "");
  EXPECT_EQ(Ok("channel.remove", {{"id", "telegram:ghost"}}), json::parse(R"({"ok":true})"));

  // Removing a running account stops its adapter.
  EXPECT_EQ(Ok("channel.remove", {{"id", "slack:main"}}), json::parse(R"({"ok":true})"));
  EXPECT_EQ(Refusal("channel.health", {{"id", "slack:main"}}), "-32000 channel not found or not running");
  EXPECT_EQ(Ok("channel.list")["accounts"].size(), 1u);

  for (const char* secret : {kSlackToken, kSigningSecret, kTelegramToken, "xoxb-stale", "stale-secret"}) {
    EXPECT_THAT(answers_, Not(HasSubstr(secret)));
  }
}

// An approval request raised by a Slack sender: the notice goes to the
// account's default channel as mrkdwn a person can read, without buttons
// (their presses could never reach the server), and the decision taken in
// the UI edits that same message.
TEST_F(SlackServerTest, EscalationNoticeIsReadableMrkdwnAndEditedWithTheDecision) {
  json pending;
  ASSERT_NO_FATAL_FAILURE(RaiseApproval({{"allowed_users", {"U1"}}, {"default_channel", "C1"}}, pending));
  EXPECT_EQ(pending["recipient_id"], "C1") << "the account's default channel, not the sender's DM";

  // The notice: mrkdwn marks where the HTML had tags, its entities decoded
  // and Slack's three escaped, and no block with a button.
  const json notice = Posted(0);
  EXPECT_EQ(notice.value("channel", ""), "C1");
  const std::string text = notice.value("text", "");
  EXPECT_THAT(text, AllOf(StartsWith("*Approval Required* [CRITICAL Risk]\n\n*Tool:* `"), HasSubstr("*Sender:* operator"),
                          HasSubstr("*Reason:* "), HasSubstr("*Args:* "), ContainsRegex("_Expires in [0-9hms]+_$")));
  EXPECT_THAT(text, HasSubstr(R"(*Args:* {"note":"it's"})")) << text;
  EXPECT_THAT(text, Not(ContainsRegex("</?(b|i|code)>|&#|&quot;"))) << text;
  EXPECT_FALSE(notice.contains("blocks")) << notice.dump();
  EXPECT_TRUE(slack_.calls("chat.update").empty());

  // Decided in the UI: the tool runs, and the notice becomes the decision.
  const json resolved = Ok("escalation.resolve", {{"id", pending["id"]}, {"decision", "approved"}});
  EXPECT_EQ(resolved.value("escalation", json::object()).value("resolved_by", ""), "ui") << resolved.dump();
  ASSERT_TRUE(slack_.WaitForCalls("chat.update", 1, kWait)) << server_->out_text();
  const json edit = slack_.calls("chat.update")[0].Json();
  EXPECT_EQ(edit.value("channel", ""), "C1") << edit.dump();
  EXPECT_EQ(json("slack:C1:" + edit.value("ts", "")), pending["notify_msg_id"]) << "the notice's own message";
  const std::string decided = edit.value("text", "");
  EXPECT_THAT(decided, AllOf(StartsWith("*[+] Approved* by ui\n\n*Tool:* `"), HasSubstr("*Reason:* ")));
  EXPECT_THAT(decided, Not(ContainsRegex("</?(b|i|code)>|&#"))) << decided;
  EXPECT_FALSE(edit.contains("blocks")) << edit.dump();

  // The run goes on: the tool ran once with its real arguments, and the
  // sender gets the answer in the DM.
  const json answer = Posted(1);
  EXPECT_EQ(answer.value("channel", ""), "D1");
  EXPECT_EQ(answer.value("text", ""), "Tool said: recorded");
  std::ifstream recorded(calls_);
  std::string line;
  ASSERT_TRUE(std::getline(recorded, line));
  EXPECT_THAT(line, HasSubstr("it's"));
  EXPECT_FALSE(std::getline(recorded, line)) << "the tool ran once";
}

// Without a default channel the notice goes to the owner (the sender whose
// first direct message made them the account's default recipient). Slack
// posts it into the app's direct message with them and answers with that
// conversation's id; the decision edits the notice there, as chat.update
// cannot take a user id.
TEST_F(SlackServerTest, AnApprovalNoticeToTheOwnerIsEditedInTheirDirectMessage) {
  json pending;
  ASSERT_NO_FATAL_FAILURE(RaiseApproval({{"allowed_users", {"U1"}}}, pending));
  EXPECT_EQ(pending["recipient_id"], "U1");
  EXPECT_EQ(Posted(0).value("channel", ""), "U1");
  const std::string dm = FakeSlack::DirectMessageID("U1");

  (void)Ok("escalation.resolve", {{"id", pending["id"]}, {"decision", "approved"}});
  ASSERT_TRUE(slack_.WaitForCalls("chat.update", 1, kWait)) << server_->out_text();
  const json edit = slack_.calls("chat.update")[0].Json();
  EXPECT_EQ(edit.value("channel", ""), dm) << edit.dump();
  EXPECT_EQ(json("slack:" + dm + ":" + edit.value("ts", "")), pending["notify_msg_id"]);
  EXPECT_THAT(edit.value("text", ""), StartsWith("*[+] Approved* by ui"));
}

// Dynamic mode: the webhook route outlives the service sets, and each set's
// Slack adapters become reachable through it when the set boots and stop
// being so when it is torn down.
TEST_F(SlackServerTest, DynamicModeRoutesWebhooksToTheBootedSet) {
  ASSERT_NO_FATAL_FAILURE(StartDynamicServer({{"OSTREL_IO_SLACK_API_URL", slack_.base_url()}}));
  const std::string challenge = R"({"type":"url_verification","challenge":"dyn-1"})";
  auto verify = [&] { return FakeSlack::PostEvent(port_, "slack:main", kSigningSecret, challenge); };

  EXPECT_EQ(verify().status, 404) << "no set, no adapter";
  ASSERT_NO_FATAL_FAILURE(SetDatabase());
  ASSERT_TRUE(Ok("channel.slack.add", SlackAdd({{"dm_policy", "open"}})).contains("account"));
  ASSERT_TRUE(Eventually([&] { return verify().body == "dyn-1"; }, kWait)) << server_->out_text();
  // The route answers as soon as the adapter is made; its start checks the
  // token in the background. A set torn down before that start counts no
  // call, so the test waits for it.
  ASSERT_TRUE(slack_.WaitForCalls("auth.test", 2, kWait)) << "the add's check and the first set's start";

  ASSERT_TRUE(Call("db.unset").contains("result"));
  ASSERT_FALSE(server_->NextEvent("db_disconnected").is_null());
  EXPECT_EQ(verify().status, 404) << "a torn-down set leaves no route behind";

  // The next set lists the stored account at boot.
  ASSERT_NO_FATAL_FAILURE(SetDatabase());
  ASSERT_TRUE(Eventually([&] { return verify().body == "dyn-1"; }, kWait)) << server_->out_text();
  EXPECT_TRUE(slack_.WaitForCalls("auth.test", 3, kWait)) << "and the second set's start";
}

// Slack answers one post with a five-minute Retry-After: that answer waits
// in the outbox for the pause, and the next conversation's answer is posted
// at once.
TEST_F(SlackServerTest, ALongRetryAfterHoldsBackNoOtherConversation) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  (void)Ok("channel.slack.add", SlackAdd({{"allowed_users", {"U1", "U2"}}}));
  ASSERT_TRUE(WaitForState("slack:main", "connected"));

  slack_.Script("chat.postMessage", FakeSlack::TooManyRequests(300));
  EXPECT_EQ(Event(FakeSlack::DirectMessage("Ev1", "U1", "D1", "hello", "1700000100.000100")).status, 200);
  ASSERT_TRUE(slack_.WaitForCalls("chat.postMessage", 1, kWait)) << server_->out_text();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Event(FakeSlack::DirectMessage("Ev2", "U2", "D2", "hello", "1700000200.000100")).status, 200);
  ASSERT_TRUE(slack_.WaitForCalls("chat.postMessage", 2, std::chrono::seconds(30))) << server_->out_text();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
  EXPECT_EQ(Posted(1)["channel"], "D2");
  ASSERT_TRUE(Eventually(
      [&] {
        return Value("SELECT state || '/' || attempt_count || '/' || (next_attempt_at > NOW() + INTERVAL '200 "
                     "seconds')::text FROM notification_outbox WHERE origin_recipient = 'D1'") == "pending/0/true";
      },
      kWait))
      << Value("SELECT state || '/' || COALESCE(error, '') FROM notification_outbox WHERE origin_recipient = 'D1'");
  EXPECT_EQ(slack_.calls("chat.postMessage").size(), 2u) << "the client did not wait out the pause to try again";
}

// A burst of direct messages, each acknowledged 200: some answered, four at
// the model and the rest waiting for a main-lane slot when the server is
// killed. After the restart every event is answered once (the four whose
// runs died with the server included), and Slack's retries of events
// answered before and after the kill are acknowledged without an answer.
TEST_F(SlackServerTest, EveryAcknowledgedEventIsAnsweredOnceAfterAKill) {
  auto hold = std::make_shared<std::atomic<bool>>(false);  // the responder may outlive the body
  openai_.SetResponder(FakeOpenAI::EchoLastWord(hold));
  ASSERT_NO_FATAL_FAILURE(StartStaticServer(
      {{"OSTREL_IO_SLACK_API_URL", slack_.base_url()}, {"LOG_LEVEL", "error"}}));
  ASSERT_NO_FATAL_FAILURE(OpenPool());
  ASSERT_TRUE(WaitForAccountListeners(1));
  (void)Ok("channel.slack.add", SlackAdd({{"dm_policy", "open"}}));
  ASSERT_TRUE(WaitForState("slack:main", "connected"));

  constexpr int kAnswered = 3;
  constexpr int kEvents = 14;
  constexpr int kInFlight = 4;  // the main lane's limit
  auto event = [](int i) {
    const std::string user = "U" + std::to_string(10 + i % 6);
    return FakeSlack::DirectMessage("Ev" + std::to_string(i), user, FakeSlack::DirectMessageID(user),
                                    "s" + std::to_string(i), "17000001" + std::to_string(10 + i) + ".000100");
  };
  // How many answers Slack got for each event's text ("re: <text>").
  auto answers = [&] {
    std::map<std::string, int> out;
    for (const FakeSlack::Call& c : slack_.calls("chat.postMessage")) {
      const std::string text = c.Json().value("text", "");
      if (text.starts_with("re: ")) ++out[text.substr(4)];
    }
    return out;
  };
  for (int i = 0; i < kAnswered; ++i) ASSERT_EQ(Event(event(i)).status, 200);
  ASSERT_TRUE(slack_.WaitForCalls("chat.postMessage", kAnswered, kWait)) << server_->out_text();

  *hold = true;
  for (int i = kAnswered; i < kEvents; ++i) EXPECT_EQ(Event(event(i)).status, 200) << i;
  ASSERT_TRUE(openai_.WaitForRequests(kAnswered + kInFlight, kWait)) << server_->out_text();
  ASSERT_TRUE(Eventually([&] { return Value("SELECT count(*)::text FROM runs WHERE status = 'running'") == "4"; },
                         kWait));

  server_->Signal(SIGKILL);
  ASSERT_EQ(server_->Wait(), 128 + SIGKILL);
  *hold = false;

  ASSERT_NO_FATAL_FAILURE(StartStaticServer(
      {{"OSTREL_IO_SLACK_API_URL", slack_.base_url()}, {"LOG_LEVEL", "error"}}));
  ASSERT_TRUE(Eventually([&] { return answers().size() == static_cast<size_t>(kEvents); }, kWait))
      << answers().size() << " of " << kEvents << " answered\n"
      << server_->out_text();
  // What a second, late answer would need to arrive.
  ASSERT_TRUE(Eventually(
      [&] { return Value("SELECT count(*)::text FROM notification_outbox WHERE state <> 'delivered'") == "0"; },
      kWait));
  for (const auto& [text, n] : answers()) EXPECT_EQ(n, 1) << text;
  EXPECT_EQ(Value("SELECT count(*)::text FROM channel_inbound WHERE answered_at IS NULL"), "0");

  // Slack retries callbacks it saw no 200 for, answered before the kill and
  // after it alike; then one new event, answered.
  for (int i : {0, 1, kAnswered, kEvents - 1}) {
    EXPECT_EQ(FakeSlack::PostRetry(port_, "slack:main", kSigningSecret, event(i).dump(), 1).status, 200) << i;
  }
  ASSERT_EQ(Event(event(kEvents)).status, 200);
  ASSERT_TRUE(Eventually([&] { return answers().contains("s" + std::to_string(kEvents)); }, kWait))
      << server_->out_text();
  for (const auto& [text, n] : answers()) EXPECT_EQ(n, 1) << text;
}

// A disabled account, and one removed while the server was down, are
// offline: delivery stops choosing them, after a restart too.
TEST_F(SlackServerTest, DisabledAndRemovedAccountsAreOffline) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  (void)Ok("channel.slack.add", SlackAdd({{"allowed_users", {"U1"}}}));
  (void)Ok("channel.slack.add", SlackAdd({{"account_id", "slack:other"}, {"allowed_users", {"U1"}}}));
  ASSERT_TRUE(WaitForState("slack:main", "connected"));
  ASSERT_TRUE(WaitForState("slack:other", "connected"));
  auto presence = [&] {
    std::string out;
    const json listed = Ok("delivery.presence.list");
    for (const json& c : listed["channels"]) {
      const std::string name = c["channel_name"];
      if (name.starts_with("slack:")) out += (out.empty() ? "" : ",") + name + "=" + c["state"].get<std::string>();
    }
    return out;
  };
  EXPECT_EQ(presence(), "slack:main=connected,slack:other=connected");

  (void)Ok("channel.disable", {{"id", "slack:other"}});
  ASSERT_TRUE(Eventually([&] { return presence() == "slack:main=connected,slack:other=offline"; }, kWait))
      << presence();

  server_->Signal(SIGTERM);
  ASSERT_EQ(server_->Wait(), 0);
  ASSERT_THAT(db().Exec("DELETE FROM channel_accounts WHERE id = 'slack:main'"), IsOk());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_TRUE(Eventually([&] { return presence() == "slack:main=offline,slack:other=offline"; }, kWait))
      << presence();
}

}  // namespace
}  // namespace ostrel::app
