// Approvals of risky tool calls in the running server: ostrel-server as a
// child process on the test cluster, with a loopback Bot API, a loopback
// OpenAI API scripted to call a plugin's critical tool, and the runner of the
// test's parameter (the tool loop or the coding agent). An operator's message
// raises a request; the owner is asked in the owner's chat and decides by
// button, or the UI decides through "escalation.resolve".

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/channel/channel_server.h"
#include "testing/eventually.h"
#include "testing/fakes/openai/fake_openai.h"
#include "testing/fakes/telegram/fake_telegram.h"
#include "testing/matchers.h"
#include "testing/plugins/test_plugins.h"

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
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kBotToken = "5550001:BOT-secret-token";
constexpr int64_t kOwner = 501;
constexpr int64_t kOperator = 777;
// A command with the characters a shell gives meaning to.
std::string ShellCommand() { return "echo yes > approved.txt && sort < in.txt"; }
// A path longer than any one value a summary cuts to.
std::string LongCallPath() { return "/home/owner/projects/notes/" + std::string(240, 'n') + "/minutes.txt"; }

// The runner under test: "loop" or "coder".
class EscalationServerTest : public ostrel::testing::ChannelServerTest,
                             public ::testing::WithParamInterface<std::string> {
 protected:
  EscalationServerTest() : ChannelServerTest(OSTREL_SERVER_PATH, {.token = kBotToken}) {}

  void SetUp() override {
    ChannelServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    openai_.SetResponder([this](const ostrel::testing::RecordedRequest& req) { return Answer(req.Json()); });
    const fs::path plugins = dir_.Path(".ostrel/workspace/.plugins");
    fs::create_directories(plugins);
    test_plugins::WriteHelperPlugin(
        plugins, "p", {"--calls-file=" + dir_.Path("calls.txt").string()},
        json{{"capabilities", {{"tools", json::array({{{"name", "record"}, {"risk_level", "critical"}}})}}}});
  }
  void TearDown() override {
    Release();
    ChannelServerTest::TearDown();
  }
  void CheckStoppedServer() override {
    EXPECT_THAT(server_->out_text(), Not(HasSubstr("sk-x"))) << "the secret argument is never logged";
  }

  // The model: the plugin's "record" tool (under whatever name the runner
  // offers it) with a secret among its arguments when asked to record, the
  // tool's answer once it came back (after the test releases it), a greeting
  // otherwise.
  FakeOpenAI::Reply Answer(const json& request) {
    const json& last = request["messages"].back();
    if (last["role"] == "tool") {
      std::shared_future<void> gate;
      {
        std::lock_guard lock{mu_};
        gate = gate_;
      }
      (void)gate.wait_for(kWait);
      return FakeOpenAI::Text("Tool said: " + last["content"].get<std::string>());
    }
    const std::string text = last["content"].is_string() ? last["content"].get<std::string>() : last["content"].dump();
    if (text.find("record") == std::string::npos) return FakeOpenAI::Text("hi");
    // A file-writing call: 1 KB of content, then the path; or a shell
    // command; or a call with a secret.
    std::string arguments = R"({"cfg":{"api_key":"sk-x"},"note":"n"})";
    if (text.find("file") != std::string::npos) {
      arguments = json{{"content", std::string(1024, 'x')}, {"path", LongCallPath()}}.dump();
    } else if (text.find("command") != std::string::npos) {
      arguments = json{{"command", ShellCommand()}}.dump();
    }
    std::string name = "record";
    for (const json& t : request.value("tools", json::array())) {
      const std::string n = t["function"]["name"];
      if (n.find("record") != std::string::npos) name = n;
    }
    return FakeOpenAI::Calls({{.id = "call_" + std::to_string(++calls_made_),
                               .name = name,
                               .arguments = arguments}});
  }
  // Lets the model answer after the tool (until then the run holds there);
  // runs after it are not held.
  void Release() {
    std::lock_guard lock{mu_};
    if (released_) return;
    release_.set_value();
    released_ = true;
  }
  void Hold() {
    std::lock_guard lock{mu_};
    if (!released_) return;
    release_ = std::promise<void>();
    gate_ = release_.get_future().share();
    released_ = false;
  }

  // The server with the runner of the test's parameter.
  void LaunchServer() {
    const bool coder = GetParam() == "coder";
    const char* path = std::getenv("PATH");
    ASSERT_NO_FATAL_FAILURE(StartStaticServer({{"OSTREL_IO_RUNNER", coder ? "coder" : "loop"},
                                               {"OSTREL_IO_CODER", coder ? "true" : "false"},
                                               {"PATH", path != nullptr ? path : "/usr/bin:/bin"}},
                                              120s));
  }
  void StartServer() {
    ASSERT_NO_FATAL_FAILURE(LaunchServer());

    // The server finds the workspace's plugins as it starts; on a loaded
    // machine the first look may come before "p" is known.
    json approved;
    ASSERT_TRUE(Eventually(
        [&] {
          approved = api_->Call("plugin.approve", {{"name", "p"}});
          return approved.contains("result");
        },
        kWait))
        << approved.dump();

    ASSERT_NO_FATAL_FAILURE(OpenStore());
    ASSERT_THAT(db().Exec("INSERT INTO personas (tier, display_name, channel_type, account_id, sender_id) "
                          "VALUES ('operator', 'Op', 'telegram', 'telegram:main', '777')"),
                IsOk());
    ASSERT_NO_FATAL_FAILURE(ConfigSet("channel.telegram.webhook_base_url", BaseURL()));
    ASSERT_NO_FATAL_FAILURE(
        CreateTelegramAccount("telegram:main", "Main bot", kBotToken, R"({"allowed_users":["501","777"]})", "501"));
    ASSERT_TRUE(WaitConnected("telegram:main"));
  }
  // The pending request the n-th operator message raised, once its notice
  // went out (a press before then would find no message to edit).
  json WaitForPending(size_t n) {
    json pending;
    EXPECT_TRUE(Eventually(
        [&] {
          json all = Ok("escalation.list", {{"status", "all"}})["escalations"];
          if (all.size() < n) return false;
          pending = all[0];
          return pending["status"] == "pending" && pending.contains("notify_msg_id");
        },
        kWait))
        << server_->out_text();
    return pending;
  }
  std::string RunStatus(const std::string& run_id) {
    const json r = Ok("run.status", {{"runId", run_id}});
    return r.is_object() ? r.value("status", "") : "";
  }
  // Presses a button of the notice as `user`; the answer the press got.
  std::string Press(int64_t update_id, int64_t user, const std::string& data) {
    const size_t before = telegram_.calls("answerCallbackQuery").size();
    const json update = {{"update_id", update_id},
                         {"callback_query",
                          {{"id", "q" + std::to_string(update_id)},
                           {"from", {{"id", user}, {"is_bot", false}, {"first_name", "P"}}},
                           {"data", data},
                           {"message",
                            {{"message_id", 1},
                             {"chat", {{"id", kOwner}, {"type", "private"}}},
                             {"date", 1735689600},
                             {"text", "Approval Required"}}}}}};
    EXPECT_EQ(telegram_.PushUpdate(update), 200);
    EXPECT_TRUE(telegram_.WaitForCalls("answerCallbackQuery", before + 1, kWait)) << server_->out_text();
    const auto answers = telegram_.calls("answerCallbackQuery");
    return answers.size() > before ? answers[before].Json().value("text", "") : "";
  }
  // The messages sent to `chat`, in order.
  std::vector<json> SentTo(int64_t chat, const std::string& method = "sendMessage") {
    return Sent(method, [&](const FakeTelegram::Call& c) { return c.Json().value("chat_id", int64_t{0}) == chat; });
  }
  std::vector<std::string> Recorded() {
    std::ifstream in(dir_.Path("calls.txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The n-th (from 1) tool result the model got back.
  std::string ToolResultSeen(size_t n) {
    std::vector<std::string> seen;
    for (const auto& r : openai_.requests()) {
      const json body = r.Json();
      const json& last = body["messages"].back();
      if (last["role"] == "tool") seen.push_back(last["content"].is_string() ? last["content"].get<std::string>()
                                                                            : last["content"].dump());
    }
    return seen.size() >= n ? seen[n - 1] : "<none>";
  }

  std::mutex mu_;
  std::promise<void> release_;                                  // guarded by mu_
  std::shared_future<void> gate_ = release_.get_future().share();  // guarded by mu_
  bool released_ = false;                                          // guarded by mu_
  std::atomic<int> calls_made_{0};
};

TEST_P(EscalationServerTest, TheOwnerApprovesByButton) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Hold();
  EXPECT_EQ(telegram_.PushUpdate(FakeTelegram::TextUpdate(10, kOperator, "please record this")), 200);
  const json pending = WaitForPending(1);
  const std::string id = pending.value("id", "");
  ASSERT_FALSE(id.empty());
  const std::string run_id = pending["run_id"];
  EXPECT_EQ(RunStatus(run_id), "paused_escalation");

  // The secret argument is shown redacted everywhere.
  EXPECT_THAT(pending["args_summary"].get<std::string>(), HasSubstr("[redacted]"));
  const json got = Ok("escalation.get", {{"id", id}})["escalation"];
  EXPECT_THAT(got.dump(), Not(HasSubstr("sk-x")));
  EXPECT_EQ(got["recipient_id"], "501") << "the owner's chat";

  // The notice reaches the owner, not the operator who asked.
  ASSERT_TRUE(Eventually([&] { return !SentTo(kOwner).empty(); }, kWait)) << server_->out_text();
  const json notice = SentTo(kOwner)[0];
  EXPECT_THAT(notice["text"].get<std::string>(), HasSubstr("Approval Required"));
  EXPECT_THAT(notice["text"].get<std::string>(), HasSubstr("[redacted]"));
  EXPECT_THAT(notice.dump(), Not(HasSubstr("sk-x")));
  EXPECT_EQ(notice["reply_markup"]["inline_keyboard"][0][0]["callback_data"], "esc:approve:" + id);
  EXPECT_EQ(notice["reply_markup"]["inline_keyboard"][0][1]["callback_data"], "esc:deny:" + id);
  EXPECT_TRUE(SentTo(kOperator).empty());

  // A press forged by the operator changes nothing.
  EXPECT_EQ(Press(20, kOperator, "esc:approve:" + id), "Only the owner can decide this request");
  EXPECT_EQ(Ok("escalation.get", {{"id", id}})["escalation"]["status"], "pending");
  EXPECT_TRUE(Recorded().empty());

  EXPECT_EQ(Press(21, kOwner, "esc:approve:" + id), "Approved");
  ASSERT_TRUE(Eventually([&] { return Recorded().size() == 1; }, kWait)) << server_->out_text();
  EXPECT_THAT(Recorded()[0], HasSubstr("sk-x")) << "the tool itself gets the real arguments";
  ASSERT_TRUE(Eventually([&] { return !SentTo(kOwner, "editMessageText").empty(); }, kWait));
  EXPECT_THAT(SentTo(kOwner, "editMessageText")[0]["text"].get<std::string>(),
              HasSubstr("[+] Approved</b> by telegram:501"));
  ASSERT_TRUE(Eventually([&] { return RunStatus(run_id) == "running"; }, kWait));

  Release();
  ASSERT_TRUE(Eventually([&] { return RunStatus(run_id) == "completed"; }, kWait)) << server_->out_text();
  ASSERT_TRUE(Eventually([&] { return !SentTo(kOperator).empty(); }, kWait)) << server_->out_text();
  EXPECT_EQ(SentTo(kOperator)[0]["text"], "Tool said: recorded");
  EXPECT_EQ(Recorded().size(), 1u) << "the tool ran once";
}

TEST_P(EscalationServerTest, DenialAndDecisionsInTheUI) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Release();

  // Denied by button: the tool never runs, and a later press reads "Denied".
  EXPECT_EQ(telegram_.PushUpdate(FakeTelegram::TextUpdate(10, kOperator, "please record this")), 200);
  const std::string denied = WaitForPending(1).value("id", "");
  EXPECT_EQ(Press(20, kOwner, "esc:deny:" + denied), "Denied");
  ASSERT_TRUE(Eventually([&] { return !SentTo(kOperator).empty(); }, kWait)) << server_->out_text();
  EXPECT_THAT(ToolResultSeen(1), HasSubstr(GetParam() == "coder" ? "Tool execution denied by user"
                                                                : "error: tool execution denied by user"));
  EXPECT_EQ(Press(21, kOwner, "esc:approve:" + denied), "Denied");
  EXPECT_TRUE(Recorded().empty());

  // Decided in the UI: the run wakes and the notice names the UI.
  EXPECT_EQ(telegram_.PushUpdate(FakeTelegram::TextUpdate(11, kOperator, "record again")), 200);
  const std::string approved = WaitForPending(2).value("id", "");
  ASSERT_FALSE(approved.empty());
  const json resolved = Ok("escalation.resolve", {{"id", approved}, {"decision", "approved"}});
  EXPECT_EQ(resolved["escalation"]["resolved_by"], "ui");
  ASSERT_TRUE(Eventually([&] { return Recorded().size() == 1; }, kWait)) << server_->out_text();
  ASSERT_TRUE(Eventually([&] { return SentTo(kOwner, "editMessageText").size() == 2; }, kWait))
      << json(SentTo(kOwner, "editMessageText")).dump() << "\n" << json(SentTo(kOwner)).dump() << "\n"
      << server_->out_text();
  EXPECT_THAT(SentTo(kOwner, "editMessageText")[1]["text"].get<std::string>(), HasSubstr("[+] Approved</b> by ui"));
  const json again = api_->Call("escalation.resolve", {{"id", approved}, {"decision", "denied"}});
  EXPECT_EQ(again["error"]["code"], -32000);
  EXPECT_EQ(again["error"]["message"], "escalation already resolved");
}

// The owner's Bot API hangs on the notice's edit: the UI's decision is
// answered once it is stored, the run goes on, and the edit follows.
TEST_P(EscalationServerTest, AUIDecisionDoesNotWaitForTheNoticeEdit) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Release();
  EXPECT_EQ(telegram_.PushUpdate(FakeTelegram::TextUpdate(10, kOperator, "please record this")), 200);
  const std::string id = WaitForPending(1).value("id", "");
  ASSERT_FALSE(id.empty());
  telegram_.Script("editMessageText", FakeTelegram::Hold());
  auto resolved = std::async(std::launch::async, [&] {
    return api_->Call("escalation.resolve", {{"id", id}, {"decision", "approved"}});
  });
  EXPECT_EQ(resolved.wait_for(5s), std::future_status::ready) << "the decision waited for the notice's edit";
  EXPECT_TRUE(telegram_.WaitForCalls("editMessageText", 1, kWait)) << server_->out_text();
  EXPECT_TRUE(Eventually([&] { return Recorded().size() == 1; }, kWait)) << "the run went on\n" << server_->out_text();
  telegram_.ReleaseHeld();
  EXPECT_EQ(resolved.get()["result"]["escalation"]["status"], "approved");
}

// A decision made after expires_at, before the expirer's next pass marks
// the request, is refused as expired on every path, and the tool never runs.
TEST_P(EscalationServerTest, ADecisionAfterExpiryIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Release();
  // The request's lifetime ended 2 s ago.
  const auto expire = [&](const std::string& id) {
    ASSERT_THAT(db().Exec("UPDATE escalations SET expires_at = now() - INTERVAL '2 seconds' WHERE id = '" + id + "'"),
                IsOk());
  };

  EXPECT_EQ(telegram_.PushUpdate(FakeTelegram::TextUpdate(10, kOperator, "please record this")), 200);
  const std::string pressed = WaitForPending(1).value("id", "");
  ASSERT_FALSE(pressed.empty());
  ASSERT_NO_FATAL_FAILURE(expire(pressed));
  EXPECT_EQ(Press(20, kOwner, "esc:approve:" + pressed), "Expired");
  EXPECT_EQ(Ok("escalation.get", {{"id", pressed}})["escalation"]["status"], "expired");
  ASSERT_TRUE(Eventually([&] { return !SentTo(kOwner, "editMessageText").empty(); }, kWait)) << server_->out_text();
  json edit = SentTo(kOwner, "editMessageText")[0];
  EXPECT_THAT(edit["text"].get<std::string>(), HasSubstr("[!] Expired"));
  EXPECT_FALSE(edit.contains("reply_markup")) << "the buttons go";
  ASSERT_TRUE(Eventually([&] { return !SentTo(kOperator).empty(); }, kWait)) << server_->out_text();
  EXPECT_EQ(Press(21, kOwner, "esc:approve:" + pressed), "Expired") << "and stays so";

  EXPECT_EQ(telegram_.PushUpdate(FakeTelegram::TextUpdate(11, kOperator, "record again")), 200);
  const std::string in_ui = WaitForPending(2).value("id", "");
  ASSERT_FALSE(in_ui.empty());
  ASSERT_NO_FATAL_FAILURE(expire(in_ui));
  json refused = api_->Call("escalation.resolve", {{"id", in_ui}, {"decision", "approved"}});
  EXPECT_EQ(refused["error"]["code"], -32000);
  EXPECT_EQ(refused["error"]["message"], "escalation expired");
  EXPECT_EQ(Ok("escalation.get", {{"id", in_ui}})["escalation"]["status"], "expired");
  ASSERT_TRUE(Eventually([&] { return SentTo(kOperator).size() == 2; }, kWait)) << server_->out_text();
  EXPECT_TRUE(Recorded().empty()) << "no late approval ran the tool";
}

// A server killed while a run waits for approval: the next start ends the
// run as failed, so run.wait returns, and expires its request, whose notice
// says so; the tool never runs.
TEST_P(EscalationServerTest, AKilledServerLeavesNoApprovalWaiting) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Hold();
  EXPECT_EQ(telegram_.PushUpdate(FakeTelegram::TextUpdate(10, kOperator, "please record this")), 200);
  const json pending = WaitForPending(1);
  const std::string id = pending.value("id", "");
  const std::string run_id = pending.value("run_id", "");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(RunStatus(run_id), "paused_escalation");

  server_->Signal(SIGKILL);
  ASSERT_EQ(server_->Wait(), 128 + SIGKILL);
  ASSERT_NO_FATAL_FAILURE(LaunchServer());
  ASSERT_TRUE(WaitConnected("telegram:main"));
  // The new server listens on a port of its own: the webhook follows it.
  ASSERT_NO_FATAL_FAILURE(ConfigSet("channel.telegram.webhook_base_url", BaseURL()));
  ASSERT_TRUE(Eventually([&] { return telegram_.webhook_url().starts_with(BaseURL()); }, kWait));

  const auto start = std::chrono::steady_clock::now();
  const json outcome = Ok("run.wait", {{"runId", run_id}, {"timeoutMs", 30000}});
  EXPECT_EQ(outcome.value("status", ""), "failed") << outcome.dump();
  EXPECT_EQ(outcome.value("error", ""), "server stopped before the run finished");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "run.wait waited for a run already ended";
  EXPECT_EQ(RunStatus(run_id), "failed");
  ASSERT_TRUE(Eventually([&] { return Ok("escalation.get", {{"id", id}})["escalation"]["status"] == "expired"; },
                         kWait))
      << server_->out_text();
  ASSERT_TRUE(Eventually([&] { return !SentTo(kOwner, "editMessageText").empty(); }, kWait)) << server_->out_text();
  json edit = SentTo(kOwner, "editMessageText")[0];
  EXPECT_EQ(std::to_string(edit.value("message_id", int64_t{0})), pending.value("notify_msg_id", ""));
  EXPECT_THAT(edit["text"].get<std::string>(), HasSubstr("[!] Expired"));
  EXPECT_EQ(Press(20, kOwner, "esc:approve:" + id), "Expired");
  EXPECT_TRUE(Recorded().empty());
}

// The owner decides a long call seeing all of it that matters: every
// argument's name and the path whole, in the notice and in the API's record.
TEST_P(EscalationServerTest, ALongCallShowsItsPath) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Release();
  EXPECT_EQ(telegram_.PushUpdate(FakeTelegram::TextUpdate(10, kOperator, "record this file")), 200);
  const json pending = WaitForPending(1);
  const std::string summary = pending.value("args_summary", "");
  EXPECT_THAT(summary, HasSubstr(LongCallPath())) << summary;
  EXPECT_THAT(summary, HasSubstr("\"content\":\"xxxx")) << summary;
  ASSERT_TRUE(Eventually([&] { return !SentTo(kOwner).empty(); }, kWait)) << server_->out_text();
  const std::string notice = SentTo(kOwner)[0]["text"];
  EXPECT_THAT(notice, HasSubstr(LongCallPath())) << notice;
  EXPECT_THAT(notice, HasSubstr("content"));
  EXPECT_LE(notice.size(), 4096u) << "one Telegram message";
  EXPECT_EQ(SentTo(kOwner).size(), 1u);
  EXPECT_EQ(Press(20, kOwner, "esc:deny:" + pending.value("id", "")), "Denied");
}

// The owner reads a shell command as the model wrote it: no JSON escapes
// in the API's record, and in the notice only the chat's own HTML escapes.
TEST_P(EscalationServerTest, AShellCommandReadsAsWritten) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Release();
  EXPECT_EQ(telegram_.PushUpdate(FakeTelegram::TextUpdate(10, kOperator, "record this command")), 200);
  const json pending = WaitForPending(1);
  EXPECT_EQ(pending.value("args_summary", ""), (json{{"command", ShellCommand()}}.dump()));
  ASSERT_TRUE(Eventually([&] { return !SentTo(kOwner).empty(); }, kWait)) << server_->out_text();
  const std::string notice = SentTo(kOwner)[0]["text"];
  EXPECT_THAT(notice, HasSubstr("echo yes &gt; approved.txt &amp;&amp; sort &lt; in.txt")) << notice;
  EXPECT_THAT(notice, Not(HasSubstr("\\u00"))) << notice;
  EXPECT_EQ(Press(20, kOwner, "esc:deny:" + pending.value("id", "")), "Denied");
}

// A notice that fails to send is sent again, like other deliveries (a
// minute later, on the expirer's next pass); meanwhile the request says why
// the owner has not been told, and the owner decides once it arrives.
TEST_P(EscalationServerTest, AFailedNoticeIsSentAgain) {
  if (GetParam() == "coder") GTEST_SKIP() << "the notice is the same for both runners";
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Release();
  telegram_.Script("sendMessage", FakeTelegram::Refusal(500, "Internal Server Error"));
  EXPECT_EQ(telegram_.PushUpdate(FakeTelegram::TextUpdate(10, kOperator, "please record this")), 200);
  json pending;
  ASSERT_TRUE(Eventually(
      [&] {
        const json all = Ok("escalation.list", {{"status", "all"}})["escalations"];
        if (all.empty()) return false;
        pending = all[0];
        return pending.contains("notify_error");
      },
      kWait))
      << server_->out_text();
  const std::string id = pending["id"];
  EXPECT_THAT(pending["notify_error"].get<std::string>(), HasSubstr("Internal Server Error"));
  EXPECT_FALSE(pending.contains("notify_msg_id"));
  EXPECT_EQ(Ok("escalation.get", {{"id", id}})["escalation"]["notify_error"], pending["notify_error"]);

  // The refused send is the first call; the retry is the second.
  ASSERT_TRUE(Eventually([&] { return SentTo(kOwner).size() == 2; }, 150s)) << server_->out_text();
  EXPECT_THAT(SentTo(kOwner)[1]["text"].get<std::string>(), HasSubstr("Approval Required"));
  json sent;
  EXPECT_TRUE(Eventually(
      [&] {
        sent = Ok("escalation.get", {{"id", id}})["escalation"];
        return sent.contains("notify_msg_id") && !sent.contains("notify_error");
      },
      kWait))
      << sent.dump();
  EXPECT_EQ(Press(20, kOwner, "esc:approve:" + id), "Approved");
  ASSERT_TRUE(Eventually([&] { return Recorded().size() == 1; }, kWait)) << server_->out_text();
}

INSTANTIATE_TEST_SUITE_P(Runners, EscalationServerTest, ::testing::Values("loop", "coder"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace ostrel::app
