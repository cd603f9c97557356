#pragma once

// The skill store: one row of metadata per skill in the table `skills` (where
// the file lies, its content hash and size, whether it is always active, its
// status and source). The skill files stay authoritative; this store only
// mirrors what the skills manager tells it. It keeps no state and no cache,
// logs nothing, and runs one statement per operation on the shared pool.
// Safe from any thread.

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

namespace ostrel::db::skillstore {

using TimePoint = std::chrono::system_clock::time_point;

// Values of Record::status and Record::source that the table accepts.
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusDisabled = "disabled";
inline constexpr std::string_view kStatusRemoved = "removed";
inline constexpr std::string_view kSourceWorkspace = "workspace";
inline constexpr std::string_view kSourcePlugin = "plugin";

// SetStatus found no skill of that name in that directory. The error's text
// is "skillstore: skill <quoted name> not found".
inline constexpr Sentinel kErrNotFound{"skillstore: skill not found"};

// One row of `skills`.
struct Record {
  std::string workspace_dir;  // "" for plugin skills, which are global
  std::string name;           // unique within workspace_dir
  std::string path;
  std::string description;
  std::string content_hash;  // SHA-256 of the file, as the skills manager computed it
  int64_t file_size = 0;     // bytes
  bool always_active = false;
  std::string status = std::string(kStatusActive);
  std::string source = std::string(kSourceWorkspace);
  std::string plugin_name;  // the providing plugin of a plugin skill
  TimePoint discovered_at{};
  TimePoint updated_at{};  // set by the database on every update

  bool operator==(const Record&) const = default;
};

// The JSON form: "workspace_dir", "name", "path", "description",
// "content_hash", "file_size", "always_active", "status", "source",
// "plugin_name", "discovered_at", "updated_at" (times in RFC 3339 with
// nanoseconds), in that order.
nlohmann::ordered_json ToJSON(const Record& record);

class Store {
 public:
  // `pool` must outlive the store.
  explicit Store(Pool& pool) : pool_(pool) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Lists come back ascending by name, empty (not an error) when nothing
  // matches; a failure returns no partial list.

  // The skills of `workspace_dir`, whatever their status.
  [[nodiscard]] Result<std::vector<Record>> List(const Context& ctx,
                                                 std::string_view workspace_dir);
  // The skills of `workspace_dir` with `status`.
  [[nodiscard]] Result<std::vector<Record>> ListByStatus(const Context& ctx,
                                                         std::string_view workspace_dir,
                                                         std::string_view status);
  // The skills of `workspace_dir` from `source`, leaving out removed ones.
  [[nodiscard]] Result<std::vector<Record>> ListBySource(const Context& ctx,
                                                         std::string_view workspace_dir,
                                                         std::string_view source);
  // The skill, or nullopt (not an error) when there is none.
  [[nodiscard]] Result<std::optional<Record>> Get(const Context& ctx,
                                                  std::string_view workspace_dir,
                                                  std::string_view name);

  // Inserts the record with all its columns; over an existing (workspace
  // directory, name) it replaces path, description, hash, size, always-active
  // flag, status, source and plugin name and keeps discovered_at. The
  // record's two times are used only on insert (the caller fills them).
  // Concurrent upserts of one key: the last writer wins.
  [[nodiscard]] Status Upsert(const Context& ctx, const Record& record);

  // Sets the status of one skill; kErrNotFound when there is none. A status
  // the table refuses fails with the database's check-constraint error.
  [[nodiscard]] Status SetStatus(const Context& ctx, std::string_view workspace_dir,
                                 std::string_view name, std::string_view status);

  // Marks the named skills of `workspace_dir` removed, leaving those already
  // removed alone; names that match nothing are ignored, and an empty list
  // does nothing.
  [[nodiscard]] Status MarkRemoved(const Context& ctx, std::string_view workspace_dir,
                                   const std::vector<std::string>& names);

 private:
  Pool& pool_;
};

}  // namespace ostrel::db::skillstore
