#pragma once

// The workspace context files (SOUL.md, OWNER.md, AGENTS.md) and the skills
// of one set of services: the two managers over the PostgreSQL stores, and
// what the rest of the server takes from them. Every runner's system prompt
// takes SOUL.md as its identity, then the "## Project Context" block and the
// two skills blocks; "use_skill" joins every platform toolkit; the
// "workspace." and "skills." methods serve the UI. When the files or skills
// change (a scan, an approval through the methods) the runners are rebuilt,
// so the next run sees the change; a new workspace directory moves both
// managers.
//
// Built and closed on the thread of start-up or teardown; everything it
// hands out is safe from any thread and must not be used after Close.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lib/runtime/context.h"
#include "lib/runtime/log.h"
#include "server/app/coder.h"
#include "server/app/runners.h"
#include "server/db/skillstore/store.h"
#include "server/db/wsfilestore/store.h"
#include "server/events/bus.h"
#include "server/rpc/skills_workspace_methods.h"
#include "server/skills/manager.h"
#include "server/workspace/manager.h"

namespace ostrel::config {
class Manager;
}  // namespace ostrel::config
namespace ostrel::db {
class Pool;
}  // namespace ostrel::db

namespace ostrel::app {

// The skills manager's store over the skills table; records are copied
// field by field and every error passes unchanged.
class SkillStoreAdapter final : public skills::SkillStore {
 public:
  // `store` must outlive the adapter.
  explicit SkillStoreAdapter(db::skillstore::Store& store) : store_(store) {}

  // skills::SkillStore
  Result<std::vector<skills::SkillRecord>> List(const Context& ctx, std::string_view workspace_dir) override;
  Status MarkRemoved(const Context& ctx, std::string_view workspace_dir,
                     const std::vector<std::string>& names) override;
  Status SetStatus(const Context& ctx, std::string_view workspace_dir, std::string_view name,
                   std::string_view status) override;
  Status Upsert(const Context& ctx, const skills::SkillRecord& record) override;

 private:
  db::skillstore::Store& store_;
};

// The workspace manager's store over the workspace file tables; records and
// versions are copied field by field, every error passes unchanged, and a
// file without an approved version gives nullopt.
class WsFileStoreAdapter final : public workspace::FileStore {
 public:
  // `store` must outlive the adapter.
  explicit WsFileStoreAdapter(db::wsfilestore::Store& store) : store_(store) {}

  // workspace::FileStore
  Status ApproveAndActivate(const Context& ctx, std::string_view name, int64_t version_id) override;
  Status ApproveVersion(const Context& ctx, int64_t version_id) override;
  Result<std::optional<workspace::FileVersion>> GetApprovedVersion(const Context& ctx,
                                                                   std::string_view name) override;
  Result<int64_t> InsertVersion(const Context& ctx, const workspace::FileVersion& version) override;
  Result<std::vector<workspace::FileRecord>> List(const Context& ctx) override;
  Result<std::vector<workspace::FileVersion>> ListVersions(const Context& ctx, std::string_view name,
                                                           int limit) override;
  Status SetApprovedVersion(const Context& ctx, std::string_view name, int64_t version_id) override;
  Status SetStatus(const Context& ctx, std::string_view name, std::string_view status) override;
  Status Upsert(const Context& ctx, const workspace::FileRecord& record) override;

 private:
  db::wsfilestore::Store& store_;
};

// Both managers' settings ("workspace.*", "skills.*") as the configuration
// manager holds them now.
class ManagerSettings final : public skills::ConfigProvider, public workspace::ConfigProvider {
 public:
  // `config` must outlive the object.
  explicit ManagerSettings(const config::Manager& config) : config_(config) {}

  // skills::ConfigProvider and workspace::ConfigProvider
  std::chrono::nanoseconds GetDuration(std::string_view key) override;
  int64_t GetInt(std::string_view key) override;
  std::string GetString(std::string_view key) override;

 private:
  const config::Manager& config_;
};

class WorkspaceSkills {
 public:
  // Builds both managers over `pool` for `workspace_dir`; reads nothing
  // yet. `pool` and `config` must outlive the object.
  WorkspaceSkills(db::Pool& pool, const config::Manager& config, std::string workspace_dir, log::Logger logger);
  WorkspaceSkills(const WorkspaceSkills&) = delete;
  WorkspaceSkills& operator=(const WorkspaceSkills&) = delete;
  ~WorkspaceSkills();  // Close()

  workspace::Manager& workspace() { return *workspace_; }
  skills::Manager& skills() { return *skills_; }

  // The first scan of each manager (logging what it found) and the start of
  // their poll loops under `ctx` (child of it; Close ends them).
  void Start(const Context& ctx);

  // What the runners' prompts take from the current snapshots.
  WorkspacePrompt Prompt() const;

  // Moves both managers to `dir` and rescans; failures are logged.
  void SetWorkspaceDir(const Context& ctx, const std::string& dir);
  // On `config`: every "workspace." key makes the workspace manager read
  // its settings again, every "skills." key the skills manager. Subscribe
  // before the rebuild's own subscriptions, so a rebuild for the same key
  // sees the new settings. The callbacks hold `self` weakly.
  static void Subscribe(config::Manager& config, const std::shared_ptr<WorkspaceSkills>& self);

  // From now on a change of the files or skills calls `rebuild` with
  // "workspace.changed" or "skills.changed": the managers' own changes and
  // those made through the methods, whose families exist from this call on.
  void OnChange(std::function<void(const std::string& reason)> rebuild);
  std::shared_ptr<rpc::SkillsHandler> skills_rpc() const { return skills_rpc_; }
  std::shared_ptr<rpc::WorkspaceHandler> workspace_rpc() const { return workspace_rpc_; }

  // The skills of `plugins`' approved plugins join the skills manager, which
  // rescans after every "plugin.started", "plugin.stopped" and
  // "plugin.revoked" on `bus` until Close. `plugins` must outlive Close.
  // Requires: Start ran (without it the provider is set but not watched).
  void ConnectPlugins(skills::PluginSkillProvider& plugins, events::Bus& bus);

  // Ends the poll loops and the plugin-event rescans. Idempotent.
  void Close();

 private:
  void WatchPlugins(std::stop_token stop, events::Subscription sub);

  const log::Logger log_;
  ManagerSettings settings_;
  std::unique_ptr<db::skillstore::Store> skill_store_;
  std::unique_ptr<db::wsfilestore::Store> file_store_;
  std::unique_ptr<SkillStoreAdapter> skill_adapter_;
  std::unique_ptr<WsFileStoreAdapter> file_adapter_;
  std::unique_ptr<workspace::Manager> workspace_;
  std::unique_ptr<skills::Manager> skills_;
  std::shared_ptr<rpc::SkillsHandler> skills_rpc_;
  std::shared_ptr<rpc::WorkspaceHandler> workspace_rpc_;

  Context ctx_ = Context::Background();  // the loops' context, cancelled by Close
  CancelFunc cancel_;
  bool closed_ = false;
  std::jthread plugin_events_;  // last: stopped first
};

// The managers of `workspace_dir` (DefaultWorkspaceDir when empty), scanned
// once and polling under `ctx`.
std::shared_ptr<WorkspaceSkills> InitWorkspaceAndSkills(const Context& ctx, db::Pool& pool,
                                                        const config::Manager& config, const log::Logger& logger,
                                                        std::string workspace_dir = "");

// Adds the workspace and skills to every runner generation: "use_skill" to
// each toolkit, SOUL.md as the coding agent's identity and the three blocks
// to its prompt. `ws` must outlive every generation.
void AddWorkspaceSkillsExtensions(WorkspaceSkills& ws, RunnerExtensions& extensions);

}  // namespace ostrel::app
