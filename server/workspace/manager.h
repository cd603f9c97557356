#pragma once

// The workspace manager: tracks SOUL.md, OWNER.md and AGENTS.md of the
// workspace directory in the store (a record per file and a version per
// content seen), applies the activation mode and publishes an immutable
// snapshot of the files the prompts use, cut to a total byte budget. In
// the controlled mode the prompts only ever see approved content: a store
// failure keeps the last good files rather than falling back to the disk.
//
// Threads: scans, directory switches and settings swaps are serialised by
// mu_; the snapshot and settings are read without locks. Change callbacks
// run after mu_ is released, on the thread that scanned.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/runtime/callback_list.h"
#include "lib/runtime/context.h"
#include "lib/runtime/rescan_loop.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/workspace/files.h"

namespace ostrel::workspace {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusDisabled = "disabled";
inline constexpr std::string_view kStatusRemoved = "removed";
inline constexpr std::string_view kModeControlled = "controlled";
inline constexpr std::string_view kModeAutoAccept = "auto-accept";

// Approve found a newest version whose hash is not the one last shown to
// the owner: "workspace: %q changed since it was last listed; review it and
// approve again".
inline constexpr Sentinel kErrChangedSinceListed{"workspace: file changed since it was last listed"};

// The stored state of one file.
struct FileRecord {
  std::string name;
  std::string path;
  std::string content_hash;
  int64_t file_size = 0;
  std::string status;
  std::optional<int64_t> approved_version_id;
  TimePoint discovered_at{};
  TimePoint updated_at{};

  bool operator==(const FileRecord&) const = default;
};

// One stored content of a file.
struct FileVersion {
  int64_t id = 0;
  std::string file_name;
  std::string content_hash;
  std::string content;
  int64_t file_size = 0;
  bool approved = false;
  TimePoint created_at{};

  bool operator==(const FileVersion&) const = default;
};

struct ScanResult {
  std::vector<std::string> added, changed, removed;
  int total = 0;
};

// Published once, never modified.
struct ManagerSnapshot {
  std::vector<FileDef> files;       // prompt order, budget applied
  std::vector<FileRecord> records;  // by name; empty after a store failure
  TimePoint scanned_at{};
};

class FileStore {
 public:
  virtual ~FileStore() = default;
  // Approves the version, links the file to it and sets it "active", atomically.
  [[nodiscard]] virtual Status ApproveAndActivate(const Context& ctx, std::string_view name,
                                                  int64_t version_id) = 0;
  [[nodiscard]] virtual Status ApproveVersion(const Context& ctx, int64_t version_id) = 0;
  // The linked approved version; nullopt without an error when there is none.
  [[nodiscard]] virtual Result<std::optional<FileVersion>> GetApprovedVersion(
      const Context& ctx, std::string_view name) = 0;
  // Stores a new version (its id is ignored) and returns its id.
  [[nodiscard]] virtual Result<int64_t> InsertVersion(const Context& ctx,
                                                      const FileVersion& version) = 0;
  // Every record, by name.
  [[nodiscard]] virtual Result<std::vector<FileRecord>> List(const Context& ctx) = 0;
  // Newest first, at most `limit` (20 for limit <= 0).
  [[nodiscard]] virtual Result<std::vector<FileVersion>> ListVersions(const Context& ctx,
                                                                      std::string_view name,
                                                                      int limit) = 0;
  // Approves the version and links the file to it; status unchanged.
  [[nodiscard]] virtual Status SetApprovedVersion(const Context& ctx, std::string_view name,
                                                  int64_t version_id) = 0;
  // An error when there is no record of that name.
  [[nodiscard]] virtual Status SetStatus(const Context& ctx, std::string_view name,
                                         std::string_view status) = 0;
  // Inserts or replaces a record, keeping its time of discovery.
  [[nodiscard]] virtual Status Upsert(const Context& ctx, const FileRecord& record) = 0;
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
  Manager(FileStore& store, std::string workspace_dir, ConfigProvider& cfg, log::Logger logger);
  ~Manager();  // stops the poll loop
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  [[nodiscard]] Status Load(const Context& ctx);
  // One full scan. Never fails: store failures give a fallback snapshot.
  [[nodiscard]] Result<ScanResult> Scan(const Context& ctx);

  // Starts the poll loop (one scan per interval) until `ctx` ends or Close.
  void Start(const Context& ctx);
  void Close();

  // The store's error unchanged; a scan follows a success.
  [[nodiscard]] Status Enable(const Context& ctx, std::string_view name);
  [[nodiscard]] Status Disable(const Context& ctx, std::string_view name);

  // Records the content hashes the owner was shown for each file (the
  // answer of a listing or reload); Approve checks against them.
  void NoteShown(const std::vector<FileRecord>& records);
  // Approves the newest version of `name` and activates it, but only when
  // its hash is the one last shown (or, with nothing shown yet, that of the
  // file's record in the current snapshot); otherwise kErrChangedSinceListed
  // and nothing is approved. Errors: "workspace: no versions found for %q",
  // "workspace: list versions for %q: ...", "workspace: approve version for
  // %q: ...". A scan follows a success.
  [[nodiscard]] Status Approve(const Context& ctx, std::string_view name);
  [[nodiscard]] Result<std::vector<FileVersion>> ListVersions(const Context& ctx,
                                                              std::string_view name, int limit);

  void OnChange(std::function<void()> fn);
  [[nodiscard]] Status SetWorkspaceDir(const Context& ctx, std::string dir);
  // Applies the settings again; the poll loop picks up a new interval. No rescan.
  void Reconfigure(ConfigProvider& cfg);

  std::string Mode() const;
  std::vector<FileRecord> AllRecords() const;
  std::vector<FileDef> ActiveFiles() const;
  TimePoint ScannedAt() const;
  std::vector<ContextFile> ContextFiles() const;

 private:
  struct Settings {
    std::string mode;
    std::chrono::nanoseconds scan_interval{};
    int64_t max_chars = 0;
  };
  static std::shared_ptr<const Settings> ReadSettings(ConfigProvider& cfg);
  [[nodiscard]] Status Reconcile(const Context& ctx, const std::vector<FileDef>& files,
                                 const std::string& mode, ScanResult& result,
                                 std::vector<FileRecord>& records);
  [[nodiscard]] Result<std::vector<FileDef>> BuildActiveFiles(
      const Context& ctx, const std::string& mode, const std::vector<FileDef>& files,
      const std::vector<FileRecord>& records);
  std::vector<FileDef> ApplyBudget(int64_t budget, std::vector<FileDef> files) const;
  void RunCallbacks();

  FileStore& store_;
  const log::Logger log_;

  std::mutex mu_;              // serialises scans and guards workspace_dir_
  std::string workspace_dir_;  // guarded by mu_

  std::atomic<std::shared_ptr<const Settings>> cfg_;
  std::atomic<std::shared_ptr<const ManagerSnapshot>> cache_;

  std::mutex shown_mu_;
  std::map<std::string, std::string> shown_;  // guarded by shown_mu_: name -> hash shown

  CallbackList callbacks_;

  RescanLoop loop_;  // last: stopped and joined before the rest goes
};

}  // namespace ostrel::workspace
