/*
 * Turns each store operation into one parameterized SQL statement, hands it to ExecOne with a
 * label naming the operation, and turns any rows back into Records. The three listings go through
 * ListWhere and differ only in condition, parameters and label; Get uses the same column list and
 * row reader but expects at most one row. Values travel as bound parameters, never as SQL text.
 * ExecOne has already put the label on an error, so the methods here pass it on unchanged.
 */
#include "server/db/skillstore/store.h"

#include <exception>
#include <pqxx/pqxx>
#include <string>
#include <utility>

#include "lib/runtime/gotext.h"
#include "server/db/errors.h"
#include "server/db/micros.h"
#include "server/db/pool.h"
#include "server/db/statement.h"

namespace ostrel::db::skillstore {
namespace {

// RecordFromRow reads these by position, 0 for workspace_dir to 11 for updated_at, so a column
// added or moved here must be added or moved there too. The two times are selected as integers for
// FromMicros.
constexpr const char* kColumns =
    "workspace_dir, name, path, description, content_hash, file_size, always_active, status, "
    "source, plugin_name, " OSTREL_DB_EPOCH_US("discovered_at") ", " OSTREL_DB_EPOCH_US(
        "updated_at");

// $1 to $12 follow the parameter order in Upsert. ON CONFLICT needs a unique index or constraint
// on exactly (workspace_dir, name), or PostgreSQL refuses the statement. The update part names
// neither time column: discovered_at thus keeps its first value, and updated_at is left to the
// database.
constexpr const char* kUpsert =
    "INSERT INTO skills (workspace_dir, name, path, description, content_hash, file_size, "
    "always_active, status, source, plugin_name, discovered_at, updated_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, " OSTREL_DB_FROM_US("$11") ", "
    OSTREL_DB_FROM_US("$12") ") "
    "ON CONFLICT (workspace_dir, name) DO UPDATE SET path = EXCLUDED.path, "
    "description = EXCLUDED.description, content_hash = EXCLUDED.content_hash, "
    "file_size = EXCLUDED.file_size, always_active = EXCLUDED.always_active, "
    "status = EXCLUDED.status, source = EXCLUDED.source, plugin_name = EXCLUDED.plugin_name";

// Throws when a column is NULL or does not convert, since none of these types has a null value in
// libpqxx.
Record RecordFromRow(const pqxx::row& r) {
  Record rec;
  rec.workspace_dir = r[0].as<std::string>();
  rec.name = r[1].as<std::string>();
  rec.path = r[2].as<std::string>();
  rec.description = r[3].as<std::string>();
  rec.content_hash = r[4].as<std::string>();
  rec.file_size = r[5].as<int64_t>();
  rec.always_active = r[6].as<bool>();
  rec.status = r[7].as<std::string>();
  rec.source = r[8].as<std::string>();
  rec.plugin_name = r[9].as<std::string>();
  rec.discovered_at = FromMicros(r[10].as<int64_t>());
  rec.updated_at = FromMicros(r[11].as<int64_t>());
  return rec;
}

// The records of a listing. A row that cannot be read fails the whole list
// with the conversion's own error.
Result<std::vector<Record>> ListWhere(const Context& ctx, Pool& pool, std::string_view condition,
                                      pqxx::params params, std::string_view what) {
  // The condition becomes part of the SQL text, so callers must pass fixed text with placeholders
  // and put values in `params`. For List the statement ends in "WHERE workspace_dir = $1 ORDER BY
  // name".
  Result<pqxx::result> rows = ExecOne(ctx, pool,
                                      std::string("SELECT ") + kColumns + " FROM skills WHERE " +
                                          std::string(condition) + " ORDER BY name",
                                      std::move(params), what);
  if (!rows) return Fail(rows.error());
  return ScanRows<Record>(*rows, RecordFromRow);
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output; a plain nlohmann::json would sort them.
nlohmann::ordered_json ToJSON(const Record& record) {
  nlohmann::ordered_json j;
  j["workspace_dir"] = record.workspace_dir;
  j["name"] = record.name;
  j["path"] = record.path;
  j["description"] = record.description;
  j["content_hash"] = record.content_hash;
  j["file_size"] = record.file_size;
  j["always_active"] = record.always_active;
  j["status"] = record.status;
  j["source"] = record.source;
  j["plugin_name"] = record.plugin_name;
  j["discovered_at"] = FormatRFC3339Nano(record.discovered_at);
  j["updated_at"] = FormatRFC3339Nano(record.updated_at);
  return j;
}

Result<std::vector<Record>> Store::List(const Context& ctx, std::string_view workspace_dir) {
  return ListWhere(ctx, pool_, "workspace_dir = $1", pqxx::params{workspace_dir},
                   "skillstore: list");
}

Result<std::vector<Record>> Store::ListByStatus(const Context& ctx, std::string_view workspace_dir,
                                                std::string_view status) {
  return ListWhere(ctx, pool_, "workspace_dir = $1 AND status = $2",
                   pqxx::params{workspace_dir, status},
                   "skillstore: list by status " + Quote(status));
}

Result<std::vector<Record>> Store::ListBySource(const Context& ctx, std::string_view workspace_dir,
                                                std::string_view source) {
  // The literal must stay equal to kStatusRemoved, as must the two in MarkRemoved.
  return ListWhere(ctx, pool_, "workspace_dir = $1 AND source = $2 AND status <> 'removed'",
                   pqxx::params{workspace_dir, source},
                   "skillstore: list by source " + Quote(source));
}

Result<std::optional<Record>> Store::Get(const Context& ctx, std::string_view workspace_dir,
                                         std::string_view name) {
  // Built once because both steps take it: running the query and reading the row.
  const std::string what = "skillstore: get " + Quote(name);
  Result<pqxx::result> rows = ExecOne(
      ctx, pool_,
      std::string("SELECT ") + kColumns + " FROM skills WHERE workspace_dir = $1 AND name = $2",
      pqxx::params{workspace_dir, name}, what);
  if (!rows) return Fail(rows.error());
  // The key is unique, so there is one row or none; none gives nullopt.
  return ScanFirst<Record>(*rows, RecordFromRow, what);
}

Status Store::Upsert(const Context& ctx, const Record& record) {
  // Inserting and replacing both end as plain success; the caller is not told which took place.
  Result<pqxx::result> done =
      ExecOne(ctx, pool_, kUpsert,
              pqxx::params{record.workspace_dir, record.name, record.path, record.description,
                           record.content_hash, record.file_size, record.always_active,
                           record.status, record.source, record.plugin_name,
                           ToMicros(record.discovered_at), ToMicros(record.updated_at)},
              "skillstore: upsert " + Quote(record.name));
  if (!done) return Fail(done.error());
  return OkStatus();
}

Status Store::SetStatus(const Context& ctx, std::string_view workspace_dir, std::string_view name,
                        std::string_view status) {
  // The new status is $1 here, so the parameters are not in the order of the method's arguments.
  Result<pqxx::result> done =
      ExecOne(ctx, pool_, "UPDATE skills SET status = $1 WHERE workspace_dir = $2 AND name = $3",
              pqxx::params{status, workspace_dir, name},
              "skillstore: set status " + Quote(name) + " to " + Quote(status));
  if (!done) return Fail(done.error());
  // An UPDATE that matches no row is no error in SQL, so the count is the only sign of a missing
  // skill. PostgreSQL counts matched rows, changed or not: setting the status a skill already has
  // still succeeds.
  if (done->affected_rows() == 0) {
    return Fail(
        Error::FromSentinel(kErrNotFound, "skillstore: skill " + Quote(name) + " not found"));
  }
  return OkStatus();
}

Status Store::MarkRemoved(const Context& ctx, std::string_view workspace_dir,
                          const std::vector<std::string>& names) {
  // Without this the statement would contain "IN ()", which PostgreSQL rejects as a syntax error.
  if (names.empty()) return OkStatus();
  // The names are bound as $2, $3, ...; the statement holds only placeholders.
  std::string sql =
      "UPDATE skills SET status = 'removed' WHERE workspace_dir = $1 AND status <> 'removed' "
      "AND name IN (";
  // The directory must go in first, as $1; the names are appended behind it in step with their
  // placeholders.
  pqxx::params params{workspace_dir};
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) sql += ", ";
    // Numbering starts at 2 because $1 is taken: two names give "$2, $3". PostgreSQL allows 65535
    // parameters per statement, which leaves room for 65534 names in one call.
    sql += "$" + std::to_string(i + 2);
    params.append(names[i]);
  }
  sql += ")";
  // A single statement marks either all matching names or, on failure, none. The row count is not
  // looked at, since unknown names are allowed.
  Result<pqxx::result> done =
      ExecOne(ctx, pool_, sql, std::move(params), "skillstore: mark removed");
  if (!done) return Fail(done.error());
  return OkStatus();
}

}  // namespace ostrel::db::skillstore
