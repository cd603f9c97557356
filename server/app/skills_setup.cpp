/*
 * Connects the workspace file manager and the skills manager to their PostgreSQL stores, the live
 * configuration, plugin events and the runners. Adapters convert between the managers' records and
 * the stores' rows. InitWorkspaceAndSkills builds and starts the pair; Subscribe, OnChange and
 * ConnectPlugins then attach the outside callers, the last of them after Start because its watch
 * needs the cancellable context made there. Prompt gathers what the runners see from both managers
 * at the moment of the call. Close cancels the context, joins the plugin thread and then closes
 * the managers.
 */
#include "server/app/skills_setup.h"

#include <utility>

#include "lib/afs/policy.h"
#include "server/app/wiring.h"
#include "server/config/manager.h"

namespace ostrel::app {
namespace {

// Takes the row by value so its strings can be moved out. The FromStore overloads must stay above
// ConvertAll: the row types live in other namespaces, so the template would not find an overload
// declared after it.
skills::SkillRecord FromStore(db::skillstore::Record r) {
  return skills::SkillRecord{.workspace_dir = std::move(r.workspace_dir),
                             .name = std::move(r.name),
                             .path = std::move(r.path),
                             .description = std::move(r.description),
                             .content_hash = std::move(r.content_hash),
                             .file_size = r.file_size,
                             .always_active = r.always_active,
                             .status = std::move(r.status),
                             .source = std::move(r.source),
                             .plugin_name = std::move(r.plugin_name),
                             .discovered_at = r.discovered_at,
                             .updated_at = r.updated_at};
}

// A field left out of these initialisers still compiles and takes its default, so a new record
// field must be added here and in the matching FromStore, or its value is lost on the way.
db::skillstore::Record ToStore(const skills::SkillRecord& r) {
  return db::skillstore::Record{.workspace_dir = r.workspace_dir,
                                .name = r.name,
                                .path = r.path,
                                .description = r.description,
                                .content_hash = r.content_hash,
                                .file_size = r.file_size,
                                .always_active = r.always_active,
                                .status = r.status,
                                .source = r.source,
                                .plugin_name = r.plugin_name,
                                .discovered_at = r.discovered_at,
                                .updated_at = r.updated_at};
}

// File records carry no workspace directory, unlike skill records; the store calls address a file
// by its name alone.
workspace::FileRecord FromStore(db::wsfilestore::Record r) {
  return workspace::FileRecord{.name = std::move(r.name),
                               .path = std::move(r.path),
                               .content_hash = std::move(r.content_hash),
                               .file_size = r.file_size,
                               .status = std::move(r.status),
                               .approved_version_id = r.approved_version_id,
                               .discovered_at = r.discovered_at,
                               .updated_at = r.updated_at};
}

db::wsfilestore::Record ToStore(const workspace::FileRecord& r) {
  return db::wsfilestore::Record{.name = r.name,
                                 .path = r.path,
                                 .content_hash = r.content_hash,
                                 .file_size = r.file_size,
                                 .status = r.status,
                                 .approved_version_id = r.approved_version_id,
                                 .discovered_at = r.discovered_at,
                                 .updated_at = r.updated_at};
}

workspace::FileVersion FromStore(db::wsfilestore::VersionRecord v) {
  return workspace::FileVersion{.id = v.id,
                                .file_name = std::move(v.file_name),
                                .content_hash = std::move(v.content_hash),
                                .content = std::move(v.content),
                                .file_size = v.file_size,
                                .approved = v.approved,
                                .created_at = v.created_at};
}

db::wsfilestore::VersionRecord ToStore(const workspace::FileVersion& v) {
  return db::wsfilestore::VersionRecord{.id = v.id,
                                        .file_name = v.file_name,
                                        .content_hash = v.content_hash,
                                        .content = v.content,
                                        .file_size = v.file_size,
                                        .approved = v.approved,
                                        .created_at = v.created_at};
}

// The caller names To and From is deduced: ConvertAll<workspace::FileVersion> on a list of
// VersionRecord picks the FromStore overload for that row. A store error is passed on as it came.
template <typename To, typename From>
Result<std::vector<To>> ConvertAll(Result<std::vector<From>> from) {
  if (!from) return Fail(std::move(from.error()));
  std::vector<To> out;
  out.reserve(from->size());
  for (From& f : *from) out.push_back(FromStore(std::move(f)));
  return out;
}

}  // namespace

Result<std::vector<skills::SkillRecord>> SkillStoreAdapter::List(const Context& ctx, std::string_view workspace_dir) {
  return ConvertAll<skills::SkillRecord>(store_.List(ctx, workspace_dir));
}

Status SkillStoreAdapter::MarkRemoved(const Context& ctx, std::string_view workspace_dir,
                                      const std::vector<std::string>& names) {
  return store_.MarkRemoved(ctx, workspace_dir, names);
}

Status SkillStoreAdapter::SetStatus(const Context& ctx, std::string_view workspace_dir, std::string_view name,
                                    std::string_view status) {
  return store_.SetStatus(ctx, workspace_dir, name, status);
}

Status SkillStoreAdapter::Upsert(const Context& ctx, const skills::SkillRecord& record) {
  return store_.Upsert(ctx, ToStore(record));
}

Status WsFileStoreAdapter::ApproveAndActivate(const Context& ctx, std::string_view name, int64_t version_id) {
  return store_.ApproveAndActivate(ctx, name, version_id);
}

Status WsFileStoreAdapter::ApproveVersion(const Context& ctx, int64_t version_id) {
  return store_.ApproveVersion(ctx, version_id);
}

Result<std::optional<workspace::FileVersion>> WsFileStoreAdapter::GetApprovedVersion(const Context& ctx,
                                                                                      std::string_view name) {
  Result<std::optional<db::wsfilestore::VersionRecord>> v = store_.GetApprovedVersion(ctx, name);
  if (!v) return Fail(std::move(v.error()));
  // A missing version is a success that holds nullopt, so the manager can tell "nothing approved"
  // from a failed read.
  if (!v->has_value()) return std::optional<workspace::FileVersion>();
  return std::optional<workspace::FileVersion>(FromStore(std::move(**v)));
}

Result<int64_t> WsFileStoreAdapter::InsertVersion(const Context& ctx, const workspace::FileVersion& version) {
  return store_.InsertVersion(ctx, ToStore(version));
}

Result<std::vector<workspace::FileRecord>> WsFileStoreAdapter::List(const Context& ctx) {
  return ConvertAll<workspace::FileRecord>(store_.List(ctx));
}

Result<std::vector<workspace::FileVersion>> WsFileStoreAdapter::ListVersions(const Context& ctx,
                                                                             std::string_view name, int limit) {
  return ConvertAll<workspace::FileVersion>(store_.ListVersions(ctx, name, limit));
}

Status WsFileStoreAdapter::SetApprovedVersion(const Context& ctx, std::string_view name, int64_t version_id) {
  return store_.SetApprovedVersion(ctx, name, version_id);
}

Status WsFileStoreAdapter::SetStatus(const Context& ctx, std::string_view name, std::string_view status) {
  return store_.SetStatus(ctx, name, status);
}

Status WsFileStoreAdapter::Upsert(const Context& ctx, const workspace::FileRecord& record) {
  return store_.Upsert(ctx, ToStore(record));
}

// Nothing is cached here, so Reconfigure can be given the same settings object after a change and
// read the new values through it.
std::chrono::nanoseconds ManagerSettings::GetDuration(std::string_view key) { return config_.GetDuration(key); }
int64_t ManagerSettings::GetInt(std::string_view key) { return config_.GetInt(key); }
std::string ManagerSettings::GetString(std::string_view key) { return config_.GetString(key); }

// Members are initialised in declaration order: store, adapter, manager, each built from the one
// before it, and destroyed the other way round. workspace_dir is not moved into the first manager
// because the second needs it too.
WorkspaceSkills::WorkspaceSkills(db::Pool& pool, const config::Manager& config, std::string workspace_dir,
                                 log::Logger logger)
    : log_(std::move(logger)),
      settings_(config),
      skill_store_(std::make_unique<db::skillstore::Store>(pool)),
      file_store_(std::make_unique<db::wsfilestore::Store>(pool)),
      skill_adapter_(std::make_unique<SkillStoreAdapter>(*skill_store_)),
      file_adapter_(std::make_unique<WsFileStoreAdapter>(*file_store_)),
      workspace_(std::make_unique<workspace::Manager>(*file_adapter_, workspace_dir, settings_, log_)),
      skills_(std::make_unique<skills::Manager>(*skill_adapter_, workspace_dir, settings_, log_)) {}

WorkspaceSkills::~WorkspaceSkills() { Close(); }

// Each manager is scanned on the calling thread before its loop starts, so the first prompt
// already has what that scan found. A failed scan is logged and the loop starts all the same.
void WorkspaceSkills::Start(const Context& ctx) {
  // The child context lets Close end the loops without cancelling the caller's. A set cancel_ also
  // marks the object as started, which ConnectPlugins checks.
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  if (Result<workspace::ScanResult> r = workspace_->Scan(ctx_); !r) {
    log_.Warn("Failed to load workspace files", {{"error", r.error()}});
  } else {
    for (const workspace::FileDef& f : workspace_->ActiveFiles()) {
      log_.Info("Workspace file loaded", {{"name", f.name}, {"size", f.file_size}});
    }
  }
  workspace_->Start(ctx_);
  if (Result<skills::ScanResult> r = skills_->Scan(ctx_); !r) {
    log_.Warn("Failed to load skills", {{"error", r.error()}});
  } else {
    for (const skills::SkillDef& s : skills_->ActiveSkills()) {
      log_.Info("Skill active", {{"name", s.name}, {"always_active", s.always_active}, {"size", s.file_size}});
    }
  }
  skills_->Start(ctx_);
}

WorkspacePrompt WorkspaceSkills::Prompt() const {
  WorkspacePrompt p;
  std::vector<workspace::ContextFile> project;
  for (workspace::ContextFile& f : workspace_->ContextFiles()) {
    ++p.total_files;
    if (f.path == workspace::kSoulFile) {
      p.identity = std::move(f.content);
    } else {
      project.push_back(std::move(f));
    }
  }
  // The order is fixed: project context, always-active skills, available skills. Empty parts are
  // dropped, so joining the blocks later adds no separator for a part that is not there.
  for (std::string block : {workspace::FormatForPrompt(project), skills_->FormatForPrompt(),
                            skills_->AvailableSkillsPrompt()}) {
    if (!block.empty()) p.blocks.push_back(std::move(block));
  }
  return p;
}

// The skills manager is told of the new directory even when the workspace manager reports a
// failure, so one failed scan does not hold the other back.
void WorkspaceSkills::SetWorkspaceDir(const Context& ctx, const std::string& dir) {
  if (Status st = workspace_->SetWorkspaceDir(ctx, dir); !st) {
    log_.Warn("Workspace scan failed after directory change", {{"dir", dir}, {"error", st.error()}});
  }
  if (Status st = skills_->SetWorkspaceDir(ctx, dir); !st) {
    log_.Warn("Skills scan failed after directory change", {{"dir", dir}, {"error", st.error()}});
  }
}

void WorkspaceSkills::Subscribe(config::Manager& config, const std::shared_ptr<WorkspaceSkills>& self) {
  // A shared pointer in the callbacks would keep the object, with its reference to the pool, alive
  // for as long as the configuration holds them.
  const std::weak_ptr<WorkspaceSkills> weak = self;
  config.OnChange("workspace.", [weak](const std::string&, const std::string&) {
    // lock() keeps the object alive during the call. The changed key and value are ignored, since
    // Reconfigure reads through settings_.
    if (std::shared_ptr<WorkspaceSkills> ws = weak.lock()) ws->workspace_->Reconfigure(ws->settings_);
  });
  config.OnChange("skills.", [weak](const std::string&, const std::string&) {
    if (std::shared_ptr<WorkspaceSkills> ws = weak.lock()) ws->skills_->Reconfigure(ws->settings_);
  });
}

// Each of the two callbacks goes to a manager and to its method family, so a scan and an approval
// report the same reason. Before this call skills_rpc() and workspace_rpc() return null.
void WorkspaceSkills::OnChange(std::function<void(const std::string& reason)> rebuild) {
  auto workspace_changed = [rebuild] { rebuild("workspace.changed"); };
  auto skills_changed = [rebuild] { rebuild("skills.changed"); };
  workspace_->OnChange(workspace_changed);
  skills_->OnChange(skills_changed);
  workspace_rpc_ = std::make_shared<rpc::WorkspaceHandler>(*workspace_, workspace_changed, log_);
  skills_rpc_ = std::make_shared<rpc::SkillsHandler>(*skills_, skills_changed, log_);
}

void WorkspaceSkills::ConnectPlugins(skills::PluginSkillProvider& plugins, events::Bus& bus) {
  // Set before subscribing, so the rescan after the first event already has the provider.
  skills_->SetPluginProvider(&plugins);
  if (!cancel_) return;  // not started: nothing would end the watch, so there is none
  // Subscribing on the calling thread means that an event published right after this returns
  // already has a subscriber, even if the new thread has yet to run.
  std::optional<events::Subscription> sub =
      bus.Subscribe({events::kPluginStarted, events::kPluginStopped, events::kPluginRevoked});
  if (!sub) return;
  plugin_events_ = std::jthread([this, sub = std::move(*sub)](std::stop_token stop) mutable {
    WatchPlugins(stop, std::move(sub));
  });
}

// Runs on plugin_events_ and does one full rescan per event received; the event's type is used
// just for the log. A failed rescan does not end the loop.
void WorkspaceSkills::WatchPlugins(std::stop_token stop, events::Subscription sub) {
  // ctx_ ends with Close, which also asks the thread to stop.
  while (!stop.stop_requested()) {
    Result<events::Event> e = sub.Receive(ctx_);
    if (!e) return;  // the context ended or the bus closed
    if (Result<skills::ScanResult> r = skills_->Scan(ctx_); !r) {
      log_.Warn("skill scan after plugin event failed", {{"error", r.error()}, {"event", std::string(e->type.value())}});
    }
  }
}

void WorkspaceSkills::Close() {
  // closed_ is a plain bool, so two threads must not call Close at once.
  if (closed_) return;
  closed_ = true;
  // Cancelling comes first: the stop request does not reach a Receive waiting on ctx_, so the join
  // could block. cancel_ is empty when Start never ran.
  if (cancel_) cancel_();
  if (plugin_events_.joinable()) {
    plugin_events_.request_stop();
    plugin_events_.join();
  }
  skills_->Close();
  workspace_->Close();
}

std::shared_ptr<WorkspaceSkills> InitWorkspaceAndSkills(const Context& ctx, db::Pool& pool,
                                                        const config::Manager& config, const log::Logger& logger,
                                                        std::string workspace_dir) {
  if (workspace_dir.empty()) {
    workspace_dir = DefaultWorkspaceDir(&config, logger);
    // The same form a later directory change gives, so the skills' scope
    // stays the same across a restart.
    if (Result<std::string> resolved = afs::ResolveWorkspace(workspace_dir, /*create=*/true)) {
      // If resolving fails, the default path stays as it was and the first scan uses it.
      workspace_dir = *resolved;
    }
  }
  auto ws = std::make_shared<WorkspaceSkills>(pool, config, std::move(workspace_dir), logger);
  // Scan errors end in the log, so the caller gets an object back even when nothing could be
  // loaded.
  ws->Start(ctx);
  return ws;
}

// The callbacks keep a raw pointer to ws and read it when they are called, so a new generation
// gets the prompt as it stands then. Identity and blocks come from separate Prompt calls.
void AddWorkspaceSkillsExtensions(WorkspaceSkills& ws, RunnerExtensions& extensions) {
  WorkspaceSkills* p = &ws;
  extensions.toolkit.push_back([p](platform::Toolkit& toolkit, const BuildContext& build) {
    if (Status st = toolkit.Register(skills::UseSkillToolDef(), skills::UseSkillExecutor(p->skills())); !st) {
      build.logger.Error("Failed to register skill tools in platform toolkit", {{"error", st.error()}});
    }
  });
  extensions.coder_identity.push_back([p] { return p->Prompt(); });
  extensions.coder_prompt_blocks.push_back([p] {
    std::string blocks;
    // A blank line goes between blocks but not before the first: "A" and "B" give "A\n\nB", and no
    // blocks give an empty string.
    for (const std::string& b : p->Prompt().blocks) blocks += (blocks.empty() ? "" : "\n\n") + b;
    return blocks;
  });
}

}  // namespace ostrel::app
