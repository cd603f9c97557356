/*
 * Drives AgentRunner::Run over in-memory collaborators and checks what each was handed, what ended
 * up on the task, and which failures end a run. One object plays the five collaborators, so a test
 * sets its fields first, runs a task, then reads back what the calls recorded. A run loads the
 * history with the question added, builds the prompt, completes it, then writes the transcript and
 * the session. Extraction follows in the background, so those tests wait for it before they look.
 * The remaining tests cover the runner without inference and two helpers for tool calls.
 */
#include "server/gateway/runner/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/deep_json.h"

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "server/gateway/prompt/prompt.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"

namespace ostrel::gateway::runner {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::IsOkAndHolds;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// One fake for all five collaborators, with a failure switch for each.
class Fakes final : public SessionHistory,
                    public TranscriptWriter,
                    public ModelSelector,
                    public InferenceProvider,
                    public PromptBuilder {
 public:
  // SessionHistory
  Status Append(const Context&, std::string_view key, const Messages& messages) override {
    std::lock_guard lock(mu);
    appended_key = std::string(key);
    appended = messages;
    if (fail == "append") return Fail("append failed");
    return OkStatus();
  }
  Result<Messages> Load(const Context&, std::string_view key) override {
    std::lock_guard lock(mu);
    loaded_key = std::string(key);
    if (fail == "load") return Fail("load failed");
    return history;
  }
  Result<Messages> LoadAdding(const Context& ctx, std::string_view key, const Message& user) override {
    // Load takes and releases mu itself, so the lock here comes after it: std::mutex is not
    // recursive, and locking first would deadlock. `started` is set only once the load succeeded,
    // which the failure test relies on.
    Result<Messages> loaded = Load(ctx, key);
    if (!loaded) return loaded;
    std::lock_guard lock(mu);
    started = user;
    return loaded;
  }
  // TranscriptWriter
  Status Append(const Context&, std::string_view, const std::vector<TranscriptLine>& lines) override {
    std::lock_guard lock(mu);
    transcript = lines;
    if (fail == "transcript") return Fail("transcript failed");
    return OkStatus();
  }
  // ModelSelector
  Result<ModelConfig> Select(const Context&, const domain::Task&, lane::Name l) override {
    std::lock_guard lock(mu);
    lane = l;
    if (fail == "select") return Fail("select failed");
    return ModelConfig{.provider = "openai", .model = "m1"};
  }
  // InferenceProvider
  Result<Completion> Complete(const Context& ctx, const CompletionRequest& request, const ModelConfig&) override {
    {
      // The inner scope ends the lock before the wait below, so a blocked completion does not hold
      // up other calls on this fake.
      std::lock_guard lock(mu);
      completion_request = request;
      if (fail == "complete") return Fail("complete failed");
    }
    // Blocks until the context ends and returns the context's own error, so a test sees whether a
    // timeout or a cancel stopped it. It needs a context that does end, or the run hangs.
    if (block_completion) {
      ctx.Wait();
      return Fail(*ctx.Err());
    }
    return completion;
  }
  // PromptBuilder
  Result<Messages> Build(const Context&, const PromptBuildOptions& options) override {
    std::lock_guard lock(mu);
    build_options = options;
    if (fail == "build") return Fail("build failed");
    return Messages{{.role = "user", .content = options.user_message}};
  }

  std::mutex mu;
  // Name of the one step that fails, matched against the literals in the methods above; empty lets
  // them all succeed.
  std::string fail;
  bool block_completion = false;
  Messages history;
  Completion completion{.text = "answer", .input_tokens = 10, .output_tokens = 5, .stop_reason = "stop"};
  std::string loaded_key, appended_key;
  Messages appended;
  std::optional<Message> started;  // the user's message, stored as the run began
  std::vector<TranscriptLine> transcript;
  lane::Name lane = lane::Name::kNone;
  std::optional<CompletionRequest> completion_request;
  std::optional<PromptBuildOptions> build_options;
};

class AgentRunnerTest : public ::testing::Test {
 protected:
  AgentRunner::Collaborators Collab() {
    return {.session_history = &fakes_,
            .transcript_writer = &fakes_,
            .model_selector = &fakes_,
            .inference = &fakes_,
            .prompt_builder = &fakes_,
            .clock = &clock_};
  }
  static domain::Task Task(std::string queue_key, std::string body = "question", std::string session_key = "") {
    domain::Task t{.run_id = "run-1", .queue_key = std::move(queue_key)};
    t.message.body = std::move(body);
    t.message.session_key = std::move(session_key);
    return t;
  }

  Fakes fakes_;
  ::ostrel::testing::FakeClock clock_;
};

TEST_F(AgentRunnerTest, SessionKeyAndLaneComeFromTheQueueKey) {
  AgentRunner runner(Collab(), {});
  struct Case {
    std::string queue_key, session_key;
    lane::Name lane;
    std::string want;
  };
  // The lane prefix is cut off and the rest is the session key, ahead of the message's own key:
  // "main:abc" gives "abc", not "ignored". "scheduler" maps to no lane, so the whole key stays.
  // With nothing after "main:" the message's key is used, and with both empty the key is
  // "default".
  const Case cases[] = {
      {"main:abc", "ignored", lane::Name::kMain, "abc"},
      {"cron:job", "", lane::Name::kCron, "job"},
      {"scheduler:t1:e1", "scheduler:t1:e1", lane::Name::kNone, "scheduler:t1:e1"},
      {"main:", "from-message", lane::Name::kMain, "from-message"},
      {"", "", lane::Name::kNone, "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue_key);
    domain::Task task = Task(c.queue_key, "q", c.session_key);
    ASSERT_THAT(runner.Run(Context::Background(), task), IsOk());
    EXPECT_EQ(fakes_.lane, c.lane);
    EXPECT_EQ(fakes_.loaded_key, c.want);
    EXPECT_EQ(fakes_.appended_key, c.want);
  }
}

TEST_F(AgentRunnerTest, SuccessfulRunRecordsTheTurnAndFillsTheResult) {
  std::string memory_query;
  AgentRunner::Collaborators collab = Collab();
  collab.memory_context_fn = [&](const Context&, std::string_view q) -> Result<std::string> {
    memory_query = std::string(q);
    return std::string("remembered");
  };
  collab.workspace_context_fn = [](const Context&, std::string_view) -> Result<std::string> {
    return Fail("no workspace");  // only a warning
  };
  fakes_.history = {{.role = "user", .content = "earlier"}};
  // A max_input_tokens of 0 asks for the default budget, seen below as 8000 in the build options,
  // while the output limit passes through as 2048.
  AgentRunner runner(collab, {.max_input_tokens = 0, .max_output_tokens = 2048, .system_prompt = "Be brief."});
  domain::Task task = Task("main:s1");
  ASSERT_THAT(runner.Run(Context::Background(), task), IsOk());

  EXPECT_EQ(domain::ResultJson(task), (nlohmann::json{{"outputText", "answer"}, {"inputTokens", 10}, {"outputTokens", 5}}));
  EXPECT_EQ(fakes_.started, (Message{.role = "user", .content = "question"}));
  // The question is absent here because LoadAdding stored it as the run began; appending it again
  // would put it in the history twice.
  EXPECT_EQ(fakes_.appended, (Messages{{.role = "assistant", .content = "answer"}}));
  ASSERT_EQ(fakes_.transcript.size(), 1u);
  EXPECT_EQ(fakes_.transcript[0].role, "assistant");
  EXPECT_EQ(fakes_.transcript[0].content, "answer");

  const PromptBuildOptions& built = *fakes_.build_options;
  // The test does not advance the fake clock, so formatting its time after the run gives the same
  // line the runner added to the system prompt.
  EXPECT_EQ(built.system_prompt, "Be brief.\n" + gateway::prompt::FormatRequestTimestamp(clock_.Now()));
  EXPECT_EQ(built.workspace_context, "");
  EXPECT_EQ(built.memory_context, "remembered");
  EXPECT_EQ(memory_query, "question");
  EXPECT_EQ(built.history, fakes_.history);
  EXPECT_EQ(built.user_message, "question");
  EXPECT_EQ(built.max_tokens, 8000);
  EXPECT_EQ(fakes_.completion_request->max_tokens, 2048);
  EXPECT_EQ(fakes_.completion_request->temperature, 0);
  EXPECT_TRUE(fakes_.completion_request->tools.empty());
}

TEST_F(AgentRunnerTest, NoTokenCountsMeansOutputTextOnly) {
  // No token counts are set, and the result then omits both keys rather than reporting 0.
  fakes_.completion = Completion{.text = "hi"};
  AgentRunner runner(Collab(), {.transcript_append = false});
  domain::Task task = Task("main:s");
  ASSERT_THAT(runner.Run(Context::Background(), task), IsOk());
  EXPECT_EQ(domain::ResultJson(task), (nlohmann::json{{"outputText", "hi"}}));
  EXPECT_TRUE(fakes_.transcript.empty());
}

TEST_F(AgentRunnerTest, FailingStepsFailTheRunAndLeaveNoResult) {
  // Each name serves twice: it selects the failing step and must appear in the error, as in
  // "select failed", so the fake's own message has to reach the caller. "append" is left out
  // because it does not fail a run.
  for (const char* step : {"select", "load", "build", "complete", "transcript"}) {
    SCOPED_TRACE(step);
    fakes_.fail = step;
    fakes_.appended.clear();
    fakes_.started.reset();
    AgentRunner runner(Collab(), {});
    domain::Task task = Task("main:s");
    Status s = runner.Run(Context::Background(), task);
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().message(), HasSubstr(step));
    EXPECT_TRUE(domain::ResultJson(task).is_null());
    // For "transcript" this also pins the order: the answer exists by then, yet a failed
    // transcript write keeps it out of the session history.
    EXPECT_TRUE(fakes_.appended.empty());
    // Once the history has loaded, the question is kept whatever fails.
    EXPECT_EQ(fakes_.started.has_value(), std::string_view(step) != "select" && std::string_view(step) != "load");
  }
  // A failed session write is only a warning.
  fakes_.fail = "append";
  AgentRunner runner(Collab(), {});
  domain::Task task = Task("main:s");
  ASSERT_THAT(runner.Run(Context::Background(), task), IsOk());
  EXPECT_EQ(domain::ResultJson(task)["outputText"], "answer");
}

TEST_F(AgentRunnerTest, RunTimeoutBoundsTheCompletion) {
  fakes_.block_completion = true;
  // The context passed to Run has no deadline, so run_timeout alone can end the blocked
  // completion; the expected error is the one the context reports.
  AgentRunner runner(Collab(), {.run_timeout = 50ms});
  domain::Task task = Task("main:s");
  EXPECT_THAT(runner.Run(Context::Background(), task), ErrorIs(kErrDeadlineExceeded));
  EXPECT_TRUE(domain::ResultJson(task).is_null());
}

TEST_F(AgentRunnerTest, ExtractionRunsInTheBackgroundWithItsOwnContext) {
  // Carries the arguments out of the background call. They are copied into strings because the
  // callback gets views, and a promise takes one value, so the test makes a single run.
  std::promise<std::tuple<std::string, std::string, std::string, std::string, bool>> got;
  AgentRunner::Collaborators collab = Collab();
  collab.extraction_fn = [&](const Context& ctx, std::string_view key, std::string_view run,
                             std::string_view user, std::string_view assistant) {
    got.set_value({std::string(key), std::string(run), std::string(user), std::string(assistant),
                   ctx.Deadline().has_value()});
  };
  AgentRunner runner(collab, {});
  auto [run_ctx, cancel] = WithCancel(Context::Background());
  domain::Task task = Task("main:s");
  ASSERT_THAT(runner.Run(run_ctx, task), IsOk());
  cancel();  // the run's context ending does not touch the extraction
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  // run_ctx has a cancel but no deadline, so the final true shows that the runner gave the
  // extraction's context a deadline.
  EXPECT_EQ(future.get(), std::make_tuple(std::string("s"), std::string("run-1"), std::string("question"),
                                          std::string("answer"), true));
  EXPECT_TRUE(runner.WaitForExtractions(10s));
}

TEST_F(AgentRunnerTest, ExtractionNeedsBothTextsAndSurvivesACrash) {
  std::atomic<int> calls = 0;
  AgentRunner::Collaborators collab = Collab();
  collab.extraction_fn = [&](const Context&, std::string_view, std::string_view, std::string_view,
                             std::string_view) {
    ++calls;
    // An exception that escapes a thread's function ends the process, so the runner has to catch
    // this one; reaching the last check shows that it did.
    throw std::runtime_error("extractor exploded");
  };
  AgentRunner runner(collab, {});
  domain::Task empty_body = Task("main:s", "");
  ASSERT_THAT(runner.Run(Context::Background(), empty_body), IsOk());
  fakes_.completion.text = "";
  domain::Task empty_answer = Task("main:s");
  ASSERT_THAT(runner.Run(Context::Background(), empty_answer), IsOk());
  ASSERT_TRUE(runner.WaitForExtractions(10s));
  EXPECT_EQ(calls, 0);

  fakes_.completion.text = "answer";
  for (int i = 0; i < 3; ++i) {
    domain::Task task = Task("main:s");
    ASSERT_THAT(runner.Run(Context::Background(), task), IsOk());
  }
  ASSERT_TRUE(runner.WaitForExtractions(10s));
  // All three calls count although each threw, so one crash does not stop later extractions.
  EXPECT_EQ(calls, 3);
}

TEST(NoopRunnerTest, AnswersWithTheSetupHint) {
  NoopRunner runner;
  domain::Task task{.run_id = "r", .queue_key = "main:s"};
  ASSERT_THAT(runner.Run(Context::Background(), task), IsOk());
  EXPECT_EQ(domain::ResultJson(task),
            (nlohmann::json{{"outputText",
                             "Completed (no inference runner configured). Set an LLM provider's API key on "
                             "the Settings page, or with config.set (key \"llm.<provider>.api_key\")."}}));
}

TEST(ParseArgumentsTest, EmptyFormsAndObjects) {
  // Blank text, null and an empty list all mean no arguments, with surrounding whitespace ignored,
  // and give {}.
  for (const char* empty : {"", "  null  ", "[]", " \n", "null"}) {
    SCOPED_TRACE(empty);
    EXPECT_THAT(ParseArguments(empty), IsOkAndHolds(nlohmann::json::object()));
  }
  EXPECT_THAT(ParseArguments(R"( {"a":1,"b":"x"} )"), IsOkAndHolds(nlohmann::json{{"a", 1}, {"b", "x"}}));
  for (const char* bad : {"[1,2]", R"({"a":)", "42", "\"text\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseArguments(bad).has_value());
  }
  // Arguments 200,000 levels deep are refused before they are built: the
  // tool that writes them out would overflow the stack.
  for (auto shape : {::ostrel::testing::DeepShape::kArrays, ::ostrel::testing::DeepShape::kObjects}) {
    // Wrapped in an object so that depth is the only reason to refuse it; a bare nested list would
    // be rejected for its shape.
    Result<nlohmann::json> deep =
        ParseArguments(R"({"a":)" + ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, shape) + "}");
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message(), "invalid tool arguments: JSON nested deeper than 256 levels");
  }
}

TEST(NormalizeToolCallTest, FillsOnlyBlankIDs) {
  // Whitespace alone counts as blank, and the index becomes the suffix: 2 gives "call_2".
  ToolCall blank{.id = "   ", .name = "read"};
  NormalizeToolCall(&blank, 2);
  EXPECT_EQ(blank.id, "call_2");
  ToolCall empty{.name = "read"};
  NormalizeToolCall(&empty, 0);
  EXPECT_EQ(empty.id, "call_0");
  ToolCall kept{.id = "toolu_1"};
  NormalizeToolCall(&kept, 5);
  EXPECT_EQ(kept.id, "toolu_1");
  // A null call is accepted and ignored; the check is that this returns.
  NormalizeToolCall(nullptr, 1);
}

}  // namespace
}  // namespace ostrel::gateway::runner
