#pragma once

// The embedding facade: the one entry point through which a host runs the
// coding agent. A host fills a RunConfig and calls RunAgentWithHandle with
// the user's text; the facade validates the configuration, loads the
// conversation while storing the user's message in it (the store's
// LoadAdding: the message is kept from the run's start, whatever becomes of
// the run, and readers see it meanwhile), resolves the tool registry, assembles the system prompt,
// wraps the provider, builds the loop and starts two threads (the run, which
// drives the loop and compaction and saves the conversation, and the relay,
// which turns loop events into result updates, hook calls and envelopes),
// then returns at once. The host reads the output queue until it closes; the
// result is then final.
//
// A run that fails after the loop ran still saves what it added (the tool
// calls and their results), so changes the tools made stay explained in the
// conversation. The run's saves write only what it changed since its load,
// so a conversation deleted during the run stays deleted.
//
// A host that only waits for the run's end calls RunAgent instead: the same
// run on the caller's thread, the events handed to a function as the relay
// would queue them, without the two threads and the queues between them.
//
// Threads: RunAgentWithHandle runs on the caller's thread; the RunHandle may
// be used from any thread. Destroying the handle cancels the run and joins
// both threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <atomic>
#include <thread>
#include <vector>

#include "coder/agent/compactor.h"
#include "coder/agent/logger.h"
#include "coder/agent/loop.h"
#include "coder/agent/message_queue.h"
#include "coder/agent/session_store.h"
#include "coder/agent/tool_registry.h"
#include "coder/embed/compaction_policy.h"
#include "coder/embed/hooks.h"
#include "coder/embed/registry_layers.h"
#include "lib/llm/message.h"
#include "lib/llm/provider.h"
#include "lib/llm/retry/retry.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/session/content.h"

namespace ostrel::coder::embed {

inline constexpr Sentinel kErrInvalidRunConfig{"embed: invalid RunConfig"};
inline constexpr Sentinel kErrLLMProviderRequired{"embed: RunConfig.LLMProvider is required"};
// The loop's own sentinel, under the facade's name.
inline constexpr const Sentinel& kErrRepeatedToolFailures = agent::kErrRepeatedToolFailures;

inline constexpr size_t kOutputQueueSize = 100;
inline constexpr size_t kEventQueueSize = 100;
inline constexpr int kMinReserveTokens = 1024;
inline constexpr int kDefaultMaxTokens = 16384;
inline constexpr int kMaxValidatedMessages = 500;
inline constexpr int64_t kMaxValidatedContentChars = 500000;

// Everything one run needs. Taken by value; zero values select the defaults
// named on each field.
struct RunConfig {
  std::string run_id;                         // copied into the result and every envelope
  std::shared_ptr<llm::Provider> llm_provider;  // required
  std::string provider;  // provider name for model-registry look-ups; empty: none
  std::string model;
  std::string workspace_dir;  // required; replaced by its resolved absolute path
  std::string session_file;   // the store's identifier; empty: a fresh temporary path
  std::string session_id;     // empty: derived from the session file
  std::string global_dir;     // global AGENTS.md and skills; empty: none
  std::vector<llm::tools::ToolDef> custom_tools;
  CustomToolExecutor custom_tool_executor;  // empty: custom tools answer with a stub
  std::string system_prompt;                // empty: the default prompt is built
  std::shared_ptr<agent::MessageQueue> queue;         // empty: a new MemQueue
  std::shared_ptr<agent::SessionStore> session_store;  // empty: the JSONL store
  std::optional<HostToolSet> tools_from_host;
  std::shared_ptr<agent::ToolRegistry> tool_registry;  // used unchanged when set
  int timeout_seconds = 0;  // 0: no deadline; negative is refused
  std::string thinking_level;
  int max_steps = 0;  // 0: no limit; negative is refused
  std::optional<llm::RequestOptions> request_options;
  std::shared_ptr<const Hooks> hooks;
  std::shared_ptr<agent::Logger> loop_logger;
  llm::StreamDebugLog stream_debug_log;
  std::optional<bool> validate_request;  // false turns the validating wrapper off
  bool allow_agent_created_tools = false;
  std::vector<std::string> allowed_interpreters;
  bool load_persisted_tools = false;
  bool require_approval_for_persist = false;
  CompactionPolicy compaction_policy;
  std::optional<llm::retry::Policy> retry_policy;
  int reserve_tokens = 0;
  int keep_last_n_turns = 0;
  int keep_recent_tokens = 0;
  std::string compaction_custom_instructions;
  std::string summarise_role;
  std::shared_ptr<agent::Compactor> compactor;
  std::string compaction_model;
  std::shared_ptr<llm::Provider> compaction_llm_provider;
  // The registry name of compaction_llm_provider; `provider` when empty.
  std::string compaction_provider;
  int context_window = 0;
  std::vector<agent::TransformContext> context_hooks;
  std::vector<BeforeRun> before_run_hooks;
  std::vector<agent::TransformRequest> request_hooks;
  // The bound of the save of a failed run whose context has already ended.
  std::chrono::milliseconds detached_save_timeout{10000};
  // With a session_store: a run that succeeds does not make its last save
  // but leaves it in RunResult::unsaved, for the host to store together
  // with the run's outcome. For RunAgent, whose result is final when it
  // returns.
  bool defer_last_save = false;
};

// Checks `config` in order and replaces its workspace_dir by the resolved
// path. Every failure Is kErrInvalidRunConfig and the second error, and reads
// "embed: invalid RunConfig\n<second error>": kErrLLMProviderRequired,
// "ToolsFromHost.Registry is nil", "workspaceDir is required for tools", the
// workspace resolver's error (nothing is created), "timeoutSeconds must be
// >= 0", "maxSteps must be >= 0", and with compaction on "reserveTokens must
// be >= minReserveTokens when compaction is enabled", "reserveTokens must be
// < contextWindow when contextWindow is set", "keepLastNTurns must be >= 0".
[[nodiscard]] Status ValidateRunConfig(RunConfig* config);

// The run's cancel function, its message queue and its running flag; owns
// the run's two threads.
class RunHandle {
 public:
  // Made by RunAgentWithHandle once both threads run; `running` is the flag
  // the run's thread sets.
  RunHandle(std::function<void()> cancel, std::shared_ptr<agent::MessageQueue> queue,
            std::shared_ptr<std::atomic<uint32_t>> running, std::jthread run, std::jthread relay);
  RunHandle(const RunHandle&) = delete;
  RunHandle& operator=(const RunHandle&) = delete;
  // Cancels the run and waits for both threads.
  ~RunHandle();

  // Cancels the run.
  void Abort();
  // True while the run's thread works.
  bool IsStreaming() const;
  // Hands the running loop a follow-up or a steering message.
  void QueueFollowUp(std::string text);
  void QueueSteer(std::string text);

 private:
  const std::function<void()> cancel_;
  const std::shared_ptr<agent::MessageQueue> queue_;
  const std::shared_ptr<std::atomic<uint32_t>> running_;
  std::jthread run_;
  std::jthread relay_;
};

// What a started run hands its host.
struct RunStart {
  std::shared_ptr<RunResult> result;
  std::shared_ptr<OutputQueue> output;  // closes after the run has ended
  std::unique_ptr<RunHandle> handle;
};

// Starts a run answering `prompt` under `config` (see the header comment).
// The context is the parent of the run's own: cancelling it cancels the run.
// Errors, with nothing left running: ValidateRunConfig's; the session
// store's load (LoadAdding) error; "embed: session store returned nil session"; the
// registry errors of ResolveRegistry; "BeforeRun hook: <cause>". Failures of
// the started run are recorded in the result's err: a compaction's, "context
// overflow: ...", "tool result pairing (compaction failed): ...", the loop's,
// "embed: save session: ..." (only when the run succeeded otherwise), or a
// failed budget check's.
[[nodiscard]] Result<RunStart> RunAgentWithHandle(const Context& ctx, std::string_view prompt,
                                                  std::vector<session::ImageAttachment> images, RunConfig config);

// The run of RunAgentWithHandle on the calling thread, returning once it has
// ended (the conversation saved; the result final). Every event goes to
// `deliver` on this thread, in the order the run sent it and none dropped,
// as the relay would have put its envelope on the output queue; the hooks'
// callbacks are called from this thread too. Cancelling `ctx` cancels the
// run. Errors as RunAgentWithHandle's, with the run's own failures in the
// result's err.
[[nodiscard]] Result<std::shared_ptr<RunResult>> RunAgent(const Context& ctx, std::string_view prompt,
                                                          std::vector<session::ImageAttachment> images,
                                                          RunConfig config,
                                                          std::function<void(EventEnvelope)> deliver);

// The session file used when none is configured: $TMPDIR (or /tmp) joined
// with "ostrel-coder-session-<unix nanoseconds>.jsonl".
std::string TempSessionPath();
// `session_id` when set; else the session file's base name without its
// extension when not empty; else "ephemeral-<unix nanoseconds>".
std::string ResolveSessionID(std::string_view session_id, std::string_view session_file);
// The loop's request options for `config` (thinking level, capability, max
// tokens, temperature, stop sequences).
llm::RequestOptions BuildRequestOptions(const RunConfig& config);

}  // namespace ostrel::coder::embed
