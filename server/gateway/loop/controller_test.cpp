/*
 * Drives the loop controller against in-memory fakes and checks what a run returns, what it stores
 * in session history and transcript, and what reaches the model, the tools and the escalation
 * handler. A test scripts the fixture's fakes, has Make build a controller that points at them,
 * runs it, then reads the same fakes back. Later tests skip the model and hand tool calls straight
 * to ExecuteToolCalls to check validation, retries, truncation and escalation. Script the fakes
 * before the run starts, since most of their state has no lock. The timing tests use real clocks
 * with short limits and wide margins.
 */
#include "server/gateway/loop/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/gateway/loop/errors.h"
#include "server/gateway/loop/runctx/runctx.h"
#include "server/gateway/loop/scripted_model_test.h"
#include "testing/matchers.h"

namespace ostrel::gateway::loop {
namespace {

using nlohmann::json;
using runner::Completion;
using runner::Message;
using runner::Messages;
using runner::ToolCall;
using fakes::FixedSelector;
using fakes::ScriptedModel;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// --- fakes ----------------------------------------------------------------

// Keeps the options and returns system prompt, history and user message.
class EchoPrompt final : public runner::PromptBuilder {
 public:
  // The order lets tests index into a request: with no loaded history, index 0 is the system
  // message, index 1 the user message, and a tool exchange starts at index 2.
  Result<Messages> Build(const Context&, const runner::PromptBuildOptions& options) override {
    last = options;
    Messages out = {Message{.role = "system", .content = options.system_prompt}};
    out.insert(out.end(), options.history.begin(), options.history.end());
    out.push_back(Message{.role = "user", .content = options.user_message});
    return out;
  }
  // Overwritten by each Build, so it describes only the latest run.
  runner::PromptBuildOptions last;
};

// Keeps each Append as its own batch, so a test can check how a turn was split into writes as well
// as what was written. Load ignores the key and returns whatever the test placed in `loaded`.
class MemoryHistory final : public runner::SessionHistory {
 public:
  Status Append(const Context& ctx, std::string_view key, const Messages& messages) override {
    // Sampled during the call and overwritten each time, so after a run it tells whether the
    // context of the last append was already over.
    append_ctx_done = ctx.Done();
    appended[std::string(key)].push_back(messages);
    return OkStatus();
  }
  Result<Messages> Load(const Context&, std::string_view) override { return loaded; }
  Messages loaded;
  std::map<std::string, std::vector<Messages>> appended;  // every Append, per key
  bool append_ctx_done = false;
};

// Collects transcript lines in one flat list across appends, and can be told to fail one chosen
// append.
class RecordingTranscript final : public runner::TranscriptWriter {
 public:
  Status Append(const Context&, std::string_view, const std::vector<runner::TranscriptLine>& l) override {
    ++calls;
    // The count is raised before the comparison, so 1 fails the first append and the default 0
    // fails none. A failing append stores nothing but still counts as a call.
    if (calls == fail_on_call) return Fail("transcript disk full");
    lines.insert(lines.end(), l.begin(), l.end());
    return OkStatus();
  }
  int calls = 0;
  int fail_on_call = 0;
  std::vector<runner::TranscriptLine> lines;
};

// Starts with two tools: `echo`, whose schema requires a string `message`, and `work`, which sets
// no schema. A test that scripts another tool name must Add it here as well, or the call is
// refused as not found before it reaches the executor.
class FakeRegistry final : public ToolRegistry {
 public:
  FakeRegistry() {
    Add(ToolDef{.name = "echo",
                .description = "echo it",
                .params_schema = {{"type", "object"},
                                  {"required", {"message"}},
                                  {"properties", {{"message", {{"type", "string"}}}}}}});
    Add(ToolDef{.name = "work", .description = "does work"});
  }
  void Add(ToolDef def) { defs_.push_back(std::move(def)); }
  // Returns the first match, so adding a second definition under an existing name does not replace
  // the first.
  std::optional<ToolDef> Get(const std::string& name) const override {
    for (const ToolDef& d : defs_) {
      if (d.name == name) return d;
    }
    return std::nullopt;
  }
  Result<json> Schema(const std::string& name) const override {
    if (std::optional<ToolDef> d = Get(name)) return d->params_schema;
    return Fail(kErrToolNotFound);
  }
  std::vector<ToolDef> Tools() const override { return defs_; }

 private:
  std::vector<ToolDef> defs_;
};

// Runs tools by name through scripted bodies; remembers every call.
class FakeExecutor final : public ToolExecutor {
 public:
  using Body = std::function<Result<std::string>(const Context&, const json&)>;
  // A snapshot of one execution, taken from the context on entry. It is recorded even when the
  // body then fails, so the number of entries is the number of attempts.
  struct Call {
    std::string name;
    json args;
    bool approved;
    std::vector<runctx::ContextMessage> conversation;
    std::chrono::steady_clock::time_point at;
  };
  void On(std::string name, Body body) { bodies_[std::move(name)] = std::move(body); }
  // Lets a test loop over cases on one fixture: attempt counts start at zero again and no scripted
  // body leaks into the next case.
  void Reset() {
    std::lock_guard lock(mu_);
    bodies_.clear();
    calls_.clear();
  }
  Result<std::string> Execute(const Context& ctx, const std::string& name, const json& args) override {
    {
      // The lock covers only the record. The body runs after it is released, so a body may block
      // until a deadline without holding up calls().
      std::lock_guard lock(mu_);
      calls_.push_back(Call{name, args, runctx::IsEscalationApproved(ctx),
                            runctx::ConversationContextFromContext(ctx), std::chrono::steady_clock::now()});
    }
    auto it = bodies_.find(name);
    // A tool without a scripted body succeeds, so `work` yields "ran work" by default.
    if (it == bodies_.end()) return "ran " + name;
    return it->second(ctx, args);
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::map<std::string, Body> bodies_;
  std::mutex mu_;
  std::vector<Call> calls_;
};

// Plays the user who is asked for approval. Escalate stores the request, then fails or hands out a
// fixed ID; WaitForResolution gives the scripted answer, from `wait` if that is set and from
// `answer` otherwise.
class FakeEscalation final : public EscalationHandler {
 public:
  enum class Answer { kApprove, kDeny, kNoDecision };
  Result<std::string> Escalate(const Context&, const EscalateRequest& request) override {
    requests.push_back(request);
    // Runs before Escalate returns, and so before the wait begins. A test can cancel a context
    // here and be sure that the wait finds it already over.
    if (on_escalate) on_escalate();
    if (fail_escalate) return Fail("store down");
    return "esc-1";
  }
  Result<bool> WaitForResolution(const Context& ctx, const std::string& id,
                                 std::chrono::nanoseconds timeout) override {
    waited_id = id;
    waited_timeout = timeout;
    // Records whether the wait was given a context with a deadline of its own, apart from the
    // timeout passed as an argument.
    wait_had_deadline = ctx.Deadline().has_value();
    if (wait) return wait(ctx, timeout);
    switch (answer) {
      case Answer::kApprove:
        return true;
      case Answer::kDeny:
        return false;
      case Answer::kNoDecision:
        // Really waits. If the context ends first its own error is returned; if the timeout passes
        // first the result is a deadline error.
        if (ctx.WaitFor(timeout)) return Fail(*ctx.Err());
        return Fail(kErrDeadlineExceeded);
    }
    // Each enumerator returns inside the switch, so this is reached only with a value outside the
    // enum.
    return false;
  }
  Answer answer = Answer::kApprove;
  bool fail_escalate = false;
  std::function<void()> on_escalate;
  // When set, answers in place of `answer`.
  std::function<Result<bool>(const Context&, std::chrono::nanoseconds)> wait;
  std::vector<EscalateRequest> requests;
  std::string waited_id;
  std::chrono::nanoseconds waited_timeout{0};
  // Starts as true so that a test expecting false cannot pass when the wait was never entered.
  bool wait_had_deadline = true;
};

// Builds a model's tool call; the arguments are raw JSON text, as a model would send them, and
// default to an empty object.
ToolCall Call(std::string id, std::string name, std::string args = "{}") {
  return ToolCall{.id = std::move(id), .name = std::move(name), .arguments = std::move(args)};
}

// --- fixture --------------------------------------------------------------

class ControllerTest : public ::testing::Test {
 protected:
  // Builds a controller over the fixture's own fakes. It gets plain pointers, so it must be
  // destroyed before the fixture; several controllers made in turn share the same fakes and their
  // recorded state.
  std::unique_ptr<Controller> Make(LoopConfig config = DefaultLoopConfig(),
                                   Controller::Options options = {}) {
    Controller::Collaborators c;
    c.session_history = &history_;
    c.transcript_writer = &transcript_;
    c.model_selector = &selector_;
    c.inference = &model_;
    c.prompt_builder = &prompt_;
    c.registry = &registry_;
    c.executor = &executor_;
    // Read once, here: `with_escalation_` has to be set before Make. A null handler stands for a
    // setup in which nobody can be asked.
    c.escalation_handler = with_escalation_ ? &escalation_ : nullptr;
    c.extraction_fn = [this](const Context&, std::string_view key, std::string_view run_id,
                             std::string_view user, std::string_view assistant) {
      // An extraction can still be running when the run has returned, hence the lock here and the
      // WaitForExtractions call in tests before they read the list.
      std::lock_guard lock(extract_mu_);
      extracted_.push_back(std::string(key) + "|" + std::string(run_id) + "|" + std::string(user) + "|" +
                           std::string(assistant));
    };
    return std::make_unique<Controller>(std::move(c), std::move(config), options);
  }

  // The queue key is "main:sess-1", while history, extraction and escalation requests use
  // "sess-1", the part after the colon. Stored() relies on that.
  domain::Task Task(std::string body = "hello") {
    domain::Task task;
    task.run_id = "run-1";
    task.queue_key = "main:sess-1";
    task.message.body = std::move(body);
    task.message.channel = "telegram:main";
    return task;
  }

  // Every message appended to the session, in order.
  Messages Stored() {
    Messages all;
    // operator[] adds an empty entry for a session that was never written, so the result is then
    // an empty list and not an exception.
    for (const Messages& m : history_.appended["sess-1"]) all.insert(all.end(), m.begin(), m.end());
    return all;
  }

  std::vector<std::string> Extracted() {
    std::lock_guard lock(extract_mu_);
    return extracted_;
  }

  ScriptedModel model_;
  FixedSelector selector_;
  EchoPrompt prompt_;
  MemoryHistory history_;
  RecordingTranscript transcript_;
  FakeRegistry registry_;
  FakeExecutor executor_;
  FakeEscalation escalation_;
  bool with_escalation_ = true;
  std::mutex extract_mu_;
  std::vector<std::string> extracted_;
};

// --- terminate reasons ----------------------------------------------------

TEST_F(ControllerTest, ImmediateAnswerIsDone) {
  // One completion with 12 input and 5 output tokens. With a single step the run's totals are the
  // same two numbers.
  model_.ThenAnswer("hi there", 12, 5);
  auto controller = Make();
  LoopRunner runner(*controller);
  domain::Task task = Task();
  ASSERT_THAT(runner.Run(Context::Background(), task), testing::IsOk());
  EXPECT_EQ(domain::ResultJson(task), (json{{"outputText", "hi there"},
                               {"steps", 1},
                               {"terminate", "done"},
                               {"inputTokens", 12},
                               {"outputTokens", 5}}));
  EXPECT_THAT(Stored(), ElementsAre(Message{.role = "user", .content = "hello"},
                                    Message{.role = "assistant", .content = "hi there"}));
  // The question as the run began, then the rest of the turn in one append.
  ASSERT_THAT(history_.appended["sess-1"], SizeIs(2));
  // Only the answer gets a transcript line here; the user's question goes to the session history
  // alone.
  ASSERT_THAT(transcript_.lines, SizeIs(1));
  EXPECT_EQ(transcript_.lines[0].role, "assistant");
  EXPECT_EQ(transcript_.lines[0].content, "hi there");
  EXPECT_EQ(transcript_.lines[0].run_id, "run-1");
  ASSERT_TRUE(controller->WaitForExtractions(std::chrono::seconds(10)));
  EXPECT_THAT(Extracted(), ElementsAre("sess-1|run-1|hello|hi there"));

  // The model saw the tool specs and the output limit.
  const runner::CompletionRequest request = model_.requests()[0];
  EXPECT_EQ(request.max_tokens, 2048);
  ASSERT_THAT(request.tools, SizeIs(2));
  EXPECT_EQ(request.tools[0].name, "echo");
  EXPECT_EQ(request.tools[0].parameters["required"], json({"message"}));
}

// With no counts in the script, the result has no inputTokens or outputTokens key at all, rather
// than keys holding 0. Comparing the whole object catches a stray key.
TEST_F(ControllerTest, ZeroTokensLeaveTheCountsOut) {
  model_.ThenAnswer("ok");
  auto controller = Make();
  LoopRunner runner(*controller);
  domain::Task task = Task();
  ASSERT_THAT(runner.Run(Context::Background(), task), testing::IsOk());
  EXPECT_EQ(domain::ResultJson(task), (json{{"outputText", "ok"}, {"steps", 1}, {"terminate", "done"}}));
}

TEST_F(ControllerTest, ToolExchangeFeedsTheNextCompletion) {
  // Neither call has an ID, so the controller has to assign them, by position: call_0 and call_1.
  model_.ThenCall({Call("", "echo", R"({"message":"ping"})"), Call("", "work")}, "let me check", 3, 4);
  model_.ThenAnswer("all done", 5, 6);
  executor_.On("echo", [](const Context&, const json& args) -> Result<std::string> {
    return "echo: " + args["message"].get<std::string>();
  });
  auto controller = Make();
  // Run needs an lvalue task. Dereferencing the temporary unique_ptr gives one, and it lives until
  // the end of this statement, after Run has returned.
  LoopOutcome out = controller->Run(Context::Background(), *std::make_unique<domain::Task>(Task()));
  ASSERT_TRUE(out.result);
  EXPECT_FALSE(out.error);
  // The totals add up both completions: 3 + 5 = 8 input and 4 + 6 = 10 output tokens. The steps
  // count completions, not tool calls, so two calls in one completion still make one step.
  EXPECT_EQ(*out.result, (LoopResult{.output_text = "all done",
                                     .steps = 2,
                                     .terminate_reason = "done",
                                     .total_input_tokens = 8,
                                     .total_output_tokens = 10}));

  // IDs assigned to calls without one are the same in the assistant message
  // and in the results.
  const Messages exchange = {
      Message{.role = "assistant",
              .content = "let me check",
              .tool_calls = {Call("call_0", "echo", R"({"message":"ping"})"), Call("call_1", "work")}},
      Message{.role = "tool", .content = "echo: ping", .tool_call_id = "call_0"},
      Message{.role = "tool", .content = "ran work", .tool_call_id = "call_1"},
  };
  const runner::CompletionRequest second = model_.requests()[1];
  // System and user message first, then the exchange: one assistant message with both calls and
  // one tool message for each call.
  ASSERT_THAT(second.messages, SizeIs(2 + 3));
  EXPECT_EQ(Messages(second.messages.begin() + 2, second.messages.end()), exchange);

  Messages want = {Message{.role = "user", .content = "hello"}};
  want.insert(want.end(), exchange.begin(), exchange.end());
  want.push_back(Message{.role = "assistant", .content = "all done"});
  // The session holds the same exchange the model saw, IDs included, so a later turn that loads it
  // can still match results to calls.
  EXPECT_EQ(Stored(), want);

  // Two transcript lines per call, then the answer, all with the run ID.
  ASSERT_THAT(transcript_.lines, SizeIs(5));
  EXPECT_EQ(transcript_.lines[0].line_type, "tool_call");
  EXPECT_EQ(transcript_.lines[0].tool_name, "echo");
  EXPECT_EQ(transcript_.lines[0].params_summary, R"({"message":"ping"})");
  EXPECT_EQ(transcript_.lines[1].line_type, "tool_result");
  EXPECT_EQ(transcript_.lines[1].content, "echo: ping");
  for (const runner::TranscriptLine& line : transcript_.lines) EXPECT_EQ(line.run_id, "run-1");
}

TEST_F(ControllerTest, AlwaysCallingToolsEndsWithMaxSteps) {
  // The single scripted completion has to serve every step, so the model asks for a tool each time
  // and never answers.
  model_.ThenCall({Call("c", "work")}, "again", 1, 1);
  auto controller = Make();
  domain::Task task = Task();
  LoopRunner runner(*controller);
  ASSERT_THAT(runner.Run(Context::Background(), task), testing::IsOk());
  EXPECT_EQ(domain::ResultJson(task)["terminate"], "max_steps");
  EXPECT_EQ(domain::ResultJson(task)["steps"], 20);
  // Each completion carried the text "again", but text next to tool calls is not taken as the
  // answer when the steps run out. A stop on the token budget differs: it does return the last
  // text.
  EXPECT_EQ(domain::ResultJson(task)["outputText"], "");
  EXPECT_EQ(domain::ResultJson(task)["inputTokens"], 20);
  EXPECT_THAT(model_.requests(), SizeIs(20));
  Messages stored = Stored();
  // One question, then 20 pairs of assistant message and tool result, 41 in all. The last step's
  // calls are still executed, so the session ends on a tool message.
  ASSERT_THAT(stored, SizeIs(1 + 20 * 2));
  EXPECT_EQ(stored.back().role, "tool");
  // Waits first, so that an extraction started by mistake would have been recorded before the list
  // is checked. A run without an answer has nothing to extract from.
  ASSERT_TRUE(controller->WaitForExtractions(std::chrono::seconds(10)));
  EXPECT_THAT(Extracted(), IsEmpty());
}

TEST_F(ControllerTest, TokenBudgetStopsBeforeTheCallsRun) {
  model_.ThenCall({Call("a", "work")}, "first", 300, 300);
  model_.ThenCall({Call("b", "echo", R"({"message":"x"})")}, "second", 300, 300);
  LoopConfig config;
  // Input and output count together. The first step brings the sum to 600, below 1000, so call `a`
  // runs; the second brings it to 1200 and the run stops before call `b`.
  config.max_tokens_run = 1000;
  auto controller = Make(config);
  LoopOutcome out = controller->Run(Context::Background(), *std::make_unique<domain::Task>(Task()));
  ASSERT_TRUE(out.result);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(*out.result, (LoopResult{.output_text = "second",
                                     .steps = 2,
                                     .terminate_reason = "token_budget",
                                     .total_input_tokens = 600,
                                     .total_output_tokens = 600}));
  EXPECT_THAT(executor_.calls(), SizeIs(1));  // the second completion's call never ran
  Messages stored = Stored();
  ASSERT_THAT(stored, SizeIs(3));  // user and the first exchange, not the last completion
  EXPECT_EQ(stored[1].content, "first");
  // The budget's transcript: the last text and one line per unexecuted call.
  ASSERT_GE(transcript_.lines.size(), 2u);
  const runner::TranscriptLine& text = transcript_.lines[transcript_.lines.size() - 2];
  const runner::TranscriptLine& call = transcript_.lines.back();
  EXPECT_EQ(text.role, "assistant");
  EXPECT_EQ(text.content, "second");
  EXPECT_EQ(call.line_type, "tool_call");
  EXPECT_EQ(call.tool_call_id, "b");
  EXPECT_EQ(call.tool_name, "echo");
}

TEST_F(ControllerTest, DeadlineDuringAToolEndsWithTimeoutAndRecordsTheTurn) {
  model_.ThenCall({Call("slow-1", "slow")}, "working", 10, 10);
  // Without this entry the call would be refused as "tool not found" and the scripted body, which
  // waits for the deadline, would never run.
  registry_.Add(ToolDef{.name = "slow"});
  executor_.On("slow", [](const Context& ctx, const json&) -> Result<std::string> {
    ctx.Wait();  // until the run's deadline
    return "finished late";
  });
  LoopConfig config;
  config.run_timeout = std::chrono::milliseconds(100);
  auto controller = Make(config);
  LoopRunner runner(*controller);
  domain::Task task = Task();
  Status s = runner.Run(Context::Background(), task);
  // A timeout is reported twice: as an error from the runner and as a result on the task. The
  // result leaves out the 10 input and 10 output tokens already used.
  EXPECT_THAT(s, testing::ErrorIs(kErrDeadlineExceeded));
  EXPECT_EQ(domain::ResultJson(task), (json{{"outputText", ""}, {"steps", 1}, {"terminate", "timeout"}}));
  EXPECT_THAT(model_.requests(), SizeIs(1));
  // The turn is recorded although the run's context was over.
  EXPECT_FALSE(history_.append_ctx_done);
  Messages stored = Stored();
  ASSERT_THAT(stored, SizeIs(4));
  EXPECT_EQ(stored[0], (Message{.role = "user", .content = "hello"}));
  EXPECT_EQ(stored[1].tool_calls, std::vector<ToolCall>{Call("slow-1", "slow")});
  // The tool returned after the deadline, but its result is kept, so the stored call is not left
  // without an answer.
  EXPECT_EQ(stored[2], (Message{.role = "tool", .content = "finished late", .tool_call_id = "slow-1"}));
  // The bracketed note closes the turn with an assistant message; otherwise the session would end
  // on a tool result and the next question would follow it directly.
  EXPECT_EQ(stored[3], (Message{.role = "assistant", .content = "[run ended without an answer: timeout]"}));
}

TEST_F(ControllerTest, ModelFailureEndsWithErrorAndRecordsTheTurn) {
  model_.ThenCall({Call("w1", "work")}, "", 1, 1);
  // The first step succeeds and the second completion fails, so there is already an executed call
  // that must not be lost.
  model_.ThenFail(Error("provider exploded"));
  auto controller = Make();
  LoopOutcome out = controller->Run(Context::Background(), *std::make_unique<domain::Task>(Task()));
  ASSERT_TRUE(out.result);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "provider exploded");
  // The failed completion does not count as a step, so this is 1 and not 2.
  EXPECT_EQ(*out.result, (LoopResult{.steps = 1, .terminate_reason = "error"}));  // no totals
  Messages stored = Stored();
  ASSERT_THAT(stored, SizeIs(4));
  EXPECT_EQ(stored[2].content, "ran work");
  EXPECT_EQ(stored[3].content, "[run ended without an answer: error]");
}

TEST_F(ControllerTest, TranscriptFailureAfterToolsIsAnError) {
  model_.ThenCall({Call("w1", "work")});
  // The first completion asks for a tool, so the first transcript append is the one made after
  // that tool has run.
  transcript_.fail_on_call = 1;
  auto controller = Make();
  LoopOutcome out = controller->Run(Context::Background(), *std::make_unique<domain::Task>(Task()));
  ASSERT_TRUE(out.result);
  // The tool itself succeeded; the failed transcript write alone turns the run into an error, and
  // the model is not asked again.
  EXPECT_EQ(out.result->terminate_reason, "error");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "transcript disk full");
  // The executed call is in the session record.
  Messages stored = Stored();
  ASSERT_THAT(stored, SizeIs(4));
  EXPECT_EQ(stored[2], (Message{.role = "tool", .content = "ran work", .tool_call_id = "w1"}));
}

TEST_F(ControllerTest, TranscriptFailureOnTheAnswerKeepsTheResultButOnlyTheQuestion) {
  model_.ThenAnswer("answer");
  // With no tool calls, the first transcript append is the one for the answer itself.
  transcript_.fail_on_call = 1;
  auto controller = Make();
  LoopOutcome out = controller->Run(Context::Background(), *std::make_unique<domain::Task>(Task()));
  ASSERT_TRUE(out.result);
  // The answer was already produced, so the result stays "done" and the write failure comes back
  // beside it in `error`. A caller has to look at both fields.
  EXPECT_EQ(out.result->terminate_reason, "done");
  EXPECT_EQ(out.result->output_text, "answer");
  ASSERT_TRUE(out.error);
  // The question was stored when the run began. The failed transcript write then keeps the answer
  // out of the session.
  EXPECT_THAT(Stored(), ElementsAre(Message{.role = "user", .content = "hello"}));
}

TEST_F(ControllerTest, RevokedPersonaEndsTheRunMidStep) {
  model_.ThenCall({Call("a", "work"), Call("b", "gone"), Call("c", "work")}, "three calls", 2, 2);
  registry_.Add(ToolDef{.name = "gone"});
  executor_.On("gone", [](const Context&, const json&) -> Result<std::string> {
    // The sentinel sits inside a joined error, so the controller has to search the joined errors
    // for it; comparing only the outer error would miss the revocation.
    return Fail(Error::Join({Error(kErrPersonaRevoked), Error("persona revoked or suspended")}));
  });
  auto controller = Make();
  LoopRunner runner(*controller);
  domain::Task task = Task();
  // Revocation is a regular end of the run: the runner reports success, and the reason is found
  // only in the result's `terminate` field.
  ASSERT_THAT(runner.Run(Context::Background(), task), testing::IsOk());
  EXPECT_EQ(domain::ResultJson(task)["terminate"], "persona_revoked");
  EXPECT_EQ(domain::ResultJson(task)["outputText"], "Your access has been revoked. This session has ended.");
  EXPECT_EQ(domain::ResultJson(task)["inputTokens"], 2);
  EXPECT_THAT(executor_.calls(), SizeIs(2));  // the third call never ran
  // The calls that ran stay in the session with their results; the one that
  // never ran is left out, so every call has its result.
  EXPECT_THAT(Stored(),
              ElementsAre(Message{.role = "user", .content = "hello"},
                          Message{.role = "assistant",
                                  .content = "three calls",
                                  .tool_calls = {Call("a", "work"), Call("b", "gone")}},
                          Message{.role = "tool", .content = "ran work", .tool_call_id = "a"},
                          Message{.role = "tool", .content = "error: your access has been revoked", .tool_call_id = "b"},
                          Message{.role = "assistant", .content = "Your access has been revoked. This session has ended."}));
  ASSERT_THAT(transcript_.lines, SizeIs(4));  // two calls, two lines each
  EXPECT_EQ(transcript_.lines[3].content, "error: your access has been revoked");
  EXPECT_EQ(transcript_.lines[3].run_id, "run-1");
}

TEST_F(ControllerTest, FailuresBeforeTheFirstStepLeaveNoResult) {
  // The model selector fails, which happens before any completion is requested.
  selector_.fail = true;
  auto controller = Make();
  LoopRunner runner(*controller);
  domain::Task task = Task();
  Status s = runner.Run(Context::Background(), task);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no model");
  // No step was begun, so the task gets no result at all, not even one with the reason "error".
  // The cause reaches the caller only through the returned status.
  EXPECT_TRUE(domain::ResultJson(task).is_null());
  EXPECT_THAT(model_.requests(), IsEmpty());
}

// --- the run's context and prompt -----------------------------------------

TEST_F(ControllerTest, RunContextAndTierParagraph) {
  struct Case {
    std::string name;
    // No value means that no persona is attached to the context, which is a different input from
    // an owner persona. Both must leave the prompt without a tier paragraph.
    std::optional<std::string_view> tier;
    std::string_view paragraph;  // empty: none
  };
  const Case cases[] = {
      {"no persona", std::nullopt, ""},
      {"owner", persona::kTierOwner, ""},
      {"operator", persona::kTierOperator, kOperatorParagraph},
      {"audience", persona::kTierAudience, kAudienceParagraph},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The model is shared by all cases, so each one scripts its own answer.
    model_.ThenAnswer("ok");
    LoopConfig config;
    config.system_prompt = "Be brief.";
    auto controller = Make(config);
    Context ctx = Context::Background();
    if (c.tier) {
      persona::Context p;
      p.tier = *c.tier;
      ctx = runctx::WithPersonaContext(ctx, p);
    }
    domain::Task task = Task();
    ASSERT_TRUE(controller->Run(ctx, task).result);
    // Refers into the fake's `last`, which the next Build overwrites, so it is valid only within
    // this iteration.
    const std::string& prompt = prompt_.last.system_prompt;
    EXPECT_THAT(prompt, StartsWith("Be brief.\n## Current Date & Time"));
    if (c.paragraph.empty()) {
      EXPECT_THAT(prompt, ::testing::Not(HasSubstr("You are interacting with")));
    } else {
      // The configured prompt comes first, then the date section, and the tier paragraph last, set
      // off by an empty line.
      EXPECT_THAT(prompt, ::testing::EndsWith("\n\n" + std::string(c.paragraph)));
    }
    // This is the default input limit, which goes to the prompt builder. The output limit of 2048
    // goes to the model in the completion request.
    EXPECT_EQ(prompt_.last.max_tokens, 8000);
    EXPECT_EQ(prompt_.last.user_message, "hello");
  }
}

TEST_F(ControllerTest, EscalationRequestCarriesTheRunsFacts) {
  // One secret at the top level and one nested in `opts`, to show that redaction goes down into
  // inner objects.
  model_.ThenCall({Call("w", "work", R"({"path":"a","token":"t0ps3cret","opts":{"password":"pw"}})")});
  model_.ThenAnswer("done");
  executor_.On("work", [](const Context& ctx, const json&) -> Result<std::string> {
    // The first execution has no approval and asks for it. The fake approves by default, and the
    // second execution finds the approval in its context.
    if (runctx::IsEscalationApproved(ctx)) return "approved work";
    return Fail(NewEscalationRequired(
        {.reason = "risky", .confidence = 0.5, .risk_level = "high", .escalate_to_owner = true}));
  });
  auto controller = Make();
  domain::Task task = Task();
  // Both IDs are present, and the sender must win as the recipient; the chat is only the fallback.
  task.message.metadata = {{"origin_sender_id", "sender-9"}, {"origin_chat_id", "chat-3"}};
  persona::Context p;
  p.tier = persona::kTierOperator;
  p.persona_id = "op-1";
  LoopOutcome out = controller->Run(runctx::WithPersonaContext(Context::Background(), p), task);
  ASSERT_TRUE(out.result);
  ASSERT_THAT(escalation_.requests, SizeIs(1));
  const EscalateRequest& r = escalation_.requests[0];
  // Comparing the whole struct also covers fields that a single check might forget. The argument
  // summary is JSON written out again, with keys in sorted order, so `opts` comes first although
  // the model sent `path` first.
  EXPECT_EQ(r, (EscalateRequest{
                   .run_id = "run-1",
                   .session_id = "sess-1",
                   .tool_name = "work",
                   .tool_call_id = "w",
                   .args_summary = R"({"opts":{"password":"[redacted]"},"path":"a","token":"[redacted]"})",
                   .risk_level = "high",
                   .reason = "risky",
                   .confidence = 0.5,
                   .channel_name = "telegram:main",
                   .recipient_id = "sender-9",
                   .escalate_to_owner = true,
                   .persona_tier = "operator",
                   .persona_id = "op-1"}));
  EXPECT_EQ(escalation_.waited_id, "esc-1");
  // The default escalation limit, as Make was called without options.
  EXPECT_EQ(escalation_.waited_timeout, std::chrono::seconds(300));
  EXPECT_FALSE(escalation_.wait_had_deadline);  // the run's deadline does not bound the wait
}

TEST_F(ControllerTest, RecipientFallsBackToTheChat) {
  model_.ThenCall({Call("w", "work")});
  model_.ThenAnswer("done");
  executor_.On("work", [](const Context&, const json&) -> Result<std::string> {
    return Fail(NewEscalationRequired({.reason = "r"}));
  });
  escalation_.answer = FakeEscalation::Answer::kDeny;
  auto controller = Make();
  domain::Task task = Task();
  task.message.metadata = {{"origin_chat_id", "chat-3"}};
  // A denial does not end the run: the model gets the refusal as the tool's result and goes on to
  // its answer.
  ASSERT_TRUE(controller->Run(Context::Background(), task).result);
  ASSERT_THAT(escalation_.requests, SizeIs(1));
  EXPECT_EQ(escalation_.requests[0].recipient_id, "chat-3");
  EXPECT_EQ(escalation_.requests[0].persona_tier, "");
}

TEST_F(ControllerTest, JudgeSeesTheRecentConversation) {
  for (int i = 0; i < 30; ++i) {
    history_.loaded.push_back(
        Message{.role = i % 2 == 0 ? "user" : "assistant", .content = "m" + std::to_string(i)});
  }
  // The newest loaded message is a tool result. It must be skipped without using up one of the ten
  // places.
  history_.loaded.push_back(Message{.role = "tool", .content = "ignored", .tool_call_id = "x"});
  model_.ThenCall({Call("w", "work")});
  model_.ThenAnswer("done");
  auto controller = Make();
  domain::Task task = Task("now");
  ASSERT_TRUE(controller->Run(Context::Background(), task).result);
  ASSERT_THAT(executor_.calls(), SizeIs(1));
  const std::vector<runctx::ContextMessage> seen = executor_.calls()[0].conversation;
  // Ten entries including the current question: m21 to m29 are nine, and "now" is the tenth. Odd
  // numbers were loaded as assistant messages, so m21 has that role.
  ASSERT_THAT(seen, SizeIs(10));
  EXPECT_EQ(seen.front(), (runctx::ContextMessage{"assistant", "m21"}));
  EXPECT_EQ(seen.back(), (runctx::ContextMessage{"user", "now"}));
}

TEST(ConversationContextTest, CutsLongEntriesByCodePoint) {
  const std::string long_text(600, 'x');
  std::string accented;
  // Each of these characters takes two bytes in UTF-8, so 501 of them make 1002 bytes.
  for (int i = 0; i < 501; ++i) accented += "\xc3\xa9";
  Messages history = {
      Message{.role = "user", .content = long_text}, Message{.role = "assistant", .content = ""},
      Message{.role = "system", .content = "sys"}, Message{.role = "assistant", .content = accented}};
  std::vector<runctx::ContextMessage> got = ConversationContextFromHistory(history, "short");
  // The empty assistant message and the system message are dropped, which leaves two from the
  // history and the current one.
  ASSERT_THAT(got, SizeIs(3));
  EXPECT_EQ(got[0].content, std::string(500, 'x') + "... [truncated]");
  // The limit is 500 code points, here 1000 bytes. Counting bytes would keep only 250 characters,
  // and with other text could split one in half.
  EXPECT_EQ(got[1].content, accented.substr(0, 1000) + "... [truncated]");
  EXPECT_EQ(got[2], (runctx::ContextMessage{"user", "short"}));
}

TEST(ApplyDefaultsTest, FillsOnlyTheLimitsThatNeedIt) {
  LoopConfig config;
  // Zero and negative values are mixed on purpose: for the limits that need a positive number,
  // both count as unset, so -1 steps becomes 20 and -5 seconds becomes 30.
  config.max_steps = -1;
  config.tool_retries = 0;
  config.run_timeout = std::chrono::nanoseconds(0);
  config.tool_timeout = std::chrono::seconds(-5);
  config.result_max_len = 0;
  config.max_input_tokens = -3;
  config.max_output_tokens = 0;
  config.max_tokens_run = 0;
  config.system_prompt = "";
  ApplyDefaults(config);
  EXPECT_EQ(config.max_steps, 20);
  // Zero retries is a valid setting, meaning one attempt and no more, so it must not be replaced
  // by a default.
  EXPECT_EQ(config.tool_retries, 0);
  EXPECT_EQ(config.run_timeout, std::chrono::seconds(300));
  EXPECT_EQ(config.tool_timeout, std::chrono::seconds(30));
  EXPECT_EQ(config.result_max_len, 4096);
  EXPECT_EQ(config.max_input_tokens, 8000);
  EXPECT_EQ(config.max_output_tokens, 2048);
  // A run budget of zero is likewise kept as given instead of being filled in.
  EXPECT_EQ(config.max_tokens_run, 0);
  EXPECT_EQ(config.system_prompt, "");
  EXPECT_EQ(DefaultLoopConfig().system_prompt, "You are a helpful assistant. Use tools when appropriate.");
}

// --- tool calls -----------------------------------------------------------

class ToolCallsTest : public ControllerTest {
 protected:
  // Runs one tool step directly, without model or history. It builds a new controller each time,
  // so `options_` and `with_escalation_` must be set before the call, while the fakes keep their
  // state between calls.
  ToolStepResult Execute(std::vector<ToolCall> calls, LoopConfig config = DefaultLoopConfig()) {
    controller_ = Make(config, options_);
    // Kept in a member because ExecuteToolCalls writes the assigned IDs into the calls themselves,
    // and tests read them afterwards.
    calls_ = std::move(calls);
    return controller_->ExecuteToolCalls(Context::Background(), "run-1", calls_, config);
  }
  Controller::Options options_;
  // A member of the derived class, so it is destroyed before the fakes in the base class that it
  // points to.
  std::unique_ptr<Controller> controller_;
  std::vector<ToolCall> calls_;
};

TEST_F(ToolCallsTest, ChecksBeforeExecution) {
  // One call per check: a name of only spaces, broken JSON, an unknown tool, and a number where
  // the schema wants a string. The last two send `null` and an empty array, which are both
  // accepted as having no arguments.
  ToolStepResult step = Execute({
      Call("", "  "),
      Call("", "echo", "{broken"),
      Call("keep-me", "missing_tool", R"({"apiKey":"k"})"),
      Call("", "echo", R"({"message":7})"),
      Call("", "work", "null"),
      Call("", "work", " [] "),
  });
  // IDs: blank ones by position, given ones kept, on the calls themselves.
  EXPECT_EQ(calls_[0].id, "call_0");
  EXPECT_EQ(calls_[2].id, "keep-me");
  // The number is the call's position among all calls, not a count of the blank ones, so call_2 is
  // never handed out here.
  EXPECT_EQ(calls_[5].id, "call_5");
  ASSERT_THAT(step.results, SizeIs(6));
  EXPECT_EQ(step.results[0].content, "error: tool name is empty");
  EXPECT_EQ(step.results[1].content, "error: invalid JSON arguments");
  EXPECT_EQ(step.results[2].content, "error: tool not found");
  EXPECT_THAT(step.results[3].content, StartsWith("error: invalid params: field \"message\""));
  EXPECT_EQ(step.results[4].content, "ran work");
  EXPECT_EQ(step.results[5].content, "ran work");
  EXPECT_FALSE(step.persona_revoked);

  // Call i has its call line at index 2i and its result line at 2i + 1, so index 7 is the result
  // of the fourth call.
  ASSERT_THAT(step.transcript, SizeIs(12));
  EXPECT_EQ(step.transcript[0].tool_name, "");
  EXPECT_EQ(step.transcript[0].params_summary, "[empty name]");
  EXPECT_EQ(step.transcript[2].params_summary, "[invalid]");
  // Arguments are redacted even when the tool does not exist, because the summary is written for
  // refused calls too.
  EXPECT_EQ(step.transcript[4].params_summary, R"({"apiKey":"[redacted]"})");
  EXPECT_EQ(step.transcript[7].content, "error: invalid params");  // the model got the details
  EXPECT_EQ(step.transcript[8].params_summary, "{}");
  EXPECT_THAT(executor_.calls(), SizeIs(2));  // only the two valid calls ran
}

TEST_F(ToolCallsTest, RetriesRetriableFailuresWithGrowingPauses) {
  executor_.On("work",
               [](const Context&, const json&) -> Result<std::string> { return Fail(kErrToolFailed); });
  LoopConfig config;
  // Two retries after the first attempt make three executions.
  config.tool_retries = 2;
  const auto start = std::chrono::steady_clock::now();
  ToolStepResult step = Execute({Call("a", "work")}, config);
  ASSERT_THAT(step.results, SizeIs(1));
  EXPECT_EQ(step.results[0].content, "error: tool execution failed");
  std::vector<FakeExecutor::Call> calls = executor_.calls();
  ASSERT_THAT(calls, SizeIs(3));
  // The pause doubles: at least 100 ms, then at least 200 ms. Only lower bounds are checked, so a
  // slow machine cannot fail the test.
  EXPECT_GE(calls[1].at - calls[0].at, std::chrono::milliseconds(100));
  EXPECT_GE(calls[2].at - calls[1].at, std::chrono::milliseconds(200));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(ToolCallsTest, RetriesFollowTheErrorTable) {
  struct Case {
    std::string name;
    const Sentinel* error;
    size_t attempts;
  };
  const Case cases[] = {
      {"rate limit is retried", &kErrRateLimited, 3},
      {"policy block is not", &kErrPolicyBlocked, 1},
      {"panic is not", &kErrToolPanic, 1},
  };
  // Shortens the pauses, as this test is about the number of attempts and not their spacing.
  options_.retry_backoff = std::chrono::milliseconds(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The executor is shared by the cases, so without a reset the attempts would add up.
    executor_.Reset();
    const Sentinel* err = c.error;
    executor_.On("work", [err](const Context&, const json&) -> Result<std::string> { return Fail(*err); });
    LoopConfig config;
    config.tool_retries = 2;
    ToolStepResult step = Execute({Call("a", "work")}, config);
    EXPECT_THAT(executor_.calls(), SizeIs(c.attempts));
    EXPECT_EQ(step.results[0].content, "error: " + std::string(c.error->text()));
  }
}

TEST_F(ToolCallsTest, LongResultsAreCutAndPrefixesNotDoubled) {
  executor_.On("work",
               [](const Context&, const json&) -> Result<std::string> { return std::string(5000, 'o'); });
  executor_.On("echo", [](const Context&, const json& args) -> Result<std::string> {
    // Fails with the `message` argument as the whole error text, so each case below chooses what
    // the tool reports.
    return Fail(args.value("message", ""));
  });
  ToolStepResult step = Execute({Call("a", "work"), Call("b", "echo", R"({"message":"error: already prefixed"})")});
  // The limit of 4096 applies to the tool's own text. The marker is added after it, so the final
  // string is a little longer than the limit.
  EXPECT_EQ(step.results[0].content, std::string(4096, 'o') + "... [truncated]");
  EXPECT_EQ(step.transcript[1].content, step.results[0].content);
  EXPECT_EQ(step.results[1].content, "error: already prefixed");

  // A tool's own prefix in another letter case or spacing is not doubled
  // either; words that merely start like it are kept.
  struct Case {
    std::string error, want;
  };
  const Case cases[] = {
      {"Error: disk full", "error: disk full"},
      {"ERROR:disk full", "error: disk full"},
      {"error:  disk full", "error: disk full"},
      {"errors: 3 found", "error: errors: 3 found"},
      {"an error: late", "error: an error: late"},
  };
  // The controller strips a leading "error:" in either case, with the spaces after it, and puts
  // its own "error: " in front. "ERROR:disk full" thus becomes "error: disk full", while "errors:
  // 3 found" has no colon right after "error" and keeps its full text behind the prefix.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ToolStepResult one = Execute({Call("c", "echo", json{{"message", c.error}}.dump())});
    EXPECT_EQ(one.results[0].content, c.want);
  }
}

TEST_F(ToolCallsTest, EscalationOutcomes) {
  struct Case {
    std::string name;
    bool with_handler;
    FakeEscalation::Answer answer;
    bool fail_escalate;
    std::string want;
    size_t executions;
  };
  const Case cases[] = {
      {"approved runs again once", true, FakeEscalation::Answer::kApprove, false, "approved output", 2},
      {"denied", true, FakeEscalation::Answer::kDeny, false, "error: tool execution denied by user", 1},
      {"no decision in time", true, FakeEscalation::Answer::kNoDecision, false,
       "error: escalation timed out or was cancelled", 1},
      {"escalation fails", true, FakeEscalation::Answer::kApprove, true,
       "error: escalation failed: store down", 1},
      {"no handler", false, FakeEscalation::Answer::kApprove, false,
       "error: tool denied by judge review (escalation unavailable)", 1},
  };
  // The case without a decision really waits this long, so it is kept short.
  options_.escalation_timeout = std::chrono::milliseconds(20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    executor_.Reset();
    // Assigning a fresh value clears the answer, hooks and requests of the previous case. The
    // object stays at the same address, so pointers to it remain valid.
    escalation_ = FakeEscalation();
    escalation_.answer = c.answer;
    escalation_.fail_escalate = c.fail_escalate;
    with_escalation_ = c.with_handler;
    executor_.On("work", [](const Context& ctx, const json&) -> Result<std::string> {
      if (runctx::IsEscalationApproved(ctx)) return "approved output";
      return Fail(NewEscalationRequired({.reason = "needs approval", .risk_level = "high"}));
    });
    ToolStepResult step = Execute({Call("a", "work")});
    ASSERT_THAT(step.results, SizeIs(1));
    EXPECT_EQ(step.results[0].content, c.want);
    std::vector<FakeExecutor::Call> calls = executor_.calls();
    // Has to be an ASSERT: the checks below index into the list, and calls[1] exists only in the
    // approved case.
    ASSERT_THAT(calls, SizeIs(c.executions));
    EXPECT_FALSE(calls[0].approved);
    if (c.executions == 2) {
      // Approval belongs to the second execution only; the first must have run without it, or the
      // tool would not have asked.
      EXPECT_TRUE(calls[1].approved);
    }
  }
}

TEST_F(ToolCallsTest, EscalationIsNotRetried) {
  executor_.On("work", [](const Context&, const json&) -> Result<std::string> {
    return Fail(NewEscalationRequired({.reason = "r"}));
  });
  escalation_.answer = FakeEscalation::Answer::kDeny;
  LoopConfig config;
  // If the request for approval counted as a retriable failure, the tool would run four times and
  // the user could be asked again after saying no.
  config.tool_retries = 3;
  ToolStepResult step = Execute({Call("a", "work")}, config);
  EXPECT_THAT(executor_.calls(), SizeIs(1));
  EXPECT_EQ(step.results[0].content, "error: tool execution denied by user");
}

TEST_F(ToolCallsTest, CancelledRunEndsTheEscalationWait) {
  executor_.On("work", [](const Context&, const json&) -> Result<std::string> {
    return Fail(NewEscalationRequired({.reason = "r"}));
  });
  escalation_.answer = FakeEscalation::Answer::kNoDecision;  // would wait the full 300 s
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The hook fires inside Escalate, so the context is already cancelled when the wait starts and
  // the wait has to notice that at once.
  escalation_.on_escalate = cancel.Share();  // the queue shuts down while the user is asked
  controller_ = Make();
  calls_ = {Call("a", "work")};
  const auto start = std::chrono::steady_clock::now();
  // Called directly because the Execute helper passes a background context, which cannot be
  // cancelled.
  ToolStepResult step = controller_->ExecuteToolCalls(ctx, "run-1", calls_, DefaultLoopConfig());
  // Far below the 300 s limit and far above what a cancelled wait takes, so load on the machine
  // does not blur the two outcomes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(step.results[0].content, "error: escalation timed out or was cancelled");
}

TEST_F(ControllerTest, WaitingForTheUserDoesNotUseUpTheRun) {
  // The user answers after the run's own limit has passed: the approved call
  // still runs, with its own tool timeout, and the run goes on to its answer.
  model_.ThenCall({Call("a", "work")});
  model_.ThenAnswer("finished");
  executor_.On("work", [](const Context& ctx, const json&) -> Result<std::string> {
    if (!runctx::IsEscalationApproved(ctx)) return Fail(NewEscalationRequired({.reason = "r", .risk_level = "high"}));
    // Catches an approved call that still runs under the run's expired deadline: it would fail
    // here instead of giving its output.
    if (ctx.Done()) return Fail(*ctx.Err());
    return "approved output";
  });
  escalation_.wait = [](const Context& ctx, std::chrono::nanoseconds) -> Result<bool> {
    // Well past the run's limit of 300 ms.
    if (Status slept = SleepFor(ctx, std::chrono::milliseconds(900)); !slept) return Fail(slept.error());
    return true;
  };
  LoopConfig config;
  config.run_timeout = std::chrono::milliseconds(300);
  auto controller = Make(config, {.escalation_timeout = std::chrono::seconds(60)});
  LoopRunner runner(*controller);
  domain::Task task = Task();
  ASSERT_THAT(runner.Run(Context::Background(), task), testing::IsOk());
  EXPECT_EQ(domain::ResultJson(task)["terminate"], "done");
  EXPECT_EQ(domain::ResultJson(task)["outputText"], "finished");
  const Messages stored = Stored();
  ASSERT_THAT(stored, SizeIs(4));
  // Question, call, result, answer: the session keeps only the approved output, with no trace of
  // the first refused execution.
  EXPECT_EQ(stored[2].content, "approved output");
}

TEST_F(ControllerTest, ShutdownEndsAnEscalationWaitAfterTheRunsLimit) {
  // The run's limit fires while the user is asked; closing the queue later
  // must still end the wait at once, not after the escalation's limit.
  model_.ThenCall({Call("a", "work")});
  model_.ThenAnswer("never");
  executor_.On("work", [](const Context&, const json&) -> Result<std::string> {
    return Fail(NewEscalationRequired({.reason = "r"}));
  });
  escalation_.answer = FakeEscalation::Answer::kNoDecision;
  // Set when the escalation has been requested, so the test thread knows that the run has reached
  // this point. A promise can be set only once, so a second escalation would throw.
  std::promise<void> asked;
  escalation_.on_escalate = [&] { asked.set_value(); };
  LoopConfig config;
  config.run_timeout = std::chrono::milliseconds(100);
  auto controller = Make(config, {.escalation_timeout = std::chrono::seconds(300)});
  auto [queue_ctx, close_queue] = WithCancel(Context::Background());
  domain::Task task = Task();
  // Run blocks in the wait, so it needs its own thread. The future is declared after the
  // controller, task and promise that the run uses; its destructor waits for the run to finish, so
  // it goes before them.
  auto outcome = std::async(std::launch::async, [&] { return controller->Run(queue_ctx, task); });
  asked.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the run's limit is over by now
  close_queue();
  // The 60 s bound lies well below the escalation's 300 s, so a wait that ignored the closed queue
  // would show up as not ready.
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  LoopOutcome o = outcome.get();
  ASSERT_TRUE(o.result.has_value());
  // The run's own limit passed before the queue was closed, so the reason is the timeout and not
  // the cancellation.
  EXPECT_EQ(o.result->terminate_reason, "timeout");
}

}  // namespace
}  // namespace ostrel::gateway::loop
