// Kills the built ostrel-server (SIGKILL) while runs are in flight, on the
// test cluster with a loopback Bot API and a loopback OpenAI API whose
// answers to the held runs never come, then starts it again on the same home
// and database: every run that chat.send accepted ends, the conversations
// read back whole, and the outbox neither loses nor repeats an answer.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "server/db/migrate.h"
#include "testing/channel/channel_server.h"
#include "testing/eventually.h"
#include "testing/fakes/openai/fake_openai.h"
#include "testing/fakes/telegram/fake_telegram.h"
#include "testing/gate.h"
#include "testing/matchers.h"
#include "testing/plugins/test_plugins.h"
#include "testing/tcp_proxy.h"

#ifndef OSTREL_SERVER_PATH
#error "OSTREL_SERVER_PATH must name the server binary"
#endif

namespace ostrel::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ::ostrel::testing::Eventually;
using ::ostrel::testing::FakeOpenAI;
using ::ostrel::testing::FakeTelegram;
using ::ostrel::testing::IsOk;
using ::testing::HasSubstr;

constexpr const char* kBotToken = "5550001:MAIN-bot-token";
// The error of a run its server did not live to finish.
constexpr const char* kStoppedError = "server stopped before the run finished";
// The main lane's limit: this many runs are in flight at once.
constexpr int kInFlight = 4;

std::vector<std::string> Turns(const json& session);

class CrashServerTest : public ostrel::testing::ChannelServerTest {
 protected:
  CrashServerTest() : ChannelServerTest(OSTREL_SERVER_PATH, {}) {}

  void SetUp() override {
    ChannelServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A conversation that holds "hold " gets no answer until the fake stops:
    // its run stays in flight for as long as the server lives.
    openai_.SetResponder([](const ostrel::testing::RecordedRequest& req) {
      FakeOpenAI::Reply reply = FakeOpenAI::Text("**Hello** there");
      if (req.body.find("hold ") != std::string::npos) reply.transport.stall_before_headers = true;
      return reply;
    });
    ASSERT_NO_FATAL_FAILURE(OpenPool());
    ASSERT_THAT(db::Migrate(Context::Background(), *pool_), IsOk());
    ASSERT_NO_FATAL_FAILURE(OpenStore());
    ASSERT_NO_FATAL_FAILURE(
        CreateTelegramAccount("telegram:main", "main", kBotToken, R"({"allowed_users":["501"]})", "501"));
  }

  // `extra` as StartStaticServer's.
  void StartServer(const std::map<std::string, std::string>& extra = {}) {
    ASSERT_NO_FATAL_FAILURE(StartStaticServer(extra));
    ASSERT_NO_FATAL_FAILURE(ConfigSet("channel.telegram.webhook_base_url", BaseURL()));
    ASSERT_TRUE(WaitConnected("telegram:main"));
  }

  // A Bot API update pushed to the server's webhook, with the secret of the
  // latest setWebhook.
  int Push(const json& update) {
    std::string secret;
    for (const FakeTelegram::Call& c : telegram_.calls("setWebhook")) secret = c.Json().value("secret_token", "");
    return Post("/webhook/telegram/telegram:main", update.dump(), secret);
  }

  std::string Count(const std::string& from_where) { return Value("SELECT count(*)::text FROM " + from_where); }
};

TEST_F(CrashServerTest, EveryAcceptedRunEndsAfterAKillAndTheOutboxIsSentOnce) {
  ASSERT_NO_FATAL_FAILURE(StartServer());

  // One answer delivered through the outbox before the kill.
  ASSERT_EQ(Push(FakeTelegram::TextUpdate(10, 501, "hello")), 200);
  ASSERT_TRUE(Eventually([&] { return Value("SELECT string_agg(state, ',') FROM notification_outbox") == "delivered"; },
                         kWait))
      << server_->out_text();

  // A turn that ends before the kill.
  const json done = Ok("chat.send", {{"body", "finish this"}, {"session_key", "crash-done"}});
  ASSERT_EQ(Ok("run.wait", {{"runId", done.value("runId", "")}, {"timeoutMs", 30000}}).value("status", ""),
            "completed");

  // Four runs in flight, each in a conversation of its own.
  struct Sent {
    std::string run_id;
    std::string session_key;
  };
  std::vector<Sent> sent;
  for (int i = 0; i < kInFlight; ++i) {
    const json r = Ok("chat.send", {{"body", "hold " + std::to_string(i)}, {"session_key", "crash-" + std::to_string(i)}});
    ASSERT_EQ(r.value("status", ""), "accepted") << r.dump();
    sent.push_back({r.value("runId", ""), r.value("sessionKey", "")});
  }
  ASSERT_TRUE(openai_.WaitForRequests(2 + kInFlight, kWait)) << server_->out_text();
  ASSERT_TRUE(Eventually([&] { return Count("runs WHERE status = 'running'") == std::to_string(kInFlight); }, kWait))
      << Value("SELECT string_agg(run_id || '=' || status, ',') FROM runs");

  server_->Signal(SIGKILL);
  ASSERT_EQ(server_->Wait(), 128 + SIGKILL);
  // What the dead server left: four runs nobody will finish.
  EXPECT_EQ(Count("runs WHERE status IN ('accepted', 'running')"), std::to_string(kInFlight));

  ASSERT_NO_FATAL_FAILURE(StartServer());
  for (const Sent& s : sent) {
    SCOPED_TRACE(s.run_id);
    const auto start = std::chrono::steady_clock::now();
    const json outcome = Ok("run.wait", {{"runId", s.run_id}, {"timeoutMs", 30000}});
    EXPECT_EQ(outcome.value("status", ""), "failed") << outcome.dump();
    EXPECT_EQ(outcome.value("error", ""), kStoppedError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "run.wait waited for a run already ended";
    EXPECT_EQ(Ok("run.status", {{"runId", s.run_id}}).value("status", ""), "failed");
    // The conversation holds the question of the killed turn: it was stored
    // as the run began.
    const json held = Ok("session.get", {{"session_key", s.session_key}});
    EXPECT_THAT(Turns(held), ::testing::ElementsAre("user:hold " + s.session_key.substr(s.session_key.size() - 1)))
        << held.dump();
  }
  // A turn finished before the kill reads back whole.
  const json finished = Ok("session.get", {{"session_key", "crash-done"}});
  EXPECT_THAT(finished.dump(), HasSubstr("finish this")) << finished.dump();
  EXPECT_THAT(finished.dump(), HasSubstr("Hello")) << finished.dump();
  EXPECT_EQ(Count("runs WHERE status NOT IN ('completed', 'failed')"), "0");

  // The restarted server works: a new message is answered through the
  // outbox, and the answer sent before the kill is not sent again.
  ASSERT_EQ(Push(FakeTelegram::TextUpdate(11, 501, "again")), 200);
  ASSERT_TRUE(
      Eventually([&] { return Count("notification_outbox WHERE state = 'delivered'") == "2"; }, kWait))
      << server_->out_text();
  EXPECT_EQ(Count("notification_outbox"), "2");
  EXPECT_EQ(Count("delivery_attempts WHERE state = 'sent'"), "2");
  EXPECT_EQ(telegram_.calls("sendMessage").size(), 2u);
  const json later = Ok("chat.send", {{"body", "after the restart"}});
  EXPECT_EQ(Ok("run.wait", {{"runId", later.value("runId", "")}, {"timeoutMs", 30000}}).value("status", ""),
            "completed");
}

// The server's log for the bursts below: nothing reads its output while the
// test pushes, and a pipe that fills up would stop the server in its next
// line.
const std::map<std::string, std::string> kQuiet = {{"LOG_LEVEL", "error"}};

// How many answers the Bot API got for each update text ("re: <text>").
std::map<std::string, int> AnswersPerUpdate(const FakeTelegram& telegram) {
  std::map<std::string, int> out;
  for (const FakeTelegram::Call& c : telegram.calls("sendMessage")) {
    const std::string text = c.Json().value("text", "");
    if (text.starts_with("re: ")) ++out[text.substr(4)];
  }
  return out;
}

// A burst of updates over several chats, acknowledged 200 each: some are
// answered, four are at the model and the rest wait for a main-lane slot
// when the server is killed. After the restart every update is answered,
// each exactly once, and a platform's redelivery of answered updates is
// acknowledged without a second answer.
TEST_F(CrashServerTest, EveryAcknowledgedUpdateIsAnsweredOnceAfterAKill) {
  auto hold = std::make_shared<std::atomic<bool>>(false);  // the responder may outlive the body
  openai_.SetResponder(FakeOpenAI::EchoLastWord(hold));
  ASSERT_THAT(db().Exec("UPDATE channel_accounts SET settings = '{\"dm_policy\":\"open\"}'"), IsOk());
  ASSERT_NO_FATAL_FAILURE(StartServer(kQuiet));

  constexpr int kAnswered = 6;
  constexpr int kUpdates = 40;
  constexpr int kChats = 8;
  auto update = [](int i) { return FakeTelegram::TextUpdate(100 + i, 600 + i % kChats, "u" + std::to_string(i)); };
  for (int i = 0; i < kAnswered; ++i) ASSERT_EQ(Push(update(i)), 200);
  ASSERT_TRUE(telegram_.WaitForCalls("sendMessage", kAnswered, kWait)) << server_->out_text();

  *hold = true;
  std::vector<json> burst;
  for (int i = kAnswered; i < kUpdates; ++i) burst.push_back(update(i));
  std::vector<int> statuses;
  for (const json& u : burst) statuses.push_back(Push(u));
  EXPECT_THAT(statuses, ::testing::Each(200));
  ASSERT_TRUE(openai_.WaitForRequests(kAnswered + kInFlight, kWait)) << server_->out_text();

  server_->Signal(SIGKILL);
  ASSERT_EQ(server_->Wait(), 128 + SIGKILL);
  *hold = false;

  ASSERT_NO_FATAL_FAILURE(StartServer(kQuiet));
  ASSERT_TRUE(Eventually([&] { return AnswersPerUpdate(telegram_).size() == static_cast<size_t>(kUpdates); }, kWait))
      << AnswersPerUpdate(telegram_).size() << " of " << kUpdates << " answered\n"
      << server_->out_text();
  // What a second, late answer would need to arrive.
  ASSERT_TRUE(Eventually([&] { return Count("notification_outbox WHERE state <> 'delivered'") == "0"; }, kWait));
  for (const auto& [text, n] : AnswersPerUpdate(telegram_)) EXPECT_EQ(n, 1) << text;
  EXPECT_EQ(Count("channel_inbound WHERE answered_at IS NULL"), "0");

  // The platform delivers the first updates again, as after a missed 200.
  for (int i = 0; i < kAnswered; ++i) EXPECT_EQ(Push(update(i)), 200);
  ASSERT_EQ(Push(update(kUpdates)), 200);
  ASSERT_TRUE(Eventually([&] { return AnswersPerUpdate(telegram_).contains("u" + std::to_string(kUpdates)); }, kWait))
      << server_->out_text();
  for (const auto& [text, n] : AnswersPerUpdate(telegram_)) EXPECT_EQ(n, 1) << text;
}

// The database goes away for a few seconds (a proxy in front of it drops
// every connection) while four runs are at the model and more updates
// arrive. The webhook refuses what it cannot store with a status the Bot API
// delivers again, the runs that finish meanwhile keep their answers, and
// once the database is back every update is answered by the model, none told
// to send it again.
TEST_F(CrashServerTest, AShortDatabaseOutageLosesNoUpdateAndNoAnswer) {
  // The model answers once the gate opens; the responder may outlive the
  // test's body, the gate lives with it.
  struct Gate {
    std::mutex mu;
    std::condition_variable opened;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  openai_.SetResponder([gate](const ostrel::testing::RecordedRequest& req) {
    std::unique_lock lock{gate->mu};
    gate->opened.wait_for(lock, kWait, [&] { return gate->open; });
    return FakeOpenAI::Text("re: " + FakeOpenAI::LastUserWord(req.Json()));
  });
  ASSERT_THAT(db().Exec("UPDATE channel_accounts SET settings = '{\"dm_policy\":\"open\"}'"), IsOk());
  ostrel::testing::TcpProxy proxy(params().host, params().port);
  ASSERT_NO_FATAL_FAILURE(
      StartStaticServer({{"OSTREL_IO_DB_PORT", std::to_string(proxy.port())}, {"LOG_LEVEL", "error"}}));
  ASSERT_NO_FATAL_FAILURE(ConfigSet("channel.telegram.webhook_base_url", BaseURL()));
  ASSERT_TRUE(WaitConnected("telegram:main"));

  auto update = [](int i) { return FakeTelegram::TextUpdate(200 + i, 700 + i, "o" + std::to_string(i)); };
  for (int i = 0; i < kInFlight; ++i) ASSERT_EQ(Push(update(i)), 200);
  ASSERT_TRUE(openai_.WaitForRequests(kInFlight, kWait)) << server_->out_text();

  proxy.Cut();
  // Stored nowhere, so acknowledged nowhere: the Bot API keeps them.
  std::vector<int> refused;
  for (int i = kInFlight; i < 2 * kInFlight; ++i) refused.push_back(Push(update(i)));
  EXPECT_THAT(refused, ::testing::Each(::testing::Ge(500)));
  {
    std::lock_guard lock{gate->mu};
    gate->open = true;
  }
  gate->opened.notify_all();
  // The outage lasts on while the runs' answers wait to be stored.
  std::this_thread::sleep_for(3s);
  proxy.Restore();

  // The Bot API delivers what it was refused again until it gets a 200.
  for (int i = kInFlight; i < 2 * kInFlight; ++i) {
    ASSERT_TRUE(Eventually([&] { return Push(update(i)) == 200; }, kWait)) << i;
  }
  ASSERT_TRUE(
      Eventually([&] { return AnswersPerUpdate(telegram_).size() == static_cast<size_t>(2 * kInFlight); }, kWait))
      << server_->out_text();
  for (const auto& [text, n] : AnswersPerUpdate(telegram_)) EXPECT_EQ(n, 1) << text;
  for (const FakeTelegram::Call& c : telegram_.calls("sendMessage")) {
    EXPECT_THAT(c.Json().value("text", ""), ::testing::StartsWith("re: ")) << "no update is refused to its sender";
  }
  EXPECT_EQ(Count("runs WHERE status = 'completed'"), std::to_string(2 * kInFlight))
      << Value("SELECT string_agg(status || ': ' || coalesce(error, ''), ', ') FROM runs");
  // The runs in flight at the outage kept the question and the answer.
  for (int i = 0; i < kInFlight; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Count("session_messages WHERE content LIKE '%re: o" + std::to_string(i) + "\"%'"), "1");
  }
}

// The database is away for several seconds under a running server. The
// pool, whose refill keeps failing meanwhile, says so once when the outage
// begins and once when it ends, not every second while it lasts.
TEST_F(CrashServerTest, AnOutageIsLoggedOnceByThePool) {
  ostrel::testing::TcpProxy proxy(params().host, params().port);
  ASSERT_NO_FATAL_FAILURE(StartServer({{"OSTREL_IO_DB_PORT", std::to_string(proxy.port())}, {"LOG_LEVEL", "info"}}));
  proxy.Cut();
  ASSERT_TRUE(server_->WaitForOut("Could not open a pooled connection"));
  // Long enough for the refill to fail many times over: the pool checks
  // every second.
  std::this_thread::sleep_for(6s);
  proxy.Restore();
  // Everything printed up to the pool's recovery is taken in.
  ASSERT_TRUE(server_->WaitForOut("Pooled connections open again"));
  const std::string& out = server_->out_text();
  size_t warnings = 0;
  for (size_t at = out.find("Could not open a pooled connection"); at != std::string::npos;
       at = out.find("Could not open a pooled connection", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << out;
}

// A run fails at the model while the database is away: its answer (the
// failure's sentence) cannot be queued and goes out directly, and its
// update is marked answered once the database is back. The next start then
// owes the sender nothing: one answer, not a second from a run made again.
TEST_F(CrashServerTest, AnAnswerSentDirectlyInAnOutageIsNotSentAgainAfterARestart) {
  auto gate = std::make_shared<ostrel::testing::Gate>();  // the responder may outlive the body
  openai_.SetResponder([gate](const ostrel::testing::RecordedRequest& req) {
    const std::string word = FakeOpenAI::LastUserWord(req.Json());
    if (word != "doomed") return FakeOpenAI::Text("re: " + word);
    (void)gate->Wait();
    return FakeOpenAI::Refusal(400, "the request is malformed");
  });
  ostrel::testing::TcpProxy proxy(params().host, params().port);
  const std::map<std::string, std::string> env = {{"OSTREL_IO_DB_PORT", std::to_string(proxy.port())},
                                                  {"LOG_LEVEL", "error"}};
  ASSERT_NO_FATAL_FAILURE(StartStaticServer(env));
  ASSERT_NO_FATAL_FAILURE(ConfigSet("channel.telegram.webhook_base_url", BaseURL()));
  ASSERT_TRUE(WaitConnected("telegram:main"));
  auto sent = [&] { return Sent("sendMessage", [](const FakeTelegram::Call& c) { return c.Json()["chat_id"] == 501; }); };

  ASSERT_EQ(Push(FakeTelegram::TextUpdate(300, 501, "doomed")), 200);
  ASSERT_TRUE(openai_.WaitForRequests(1, kWait)) << server_->out_text();
  proxy.Cut();
  // The Bot API answers the send only once the test has seen it, so that
  // the mark that follows the send meets the outage.
  telegram_.Script("sendMessage", FakeTelegram::Hold());
  gate->Open();
  ASSERT_TRUE(Eventually([&] { return sent().size() == 1; }, kWait)) << server_->out_text();
  telegram_.ReleaseHeld();
  // The outage lasts on while the mark waits to be stored.
  std::this_thread::sleep_for(2s);
  proxy.Restore();
  ASSERT_TRUE(Eventually(
      [&] { return Count("channel_inbound WHERE update_id = '300' AND answered_at IS NOT NULL") == "1"; }, kWait))
      << server_->out_text();

  server_->Signal(SIGTERM);
  ASSERT_EQ(server_->Wait(), 0) << server_->out_text();
  ASSERT_NO_FATAL_FAILURE(StartStaticServer(env));
  ASSERT_NO_FATAL_FAILURE(ConfigSet("channel.telegram.webhook_base_url", BaseURL()));
  ASSERT_TRUE(WaitConnected("telegram:main"));
  ASSERT_EQ(Push(FakeTelegram::TextUpdate(301, 501, "after")), 200);
  ASSERT_TRUE(Eventually([&] { return sent().size() >= 2; }, kWait)) << server_->out_text();
  const std::vector<json> answers = sent();
  ASSERT_EQ(answers.size(), 2u) << answers.back().dump();
  EXPECT_THAT(answers[0].value("text", ""), ::testing::Not(HasSubstr("re:")));
  EXPECT_EQ(answers[1].value("text", ""), "re: after");
  EXPECT_EQ(openai_.requests().size(), 2u) << "the answered update is not run again";
}

// A web message sent while the database is away (a proxy in front of it
// drops every connection) is accepted and kept: its coding-agent run waits
// for the database instead of failing at once, run.status never reads the
// accepted run as unknown, and once the database is back the run is
// answered and the conversation holds the question and the answer.
TEST_F(CrashServerTest, AChatMessageAcceptedInAnOutageIsAnsweredOnceTheDatabaseIsBack) {
  openai_.SetResponder(
      [](const ostrel::testing::RecordedRequest& req) { return FakeOpenAI::Text("re: " + FakeOpenAI::LastUserWord(req.Json())); });
  ostrel::testing::TcpProxy proxy(params().host, params().port);
  ASSERT_NO_FATAL_FAILURE(StartStaticServer({{"OSTREL_IO_DB_PORT", std::to_string(proxy.port())},
                                             {"OSTREL_IO_RUNNER", "coder"},
                                             {"OSTREL_IO_CODER", "true"},
                                             {"LOG_LEVEL", "error"}}));

  proxy.Cut();
  const json sent = Call("chat.send", {{"body", "asked during the outage"}, {"session_key", "agent:default:web:outage"}});
  ASSERT_EQ(sent["result"].value("status", ""), "accepted") << sent.dump();
  const std::string run_id = sent["result"].value("runId", "");
  ASSERT_FALSE(run_id.empty()) << sent.dump();
  // What run.status answers: the run's status, or the error's message.
  std::vector<std::string> answers;
  auto status = [&] {
    const json r = Call("run.status", {{"runId", run_id}});
    answers.push_back(r.contains("result") ? r["result"].value("status", "") : r["error"].value("message", ""));
    return answers.back();
  };
  for (int i = 0; i < 10; ++i) {
    (void)status();
    std::this_thread::sleep_for(300ms);
  }
  proxy.Restore();
  ASSERT_TRUE(Eventually([&] { return status() == "completed"; }, kWait))
      << ::testing::PrintToString(answers) << server_->out_text();
  EXPECT_THAT(answers, ::testing::Each(::testing::Not(HasSubstr("not found"))));
  EXPECT_THAT(answers.front(), ::testing::AnyOf("accepted", "running"));
  EXPECT_EQ(Count("session_messages WHERE content LIKE '%asked during the outage%'"), "1");
  EXPECT_EQ(Count("session_messages WHERE content LIKE '%re: outage%'"), "1");
}

// The server is killed with an update at the model and stays off for four
// days, past a retention of three: the next start still answers what it
// owed, and forgets the update answered before.
TEST_F(CrashServerTest, AServerOffForDaysStillAnswersWhatItOwed) {
  auto hold = std::make_shared<std::atomic<bool>>(false);  // the responder may outlive the body
  openai_.SetResponder(FakeOpenAI::EchoLastWord(hold));
  ASSERT_NO_FATAL_FAILURE(StartServer({{"OSTREL_IO_DELIVERY_RETENTION", "72h"}}));
  ASSERT_EQ(Push(FakeTelegram::TextUpdate(400, 501, "early")), 200);
  ASSERT_TRUE(telegram_.WaitForCalls("sendMessage", 1, kWait)) << server_->out_text();
  *hold = true;
  ASSERT_EQ(Push(FakeTelegram::TextUpdate(401, 501, "owed")), 200);
  ASSERT_TRUE(openai_.WaitForRequests(2, kWait)) << server_->out_text();
  server_->Signal(SIGKILL);
  ASSERT_EQ(server_->Wait(), 128 + SIGKILL);
  *hold = false;
  ASSERT_THAT(db().Exec("UPDATE channel_inbound SET received_at = received_at - INTERVAL '4 days'"), IsOk());

  ASSERT_NO_FATAL_FAILURE(StartServer({{"OSTREL_IO_DELIVERY_RETENTION", "72h"}}));
  ASSERT_TRUE(Eventually([&] { return AnswersPerUpdate(telegram_).contains("owed"); }, kWait)) << server_->out_text();
  EXPECT_EQ(Count("channel_inbound WHERE update_id = '400'"), "0") << "answered, and past the retention";
  EXPECT_EQ(Count("channel_inbound WHERE answered_at IS NULL"), "0");
  EXPECT_EQ(AnswersPerUpdate(telegram_), (std::map<std::string, int>{{"early", 1}, {"owed", 1}}));
}

// The coding agent is killed with an update at the model; the next start
// answers it, and the conversation holds its question once, not once for
// each run the update was given.
TEST_F(CrashServerTest, AnUpdateRunAgainAfterAKillKeepsOneQuestion) {
  const std::map<std::string, std::string> coder = {{"OSTREL_IO_CODER", "true"}, {"OSTREL_IO_RUNNER", "coder"}};
  auto hold = std::make_shared<std::atomic<bool>>(false);  // the responder may outlive the body
  openai_.SetResponder(FakeOpenAI::EchoLastWord(hold));
  ASSERT_NO_FATAL_FAILURE(StartServer(coder));
  ASSERT_EQ(Push(FakeTelegram::TextUpdate(500, 501, "early")), 200);
  ASSERT_TRUE(telegram_.WaitForCalls("sendMessage", 1, kWait)) << server_->out_text();
  *hold = true;
  ASSERT_EQ(Push(FakeTelegram::TextUpdate(501, 501, "owed-once")), 200);
  ASSERT_TRUE(openai_.WaitForRequests(2, kWait)) << server_->out_text();
  server_->Signal(SIGKILL);
  ASSERT_EQ(server_->Wait(), 128 + SIGKILL);
  *hold = false;

  ASSERT_NO_FATAL_FAILURE(StartServer(coder));
  ASSERT_TRUE(Eventually([&] { return AnswersPerUpdate(telegram_).contains("owed-once"); }, kWait))
      << server_->out_text();
  EXPECT_EQ(Count("session_messages WHERE role = 'user' AND content::text LIKE '%owed-once%'"), "1");
  EXPECT_EQ(Count("session_messages WHERE role = 'user' AND content::text LIKE '%early%'"), "1");
}

// An answer of two parts: the Bot API takes the first, records the second
// and never answers it, and the server is killed while it waits. Right after
// the restart, not once the send has gone stale, the answer is finished with
// the part that got no answer; the part the Bot API confirmed is not sent
// again.
TEST_F(CrashServerTest, AKillInTheMiddleOfASplitAnswerSendsNoConfirmedPartTwice) {
  openai_.SetResponder([](const ostrel::testing::RecordedRequest&) {
    return FakeOpenAI::Text(std::string(3000, 'a') + "\n\n" + std::string(3000, 'b'));
  });
  ASSERT_NO_FATAL_FAILURE(StartServer());
  telegram_.Script("sendMessage", FakeTelegram::Pass());
  telegram_.Script("sendMessage", FakeTelegram::Hold());
  ASSERT_EQ(Push(FakeTelegram::TextUpdate(10, 501, "write at length")), 200);
  // The second part's request comes once the first part's answer is on
  // record.
  ASSERT_TRUE(telegram_.WaitForCalls("sendMessage", 2, kWait)) << server_->out_text();

  server_->Signal(SIGKILL);
  ASSERT_EQ(server_->Wait(), 128 + SIGKILL);
  telegram_.ReleaseHeld();
  EXPECT_EQ(Value("SELECT state FROM notification_outbox"), "delivering");

  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_TRUE(Eventually([&] { return Value("SELECT state FROM notification_outbox") == "delivered"; }, kWait))
      << server_->out_text();
  std::vector<std::string> texts;
  for (const auto& c : telegram_.calls("sendMessage")) texts.push_back(c.Json()["text"].get<std::string>().substr(0, 3));
  EXPECT_THAT(texts, ::testing::ElementsAre("aaa", "bbb", "bbb"));
}

// The roles and texts of a conversation as it reads back, in order, as
// "role:text".
std::vector<std::string> Turns(const json& session) {
  std::vector<std::string> out;
  for (const json& m : session.value("messages", json::array())) {
    out.push_back(m.value("role", "") + ":" + m.value("text_content", ""));
  }
  return out;
}

// A kill in the middle of a conversation's save: the test holds a lock that
// stops the server's write of a finished turn's answer, and kills the server
// while that write waits. During the run a reader already sees the turn's
// question. After the restart the run ends failed, the turns saved before
// read back whole and in order, the killed turn's question is kept and
// nothing of its answer is left half written, and the next turn follows.
TEST_F(CrashServerTest, AKillDuringASaveLeavesTheConversationWhole) {
  // The model answers the third question only once the test holds its lock.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  openai_.SetResponder([released](const ostrel::testing::RecordedRequest& req) {
    if (req.body.find("third") != std::string::npos) (void)released.wait_for(60s);
    return FakeOpenAI::Text("**Hello** there");
  });
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string key = "crash-save";
  for (const char* body : {"first", "second"}) {
    const json r = Ok("chat.send", {{"body", body}, {"session_key", key}});
    ASSERT_EQ(Ok("run.wait", {{"runId", r.value("runId", "")}, {"timeoutMs", 30000}}).value("status", ""),
              "completed");
  }
  const std::vector<std::string> before = Turns(Ok("session.get", {{"session_key", key}}));
  ASSERT_THAT(before, ::testing::ElementsAre("user:first", "assistant:**Hello** there", "user:second",
                                             "assistant:**Hello** there"));
  const std::string rows_before = Count("session_messages");

  const json third = Ok("chat.send", {{"body", "third"}, {"session_key", key}});
  const std::string run_id = third.value("runId", "");
  ASSERT_FALSE(run_id.empty()) << third.dump();
  std::vector<std::string> asked = before;
  asked.push_back("user:third");
  ASSERT_TRUE(openai_.WaitForRequests(3, kWait)) << server_->out_text();
  const json during = Ok("session.get", {{"session_key", key}});
  EXPECT_EQ(Turns(during), asked) << during.dump();
  EXPECT_EQ(Ok("run.status", {{"runId", run_id}}).value("status", ""), "running");

  // Writes to the messages wait for this transaction; reads do not.
  pqxx::connection locker(params().ConnInfo());
  pqxx::work hold(locker);
  hold.exec("LOCK TABLE session_messages IN SHARE MODE");
  release->set_value();
  ASSERT_TRUE(Eventually(
      [&] {
        return Count("pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock' "
                     "AND query LIKE '%session_save_changes%'") == "1";
      },
      kWait))
      << server_->out_text();

  server_->Signal(SIGKILL);
  ASSERT_EQ(server_->Wait(), 128 + SIGKILL);
  // The dead server's write is one statement; left alone, its backend would
  // finish it once the lock goes. It ends as a backend that noticed its
  // client gone does: the write never happens.
  ASSERT_EQ(Value("SELECT count(pg_terminate_backend(pid))::text FROM pg_stat_activity WHERE datname = "
                  "current_database() AND wait_event_type = 'Lock' AND query LIKE '%session_save_changes%'"),
            "1");
  hold.abort();
  locker.close();

  ASSERT_NO_FATAL_FAILURE(StartServer());
  const json outcome = Ok("run.wait", {{"runId", run_id}, {"timeoutMs", 30000}});
  EXPECT_EQ(outcome.value("status", ""), "failed") << outcome.dump();
  EXPECT_EQ(outcome.value("error", ""), kStoppedError);
  const json after = Ok("session.get", {{"session_key", key}});
  EXPECT_EQ(Turns(after), asked) << after.dump();
  const std::string rows_after = std::to_string(std::stoi(rows_before) + 1);
  EXPECT_EQ(Count("session_messages"), rows_after);
  // The header names the last message written as the active one, and counts
  // what is there.
  EXPECT_EQ(Value("SELECT active_id FROM sessions WHERE session_key = '" + key + "'"),
            after["messages"].back().value("id", ""));
  EXPECT_EQ(Value("SELECT message_count::text FROM sessions WHERE session_key = '" + key + "'"), rows_after);

  const json fourth = Ok("chat.send", {{"body", "fourth"}, {"session_key", key}});
  ASSERT_EQ(Ok("run.wait", {{"runId", fourth.value("runId", "")}, {"timeoutMs", 30000}}).value("status", ""),
            "completed");
  std::vector<std::string> want = asked;
  want.insert(want.end(), {"user:fourth", "assistant:**Hello** there"});
  const json last = Ok("session.get", {{"session_key", key}});
  EXPECT_EQ(Turns(last), want) << last.dump();
  // Each message follows the one before it.
  const json& messages = last["messages"];
  for (size_t i = 1; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].value("parent_id", ""), messages[i - 1].value("id", "")) << i;
  }
}

// A scheduled run in flight at the kill: its task had handed the run over,
// the model had not answered. After the restart the run ends failed, no job
// of the queue is left claimed by the dead server, the one-off task is not
// run again, and a task created after the restart runs.
// A one-time task killed at the model: its execution says it failed, and
// the run it owed is made once after the restart.
TEST_F(CrashServerTest, AKillUnderAScheduledRunEndsItAndTheSchedulerGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const json created =
      Ok("scheduler.create", {{"prompt", "hold the schedule"}, {"relative_delay", "1s"}, {"name", "held"}});
  const std::string task_id = created["task"].value("id", "");
  ASSERT_FALSE(task_id.empty()) << created.dump();
  ASSERT_TRUE(openai_.WaitForRequests(1, kWait)) << server_->out_text();
  ASSERT_TRUE(Eventually([&] { return Count("runs WHERE status = 'running'") == "1"; }, kWait))
      << Value("SELECT string_agg(run_id || '=' || status, ',') FROM runs");
  ASSERT_TRUE(Eventually([&] { return Count("jobqueue_jobs WHERE state IN ('available', 'running')") == "0"; },
                         kWait))
      << Value("SELECT string_agg(kind || '=' || state, ',') FROM jobqueue_jobs");
  const std::string run_id = Value("SELECT run_id FROM runs WHERE status = 'running'");
  EXPECT_EQ(Value("SELECT status FROM schedule_executions"), "running") << "handed over is not done";

  server_->Signal(SIGKILL);
  ASSERT_EQ(server_->Wait(), 128 + SIGKILL);
  // The run made again after the restart gets its answer.
  openai_.SetResponder([](const ostrel::testing::RecordedRequest&) { return FakeOpenAI::Text("Done after all."); });

  ASSERT_NO_FATAL_FAILURE(StartServer());
  const auto start = std::chrono::steady_clock::now();
  const json outcome = Ok("run.wait", {{"runId", run_id}, {"timeoutMs", 30000}});
  EXPECT_EQ(outcome.value("status", ""), "failed") << outcome.dump();
  EXPECT_EQ(outcome.value("error", ""), kStoppedError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  json history;
  ASSERT_TRUE(Eventually(
      [&] {
        history = Ok("scheduler.history", {{"task_id", task_id}})["executions"];
        return history.size() == 2 && history[0].value("status", "") == "completed";
      },
      kWait))
      << history.dump() << server_->out_text();
  EXPECT_EQ(history[1].value("status", ""), "failed");
  EXPECT_EQ(history[1].value("error", ""), kStoppedError);
  EXPECT_EQ(history[1].value("run_id", ""), run_id);
  const json task = Ok("scheduler.get", {{"id", task_id}})["task"];
  EXPECT_EQ(task.value("status", ""), "completed") << task.dump();
  EXPECT_EQ(task.value("run_count", 0), 1) << task.dump();
  ASSERT_TRUE(Eventually([&] { return Count("runs WHERE status = 'completed'") == "1"; }, kWait))
      << Value("SELECT string_agg(run_id || '=' || status, ',') FROM runs");
  EXPECT_EQ(openai_.requests().size(), 2u) << "one answer after the restart";

  // And the scheduler goes on.
  const json next = Ok("scheduler.create", {{"prompt", "after the restart"}, {"relative_delay", "1s"}});
  const std::string next_id = next["task"].value("id", "");
  ASSERT_TRUE(Eventually(
      [&] {
        const json ex = Ok("scheduler.history", {{"task_id", next_id}})["executions"];
        return ex.size() == 1 && ex[0].value("status", "") == "completed";
      },
      kWait))
      << server_->out_text();
  EXPECT_EQ(Count("runs"), "3");
}

// A plugin of the workspace whose "busy" call never ends, and whose "echo"
// answers.
class PluginCrashTest : public CrashServerTest {
 protected:
  void SetUp() override {
    CrashServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::filesystem::path plugins = dir_.Path(".ostrel/workspace/.plugins");
    std::filesystem::create_directories(plugins);
    test_plugins::WriteHelperPlugin(plugins, "p", {"--calls-file=" + dir_.Path("calls.txt").string()},
                                    json{{"capabilities", {{"tools", json::array({{{"name", "busy"}, {"risk_level", "low"}},
                                                                                  {{"name", "echo"}, {"risk_level", "low"}}})}}}});
    // "plugin <tool>" calls the plugin's tool of that name; the tool's answer
    // is said back.
    openai_.SetResponder([](const ostrel::testing::RecordedRequest& req) {
      const json body = req.Json();
      const json& last = body["messages"].back();
      if (last.value("role", "") == "tool") return FakeOpenAI::Text("Tool said: " + last["content"].dump());
      const std::string text = last["content"].is_string() ? last["content"].get<std::string>() : last["content"].dump();
      for (const char* tool : {"busy", "echo"}) {
        if (text.find(std::string("plugin ") + tool) == std::string::npos) continue;
        for (const json& t : body.value("tools", json::array())) {
          const std::string name = t["function"]["name"];
          if (name.starts_with("p") && name.ends_with(tool) && name != tool) {
            return FakeOpenAI::Calls({{.id = std::string("call_") + tool, .name = name, .arguments = R"({"text":"pong"})"}});
          }
        }
      }
      return FakeOpenAI::Text("no such tool");
    });
  }

  void StartWithPlugin() {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // The server finds the workspace's plugins as it starts; the first look
    // may come before "p" is known. An approval is kept across starts, and
    // an approved plugin starts with the server.
    json approved;
    ASSERT_TRUE(Eventually(
        [&] {
          approved = api_->Call("plugin.approve", {{"name", "p"}});
          return approved.contains("result") ||
                 approved["error"].value("message", "") == "plugin already approved";
        },
        kWait))
        << approved.dump();
    json info;
    ASSERT_TRUE(Eventually(
        [&] {
          info = api_->Call("plugin.info", {{"name", "p"}});
          const std::string state = info["result"]["plugin"].value("state", "");
          if (state == "approved") (void)api_->Call("plugin.start", {{"name", "p"}});
          return state == "ready";
        },
        kWait))
        << info.dump();
  }

  // The process id the busy call wrote, 0 before it came.
  pid_t BusyPid() {
    std::ifstream in(dir_.Path("calls.txt"));
    for (std::string word, pid; in >> word >> pid;) {
      if (word == "busy") return static_cast<pid_t>(std::stol(pid));
    }
    return 0;
  }
};

// The server is killed while a plugin is at work on a call that never ends.
// The plugin goes with it rather than run on unowned beside the next
// server's instance; after the restart the run has ended failed and the
// plugin answers again.
TEST_F(PluginCrashTest, AKillDuringAPluginCallTakesThePluginAlongAndTheNextStartUsesItAgain) {
  ASSERT_NO_FATAL_FAILURE(StartWithPlugin());
  const json sent = Ok("chat.send", {{"body", "plugin busy"}, {"session_key", "crash-plugin"}});
  const std::string run_id = sent.value("runId", "");
  ASSERT_FALSE(run_id.empty()) << sent.dump();
  ASSERT_TRUE(Eventually([&] { return BusyPid() != 0; }, kWait))
      << Value("SELECT string_agg(run_id || '=' || status || ':' || coalesce(error, ''), ',') FROM runs") << "\n"
      << (openai_.requests().empty() ? std::string("no model request") : openai_.requests().back().body);
  const pid_t plugin = BusyPid();

  server_->Signal(SIGKILL);
  ASSERT_EQ(server_->Wait(), 128 + SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !ostrel::testing::ProcessAlive(plugin); }, 10s))
      << "the plugin " << plugin << " outlived its server";

  ASSERT_NO_FATAL_FAILURE(StartWithPlugin());
  const json outcome = Ok("run.wait", {{"runId", run_id}, {"timeoutMs", 30000}});
  EXPECT_EQ(outcome.value("status", ""), "failed") << outcome.dump();
  EXPECT_EQ(outcome.value("error", ""), kStoppedError);
  const json echo = Ok("chat.send", {{"body", "plugin echo"}, {"session_key", "crash-plugin-2"}});
  ASSERT_EQ(Ok("run.wait", {{"runId", echo.value("runId", "")}, {"timeoutMs", 30000}}).value("status", ""),
            "completed");
  const json read = Ok("session.get", {{"session_key", "crash-plugin-2"}});
  EXPECT_THAT(read.dump(), HasSubstr("pong")) << read.dump();
  if (ostrel::testing::ProcessAlive(plugin)) ::kill(plugin, SIGKILL);
}

// Two servers with homes of their own on one database: the start of the
// second leaves the first one's run in flight alone; once the first is
// killed, the next start ends that run.
class SharedDatabaseTest : public ostrel::testing::ChannelServerTest {
 protected:
  SharedDatabaseTest() : ChannelServerTest(OSTREL_SERVER_PATH, {}) {}

  void SetUp() override {
    ChannelServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    openai_.SetResponder([](const ostrel::testing::RecordedRequest& req) {
      FakeOpenAI::Reply reply = FakeOpenAI::Text("done");
      if (req.body.find("hold ") != std::string::npos) reply.transport.stall_before_headers = true;
      return reply;
    });
    ASSERT_NO_FATAL_FAILURE(OpenPool());
  }

  // Another server on the same database, with its own home and port.
  std::unique_ptr<ostrel::testing::ServerProcess> StartOther() {
    std::unique_ptr<ostrel::testing::ServerProcess> other = LaunchOther("other");
    if (other) EXPECT_TRUE(other->WaitForEvent("ready")) << other->out_text();
    return other;
  }

  // Starts a server on the same database with its home in `name`, without
  // waiting for it.
  std::unique_ptr<ostrel::testing::ServerProcess> LaunchOther(const std::string& name) {
    const std::filesystem::path dir = dir_.Path(name);
    std::filesystem::create_directories(dir);
    auto env = ostrel::testing::StaticServerEnv(params(), dir, ostrel::testing::FreePort(), "other-token-0123456789abcdef0123456",
                                                {{"OPENAI_API_KEY", "sk-test"},
                                                 {"OPENAI_BASE_URL", openai_.base_url()},
                                                 {"OPENAI_MODEL", "gpt-test"},
                                                 {"OSTREL_IO_RUNNER", "loop"},
                                                 {"OSTREL_IO_CODER", "false"},
                                                 {"PATH", "/usr/bin:/bin"}});
    auto other = ostrel::testing::ServerProcess::Start(
        {.program = OSTREL_SERVER_PATH, .env = env, .cwd = dir, .timeout = 90s});
    EXPECT_NE(other, nullptr);
    return other;
  }
};

TEST_F(SharedDatabaseTest, ServersStartingTogetherOnAFreshDatabaseAllComeUp) {
  // Several at once, so that they reach the migrations together.
  std::vector<std::unique_ptr<ostrel::testing::ServerProcess>> servers;
  for (const char* name : {"first", "second", "third"}) servers.push_back(LaunchOther(name));
  for (auto& s : servers) {
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->WaitForEvent("ready")) << s->ErrText();
  }
  EXPECT_EQ(Value("SELECT count(*) FROM schema_migrations"),
            std::to_string(ostrel::db::DiscoverMigrations(ostrel::db::EmbeddedMigrations())->size()));
  for (auto& s : servers) {
    s->Signal(SIGTERM);
    EXPECT_EQ(s->Wait(), 0) << s->ErrText();
  }
}

TEST_F(SharedDatabaseTest, StartOfAnotherServerLeavesALiveServersRunAlone) {
  ASSERT_NO_FATAL_FAILURE(StartStaticServer());
  const json sent = Ok("chat.send", {{"body", "hold on"}, {"session_key", "shared-db"}});
  const std::string run_id = sent.value("runId", "");
  ASSERT_FALSE(run_id.empty()) << sent.dump();
  ASSERT_TRUE(openai_.WaitForRequests(1, kWait)) << server_->out_text();
  const std::string status_sql = "SELECT status || '/' || error FROM runs WHERE run_id = '" + run_id + "'";
  ASSERT_TRUE(Eventually([&] { return Value(status_sql) == "running/"; }, kWait)) << Value(status_sql);

  std::unique_ptr<ostrel::testing::ServerProcess> other = StartOther();
  ASSERT_TRUE(other);
  EXPECT_EQ(Value(status_sql), "running/");
  EXPECT_EQ(Ok("run.status", {{"runId", run_id}}).value("status", ""), "running");
  other->Signal(SIGTERM);
  EXPECT_EQ(other->Wait(), 0) << other->out_text();

  // The first server dies with its run: the next start ends it.
  server_->Signal(SIGKILL);
  ASSERT_EQ(server_->Wait(), 128 + SIGKILL);
  server_ = StartOther();
  ASSERT_TRUE(server_);
  EXPECT_TRUE(Eventually([&] { return Value(status_sql) == std::string("failed/") + kStoppedError; }, kWait))
      << Value(status_sql);
}

}  // namespace
}  // namespace ostrel::app
