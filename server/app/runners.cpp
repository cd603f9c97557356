#include "server/app/runners.h"

#include <cstdlib>
#include <map>
#include <utility>

#include "lib/afs/policy.h"
#include "server/config/manager.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
namespace runner = gateway::runner;

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home == nullptr ? std::string() : std::string(home);
}

}  // namespace

std::string AgentSystemPrompt(const std::string& workspace_dir, const log::Logger& logger) {
  logger.Warn("No workspace context files available; using default identity");
  std::string prompt(kAgentIdentity);
  prompt += "\n";
  prompt += afs::FormatSystemContext(afs::EnvContext{
      .platform = std::string(afs::PlatformName()), .home_dir = HomeDir(), .workspace_root = workspace_dir});
  return prompt;
}

std::unique_ptr<TaskRunnerSet> NewTaskRunner(const RunnerDeps& deps) {
  if (deps.provider.api_key.empty()) return nullptr;
  return NewAgentRunner(deps);
}

std::unique_ptr<TaskRunnerSet> NewAgentRunner(const RunnerDeps& deps) {
  auto set = std::make_unique<TaskRunnerSet>();
  set->selector_ = std::make_unique<runner::model::StaticSelector>(runner::ModelConfig{
      .provider = deps.provider.provider, .model = deps.provider.model, .endpoint = deps.provider.base_url});
  std::map<std::string, llm::Provider*, std::less<>> providers;
  if (deps.providers != nullptr) {
    for (const auto& [name, p] : *deps.providers) providers.emplace(name, p.get());
  }
  set->adapter_ = std::make_unique<runner::inference::LLMAdapter>(std::move(providers));
  set->circuit_ = std::make_unique<runner::breaker::Circuit>(
      *set->adapter_,
      runner::breaker::Config{.failure_threshold = 3, .success_threshold = 1, .open_timeout = 30s});
  set->prompt_ = std::make_unique<runner::prompt::Builder>();
  set->transcript_ = std::make_unique<runner::transcript::NoopWriter>();

  runner::AgentRunner::Collaborators c;
  c.session_history = deps.history;
  c.transcript_writer = set->transcript_.get();
  c.model_selector = set->selector_.get();
  c.inference = set->circuit_.get();
  c.prompt_builder = set->prompt_.get();
  runner::AgentRunner::Config config;
  config.run_timeout = 120s;
  config.max_input_tokens = 8000;
  config.max_output_tokens = 2048;
  config.transcript_append = true;
  config.system_prompt = AgentSystemPrompt(deps.workspace_dir, deps.logger);
  set->runner_ = std::make_unique<runner::AgentRunner>(std::move(c), std::move(config),
                                                      deps.logger.Component("agent-runner"));
  return set;
}

}  // namespace ostrel::app
