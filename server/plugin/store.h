#pragma once

// What the owner decided about plugins, behind three small interfaces: the
// approvals (with the code fingerprint each approval was given for), each
// plugin's configuration values (secret fields already encrypted by the
// manager), and the per-tool switches. The Mem* implementations keep them in
// memory for a server without a database; the PostgreSQL one lives in
// server/plugin/pgstore. All are safe from any thread.

#include <chrono>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/plugin/config_schema.h"

namespace ostrel::plugin {

inline constexpr Sentinel kErrApprovalNotFound{"plugin: approval record not found"};
inline constexpr Sentinel kErrConfigNotFound{"plugin: configuration not found"};
inline constexpr Sentinel kErrPreferenceNotFound{"plugin: tool preference not found"};

using TimePoint = std::chrono::system_clock::time_point;

// JSON keys: "plugin_name", "approved", "approved_at", "approved_by" and
// "notes" (left out when empty), "code_hash" (left out when empty),
// "created_at", "updated_at".
struct Approval {
  std::string plugin_name;
  bool approved = false;
  TimePoint approved_at{};  // the zero time while not approved
  std::string approved_by;
  std::string notes;
  // The CodeHash of the plugin when it was approved; empty for a record
  // written before fingerprints were kept, which approves no code.
  std::string code_hash;
  TimePoint created_at{};
  TimePoint updated_at{};

  nlohmann::ordered_json ToJson() const;
};

// JSON keys: "plugin_name", "tool_name", "risk_level", "enabled", "updated_at".
struct ToolPreference {
  std::string plugin_name;
  std::string tool_name;  // without the plugin prefix
  std::string risk_level;  // "critical" for every record written here
  bool enabled = true;
  TimePoint updated_at{};

  nlohmann::ordered_json ToJson() const;
};

class ApprovalStore {
 public:
  virtual ~ApprovalStore() = default;
  // Marks the plugin approved now for the code `code_hash`, creating the
  // record when there is none (the creation time stays otherwise).
  [[nodiscard]] virtual Status Approve(const Context& ctx, const std::string& name,
                                       const std::string& approved_by, const std::string& notes,
                                       const std::string& code_hash) = 0;
  // kErrApprovalNotFound itself when there is no record.
  [[nodiscard]] virtual Result<Approval> GetApproval(const Context& ctx, const std::string& name) = 0;
  // false without error when there is no record.
  [[nodiscard]] virtual Result<bool> IsApproved(const Context& ctx, const std::string& name) = 0;
  [[nodiscard]] virtual Result<std::vector<Approval>> ListApprovals(const Context& ctx) = 0;
  // Not approved, with approval time, approver, notes and fingerprint
  // cleared; creates a record when there is none.
  [[nodiscard]] virtual Status Revoke(const Context& ctx, const std::string& name) = 0;
};

class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  // No error when nothing is stored.
  [[nodiscard]] virtual Status DeleteConfig(const Context& ctx, const std::string& name) = 0;
  // kErrConfigNotFound itself when nothing is stored.
  [[nodiscard]] virtual Result<ConfigValues> GetConfig(const Context& ctx, const std::string& name) = 0;
  // Replaces the stored values as a whole.
  [[nodiscard]] virtual Status SetConfig(const Context& ctx, const std::string& name,
                                         const ConfigValues& values) = 0;
};

class PreferenceStore {
 public:
  virtual ~PreferenceStore() = default;
  // kErrPreferenceNotFound itself when there is none.
  [[nodiscard]] virtual Result<ToolPreference> GetPreference(const Context& ctx, const std::string& plugin,
                                                             const std::string& tool) = 0;
  // The plugin's records; every plugin's for an empty name.
  [[nodiscard]] virtual Result<std::vector<ToolPreference>> ListPreferences(const Context& ctx,
                                                                            const std::string& plugin) = 0;
  // Sets the flag and the update time; a new record gets "critical".
  [[nodiscard]] virtual Status SetEnabled(const Context& ctx, const std::string& plugin,
                                          const std::string& tool, bool enabled) = 0;
};

class MemApprovalStore final : public ApprovalStore {
 public:
  Status Approve(const Context& ctx, const std::string& name, const std::string& approved_by,
                 const std::string& notes, const std::string& code_hash) override;
  Result<Approval> GetApproval(const Context& ctx, const std::string& name) override;
  Result<bool> IsApproved(const Context& ctx, const std::string& name) override;
  Result<std::vector<Approval>> ListApprovals(const Context& ctx) override;
  Status Revoke(const Context& ctx, const std::string& name) override;

 private:
  std::shared_mutex mu_;
  std::map<std::string, Approval> records_;  // guarded by mu_
};

class MemConfigStore final : public ConfigStore {
 public:
  Status DeleteConfig(const Context& ctx, const std::string& name) override;
  Result<ConfigValues> GetConfig(const Context& ctx, const std::string& name) override;
  Status SetConfig(const Context& ctx, const std::string& name, const ConfigValues& values) override;

 private:
  std::shared_mutex mu_;
  std::map<std::string, ConfigValues> configs_;  // guarded by mu_
};

class MemPreferenceStore final : public PreferenceStore {
 public:
  Result<ToolPreference> GetPreference(const Context& ctx, const std::string& plugin,
                                       const std::string& tool) override;
  Result<std::vector<ToolPreference>> ListPreferences(const Context& ctx, const std::string& plugin) override;
  Status SetEnabled(const Context& ctx, const std::string& plugin, const std::string& tool,
                    bool enabled) override;

 private:
  std::shared_mutex mu_;
  std::map<std::string, ToolPreference> prefs_;  // "<plugin>:<tool>"; guarded by mu_
};

}  // namespace ostrel::plugin
