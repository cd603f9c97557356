/*
 * Reads and writes the tracked files and their captured versions in PostgreSQL. Single statements
 * go through ExecOne, each a transaction of its own, and the rows that come back are turned into
 * records by two converters that rely on the column order of the shared select lists. Marking a
 * version approved and linking its file takes two updates that must succeed or fail together, so
 * both linking operations pass through one routine that holds a WorkTx. Updates that match no row
 * are successes to the database; the methods turn them into sentinel errors by looking at the
 * affected row count.
 */
#include "server/db/wsfilestore/store.h"

#include <exception>
#include <pqxx/pqxx>
#include <string>
#include <utility>

#include "lib/runtime/gotext.h"
#include "server/db/errors.h"
#include "server/db/micros.h"
#include "server/db/pool.h"
#include "server/db/statement.h"

namespace ostrel::db::wsfilestore {
namespace {

// The order is a contract with FileFromRow, which reads columns by position: a column added or
// moved here must be moved there too. The times are selected as integer microseconds, ready for
// FromMicros.
constexpr const char* kFileColumns =
    "name, path, content_hash, file_size, status, approved_version_id, " OSTREL_DB_EPOCH_US(
        "discovered_at") ", " OSTREL_DB_EPOCH_US("updated_at");

// Read by position in VersionFromRow. The `v.` prefix is needed for the join in
// GetApprovedVersion, where both tables have a content_hash and a file_size and a bare name would
// be ambiguous.
constexpr const char* kVersionColumns =
    "v.id, v.file_name, v.content_hash, v.content, v.file_size, v.approved, " OSTREL_DB_EPOCH_US(
        "v.created_at");

// The conflict branch leaves out discovered_at and updated_at, so $7 and $8 matter only for a new
// row. The link is copied even when it is null, which is how an upsert without a link clears the
// stored one.
constexpr const char* kUpsert =
    "INSERT INTO workspace_files (name, path, content_hash, file_size, status, "
    "approved_version_id, discovered_at, updated_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, " OSTREL_DB_FROM_US("$7") ", " OSTREL_DB_FROM_US("$8") ") "
    "ON CONFLICT (name) DO UPDATE SET path = EXCLUDED.path, content_hash = EXCLUDED.content_hash, "
    "file_size = EXCLUDED.file_size, status = EXCLUDED.status, "
    "approved_version_id = EXCLUDED.approved_version_id";

constexpr const char* kInsertVersion =
    "INSERT INTO workspace_file_versions (file_name, content_hash, content, file_size, approved, "
    "created_at) VALUES ($1, $2, $3, $4, $5, " OSTREL_DB_FROM_US("$6") ") RETURNING id";

// Approve appends a RETURNING clause to this text, so it must stay without a trailing semicolon or
// a RETURNING of its own.
constexpr const char* kApproveVersion =
    "UPDATE workspace_file_versions SET approved = true WHERE id = $1";
// Takes the same parameters in the same order as kLinkAndActivate, version id then file name, so
// that Approve can run either one.
constexpr const char* kLinkVersion =
    "UPDATE workspace_files SET approved_version_id = $1 WHERE name = $2";
constexpr const char* kLinkAndActivate =
    "UPDATE workspace_files SET approved_version_id = $1, status = 'active' WHERE name = $2";

// Throws when a column is null or does not convert; ScanRows and ScanFirst catch that and make it
// an error. Only the link may be null, hence the check before it is read.
Record FileFromRow(const pqxx::row& r) {
  Record rec;
  rec.name = r[0].as<std::string>();
  rec.path = r[1].as<std::string>();
  rec.content_hash = r[2].as<std::string>();
  rec.file_size = r[3].as<int64_t>();
  rec.status = r[4].as<std::string>();
  if (!r[5].is_null()) rec.approved_version_id = r[5].as<int64_t>();
  rec.discovered_at = FromMicros(r[6].as<int64_t>());
  rec.updated_at = FromMicros(r[7].as<int64_t>());
  return rec;
}

VersionRecord VersionFromRow(const pqxx::row& r) {
  VersionRecord v;
  v.id = r[0].as<int64_t>();
  v.file_name = r[1].as<std::string>();
  v.content_hash = r[2].as<std::string>();
  v.content = r[3].as<std::string>();
  v.file_size = r[4].as<int64_t>();
  v.approved = r[5].as<bool>();
  v.created_at = FromMicros(r[6].as<int64_t>());
  return v;
}

// One version read by `where` (on the join of files `f` and versions `v`),
// or nullopt. Errors unwrapped.
Result<std::optional<VersionRecord>> OneVersion(const Context& ctx, Pool& pool,
                                                std::string_view sql, std::string_view name) {
  // The empty name makes ExecOne hand back the bare cause, and ScanFirst below does the same by
  // its default.
  Result<pqxx::result> rows = ExecOne(ctx, pool, sql, pqxx::params{name}, "");
  if (!rows) return Fail(rows.error());
  return ScanFirst<VersionRecord>(*rows, VersionFromRow);
}

}  // namespace

nlohmann::ordered_json ToJSON(const Record& record) {
  nlohmann::ordered_json j;
  j["name"] = record.name;
  j["path"] = record.path;
  j["content_hash"] = record.content_hash;
  j["file_size"] = record.file_size;
  j["status"] = record.status;
  // Both arms need a common type: the id is wrapped as JSON so that nullptr can convert to it and
  // come out as a JSON null.
  j["approved_version_id"] =
      record.approved_version_id ? nlohmann::ordered_json(*record.approved_version_id) : nullptr;
  j["discovered_at"] = FormatRFC3339Nano(record.discovered_at);
  j["updated_at"] = FormatRFC3339Nano(record.updated_at);
  return j;
}

nlohmann::ordered_json ToJSON(const VersionRecord& version) {
  nlohmann::ordered_json j;
  j["id"] = version.id;
  j["file_name"] = version.file_name;
  j["content_hash"] = version.content_hash;
  j["content"] = version.content;
  j["file_size"] = version.file_size;
  j["approved"] = version.approved;
  j["created_at"] = FormatRFC3339Nano(version.created_at);
  return j;
}

Result<std::vector<Record>> Store::List(const Context& ctx) {
  Result<pqxx::result> rows = ExecOne(
      ctx, pool_, std::string("SELECT ") + kFileColumns + " FROM workspace_files ORDER BY name", {},
      "wsfilestore: list");
  if (!rows) return Fail(rows.error());
  return ScanRows<Record>(*rows, FileFromRow);
}

Result<std::optional<Record>> Store::Get(const Context& ctx, std::string_view name) {
  const std::string what = "wsfilestore: get " + Quote(name);
  Result<pqxx::result> rows = ExecOne(
      ctx, pool_, std::string("SELECT ") + kFileColumns + " FROM workspace_files WHERE name = $1",
      pqxx::params{name}, what);
  if (!rows) return Fail(rows.error());
  // `what` is passed again here because a row that fails to convert is a separate failure from the
  // query's own.
  return ScanFirst<Record>(*rows, FileFromRow, what);
}

Status Store::Upsert(const Context& ctx, const Record& record) {
  Result<pqxx::result> done =
      ExecOne(ctx, pool_, kUpsert,
              pqxx::params{record.name, record.path, record.content_hash, record.file_size,
                           record.status, record.approved_version_id,
                           ToMicros(record.discovered_at), ToMicros(record.updated_at)},
              "wsfilestore: upsert " + Quote(record.name));
  // No row count is checked: the statement either inserts the row or updates the one in conflict,
  // so a missing name is no error here.
  if (!done) return Fail(done.error());
  return OkStatus();
}

Status Store::SetStatus(const Context& ctx, std::string_view name, std::string_view status) {
  Result<pqxx::result> done =
      ExecOne(ctx, pool_, "UPDATE workspace_files SET status = $1 WHERE name = $2",
              pqxx::params{status, name},
              "wsfilestore: set status " + Quote(name) + " to " + Quote(status));
  if (!done) return Fail(done.error());
  // PostgreSQL counts the rows matched, not those whose values differ, so setting the status a
  // file already has still counts one and succeeds. Zero means that no row has this name.
  if (done->affected_rows() == 0) {
    return Fail(
        Error::FromSentinel(kErrFileNotFound, "wsfilestore: file " + Quote(name) + " not found"));
  }
  return OkStatus();
}

Result<int64_t> Store::InsertVersion(const Context& ctx, const VersionRecord& version) {
  const std::string what = "wsfilestore: insert version for " + Quote(version.file_name);
  Result<pqxx::result> rows =
      ExecOne(ctx, pool_, kInsertVersion,
              pqxx::params{version.file_name, version.content_hash, version.content,
                           version.file_size, version.approved, ToMicros(version.created_at)},
              what);
  if (!rows) return Fail(rows.error());
  try {
    // one_field throws unless the result is exactly one row of one column. By then the insert has
    // been committed by ExecOne, so an error from here does not take the version back.
    return rows->one_field().as<int64_t>();
  } catch (const std::exception& e) {
    return Fail(Wrap(db::ToError(e), what));
  }
}

Status Store::SetApprovedVersion(const Context& ctx, std::string_view name, int64_t version_id) {
  return Approve(ctx, name, version_id, kLinkVersion,
                 "wsfilestore: set approved version for " + Quote(name));
}

Status Store::ApproveAndActivate(const Context& ctx, std::string_view name, int64_t version_id) {
  return Approve(ctx, name, version_id, kLinkAndActivate,
                 "wsfilestore: approve and activate " + Quote(name));
}

// Marks the version first, checks its owner from the same statement's result, then links the file
// and commits. Each step has its own try block because each failure is reported under a different
// name.
Status Store::Approve(const Context& ctx, std::string_view name, int64_t version_id,
                      const char* link_sql, std::string_view link_what) {
  Result<WorkTx> work = WorkTx::Begin(ctx, pool_, "wsfilestore: begin tx");
  if (!work) return Fail(work.error());
  pqxx::work& tx = work->tx();
  const Lease& lease = work->lease();
  // Every early return below destroys `work` uncommitted, which rolls it back.
  const std::string approve_what = "wsfilestore: approve version " + std::to_string(version_id);
  try {
    // RETURNING gives the owning file without a second query. The flag is already set inside the
    // transaction when the owner is compared, and the rollback on a mismatch undoes it.
    pqxx::result approved =
        tx.exec(std::string(kApproveVersion) + " RETURNING file_name", pqxx::params{version_id});
    // A version of another file would leave this file pointing at content
    // that is not its own. (A missing version fails on the link's foreign
    // key below.)
    if (!approved.empty()) {
      const std::string owner = approved[0][0].as<std::string>();
      if (owner != name) {
        return Fail(Error::FromSentinel(
            kErrVersionOfOtherFile, "wsfilestore: version " + std::to_string(version_id) +
                                        " belongs to " + Quote(owner) + ", not " + Quote(name)));
      }
    }
  } catch (const std::exception& e) {
    return Fail(Wrap(lease.ToError(e), approve_what));
  }
  try {
    // A link to a version id that does not exist breaks the foreign key and throws. If the file is
    // missing as well, no row is updated, the key is not checked, and the result is
    // kErrFileNotFound.
    pqxx::result linked = tx.exec(link_sql, pqxx::params{version_id, name});
    // Without a file the version alone would end up approved.
    if (linked.affected_rows() == 0) {
      return Fail(
          Error::FromSentinel(kErrFileNotFound, "wsfilestore: file " + Quote(name) + " not found"));
    }
  } catch (const std::exception& e) {
    return Fail(Wrap(lease.ToError(e), link_what));
  }
  try {
    // Until this succeeds neither update is visible to other connections. Its failure is returned
    // without a prefix, unlike those of the two statements.
    tx.commit();
  } catch (const std::exception& e) {
    return Fail(lease.ToError(e));
  }
  return OkStatus();
}

Status Store::ApproveVersion(const Context& ctx, int64_t version_id) {
  Result<pqxx::result> done = ExecOne(ctx, pool_, kApproveVersion, pqxx::params{version_id},
                                      "wsfilestore: approve version " + std::to_string(version_id));
  if (!done) return Fail(done.error());
  // With no link to update, no foreign key would reveal an unknown id, so the row count is the
  // only sign of it.
  if (done->affected_rows() == 0) {
    return Fail(Error::FromSentinel(
        kErrVersionNotFound, "wsfilestore: version " + std::to_string(version_id) + " not found"));
  }
  return OkStatus();
}

Result<std::optional<VersionRecord>> Store::GetApprovedVersion(const Context& ctx,
                                                               std::string_view name) {
  // The inner join covers both empty cases: an unknown file gives no row, and a null link equals
  // no version id. The approved flag is not consulted; the link alone decides.
  return OneVersion(ctx, pool_,
                    std::string("SELECT ") + kVersionColumns +
                        " FROM workspace_files f JOIN workspace_file_versions v "
                        "ON v.id = f.approved_version_id WHERE f.name = $1",
                    name);
}

Result<std::optional<VersionRecord>> Store::GetLatestVersion(const Context& ctx,
                                                             std::string_view name) {
  // Ordered by id, not created_at, since the caller supplies the creation time and it may repeat
  // or run backwards.
  return OneVersion(ctx, pool_,
                    std::string("SELECT ") + kVersionColumns +
                        " FROM workspace_file_versions v WHERE v.file_name = $1 "
                        "ORDER BY v.id DESC LIMIT 1",
                    name);
}

Result<std::vector<VersionRecord>> Store::ListVersions(const Context& ctx, std::string_view name,
                                                       int limit) {
  // Only zero and negative limits are replaced; a large positive one goes to the query as it is.
  if (limit <= 0) limit = kDefaultVersionLimit;
  Result<pqxx::result> rows = ExecOne(
      ctx, pool_,
      std::string("SELECT ") + kVersionColumns +
          " FROM workspace_file_versions v WHERE v.file_name = $1 ORDER BY v.id DESC LIMIT $2",
      pqxx::params{name, limit}, "wsfilestore: list versions for " + Quote(name));
  if (!rows) return Fail(rows.error());
  return ScanRows<VersionRecord>(*rows, VersionFromRow);
}

}  // namespace ostrel::db::wsfilestore
