/*
 * Implements the in-memory stores for approvals, configurations and tool preferences, and the JSON
 * form of their records. Each store is a map under a reader-writer lock: reads share it and return
 * copies, writes hold it alone. Approve and Revoke both go through Decide, so the two keep a
 * record's fields in the same way. The context arguments are unused, and data lasts only as long
 * as the store object.
 */
#include "server/plugin/store.h"

#include <mutex>

#include "lib/runtime/gotext.h"

namespace ostrel::plugin {
namespace {

TimePoint Now() { return std::chrono::system_clock::now(); }

// Records the owner's decision on `name`, making its record (created now) when
// there is none. A revocation keeps no approval time, approver, notes or hash.
void Decide(std::map<std::string, Approval>& records, const std::string& name, bool approved,
            const std::string& approved_by, const std::string& notes, const std::string& code_hash) {
  // Taken once, so a new approval has identical created, approved and updated times.
  const TimePoint now = Now();
  // try_emplace leaves an existing record in place, so created_at survives later approvals and
  // revocations.
  auto [it, added] = records.try_emplace(name);
  Approval& a = it->second;
  if (added) {
    a.plugin_name = name;
    a.created_at = now;
  }
  a.approved = approved;
  a.approved_at = approved ? now : TimePoint{};
  a.approved_by = approved_by;
  a.notes = notes;
  a.code_hash = code_hash;
  a.updated_at = now;
}

}  // namespace

nlohmann::ordered_json Approval::ToJson() const {
  nlohmann::ordered_json j;
  j["plugin_name"] = plugin_name;
  j["approved"] = approved;
  // Written even for a revoked record, where it shows the clock's epoch; the optional texts below
  // are left out when empty.
  j["approved_at"] = FormatRFC3339Nano(approved_at);
  if (!approved_by.empty()) j["approved_by"] = approved_by;
  if (!notes.empty()) j["notes"] = notes;
  if (!code_hash.empty()) j["code_hash"] = code_hash;
  j["created_at"] = FormatRFC3339Nano(created_at);
  j["updated_at"] = FormatRFC3339Nano(updated_at);
  return j;
}

nlohmann::ordered_json ToolPreference::ToJson() const {
  nlohmann::ordered_json j;
  j["plugin_name"] = plugin_name;
  j["tool_name"] = tool_name;
  j["risk_level"] = risk_level;
  j["enabled"] = enabled;
  j["updated_at"] = FormatRFC3339Nano(updated_at);
  return j;
}

Status MemApprovalStore::Approve(const Context&, const std::string& name, const std::string& approved_by,
                                 const std::string& notes, const std::string& code_hash) {
  std::unique_lock lock{mu_};
  Decide(records_, name, /*approved=*/true, approved_by, notes, code_hash);
  return OkStatus();
}

Result<Approval> MemApprovalStore::GetApproval(const Context&, const std::string& name) {
  std::shared_lock lock{mu_};
  auto it = records_.find(name);
  // An unknown name is an error here, while IsApproved answers false for it.
  if (it == records_.end()) return Fail(kErrApprovalNotFound);
  return it->second;
}

Result<bool> MemApprovalStore::IsApproved(const Context&, const std::string& name) {
  std::shared_lock lock{mu_};
  auto it = records_.find(name);
  return it != records_.end() && it->second.approved;
}

Result<std::vector<Approval>> MemApprovalStore::ListApprovals(const Context&) {
  std::shared_lock lock{mu_};
  std::vector<Approval> out;
  // The map is ordered by key, so the list comes out in name order.
  for (const auto& [name, a] : records_) out.push_back(a);
  return out;
}

Status MemApprovalStore::Revoke(const Context&, const std::string& name) {
  std::unique_lock lock{mu_};
  // Revoking a name that has no record creates one that is not approved, so GetApproval finds it
  // afterwards.
  Decide(records_, name, /*approved=*/false, "", "", "");
  return OkStatus();
}

Status MemConfigStore::DeleteConfig(const Context&, const std::string& name) {
  std::unique_lock lock{mu_};
  // Erasing a missing name does nothing, so deleting twice succeeds.
  configs_.erase(name);
  return OkStatus();
}

Result<ConfigValues> MemConfigStore::GetConfig(const Context&, const std::string& name) {
  std::shared_lock lock{mu_};
  auto it = configs_.find(name);
  if (it == configs_.end()) return Fail(kErrConfigNotFound);
  return it->second;
}

Status MemConfigStore::SetConfig(const Context&, const std::string& name, const ConfigValues& values) {
  std::unique_lock lock{mu_};
  // Replaces the whole set: a key missing from the new values is gone, not merged from the old
  // ones.
  configs_[name] = values;
  return OkStatus();
}

Result<ToolPreference> MemPreferenceStore::GetPreference(const Context&, const std::string& plugin,
                                                         const std::string& tool) {
  std::shared_lock lock{mu_};
  auto it = prefs_.find(plugin + ":" + tool);
  if (it == prefs_.end()) return Fail(kErrPreferenceNotFound);
  return it->second;
}

Result<std::vector<ToolPreference>> MemPreferenceStore::ListPreferences(const Context&,
                                                                        const std::string& plugin) {
  std::shared_lock lock{mu_};
  std::vector<ToolPreference> out;
  for (const auto& [key, p] : prefs_) {
    // An empty plugin name selects every record, which PreferenceCache::Refresh relies on to load
    // all switches in one call.
    if (plugin.empty() || p.plugin_name == plugin) out.push_back(p);
  }
  return out;
}

Status MemPreferenceStore::SetEnabled(const Context&, const std::string& plugin, const std::string& tool,
                                      bool enabled) {
  std::unique_lock lock{mu_};
  auto [it, added] = prefs_.try_emplace(plugin + ":" + tool);
  ToolPreference& p = it->second;
  if (added) {
    p.plugin_name = plugin;
    p.tool_name = tool;
    // The call carries no risk level, so a record made here gets "critical". Later switches change
    // only the enabled flag and the update time.
    p.risk_level = "critical";
  }
  p.enabled = enabled;
  p.updated_at = Now();
  return OkStatus();
}

}  // namespace ostrel::plugin
