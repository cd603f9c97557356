#pragma once

// The plugin manager owns every plugin of the server. Start discovers the
// plugin directories, keeps one Process per valid manifest and learns which
// plugins are approved, for exactly the code they had when approved (their
// CodeHash); Rescan looks at the directories again, for plugins added,
// updated or removed since. Afterwards it approves and revokes plugins, starts approved
// ones (eagerly, on the first tool call, and again after a crash, with a
// backoff), routes tool calls to them, keeps each plugin's typed
// configuration with its secrets encrypted, pushes configuration changes to
// running plugins (debounced), and publishes the plugin events.
//
// Every child is bound to the manager's own lifetime, not to the request
// that happened to start it; Stop stops the plugins gracefully first and
// ends that lifetime afterwards.
//
// Threads: callers from anywhere. The manager adds one recovery thread, one
// thread per scheduled restart and per pending configuration notification;
// Stop joins them all. mu_ (reader/writer) guards the plugin table; it is
// taken before a process's own lock, never inside it, and debounce_mu_ and
// tasks_mu_ are leaves.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/config/encryptor.h"
#include "server/events/bus.h"
#include "server/plugin/config_schema.h"
#include "server/plugin/manifest.h"
#include "server/plugin/process.h"
#include "server/plugin/recovery.h"
#include "server/plugin/store.h"
#include "server/skills/manager.h"

namespace ostrel::plugin {

inline constexpr Sentinel kErrPluginNotFound{"plugin: not found"};
inline constexpr Sentinel kErrPluginNotApproved{"plugin: not approved"};
inline constexpr Sentinel kErrPluginAlreadyApproved{"plugin: already approved"};
inline constexpr Sentinel kErrPluginPermanentlyFailed{"plugin: permanently failed"};
// The plugin's files are not the ones an approval was asked for.
inline constexpr Sentinel kErrPluginChanged{"plugin: changed since it was shown"};
inline constexpr Sentinel kErrToolDisabled{"plugin: tool disabled"};
inline constexpr Sentinel kErrConfigInvalid{"plugin: configuration invalid"};

struct ManagerConfig {
  std::vector<std::string> paths;
  std::vector<std::string> allowed_interpreters = DefaultInterpreters();
  std::chrono::nanoseconds initialize_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds shutdown_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds tool_timeout = std::chrono::seconds(60);
  int64_t max_message_bytes = 16777216;
  int max_restart_attempts = 3;
  std::chrono::nanoseconds restart_backoff_base = std::chrono::seconds(1);
  std::chrono::nanoseconds stable_after = std::chrono::seconds(60);
  // How often crashed plugins are looked for, and how long configuration
  // changes are gathered before one "config/changed" goes out.
  std::chrono::nanoseconds recovery_interval = std::chrono::seconds(2);
  std::chrono::nanoseconds config_debounce = std::chrono::milliseconds(500);
  // Variables of the server's secrets that no manifest may ask for.
  std::set<std::string> refused_env;
  // A folder of the server's for the plugins' compiled Python modules;
  // empty: none are kept.
  std::string bytecode_dir;
  // The restart jitter's random source; unset is a real one.
  std::function<double()> random;
};

// One tool of a plugin. JSON keys: "plugin", "name" (namespaced),
// "description", "risk_level", "enabled".
struct ToolInfo {
  std::string plugin;
  std::string name;
  std::string description;
  std::string risk_level;
  bool enabled = false;

  nlohmann::ordered_json ToJson() const;
};

struct SetConfigResult {
  bool valid = false;
  std::vector<ConfigValidationError> errors;
  bool reload_sent = false;
};

struct ValidateConfigResult {
  bool valid = false;
  std::vector<ConfigValidationError> errors;
};

class Manager final : public skills::PluginSkillProvider {
 public:
  // Null stores become empty in-memory ones; `bus` and `encryptor` may be
  // null. Each given pointer must outlive the manager.
  Manager(ManagerConfig config, ApprovalStore* approvals, ConfigStore* configs, events::Bus* bus,
          const config::Encryptor* encryptor, log::Logger logger);
  ~Manager() override;  // Stop with a background context
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Discovery, approvals, eager starts, then the recovery loop. "plugin
  // discovery: ..." when a plugin path cannot be read.
  [[nodiscard]] Status Start(const Context& ctx);
  // Makes the plugins those under the paths now: one added since is taken
  // in as at Start (approved when an approval covers its files, started
  // when eager); one whose manifest changed is stopped and taken in again
  // with the new one (its version, tools and settings schema); one whose
  // directory is gone, or whose manifest no longer validates, is stopped and
  // dropped. Approvals and stored settings are kept by name, so files put
  // back come back approved. "plugin discovery: ..." when a plugin path
  // cannot be read; nothing changes then.
  [[nodiscard]] Status Rescan(const Context& ctx);
  // Once: stops every plugin (publishing "plugin.stopped" for each), then
  // ends the manager's lifetime and joins its threads. Returns the first
  // stop error.
  Status Stop(const Context& ctx);

  [[nodiscard]] Status EnsureStarted(const Context& ctx, const std::string& name);
  // Starts the plugin when needed and calls `tool` ("p/t" or "t") on it.
  [[nodiscard]] Result<std::string> Execute(const Context& ctx, const std::string& plugin,
                                            const std::string& tool, const nlohmann::json& args);
  // The approved plugin that owns "plugin/tool"; empty when none.
  std::string PluginForTool(const std::string& tool) const;

  // Approves the plugin for its files as they are now. A non-empty
  // `shown_hash` is the code_hash the user was shown: when the files have
  // changed since, nothing is approved and kErrPluginChanged is returned.
  [[nodiscard]] Status ApprovePlugin(const Context& ctx, const std::string& name,
                                     const std::string& approved_by, const std::string& notes,
                                     const std::string& shown_hash = "");
  [[nodiscard]] Status RevokePlugin(const Context& ctx, const std::string& name);
  [[nodiscard]] Status StopPlugin(const Context& ctx, const std::string& name);

  [[nodiscard]] Result<PluginInfo> PluginStatus(const std::string& name) const;
  std::vector<PluginInfo> ListPlugins() const;
  [[nodiscard]] Result<std::vector<ToolInfo>> PluginToolInfos(const std::string& name) const;
  std::vector<ToolInfo> AllPluginToolInfos() const;
  std::vector<std::string> PluginToolNames(const std::string& name) const;
  struct ProtocolLogPage {
    std::vector<ProtocolMessage> messages;
    int64_t next_seq = 0;
  };
  [[nodiscard]] Result<ProtocolLogPage> PluginProtocolLog(const std::string& name, int64_t since) const;
  std::vector<skills::SkillDef> PluginSkills() override;

  [[nodiscard]] Status SetToolEnabled(const Context& ctx, PreferenceStore& prefs, const std::string& plugin,
                                      const std::string& tool, bool enabled);

  [[nodiscard]] Result<std::optional<ConfigSchema>> GetConfigSchema(const std::string& name) const;
  [[nodiscard]] Result<ConfigValues> GetConfig(const Context& ctx, const std::string& name);
  [[nodiscard]] Result<SetConfigResult> SetConfig(const Context& ctx, const std::string& name,
                                                  const ConfigValues& values);
  [[nodiscard]] Result<ValidateConfigResult> ValidateConfig(const std::string& name,
                                                            const ConfigValues& values) const;
  [[nodiscard]] Status DeleteConfig(const Context& ctx, const std::string& name);

  // Runs `fn` for every plugin under the read lock (the registry's walks).
  void ForEachPlugin(const std::function<void(const Process&)>& fn) const;

  // The plugin's process, for tests that reach into it; null when unknown.
  Process* ProcessForTest(const std::string& name) const {
    std::shared_ptr<Entry> e = Find(name);
    return e == nullptr ? nullptr : e->process.get();
  }

 private:
  struct Entry {
    std::unique_ptr<Process> process;
    std::string approved_hash;           // guarded by Manager::mu_
    std::atomic<bool> restart_pending{false};
    // Dropped by Rescan: never started again (a caller may still hold it).
    std::atomic<bool> retired{false};
  };
  // Looked up under the read lock; the entry stays valid for the holder even
  // when Rescan drops it meanwhile.
  std::shared_ptr<Entry> Find(const std::string& name) const;
  // Takes a valid manifest in as Start does (approval, eager start).
  void AddPlugin(const Context& ctx, Manifest m);
  // Stops a plugin Rescan drops and takes it out of the table.
  void RetirePlugin(const Context& ctx, const std::shared_ptr<Entry>& entry);
  [[nodiscard]] Status StartPlugin(const Context& ctx, Entry& entry);
  void CheckCrashed();
  void ScheduleConfigNotify(const std::string& name, ConfigValues values);
  void Spawn(std::function<void()> fn);
  void JoinTasks(bool all);
  void Publish(const Context& ctx, events::Event event) const;
  PluginInfo Augment(const Process& process) const;
  [[nodiscard]] Result<ConfigValues> EncryptSecrets(const ConfigSchema& schema, ConfigValues values) const;
  // Secrets are opened where the encryptor can; one it cannot open (another
  // key, no encryptor) stays sealed, so that storing the values back keeps it.
  ConfigValues DecryptSecrets(const std::optional<ConfigSchema>& schema, ConfigValues values) const;
  // `values` without the secrets that are still sealed: what a plugin is
  // given, which must never be ciphertext.
  ConfigValues SealedSecretsRemoved(const std::optional<ConfigSchema>& schema, ConfigValues values) const;

  const ManagerConfig config_;
  std::unique_ptr<ApprovalStore> own_approvals_;
  std::unique_ptr<ConfigStore> own_configs_;
  ApprovalStore& approvals_;
  ConfigStore& configs_;
  events::Bus* const bus_;
  const config::Encryptor* const encryptor_;
  const log::Logger log_;
  RecoveryPolicy recovery_;
  // The plugins' code hashes, read again only when their files change.
  mutable CodeHashCache hashes_;

  // The lifetime every child is bound to; ended by Stop.
  Context lifetime_ = Context::Background();
  CancelFunc end_lifetime_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> plugins_;  // guarded by mu_

  std::mutex scan_mu_;  // one Rescan at a time; taken before mu_
  // The directories and manifests of plugins already reported invalid, so
  // that each rescan does not log them again; guarded by scan_mu_.
  std::set<std::string> reported_invalid_;

  std::mutex debounce_mu_;
  std::map<std::string, uint64_t> debounce_gen_;  // guarded by debounce_mu_
  uint64_t next_gen_ = 0;                         // guarded by debounce_mu_

  std::mutex tasks_mu_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Task> tasks_;  // guarded by tasks_mu_

  std::mutex run_mu_;          // orders Start's loop launch against Stop
  bool stopped_ = false;       // guarded by run_mu_
  std::thread recovery_loop_;  // guarded by run_mu_
};

}  // namespace ostrel::plugin
