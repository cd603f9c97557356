// The agent loop over the real tool machinery: registry, pipeline executor,
// the eight stages and the built-in tools, with a scripted model.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/events/bus.h"
#include "server/gateway/bootstrap/bootstrap.h"
#include "server/gateway/executor/executor.h"
#include "server/gateway/loop/controller.h"
#include "server/gateway/loop/scripted_model_test.h"
#include "server/gateway/pipeline/safety.h"
#include "server/gateway/pipeline/stages.h"
#include "server/gateway/registry/registry.h"
#include "lib/llm/message.h"
#include "lib/llm/provider.h"
#include "server/judge/judge.h"
#include "server/persona/gate.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::gateway {
namespace {

using nlohmann::json;
using runner::Completion;
using runner::Message;
using runner::Messages;
using runner::ToolCall;
using loop::fakes::FixedSelector;
using loop::fakes::ScriptedModel;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// Uses only the system prompt and the user message from the options, so no earlier history reaches
// the scripted model through it.
class PlainPrompt final : public runner::PromptBuilder {
 public:
  Result<Messages> Build(const Context&, const runner::PromptBuildOptions& o) override {
    return Messages{Message{.role = "system", .content = o.system_prompt},
                    Message{.role = "user", .content = o.user_message}};
  }
};

// Gathers the messages of whatever session in one flat list, in the order they were appended, so
// tests can address them by index. Load answers with an empty history, so a second run would not
// see what the first one stored.
class MemoryHistory final : public runner::SessionHistory {
 public:
  Status Append(const Context&, std::string_view, const Messages& m) override {
    stored.insert(stored.end(), m.begin(), m.end());
    return OkStatus();
  }
  Result<Messages> Load(const Context&, std::string_view) override { return Messages{}; }
  Messages stored;
};

// Approves every call it is asked about.
class ApprovingJudge final : public judge::Judge {
 public:
  Result<judge::Verdict> Review(const Context&, const judge::ReviewRequest& request) override {
    reviewed.push_back(request);
    return judge::Verdict{.decision = "approve", .reason = "fine", .confidence = 0.9};
  }
  std::vector<judge::ReviewRequest> reviewed;
};

// Plays a user who says yes: Escalate records the request and hands out a fixed ID, and
// WaitForResolution returns true at once whatever the ID or the time limit, so no test blocks on
// an approval.
class ApprovingUser final : public loop::EscalationHandler {
 public:
  Result<std::string> Escalate(const Context&, const loop::EscalateRequest& request) override {
    requests.push_back(request);
    return "esc-9";
  }
  Result<bool> WaitForResolution(const Context&, const std::string&, std::chrono::nanoseconds) override {
    return true;
  }
  std::vector<loop::EscalateRequest> requests;
};

// The judge's model: approves every call and keeps the prompts it was sent.
class ApprovingJudgeModel final : public llm::Provider {
 public:
  Result<llm::Response> Complete(const Context&, const llm::Request& request) override {
    std::lock_guard lock(mu_);
    // A request without messages is recorded as an empty string, so the number of prompts still
    // equals the number of calls.
    prompts_.push_back(request.messages.empty() ? std::string() : request.messages.back().content.at(0).text);
    llm::Response r;
    r.content.push_back(llm::ContentBlock{.type = std::string(llm::kBlockText),
                                          .text = R"({"decision":"approve","reason":"fine","confidence":0.9})"});
    return r;
  }
  Result<std::unique_ptr<llm::StreamIterator>> Stream(const Context&, const llm::Request&) override {
    return Fail("not streamed");
  }
  std::vector<std::string> prompts() {
    std::lock_guard lock(mu_);
    return prompts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> prompts_;
};

// Wires the real tools, stages and executor around one temporary directory and one event bus.
// Member order matters: policy_ is made from dir_ and sub_ from bus_, and a member that borrows
// another is declared after it, so that destruction in reverse order drops the borrower first.
class LoopFlowTest : public ::testing::Test {
 protected:
  LoopFlowTest() : policy_(dir_.path().string()) { Build(judge_); }

  // The tools, the stages with `judge`, the pipeline and the executor.
  void Build(judge::Judge& judge) {
    // Calling Build again swaps the whole set, which is how a test puts in another judge. That has
    // to happen before RunWith, whose controller keeps raw pointers to tools_ and executor_.
    std::vector<loop::ToolDef> defs = bootstrap::AllToolDefs();
    // A tool needs both halves under one name: this definition makes "crash" known to the
    // registry, and the function added to `funcs` below is what runs.
    defs.push_back(loop::ToolDef{.name = "crash", .description = "always throws", .risk_level = "low"});
    builtin_ = std::make_unique<registry::InMemory>(std::move(defs));
    tools_ = std::make_unique<registry::Composite>(
        std::vector<registry::Source>{{.name = "builtin", .priority = 0, .registry = builtin_.get()}});

    bootstrap::FuncMap funcs = bootstrap::AllToolFuncs(policy_);
    funcs["crash"] = [](const Context&, const json&) -> Result<std::string> {
      throw std::logic_error("index out of range");
    };
    // The order of the list matters: the checks and the judge stand before ExecuteStage, so that a
    // call they stop has no side effects, and output trimming and redaction stand after it, when
    // there is an output to work on.
    std::vector<std::unique_ptr<pipeline::Stage>> stages;
    stages.push_back(std::make_unique<pipeline::ValidateStage>());
    stages.push_back(std::make_unique<pipeline::PersonaGateStage>(gate_, nullptr));
    stages.push_back(std::make_unique<pipeline::PolicyChecker>(pipeline::PolicyConfig{}, limiter_));
    // The stage gets a pointer to the judge, so the judge must live for as long as calls go
    // through this pipeline.
    stages.push_back(std::make_unique<pipeline::JudgeStage>(&judge, &bus_));
    stages.push_back(
        std::make_unique<pipeline::ExecuteStage>(std::move(funcs), nullptr, std::chrono::seconds(30)));
    stages.push_back(std::make_unique<pipeline::PostProcessStage>(
        pipeline::PostProcessConfig{.max_output_bytes = 30000, .strip_ansi = true}));
    stages.push_back(std::make_unique<pipeline::RedactionStage>(&bus_));
    stages.push_back(std::make_unique<pipeline::AuditStage>(&bus_));
    pipeline_ =
        std::make_unique<pipeline::Pipeline>(pipeline::NewPipeline(log::Default(), std::move(stages)));
    executor_ = std::make_unique<executor::PipelineExecutor>(*tools_, *pipeline_, &bus_, log::Default());
  }

  loop::LoopOutcome RunWith(std::vector<Completion> script) {
    // The script holds one Completion per model turn: one with tool calls leads to another turn,
    // one with only text ends the run. The model is kept in a member because the controller only
    // borrows it.
    model_ = std::make_unique<ScriptedModel>(std::move(script));
    loop::Controller::Collaborators c;
    c.session_history = &history_;
    c.model_selector = &selector_;
    c.inference = model_.get();
    c.prompt_builder = &prompt_;
    c.registry = tools_.get();
    c.executor = executor_.get();
    c.escalation_handler = &user_;
    controller_ = std::make_unique<loop::Controller>(std::move(c), loop::DefaultLoopConfig(),
                                                     loop::Controller::Options{});
    domain::Task task;
    task.run_id = "r1";
    task.queue_key = "main:s1";
    task.message.body = "go";
    return controller_->Run(Context::Background(), task);
  }

  // The tool.start / tool.end pairs published, as call IDs.
  std::pair<std::vector<std::string>, std::vector<events::ToolEndPayload>> ToolEvents() {
    std::vector<std::string> starts;
    std::vector<events::ToolEndPayload> ends;
    // Takes what is already queued without waiting, so it belongs after RunWith has returned. It
    // also empties the subscription: a second call would give only newer events.
    while (std::optional<events::Event> e = sub_.TryReceive()) {
      if (e->type == events::kToolStart)
        starts.push_back(std::get<events::ToolStartPayload>(e->payload).call_id);
      if (e->type == events::kToolEnd) ends.push_back(std::get<events::ToolEndPayload>(e->payload));
    }
    return {starts, ends};
  }

  testing::TempDir dir_;
  afs::Policy policy_;
  events::Bus bus_;
  // Subscribed while the fixture is built, before a run can publish anything, and limited to the
  // two event types that ToolEvents reads.
  events::Subscription sub_ = *bus_.Subscribe({events::kToolStart, events::kToolEnd});
  persona::Gate gate_ = persona::NewGate(nullptr, nullptr);
  pipeline::RateLimiter limiter_;
  ApprovingJudge judge_;
  ApprovingUser user_;
  std::unique_ptr<registry::InMemory> builtin_;
  std::unique_ptr<registry::Composite> tools_;
  std::unique_ptr<pipeline::Pipeline> pipeline_;
  std::unique_ptr<executor::PipelineExecutor> executor_;
  FixedSelector selector_;
  PlainPrompt prompt_;
  MemoryHistory history_;
  std::unique_ptr<ScriptedModel> model_;
  std::unique_ptr<loop::Controller> controller_;
};

TEST_F(LoopFlowTest, ThrowingToolBecomesAResultAndTheRunGoesOn) {
  loop::LoopOutcome out = RunWith({
      Completion{
          .tool_calls = {ToolCall{.id = "c1", .name = "crash", .arguments = "{}"},
                         ToolCall{.id = "c2", .name = "echo", .arguments = R"({"message":"still here"})"}}},
      Completion{.text = "recovered"},
  });
  ASSERT_TRUE(out.result);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.result->terminate_reason, "done");
  EXPECT_EQ(out.result->output_text, "recovered");
  // Five messages: the user's, the assistant turn with both calls, the two tool results and the
  // final answer. The results therefore sit at 2 and 3, in the order of the calls.
  ASSERT_THAT(history_.stored, SizeIs(5));
  EXPECT_EQ(history_.stored[2].content, "error: tool execution panicked\nindex out of range");
  EXPECT_EQ(history_.stored[3].content, "still here");

  auto [starts, ends] = ToolEvents();
  ASSERT_THAT(starts, SizeIs(2));
  ASSERT_THAT(ends, SizeIs(2));
  EXPECT_NE(starts[0], starts[1]);
  EXPECT_EQ(ends[0].call_id, starts[0]);
  EXPECT_FALSE(ends[0].success);
  EXPECT_THAT(ends[0].output, HasSubstr("tool execution panicked"));
  EXPECT_TRUE(ends[1].success);
}

// The command appends to the marker file and then prints it, so its output counts the runs: one
// run gives "once", while a second would give "once" on two lines and fail the comparison with
// stored[2].
TEST_F(LoopFlowTest, CriticalCommandIsApprovedByTheUserAndRunsOnce) {
  const std::string marker = (dir_.path() / "ran.txt").string();
  loop::LoopOutcome out = RunWith({
      Completion{.tool_calls = {ToolCall{
                     .id = "c1",
                     .name = "run_command",
                     .arguments = json{{"command", "echo once >> " + marker + "; cat " + marker}}.dump()}}},
      Completion{.text = "ran it"},
  });
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->terminate_reason, "done");
  // The judge approved, the critical risk still asked the user, and the
  // approved second pass skipped the judge.
  EXPECT_THAT(judge_.reviewed, SizeIs(1));
  ASSERT_THAT(user_.requests, SizeIs(1));
  EXPECT_EQ(user_.requests[0].reason, "critical risk requires user approval");
  EXPECT_EQ(user_.requests[0].risk_level, "critical");
  EXPECT_EQ(history_.stored[2].content, "once");
  auto [starts, ends] = ToolEvents();
  // One model call makes two passes through the pipeline, and each publishes its own tool.end:
  // first the stop, then the approved run.
  ASSERT_THAT(ends, SizeIs(2));
  EXPECT_FALSE(ends[0].success);  // stopped for approval
  EXPECT_THAT(ends[0].output, HasSubstr("escalation required: critical risk requires user approval"));
  EXPECT_TRUE(ends[1].success);
}

TEST_F(LoopFlowTest, TheJudgeSeesEveryArgumentAndCachesOnAllOfThem) {
  ApprovingJudgeModel model;
  judge::LLMJudge llm_judge(model, &bus_, judge::DefaultConfig(), log::Default());
  Build(llm_judge);
  // json sorts its keys, so "content" with its 10240 characters is written before "path".
  // Arguments simply cut off after a fixed length would lose the path, and the two calls, which
  // differ in nothing else but their IDs, would look alike to the judge and its cache.
  const std::string content(10 * 1024, 'x');
  auto write = [&](std::string id, std::string path) {
    return ToolCall{.id = std::move(id),
                    .name = "write_file",
                    .arguments = json{{"path", std::move(path)}, {"content", content}}.dump()};
  };
  loop::LoopOutcome out = RunWith({
      Completion{.tool_calls = {write("c1", "notes/a.txt")}},
      Completion{.tool_calls = {write("c2", "notes/b.txt")}},
      Completion{.text = "written"},
  });
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->terminate_reason, "done");
  // Both calls were judged, each with its own path in view, though the
  // content before it is long; the second was no cache hit of the first.
  const std::vector<std::string> prompts = model.prompts();
  ASSERT_THAT(prompts, SizeIs(2));
  // The backslashes are part of the expected text: the arguments stand in the prompt as JSON
  // quoted inside a JSON string.
  EXPECT_THAT(prompts[0], HasSubstr(R"(\"path\":\"notes/a.txt\")"));
  EXPECT_THAT(prompts[1], HasSubstr(R"(\"path\":\"notes/b.txt\")"));
  EXPECT_LT(prompts[0].size(), content.size());  // the long value is cut on its own
  // The relative path ends up inside the temporary directory, and the tool makes the notes folder
  // itself, as the test does not.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "notes/b.txt"));
}

}  // namespace
}  // namespace ostrel::gateway
