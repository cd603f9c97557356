#pragma once

// The plugin manager of one service set: the plugins of "<workspace>/.plugins"
// with the PostgreSQL stores when the set has a pool (in-memory ones
// otherwise), started in the background, and what the rest of the server
// reaches it through: the "plugin." method family, the agents' tool
// registry, executor and prompt block, and the skills manager's plugin
// skills. Every registry handed out reads the one preference cache, so a
// tool switched off through the methods is gone for the agents at once.
//
// Built and destroyed by the wiring's thread; what it hands out is safe from
// any thread and borrows the PluginSetup, which must outlive it.

#include <memory>
#include <set>
#include <string>
#include <thread>

#include "lib/runtime/log.h"
#include "server/app/coder.h"
#include "server/gateway/runner/runner.h"
#include "server/plugin/manager.h"
#include "server/plugin/registry.h"
#include "server/plugin/store.h"
#include "server/rpc/plugin_methods.h"

namespace ostrel::config {
class Encryptor;
class Manager;
}  // namespace ostrel::config
namespace ostrel::db {
class Pool;
}  // namespace ostrel::db
namespace ostrel::events {
class Bus;
}  // namespace ostrel::events
namespace ostrel::plugin::pgstore {
class PgStore;
}  // namespace ostrel::plugin::pgstore

namespace ostrel::app {

class PluginSetup {
 public:
  PluginSetup() = default;
  PluginSetup(const PluginSetup&) = delete;
  PluginSetup& operator=(const PluginSetup&) = delete;
  // Stops every plugin and waits for the background start.
  ~PluginSetup();

  plugin::Manager& manager() { return *manager_; }
  plugin::PreferenceCache& preferences() { return *prefs_; }
  const std::string& dir() const { return dir_; }
  std::shared_ptr<rpc::PluginHandler> rpc() const { return rpc_; }

  // The tools of approved, enabled plugins as "plugin/tool", their executor
  // (which refuses a disabled tool), and the prompt block for that naming.
  std::unique_ptr<plugin::PluginRegistry> NewRegistry() const;
  std::unique_ptr<plugin::Executor> NewExecutor() const;
  std::string PromptBlock(bool double_underscore) const;

  // Stops the plugins (publishing "plugin.stopped" for each); once.
  void Stop(const Context& ctx);

 private:
  friend std::unique_ptr<PluginSetup> InitPluginManager(const log::Logger&, const config::Manager&,
                                                        const std::string&, db::Pool*,
                                                        const config::Encryptor*, events::Bus&);
  std::string dir_;
  std::unique_ptr<plugin::pgstore::PgStore> pg_;
  std::unique_ptr<plugin::MemPreferenceStore> mem_prefs_;
  std::unique_ptr<plugin::PreferenceCache> prefs_;
  std::unique_ptr<plugin::Manager> manager_;
  std::shared_ptr<rpc::PluginHandler> rpc_;
  std::thread start_;
};

// A prompt builder that adds the plugins block (built anew for every run, as
// plugins start, stop and get approved) to the system prompt, then asks
// `inner`. Both `inner` and `plugins` must outlive it.
class PluginPromptBuilder final : public gateway::runner::PromptBuilder {
 public:
  PluginPromptBuilder(gateway::runner::PromptBuilder& inner, const PluginSetup& plugins, bool double_underscore)
      : inner_(inner), plugins_(plugins), double_underscore_(double_underscore) {}
  [[nodiscard]] Result<gateway::runner::Messages> Build(const Context& ctx,
                                                        const gateway::runner::PromptBuildOptions& options) override;

 private:
  gateway::runner::PromptBuilder& inner_;
  const PluginSetup& plugins_;
  const bool double_underscore_;
};

// Adds the plugins to every runner generation: their tools to the coding
// agent's host tool set (as "plugin__tool") and their "__" block to its
// system prompt. `plugins` must outlive the generations.
void AddPluginExtensions(PluginSetup& plugins, RunnerExtensions& extensions);

// The environment variables of the configuration's secret keys, which no
// plugin manifest may ask for.
std::set<std::string> SecretEnvVars(const config::Manager& config);

// The plugin manager over "<workspace_dir>/.plugins" (logged as "Plugin
// manager initialized"); null, with the error "Invalid workspace directory;
// plugin manager unavailable", when the workspace cannot be resolved. Its
// stores are PostgreSQL's over `pool`, or in memory when `pool` is null;
// `encryptor` is null when none could be loaded. `config`, `bus` and what
// is given outlive the returned setup.
std::unique_ptr<PluginSetup> InitPluginManager(const log::Logger& logger, const config::Manager& config,
                                               const std::string& workspace_dir, db::Pool* pool,
                                               const config::Encryptor* encryptor, events::Bus& bus);

}  // namespace ostrel::app
