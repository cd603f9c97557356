// The single-completion runner with the collaborators the server gives it,
// behind the lane queue, against a loopback OpenAI-compatible server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "lib/llm/errors.h"
#include "lib/llm/providers/openai/openai.h"
#include "lib/session/jsonl_store.h"
#include "server/gateway/errcategory/errcategory.h"
#include "server/gateway/queue/queue.h"
#include "server/gateway/runner/breaker/breaker.h"
#include "server/gateway/runner/inference/inference.h"
#include "server/gateway/runner/model/model.h"
#include "server/gateway/runner/prompt/prompt.h"
#include "server/gateway/runner/runner.h"
#include "server/gateway/runner/session/session.h"
#include "server/gateway/runner/transcript/transcript.h"
#include "testing/fakes/openai/fake_openai.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::gateway::runner {
namespace {

using ::ostrel::testing::FakeOpenAI;
using ::ostrel::testing::IsOk;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The done hook's view of finished runs.
class Outcomes {
 public:
  // Runs in the queue's done hook, so the lock guards against a test waiting on another thread.
  // Results are kept by run ID, which lets a run finish before its test starts to wait.
  void Done(const domain::Task& task, const std::optional<Error>& err) {
    std::lock_guard lock(mu_);
    results_[task.run_id] = {domain::ResultJson(task), err};
    // Waiters may look for different run IDs, so all are woken and each checks for its own.
    cv_.notify_all();
  }
  std::pair<nlohmann::json, std::optional<Error>> WaitFor(const std::string& run_id) {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so a run that is already done returns at once. The
    // wait's own result is ignored because the lookup below tells a timeout from a finish.
    cv_.wait_for(lock, 30s, [&] { return results_.contains(run_id); });
    auto it = results_.find(run_id);
    // A timeout becomes an error with a null result, so the test fails with a message instead of
    // hanging.
    if (it == results_.end()) return {nullptr, Error("run did not finish")};
    return it->second;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::pair<nlohmann::json, std::optional<Error>>> results_;
};

class RunnerOpenAITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server starts first because the client needs its base URL; each later object borrows the
    // one built before it.
    ASSERT_THAT(fake_.Start(), IsOk());
    auto client = llm::providers::openai::Compat(fake_.base_url(), "test-key");
    ASSERT_THAT(client, IsOk());
    client_ = std::move(*client);
    // The key matches the provider named by selector_. The map holds a raw pointer, so client_
    // must keep owning the client.
    adapter_.emplace(std::map<std::string, llm::Provider*, std::less<>>{{"openai", client_.get()}});
    circuit_.emplace(*adapter_, breaker::Config{});
    // No context or extraction functions are set, so prompts hold just the system text, the
    // history and the user's message.
    runner_.emplace(AgentRunner::Collaborators{.session_history = &history_,
                                               .transcript_writer = &transcript_,
                                               .model_selector = &selector_,
                                               .inference = &*circuit_,
                                               .prompt_builder = &builder_},
                    AgentRunner::Config{.system_prompt = "You are terse."});
    queue_.emplace(*runner_, queue::Config{.on_task_done = [this](const domain::Task& t, const std::optional<Error>& e) {
                     outcomes_.Done(t, e);
                   }});
  }
  // The queue goes first, while the runner, the outcomes and the server it leads to still exist.
  void TearDown() override {
    queue_.reset();
    fake_.Stop();
  }

  // Queues a message on the main lane and returns its run ID. The check is an EXPECT because
  // ASSERT cannot be used in a function that returns a value; a failed enqueue returns "".
  std::string Send(const std::string& body) {
    Result<std::string> id = queue_->Enqueue(
        Context::Background(), "main:agent:default:web:default",
        domain::UnifiedMessage{.session_key = "agent:default:web:default", .body = body, .channel = "web"});
    EXPECT_THAT(id, IsOk());
    return id.value_or("");
  }

  // Members are destroyed in reverse order, so each borrower must be declared after what it points
  // to: the store after its directory, the runner after the circuit, the queue after the outcomes
  // its hook fills.
  FakeOpenAI fake_;
  ::ostrel::testing::TempDir dir_;
  ostrel::session::JSONLStore store_{dir_.path().string()};
  session::StoreHistoryAdapter history_{store_};
  transcript::NoopWriter transcript_;
  model::StaticSelector selector_{ModelConfig{.provider = "openai", .model = "gpt-4o"}};
  prompt::Builder builder_;
  std::unique_ptr<llm::providers::openai::Client> client_;
  std::optional<inference::LLMAdapter> adapter_;
  std::optional<breaker::Circuit> circuit_;
  std::optional<AgentRunner> runner_;
  Outcomes outcomes_;
  std::optional<queue::SequentialQueue> queue_;
};

TEST_F(RunnerOpenAITest, AnswersAppendTheTurnAndFillTheResult) {
  // The reply is queued before the message is sent, since the run may reach the server as soon as
  // Send returns.
  fake_.Enqueue(FakeOpenAI::Text("Hello there.", FakeOpenAI::Usage{.prompt_tokens = 12, .completion_tokens = 3}));
  auto [result, err] = outcomes_.WaitFor(Send("hello"));
  ASSERT_FALSE(err.has_value()) << err->message();
  EXPECT_EQ(result, (nlohmann::json{{"outputText", "Hello there."}, {"inputTokens", 12}, {"outputTokens", 3}}));

  // The request: the configured model, the system prompt with the request
  // time, and the prefixed user message.
  nlohmann::json request = fake_.requests().at(0).Json();
  EXPECT_EQ(request["model"], "gpt-4o");
  // Two messages, not three: the stored "hello" must not come back as history in its own turn.
  ASSERT_EQ(request["messages"].size(), 2u);
  EXPECT_EQ(request["messages"][0]["role"], "system");
  // The newline shows that the runner joined the timestamp to the configured prompt.
  EXPECT_THAT(request["messages"][0]["content"].get<std::string>(), HasSubstr("You are terse.\n## Current Date & Time"));
  EXPECT_EQ(request["messages"][1]["role"], "user");

  // The session holds the user's and the assistant's message.
  Result<Messages> stored = history_.Load(Context::Background(), "agent:default:web:default");
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(*stored, (Messages{{.role = "user", .content = "hello"},
                               {.role = "assistant", .content = "Hello there."}}));

  // The next turn sends that history along.
  fake_.Enqueue(FakeOpenAI::Text("Still here."));
  auto [second, second_err] = outcomes_.WaitFor(Send("are you there?"));
  ASSERT_FALSE(second_err.has_value()) << second_err->message();
  EXPECT_EQ(second["outputText"], "Still here.");
  nlohmann::json next = fake_.requests().at(1).Json();
  // System text, the two messages of the first turn, and the new question.
  ASSERT_EQ(next["messages"].size(), 4u);
  // History carries the text as stored, without the prefix that the current question gets.
  EXPECT_EQ(next["messages"][1]["content"], "hello");
  EXPECT_EQ(next["messages"][2]["content"], "Hello there.");
  EXPECT_EQ(history_.Load(Context::Background(), "agent:default:web:default")->size(), 4u);
}

TEST_F(RunnerOpenAITest, ProviderRefusalFailsTheRunAndKeepsTheSession) {
  fake_.Enqueue(FakeOpenAI::Refusal(401, "Incorrect API key provided", "invalid_request_error", "invalid_api_key"));
  auto [result, err] = outcomes_.WaitFor(Send("hello"));
  ASSERT_TRUE(err.has_value());
  // The error must keep its kind through adapter, circuit and runner for this to match.
  EXPECT_TRUE(Is(*err, llm::kErrAuthentication)) << err->message();
  EXPECT_EQ(errcategory::Classify(err).category, errcategory::kPermanent);
  // The run failed before its output was set, so there is no result to show.
  EXPECT_TRUE(result.is_null());
  // The question stays in the conversation; no answer follows it.
  EXPECT_THAT(history_.Load(Context::Background(), "agent:default:web:default"),
              ::ostrel::testing::IsOkAndHolds(Messages{{.role = "user", .content = "hello"}}));
}

}  // namespace
}  // namespace ostrel::gateway::runner
