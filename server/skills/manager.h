#pragma once

// The skills manager: scans the workspace's skills directory and the skills
// of approved plugins, reconciles them with the stored records (one scope per
// workspace directory, the empty scope for plugin skills), applies the
// activation mode, and publishes an immutable snapshot of the active skills
// from which the two prompt blocks and the "use_skill" tool are served.
//
// Threads: scans, directory switches and settings swaps are serialised by
// mu_; readers of the snapshot and settings (prompt blocks, GetSkill, the
// tool) take no lock. Change callbacks run after mu_ is released, on the
// thread that scanned.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/llm/tools/platform_tool.h"
#include "lib/llm/tools/tool.h"
#include "lib/runtime/callback_list.h"
#include "lib/runtime/context.h"
#include "lib/runtime/rescan_loop.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/skills/scanner.h"

namespace ostrel::skills {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusDisabled = "disabled";
inline constexpr std::string_view kStatusRemoved = "removed";
inline constexpr std::string_view kModeControlled = "controlled";
inline constexpr std::string_view kModeAutoAccept = "auto-accept";

// The stored state of one skill.
struct SkillRecord {
  std::string workspace_dir;  // the scope; "" is the global scope
  std::string name;
  std::string path;
  std::string description;
  std::string content_hash;
  int64_t file_size = 0;
  bool always_active = false;
  std::string status;
  std::string source;
  std::string plugin_name;
  TimePoint discovered_at{};
  TimePoint updated_at{};

  bool operator==(const SkillRecord&) const = default;
};

struct ScanResult {
  std::vector<std::string> added, changed, removed;
  int total = 0;
};

// Published once, never modified.
struct Snapshot {
  std::vector<SkillDef> skills;      // active skills, by name
  std::vector<SkillRecord> records;  // workspace scope by name, then global scope by name
  TimePoint scanned_at{};
};

// Storage of skill records.
class SkillStore {
 public:
  virtual ~SkillStore() = default;
  // The records of one scope, ordered by name.
  [[nodiscard]] virtual Result<std::vector<SkillRecord>> List(const Context& ctx,
                                                              std::string_view workspace_dir) = 0;
  // Sets "removed" on the named records of the scope not already removed.
  [[nodiscard]] virtual Status MarkRemoved(const Context& ctx, std::string_view workspace_dir,
                                           const std::vector<std::string>& names) = 0;
  // Changes one record's status; an error when the scope has no such record.
  [[nodiscard]] virtual Status SetStatus(const Context& ctx, std::string_view workspace_dir,
                                         std::string_view name, std::string_view status) = 0;
  // Inserts or replaces a record, keeping its time of discovery.
  [[nodiscard]] virtual Status Upsert(const Context& ctx, const SkillRecord& record) = 0;
};

// The skills of all approved plugins, named "<plugin>/<skill>", source "plugin".
class PluginSkillProvider {
 public:
  virtual ~PluginSkillProvider() = default;
  virtual std::vector<SkillDef> PluginSkills() = 0;
};

// Settings source; zero values for unknown keys or unparsable values.
class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;
  virtual std::chrono::nanoseconds GetDuration(std::string_view key) = 0;
  virtual int64_t GetInt(std::string_view key) = 0;
  virtual std::string GetString(std::string_view key) = 0;
};

class Manager {
 public:
  // `store` must outlive the manager. Reads nothing until the first Scan.
  Manager(SkillStore& store, std::string workspace_dir, ConfigProvider& cfg, log::Logger logger);
  ~Manager();  // stops the poll loop
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // `provider` (may be null) must outlive the manager.
  void SetPluginProvider(PluginSkillProvider* provider);

  [[nodiscard]] Status Load(const Context& ctx);
  // One full scan; on an error the earlier snapshot stays.
  [[nodiscard]] Result<ScanResult> Scan(const Context& ctx);

  // Starts the poll loop (one scan per interval) until `ctx` ends or Close.
  void Start(const Context& ctx);
  void Close();

  // The always-active block, within "skills.max_total_chars" bytes.
  std::string FormatForPrompt() const;
  // The table of skills loadable with "use_skill".
  std::string AvailableSkillsPrompt() const;
  // The active skill of that name. Errors: "skills: no skills loaded" before
  // the first scan; "skills: skill %q not found or not active".
  [[nodiscard]] Result<SkillDef> GetSkill(std::string_view name) const;
  std::vector<SkillDef> ActiveSkills() const;
  std::vector<SkillRecord> AllRecords() const;
  std::string Mode() const;

  // Set "active" / "disabled" in the workspace scope, else the global one;
  // the first store error when neither has the skill. A scan follows.
  [[nodiscard]] Status Enable(const Context& ctx, std::string_view name);
  [[nodiscard]] Status Disable(const Context& ctx, std::string_view name);

  void OnChange(std::function<void()> fn);
  [[nodiscard]] Status SetWorkspaceDir(const Context& ctx, std::string dir);
  // Applies the settings again; the poll loop picks up a new interval. No rescan.
  void Reconfigure(ConfigProvider& cfg);

 private:
  struct Settings {
    std::string skills_dir;
    std::string mode;
    std::chrono::nanoseconds scan_interval{};
    int64_t max_chars = 0;
  };
  static std::shared_ptr<const Settings> ReadSettings(ConfigProvider& cfg);
  std::string CurrentWorkspaceDir();
  [[nodiscard]] Status SetStatusEitherScope(const Context& ctx, std::string_view name,
                                            std::string_view status);
  [[nodiscard]] Status ReconcileScoped(const Context& ctx, const std::vector<SkillDef>& skills,
                                       const std::string& scope, const std::string& mode,
                                       ScanResult& result);
  void RunCallbacks();

  SkillStore& store_;
  const log::Logger log_;

  std::mutex mu_;                   // serialises scans and the two fields below
  std::string workspace_dir_;       // guarded by mu_
  PluginSkillProvider* plugin_provider_ = nullptr;  // guarded by mu_

  std::atomic<std::shared_ptr<const Settings>> cfg_;
  std::atomic<std::shared_ptr<const Snapshot>> cache_;

  CallbackList callbacks_;

  RescanLoop loop_;  // last: stopped and joined before the rest goes
};

// The "use_skill" tool definition and its executor over `manager`, which
// must outlive the executor.
llm::tools::PlatformToolDef UseSkillToolDef();
llm::tools::ExecutorFunc UseSkillExecutor(const Manager& manager);

}  // namespace ostrel::skills
