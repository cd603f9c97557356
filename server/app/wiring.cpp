#include "server/app/wiring.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "lib/afs/policy.h"
#include "server/config/manager.h"
#include "server/db/pool.h"
#include "server/events/bus.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;

// Finished runs older than this are deleted by the eviction loop.
constexpr auto kRunTTL = 24h;

std::string WorkingDirectory() {
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return {};
  std::string dir(cwd);
  std::free(cwd);
  return dir;
}

}  // namespace

Services::~Services() {
  CloseLaneQueue();
  CloseStores();
}

void Services::CloseLaneQueue() {
  if (lane_queue) lane_queue->Close();
}

void Services::CloseStores() {
  // The queue first: destroying it waits for the runs still going, which
  // use the runners, the hooks and the stores.
  lane_queue.reset();
  hooks.reset();
  dispatch.reset();
  agents.reset();
  noop_runner.reset();
  task_runner.reset();
  if (eviction) eviction->Close();
  if (run_store) run_store->Close();
  if (idempotency_store) idempotency_store->Close();
}

void ApplyLogLevel(const std::string& key, const std::string& value, const log::Logger& logger) {
  (void)key;
  const std::optional<log::Level> level = log::ParseLevel(value);
  if (!level) return;
  log::SetMinLevel(*level);
  logger.Info("Log level changed via config", {{"level", value}});
}

Status ValidateWorkspacePath(std::string_view value) {
  if (value.empty()) return OkStatus();
  Result<std::string> resolved = afs::ResolveWorkspace(value, /*create=*/false);
  if (!resolved) return Fail(resolved.error());
  return OkStatus();
}

std::string DefaultWorkspaceDir(const config::Manager* config, const log::Logger& logger) {
  if (config != nullptr) {
    if (std::string configured = config->GetString("paths.workspace"); !configured.empty()) {
      return configured;
    }
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    const std::string dir = std::string(home) + "/.ostrel/workspace";
    Result<std::string> resolved = afs::ResolveWorkspace(dir, /*create=*/true);
    if (resolved) return *resolved;
    logger.Warn("Failed to create default workspace directory", {{"dir", dir}, {"error", resolved.error()}});
  }
  if (std::string cwd = WorkingDirectory(); !cwd.empty()) return cwd;
  return ".";
}

Result<std::unique_ptr<Services>> Wire(const WiringInputs& in) {
  auto s = std::make_unique<Services>();
  config::Manager& config = *in.config;
  const log::Logger& logger = in.logger;

  // Log level follows the configuration from now on.
  config.OnChange("log.level", [logger](const std::string& key, const std::string& value) {
    ApplyLogLevel(key, value, logger);
  });

  // Run bookkeeping, with its background loops (completion listener,
  // idempotency clean-up, eviction of old runs).
  s->idempotency_store = db::idempotency::NewIdempotencyStore(*in.pool, logger);
  s->run_store = db::runstore::NewRunStore(*in.pool, logger);
  s->eviction = db::idempotency::NewEviction(*in.pool, kRunTTL, logger);
  s->idempotency = std::make_unique<IdempotencyAdapter>(*s->idempotency_store);
  s->runs = std::make_unique<RunStoreAdapter>(*s->run_store);

  // Conversations, and the runners' view of a session's history.
  s->session_store = std::make_unique<db::sessionstore::SessionTreeStore>(*in.pool);
  s->history = std::make_unique<gateway::runner::session::StoreHistoryAdapter>(*s->session_store);

  // Which run is active in which session.
  s->session_index = std::make_unique<gateway::runstore::SessionIndex>();

  // The model registry every model look-up of the process reads.
  s->models = std::make_shared<llm::DefaultRegistry>();
  llm::RegisterBuiltinModels(*s->models);
  llm::RegisterDefaultRegistry(s->models);

  // The main provider and every provider with credentials.
  s->provider = ResolveProviderFromConfig(config);
  s->providers = BuildProviderMap(config, logger, in.constructors);

  // The workspace directory the runners and tools work in.
  s->workspace_dir = DefaultWorkspaceDir(&config, logger);

  // The runner: the coding agent when it is enabled and the provider has a
  // key; otherwise the runner the configuration names, or the no-LLM runner.
  const bool coder_wanted = config.GetBool("coder.enabled") && !s->provider.api_key.empty();
  if (coder_wanted) {
    // The coding agent is not part of this server yet; the configured task
    // runner answers instead.
    logger.Warn("Coder agent not available; using the task runner",
                {{"provider", s->provider.provider}, {"model", s->provider.model}});
  }
  s->task_runner = NewTaskRunner(RunnerDeps{.config = &config,
                                            .provider = s->provider,
                                            .providers = &s->providers,
                                            .history = s->history.get(),
                                            .workspace_dir = s->workspace_dir,
                                            .logger = logger});
  gateway::queue::TaskRunner* fallback = nullptr;
  if (s->task_runner) {
    fallback = &s->task_runner->runner();
  } else {
    s->noop_runner = std::make_unique<gateway::runner::NoopRunner>(logger.Component("noop-runner"));
    fallback = s->noop_runner.get();
  }
  if (!in.hub) {
    if (config.GetString("coder.runner") == "loop") {
      logger.Info("Loop Runner enabled", {{"provider", s->provider.provider}, {"model", s->provider.model}});
    } else if (!s->provider.api_key.empty()) {
      logger.Info("Agent Runner enabled", {{"provider", s->provider.provider}, {"model", s->provider.model}});
    } else {
      logger.Info("No LLM API key configured; using NoopRunner");
    }
  }
  s->agents = std::make_unique<agent::Registry>(fallback, logger);

  // The check of a new workspace directory before it is saved.
  config.RegisterValidator("paths.workspace", [](std::string_view value) { return ValidateWorkspacePath(value); });

  // Every task goes to the runner of its agent.
  s->dispatch = std::make_unique<agent::DispatchRunner>(s->agents.get());

  // The hooks around every run, and the queue that runs them: 100 tasks per
  // conversation, at most 4 chats answered at once.
  s->hooks = std::make_unique<RunHooks>(*s->runs, *s->session_index, s->idempotency.get(), *in.bus,
                                        in.hook_ctx);
  RunHooks* hooks = s->hooks.get();
  s->lane_queue = gateway::queue::NewSequentialQueue(
      *s->dispatch,
      gateway::queue::Config{
          .max_depth_per_partition = 100,
          .max_concurrent_main = 4,
          .on_task_start = [hooks](const gateway::domain::Task& task) { hooks->OnTaskStart(task); },
          .on_task_done = [hooks](const gateway::domain::Task& task,
                                  const std::optional<Error>& err) { hooks->OnTaskDone(task, err); },
          .logger = logger.Component("lane-queue")});
  return s;
}

}  // namespace ostrel::app
