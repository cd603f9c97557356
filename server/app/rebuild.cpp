#include "server/app/rebuild.h"

#include <utility>

#include "lib/afs/policy.h"
#include "server/agent/registry.h"
#include "server/app/skills_setup.h"
#include "server/app/wiring.h"
#include "server/config/manager.h"
#include "server/rpc/info_methods.h"

namespace ostrel::app {

Rebuilder::Rebuilder(Deps deps) : deps_(std::move(deps)) {}

void Rebuilder::Note(log::Level level, std::string_view message, log::Fields fields) const {
  deps_.notes.Log(level, message, std::move(fields));
}

std::shared_ptr<RunnerGeneration> Rebuilder::Build(bool startup) {
  const log::Logger& logger = deps_.logger;
  const config::Manager* cfg = &deps_.config;
  auto g = std::make_shared<RunnerGeneration>();
  g->provider = ResolveProviderFromConfig(*cfg);
  g->providers = BuildProviderMap(*cfg, logger, deps_.constructors);
  g->workspace_dir = DefaultWorkspaceDir(cfg, logger);
  const BuildContext build{.config = cfg,
                           .provider = g->provider,
                           .providers = &g->providers,
                           .bus = deps_.bus,
                           .workspace_dir = g->workspace_dir,
                           .logger = logger,
                           .ctx = deps_.ctx,
                           .generation = g};
  const RunnerExtensions* ext = deps_.extensions;
  if (ext != nullptr) {
    for (const auto& refresh : ext->refresh) {
      if (refresh) refresh(build);
    }
  }

  g->toolkit = platform::NewToolkit(logger);
  if (ext != nullptr) {
    for (const auto& fill : ext->toolkit) {
      if (fill) fill(*g->toolkit, build);
    }
  }

  const log::Fields which{{"provider", g->provider.provider}, {"model", g->provider.model}};
  if (cfg->GetBool("coder.enabled") && !g->provider.api_key.empty()) {
    auto set = std::make_unique<TaskRunnerSet>();
    agent::coder::CoderConfig coder =
        BuildCoderConfig(build, deps_.coder_sessions, deps_.escalation, g->toolkit.get(), ext, *set);
    if (coder.llm_provider != nullptr) {
      set->SetRunner(agent::coder::NewCoderRunner(std::move(coder), deps_.bus, logger));
      g->runner = std::move(set);
      g->coder = true;
      return g;
    }
    if (startup) {
      Note(log::Level::kError, "Coder agent: no LLM provider found in provider map, falling back to NoopRunner");
      return g;
    }
  }
  if (!g->provider.api_key.empty()) {
    g->runner = NewTaskRunner(RunnerDeps{.config = *cfg,
                                         .provider = g->provider,
                                         .providers = g->providers,
                                         .bus = deps_.bus,
                                         .history = deps_.history,
                                         .toolkit = g->toolkit.get(),
                                         .plugins = deps_.plugins,
                                         .workspace_dir = g->workspace_dir,
                                         .memory = deps_.memory,
                                         .personas = deps_.personas,
                                         .workspace_prompt = deps_.workspace_skills != nullptr
                                                                 ? deps_.workspace_skills->Prompt()
                                                                 : WorkspacePrompt{},
                                         .escalation = deps_.escalation,
                                         .logger = logger});
  }
  if (startup) {
    if (g->provider.api_key.empty()) {
      Note(log::Level::kInfo, "No LLM API key configured; using NoopRunner");
    } else if (cfg->GetString("coder.runner") == "loop") {
      Note(log::Level::kInfo, "Loop Runner enabled", which);
    } else {
      Note(log::Level::kInfo, "Agent Runner enabled", which);
    }
  }
  return g;
}

void Rebuilder::Install(const std::shared_ptr<RunnerGeneration>& g) {
  agent::Registry& agents = deps_.agents;
  if (g->coder) {
    gateway::queue::TaskRunner* coder = &g->runner->runner();
    if (Status st = agents.Replace("coder", coder, g); !st) {
      Note(log::Level::kError, "Failed to replace coder agent", {{"error", st.error()}});
    }
    agents.SetFallback(coder, g);
  } else {
    agents.Unregister("coder");
    if (g->runner) {
      agents.SetFallback(&g->runner->runner(), g);
    } else {
      agents.SetFallback(&deps_.noop);
    }
  }
  current_ = g;
}

void Rebuilder::Start() {
  std::lock_guard lock{mu_};
  if (closed_) return;
  std::shared_ptr<RunnerGeneration> g = Build(/*startup=*/true);
  Install(g);
  if (g->coder) {
    Note(log::Level::kInfo, "Coder agent enabled as default runner",
         {{"provider", g->provider.provider}, {"model", g->provider.model}});
  }
}

void Rebuilder::RebuildOnConfigChange(const std::string& key, const std::string& value) {
  (void)value;
  std::lock_guard lock{mu_};
  if (closed_) return;
  Note(log::Level::kInfo, "Config changed, rebuilding system", {{"key", key}});
  std::shared_ptr<RunnerGeneration> g = Build(/*startup=*/false);
  Install(g);
  const log::Fields which{{"provider", g->provider.provider}, {"model", g->provider.model}};
  if (g->coder) {
    Note(log::Level::kInfo, "Coder agent rebuilt after config change", which);
  } else if (g->runner) {
    Note(log::Level::kInfo, "Base runner rebuilt after config change", which);
  } else {
    Note(log::Level::kInfo, "Config change: no LLM provider available, using NoopRunner");
  }
}

void Rebuilder::ReloadWorkspaceDir(const std::string& key, const std::string& value) {
  const std::string dir = DefaultWorkspaceDir(&deps_.config, deps_.logger);
  Result<std::string> resolved = afs::ResolveWorkspace(dir, /*create=*/true);
  if (!resolved) {
    deps_.logger.Error("Failed to resolve new workspace directory", {{"dir", dir}, {"error", resolved.error()}});
    return;
  }
  {
    std::lock_guard lock{mu_};
    if (closed_) return;
  }
  if (deps_.workspace_skills != nullptr) deps_.workspace_skills->SetWorkspaceDir(deps_.ctx, *resolved);
  if (deps_.server_info != nullptr) deps_.server_info->SetWorkspaceDir(*resolved);
  RebuildOnConfigChange(key, value);
  deps_.logger.Info("Workspace directory hot-reloaded", {{"dir", *resolved}});
}

void Rebuilder::Subscribe(const std::shared_ptr<Rebuilder>& self) {
  config::Manager& config = self->deps_.config;
  const std::weak_ptr<Rebuilder> weak = self;
  for (std::string_view prefix : kRebuildPrefixes) {
    config.OnChange(std::string(prefix), [weak](const std::string& key, const std::string& value) {
      if (std::shared_ptr<Rebuilder> r = weak.lock()) r->RebuildOnConfigChange(key, value);
    });
  }
  config.OnChange(std::string(kWorkspaceKey), [weak](const std::string& key, const std::string& value) {
    if (std::shared_ptr<Rebuilder> r = weak.lock()) r->ReloadWorkspaceDir(key, value);
  });
}

void Rebuilder::Close() {
  std::shared_ptr<RunnerGeneration> released;
  {
    std::lock_guard lock{mu_};
    if (closed_) return;
    closed_ = true;
    released.swap(current_);
  }
  // The registry must not hand out a runner that is about to go.
  deps_.agents.Unregister("coder");
  deps_.agents.SetFallback(&deps_.noop);
}

std::shared_ptr<const RunnerGeneration> Rebuilder::Current() const {
  std::lock_guard lock{mu_};
  return current_;
}

}  // namespace ostrel::app
