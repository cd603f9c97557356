/*
 * Exercises the embedding facade bottom up: configuration checks, session names and transcript
 * lines, then the registry and hook layers, then whole runs. The runs use a scripted provider
 * whose queued replies are consumed in order, a tool registry that answers each call the same way,
 * and a real JSONL file in a temporary directory. A run is started either through the handle,
 * where the output queue must be drained and the handle destroyed before the result is read, or
 * through RunAgent, whose result is final on return. Assertions then compare three views of the
 * run: the result, what the hooks saw, and the conversation read back from disk.
 */
#include "coder/embed/embed.h"

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "coder/agent/scripted_provider_for_test.h"
#include "coder/embed/hooks.h"
#include "coder/embed/registry_layers.h"
#include "coder/tools/registry.h"
#include "lib/llm/errors.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::coder::embed {
namespace {

using ::ostrel::testing::IsOk;
using agent::testing::ScriptedProvider;
using agent::testing::TextReply;
using agent::testing::ToolReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps the registry's order and its duplicates, so callers can count a name or check which tool
// comes last.
std::vector<std::string> Names(const std::vector<llm::tools::ToolDef>& defs) {
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.name);
  return names;
}

// Drains a started run and returns its result.
std::shared_ptr<RunResult> Finish(RunStart& run) {
  // Recv blocks until an envelope arrives and turns false once the queue has closed, which happens
  // after the run has ended. Draining has to come first: destroying the handle cancels the run, so
  // an earlier reset could cut short a run that was about to succeed.
  while (run.output->Recv(Context::Background())) {
  }
  // Joins both threads, so the result and the locals that hooks captured by reference can be read
  // without a race.
  run.handle.reset();
  return run.result;
}

// Breaks one setting at a time in an otherwise valid configuration, so the error can only come
// from the check under test.
TEST(ValidateRunConfigTest, RefusesBrokenConfigurations) {
  ostrel::testing::TempDir dir;
  auto provider = std::make_shared<ScriptedProvider>();
  auto base = [&] {
    RunConfig c;
    c.llm_provider = provider;
    c.workspace_dir = dir.path().string();
    return c;
  };
  // `want` is matched as a substring of the second error, the part after the common "embed:
  // invalid RunConfig" line.
  struct Case {
    std::string name;
    RunConfig config;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"no provider", RunConfig{.workspace_dir = dir.path().string()},
                   "embed: RunConfig.LLMProvider is required"});
  {
    RunConfig c = base();
    // An engaged optional whose registry pointer is null: it is the presence of the host tool set
    // that makes a registry compulsory.
    c.tools_from_host = HostToolSet{};
    cases.push_back({"host tools without registry", c, "ToolsFromHost.Registry is nil"});
  }
  {
    RunConfig c = base();
    c.workspace_dir.clear();
    cases.push_back({"no workspace", c, "workspaceDir is required for tools"});
  }
  {
    RunConfig c = base();
    // The path is never created, and validation must not create it either; it has to report the
    // directory as not found.
    c.workspace_dir = dir.Path("missing").string();
    cases.push_back({"missing workspace", c, "workspace directory not found"});
  }
  {
    RunConfig c = base();
    c.timeout_seconds = -1;
    cases.push_back({"negative timeout", c, "timeoutSeconds must be >= 0"});
  }
  {
    RunConfig c = base();
    // The reserve limits apply only with a compaction bit set. Here 10 is below kMinReserveTokens
    // (1024) and is refused; the same 10 passes at the end of this test, where no bit is set.
    c.compaction_policy.bits = kCompactPostTurn;
    c.reserve_tokens = 10;
    cases.push_back({"small reserve with compaction", c, "reserveTokens must be >= minReserveTokens"});
  }
  {
    RunConfig c = base();
    c.compaction_policy.bits = kCompactPostTurn;
    c.context_window = 16000;  // the default reserve of 16384 does not fit
    cases.push_back({"reserve above the window", c, "reserveTokens must be < contextWindow"});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Validation writes the resolved workspace back into the config, hence the pointer and the
    // non-const loop variable.
    Status st = ValidateRunConfig(&c.config);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrInvalidRunConfig));
    EXPECT_THAT(st.error().message(), ::testing::StartsWith("embed: invalid RunConfig\n"));
    EXPECT_THAT(st.error().message(), HasSubstr(c.want));
  }
  // The same small reserve is fine without compaction, and the workspace
  // becomes absolute.
  RunConfig ok = base();
  ok.reserve_tokens = 10;
  // A negative turn count is another value that is refused only while compaction is on.
  ok.keep_last_n_turns = -1;
  // The trailing "/." has to disappear in the resolved path. The comparison below relies on the
  // temporary directory's own path already being in resolved form.
  ok.workspace_dir = dir.path().string() + "/.";
  EXPECT_THAT(ValidateRunConfig(&ok), IsOk());
  EXPECT_EQ(ok.workspace_dir, dir.path().string());
}

// Covers the order of choice: an explicit id wins over the file, then the base name without its
// extension, then a generated id. For "/x/.jsonl" nothing is left once the extension is removed,
// so the id is generated; std::filesystem's stem() would keep ".jsonl" whole for such a name and
// would not meet this expectation.
TEST(ResolveSessionIDTest, FromTheFileNameOrEphemeral) {
  EXPECT_EQ(ResolveSessionID("given", "/x/conv.jsonl"), "given");
  EXPECT_EQ(ResolveSessionID("", "/x/conv.jsonl"), "conv");
  EXPECT_THAT(ResolveSessionID("", "/x/.jsonl"), ::testing::StartsWith("ephemeral-"));
  EXPECT_THAT(TempSessionPath(), ::testing::EndsWith(".jsonl"));
}

// Six inputs give four lines. The text blocks of a user message are joined into one line, while an
// assistant message gives one line per non-empty block, in block order.
TEST(MessagesToTranscriptLinesTest, LinesByRoleAndBlock) {
  session::Message user{.role = "user", .content = R"([{"type":"text","text":"Hi "},{"type":"text","text":"there"}])"};
  // Text that stands beside a tool result in a user message yields no line; only the result does,
  // under the role "tool" rather than the message's own "user".
  session::Message results{
      .role = "user",
      .content = R"([{"type":"text","text":"ignored"},{"type":"tool_result","tool_use_id":"c1","name":"read","result":"body","is_error":true}])"};
  // The empty text block yields no line. The call comes before "ok" and must stay before it in the
  // transcript.
  session::Message assistant{
      .role = "assistant",
      .content = R"([{"type":"text","text":""},{"type":"tool_use","tool_use_id":"c2","name":"write","args":{"path":"a"}},{"type":"text","text":"ok"}])"};
  // Content that does not parse is skipped without an error, and so are the null pointer and the
  // system message passed below; one bad message does not cost the others their lines.
  session::Message broken{.role = "user", .content = "not json"};
  session::Message system{.role = "system", .content = R"([{"type":"text","text":"x"}])"};

  const std::vector<TranscriptLine> lines =
      MessagesToTranscriptLines({&user, nullptr, &results, &assistant, &broken, &system});
  EXPECT_THAT(lines,
              ElementsAre(TranscriptLine{.kind = "user_message", .role = "user", .content = "Hi there"},
                          TranscriptLine{.kind = "tool_result", .role = "tool", .content = "body",
                                         .tool_call_id = "c1", .tool_name = "read", .is_error = true},
                          TranscriptLine{.kind = "tool_call", .role = "assistant", .content = R"({"path":"a"})",
                                         .tool_call_id = "c2", .tool_name = "write"},
                          TranscriptLine{.kind = "assistant_text", .role = "assistant", .content = "ok"}));
}

// Each hook gets the system prompt as the hooks before it left it. A hook that sets no prompt
// keeps the current one, and the messages of both hooks end up in the single combined result.
TEST(ComposeBeforeRunHooksTest, LaterHooksSeeEarlierPromptsAndMessagesAccumulate) {
  std::string seen;
  BeforeRun first = [](const Context&, std::string_view, std::string_view, int) -> Result<std::optional<BeforeRunResult>> {
    return std::optional(BeforeRunResult{.system_prompt = "from first",
                                         .prepend_messages = {llm::NewTextMessage("user", "memo")}});
  };
  BeforeRun second = [&](const Context&, std::string_view, std::string_view prompt,
                         int) -> Result<std::optional<BeforeRunResult>> {
    // Copied into a string because the view need not stay valid after the hook returns.
    seen = std::string(prompt);
    return std::optional(BeforeRunResult{.append_messages = {llm::NewTextMessage("user", "tail")}});
  };
  // The chain starts with the system prompt "base". The first hook replaces it, so the second must
  // see "from first", and that value also survives the second hook, which returns only a message
  // to append.
  Result<std::optional<BeforeRunResult>> r =
      SafeBeforeRun(ComposeBeforeRunHooks({first, second}), Context::Background(), "p", "base", 0);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(seen, "from first");
  EXPECT_EQ((*r)->system_prompt, "from first");
  EXPECT_EQ((*r)->prepend_messages.size(), 1u);
  EXPECT_EQ((*r)->append_messages.size(), 1u);

  // An exception thrown by a hook must not leave SafeBeforeRun; it comes back as an ordinary error
  // carrying the exception's text.
  BeforeRun crashing = [](const Context&, std::string_view, std::string_view, int)
      -> Result<std::optional<BeforeRunResult>> { throw std::runtime_error("boom"); };
  Result<std::optional<BeforeRunResult>> crashed = SafeBeforeRun(crashing, Context::Background(), "p", "s", 0);
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().message(), "BeforeRun panic: boom");
}

class RegistryLayersTest : public ::testing::Test {
 protected:
  // The smallest spec, with a workspace and nothing else, so it resolves to the built-in tools.
  // Each test adds the layers it needs on top.
  RegistrySpec Spec() { return RegistrySpec{.workspace_dir = dir_.path().string()}; }
  ostrel::testing::TempDir dir_;
};

TEST_F(RegistryLayersTest, BuiltinsWinAndCustomToolsRunThroughTheGuard) {
  RegistrySpec spec = Spec();
  // Three custom tools, of which one survives: "read" collides with a built-in and is dropped
  // without an error, and the nameless one is skipped. Only "boom" is added, after the built-ins,
  // which is why it is expected last.
  spec.custom_tools = {{.name = "read", .description = "shadow"}, {.name = "boom", .description = "crashes"},
                       {.name = "", .description = "skipped"}};
  spec.custom_tool_executor = [](const Context&, std::string_view, std::string_view name,
                                 std::string_view) -> agent::ToolOutcome {
    // The guard around the executor has to catch this. The model then sees a tool result marked as
    // an error, and the run can go on.
    if (name == "boom") throw std::runtime_error("kaput");
    return {};
  };
  Result<std::shared_ptr<agent::ToolRegistry>> r = ResolveRegistry(spec);
  ASSERT_TRUE(r) << r.error().message();
  const std::vector<std::string> names = Names((*r)->Definitions());
  EXPECT_EQ(std::count(names.begin(), names.end(), "read"), 1);
  EXPECT_EQ(names.back(), "boom");
  EXPECT_EQ(std::count(names.begin(), names.end(), "create_agent_tool"), 0);

  agent::ToolOutcome crashed = (*r)->Execute(Context::Background(), "c1", "boom", "{}");
  ASSERT_TRUE(crashed.result);
  EXPECT_TRUE(crashed.result->error);
  EXPECT_EQ(crashed.result->output, "panic in custom tool boom: kaput");
}

// Three separate rules of ResolveRegistry: what a custom tool answers without an executor, what
// happens to a name given twice, and which registries may be extended.
TEST_F(RegistryLayersTest, StubsDuplicatesAndAgentCreatedTools) {
  RegistrySpec stub = Spec();
  stub.custom_tools = {{.name = "mine", .description = "d"}};
  Result<std::shared_ptr<agent::ToolRegistry>> r = ResolveRegistry(stub);
  ASSERT_TRUE(r);
  agent::ToolOutcome out = (*r)->Execute(Context::Background(), "c", "mine", "{}");
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->output, kCustomToolStubOutput);

  RegistrySpec dup = Spec();
  // Two custom tools of the same name are a configuration error, unlike a clash with a built-in,
  // which is dropped quietly. The registry's sentinel must remain detectable with Is behind the
  // added prefix.
  dup.custom_tools = {{.name = "twice", .description = "d"}, {.name = "twice", .description = "d"}};
  Result<std::shared_ptr<agent::ToolRegistry>> failed = ResolveRegistry(dup);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("embed: register custom tool \"twice\": "));
  EXPECT_TRUE(Is(failed.error(), tools::kErrDuplicateToolName));

  // A host tool set gets create_agent_tool behind its own tools only when
  // allowed; a ready registry never does.
  auto host = std::make_shared<agent::testing::FuncRegistry>();
  RegistrySpec hosted = Spec();
  hosted.tools_from_host = HostToolSet{.registry = host};
  hosted.allow_agent_created_tools = true;
  Result<std::shared_ptr<agent::ToolRegistry>> with = ResolveRegistry(hosted);
  ASSERT_TRUE(with);
  EXPECT_THAT(Names((*with)->Definitions()), ::testing::Contains("create_agent_tool"));
  RegistrySpec ready = Spec();
  // A ready registry takes precedence over the permission set on the next line. Comparing the raw
  // pointers shows that it is handed back itself, with no wrapper around it.
  ready.tool_registry = host;
  ready.allow_agent_created_tools = true;
  Result<std::shared_ptr<agent::ToolRegistry>> same = ResolveRegistry(ready);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->get(), host.get());
}

// The wrapper turns both a veto and an inner failure into results with no separate error, so the
// loop treats them as answers the model can read.
TEST(HookRegistryTest, VetoSkipsTheToolAndInnerErrorsBecomeResults) {
  auto inner = std::make_shared<agent::testing::FuncRegistry>(
      [](std::string_view, std::string_view name, std::string_view) -> agent::ToolOutcome {
        // Returns a result and an error together on purpose: the error must win, so "dropped" may
        // not show up in the outcome.
        return {.result = llm::tools::ToolResult{.output = "dropped"}, .error = Error("inner failed: " + std::string(name))};
      });
  std::vector<std::string> observed;
  Hooks hooks;
  hooks.on_tool_call = [](std::string_view name, std::string_view) -> Status {
    if (name == "vetoed") return Fail("not allowed");
    return OkStatus();
  };
  // Sees only tools that were really executed. The vetoed call returns before the inner registry
  // is reached, so `observed` holds "other" alone and the inner registry counts a single call.
  hooks.on_tool_result = [&](std::string_view name, const llm::tools::ToolResult&) { observed.emplace_back(name); };
  HookRegistry registry(inner, hooks);

  agent::ToolOutcome vetoed = registry.Execute(Context::Background(), "c1", "vetoed", "{}");
  ASSERT_TRUE(vetoed.result);
  EXPECT_EQ(vetoed.result->output, "not allowed");
  EXPECT_TRUE(vetoed.result->error);
  agent::ToolOutcome failed = registry.Execute(Context::Background(), "c2", "other", "{}");
  // The inner error has moved into the result's output, and the outcome's own error is empty.
  EXPECT_FALSE(failed.error);
  ASSERT_TRUE(failed.result);
  EXPECT_EQ(failed.result->output, "inner failed: other");
  EXPECT_TRUE(inner->calls().size() == 1);
  EXPECT_THAT(observed, ElementsAre("other"));
}

// A session store that fails every save.
class FailingSaveStore final : public agent::SessionStore {
 public:
  explicit FailingSaveStore(std::shared_ptr<agent::SessionStore> inner) : inner_(std::move(inner)) {}
  // Append and Load pass through, so the user's message stored at the run's start still reaches
  // the file; only the later save of the run's additions is refused.
  Status Append(const Context& ctx, std::string_view id, const std::vector<session::Message>& m) override {
    return inner_->Append(ctx, id, m);
  }
  Result<session::Session> Load(const Context& ctx, std::string_view id) override { return inner_->Load(ctx, id); }
  // Surfaces as "embed: save session: disk full" when the run succeeded otherwise, and is not
  // reported when the run already has an error of its own.
  Status Save(const Context&, std::string_view, const session::Session&) override { return Fail("disk full"); }

 private:
  std::shared_ptr<agent::SessionStore> inner_;
};

class RunAgentTest : public ::testing::Test {
 protected:
  // A configuration for a run without network access or built-in tools: tool_registry is used
  // unchanged, so the model can reach only tools_. The file name "conv.jsonl" gives the session id
  // "conv", as no id is set.
  RunConfig Config() {
    RunConfig c;
    c.run_id = "run-1";
    c.llm_provider = provider_;
    c.model = "scripted";
    c.workspace_dir = dir_.path().string();
    c.session_file = dir_.Path("conv.jsonl").string();
    c.system_prompt = "You test.";
    c.tool_registry = tools_;
    return c;
  }
  // Reads the file through a fresh store, so tests see what was written and not what the run held
  // in memory. Call it only after the run has ended. A failed load is recorded as a test failure
  // and gives an empty list.
  std::vector<session::Message> Saved() {
    Result<session::Session> s = agent::NewJSONLStore()->Load(Context::Background(), dir_.Path("conv.jsonl").string());
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->LinearHistory() : std::vector<session::Message>{};
  }

  ostrel::testing::TempDir dir_;
  // Shared by all runs of one test: replies left in the queue go to the next run, and the request
  // count keeps growing across runs.
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  // Answers whatever tool name it is asked for, so "probe" needs no definition.
  std::shared_ptr<agent::testing::FuncRegistry> tools_ = std::make_shared<agent::testing::FuncRegistry>(
      [](std::string_view, std::string_view, std::string_view) -> agent::ToolOutcome {
        return {.result = llm::tools::ToolResult{.output = "tool ran"}};
      });
};

TEST_F(RunAgentTest, SuccessfulRunFillsTheResultAndSavesTheConversation) {
  // The tool call makes the loop ask the model again, so this run needs two replies. It leaves
  // four messages: question, call, result and answer.
  provider_->Enqueue(ToolReply({{.id = "c1", .name = "probe", .args = "{}"}}));
  provider_->Enqueue(TextReply("All done", {.input_tokens = 20, .output_tokens = 4}));
  std::vector<TranscriptLine> lines;
  // Empty until on_run_end is called, so a hook that never fired can be told from one that
  // reported failure.
  std::optional<bool> success;
  auto hooks = std::make_shared<Hooks>();
  hooks->on_transcript_lines = [&](const std::vector<TranscriptLine>& l) { lines = l; };
  hooks->on_run_end = [&](bool ok, int64_t, const std::optional<Error>&) { success = ok; };
  RunConfig c = Config();
  c.hooks = hooks;

  Result<RunStart> run = RunAgentWithHandle(Context::Background(), "Go", {}, c);
  ASSERT_TRUE(run) << run.error().message();
  std::shared_ptr<RunResult> result = Finish(*run);
  EXPECT_FALSE(result->err);
  EXPECT_EQ(result->final_text, "All done");
  EXPECT_EQ(result->run_id, "run-1");
  EXPECT_EQ(result->session_id, "conv");
  EXPECT_THAT(result->tools_used, ElementsAre("probe"));
  EXPECT_EQ(result->cumulative_usage.input_tokens, 20);
  EXPECT_EQ(success, true);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].kind, kLineUserMessage);
  EXPECT_EQ(lines[3].content, "All done");
  EXPECT_EQ(Saved().size(), 4u);
}

TEST_F(RunAgentTest, FailedRunStillSavesWhatItAdded) {
  provider_->Enqueue(ToolReply({{.id = "c1", .name = "probe", .args = "{}"}}));
  // The second model call fails after the tool has run, so there is already work worth saving when
  // the run ends.
  provider_->Enqueue(agent::testing::ErrorReply(Error(llm::kErrInvalidRequest)));
  Result<RunStart> run = RunAgentWithHandle(Context::Background(), "Go", {}, Config());
  ASSERT_TRUE(run) << run.error().message();
  std::shared_ptr<RunResult> result = Finish(*run);
  ASSERT_TRUE(result->err);
  EXPECT_TRUE(Is(*result->err, llm::kErrInvalidRequest));
  const std::vector<session::Message> saved = Saved();
  ASSERT_EQ(saved.size(), 3u);  // the message, the call and its result
  EXPECT_THAT(saved[2].content, HasSubstr("tool ran"));
}

TEST_F(RunAgentTest, SaveFailureOfAFailedRunKeepsTheRunsError) {
  provider_->Enqueue(agent::testing::ErrorReply(Error(llm::kErrInvalidRequest)));
  RunConfig c = Config();
  // Both runs below share this store. It refuses the final save but still loads the conversation,
  // so both runs start normally.
  c.session_store = std::make_shared<FailingSaveStore>(std::shared_ptr<agent::SessionStore>(agent::NewJSONLStore()));
  Result<RunStart> run = RunAgentWithHandle(Context::Background(), "Go", {}, c);
  ASSERT_TRUE(run);
  std::shared_ptr<RunResult> failed = Finish(*run);
  ASSERT_TRUE(failed->err);
  EXPECT_TRUE(Is(*failed->err, llm::kErrInvalidRequest));

  // A successful run reports the failed save.
  provider_->Enqueue(TextReply("fine"));
  Result<RunStart> ok = RunAgentWithHandle(Context::Background(), "Go", {}, c);
  ASSERT_TRUE(ok);
  std::shared_ptr<RunResult> saved = Finish(*ok);
  ASSERT_TRUE(saved->err);
  EXPECT_EQ(saved->err->message(), "embed: save session: disk full");
}

// With the last save left to the host, a successful run makes none and
// hands it over; a failed run still saves what it added itself.
TEST_F(RunAgentTest, ALastSaveLeftToTheHostIsHandedOverNotMade) {
  RunConfig c = Config();
  c.session_store = std::make_shared<FailingSaveStore>(std::shared_ptr<agent::SessionStore>(agent::NewJSONLStore()));
  c.defer_last_save = true;
  provider_->Enqueue(TextReply("fine"));
  // An empty `deliver` is accepted; the events then go nowhere, and the result is still filled.
  Result<std::shared_ptr<RunResult>> ok = RunAgent(Context::Background(), "Go", {}, c, nullptr);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_FALSE((*ok)->err);  // no save was tried
  ASSERT_TRUE((*ok)->unsaved.has_value());
  session::SessionChange& unsaved = *(*ok)->unsaved;
  // The key is the store's identifier, which the host needs to write the change to the right
  // conversation.
  EXPECT_EQ(unsaved.key, c.session_file);
  // The user's message was stored as the run began: the base holds it.
  ASSERT_EQ(unsaved.base.messages.size(), 1u);
  EXPECT_THAT(unsaved.base.messages[0].content, HasSubstr("Go"));
  // The base holds one message and the session two, so the answer is exactly what the host still
  // has to store.
  const std::vector<session::Message> history = unsaved.session.LinearHistory();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_THAT(history[1].content, HasSubstr("fine"));

  // From here the store can save, because a failed run makes its last save itself even with
  // defer_last_save set.
  c.session_store = std::shared_ptr<agent::SessionStore>(agent::NewJSONLStore());
  provider_->Enqueue(ToolReply({{.id = "c1", .name = "probe", .args = "{}"}}));
  provider_->Enqueue(agent::testing::ErrorReply(Error(llm::kErrInvalidRequest)));
  Result<std::shared_ptr<RunResult>> failed = RunAgent(Context::Background(), "Go", {}, c, nullptr);
  ASSERT_TRUE(failed);
  ASSERT_TRUE((*failed)->err);
  EXPECT_FALSE((*failed)->unsaved.has_value());
  // The first run's question (its answer was the host's to store), then the
  // second run's question, call and result.
  EXPECT_EQ(Saved().size(), 4u);
}

TEST_F(RunAgentTest, CancelledRunIsSavedUnderItsOwnContext) {
  agent::testing::ScriptedReply stalled = TextReply("never");
  // Keeps the run inside its second model call until the context is cancelled, so the cancellation
  // always meets a run in progress.
  stalled.stall = true;
  provider_->Enqueue(ToolReply({{.id = "c1", .name = "probe", .args = "{}"}}));
  provider_->Enqueue(stalled);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<RunStart> run = RunAgentWithHandle(ctx, "Go", {}, Config());
  ASSERT_TRUE(run);
  // The second request is sent only after the tool has answered. Cancelling before that could
  // leave fewer than three messages to save.
  ASSERT_TRUE(provider_->WaitForRequests(2));
  cancel();
  std::shared_ptr<RunResult> result = Finish(*run);
  ASSERT_TRUE(result->err);
  // The run's context has already ended at this point, so the save must use one of its own,
  // bounded by detached_save_timeout.
  EXPECT_EQ(Saved().size(), 3u);
}

TEST_F(RunAgentTest, FailedBudgetCheckIsTheRunsError) {
  provider_->Enqueue(TextReply("one"));
  auto hooks = std::make_shared<Hooks>();
  // The model's reply itself succeeds; the refusal alone turns the run into a failed one, and its
  // text is passed on without a prefix.
  hooks->on_budget_check = [](const llm::TokenUsage&) -> Status { return Fail("over budget"); };
  RunConfig c = Config();
  c.hooks = hooks;
  Result<RunStart> run = RunAgentWithHandle(Context::Background(), "Go", {}, c);
  ASSERT_TRUE(run);
  std::shared_ptr<RunResult> result = Finish(*run);
  ASSERT_TRUE(result->err);
  EXPECT_EQ(result->err->message(), "over budget");
}

// The answer is the loop's own, not whatever reached a full event queue: a
// reply of many deltas while the relay's hook is held fills the queue and
// drops the turn's end event, and the result still holds the text, the tool
// and the usage.
TEST_F(RunAgentTest, ResultDoesNotDependOnTheEventQueue) {
  provider_->Enqueue(ToolReply({{.id = "c1", .name = "probe", .args = "{}"}}));
  agent::testing::ScriptedReply chatty = TextReply("All done", {.input_tokens = 20, .output_tokens = 4});
  // Puts 3 * 100 = 300 deltas before the reply's own events, three times what the event queue can
  // hold.
  chatty.events.insert(chatty.events.begin(), 3 * kEventQueueSize, llm::StreamEvent{.type = "text_delta", .delta = "."});
  provider_->Enqueue(chatty);
  std::promise<void> ended;
  // A shared_future can be copied into the hook and waited on for each delta; a plain future
  // cannot be copied, so the lambda would not fit a std::function.
  std::shared_future<void> run_ended = ended.get_future().share();
  auto hooks = std::make_shared<Hooks>();
  // Holds the relay at the first delta until the run is over, so the event queue fills while
  // nobody empties it.
  hooks->on_text_delta = [run_ended](std::string_view) { run_ended.wait(); };
  // Must be called from outside the relay, which is blocked until this line runs; otherwise the
  // test would deadlock. A promise can be set only once, so it serves a single run.
  hooks->on_run_end = [&](bool, int64_t, const std::optional<Error>&) { ended.set_value(); };
  RunConfig c = Config();
  c.hooks = hooks;

  Result<RunStart> run = RunAgentWithHandle(Context::Background(), "Go", {}, c);
  ASSERT_TRUE(run) << run.error().message();
  std::shared_ptr<RunResult> result = Finish(*run);
  EXPECT_FALSE(result->err);
  EXPECT_EQ(result->final_text, "All done");
  EXPECT_THAT(result->tools_used, ElementsAre("probe"));
  EXPECT_EQ(result->cumulative_usage.input_tokens, 20);
}

// A conversation of short messages reaches the model's request limit long
// before its token threshold; it is compacted first, so the run answers.
TEST_F(RunAgentTest, AConversationAtTheMessageLimitIsCompactedAndAnswers) {
  session::Session long_one;
  // Adds 250 pairs, or 500 messages, which is kMaxValidatedMessages exactly. The new question "Go"
  // makes 501.
  for (int i = 0; i < kMaxValidatedMessages / 2; ++i) {
    session::AddUser(long_one, "q" + std::to_string(i), {});
    session::AddAssistant(long_one, llm::Response{.content = {{.type = "text", .text = "a"}}});
  }
  ASSERT_THAT(agent::NewJSONLStore()->Save(Context::Background(), dir_.Path("conv.jsonl").string(), long_one), IsOk());
  // The order matters: no separate compaction provider is set, so the summary call takes its reply
  // from the same queue, ahead of the run's own call.
  provider_->Enqueue(TextReply("SUMMARY"));
  provider_->Enqueue(TextReply("answered"));
  RunConfig c = Config();
  c.compaction_policy = {kCompactPreRun | kCompactPostTurn | kCompactOnOverflow};

  Result<RunStart> run = RunAgentWithHandle(Context::Background(), "Go", {}, c);
  ASSERT_TRUE(run) << run.error().message();
  std::shared_ptr<RunResult> result = Finish(*run);
  ASSERT_FALSE(result->err) << result->err->message();
  EXPECT_EQ(result->final_text, "answered");
  // Only an upper bound, since how many recent messages stay beside the summary depends on the
  // compaction settings. Without compaction more than 500 would be left.
  EXPECT_LT(Saved().size(), 20u);
}

TEST_F(RunAgentTest, StartupFailuresReturnErrors) {
  RunConfig c = Config();
  // A hook that fails before the run starts is returned by the start call itself, not recorded in
  // a result, and the provider is never asked.
  c.before_run_hooks = {[](const Context&, std::string_view, std::string_view,
                           int) -> Result<std::optional<BeforeRunResult>> { return Fail("no memory"); }};
  Result<RunStart> run = RunAgentWithHandle(Context::Background(), "Go", {}, c);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "BeforeRun hook: no memory");
  EXPECT_TRUE(provider_->requests().empty());
}

// The kind of each event, in order, for comparing event sequences.
std::vector<size_t> Kinds(const std::vector<EventEnvelope>& envelopes) {
  std::vector<size_t> kinds;
  // The index says which alternative the event variant holds. Two events of the same kind compare
  // equal here even when their contents differ.
  for (const EventEnvelope& e : envelopes) kinds.push_back(e.event.index());
  return kinds;
}

// RunAgent is the run of RunAgentWithHandle on the caller's thread: the same
// envelopes in the same order (the handle's queue is large enough here), every
// one and every hook call on the caller's thread, the same result and the
// same saved conversation.
TEST_F(RunAgentTest, RunAgentDeliversTheHandlesEventsOnTheCallersThread) {
  // Queues the same two replies for each run, because a run uses up what it is given.
  auto script = [&] {
    provider_->Enqueue(ToolReply({{.id = "c1", .name = "probe", .args = "{}"}}));
    provider_->Enqueue(TextReply("All done", {.input_tokens = 20, .output_tokens = 4}));
  };
  script();
  Result<RunStart> started = RunAgentWithHandle(Context::Background(), "Go", {}, Config());
  ASSERT_TRUE(started) << started.error().message();
  std::vector<EventEnvelope> queued;
  while (Result<EventEnvelope> e = started->output->Recv(Context::Background())) queued.push_back(std::move(*e));
  // Draining by hand takes the place of Finish, since the envelopes are needed; the handle must
  // still go before the result is read.
  started->handle.reset();
  ASSERT_FALSE(started->result->err);
  const size_t saved_by_handle = Saved().size();

  // Starts the second run from an empty conversation. Otherwise it would continue the first one
  // and the file would hold eight messages instead of four, breaking the final comparison.
  std::filesystem::remove(dir_.Path("conv.jsonl"));
  script();
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<EventEnvelope> delivered;
  // Set with |= by the hook and by `deliver`, so one call on a foreign thread is enough and later
  // calls cannot clear it.
  bool elsewhere = false;
  std::vector<TranscriptLine> lines;
  auto hooks = std::make_shared<Hooks>();
  hooks->on_text_delta = [&](std::string_view) { elsewhere |= std::this_thread::get_id() != caller; };
  hooks->on_transcript_lines = [&](const std::vector<TranscriptLine>& l) { lines = l; };
  RunConfig c = Config();
  c.hooks = hooks;
  Result<std::shared_ptr<RunResult>> ran = RunAgent(Context::Background(), "Go", {}, c, [&](EventEnvelope e) {
    elsewhere |= std::this_thread::get_id() != caller;
    delivered.push_back(std::move(e));
  });
  ASSERT_TRUE(ran) << ran.error().message();
  const RunResult& result = **ran;
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(Kinds(delivered), Kinds(queued));
  ASSERT_FALSE(delivered.empty());
  EXPECT_TRUE(std::holds_alternative<agent::EventTurnStart>(delivered.front().event));
  EXPECT_TRUE(std::holds_alternative<agent::EventTurnEnd>(delivered.back().event));
  for (const EventEnvelope& e : delivered) EXPECT_EQ(e.run_id, "run-1");
  EXPECT_FALSE(result.err);
  EXPECT_EQ(result.final_text, "All done");
  EXPECT_THAT(result.tools_used, ElementsAre("probe"));
  EXPECT_EQ(result.cumulative_usage.input_tokens, 20);
  EXPECT_EQ(lines.size(), 4u);
  EXPECT_EQ(Saved().size(), saved_by_handle);
}

// Without a queue between the run and the host nothing is dropped: every
// delta of a reply far longer than the queues reaches `deliver`.
TEST_F(RunAgentTest, RunAgentDropsNoEvent) {
  agent::testing::ScriptedReply chatty = TextReply("done");
  chatty.events.insert(chatty.events.begin(), 3 * kEventQueueSize, llm::StreamEvent{.type = "text_delta", .delta = "."});
  provider_->Enqueue(chatty);
  // A plain counter is enough, because `deliver` runs on this thread and has finished by the time
  // RunAgent returns.
  size_t deltas = 0;
  Result<std::shared_ptr<RunResult>> ran = RunAgent(Context::Background(), "Go", {}, Config(), [&](EventEnvelope e) {
    deltas += std::holds_alternative<agent::EventTextDelta>(e.event);
  });
  ASSERT_TRUE(ran);
  EXPECT_FALSE((*ran)->err);
  EXPECT_EQ(deltas, 3 * kEventQueueSize + 1);  // the "done" text is a delta too
}

// The run's failures are RunAgent's as they are the handle's: a failed budget
// check, a cancelled context (the run saved under a context of its own), and
// a start-up failure before any model call.
TEST_F(RunAgentTest, RunAgentFailures) {
  {
    provider_->Enqueue(TextReply("one"));
    auto hooks = std::make_shared<Hooks>();
    hooks->on_budget_check = [](const llm::TokenUsage&) -> Status { return Fail("over budget"); };
    RunConfig c = Config();
    c.hooks = hooks;
    Result<std::shared_ptr<RunResult>> ran = RunAgent(Context::Background(), "Go", {}, c, nullptr);
    ASSERT_TRUE(ran);
    ASSERT_TRUE((*ran)->err);
    EXPECT_EQ((*ran)->err->message(), "over budget");
  }
  {
    // Removes the conversation left by the budget case, so the three messages counted below belong
    // to this run alone.
    std::filesystem::remove(dir_.Path("conv.jsonl"));
    agent::testing::ScriptedReply stalled = TextReply("never");
    stalled.stall = true;
    provider_->Enqueue(ToolReply({{.id = "c1", .name = "probe", .args = "{}"}}));
    provider_->Enqueue(stalled);
    auto cancellable = WithCancel(Context::Background());
    const Context ctx = cancellable.first;
    // Declared before the thread that captures it by reference. Locals are destroyed in reverse
    // order, so the jthread is joined while `cancel` still exists.
    CancelFunc cancel = std::move(cancellable.second);
    // RunAgent blocks its caller until the run has ended, so the cancellation has to come from
    // another thread.
    std::jthread canceller([&] {
      // The count covers the provider's whole life: one request from the budget case plus two from
      // this run make three.
      if (provider_->WaitForRequests(3)) cancel();  // the budget case above made one
    });
    Result<std::shared_ptr<RunResult>> ran = RunAgent(ctx, "Go", {}, Config(), nullptr);
    ASSERT_TRUE(ran);
    ASSERT_TRUE((*ran)->err);
    EXPECT_EQ(Saved().size(), 3u);
  }
  {
    RunConfig c = Config();
    c.before_run_hooks = {[](const Context&, std::string_view, std::string_view,
                             int) -> Result<std::optional<BeforeRunResult>> { return Fail("no memory"); }};
    // The provider has already served the earlier cases, so the check compares with this count
    // instead of expecting no requests at all.
    const size_t asked = provider_->requests().size();
    Result<std::shared_ptr<RunResult>> ran = RunAgent(Context::Background(), "Go", {}, c, nullptr);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), "BeforeRun hook: no memory");
    EXPECT_EQ(provider_->requests().size(), asked);
  }
}

}  // namespace
}  // namespace ostrel::coder::embed
