/*
 * Wires plugins into the server: it builds the stores and the manager, starts the manager on its
 * own thread, and passes tools and prompt text on to the agents. InitPluginManager builds each
 * part after those it points to. The registries, executors and prompt blocks made later read that
 * same manager, and the first two share its preference cache as well. Teardown stops the manager
 * and joins the thread before the members go.
 */
#include "server/app/plugin_setup.h"

#include <filesystem>
#include <utility>

#include "lib/afs/policy.h"
#include "server/config/manager.h"
#include "server/plugin/coder/adapter.h"
#include "server/plugin/pgstore/pgstore.h"
#include "server/shared/home/instance_lock.h"

namespace ostrel::app {

PluginSetup::~PluginSetup() {
  Stop(Context::Background());
  // The thread uses a raw pointer to the manager, so it has to end before manager_ is destroyed.
  // Destroying a thread that is still joinable would also terminate the process.
  if (start_.joinable()) start_.join();
}

void PluginSetup::Stop(const Context& ctx) {
  // manager_ is null in a setup that was only default-constructed, and then there is nothing to
  // stop. The result is dropped because the destructor has no caller to give it to.
  if (manager_) (void)manager_->Stop(ctx);
}

std::unique_ptr<plugin::PluginRegistry> PluginSetup::NewRegistry() const {
  return std::make_unique<plugin::PluginRegistry>(*manager_, prefs_.get());
}

std::unique_ptr<plugin::Executor> PluginSetup::NewExecutor() const {
  return std::make_unique<plugin::Executor>(*manager_, prefs_.get());
}

std::string PluginSetup::PromptBlock(bool double_underscore) const {
  return plugin::FormatSystemPromptBlock(*manager_, double_underscore);
}

Result<gateway::runner::Messages> PluginPromptBuilder::Build(const Context& ctx,
                                                            const gateway::runner::PromptBuildOptions& options) {
  // The caller's options are const, so the block goes onto a copy, after whatever system prompt is
  // already there.
  gateway::runner::PromptBuildOptions with = options;
  with.system_prompt += plugins_.PromptBlock(double_underscore_);
  return inner_.Build(ctx, with);
}

void AddPluginExtensions(PluginSetup& plugins, RunnerExtensions& extensions) {
  PluginSetup* p = &plugins;
  extensions.host_tools.push_back([p](const BuildContext&) -> std::optional<HostRegistry> {
    struct Bundle {
      std::unique_ptr<plugin::PluginRegistry> registry;
      std::unique_ptr<plugin::Executor> executor;
      std::unique_ptr<plugin::CoderAdapter> adapter;
    };
    // Each call makes a fresh bundle. The adapter is declared last in it and so is destroyed
    // first, before the registry and executor it was built on.
    auto bundle = std::make_shared<Bundle>();
    bundle->registry = p->NewRegistry();
    bundle->executor = p->NewExecutor();
    bundle->adapter = std::make_unique<plugin::CoderAdapter>(*bundle->registry, *bundle->executor);
    const plugin::CoderAdapter* adapter = bundle->adapter.get();
    // This shared pointer points at the adapter but counts references on the whole bundle, so the
    // last holder frees all three objects together.
    return HostRegistry{.registry = std::shared_ptr<coder::agent::ToolRegistry>(bundle, bundle->adapter.get()),
                        .system_prompt = "",
                        // The registry keeps the bundle, and the adapter with it, for the judge's lifetime.
                        .risk_of = [adapter](std::string_view name) { return adapter->RiskOf(name); }};
  });
  extensions.coder_prompt_blocks.push_back([p] { return p->PromptBlock(/*double_underscore=*/true); });
}

std::set<std::string> SecretEnvVars(const config::Manager& config) {
  std::set<std::string> vars;
  auto snapshot = config.GetSnapshot();
  if (snapshot == nullptr) return vars;
  for (const auto& [key, value] : snapshot->values) {
    const auto& def = value.definition;
    // Either mark is enough: a key flagged sensitive counts even if its type is not secret. Keys
    // without a variable name are skipped, and two keys naming the same variable give one entry.
    if (!def.env_var.empty() && (def.sensitive || def.value_type == config::store::kTypeSecret)) {
      vars.insert(def.env_var);
    }
  }
  return vars;
}

namespace {

// The server's folder for its plugins' compiled Python modules, made
// owner-only; empty when there is none, and then none are kept.
std::string BytecodeDir(const log::Logger& logger) {
  auto home = shared::home::OstrelHome();
  if (!home) {
    logger.Warn("No folder for plugin bytecode; Python plugins compile at every start", {{"error", home.error()}});
    return "";
  }
  const std::filesystem::path dir = std::filesystem::path(*home) / "cache" / "plugin-bytecode";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Permissions are replaced, not added, so a folder left from an earlier run with mode 0755
  // becomes 0700. Only the last folder is changed, not its parents.
  if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  // The second call runs only if the first succeeded, so this one check covers both failures.
  if (ec) {
    logger.Warn("No folder for plugin bytecode; Python plugins compile at every start",
                {{"dir", dir.string()}, {"error", ec.message()}});
    return "";
  }
  return dir.string();
}

}  // namespace

std::unique_ptr<PluginSetup> InitPluginManager(const log::Logger& logger, const config::Manager& config,
                                               const std::string& workspace_dir, db::Pool* pool,
                                               const config::Encryptor* encryptor, events::Bus& bus) {
  auto workspace = afs::ResolveWorkspace(workspace_dir, /*create=*/true);
  if (!workspace) {
    logger.Error("Invalid workspace directory; plugin manager unavailable",
                 {{"error", workspace.error()}, {"dir", workspace_dir}});
    return nullptr;
  }
  auto setup = std::make_unique<PluginSetup>();
  setup->dir_ = (std::filesystem::path(*workspace) / ".plugins").string();
  // Without a pool, approvals and configs stay null and are passed to the manager that way; only
  // preferences get an in-memory store.
  plugin::ApprovalStore* approvals = nullptr;
  plugin::ConfigStore* configs = nullptr;
  plugin::PreferenceStore* prefs = nullptr;
  if (pool != nullptr) {
    logger.Info("Plugin stores: PostgreSQL");
    // One store object fills all three roles. The setup owns it, and the pointers below only
    // borrow it.
    setup->pg_ = std::make_unique<plugin::pgstore::PgStore>(*pool);
    approvals = setup->pg_.get();
    configs = setup->pg_.get();
    prefs = setup->pg_.get();
  } else {
    logger.Warn("Plugin stores: in-memory (no database pool available)");
    setup->mem_prefs_ = std::make_unique<plugin::MemPreferenceStore>();
    prefs = setup->mem_prefs_.get();
  }
  setup->prefs_ = std::make_unique<plugin::PreferenceCache>(*prefs);
  // A failed load is only a warning, and setup goes on with the cache as it stands.
  if (auto st = setup->prefs_->Refresh(Context::Background()); !st) {
    logger.Warn("Failed to load plugin tool preferences", {{"error", st.error()}});
  }
  plugin::ManagerConfig cfg;
  cfg.paths = {setup->dir_};
  cfg.refused_env = SecretEnvVars(config);
  cfg.bytecode_dir = BytecodeDir(logger);
  setup->manager_ = std::make_unique<plugin::Manager>(std::move(cfg), approvals, configs, &bus, encryptor, logger);
  setup->rpc_ = std::make_shared<rpc::PluginHandler>(*setup->manager_, setup->prefs_.get(), logger);
  // The thread takes the manager's address, not the local `setup`, which is moved out on return
  // while the manager stays where it is on the heap.
  plugin::Manager* manager = setup->manager_.get();
  // Launched after everything the manager uses is in place. The function returns without waiting,
  // so a failed start shows up only in the log, not as a null result.
  setup->start_ = std::thread([manager, logger] {
    if (auto st = manager->Start(Context::Background()); !st) {
      logger.Error("plugin manager start failed", {{"error", st.error()}});
    }
  });
  logger.Info("Plugin manager initialized", {{"dir", setup->dir_}});
  return setup;
}

}  // namespace ostrel::app
