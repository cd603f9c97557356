#pragma once

// The workspace file store: the tracked workspace context files (one row per
// file in `workspace_files`), every captured content of each as a version
// (`workspace_file_versions`, append-only), and the link from each file to
// its approved version in force. Which content becomes a version and which
// version gets approved is the workspace manager's decision; the store keeps
// no state and no cache and logs nothing. Versions are never changed except
// for their approved flag, which only ever turns true, and go only with
// their file. Safe from any thread; the approving operations are atomic.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::db {
class Pool;
}  // namespace ostrel::db

namespace ostrel::db::wsfilestore {

using TimePoint = std::chrono::system_clock::time_point;

// Values of Record::status that the table accepts.
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusDisabled = "disabled";
inline constexpr std::string_view kStatusRemoved = "removed";

// No file of that name: "wsfilestore: file <quoted name> not found".
inline constexpr Sentinel kErrFileNotFound{"wsfilestore: file not found"};
// No version of that id: "wsfilestore: version <id> not found".
inline constexpr Sentinel kErrVersionNotFound{"wsfilestore: version not found"};
// The version to approve belongs to another file: "wsfilestore: version
// <id> belongs to <quoted owner>, not <quoted name>".
inline constexpr Sentinel kErrVersionOfOtherFile{"wsfilestore: version belongs to another file"};

// One tracked file.
struct Record {
  std::string name;  // "SOUL.md", "OWNER.md", "AGENTS.md"
  std::string path;
  std::string content_hash;  // SHA-256 in hex of the content on disk
  int64_t file_size = 0;     // bytes
  std::string status = std::string(kStatusActive);
  std::optional<int64_t> approved_version_id;  // the approved version in force
  TimePoint discovered_at{};
  TimePoint updated_at{};  // set by the database on every update

  bool operator==(const Record&) const = default;
};

// One captured content of a file.
struct VersionRecord {
  int64_t id = 0;  // from the database; a larger id is a later version
  std::string file_name;
  std::string content_hash;
  std::string content;  // the whole content
  int64_t file_size = 0;
  bool approved = false;
  TimePoint created_at{};

  bool operator==(const VersionRecord&) const = default;
};

// JSON forms, keys in record order: "name", "path", "content_hash",
// "file_size", "status", "approved_version_id" (null when absent),
// "discovered_at", "updated_at"; and "id", "file_name", "content_hash",
// "content", "file_size", "approved", "created_at". Times in RFC 3339 with
// nanoseconds.
nlohmann::ordered_json ToJSON(const Record& record);
nlohmann::ordered_json ToJSON(const VersionRecord& version);

// The number of versions ListVersions returns for a limit of zero or less.
inline constexpr int kDefaultVersionLimit = 20;

class Store {
 public:
  // `pool` must outlive the store.
  explicit Store(Pool& pool) : pool_(pool) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Every file, ascending by name; a failure returns no partial list.
  [[nodiscard]] Result<std::vector<Record>> List(const Context& ctx);
  // The file, or nullopt (not an error) when there is none.
  [[nodiscard]] Result<std::optional<Record>> Get(const Context& ctx, std::string_view name);

  // Inserts the file with all its columns; over an existing name it replaces
  // path, hash, size, status and the approved-version link (an absent link
  // clears it) and keeps discovered_at. The record's two times are used
  // only on insert.
  [[nodiscard]] Status Upsert(const Context& ctx, const Record& record);

  // Sets the file's status; kErrFileNotFound when there is no such file.
  [[nodiscard]] Status SetStatus(const Context& ctx, std::string_view name,
                                 std::string_view status);

  // Adds a version from `version`'s file name, hash, content, size, approved
  // flag and creation time (its id is ignored; the caller fills created_at)
  // and returns the new id. A file name without a file row fails on the
  // foreign key.
  [[nodiscard]] Result<int64_t> InsertVersion(const Context& ctx, const VersionRecord& version);

  // In one transaction: marks version `version_id` approved and links file
  // `name` to it. Fails, changing nothing, when the version does not exist
  // (the link's foreign key), when it belongs to another file
  // (kErrVersionOfOtherFile) or when there is no file `name`
  // (kErrFileNotFound).
  [[nodiscard]] Status SetApprovedVersion(const Context& ctx, std::string_view name,
                                          int64_t version_id);
  // As SetApprovedVersion, and also sets the file's status to "active".
  [[nodiscard]] Status ApproveAndActivate(const Context& ctx, std::string_view name,
                                          int64_t version_id);
  // Marks the version approved without touching any file's link;
  // kErrVersionNotFound when there is no such version.
  [[nodiscard]] Status ApproveVersion(const Context& ctx, int64_t version_id);

  // The version the file's link points to; nullopt when the file or its
  // link is missing. Errors are the database's, unwrapped.
  [[nodiscard]] Result<std::optional<VersionRecord>> GetApprovedVersion(const Context& ctx,
                                                                        std::string_view name);
  // The file's version with the largest id; nullopt when it has none.
  // Errors are the database's, unwrapped.
  [[nodiscard]] Result<std::optional<VersionRecord>> GetLatestVersion(const Context& ctx,
                                                                      std::string_view name);
  // The file's versions, newest first, at most `limit` of them
  // (kDefaultVersionLimit when limit <= 0).
  [[nodiscard]] Result<std::vector<VersionRecord>> ListVersions(const Context& ctx,
                                                                std::string_view name, int limit);

 private:
  // The two approving transactions; `link_sql` links the file to the version.
  Status Approve(const Context& ctx, std::string_view name, int64_t version_id,
                 const char* link_sql, std::string_view link_what);

  Pool& pool_;
};

}  // namespace ostrel::db::wsfilestore
