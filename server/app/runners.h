#pragma once

// Construction of the task runner the lane queue hands every run to: which
// runner the configuration asks for, the single-completion runner and the
// tool loop with their collaborators (model selection, the inference adapter
// behind a circuit breaker, the prompt builder; for the loop the tool
// registries, the judge and the tool-call pipeline) and their system
// prompts.
//
// The builders run on the thread of start-up; what they build serves
// concurrent runs from the queue's workers.

#include <memory>
#include <string>
#include <vector>

#include "lib/runtime/log.h"
#include "server/app/providers.h"
#include "server/gateway/queue/queue.h"
#include "server/gateway/runner/breaker/breaker.h"
#include "server/gateway/runner/inference/inference.h"
#include "server/gateway/runner/model/model.h"
#include "server/gateway/runner/prompt/prompt.h"
#include "server/gateway/runner/runner.h"
#include "server/gateway/runner/transcript/transcript.h"
#include "server/judge/judge.h"
#include "server/persona/resolver.h"
#include "server/platform/toolkit.h"

namespace ostrel::config {
class Manager;
}  // namespace ostrel::config
namespace ostrel::events {
class Bus;
}  // namespace ostrel::events

namespace ostrel::gateway::loop {
class EscalationHandler;
}  // namespace ostrel::gateway::loop

namespace ostrel::app {

class MemorySystem;
class PluginSetup;

// The identity the single-completion runner gives the model when the
// workspace has no SOUL.md.
inline constexpr std::string_view kAgentIdentity =
    "You are Ostrel — a personal AI operations platform running locally on your owner's machine. You "
    "remember conversations across sessions, adapt to preferences, and respond concisely and accurately.";

// What the single-completion runner tells the model when memories of past
// conversations are put into its requests.
inline constexpr std::string_view kAgentMemorySentence =
    "\n\nRelevant memories from past conversations are automatically provided. Use this information "
    "naturally in your responses without mentioning that you recalled it.";

// The identity the tool loop gives the model when the workspace has no
// SOUL.md.
inline constexpr std::string_view kLoopIdentity =
    "You are Ostrel — a personal AI operations platform running locally on your owner's machine. You "
    "remember conversations and use tools when appropriate to complete tasks efficiently.";

// How the tool loop's paths work, told to the model.
inline constexpr std::string_view kPathResolutionBlock =
    "## Path Resolution\n\n"
    "- Relative paths resolve against the workspace root.\n"
    "- Absolute paths are used as they are.\n"
    "- Paths beginning with ~ expand to the home directory.\n"
    "- Reads work on any accessible path except sensitive paths such as ~/.ssh.\n"
    "- Writes are restricted to the workspace root and its subdirectories.\n"
    "- Shell commands run with the workspace root as their working directory.\n"
    "- Use workspace_info to discover paths when unsure.";

// What the workspace gives a runner's system prompt, read once per build:
// the identity (SOUL.md's content; empty: the runner's own), how many
// context files there are, and the blocks that follow the runner's fixed
// text (the project context, then the two skills blocks), none empty.
struct WorkspacePrompt {
  std::string identity;
  size_t total_files = 0;
  std::vector<std::string> blocks;
};

// What the runner builders use. Each reference, and each pointer given,
// must outlive the runner built from it.
struct RunnerDeps {
  const config::Manager& config;
  ProviderEnv provider;                                // the main provider
  const ProviderMap& providers;                        // name to provider
  events::Bus* bus = nullptr;                          // tool and judge events; may be null
  gateway::runner::SessionHistory* history = nullptr;  // the conversation store's adapter; may be null
  const platform::Toolkit* toolkit = nullptr;          // the platform tools; may be null
  const PluginSetup* plugins = nullptr;                // the plugin tools; may be null
  std::string workspace_dir;                           // the default workspace directory
  MemorySystem* memory = nullptr;                      // memory context and extraction; may be null
  persona::Resolver* personas = nullptr;               // the persona gate's re-check; may be null
  WorkspacePrompt workspace_prompt;                    // SOUL.md, project files, skills
  gateway::loop::EscalationHandler* escalation = nullptr;  // the user's approvals; none: refused
  log::Logger logger;
};

// A built runner with every collaborator it borrows; the queue runs
// `runner()`. Not copyable; the parts go newest first, the runner before
// what it uses, and its background work (memory extraction) is waited for.
class TaskRunnerSet {
 public:
  TaskRunnerSet() = default;
  TaskRunnerSet(const TaskRunnerSet&) = delete;
  TaskRunnerSet& operator=(const TaskRunnerSet&) = delete;
  ~TaskRunnerSet();

  gateway::queue::TaskRunner& runner() { return *runner_; }

  // Takes `part` into the set and returns it; parts added later may borrow
  // it.
  template <typename T>
  T* Keep(std::unique_ptr<T> part) {
    T* raw = part.get();
    parts_.push_back(std::shared_ptr<void>(std::move(part)));
    return raw;
  }
  // The runner, kept like any other part and added last.
  void SetRunner(std::unique_ptr<gateway::queue::TaskRunner> runner) { runner_ = Keep(std::move(runner)); }

 private:
  std::vector<std::shared_ptr<void>> parts_;  // in creation order
  gateway::queue::TaskRunner* runner_ = nullptr;
};

// The runner the configuration asks for: the tool loop when "coder.runner"
// is "loop", else the single-completion runner. Null when the main provider
// has no key, or the loop cannot be built (the caller then uses the no-LLM
// runner).
std::unique_ptr<TaskRunnerSet> NewTaskRunner(const RunnerDeps& deps);

// The single-completion runner: one completion per run, 120 s per run, 8000
// input and 2048 output tokens, the answer also written as a transcript line.
std::unique_ptr<TaskRunnerSet> NewAgentRunner(const RunnerDeps& deps);

// The tool loop: the built-in workspace tools and the platform tools behind
// the eight-stage tool-call pipeline (validation, persona gate, policy,
// judge, execution, post-processing, redaction, audit), with the loop's
// default limits. Null when the workspace directory cannot be resolved.
std::unique_ptr<TaskRunnerSet> NewLoopRunner(const RunnerDeps& deps);

// The judge of the tool loop: an LLM judge when "judge.api_key" is set (on
// "judge.provider", default anthropic), else one that approves everything.
// Parts it needs are kept in `set`.
judge::Judge* BuildLoopJudge(const RunnerDeps& deps, TaskRunnerSet& set);

// The system prompt of the single-completion runner: SOUL.md or the default
// identity, the workspace's blocks, kAgentMemorySentence when `with_memory`,
// then the environment block for this platform, the user's home directory
// and `workspace_dir`.
std::string AgentSystemPrompt(const std::string& workspace_dir, const WorkspacePrompt& workspace,
                              const log::Logger& logger, bool with_memory = false);

// The system prompt of the tool loop: SOUL.md or its default identity, the
// path rules, the workspace's blocks, the environment block for
// `workspace_dir` and the toolkit's prompt text.
std::string LoopSystemPrompt(const std::string& workspace_dir, const WorkspacePrompt& workspace,
                             const platform::Toolkit* toolkit, const log::Logger& logger);

}  // namespace ostrel::app
