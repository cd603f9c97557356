/*
 * Keeps the store in step with the workspace files on disk and decides which text the prompts get.
 * A scan reads the directory, writes the differences to the store, picks the usable contents, cuts
 * them to the budget and publishes the result as one new snapshot, from which the getters copy.
 * Enabling, disabling and approving write to the store first and then scan, so that the new
 * snapshot can reflect them. Outside auto-accept mode, text comes from stored approved versions.
 */
#include "server/workspace/manager.h"

#include <algorithm>
#include <exception>
#include <set>

#include "lib/runtime/gotext.h"

namespace ostrel::workspace {
namespace {

constexpr std::chrono::nanoseconds kDefaultScanInterval = std::chrono::seconds(30);
constexpr int64_t kDefaultMaxChars = 24000;

bool IsKnown(std::string_view name) {
  return std::ranges::find(kKnownFiles, name) != kKnownFiles.end();
}

// The position in kKnownFiles is the prompt order. An unknown name gives the length of the list
// and would sort last.
size_t KnownIndex(std::string_view name) {
  return static_cast<size_t>(std::ranges::find(kKnownFiles, name) - kKnownFiles.begin());
}

// Order counts as well as content: the same files in another order are different. The hash stands
// in for comparing the text.
bool SameFiles(const std::vector<FileDef>& a, const std::vector<FileDef>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].content_hash != b[i].content_hash) return false;
  }
  return true;
}

}  // namespace

Manager::Manager(FileStore& store, std::string workspace_dir, ConfigProvider& cfg,
                 log::Logger logger)
    : store_(store),
      log_(logger.Component("workspace-manager")),
      workspace_dir_(std::move(workspace_dir)),
      cfg_(ReadSettings(cfg)),
      loop_([this] { return cfg_.load()->scan_interval; },
            [this](const Context& ctx) {
              (void)Scan(ctx);  // never fails: problems are logged and give a fallback snapshot
            }) {}

Manager::~Manager() { Close(); }

// Builds a fresh object for each call, so readers holding the old settings are undisturbed. Zero
// and negative numbers fall back to the defaults: a limit of -5 becomes 24000 and an interval of 0
// becomes 30 seconds.
std::shared_ptr<const Manager::Settings> Manager::ReadSettings(ConfigProvider& cfg) {
  auto s = std::make_shared<Settings>();
  s->mode = cfg.GetString("workspace.mode");
  if (s->mode.empty()) s->mode = std::string(kModeControlled);
  s->scan_interval = cfg.GetDuration("workspace.scan_interval");
  if (s->scan_interval <= std::chrono::nanoseconds::zero()) s->scan_interval = kDefaultScanInterval;
  s->max_chars = cfg.GetInt("workspace.max_total_chars");
  if (s->max_chars <= 0) s->max_chars = kDefaultMaxChars;
  return s;
}

Status Manager::Load(const Context& ctx) {
  Result<ScanResult> r = Scan(ctx);
  if (!r) return Fail(r.error());
  return OkStatus();
}

// Compares disk and store by name and hash, and writes one change at a time. The first store error
// ends the pass; Scan then throws away whatever was collected in the result.
Status Manager::Reconcile(const Context& ctx, const std::vector<FileDef>& files,
                          const std::string& mode, ScanResult& result,
                          std::vector<FileRecord>& records_out) {
  Result<std::vector<FileRecord>> records = store_.List(ctx);
  if (!records) return Fail(records.error());
  // The keys are views into the names held by *records, so that vector must stay unchanged while
  // the map is in use. The second listing at the end goes into its own variable.
  std::map<std::string_view, const FileRecord*> by_name;
  for (const FileRecord& r : *records) by_name[r.name] = &r;
  result.total = static_cast<int>(files.size());
  const bool auto_accept = mode == kModeAutoAccept;
  const std::string fresh_status{mode == kModeControlled ? kStatusPending : kStatusActive};
  const TimePoint now = std::chrono::system_clock::now();
  std::set<std::string_view> seen;

  for (const FileDef& f : files) {
    seen.insert(f.name);
    auto it = by_name.find(f.name);
    const FileVersion version{.file_name = f.name,
                              .content_hash = f.content_hash,
                              .content = f.content,
                              .file_size = f.file_size,
                              .approved = auto_accept,
                              .created_at = now};
    if (it == by_name.end()) {
      // The record goes first: versions refer to it.
      FileRecord rec{.name = f.name,
                     .path = f.path,
                     .content_hash = f.content_hash,
                     .file_size = f.file_size,
                     .status = fresh_status,
                     .discovered_at = now,
                     .updated_at = now};
      if (auto st = store_.Upsert(ctx, rec); !st) return st;
      Result<int64_t> id = store_.InsertVersion(ctx, version);
      if (!id) return Fail(id.error());
      // The link needs the id that the insert has just returned, so it cannot be part of the
      // record written above.
      if (auto_accept) {
        if (auto st = store_.SetApprovedVersion(ctx, f.name, *id); !st) return st;
      }
      result.added.push_back(f.name);
      continue;
    }
    const FileRecord& r = *it->second;
    if (r.content_hash == f.content_hash) {
      // With an unchanged hash two cases still need work: a removed file that is back, and a
      // pending one met in auto-accept mode. Active and disabled files are left alone.
      const bool returns = r.status == kStatusRemoved || (r.status == kStatusPending && auto_accept);
      if (!returns) continue;
      // A file without an approved version gets its newest stored one approved along with the
      // activation. If the mode later goes back to controlled, BuildActiveFiles then has a text to
      // use.
      if (auto_accept && !r.approved_version_id) {
        Result<std::vector<FileVersion>> newest = store_.ListVersions(ctx, f.name, 1);
        if (!newest) return Fail(newest.error());
        Status st = newest->empty() ? store_.SetStatus(ctx, f.name, fresh_status)
                                    : store_.ApproveAndActivate(ctx, f.name, newest->front().id);
        if (!st) return st;
      } else {
        // The record's approved link is not cleared here. In controlled mode a file that was
        // approved, deleted and put back unchanged turns pending, yet its approved text is used
        // again.
        if (auto st = store_.SetStatus(ctx, f.name, fresh_status); !st) return st;
      }
      result.added.push_back(f.name);
      continue;
    }
    // The content changed: keep it as a version whatever the mode.
    Result<int64_t> id = store_.InsertVersion(ctx, version);
    if (!id) return Fail(id.error());
    // A disabled file stays disabled in either branch below, so editing it does not bring it back
    // into the prompts.
    std::string status = r.status;
    std::optional<int64_t> approved = r.approved_version_id;
    if (auto_accept) {
      approved = *id;
      if (status == kStatusRemoved) status = std::string(kStatusActive);
    } else if (status == kStatusActive || status == kStatusRemoved) {
      // The approved link keeps pointing at the older version, which is what lets the prompts go
      // on using that text while the edit waits for approval.
      status = std::string(kStatusPending);
    }
    FileRecord rec{.name = f.name,
                   .path = f.path,
                   .content_hash = f.content_hash,
                   .file_size = f.file_size,
                   .status = status,
                   .approved_version_id = approved,
                   .discovered_at = r.discovered_at,
                   .updated_at = now};
    if (auto st = store_.Upsert(ctx, rec); !st) return st;
    result.changed.push_back(f.name);
  }

  // What is on record but was not seen on disk is marked removed, not deleted, so its versions and
  // approval survive. Records already marked are skipped; otherwise each scan would report them
  // again and set off the callbacks.
  for (const FileRecord& r : *records) {
    if (seen.contains(r.name) || r.status == kStatusRemoved) continue;
    if (auto st = store_.SetStatus(ctx, r.name, kStatusRemoved); !st) return st;
    result.removed.push_back(r.name);
  }

  // The first listing is stale after the writes above. BuildActiveFiles needs the new statuses and
  // approved links.
  Result<std::vector<FileRecord>> after = store_.List(ctx);
  if (!after) return Fail(after.error());
  records_out = std::move(*after);
  return OkStatus();
}

// Auto-accept takes the text of active files straight from the disk. Otherwise the disk text is
// ignored and the approved version in the store is used, so an unapproved edit cannot get through.
Result<std::vector<FileDef>> Manager::BuildActiveFiles(const Context& ctx, const std::string& mode,
                                                       const std::vector<FileDef>& files,
                                                       const std::vector<FileRecord>& records) {
  std::map<std::string_view, const FileDef*> on_disk;
  for (const FileDef& f : files) on_disk[f.name] = &f;
  std::vector<FileDef> out;
  for (const FileRecord& r : records) {
    if (r.status == kStatusDisabled || r.status == kStatusRemoved) continue;
    if (!IsKnown(r.name)) {
      log_.Warn("workspace: unknown file name in DB, skipping", {{"name", r.name}});
      continue;
    }
    if (mode == kModeAutoAccept) {
      auto it = on_disk.find(r.name);
      if (r.status == kStatusActive && it != on_disk.end()) out.push_back(*it->second);
      continue;
    }
    // Pending with an approved link means an edit of an approved file is waiting, so the file
    // still takes part with its older text. Pending without a link was never approved.
    if (r.status == kStatusPending && !r.approved_version_id) continue;
    Result<std::optional<FileVersion>> v = store_.GetApprovedVersion(ctx, r.name);
    if (!v) return Fail(v.error());
    if (!v->has_value()) continue;
    out.push_back(FileDef{.name = r.name,
                          .path = r.path,
                          .content = (*v)->content,
                          .content_hash = (*v)->content_hash,
                          .file_size = (*v)->file_size});
  }
  // The store lists by name, which puts AGENTS.md before SOUL.md, while prompts want SOUL.md
  // first. The order also decides who gets the budget, so sorting must come before ApplyBudget.
  std::ranges::stable_sort(out, {}, [](const FileDef& f) { return KnownIndex(f.name); });
  return out;
}

// Spends the budget file by file in the given order. With 24000 and files of 20000, 10000 and 5000
// bytes, the first stays whole, the second is cut to the remaining 4000 and the third is dropped.
// A budget below 1 means no limit.
std::vector<FileDef> Manager::ApplyBudget(int64_t budget, std::vector<FileDef> files) const {
  if (budget < 1) return files;
  std::vector<FileDef> out;
  int64_t used = 0;
  for (FileDef& f : files) {
    const int64_t remaining = budget - used;
    if (remaining < 1) {
      log_.Warn("workspace context budget exhausted, skipping file",
                {{"path", f.path}, {"budget_used", used}});
      continue;
    }
    if (static_cast<int64_t>(f.content.size()) > remaining) {
      f.content = truncateWithHeadTail(f.content, static_cast<size_t>(remaining));
      log_.Info("workspace file truncated to fit budget",
                {{"path", f.path}, {"truncated_to", remaining}});
    }
    used += static_cast<int64_t>(f.content.size());
    out.push_back(std::move(f));
  }
  return out;
}

// Holds mu_ from reading the settings to publishing the snapshot, so two scans cannot interleave
// their store writes or publish out of order.
Result<ScanResult> Manager::Scan(const Context& ctx) {
  ScanResult result;
  bool changed = false;
  {
    std::lock_guard lock{mu_};
    std::shared_ptr<const Settings> settings = cfg_.load();
    const bool auto_accept = settings->mode == kModeAutoAccept;
    std::shared_ptr<const ManagerSnapshot> previous = cache_.load();
    std::vector<FileDef> files = ScanFiles(workspace_dir_, log_);

    std::vector<FileRecord> records;
    if (auto st = Reconcile(ctx, files, settings->mode, result, records); !st) {
      log_.Warn("workspace: DB reconciliation failed, using disk-only snapshot",
                {{"error", st.error()}});
      auto snap = std::make_shared<ManagerSnapshot>();
      snap->scanned_at = std::chrono::system_clock::now();
      if (auto_accept) {
        // Copied rather than moved, because the count for the result is still taken from files
        // below.
        snap->files = files;
      } else if (previous != nullptr) {
        // Without the store nothing on disk can be known to be approved:
        // keep the files last published, or none at all.
        snap->files = previous->files;
      }
      cache_.store(std::move(snap));
      // Reconcile may have filled in some names before it failed; the caller gets the number of
      // files found and empty lists.
      ScanResult partial;
      partial.total = static_cast<int>(files.size());
      result = std::move(partial);
      changed = true;  // callbacks always run after a fallback
    } else {
      Result<std::vector<FileDef>> active = BuildActiveFiles(ctx, settings->mode, files, records);
      std::vector<FileDef> chosen;
      if (active) {
        chosen = ApplyBudget(settings->max_chars, std::move(*active));
      } else if (auto_accept) {
        log_.Warn("workspace: failed to build active files, using disk-only",
                  {{"error", active.error()}});
        chosen = ApplyBudget(settings->max_chars, files);
      } else {
        log_.Warn("workspace: failed to build active files, keeping the last approved files",
                  {{"error", active.error()}});
        if (previous != nullptr) chosen = previous->files;
      }
      auto snap = std::make_shared<ManagerSnapshot>();
      snap->files = std::move(chosen);
      snap->records = std::move(records);
      snap->scanned_at = std::chrono::system_clock::now();
      // The lists alone would miss Enable, Disable and Approve, which write the store before the
      // scan; comparing with the previous files catches those. This must run before snap is moved
      // away.
      changed = !result.added.empty() || !result.changed.empty() || !result.removed.empty() ||
                (previous != nullptr && !SameFiles(previous->files, snap->files));
      cache_.store(std::move(snap));
    }
  }
  // mu_ is released by now, so a callback may itself start a scan without deadlocking on it, and
  // the getters already return the new snapshot.
  if (changed) RunCallbacks();
  return result;
}

void Manager::RunCallbacks() {
  callbacks_.Run([this](size_t index, const Error& err) {
    log_.Error("workspace: callback panicked", {{"index", static_cast<int64_t>(index)}, {"panic", err.message()}});
  });
}

void Manager::OnChange(std::function<void()> fn) { callbacks_.Add(std::move(fn)); }

// Sets the status without granting approval: in controlled mode a file with no approved version
// becomes active but still adds nothing to the prompts.
Status Manager::Enable(const Context& ctx, std::string_view name) {
  if (auto st = store_.SetStatus(ctx, name, kStatusActive); !st) return st;
  (void)Scan(ctx);  // never fails: store problems give a fallback snapshot
  return OkStatus();
}

Status Manager::Disable(const Context& ctx, std::string_view name) {
  if (auto st = store_.SetStatus(ctx, name, kStatusDisabled); !st) return st;
  (void)Scan(ctx);  // never fails: store problems give a fallback snapshot
  return OkStatus();
}

void Manager::NoteShown(const std::vector<FileRecord>& records) {
  std::lock_guard lock{shown_mu_};
  // Names missing from the list keep the hash noted earlier, so an empty listing after a store
  // failure erases nothing.
  for (const FileRecord& r : records) shown_[r.name] = r.content_hash;
}

Status Manager::Approve(const Context& ctx, std::string_view name) {
  const std::string quoted = Quote(name);
  Result<std::vector<FileVersion>> newest = store_.ListVersions(ctx, name, 1);
  if (!newest) return Fail(Wrap(newest.error(), "workspace: list versions for " + quoted));
  if (newest->empty()) return Fail("workspace: no versions found for " + quoted);

  // Only the content the owner was shown may be approved: a scan may have
  // stored a newer version since.
  std::optional<std::string> expected;
  {
    // Held for the lookup alone; no store call runs under this lock.
    std::lock_guard lock{shown_mu_};
    if (auto it = shown_.find(std::string(name)); it != shown_.end()) expected = it->second;
  }
  // A noted hash wins over the snapshot, even when the snapshot is newer, because it tells what
  // the owner really saw.
  if (!expected) {
    if (std::shared_ptr<const ManagerSnapshot> snap = cache_.load()) {
      for (const FileRecord& r : snap->records)
        if (r.name == name) expected = r.content_hash;
    }
  }
  // If the listing showed version 1 and a scan has since stored version 2, the newest hash differs
  // and the approval is refused. With neither a noted hash nor a record it is refused too.
  if (!expected || *expected != newest->front().content_hash) {
    return Fail(Error::FromSentinel(kErrChangedSinceListed,
                                    "workspace: " + quoted +
                                        " changed since it was last listed; review it and "
                                        "approve again"));
  }
  // Approves by the id whose hash was just compared, so a version stored in the meantime is not
  // the one approved.
  if (auto st = store_.ApproveAndActivate(ctx, name, newest->front().id); !st)
    return Fail(Wrap(st.error(), "workspace: approve version for " + quoted));
  (void)Scan(ctx);  // never fails: store problems give a fallback snapshot
  return OkStatus();
}

Result<std::vector<FileVersion>> Manager::ListVersions(const Context& ctx, std::string_view name,
                                                       int limit) {
  return store_.ListVersions(ctx, name, limit);
}

Status Manager::SetWorkspaceDir(const Context& ctx, std::string dir) {
  {
    // The lock must end before Scan, which takes the same non-recursive mutex. Records are matched
    // by name alone, so files absent from the new directory become removed.
    std::lock_guard lock{mu_};
    workspace_dir_ = std::move(dir);
  }
  Result<ScanResult> r = Scan(ctx);
  if (!r) return Fail(r.error());
  return OkStatus();
}

void Manager::Reconfigure(ConfigProvider& cfg) {
  {
    // Waits for a running scan to end. Mode() reports the new value from here on, but the
    // published files change with the next scan.
    std::lock_guard lock{mu_};
    cfg_.store(ReadSettings(cfg));
  }
  loop_.Wake();  // the loop reads the new interval at once
}

std::string Manager::Mode() const { return cfg_.load()->mode; }

std::vector<FileRecord> Manager::AllRecords() const {
  std::shared_ptr<const ManagerSnapshot> snap = cache_.load();
  return snap == nullptr ? std::vector<FileRecord>{} : snap->records;
}

std::vector<FileDef> Manager::ActiveFiles() const {
  std::shared_ptr<const ManagerSnapshot> snap = cache_.load();
  return snap == nullptr ? std::vector<FileDef>{} : snap->files;
}

TimePoint Manager::ScannedAt() const {
  std::shared_ptr<const ManagerSnapshot> snap = cache_.load();
  return snap == nullptr ? TimePoint{} : snap->scanned_at;
}

std::vector<ContextFile> Manager::ContextFiles() const {
  std::vector<ContextFile> out;
  // The local pointer keeps this snapshot alive through the loop even if a scan publishes another
  // one meanwhile.
  std::shared_ptr<const ManagerSnapshot> snap = cache_.load();
  if (snap == nullptr) return out;
  for (const FileDef& f : snap->files) out.push_back(ContextFile{f.path, f.content});
  return out;
}

void Manager::Start(const Context& ctx) { loop_.Start(ctx); }

// The destructor calls this as well, so it has to bear a second call after an explicit one.
void Manager::Close() { loop_.Close(); }

}  // namespace ostrel::workspace
