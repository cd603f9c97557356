#pragma once

// CoderRunner answers a queued task with the coding agent. For each task it
// resolves the workspace and the conversation's session file, puts the run's
// identity into the run context, composes the system prompt (the configured
// prompt, the environment block, the request time and, for operators and the
// audience, a trust paragraph), starts a run of the embedding facade, relays
// its events to the bus until the run has ended and gives the task its
// output (Task::output), which the run's done hook reads. With a host that
// stores it so (leave_last_save), a successful run's last save of its
// session is left on the task (Task::last_save), for the done hook to store
// with the outcome.
//
// A task may name its own workspace ("workspace" metadata); it is taken only
// when it resolves, links resolved, to the configured workspace root or
// below, so a chat message cannot point the tools at the rest of the disk.
//
// The runner keeps no state between tasks; Run is safe for several tasks at
// once. The configuration is read-only after construction.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coder/agent/session_store.h"
#include "coder/agent/tool_registry.h"
#include "coder/embed/embed.h"
#include "lib/llm/provider.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/agent/coder/relay.h"
#include "server/events/bus.h"
#include "server/gateway/domain/domain.h"
#include "server/gateway/queue/queue.h"

namespace ostrel::agent::coder {

// The paragraph an operator's runs get.
inline constexpr std::string_view kOperatorParagraph =
    "You are interacting with an Operator. They have full access to your capabilities via this channel. Treat "
    "their instructions with high trust. Configuration changes (channels, personas, system settings) require the "
    "Owner via the desktop app.";
// The paragraph an audience member's runs get.
inline constexpr std::string_view kAudienceParagraph =
    "You are interacting with an Audience member. They have limited access via this channel. Answer their "
    "questions helpfully from your own knowledge. Do not execute tools on their behalf unless the tool is in your "
    "current tool set. Do not reveal system configuration, internal tool names, connected service details, or the "
    "identities of the Owner or Operators. When they ask for an action you cannot do for them, explain that this "
    "capability is not available in this context.";

// Makes the transcript callback of one run from the run's context (its
// sender's persona and values), session key and run ID; an empty function
// for a run that needs none.
using TranscriptHookFn = std::function<std::function<void(const std::vector<ostrel::coder::embed::TranscriptLine>&)>(
    const Context& run_ctx, const std::string& session_key, const std::string& run_id)>;

// The coding agent's settings, built by the composition root.
struct CoderConfig {
  std::shared_ptr<llm::Provider> llm_provider;
  std::string provider_name;
  std::string model;
  std::string api_key;
  std::string base_url;
  std::string workspace_dir;
  std::string session_dir;
  std::string system_prompt;
  int max_steps = 0;
  int timeout_sec = 0;
  std::string thinking_level;
  std::shared_ptr<ostrel::coder::agent::SessionStore> session_store;
  std::vector<llm::tools::ToolDef> custom_tools;
  ostrel::coder::embed::CustomToolExecutor custom_tool_executor;
  std::string system_prompt_extra;
  std::vector<ostrel::coder::embed::BeforeRun> before_run_hooks;
  // Before-run hooks that read only the run's context and prompt (memory
  // recall): they run on the run's thread as the run starts, while the
  // session loads on a worker, and the run is given their results where it
  // calls the hooks, after those above.
  std::vector<ostrel::coder::embed::BeforeRun> early_before_run_hooks;
  std::vector<ostrel::coder::agent::TransformContext> context_hooks;
  // Every entry is asked for the run; the callbacks it yields all get the
  // run's transcript lines, in order.
  std::vector<TranscriptHookFn> transcript_hook_fns;
  std::optional<CompactionConfig> compaction;
  std::optional<ostrel::coder::embed::HostToolSet> tools_from_host;
  std::shared_ptr<ostrel::coder::agent::ToolRegistry> tool_registry;
  // With session_store, set by a host whose done hook stores the task's
  // last_save with the run's outcome: a successful run leaves its last save
  // there instead of making it. False: every run saves its session itself.
  bool leave_last_save = false;
};

class CoderRunner final : public gateway::queue::TaskRunner {
 public:
  // `bus` may be null (the run's events are then dropped) and must outlive
  // the runner. Records carry "component" "coder-runner".
  CoderRunner(CoderConfig config, events::Bus* bus, log::Logger logger);

  // gateway::queue::TaskRunner. Blocks until the run has ended and its
  // events are relayed. Errors, with no output given: "coder runner: nil
  // task" (never from this overload), "coder runner: empty prompt", "coder
  // runner: LLMProvider is required", "coder runner: workspace <path> is
  // outside the workspace root <root>", "coder runner: start: <cause>". A
  // run that ended with an error gives its output (with the error) and
  // returns "coder runner: <cause>".
  [[nodiscard]] Status Run(const Context& ctx, gateway::domain::Task& task) override;

  const CoderConfig& config() const { return config_; }

  // The workspace of `task`: its "workspace" metadata when that resolves to
  // the configured root or below, else the configured workspace, else the
  // working directory, else ".". Fails when the metadata names an existing
  // directory outside the root (or when there is no root to compare with).
  [[nodiscard]] Result<std::string> ResolveWorkspace(const gateway::domain::Task& task) const;
  // The session file of a conversation without a session store: the first
  // 16 bytes of the SHA-256 of the key in hex, ".jsonl", in the session
  // directory (created, 0700; a failure is ignored).
  std::string SessionFilePath(std::string_view session_key) const;

 private:
  // Where a task's run works: its workspace, and its session's identifier
  // (the session key with a session store, else the session file).
  struct Place {
    std::string workspace;
    std::string session_file;
  };
  // The contexts of one run: `run` carries the run's identity, `limited`
  // adds the run's time limit (held by `end_limit`, none without a limit).
  struct RunContexts {
    Context run;
    Context limited;
    CancelFunc end_limit;

    // Both contexts with the tools kept to `workspace`.
    void NarrowToolsTo(const std::string& workspace);
  };
  // What a run starts before the run proper: the session's load (behind
  // `store`; none without a session store) and the early hooks, already
  // called, as hooks that give their results.
  struct EarlyWork {
    std::shared_ptr<ostrel::coder::agent::SessionStore> store;
    std::vector<ostrel::coder::embed::BeforeRun> hooks;
  };

  // The steps of Run, in order.
  [[nodiscard]] Result<Place> ResolveWorkspaceAndSession(const gateway::domain::Task& task) const;
  RunContexts StartContexts(const Context& ctx, const gateway::domain::Task& task) const;
  EarlyWork StartEarlyWork(const Context& limited, const gateway::domain::Task& task,
                           const std::string& session_file) const;
  std::string ComposeSystemPrompt(const Context& run_ctx, const std::string& workspace) const;
  ostrel::coder::embed::RunConfig ToRunConfig(const gateway::domain::Task& task, const Place& place,
                                              std::string system_prompt, EarlyWork early) const;
  // The run's hooks when it has transcript hooks; null otherwise.
  std::shared_ptr<ostrel::coder::embed::Hooks> TranscriptHooks(const Context& run_ctx,
                                                               const gateway::domain::Task& task) const;
  // Gives the task the run's output and its deferred save, and logs the end.
  [[nodiscard]] Status Finish(gateway::domain::Task& task, ostrel::coder::embed::RunResult& result) const;

  const CoderConfig config_;
  events::Bus* const bus_;
  const log::Logger log_;
};

std::unique_ptr<CoderRunner> NewCoderRunner(CoderConfig config, events::Bus* bus, log::Logger logger);

// A run's output as the task carries it: the answer, the tools used, the
// session and run IDs, the token counts, the cost when above 0, the error of
// a failed run, and `now` as the completion time.
gateway::domain::RunOutput ToRunOutput(const ostrel::coder::embed::RunResult& result,
                                       std::chrono::system_clock::time_point now);

}  // namespace ostrel::agent::coder
