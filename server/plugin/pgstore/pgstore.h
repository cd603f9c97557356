#pragma once

// The plugin stores on PostgreSQL: approvals (with their code fingerprint),
// configuration values and tool switches in the tables plugin_approvals,
// plugin_configurations and plugin_tool_preferences. One statement per
// operation on the shared pool, so concurrent upserts of one plugin or tool
// never make two rows and the later one wins. Keeps no state; safe from any
// thread.

#include <string>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/plugin/store.h"

namespace ostrel::db {
class Pool;
}  // namespace ostrel::db

namespace ostrel::plugin::pgstore {

class PgStore final : public ApprovalStore, public ConfigStore, public PreferenceStore {
 public:
  // `pool` must outlive the store.
  explicit PgStore(db::Pool& pool) : pool_(pool) {}

  Status Approve(const Context& ctx, const std::string& name, const std::string& approved_by,
                 const std::string& notes, const std::string& code_hash) override;
  Result<Approval> GetApproval(const Context& ctx, const std::string& name) override;
  Result<bool> IsApproved(const Context& ctx, const std::string& name) override;
  Result<std::vector<Approval>> ListApprovals(const Context& ctx) override;
  Status Revoke(const Context& ctx, const std::string& name) override;

  Status DeleteConfig(const Context& ctx, const std::string& name) override;
  Result<ConfigValues> GetConfig(const Context& ctx, const std::string& name) override;
  Status SetConfig(const Context& ctx, const std::string& name, const ConfigValues& values) override;

  Result<ToolPreference> GetPreference(const Context& ctx, const std::string& plugin,
                                       const std::string& tool) override;
  Result<std::vector<ToolPreference>> ListPreferences(const Context& ctx, const std::string& plugin) override;
  Status SetEnabled(const Context& ctx, const std::string& plugin, const std::string& tool,
                    bool enabled) override;

 private:
  db::Pool& pool_;
};

}  // namespace ostrel::plugin::pgstore
