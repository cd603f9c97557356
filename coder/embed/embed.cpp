/*
 * Runs a coding agent inside a host program: it checks a run's configuration, loads the session
 * with the user's message added, builds the prompt, tools, provider and loop, then drives the loop
 * with compaction and saves what changed. PrepareRun does the setup for both entry points and
 * RunTask does the run. RunAgent calls RunTask on the caller's thread and hands events to a
 * function; RunAgentWithHandle gives it a thread of its own, with a second thread relaying events
 * from a queue. The run's state belongs to the running thread, while the RunResult is shared and
 * guarded by its mutex.
 */
#include "coder/embed/embed.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <utility>

#include "coder/context/prompts.h"
#include "coder/context/system_prompt.h"
#include "lib/afs/policy.h"
#include "lib/llm/registry.h"
#include "lib/llm/validating_provider.h"
#include "lib/runtime/log.h"

namespace ostrel::coder::embed {
namespace {

using namespace std::chrono_literals;

// Joins the specific cause to kErrInvalidRunConfig, so each failure of ValidateRunConfig carries
// that common error as well as its own detail.
Error Invalid(Error second) { return Error::Join({Error(kErrInvalidRunConfig), std::move(second)}); }

// Wall-clock nanoseconds since the epoch, used to make generated file names and session IDs differ
// from one call to the next.
int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An unset HOME gives an empty string; the null check is needed because a std::string cannot be
// built from a null pointer.
std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home == nullptr ? std::string() : std::string(home);
}

// Whether the run's requests go through the validating provider, whose
// message limit compaction then keeps the conversation under.
bool ValidatesRequests(const RunConfig& c) { return !c.validate_request.has_value() || *c.validate_request; }

// Each call makes a new SentRequest, so two results of this function do not share one, while
// copies of a single result do. PrepareRun therefore keeps one result in RunState and copies that.
// With validation off both message limits are passed as 0; an unset validate_request counts as on.
CompactionConfig ToCompactionConfig(const RunConfig& c) {
  return CompactionConfig{.policy = c.compaction_policy,
                          .compactor = c.compactor,
                          .compaction_llm_provider = c.compaction_llm_provider,
                          .llm_provider = c.llm_provider,
                          .compaction_model = c.compaction_model,
                          .model = c.model,
                          .provider = c.provider,
                          .compaction_provider = c.compaction_provider,
                          .context_window = c.context_window,
                          .reserve_tokens = c.reserve_tokens,
                          .keep_last_n_turns = c.keep_last_n_turns,
                          .keep_recent_tokens = c.keep_recent_tokens,
                          .compaction_custom_instructions = c.compaction_custom_instructions,
                          .summarise_role = c.summarise_role,
                          .retry_policy = c.retry_policy,
                          .max_messages = ValidatesRequests(c) ? kMaxValidatedMessages : 0,
                          .max_content_chars = ValidatesRequests(c) ? kMaxValidatedContentChars : 0,
                          .sent = std::make_shared<SentRequest>()};
}

CompactionHooks ToCompactionHooks(const Hooks* hooks) {
  // A run without hooks gets an empty set, so RunTask can pass the result on without a null check
  // of its own.
  if (hooks == nullptr) return {};
  return CompactionHooks{.on_compaction_start = hooks->on_compaction_start,
                         .on_compaction_end = hooks->on_compaction_end,
                         .on_compaction_before = hooks->on_compaction_before};
}

// Used only when the config gives no system prompt. It reads the agents file and the skills from
// the global and workspace directories and ends with the current time, so the text differs between
// runs. The workspace directory has already been resolved by ValidateRunConfig when PrepareRun
// gets here.
std::string DefaultSystemPrompt(const RunConfig& c) {
  const std::string agents_md = context::LoadAgentsMDWithBudget(
      c.workspace_dir, c.global_dir,
      context::AgentsMDBudget{.per_file = context::kDefaultAgentsMDPerFile, .total = context::kDefaultAgentsMDTotal});
  const std::string skills = context::FormatSkillsForPrompt(context::LoadSkills(c.global_dir, c.workspace_dir));
  return context::BuildSystemPromptWithEnv(agents_md, "", skills, afs::PlatformName(), HomeDir(), c.workspace_dir) +
         "\n" + context::FormatRequestTimestamp(std::chrono::system_clock::now());
}

// The run's view of its session store: each save writes what the run changed
// since the session was loaded or last saved, so what other writers store
// meanwhile (a new active message, a deletion, appended messages) survives
// the run. Used by the run's thread only.
class RunSessionStore final : public agent::SessionStore {
 public:
  // `base` has to be the session as `inner` holds it at this moment, since the first save is
  // worked out against it. PrepareRun passes the session that LoadAdding returned, which already
  // includes the user's message.
  RunSessionStore(std::shared_ptr<agent::SessionStore> inner, session::Session base)
      : inner_(std::move(inner)), base_(std::move(base)) {}

  // Append and Load go straight through and leave base_ alone, so neither changes what the next
  // save is compared with.
  Status Append(const Context& ctx, std::string_view id, const std::vector<session::Message>& messages) override {
    return inner_->Append(ctx, id, messages);
  }
  Result<session::Session> Load(const Context& ctx, std::string_view id) override { return inner_->Load(ctx, id); }
  Status Save(const Context& ctx, std::string_view id, const session::Session& session) override {
    Status saved = SaveLast(ctx, id, session);
    // The base moves forward only after a successful save. After a failed one it stays, so the
    // next save again covers the changes that did not get stored.
    if (saved) base_ = session;
    return saved;
  }
  // The run's last save: no later one needs what it saved as its base.
  Status SaveLast(const Context& ctx, std::string_view id, const session::Session& session) {
    return inner_->SaveChanges(ctx, id, base_, session);
  }
  // The run's last save, not made: for the host to make. Ends this store.
  session::SessionChange TakeLast(std::string_view id, session::Session session) {
    // Moves base_ out, which is why no save may follow on this object: there would be nothing
    // valid left to compare with.
    return session::SessionChange{.key = std::string(id), .base = std::move(base_), .session = std::move(session)};
  }

 private:
  std::shared_ptr<agent::SessionStore> inner_;
  session::Session base_;
};

// Everything the run's thread uses after start-up; it alone touches the
// session, the loop and the store.
struct RunState {
  // Owned here for the whole run: RunTask keeps a raw pointer to the hooks in it, and the loop
  // gets a raw pointer to its logger.
  RunConfig config;
  CompactionConfig compaction;  // of `config`; its `sent` shared with the loop's request fitting
  std::string prompt;
  std::vector<session::ImageAttachment> images;
  std::string session_file;
  std::string system_prompt;
  session::Session session;
  std::shared_ptr<agent::SessionStore> store;
  // Not owning; it stays valid because `store` holds the same object. It exists because SaveLast
  // and TakeLast are not part of the agent::SessionStore interface.
  RunSessionStore* run_store = nullptr;  // `store`, for the run's last save
  std::shared_ptr<agent::ToolRegistry> registry;
  std::shared_ptr<llm::Provider> provider;
  std::shared_ptr<agent::MessageQueue> queue;
  std::shared_ptr<agent::EventQueue> events;  // null when the events go to `emit` only
  std::function<void(agent::Event)> emit;     // where the run's events go
  // Shared with the host and, in handle mode, with the relay thread, so RunTask takes its mutex
  // for each access.
  std::shared_ptr<RunResult> result;
  // Built from references to the provider, registry, session and queue above. Being declared after
  // them it is destroyed before them, so keep that order when adding members.
  std::unique_ptr<agent::Loop> loop;
  std::optional<llm::CostInfo> pricing;
};

// The messages on the active path before the turn's user message, which
// ends it.
int HistoryBefore(session::Session& session) {
  // A path of 5 messages gives 4. The clamp makes an empty path give 0 instead of -1.
  return std::max(0, static_cast<int>(session.LinearPath().size()) - 1);
}

void RecordErr(RunResult& result, Error err) {
  std::lock_guard lock{result.mu};
  // The first error wins: the event relay can record one while the loop is still running, and the
  // loop's own outcome must not replace it.
  if (!result.err) result.err = std::move(err);  // a failed budget check stays
}

// Saves the conversation; when the run's context has ended the save gets a
// context of its own, so the messages of a cancelled or timed-out run are
// not lost with it.
Status SaveSession(const Context& run_ctx, RunState& s) {
  if (!run_ctx.Done()) return s.run_store->SaveLast(run_ctx, s.session_file, s.session);
  // WithoutCancel drops the run's cancellation and deadline, and detached_save_timeout then sets a
  // new limit. The limit matters because RunHandle's destructor waits for the thread doing this
  // save.
  auto [save_ctx, cancel] = WithTimeout(WithoutCancel(run_ctx), s.config.detached_save_timeout);
  return s.run_store->SaveLast(save_ctx, s.session_file, s.session);
}

// Drives one run from start to finish on the calling thread. Nothing is returned: failures end up
// in s.result->err, and the host learns of them there or through on_run_end. `cancel` is called at
// the end whatever the outcome, which releases the run's contexts.
void RunTask(const Context& run_ctx, const std::function<void()>& cancel, RunState& s, std::atomic<uint32_t>& running) {
  running.store(1);
  const auto started = std::chrono::steady_clock::now();
  const Hooks* hooks = s.config.hooks.get();
  const CompactionConfig& compaction = s.compaction;
  const CompactionHooks compaction_hooks = ToCompactionHooks(hooks);
  const EventSink sink = [&s](agent::Event e) { s.emit(std::move(e)); };

  // Set the first time the loop is about to start. It keeps on_run_start to one call and later
  // tells whether a failed run got far enough to have something worth saving.
  bool loop_ran = false;
  int history_len = 0;
  LoopCallbacks callbacks{
      .before_loop =
          [&] {
            // Worked out again on each call, ahead of the early return, because the session's path
            // may have changed since the loop last started. The after-loop callback uses it to
            // find where the new lines begin.
            history_len = HistoryBefore(s.session);
            if (loop_ran) return;
            loop_ran = true;
            if (hooks != nullptr && hooks->on_run_start) {
              SafeCall([&] { hooks->on_run_start(s.prompt, history_len); });
            }
          },
      .after_loop_success = [&] { SafeOnTranscriptLines(hooks, s.session, history_len); },
      .before_continue = [&](int turn_start) { history_len = turn_start; }};

  Status outcome = RunLoopWithCompaction(run_ctx, *s.loop, compaction, s.session, s.session_file, *s.store, sink,
                                         compaction_hooks, callbacks);
  // Filled only when the last save is left to the host; otherwise the result's `unsaved` stays
  // empty and the session was saved here, or its save failure reported.
  std::optional<session::SessionChange> unsaved;
  bool failed_meanwhile = false;  // a budget check's error
  {
    std::lock_guard lock{s.result->mu};
    // Copied under the lock and tested after it is released, so the mutex is not held during a
    // save.
    failed_meanwhile = s.result->err.has_value();
  }
  // Leaving the save to the host takes a successful loop, the defer flag, a store supplied by the
  // host and no error recorded so far. With the default JSONL store, or after a budget error, the
  // flag has no effect and the next branch saves here.
  if (outcome && s.config.defer_last_save && s.config.session_store && !failed_meanwhile) {
    // Nothing reads the session after the loop: the host's save takes it.
    unsaved = s.run_store->TakeLast(s.session_file, std::move(s.session));
  } else if (outcome) {
    // A run whose loop succeeded still counts as failed when its conversation cannot be stored:
    // the save error becomes the outcome and is recorded below.
    if (Status saved = SaveSession(run_ctx, s); !saved) outcome = std::unexpected(Wrap(saved.error(), "embed: save session"));
  } else if (loop_ran) {
    // What the failed run added is kept; a save failure is only logged, the
    // run's own error is the one the host needs.
    if (Status saved = SaveSession(run_ctx, s); !saved) {
      log::ForComponent("coder-embed")
          .Error("failed to save session of failed run",
                 {{"run_id", s.config.run_id}, {"session_file", s.session_file}, {"error", saved.error()}});
    }
  }
  // Comes after the save branches, so that it picks up a save error as well as an error of the
  // loop.
  if (!outcome) RecordErr(*s.result, outcome.error());
  {
    // Text, usage and tools are copied for failed runs too, so the host can see what a broken-off
    // run produced and consumed. The cost is worked out here only when pricing was found for the
    // model.
    const agent::LoopRecord& record = s.loop->record();
    std::lock_guard lock{s.result->mu};
    s.result->final_text = record.final_text;
    s.result->usage = record.usage;
    s.result->cumulative_usage = record.cumulative_usage;
    if (s.pricing) llm::CalculateCost(s.pricing, s.result->cumulative_usage);
    s.result->tools_used = record.tools_used;
    s.result->unsaved = std::move(unsaved);
  }

  // Read back from the result, not taken from `outcome`, because an error recorded by a budget
  // check can exist although the loop itself succeeded. The copy also lets the hook run without
  // the mutex held, so it may lock the result itself.
  std::optional<Error> err;
  {
    std::lock_guard lock{s.result->mu};
    err = s.result->err;
  }
  // Measured with the steady clock, so a change of the system time during the run cannot distort
  // it. The last save is included in the time.
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (hooks != nullptr && hooks->on_run_end) {
    SafeCall([&] { hooks->on_run_end(!err.has_value(), elapsed, err); });
  }
  // The order matters: on_run_end has returned before IsStreaming turns false, and the queue
  // closes only after the last event was emitted. Cancelling comes last because SaveSession
  // chooses its context by whether the run's context has ended.
  running.store(0);
  if (s.events) s.events->Close();
  cancel();
}

}  // namespace

// Stops at the first problem found. It also changes the config: workspace_dir is replaced by its
// resolved form, which the tools and the system prompt then use.
Status ValidateRunConfig(RunConfig* config) {
  if (config == nullptr) return Fail(Invalid(Error("config is nil")));
  if (config->llm_provider == nullptr) return Fail(Invalid(kErrLLMProviderRequired));
  if (config->tools_from_host && config->tools_from_host->registry == nullptr) {
    return Fail(Invalid(Error("ToolsFromHost.Registry is nil")));
  }
  if (config->workspace_dir.empty()) return Fail(Invalid(Error("workspaceDir is required for tools")));
  // A missing directory is not created; whatever error the resolution gives is returned as an
  // invalid config.
  Result<std::string> workspace = afs::ResolveWorkspace(config->workspace_dir, /*create=*/false);
  if (!workspace) return Fail(Invalid(workspace.error()));
  config->workspace_dir = *workspace;
  if (config->timeout_seconds < 0) return Fail(Invalid(Error("timeoutSeconds must be >= 0")));
  if (config->max_steps < 0) return Fail(Invalid(Error("maxSteps must be >= 0")));
  // The token and turn limits are checked only with a compaction policy set, so a config with
  // compaction off passes whatever these fields hold.
  if (config->compaction_policy.bits != 0) {
    // Zero or a negative value selects the default, and the checks below apply to that effective
    // number, not to the raw field.
    const int reserve = config->reserve_tokens < 1 ? kDefaultReserveTokens : config->reserve_tokens;
    if (reserve < kMinReserveTokens) {
      return Fail(Invalid(Error("reserveTokens must be >= minReserveTokens when compaction is enabled")));
    }
    // A context_window of 0 or less skips this check. With a window of 8000, a reserve of 8000 is
    // refused and 7999 passes, so at least one token is left besides the reserve.
    if (config->context_window > 0 && reserve >= config->context_window) {
      return Fail(Invalid(Error("reserveTokens must be < contextWindow when contextWindow is set")));
    }
    if (config->keep_last_n_turns < 0) return Fail(Invalid(Error("keepLastNTurns must be >= 0")));
  }
  return OkStatus();
}

RunHandle::RunHandle(std::function<void()> cancel, std::shared_ptr<agent::MessageQueue> queue,
                     std::shared_ptr<std::atomic<uint32_t>> running, std::jthread run, std::jthread relay)
    : cancel_(std::move(cancel)),
      queue_(std::move(queue)),
      running_(std::move(running)),
      run_(std::move(run)),
      relay_(std::move(relay)) {}

// Cancels first and then waits, since joining a run that was not told to stop could block until it
// finished by itself. It must not run on the run's own thread, for example inside a hook, because
// a thread cannot join itself.
RunHandle::~RunHandle() {
  Abort();
  if (run_.joinable()) run_.join();
  if (relay_.joinable()) relay_.join();
}

// Only signals the end and does not wait for it. RunTask calls the same function when it finishes,
// so a call here may come after the run is already over.
void RunHandle::Abort() {
  if (cancel_) cancel_();
}

// True from RunTask's first statement until after on_run_end. Just after RunAgentWithHandle
// returns it can still be false, because the thread may not have started yet.
bool RunHandle::IsStreaming() const { return running_->load() == 1; }

void RunHandle::QueueFollowUp(std::string text) { queue_->FollowUp(std::move(text)); }

void RunHandle::QueueSteer(std::string text) { queue_->Steer(std::move(text)); }

std::string TempSessionPath() {
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset; otherwise the path would come out relative to
  // the working directory.
  const std::string dir = (tmp == nullptr || *tmp == '\0') ? "/tmp" : tmp;
  return (std::filesystem::path(dir) / std::format("ostrel-coder-session-{}.jsonl", UnixNanos())).string();
}

// An explicit ID wins, then the file name without its last extension: "/tmp/a.b.jsonl" gives
// "a.b". A path ending in a slash, or a name such as ".jsonl", leaves nothing, and a time-based ID
// is made up.
std::string ResolveSessionID(std::string_view session_id, std::string_view session_file) {
  if (!session_id.empty()) return std::string(session_id);
  std::string base = std::filesystem::path(session_file).filename().string();
  if (const size_t dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
  if (!base.empty()) return base;
  return std::format("ephemeral-{}", UnixNanos());
}

llm::RequestOptions BuildRequestOptions(const RunConfig& config) {
  std::optional<llm::ModelInfo> model;
  // An unknown model is not an error: `model` stays empty, and the choices below fall back to
  // values that need no model information.
  if (Result<llm::ModelInfo> info = llm::Resolve(config.provider, config.model); info) model = std::move(*info);
  const std::optional<llm::RequestOptions>& given = config.request_options;

  llm::RequestOptions out;
  // The thinking level is taken from the request options, then from the config, then from the
  // model: high if it supports thinking, off if it does not or is unknown. A level given
  // explicitly is not checked against the model here.
  if (given && !given->thinking_level.empty()) {
    out.thinking_level = given->thinking_level;
  } else if (!config.thinking_level.empty()) {
    out.thinking_level = config.thinking_level;
  } else if (model && model->thinking.supported) {
    out.thinking_level = std::string(llm::kThinkingHigh);
  } else {
    out.thinking_level = std::string(llm::kThinkingOff);
  }
  if (model) out.thinking_capability = model->thinking;
  // A max_tokens below 1 counts as not given and yields the default.
  out.max_tokens = (given && given->max_tokens >= 1) ? given->max_tokens : kDefaultMaxTokens;
  // Only a positive temperature is carried over; a negative one becomes 0.
  out.temperature = (given && given->temperature > 0) ? given->temperature : 0;
  if (given && !given->stop_sequences.empty()) out.stop_sequences = given->stop_sequences;
  return out;
}

namespace {

// A run set up and ready to go: its state, its context, and what ends it.
struct PreparedRun {
  std::shared_ptr<RunState> state;
  std::shared_ptr<OutputQueue> output;  // null when the events go to a deliver function
  Context run_ctx = Context::Background();
  std::function<void()> cancel;
  std::optional<llm::CostInfo> pricing;
};

// Everything before the run starts: validation, the session's load, the
// registry, the system prompt and the before-run hooks, the provider and the
// loop. With `deliver` the run's events go through an EventRelay to it, on
// the run's thread; without, to the event queue the relay thread reads.
Result<PreparedRun> PrepareRun(const Context& ctx, std::string_view prompt,
                               std::vector<session::ImageAttachment> images, RunConfig config,
                               std::function<void(EventEnvelope)> deliver) {
  if (Status st = ValidateRunConfig(&config); !st) return std::unexpected(st.error());

  auto s = std::make_shared<RunState>();
  s->config = std::move(config);
  RunConfig& c = s->config;
  // Two steps on purpose: the compactor is resolved from a first, throwaway config, and the config
  // kept for the run is then built with that compactor already in place.
  c.compactor = ResolveCompactor(ToCompactionConfig(c));
  s->compaction = ToCompactionConfig(c);
  s->prompt = std::string(prompt);
  s->images = std::move(images);
  // The generated path is kept in the state only and c.session_file stays empty, so later code has
  // to read s->session_file.
  s->session_file = c.session_file.empty() ? TempSessionPath() : c.session_file;

  std::shared_ptr<OutputQueue> output = deliver ? nullptr : std::make_shared<OutputQueue>(kOutputQueueSize);
  s->result = std::make_shared<RunResult>();
  s->result->session_id = ResolveSessionID(c.session_id, s->session_file);
  s->result->run_id = c.run_id;

  auto [cancel_ctx, cancel_parent] = WithCancel(ctx);
  Context run_ctx = cancel_ctx;
  // The run's handles, shared by the handle and the run's threads: the run's
  // contexts end at the latest when the last of them is gone.
  auto owned = std::make_shared<std::pair<CancelFunc, CancelFunc>>(std::move(cancel_parent), CancelFunc());
  // The deadline context is derived from the cancellable one, so cancelling the parent ends it as
  // well. A timeout of 0 means no deadline.
  if (c.timeout_seconds > 0) {
    auto [deadline_ctx, cancel_deadline] = WithTimeout(cancel_ctx, std::chrono::seconds(c.timeout_seconds));
    run_ctx = deadline_ctx;
    owned->second = std::move(cancel_deadline);
  }
  std::function<void()> cancel = [owned] {
    owned->second();
    owned->first();
  };
  if (c.stream_debug_log) run_ctx = llm::WithStreamDebug(run_ctx, c.stream_debug_log);
  // Each failure after this point must go through here, so that the contexts are released and a
  // queue, if there is one, is closed.
  auto fail = [&](Error err) -> Result<PreparedRun> {
    cancel();
    if (output) output->Close();
    return std::unexpected(std::move(err));
  };

  s->store = c.session_store ? c.session_store : std::shared_ptr<agent::SessionStore>(agent::NewJSONLStore());
  // The user's message is stored with the load, before anything else can
  // fail or the process die: a reader during the run sees it, and the run's
  // later saves only add to it.
  Result<session::Session> loaded = s->store->LoadAdding(
      run_ctx, s->session_file,
      session::Message{.role = "user", .content = session::ContentFromUser(s->prompt, s->images)});
  if (!loaded) return fail(loaded.error());
  s->session = std::move(*loaded);
  // The session is copied in as the base while s->session goes on changing with the run; the
  // difference between the two is what gets saved.
  auto run_store = std::make_shared<RunSessionStore>(std::move(s->store), s->session);
  // Taken before the move below, which leaves the local pointer empty.
  s->run_store = run_store.get();
  s->store = std::move(run_store);

  Result<std::shared_ptr<agent::ToolRegistry>> registry = ResolveRegistry(RegistrySpec{
      .workspace_dir = c.workspace_dir,
      .custom_tools = c.custom_tools,
      .custom_tool_executor = c.custom_tool_executor,
      .tools_from_host = c.tools_from_host,
      .tool_registry = c.tool_registry,
      .allow_agent_created_tools = c.allow_agent_created_tools,
      .allowed_interpreters = c.allowed_interpreters,
      .load_persisted_tools = c.load_persisted_tools,
      .require_approval_for_persist = c.require_approval_for_persist});
  if (!registry) return fail(registry.error());
  s->registry = std::move(*registry);
  // Wraps the resolved registry, so the loop reaches the tools through the hooks.
  if (c.hooks) s->registry = std::make_shared<HookRegistry>(s->registry, *c.hooks);

  std::string system_prompt = c.system_prompt.empty() ? DefaultSystemPrompt(c) : c.system_prompt;
  if (c.tools_from_host && !c.tools_from_host->system_prompt.empty()) {
    system_prompt += "\n" + c.tools_from_host->system_prompt;
  }
  // The section on creating tools is left out when the host supplied only a plain tool_registry.
  if (c.allow_agent_created_tools && (c.tools_from_host || c.tool_registry == nullptr)) {
    system_prompt += "\n\n" + std::string(context::kToolCreationSection);
  }

  std::vector<llm::Message> prepend;
  std::vector<llm::Message> append;
  if (!c.before_run_hooks.empty()) {
    const BeforeRun hook =
        c.before_run_hooks.size() == 1 ? c.before_run_hooks.front() : ComposeBeforeRunHooks(c.before_run_hooks);
    Result<std::optional<BeforeRunResult>> added = SafeBeforeRun(
        hook, run_ctx, s->prompt, system_prompt, HistoryBefore(s->session));
    if (!added) return fail(Wrap(added.error(), "BeforeRun hook"));
    if (added->has_value()) {
      // A non-empty prompt from the hook replaces the whole text, including the host's part and
      // the tool section added above. A hook that only wants to add something has to return the
      // prompt it was given plus its addition.
      if (!(*added)->system_prompt.empty()) system_prompt = (*added)->system_prompt;
      prepend = std::move((*added)->prepend_messages);
      append = std::move((*added)->append_messages);
    }
  }
  s->system_prompt = system_prompt;

  std::optional<llm::CostInfo> pricing;
  if (!c.provider.empty() && !c.model.empty()) {
    if (Result<llm::ModelInfo> info = llm::Resolve(c.provider, c.model); info) pricing = info->cost;
  }
  s->pricing = pricing;
  if (deliver) {
    // Captured by `emit`, so it lives as long as the run's state. It refers to the result and the
    // hooks, which that state also holds.
    auto relay = std::make_shared<EventRelay>(*s->result, c.hooks.get(), c.run_id, cancel, pricing);
    s->emit = [relay, deliver = std::move(deliver)](agent::Event e) { deliver(relay->Handle(std::move(e))); };
  } else {
    s->events = std::make_shared<agent::EventQueue>(kEventQueueSize);
    // Captures a plain pointer; the queue is owned by s->events in the same state.
    s->emit = [events = s->events.get()](agent::Event e) { agent::EmitNonBlocking(events, std::move(e)); };
  }
  s->queue = c.queue ? c.queue : std::make_shared<agent::MemQueue>();

  // Wrapped from the inside out: the loop's request meets validation first, then the retries, then
  // the host's provider. A request that fails validation thus never enters the retry layer.
  std::shared_ptr<llm::Provider> provider = c.llm_provider;
  if (c.retry_policy && c.retry_policy->max_attempts > 0) {
    provider = std::make_shared<llm::retry::Provider>(std::move(provider), *c.retry_policy);
  }
  if (ValidatesRequests(c)) {
    provider = std::make_shared<llm::ValidatingProvider>(
        std::move(provider),
        llm::ValidationOptions{.max_messages = kMaxValidatedMessages, .max_content_chars = kMaxValidatedContentChars});
  }
  s->provider = std::move(provider);

  // Last of the request hooks: every request is fitted to the model's
  // window as it is known when it is sent.
  agent::TransformRequest fit = [compaction = s->compaction](const Context&, const llm::Request& request)
      -> Result<std::optional<llm::Request>> { return FitRequestToWindow(compaction, request); };
  agent::TransformRequest transform_request = fit;
  if (!c.request_hooks.empty()) {
    std::vector<agent::TransformRequest> request_hooks = c.request_hooks;
    request_hooks.push_back(std::move(fit));
    transform_request = ComposeRequestHooks(std::move(request_hooks));
  }
  s->loop = std::make_unique<agent::Loop>(
      *s->provider, *s->registry, s->session, *s->queue,
      agent::LoopOptions{.model = c.model,
                         .system_prompt = s->system_prompt,
                         .events = s->events.get(),
                         .on_event = s->events ? std::function<void(agent::Event)>() : s->emit,
                         .logger = c.loop_logger.get(),
                         .max_steps = c.max_steps,
                         .request_options = BuildRequestOptions(c),
                         .omit_image_in_tool_result = false,
                         .provider_name = c.provider,
                         .retry_policy = c.retry_policy,
                         .transform_context = ComposeContextHooksWithTransient(c.context_hooks, std::move(prepend),
                                                                               std::move(append)),
                         .transform_request = std::move(transform_request)});

  return PreparedRun{.state = std::move(s),
                     .output = std::move(output),
                     .run_ctx = run_ctx,
                     .cancel = std::move(cancel),
                     .pricing = std::move(pricing)};
}

}  // namespace

Result<RunStart> RunAgentWithHandle(const Context& ctx, std::string_view prompt,
                                    std::vector<session::ImageAttachment> images, RunConfig config) {
  Result<PreparedRun> prepared = PrepareRun(ctx, prompt, std::move(images), std::move(config), nullptr);
  if (!prepared) return std::unexpected(prepared.error());
  std::shared_ptr<RunState> s = std::move(prepared->state);
  std::shared_ptr<OutputQueue> output = std::move(prepared->output);
  const Context run_ctx = prepared->run_ctx;
  const std::function<void()> cancel = prepared->cancel;
  const std::optional<llm::CostInfo> pricing = prepared->pricing;
  const RunConfig& c = s->config;

  auto running = std::make_shared<std::atomic<uint32_t>>(0);
  // Captures shared pointers to the events, output, result and hooks, so they stay alive for this
  // thread even if the host lets go of its copies. It is started before the run, so a reader is in
  // place for the first events.
  std::jthread relay([run_ctx, events = s->events, output, result = s->result, hooks = c.hooks, run_id = c.run_id,
                      cancel, pricing] {
    RunRelay(run_ctx, *events, *output, *result, hooks.get(), run_id, cancel, pricing);
  });
  // Holds the whole RunState through `s`, which is why the state outlives this function.
  std::jthread run([run_ctx, cancel, s, running] { RunTask(run_ctx, cancel, *s, *running); });
  return RunStart{.result = s->result,
                  .output = output,
                  .handle = std::make_unique<RunHandle>(cancel, s->queue, running, std::move(run), std::move(relay))};
}

Result<std::shared_ptr<RunResult>> RunAgent(const Context& ctx, std::string_view prompt,
                                            std::vector<session::ImageAttachment> images, RunConfig config,
                                            std::function<void(EventEnvelope)> deliver) {
  // PrepareRun takes an empty function to mean queue mode, and here no thread would read that
  // queue. The no-op keeps events on the direct path, where the relay still handles them.
  if (!deliver) deliver = [](EventEnvelope) {};
  Result<PreparedRun> prepared = PrepareRun(ctx, prompt, std::move(images), std::move(config), std::move(deliver));
  if (!prepared) return std::unexpected(prepared.error());
  std::atomic<uint32_t> running{0};
  // Blocks until the run is over. An error returned by RunAgent concerns preparation only; a
  // failure during the run is found in the result's `err`.
  RunTask(prepared->run_ctx, prepared->cancel, *prepared->state, running);
  return prepared->state->result;
}

}  // namespace ostrel::coder::embed
