// A conversation as its users see it while its turns run, through the built
// ostrel-server as a child process on the test cluster with a loopback
// OpenAI API, for each runner the settings can choose: the coding agent, the
// agent runner and the tool loop. The model's answer is held until the test
// lets it go, so that the test acts in the middle of a run.

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/channel/channel_server.h"
#include "testing/eventually.h"
#include "testing/fakes/openai/fake_openai.h"
#include "testing/matchers.h"

#ifndef OSTREL_SERVER_PATH
#error "OSTREL_SERVER_PATH must name the server binary"
#endif

namespace ostrel::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ::ostrel::testing::Eventually;
using ::ostrel::testing::FakeOpenAI;
using ::ostrel::testing::RecordedRequest;
using ::testing::ElementsAre;

// What the model answers every question.
constexpr const char* kAnswer = "the answer";

// The roles and texts of a conversation as it reads back, as "role:text".
std::vector<std::string> Turns(const json& session) {
  std::vector<std::string> out;
  for (const json& m : session.value("messages", json::array())) {
    out.push_back(m.value("role", "") + ":" + m.value("text_content", ""));
  }
  return out;
}

struct Runner {
  std::string name;
  std::map<std::string, std::string> env;
};

class ConversationServerTest : public ostrel::testing::ChannelServerTest,
                               public ::testing::WithParamInterface<Runner> {
 protected:
  ConversationServerTest() : ChannelServerTest(OSTREL_SERVER_PATH, {}) {}

  void SetUp() override {
    ChannelServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Questions that hold "held" are answered once the test releases them.
    openai_.SetResponder([released = released_](const RecordedRequest& req) {
      if (req.body.find("held") != std::string::npos) (void)released.wait_for(60s);
      return FakeOpenAI::Text(kAnswer);
    });
    ASSERT_NO_FATAL_FAILURE(StartStaticServer(GetParam().env));  // it migrates the database
    ASSERT_NO_FATAL_FAILURE(OpenPool());
  }

  void TearDown() override {
    Release();  // a failed test must not leave the fake waiting
    ChannelServerTest::TearDown();
  }

  void Release() {
    if (!released_set_) release_.set_value();
    released_set_ = true;
  }

  // Sends `body` to `key`; the run's ID.
  std::string Send(const std::string& key, const std::string& body) {
    const json r = Ok("chat.send", {{"body", body}, {"session_key", key}});
    EXPECT_EQ(r.value("status", ""), "accepted") << r.dump();
    return r.value("runId", "");
  }
  std::string Wait(const std::string& run_id) {
    return Ok("run.wait", {{"runId", run_id}, {"timeoutMs", 60000}}).value("status", "");
  }

  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool released_set_ = false;
};

// A reload, or a second window, during a run shows the question at once; the
// answer follows it when the run ends.
TEST_P(ConversationServerTest, AReaderDuringARunSeesTheQuestion) {
  const std::string key = "reader-" + GetParam().name;
  ASSERT_EQ(Wait(Send(key, "first")), "completed");
  const std::string run_id = Send(key, "held second");
  ASSERT_TRUE(openai_.WaitForRequests(2, kWait)) << server_->out_text();

  const json during = Ok("session.get", {{"session_key", key}});
  EXPECT_THAT(Turns(during), ElementsAre("user:first", std::string("assistant:") + kAnswer, "user:held second"))
      << during.dump();
  EXPECT_EQ(Ok("run.status", {{"runId", run_id}}).value("status", ""), "running");

  Release();
  ASSERT_EQ(Wait(run_id), "completed");
  const json after = Ok("session.get", {{"session_key", key}});
  EXPECT_THAT(Turns(after), ElementsAre("user:first", std::string("assistant:") + kAnswer, "user:held second",
                                        std::string("assistant:") + kAnswer))
      << after.dump();
  // The answer hangs below the question.
  const json& messages = after["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[3].value("parent_id", ""), messages[2].value("id", ""));
  EXPECT_EQ(Value("SELECT message_count::text FROM sessions WHERE session_key = '" + key + "'"), "4");
}

// A conversation deleted while its first answer is being made stays deleted
// once the run has ended.
TEST_P(ConversationServerTest, ADeleteDuringTheFirstAnswerHolds) {
  const std::string key = "deleted-" + GetParam().name;
  const std::string run_id = Send(key, "held question");
  ASSERT_TRUE(openai_.WaitForRequests(1, kWait)) << server_->out_text();
  ASSERT_EQ(Ok("session.delete", {{"session_key", key}}).value("deleted", false), true);

  Release();
  EXPECT_THAT(Wait(run_id), ::testing::AnyOf("completed", "failed"));
  EXPECT_EQ(Value("SELECT count(*)::text FROM sessions WHERE session_key = '" + key + "'"), "0");
  EXPECT_EQ(Value("SELECT count(*)::text FROM session_messages WHERE session_key = '" + key + "'"), "0");
  EXPECT_THAT(Ok("session.list", json::object()).dump(), ::testing::Not(::testing::HasSubstr(key)));
}

// Another window that moves to an earlier message while an answer is being
// made leaves the answer under its own question, not under that message.
TEST_P(ConversationServerTest, ANavigateDuringARunLeavesTheAnswerUnderItsQuestion) {
  const std::string key = "navigate-" + GetParam().name;
  ASSERT_EQ(Wait(Send(key, "first")), "completed");
  const json before = Ok("session.get", {{"session_key", key}});
  ASSERT_EQ(before.value("messages", json::array()).size(), 2u) << before.dump();
  const std::string first_id = before["messages"][0].value("id", "");

  const std::string run_id = Send(key, "held second");
  ASSERT_TRUE(openai_.WaitForRequests(2, kWait)) << server_->out_text();
  Ok("session.navigate", {{"session_key", key}, {"message_id", first_id}});
  Release();
  ASSERT_EQ(Wait(run_id), "completed");

  // Whichever branch is active now, the question has its answer and the
  // first message still has just its own.
  const std::string where = "FROM session_messages WHERE session_key = '" + key + "'";
  const std::string question_id =
      Value("SELECT id " + where + " AND role = 'user' AND content::text LIKE '%held second%'");
  EXPECT_EQ(Value("SELECT count(*)::text " + where + " AND role = 'assistant' AND parent_id = '" + question_id + "'"),
            "1");
  EXPECT_EQ(Value("SELECT count(*)::text " + where + " AND role = 'assistant' AND parent_id = '" + first_id + "'"),
            "1");
}

// Requests with one idempotency key that arrive together start one run;
// every one of them is answered with that run, and the conversation holds
// the message once.
TEST_P(ConversationServerTest, ConcurrentSendsWithOneKeyStartOneRun) {
  constexpr int kSenders = 6;
  const std::string key = "idem-" + GetParam().name;
  std::vector<json> answers(kSenders);
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.emplace_back([&, i] {
        ostrel::testing::RpcClient api(port_, kToken);
        answers[i] = api.Call("chat.send", {{"body", "held once"}, {"session_key", key}, {"idempotency_key", key}});
      });
    }
  }
  std::set<std::string> run_ids;
  for (const json& a : answers) {
    EXPECT_TRUE(a.contains("result")) << a.dump();
    run_ids.insert(a.value("result", json::object()).value("runId", ""));
  }
  ASSERT_EQ(run_ids.size(), 1u) << json(answers).dump();
  ASSERT_FALSE(run_ids.begin()->empty());

  Release();
  ASSERT_EQ(Wait(*run_ids.begin()), "completed");
  EXPECT_EQ(Value("SELECT count(*)::text FROM runs"), "1");
  EXPECT_EQ(openai_.requests().size(), 1u);
  EXPECT_THAT(Turns(Ok("session.get", {{"session_key", key}})),
              ElementsAre("user:held once", std::string("assistant:") + kAnswer));
  // A later send with the key is answered with the finished run.
  const json again = Ok("chat.send", {{"body", "held once"}, {"session_key", key}, {"idempotency_key", key}});
  EXPECT_EQ(again.value("runId", ""), *run_ids.begin());
  EXPECT_EQ(again.value("status", ""), "completed");
}

INSTANTIATE_TEST_SUITE_P(Runners, ConversationServerTest,
                         ::testing::Values(Runner{"coder", {{"OSTREL_IO_CODER", "true"}, {"OSTREL_IO_RUNNER", "coder"}}},
                                           Runner{"agent", {{"OSTREL_IO_CODER", "false"}, {"OSTREL_IO_RUNNER", "coder"}}},
                                           Runner{"loop", {{"OSTREL_IO_CODER", "false"}, {"OSTREL_IO_RUNNER", "loop"}}}),
                         [](const ::testing::TestParamInfo<Runner>& info) { return info.param.name; });

// The coding agent's compaction in the running server: the summariser is
// the fake model too, told apart by its system prompt.
class CompactionServerTest : public ostrel::testing::ChannelServerTest {
 protected:
  CompactionServerTest() : ChannelServerTest(OSTREL_SERVER_PATH, {}) {}

  static bool IsSummariser(const RecordedRequest& req) {
    return req.body.find("You are a context summarization assistant") != std::string::npos;
  }
  void Start(std::map<std::string, std::string> env = {}) {
    env.insert({{"OSTREL_IO_CODER", "true"}, {"OSTREL_IO_RUNNER", "coder"}});
    ASSERT_NO_FATAL_FAILURE(StartStaticServer(env));
    ASSERT_NO_FATAL_FAILURE(OpenPool());
  }
  json Turn(const std::string& key, const std::string& body) {
    const json sent = Ok("chat.send", {{"body", body}, {"session_key", key}});
    return Ok("run.wait", {{"runId", sent.value("runId", "")}, {"timeoutMs", 120000}});
  }
};

// A compaction after the turn that fails leaves the run completed with its
// answer, which the conversation holds; the next turn is answered too.
TEST_F(CompactionServerTest, AFailedCompactionAfterTheTurnLeavesTheRunCompleted) {
  openai_.SetResponder([](const RecordedRequest& req) {
    if (IsSummariser(req)) return FakeOpenAI::Refusal(400, "the summariser is down");
    return FakeOpenAI::Text("REPLY " + std::string(20'000, 'r'));
  });
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(ConfigSet("compaction.context_window", "20000"));
  ASSERT_TRUE(server_->WaitForOut("Coder agent rebuilt after config change")) << server_->out_text();
  // From the third turn on there are turns to summarise.
  for (const char* body : {"first", "second", "third", "fourth"}) {
    SCOPED_TRACE(body);
    const json outcome = Turn("compaction-fails", body);
    EXPECT_EQ(outcome.value("status", ""), "completed") << outcome.dump();
    EXPECT_THAT(outcome.value("result", json::object()).value("outputText", ""), ::testing::StartsWith("REPLY "));
  }
  const json session = Ok("session.get", {{"session_key", "compaction-fails"}});
  EXPECT_EQ(session.value("messages", json::array()).size(), 8u) << session.dump().substr(0, 2000);
  size_t asked = 0;
  for (const RecordedRequest& r : openai_.requests()) asked += IsSummariser(r) ? 1 : 0;
  EXPECT_GE(asked, 2u) << server_->out_text();
}

// One run of more tool steps than a request may hold messages is compacted
// as it goes and answers; the conversation answers the next message too.
TEST_F(CompactionServerTest, ARunOfManyToolStepsIsCompactedAndAnswers) {
  constexpr int kSteps = 260;
  auto steps = std::make_shared<std::atomic<int>>(0);
  openai_.SetResponder([steps](const RecordedRequest& req) {
    if (IsSummariser(req)) return FakeOpenAI::Text("SUMMARY of the steps so far");
    if (req.body.find("next message") == std::string::npos) {
      const int n = steps->fetch_add(1);
      if (n < kSteps) {
        return FakeOpenAI::Calls({{.id = "call_" + std::to_string(n), .name = "workspace_info", .arguments = "{}"}});
      }
    }
    return FakeOpenAI::Text("all steps done");
  });
  ASSERT_NO_FATAL_FAILURE(Start());
  const json outcome = Turn("many-steps", "run the steps");
  EXPECT_EQ(outcome.value("status", ""), "completed") << outcome.dump().substr(0, 2000);
  EXPECT_GE(steps->load(), kSteps);
  const json next = Turn("many-steps", "next message");
  EXPECT_EQ(next.value("status", ""), "completed") << next.dump().substr(0, 2000);
  EXPECT_LT(std::stoi(Value("SELECT count(*)::text FROM session_messages WHERE session_key = 'many-steps'")), 500);
}

}  // namespace
}  // namespace ostrel::app
