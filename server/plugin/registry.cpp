/*
 * Decides which plugin tools the agents see and may call. Listing and lookup walk the manager's
 * processes, take what each offers in its current state and drop tools whose switch is off;
 * Executor asks the manager for a tool's owner, checks the same switch and passes the call on.
 * Both consult PreferenceCache, which answers from memory and is filled by Refresh and SetEnabled.
 * The prompt block is built separately from process info, skills and tool names.
 */
#include "server/plugin/registry.h"

#include <algorithm>
#include <mutex>

#include "server/gateway/loop/errors.h"
#include "server/plugin/protocol.h"

namespace ostrel::plugin {
namespace {

using gateway::loop::ToolDef;

// Switches are stored under the short name, so "wx/echo" must become "echo" before a lookup. A
// name without a slash is returned unchanged.
std::string ToolShortName(const std::string& tool) {
  const size_t slash = tool.find('/');
  return slash == std::string::npos ? tool : tool.substr(slash + 1);
}

// The tools a plugin offers in its state; none for one that is not approved.
std::vector<ToolDef> Offered(const Process& p) {
  if (!p.IsApproved()) return {};
  // Read once, so that the comparisons below all judge the same state.
  const std::string state = p.GetState();
  if (state == kStateReady) return p.Tools();
  if (state == kStateApproved || state == kStateStarting || state == kStateCrashed || state == kStateStopped) {
    return PluginToolDefs(p.GetManifest(), {}, log::Logger());  // the manifest's tools
  }
  // Any other state offers nothing, even for an approved plugin.
  return {};
}

}  // namespace

Status PreferenceCache::Refresh(const Context& ctx) {
  auto prefs = store_.ListPreferences(ctx, "");
  if (!prefs) return Fail(prefs.error());
  // Built before taking the lock, so concurrent lookups wait only for the move and not for the
  // store.
  std::map<std::string, bool> fresh;
  for (const ToolPreference& p : *prefs) fresh[p.plugin_name + ":" + p.tool_name] = p.enabled;
  std::unique_lock lock{mu_};
  enabled_ = std::move(fresh);
  return OkStatus();
}

bool PreferenceCache::Enabled(const std::string& plugin, const std::string& tool) const {
  std::shared_lock lock{mu_};
  auto it = enabled_.find(plugin + ":" + tool);
  // A tool without an entry counts as enabled, so an empty cache hides nothing.
  return it == enabled_.end() || it->second;
}

Result<ToolPreference> PreferenceCache::GetPreference(const Context& ctx, const std::string& plugin,
                                                      const std::string& tool) {
  return store_.GetPreference(ctx, plugin, tool);
}

Result<std::vector<ToolPreference>> PreferenceCache::ListPreferences(const Context& ctx,
                                                                     const std::string& plugin) {
  return store_.ListPreferences(ctx, plugin);
}

Status PreferenceCache::SetEnabled(const Context& ctx, const std::string& plugin, const std::string& tool,
                                   bool enabled) {
  // The store goes first: if it refuses the write, the cache keeps its old value and the caller
  // gets the error.
  if (auto st = store_.SetEnabled(ctx, plugin, tool, enabled); !st) return st;
  std::unique_lock lock{mu_};
  enabled_[plugin + ":" + tool] = enabled;
  return OkStatus();
}

bool PluginRegistry::Allowed(const std::string& plugin, const std::string& tool_name) const {
  return prefs_ == nullptr || prefs_->Enabled(plugin, ToolShortName(tool_name));
}

std::vector<ToolDef> PluginRegistry::Tools() const {
  std::vector<ToolDef> out;
  manager_.ForEachPlugin([&](const Process& p) {
    // Offered returns a fresh vector that lives until the loop ends, so its elements can be moved
    // out.
    for (ToolDef& t : Offered(p)) {
      if (Allowed(p.Name(), t.name)) out.push_back(std::move(t));
    }
  });
  return out;
}

std::optional<ToolDef> PluginRegistry::Get(const std::string& name) const {
  std::optional<ToolDef> found;
  bool matched = false;
  manager_.ForEachPlugin([&](const Process& p) {
    // The callback cannot stop the walk, so after a match the remaining plugins are skipped here.
    if (matched) return;
    for (ToolDef& t : Offered(p)) {
      if (t.name != name) continue;
      // Set before the switch is checked: a disabled first match ends the search, and a tool of
      // the same name from a later plugin does not take its place.
      matched = true;
      if (Allowed(p.Name(), t.name)) found = std::move(t);
      return;
    }
  });
  return found;
}

Result<nlohmann::json> PluginRegistry::Schema(const std::string& name) const {
  auto def = Get(name);
  if (!def) return Fail(gateway::loop::kErrToolNotFound);
  return def->params_schema;
}

Result<std::string> Executor::Execute(const Context& ctx, const std::string& name, const nlohmann::json& args) {
  const std::string plugin = manager_.PluginForTool(name);
  if (plugin.empty()) return Fail(gateway::loop::kErrToolNotFound);
  // Needed although the registry hides disabled tools, because a caller can still pass such a
  // name.
  if (prefs_ != nullptr && !prefs_->Enabled(plugin, ToolShortName(name))) {
    return Fail(Error::FromSentinel(kErrToolDisabled, std::string(kErrToolDisabled.text()) + ": " + name));
  }
  return manager_.Execute(ctx, plugin, name, args);
}

std::string FormatSystemPromptBlock(Manager& manager, bool double_underscore) {
  const std::string sep = double_underscore ? "__" : "/";
  // The processes' own view, not ListPlugins: every run's prompt is built
  // here, and that would list each plugin's files for its hash and read its
  // stored configuration, neither of which the block shows.
  std::vector<PluginInfo> plugins;
  // Only copies are taken inside the walk; the manager is asked for skills and tool names after it
  // has ended.
  manager.ForEachPlugin([&](const Process& p) { plugins.push_back(p.Info()); });
  std::map<std::string, std::vector<std::string>> skills_of;
  for (const skills::SkillDef& s : manager.PluginSkills()) {
    // A skill without a plugin name belongs to no entry of the block.
    if (!s.plugin_name.empty()) skills_of[s.plugin_name].push_back(s.name);
  }
  struct Entry {
    PluginInfo info;
    std::vector<std::string> tools;
    std::vector<std::string> skills;
  };
  std::vector<Entry> entries;
  for (const PluginInfo& info : plugins) {
    if (!info.approved) continue;
    // For a plugin without skills, operator[] yields an empty list, and its Skills line is left
    // out below.
    Entry e{info, {}, skills_of[info.name]};
    // Plugin "wx" with tool "echo" gives "wx__echo" or "wx/echo", matching the form the block's
    // introduction describes.
    for (const std::string& t : manager.PluginToolNames(info.name)) e.tools.push_back(info.name + sep + t);
    entries.push_back(std::move(e));
  }
  // Leaves the prompt without a heading when there is nothing to list.
  if (entries.empty()) return "";
  // Sorting by name makes the text independent of the order in which the manager walks its
  // plugins.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.info.name < b.info.name; });
  std::string out = "\n## Plugins\n\n";
  out += "You have access to tools provided by installed plugins. Plugin tools are namespaced as `plugin-name";
  out += sep;
  out += "tool-name`.\nPlugins that are stopped will be started automatically when you call their tools.\n";
  out += "\n### Installed Plugins\n";
  auto join = [](const std::vector<std::string>& items, bool quoted) {
    std::string s;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) s += ", ";
      s += quoted ? "`" + items[i] + "`" : items[i];
    }
    return s;
  };
  for (const Entry& e : entries) {
    out += "\n- **" + e.info.name + "**";
    if (!e.info.version.empty()) out += " (v" + e.info.version + ")";
    out += " [" + e.info.state + "]";
    if (!e.info.description.empty()) out += " \u2014 " + e.info.description;
    out += "\n";
    if (!e.tools.empty()) out += "  Tools: " + join(e.tools, true) + "\n";
    if (!e.skills.empty()) out += "  Skills: " + join(e.skills, false) + " (use via `use_skill`)\n";
  }
  return out;
}

}  // namespace ostrel::plugin
