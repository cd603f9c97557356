#pragma once

// Construction of the task runner the lane queue hands every run to: which
// runner the configuration asks for, and the single-completion runner with
// its collaborators (model selection, the inference adapter behind a circuit
// breaker, the prompt builder) and its system prompt.
//
// The builders run on the thread of start-up; what they build serves
// concurrent runs from the queue's workers.

#include <memory>
#include <string>

#include "lib/runtime/log.h"
#include "server/app/providers.h"
#include "server/gateway/queue/queue.h"
#include "server/gateway/runner/breaker/breaker.h"
#include "server/gateway/runner/inference/inference.h"
#include "server/gateway/runner/model/model.h"
#include "server/gateway/runner/prompt/prompt.h"
#include "server/gateway/runner/runner.h"
#include "server/gateway/runner/transcript/transcript.h"

namespace ostrel::config {
class Manager;
}  // namespace ostrel::config

namespace ostrel::app {

// The identity the single-completion runner gives the model when the
// workspace has no SOUL.md.
inline constexpr std::string_view kAgentIdentity =
    "You are Ostrel — a personal AI operations platform running locally on your owner's machine. You "
    "remember conversations across sessions, adapt to preferences, and respond concisely and accurately.";

// What the runner builders use. Each pointer must outlive the runner built
// from it.
struct RunnerDeps {
  const config::Manager* config = nullptr;
  ProviderEnv provider;                            // the main provider
  const ProviderMap* providers = nullptr;          // name to provider
  gateway::runner::SessionHistory* history = nullptr;  // the conversation store's adapter
  std::string workspace_dir;                       // for the environment block
  log::Logger logger;
};

// A built runner with the collaborators it borrows; the queue runs
// `runner()`. Not copyable; destroying it waits for the runner's background
// work (memory extraction).
class TaskRunnerSet {
 public:
  TaskRunnerSet() = default;
  TaskRunnerSet(const TaskRunnerSet&) = delete;
  TaskRunnerSet& operator=(const TaskRunnerSet&) = delete;

  gateway::queue::TaskRunner& runner() { return *runner_; }

 private:
  friend std::unique_ptr<TaskRunnerSet> NewAgentRunner(const RunnerDeps& deps);

  std::unique_ptr<gateway::runner::model::StaticSelector> selector_;
  std::unique_ptr<gateway::runner::inference::LLMAdapter> adapter_;
  std::unique_ptr<gateway::runner::breaker::Circuit> circuit_;
  std::unique_ptr<gateway::runner::prompt::Builder> prompt_;
  std::unique_ptr<gateway::runner::transcript::NoopWriter> transcript_;
  std::unique_ptr<gateway::queue::TaskRunner> runner_;  // last: borrows the ones above
};

// The runner the configuration asks for, or null when the main provider has
// no key (the caller then uses the no-LLM runner).
std::unique_ptr<TaskRunnerSet> NewTaskRunner(const RunnerDeps& deps);

// The single-completion runner: one completion per run, 120 s per run, 8000
// input and 2048 output tokens, the answer also written as a transcript line.
std::unique_ptr<TaskRunnerSet> NewAgentRunner(const RunnerDeps& deps);

// The system prompt of the single-completion runner: the default identity
// (there is no workspace context to take SOUL.md from), then the environment
// block for this platform, the user's home directory and `workspace_dir`.
std::string AgentSystemPrompt(const std::string& workspace_dir, const log::Logger& logger);

}  // namespace ostrel::app
