#pragma once

// How the agents see the plugins: PluginRegistry lists the tools of approved
// plugins through the loop's ToolRegistry, hiding the ones the owner turned
// off; Executor sends a namespaced call to the plugin that owns it; and
// FormatSystemPromptBlock writes the plugins section of a system prompt.
// They read the manager and keep no copy of plugin state.
//
// The owner's per-tool switches reach every registry and executor through
// one PreferenceCache, the process's preference store: a switch written
// through it is seen by the next lookup, with no refresh to wait for.
//
// All of these are safe from any thread. Lock order: the manager's lock,
// then a process's or the cache's.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/gateway/loop/tool.h"
#include "server/plugin/manager.h"
#include "server/plugin/store.h"

namespace ostrel::plugin {

// A preference store with a cache of its switches in front. Reads of single
// records and lists go to the store; SetEnabled writes through and updates
// the cache.
class PreferenceCache final : public PreferenceStore {
 public:
  explicit PreferenceCache(PreferenceStore& store) : store_(store) {}

  // Reloads the cache from the store. On a store error the cache in place
  // stays and the error is returned.
  [[nodiscard]] Status Refresh(const Context& ctx);
  // False only for a tool whose stored switch is off; `tool` is the short
  // name.
  bool Enabled(const std::string& plugin, const std::string& tool) const;

  Result<ToolPreference> GetPreference(const Context& ctx, const std::string& plugin,
                                       const std::string& tool) override;
  Result<std::vector<ToolPreference>> ListPreferences(const Context& ctx, const std::string& plugin) override;
  Status SetEnabled(const Context& ctx, const std::string& plugin, const std::string& tool,
                    bool enabled) override;

 private:
  PreferenceStore& store_;
  mutable std::shared_mutex mu_;
  std::map<std::string, bool> enabled_;  // "<plugin>:<tool>"; guarded by mu_
};

class PluginRegistry final : public gateway::loop::ToolRegistry {
 public:
  // `manager` and `prefs` (may be null: every tool enabled) must outlive the
  // registry.
  explicit PluginRegistry(const Manager& manager, const PreferenceCache* prefs = nullptr)
      : manager_(manager), prefs_(prefs) {}

  // The enabled tools of approved plugins: the live tools of a ready one,
  // the manifest's of one that is approved, starting, crashed or stopped.
  std::vector<gateway::loop::ToolDef> Tools() const override;
  // The first offered tool of that name; nullopt when there is none or it
  // is disabled.
  std::optional<gateway::loop::ToolDef> Get(const std::string& name) const override;
  // kErrToolNotFound when Get finds nothing.
  Result<nlohmann::json> Schema(const std::string& name) const override;

 private:
  bool Allowed(const std::string& plugin, const std::string& tool_name) const;
  const Manager& manager_;
  const PreferenceCache* const prefs_;
};

class Executor final : public gateway::loop::ToolExecutor {
 public:
  // `manager` and `prefs` (may be null) must outlive the executor.
  explicit Executor(Manager& manager, const PreferenceCache* prefs = nullptr)
      : manager_(manager), prefs_(prefs) {}

  // kErrToolNotFound when no approved plugin owns `name`; kErrToolDisabled
  // ("plugin: tool disabled: <name>") before any start for a tool the
  // owner switched off; otherwise the manager's Execute.
  Result<std::string> Execute(const Context& ctx, const std::string& name, const nlohmann::json& args) override;

 private:
  Manager& manager_;
  const PreferenceCache* const prefs_;
};

// The "## Plugins" block for the approved plugins, in name order, with tool
// names joined by "__" (`double_underscore`) or "/"; empty when none is
// approved.
std::string FormatSystemPromptBlock(Manager& manager, bool double_underscore);

}  // namespace ostrel::plugin
