/*
 * Checks the relay, the compaction settings and the CoderRunner that uses them, with real buses,
 * queues and temporary directories but a scripted model. The relay tests queue envelopes, close
 * the queue and read back what a bus subscriber received. The runner tests build a CoderConfig,
 * run one task and look at the task's result, the requests the model got and what the hooks and
 * session stores saw. Several of them depend on threads: the session loads on a worker while early
 * hooks work on the run's thread, so their fakes wait on each other with bounded polling and fail
 * instead of hanging.
 */
#include "server/agent/coder/relay.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "coder/agent/scripted_provider_for_test.h"
#include "lib/session/content.h"
#include "server/agent/coder/coder_runner.h"
#include "server/events/event.h"
#include "server/gateway/loop/runctx/runctx.h"
#include "server/search/engine/capture_sink_test.h"
#include "testing/temp_dir.h"

namespace ostrel::agent::coder {
namespace {

namespace embed = ostrel::coder::embed;
namespace agentev = ostrel::coder::agent;
namespace runctx = gateway::loop::runctx;

// Relays `events` (all queued, then closed) and returns what the bus got.
std::vector<events::Event> Relay(std::vector<embed::EventEnvelope> envelopes, const Context& ctx = Context::Background()) {
  events::Bus bus;
  // Subscribed before anything is relayed, so that no event is missed, and to each type the relay
  // can publish, so that an unexpected one shows up in the result.
  std::optional<events::Subscription> sub =
      bus.Subscribe({events::kAgentTurnStart, events::kTextDelta, events::kToolStart, events::kToolEnd,
                     events::kAgentTurnEnd, events::kCompactionStart, events::kCompactionEnd});
  // Room for one more than is sent, so TrySend cannot fail for lack of space and an empty list
  // still gives a capacity above zero.
  embed::OutputQueue queue(envelopes.size() + 1);
  for (auto& e : envelopes) EXPECT_TRUE(queue.TrySend(std::move(e)));
  // The relay runs on this same thread and returns only when the queue is closed and empty, so
  // without this it would wait for ever.
  queue.Close();
  RelayEvents(ctx, "session-1", "task-run", &queue, &bus, log::Default());
  std::vector<events::Event> got;
  while (true) {
    // Does not block: the relay has returned, so whatever it published is already waiting, and the
    // first empty answer is the end.
    std::optional<events::Event> e = sub->TryReceive();
    if (!e) break;
    got.push_back(std::move(*e));
  }
  return got;
}

// Goes through the JSON form, so the tests also see which fields are left out when they are empty.
nlohmann::json Payload(const events::Event& e) { return events::ToJson(e)["payload"]; }

// Six envelopes cover a turn without a run ID, a tool call with its start and end, an end without
// a start or result, an error and a compaction that succeeded.
TEST(RelayEventsTest, MapsToolEventsAndCutsLongOutput) {
  // Longer than kToolEndOutputMax, so 904 bytes have to go.
  const std::string long_output(5000, 'o');
  std::vector<events::Event> got = Relay({
      {.run_id = "", .event = agentev::EventTurnStart{}},
      {.run_id = "r1", .event = agentev::EventToolStart{.tool_call_id = "c1", .name = "read", .args = "{}"}},
      {.run_id = "r1",
       .event = agentev::EventToolEnd{.tool_call_id = "c1",
                                      .name = "read",
                                      .result = llm::tools::ToolResult{.output = long_output}}},
      {.run_id = "r1", .event = agentev::EventToolEnd{.tool_call_id = "c9", .name = "write"}},
      {.run_id = "r1", .event = agentev::EventError{.err = Error("boom")}},
      {.run_id = "r1", .event = agentev::EventCompactionEnd{.reason = "post_turn", .tokens_before = 9}},
  });
  ASSERT_EQ(got.size(), 5u);  // the error is logged, not published
  EXPECT_EQ(got[0].type, events::kAgentTurnStart);
  EXPECT_EQ(got[0].run_id, "task-run");  // an empty run ID is the task's
  EXPECT_EQ(got[0].session_id, "session-1");
  EXPECT_EQ(got[1].type, events::kToolStart);
  const nlohmann::json end = Payload(got[2]);
  EXPECT_EQ(end["success"], true);
  EXPECT_EQ(end["output"], std::string(4096, 'o') + "... (truncated)");
  const nlohmann::json orphan = Payload(got[3]);
  EXPECT_EQ(orphan["success"], false);  // no result
  EXPECT_EQ(orphan["duration_ms"], 0);  // no start seen
  EXPECT_FALSE(orphan.contains("output"));
  // No `err` was set on the compaction, so the field is missing instead of empty.
  EXPECT_FALSE(Payload(got[4]).contains("error"));
}

TEST(RelayEventsTest, DrainsWithoutPublishingOnceTheRunEnded) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the relay starts, so each event is dropped; that Relay returns at all shows
  // the queue was still read to its end.
  cancel();
  EXPECT_TRUE(Relay({{.event = agentev::EventTurnStart{}}, {.event = agentev::EventTextDelta{.delta = "x"}}}, ctx)
                  .empty());
}

// Covers both ways out of ApplyToRunConfig: switched off, where even a given reserve has no
// effect, and on, where only the fields that were set replace the run's own.
TEST(CompactionConfigTest, AppliesOnlyWhenEnabled) {
  embed::RunConfig off;
  CompactionConfig{.enabled = false, .reserve_tokens = 4000}.ApplyToRunConfig(off);
  EXPECT_EQ(off.compaction_policy.bits, 0);
  EXPECT_EQ(off.reserve_tokens, 0);

  embed::RunConfig on;
  on.reserve_tokens = 2048;
  // `enabled` is left out, which counts as on.
  CompactionConfig{.keep_last_n_turns = 3, .model = "small"}.ApplyToRunConfig(on);
  EXPECT_EQ(on.compaction_policy.bits, embed::kCompactPreRun | embed::kCompactPostTurn | embed::kCompactOnOverflow);
  EXPECT_EQ(on.reserve_tokens, 2048);  // zero leaves the run's
  EXPECT_EQ(on.keep_last_n_turns, 3);
  EXPECT_EQ(on.compaction_model, "small");
  EXPECT_EQ(on.summarise_role, "user");
}

// Three things that need no model: the file a session key leads to, the JSON shape of a run's
// result and a task that cannot be run.
TEST(CoderRunnerTest, SessionFilesAndResults) {
  ostrel::testing::TempDir dir;
  CoderRunner runner(CoderConfig{.session_dir = dir.Path("sessions").string()}, nullptr, log::Default());
  const std::string path = runner.SessionFilePath("agent:default:web:default");
  // The same key has to give the same path, or a later run would not find its session again.
  EXPECT_EQ(path, runner.SessionFilePath("agent:default:web:default"));
  // The key's colons do not appear in the name, which is 32 hexadecimal digits whatever the key
  // holds.
  EXPECT_THAT(path, ::testing::MatchesRegex(dir.Path("sessions").string() + "/[0-9a-f]{32}\\.jsonl"));
  // Asking for the path has already made the directory, though no file was written.
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path("sessions")));

  embed::RunResult result;
  result.final_text = "new";
  result.run_id = "r1";
  result.cumulative_usage.input_tokens = 7;
  result.err = Error("failed");
  const nlohmann::json shown = gateway::domain::ToJson(
      ToRunOutput(result, std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + std::chrono::hours{9}));
  EXPECT_EQ(shown["outputText"], "new");
  // An empty array, not null or a missing field, when no tools were used.
  EXPECT_EQ(shown["toolsUsed"], nlohmann::json::array());
  EXPECT_EQ(shown["inputTokens"], 7);
  EXPECT_TRUE(shown["inputTokens"].is_number_integer());
  // A cost that is not known is left out; it is not shown as zero.
  EXPECT_FALSE(shown.contains("cost"));
  EXPECT_EQ(shown["error"], "failed");
  EXPECT_EQ(shown["completedAt"], "2025-03-14T09:00:00Z");

  gateway::domain::Task empty;
  // A task without a message or session key is refused, and it is left without a result.
  EXPECT_FALSE(runner.Run(Context::Background(), empty));
  EXPECT_TRUE(gateway::domain::ResultJson(empty).is_null());
}

// Every directory the runner makes for session files is the owner's alone,
// the parents it creates as well as the last one.
TEST(CoderRunnerTest, SessionDirectoriesAreTheOwnersAlone) {
  ostrel::testing::TempDir dir;
  CoderRunner runner(CoderConfig{.session_dir = dir.Path("a/b/c").string()}, nullptr, log::Default());
  // This call makes the directories, so it has to come before their permissions are read.
  EXPECT_THAT(runner.SessionFilePath("k"), ::testing::StartsWith(dir.Path("a/b/c").string() + "/"));
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(d);
    // The mask keeps the nine read, write and execute bits, so a set-group-ID or sticky bit taken
    // from the surroundings does not matter. What is left must be 0700.
    EXPECT_EQ(std::filesystem::status(dir.Path(d)).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }
}

// A configured workspace that is not there falls back to the working
// directory, with a warning that names it.
TEST(CoderRunnerTest, AMissingWorkspaceIsLoggedBeforeTheFallback) {
  auto sink = std::make_shared<search::engine::CaptureSink>();
  // Installed before the runner resolves the workspace, so that the warning lands in the captured
  // lines.
  log::SetSink(sink);
  ostrel::testing::TempDir dir;
  const std::string missing = dir.Path("gone").string();
  CoderRunner runner(CoderConfig{.workspace_dir = missing}, nullptr, log::Default());
  // The task is empty, so the only workspace to consider is the configured one, which was not
  // created.
  Result<std::string> workspace = runner.ResolveWorkspace(gateway::domain::Task{});
  ASSERT_TRUE(workspace);
  EXPECT_EQ(*workspace, std::filesystem::current_path().string());
  // ElementsAre asks for exactly one line. Only its start is compared, because the text after
  // "error=" comes from the system.
  EXPECT_THAT(sink->Lines(),
              ::testing::ElementsAre(::testing::StartsWith(
                  "coder workspace not found; using the server's working directory component=coder-runner "
                  "workspace_dir=" + missing + " working_directory=" + *workspace + " error=")));
}

// The transcript hooks are asked with the run's own context, so they can
// follow the sender's persona, and get the run's lines.
TEST(CoderRunnerTest, TranscriptHooksGetTheRunsContext) {
  ostrel::testing::TempDir dir;
  auto provider = std::make_shared<agentev::testing::ScriptedProvider>();
  provider->Enqueue(agentev::testing::TextReply("Noted."));
  // What the hook function could see at the moment it was asked, copied out because the context
  // belongs to the run.
  struct Asked {
    std::string access, session_id, session_key, run_id;
  };
  std::vector<Asked> asked;
  std::vector<std::string> kinds;
  CoderConfig config{.llm_provider = provider,
                     .provider_name = "openai",
                     .model = "m",
                     .workspace_dir = dir.Path("ws").string(),
                     .session_dir = dir.Path("sessions").string()};
  std::filesystem::create_directories(dir.Path("ws"));
  // The configured function is a factory: it is asked with the run's context, key and ID, and
  // returns the callback that then receives the transcript lines. The vectors it captures by
  // reference are declared before the runner and so outlive it.
  config.transcript_hook_fns.push_back(
      [&](const Context& run_ctx, const std::string& session_key, const std::string& run_id) {
        const persona::Context* sender = runctx::PersonaContextFromContext(run_ctx);
        // An empty access text would mean that the persona had not come through the context.
        asked.push_back({sender ? sender->capabilities.memory_access.String() : "",
                         runctx::SessionIDFromContext(run_ctx), session_key, run_id});
        return [&](const std::vector<embed::TranscriptLine>& lines) {
          for (const auto& line : lines) kinds.push_back(line.kind + ":" + line.content);
        };
      });
  // A hook that declines the run adds no callback and stops no other.
  config.transcript_hook_fns.push_back([](const Context&, const std::string&, const std::string&) {
    return std::function<void(const std::vector<embed::TranscriptLine>&)>();
  });
  CoderRunner runner(std::move(config), nullptr, log::Default());

  persona::Context sender;
  // A level set on purpose, so that the check below cannot pass on a default.
  sender.capabilities.memory_access = std::string(persona::kMemoryReadOnly);
  gateway::domain::Task task{.run_id = "r7"};
  task.message.body = "hello";
  task.message.session_key = "agent:default:web:s1";
  // The persona travels in the context alone; nothing in the task names it.
  ASSERT_TRUE(runner.Run(runctx::WithPersonaContext(Context::Background(), std::move(sender)), task))
      << gateway::domain::ResultJson(task).dump();

  // One run asks the factory once, however many lines follow.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].access, persona::kMemoryReadOnly);
  EXPECT_EQ(asked[0].session_id, "agent:default:web:s1");  // the run's values are set
  EXPECT_EQ(asked[0].session_key, "agent:default:web:s1");
  EXPECT_EQ(asked[0].run_id, "r7");
  // Contains, not an exact list, so other kinds of transcript line may stand beside these two.
  EXPECT_THAT(kinds, ::testing::Contains("user_message:hello"));
  EXPECT_THAT(kinds, ::testing::Contains("assistant_text:Noted."));
}

// A run publishes its events from the runner's thread as it goes, in the
// run's order and under the task's session and run: the turn, the tool call
// with its result, the answer's text and the turn's end.
TEST(CoderRunnerTest, PublishesTheRunsEventsInOrder) {
  ostrel::testing::TempDir dir;
  auto provider = std::make_shared<agentev::testing::ScriptedProvider>();
  // Two replies for one task: the first asks for a tool, and the second is given once the tool's
  // result has gone back to the model.
  provider->Enqueue(agentev::testing::ToolReply({{.id = "c1", .name = "read", .args = "{}"}}));
  provider->Enqueue(agentev::testing::TextReply("Read it."));
  std::filesystem::create_directories(dir.Path("ws"));
  CoderConfig config{.llm_provider = provider,
                     .provider_name = "openai",
                     .model = "m",
                     .workspace_dir = dir.Path("ws").string(),
                     .session_dir = dir.Path("sessions").string()};
  config.tool_registry = std::make_shared<agentev::testing::FuncRegistry>(
      [](std::string_view, std::string_view, std::string_view) -> agentev::ToolOutcome {
        return {.result = llm::tools::ToolResult{.output = "contents"}};
      });
  events::Bus bus;
  // Has to exist before the run, as the events are published while it goes on.
  std::optional<events::Subscription> sub =
      bus.Subscribe({events::kAgentTurnStart, events::kTextDelta, events::kToolStart, events::kToolEnd,
                     events::kAgentTurnEnd});
  CoderRunner runner(std::move(config), &bus, log::Default());
  gateway::domain::Task task{.run_id = "r9"};
  task.message.body = "read the file";
  task.message.session_key = "agent:default:web:s2";
  ASSERT_TRUE(runner.Run(Context::Background(), task)) << gateway::domain::ResultJson(task).dump();

  std::vector<std::string> seen;
  // Run has returned and publishing happened on this thread, so the events are all waiting and no
  // sleep is needed.
  while (std::optional<events::Event> e = sub->TryReceive()) {
    EXPECT_EQ(e->session_id, "agent:default:web:s2");
    EXPECT_EQ(e->run_id, "r9");
    // Each event becomes its type, with the text or tool output added where there is one, so a
    // single list checks both order and content.
    std::string entry(e->type.value());
    if (e->type == events::kTextDelta) entry += ":" + Payload(*e)["delta"].get<std::string>();
    if (e->type == events::kToolEnd) entry += ":" + Payload(*e)["output"].get<std::string>();
    seen.push_back(std::move(entry));
  }
  // There is one turn start and one turn end although the model was called twice: the tool call
  // and the answer after it belong to the same turn.
  EXPECT_THAT(seen, ::testing::ElementsAre(std::string(events::kAgentTurnStart.value()),
                                           std::string(events::kToolStart.value()),
                                           std::string(events::kToolEnd.value()) + ":contents",
                                           std::string(events::kTextDelta.value()) + ":Read it.",
                                           std::string(events::kAgentTurnEnd.value())));
  EXPECT_EQ(task.OutputText(), "Read it.");
}

// A session store whose load waits a while for `ready`, and tells when it
// began; `fail` makes the load fail.
class WaitingStore final : public agentev::SessionStore {
 public:
  explicit WaitingStore(std::function<bool()> ready, bool fail = false) : ready_(std::move(ready)), fail_(fail) {}
  Status Append(const Context&, std::string_view, const std::vector<session::Message>&) override { return OkStatus(); }
  // Runs on the runner's worker thread, while `ready` usually looks at something the run's thread
  // sets.
  Result<session::Session> Load(const Context&, std::string_view) override {
    // Told before the wait. The hook waits for this flag as the load waits for the hook, so
    // setting it afterwards would leave both sides waiting until their limits.
    began.store(true);
    // Gives up after 2000 rounds of at least a millisecond, so a run that does things one after
    // the other fails the checks instead of hanging.
    for (int i = 0; i < 2000 && !ready_(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    saw_ready = ready_();
    // Fails only after the wait, so that the early hook has already begun when the error comes
    // back.
    if (fail_) return Fail("store down");
    return session::Session{};
  }
  Status Save(const Context&, std::string_view, const session::Session&) override { return OkStatus(); }

  std::atomic<bool> began{false};
  // A plain bool will do, unlike `began`: it is read only after the run has returned, whereas
  // `began` is polled while the load is at work.
  bool saw_ready = false;

 private:
  std::function<bool()> ready_;
  bool fail_;
};

// An early before-run hook (memory recall) works while the session loads:
// each waits for the other to have begun, which a hook called after the load
// could not. The hook runs on the run's own thread, the load on another.
// Its messages reach the model; it sees the run's context and prompt. When
// the run fails before it would call the hook, the hook's work has still
// ended by the time the run returns.
TEST(CoderRunnerTest, EarlyBeforeRunHooksWorkBesideTheSessionsLoad) {
  // Once with a load that works and once with one that fails, since the hook has to finish in both
  // cases.
  for (const bool load_fails : {false, true}) {
    SCOPED_TRACE(load_fails ? "the load fails" : "the load succeeds");
    ostrel::testing::TempDir dir;
    std::filesystem::create_directories(dir.Path("ws"));
    auto provider = std::make_shared<agentev::testing::ScriptedProvider>();
    provider->Enqueue(agentev::testing::TextReply("Done."));
    std::atomic<bool> hook_began{false}, hook_ended{false};
    // The load counts as ready when the hook has begun; the hook below waits for the load in the
    // same way, so both pass only if they overlap.
    auto store = std::make_shared<WaitingStore>([&] { return hook_began.load(); }, load_fails);
    bool hook_saw_load = false;
    std::thread::id hook_thread;
    std::string asked_prompt, asked_session;
    CoderConfig config{.llm_provider = provider,
                       .provider_name = "openai",
                       .model = "m",
                       .workspace_dir = dir.Path("ws").string(),
                       .session_store = store};
    config.early_before_run_hooks.push_back(
        [&](const Context& ctx, std::string_view prompt, std::string_view,
            int) -> Result<std::optional<embed::BeforeRunResult>> {
          // Set first, because the load is waiting for it.
          hook_began.store(true);
          hook_thread = std::this_thread::get_id();
          asked_prompt = std::string(prompt);
          asked_session = runctx::SessionIDFromContext(ctx);
          for (int i = 0; i < 2000 && !store->began.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          // Still false if the load had not begun within the limit, which is what a hook called
          // before the load would find.
          hook_saw_load = store->began.load();
          // Keeps the hook busy after the load is free to finish, so in the failing round the
          // error is likely to be there first. A run that returned without the hook would then
          // leave hook_ended false.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          embed::BeforeRunResult r;
          // The recalled text is to go in front of the prompt, which the check of the first
          // message below relies on.
          r.prepend_messages.push_back(
              llm::Message{.role = std::string(llm::kRoleUser), .content = {{.type = "text", .text = "recalled: tea"}}});
          hook_ended.store(true);
          return std::optional<embed::BeforeRunResult>(std::move(r));
        });
    CoderRunner runner(std::move(config), nullptr, log::Default());
    gateway::domain::Task task{.run_id = "r3"};
    task.message.body = "what do I drink?";
    task.message.session_key = "agent:default:web:s3";
    const Status ran = runner.Run(Context::Background(), task);

    EXPECT_TRUE(hook_ended.load());
    EXPECT_TRUE(store->saw_ready);
    EXPECT_TRUE(hook_saw_load);
    EXPECT_EQ(hook_thread, std::this_thread::get_id());  // no thread to wait for
    EXPECT_EQ(asked_prompt, "what do I drink?");
    EXPECT_EQ(asked_session, "agent:default:web:s3");
    if (load_fails) {
      ASSERT_FALSE(ran);
      EXPECT_THAT(ran.error().message(), ::testing::HasSubstr("store down"));
      // A failed load leaves no model request to look at.
      continue;
    }
    ASSERT_TRUE(ran) << gateway::domain::ResultJson(task).dump();
    const std::vector<llm::Request> requests = provider->requests();
    // Exactly one request, and the two checks after it guard the indexing that follows.
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_FALSE(requests[0].messages.empty());
    ASSERT_FALSE(requests[0].messages[0].content.empty());
    EXPECT_EQ(requests[0].messages[0].content[0].text, "recalled: tea");
  }
}

// The early hooks count against the run's time limit: a recall that hangs
// until its context ends ends with the run's deadline, and the run returns
// then, without a model call, instead of waiting for the recall's own.
TEST(CoderRunnerTest, EarlyWorkEndsWithTheRun) {
  ostrel::testing::TempDir dir;
  std::filesystem::create_directories(dir.Path("ws"));
  auto provider = std::make_shared<agentev::testing::ScriptedProvider>();
  std::atomic<bool> hook_saw_end{false};
  CoderConfig config{.llm_provider = provider,
                     .provider_name = "openai",
                     .model = "m",
                     .workspace_dir = dir.Path("ws").string(),
                     .timeout_sec = 1,
                     .session_store = std::make_shared<WaitingStore>([] { return true; })};
  config.early_before_run_hooks.push_back(
      [&](const Context& ctx, std::string_view, std::string_view, int) -> Result<std::optional<embed::BeforeRunResult>> {
        // True when the context ended, false when the full 30 seconds passed; only the run's
        // deadline can end it here.
        hook_saw_end.store(ctx.WaitFor(std::chrono::seconds(30)));
        return std::optional<embed::BeforeRunResult>();
      });
  CoderRunner runner(std::move(config), nullptr, log::Default());
  gateway::domain::Task task{.run_id = "r6"};
  task.message.body = "recall something";
  task.message.session_key = "agent:default:web:s6";
  const auto started = std::chrono::steady_clock::now();
  const Status ran = runner.Run(Context::Background(), task);
  EXPECT_FALSE(ran);
  // Lies between the limit of one second and the hook's 30, so a slow machine passes but a run
  // that sat out the hook's wait does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_TRUE(hook_saw_end.load());
  // No reply was queued either: the run has to stop before it asks the model.
  EXPECT_TRUE(provider->requests().empty());
}

// The run's session loads as the run starts, on a worker thread beside the
// run's own set-up, and the run goes on from it: the model is given the
// stored turns, and the save adds the new turn to them.
TEST(CoderRunnerTest, TheSessionLoadsBesideTheRunsSetUp) {
  // Returns one stored user message for whatever ID is asked, and notes the thread and ID of each
  // load and the size of the last save.
  class StoredStore final : public agentev::SessionStore {
   public:
    Status Append(const Context&, std::string_view, const std::vector<session::Message>&) override {
      return OkStatus();
    }
    Result<session::Session> Load(const Context&, std::string_view id) override {
      loaded_on.push_back(std::this_thread::get_id());
      loaded_ids.emplace_back(id);
      session::Session stored;
      session::AddUser(stored, "my name is Ada", {});
      return stored;
    }
    Status Save(const Context&, std::string_view, const session::Session& session) override {
      // Counts the whole session as saved, not just what this run added.
      saved = session.messages.size();
      return OkStatus();
    }
    // Filled on the worker thread and read after Run has returned, so these need no lock.
    std::vector<std::thread::id> loaded_on;
    std::vector<std::string> loaded_ids;
    size_t saved = 0;
  };
  ostrel::testing::TempDir dir;
  std::filesystem::create_directories(dir.Path("ws"));
  auto provider = std::make_shared<agentev::testing::ScriptedProvider>();
  provider->Enqueue(agentev::testing::TextReply("Hello, Ada."));
  auto store = std::make_shared<StoredStore>();
  CoderRunner runner(CoderConfig{.llm_provider = provider,
                                 .provider_name = "openai",
                                 .model = "m",
                                 .workspace_dir = dir.Path("ws").string(),
                                 .session_store = store},
                     nullptr, log::Default());
  gateway::domain::Task task{.run_id = "r4"};
  task.message.body = "who am I?";
  task.message.session_key = "agent:default:web:s4";
  ASSERT_TRUE(runner.Run(Context::Background(), task)) << gateway::domain::ResultJson(task).dump();

  // One load and no second one, under the task's session key. The assertion also guards
  // loaded_on[0] below.
  ASSERT_THAT(store->loaded_ids, ::testing::ElementsAre("agent:default:web:s4"));
  EXPECT_NE(store->loaded_on[0], std::this_thread::get_id());
  const std::vector<llm::Request> requests = provider->requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].messages.size(), 2u);  // the stored turn, then the prompt
  EXPECT_EQ(requests[0].messages[0].content[0].text, "my name is Ada");
  EXPECT_EQ(requests[0].messages[1].content[0].text, "who am I?");
  // The stored message, the prompt and the answer: the save holds the old turn as well as the new
  // one.
  EXPECT_EQ(store->saved, 3u);
  EXPECT_EQ(task.OutputText(), "Hello, Ada.");
}

// A load that throws throws on the run's thread, as when the run loaded the
// session itself, instead of ending the process from the worker thread.
TEST(CoderRunnerTest, ALoadThatThrowsThrowsWhereTheRunTakesIt) {
  class ThrowingStore final : public agentev::SessionStore {
   public:
    Status Append(const Context&, std::string_view, const std::vector<session::Message>&) override {
      return OkStatus();
    }
    // An exception instead of a failed Result, which the worker has to carry over to the run's
    // thread.
    Result<session::Session> Load(const Context&, std::string_view) override { throw std::runtime_error("disk on fire"); }
    Status Save(const Context&, std::string_view, const session::Session&) override { return OkStatus(); }
  };
  ostrel::testing::TempDir dir;
  std::filesystem::create_directories(dir.Path("ws"));
  auto provider = std::make_shared<agentev::testing::ScriptedProvider>();
  CoderRunner runner(CoderConfig{.llm_provider = provider,
                                 .provider_name = "openai",
                                 .model = "m",
                                 .workspace_dir = dir.Path("ws").string(),
                                 .session_store = std::make_shared<ThrowingStore>()},
                     nullptr, log::Default());
  gateway::domain::Task task{.run_id = "r5"};
  task.message.body = "hi";
  task.message.session_key = "agent:default:web:s5";
  // Catching it here shows that it arrived on the calling thread; the runner does not turn it into
  // a failed Status.
  EXPECT_THROW((void)runner.Run(Context::Background(), task), std::runtime_error);
  // The session is needed before the first request, so the model was not asked.
  EXPECT_TRUE(provider->requests().empty());
}

}  // namespace
}  // namespace ostrel::agent::coder
