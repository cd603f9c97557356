/*
 * Answers the RPC methods that list, switch, scan, approve and show the history of skills and
 * workspace files. Each handler's Call picks a private method by exact name; that method decodes
 * the params it needs, calls the manager and turns the outcome into a Reply. ordered_json keeps
 * insertion order, so the order of assignments in the helpers is the order of keys in the answer.
 * A manager failure is logged and its message returned with an error code. Enable, disable,
 * approve and reload run the change callback between the manager's success and the answer.
 */
#include "server/rpc/skills_workspace_methods.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/gotext.h"
#include "lib/runtime/guard.h"
#include "server/rpc/params.h"

namespace ostrel::rpc {
namespace {

using nlohmann::ordered_json;

ordered_json Names(const std::vector<std::string>& names) {
  // Starting from array() makes an empty list come out as [] rather than null, which a default
  // ordered_json would be.
  ordered_json out = ordered_json::array();
  for (const std::string& n : names) out.push_back(n);
  return out;
}

// A template because skills::ScanResult and workspace::ScanResult are separate types that share
// these four member names; a renamed member in either breaks the build here.
template <typename ScanResult>
ordered_json ScanAnswer(const ScanResult& r) {
  ordered_json j = ordered_json::object();
  j["added"] = Names(r.added);
  j["changed"] = Names(r.changed);
  j["removed"] = Names(r.removed);
  j["total"] = r.total;
  return j;
}

ordered_json SkillJSON(const skills::SkillRecord& r) {
  ordered_json j = ordered_json::object();
  j["workspace_dir"] = r.workspace_dir;
  j["name"] = r.name;
  j["path"] = r.path;
  j["description"] = r.description;
  j["content_hash"] = r.content_hash;
  j["file_size"] = r.file_size;
  j["always_active"] = r.always_active;
  j["status"] = r.status;
  j["source"] = r.source;
  j["plugin_name"] = r.plugin_name;
  j["discovered_at"] = FormatRFC3339Nano(r.discovered_at);
  j["updated_at"] = FormatRFC3339Nano(r.updated_at);
  return j;
}

// Carries no file content, just its hash; the text itself travels in VersionJSON.
ordered_json FileJSON(const workspace::FileRecord& r) {
  ordered_json j = ordered_json::object();
  j["name"] = r.name;
  j["path"] = r.path;
  j["content_hash"] = r.content_hash;
  j["file_size"] = r.file_size;
  j["status"] = r.status;
  // Both branches must be ordered_json for the conditional to have one type. Without an approved
  // version the key stays present and holds null.
  j["approved_version_id"] = r.approved_version_id ? ordered_json(*r.approved_version_id) : ordered_json();
  j["discovered_at"] = FormatRFC3339Nano(r.discovered_at);
  j["updated_at"] = FormatRFC3339Nano(r.updated_at);
  return j;
}

// Each version carries its full content, so a history answer grows with the limit the caller asks
// for.
ordered_json VersionJSON(const workspace::FileVersion& v) {
  ordered_json j = ordered_json::object();
  j["id"] = v.id;
  j["file_name"] = v.file_name;
  j["content_hash"] = v.content_hash;
  j["content"] = v.content;
  j["file_size"] = v.file_size;
  j["approved"] = v.approved;
  j["created_at"] = FormatRFC3339Nano(v.created_at);
  return j;
}

// Shared by workspace.list and workspace.reload, so "files" has the same shape in both answers.
ordered_json Files(const std::vector<workspace::FileRecord>& records) {
  ordered_json out = ordered_json::array();
  for (const workspace::FileRecord& r : records) out.push_back(FileJSON(r));
  return out;
}

// Decodes params that must hold a non-empty "name" (and "limit" when
// `limit` is given); a refusal to answer, or nullopt with `name` set.
std::optional<Reply> DecodeName(std::string_view params, std::string& name, int64_t* limit = nullptr) {
  // Callers pass `name` in empty. Params that do not decode, or a field that Get refuses, end in
  // the general InvalidParams; a name that decodes but is empty gets its own message.
  Result<Params> p = Params::Decode(params);
  if (!p || !p->Get("name", name)) return InvalidParams();
  if (limit != nullptr && !p->Get("limit", *limit)) return InvalidParams();
  if (name.empty()) return Reply::Failure(kCodeInvalidParams, "name is required");
  return std::nullopt;
}

// Runs a change callback supplied by the server; one that throws is logged
// and does not fail the method, whose change is already made.
void Notify(const std::function<void()>& on_change, const log::Logger& log) {
  // Calling an empty std::function throws std::bad_function_call, which Guard would turn into a
  // logged error on every change of a handler built without a callback.
  if (!on_change) return;
  if (Status st = Guard([&] { on_change(); }); !st) log.Error("change callback failed", {{"error", st.error()}});
}

// The status comes from the requested direction and is not read back from the manager, so this may
// be called only once the change has succeeded.
ordered_json Toggled(std::string_view name, bool enable) {
  ordered_json j = ordered_json::object();
  j["ok"] = true;
  j["name"] = name;
  j["status"] = enable ? "active" : "disabled";
  return j;
}

}  // namespace

Reply SkillsHandler::Call(const Context& ctx, std::string_view method, std::string_view params) {
  if (method == "skills.list") return List(params);
  // Enable and disable share one path; `method` is passed along just to name the failing call in
  // the log.
  if (method == "skills.enable") return Toggle(ctx, method, params, /*enable=*/true);
  if (method == "skills.disable") return Toggle(ctx, method, params, /*enable=*/false);
  if (method == "skills.scan") return Scan(ctx);
  return Reply::Failure(kCodeMethodNotFound, "method not found");
}

Reply SkillsHandler::List(std::string_view params) {
  // Params that do not decode mean no filter.
  std::optional<std::string> source;
  if (Result<Params> p = Params::Decode(params); p) {
    // A source that Get refuses is treated like an absent one: the reset drops anything left in it
    // and the list is unfiltered.
    if (!p->Get("source", source)) source.reset();
  }
  ordered_json out = ordered_json::array();
  for (const skills::SkillRecord& r : manager_.AllRecords()) {
    // The comparison is exact, and an unset source lets every record through.
    if (source && r.source != *source) continue;
    out.push_back(SkillJSON(r));
  }
  ordered_json j = ordered_json::object();
  j["skills"] = std::move(out);
  j["mode"] = manager_.Mode();
  return Reply::Success(std::move(j));
}

Reply SkillsHandler::Toggle(const Context& ctx, std::string_view method, std::string_view params, bool enable) {
  std::string name;
  // DecodeName gives back a finished refusal or nothing, so past this line `name` is set and not
  // empty.
  if (std::optional<Reply> refused = DecodeName(params, name)) return *refused;
  Status st = enable ? manager_.Enable(ctx, name) : manager_.Disable(ctx, name);
  if (!st) {
    // The method name is copied into a std::string because a string_view cannot be joined to a
    // literal with +.
    log_.Warn(std::string(method) + " failed", {{"name", name}, {"error", st.error()}});
    return Reply::Failure(kCodeApplication, st.error().message());
  }
  // Reached only after the manager accepted the change, so a refused toggle does not trigger the
  // callback.
  Notify(on_change_, log_);
  return Reply::Success(Toggled(name, enable));
}

// Reports the differences the scan found without running the change callback.
Reply SkillsHandler::Scan(const Context& ctx) {
  Result<skills::ScanResult> r = manager_.Scan(ctx);
  if (!r) {
    log_.Error("skills.scan failed", {{"error", r.error()}});
    return Reply::Failure(kCodeInternal, r.error().message());
  }
  return Reply::Success(ScanAnswer(*r));
}

Reply WorkspaceHandler::Call(const Context& ctx, std::string_view method, std::string_view params) {
  if (method == "workspace.list") return List();
  if (method == "workspace.reload") return Reload(ctx);
  if (method == "workspace.scan") return Scan(ctx);
  if (method == "workspace.enable") return Toggle(ctx, method, params, /*enable=*/true);
  if (method == "workspace.disable") return Toggle(ctx, method, params, /*enable=*/false);
  if (method == "workspace.approve") return Approve(ctx, params);
  if (method == "workspace.history") return History(ctx, params);
  return Reply::Failure(kCodeMethodNotFound, "method not found");
}

Reply WorkspaceHandler::List() {
  // One snapshot serves both NoteShown and the answer. Reading the records a second time could
  // pick up a scan that ran in between, and the manager would then note content that the caller
  // was not sent.
  const std::vector<workspace::FileRecord> records = manager_.AllRecords();
  manager_.NoteShown(records);
  const workspace::TimePoint scanned = manager_.ScannedAt();
  ordered_json j = ordered_json::object();
  j["files"] = Files(records);
  j["mode"] = manager_.Mode();
  // A default time point stands for no scan time and is sent as an empty string, so the key is
  // present either way.
  j["scanned_at"] = scanned == workspace::TimePoint{} ? std::string() : FormatRFC3339(scanned);
  return Reply::Success(std::move(j));
}

Reply WorkspaceHandler::Reload(const Context& ctx) {
  // Unlike workspace.scan, a reload discards the scan's counts, runs the change callback and
  // answers with the full records. A failed scan returns before the callback.
  if (Result<workspace::ScanResult> r = manager_.Scan(ctx); !r) {
    log_.Error("workspace.reload failed", {{"error", r.error()}});
    return Reply::Failure(kCodeInternal, r.error().message());
  }
  Notify(on_change_, log_);
  // Read after the callback has returned, so the answer shows the records as they stand then. The
  // same snapshot goes to NoteShown, as in List.
  const std::vector<workspace::FileRecord> records = manager_.AllRecords();
  manager_.NoteShown(records);
  ordered_json j = ordered_json::object();
  j["ok"] = true;
  j["files"] = Files(records);
  return Reply::Success(std::move(j));
}

Reply WorkspaceHandler::Scan(const Context& ctx) {
  Result<workspace::ScanResult> r = manager_.Scan(ctx);
  if (!r) {
    log_.Error("workspace.scan failed", {{"error", r.error()}});
    return Reply::Failure(kCodeInternal, r.error().message());
  }
  return Reply::Success(ScanAnswer(*r));
}

Reply WorkspaceHandler::Toggle(const Context& ctx, std::string_view method, std::string_view params,
                               bool enable) {
  std::string name;
  if (std::optional<Reply> refused = DecodeName(params, name)) return *refused;
  Status st = enable ? manager_.Enable(ctx, name) : manager_.Disable(ctx, name);
  if (!st) {
    log_.Warn(std::string(method) + " failed", {{"name", name}, {"error", st.error()}});
    return Reply::Failure(kCodeApplication, st.error().message());
  }
  Notify(on_change_, log_);
  return Reply::Success(Toggled(name, enable));
}

Reply WorkspaceHandler::Approve(const Context& ctx, std::string_view params) {
  std::string name;
  if (std::optional<Reply> refused = DecodeName(params, name)) return *refused;
  // Only the name is passed on: which content gets approved depends on what List or Reload last
  // told the manager through NoteShown, so keep those calls in place when changing either method.
  if (Status st = manager_.Approve(ctx, name); !st) {
    log_.Warn("workspace.approve failed", {{"name", name}, {"error", st.error()}});
    return Reply::Failure(kCodeApplication, st.error().message());
  }
  Notify(on_change_, log_);
  ordered_json j = ordered_json::object();
  j["ok"] = true;
  j["name"] = name;
  return Reply::Success(std::move(j));
}

Reply WorkspaceHandler::History(const Context& ctx, std::string_view params) {
  std::string name;
  // Decoded as 64 bits and then clamped to int, since a plain cast could wrap. With a 32-bit int,
  // 5000000000 becomes 2147483647 where a cast would give 705032704; -3 becomes 0. A limit left at
  // 0 also asks for the store's default.
  int64_t limit = 0;
  if (std::optional<Reply> refused = DecodeName(params, name, &limit)) return *refused;
  // The store's default applies to 0 and below; there is no upper bound.
  const int n = limit > 0 && limit <= std::numeric_limits<int>::max() ? static_cast<int>(limit)
                : limit > 0                                          ? std::numeric_limits<int>::max()
                                                                     : 0;
  Result<std::vector<workspace::FileVersion>> versions = manager_.ListVersions(ctx, name, n);
  if (!versions) {
    log_.Warn("workspace.history failed", {{"name", name}, {"error", versions.error()}});
    // Reported as an internal error, while a failed toggle or approval uses the application code.
    return Reply::Failure(kCodeInternal, versions.error().message());
  }
  ordered_json out = ordered_json::array();
  for (const workspace::FileVersion& v : *versions) out.push_back(VersionJSON(v));
  ordered_json j = ordered_json::object();
  j["versions"] = std::move(out);
  return Reply::Success(std::move(j));
}

}  // namespace ostrel::rpc
