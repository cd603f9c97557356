/*
 * Each store call becomes one SQL statement run through ExecOne, with the values bound as
 * parameters and a label that names the operation for errors. Writes are upserts or a delete, and
 * Done reduces their outcome to a Status. Reads hand the rows to a mapper that takes columns by
 * position, so the column lists and the mappers must change together. The Get methods report an
 * absent row as a sentinel error, whereas IsApproved answers false.
 */
#include "server/plugin/pgstore/pgstore.h"

#include <pqxx/pqxx>

#include "lib/runtime/gotext.h"
#include "lib/runtime/json.h"
#include "server/db/micros.h"
#include "server/db/pool.h"
#include "server/db/statement.h"

namespace ostrel::plugin::pgstore {
namespace {

using db::ExecOne;
using db::FromMicros;

// ApprovalFromRow reads these by index, 0 for plugin_name to 7 for updated_at, so a column
// inserted in the middle shifts the ones after it. The three times, at 2, 6 and 7, are read as
// 64-bit integers and go through FromMicros.
constexpr const char* kApprovalColumns =
    "plugin_name, approved, " OSTREL_DB_EPOCH_US("approved_at") ", approved_by, notes, code_hash, "
    OSTREL_DB_EPOCH_US("created_at") ", " OSTREL_DB_EPOCH_US("updated_at");

// Same contract with PreferenceFromRow: five columns, with the time last at index 4.
constexpr const char* kPreferenceColumns =
    "plugin_name, tool_name, risk_level, enabled, " OSTREL_DB_EPOCH_US("updated_at");

// Only approved_at is tested for NULL. as<T>() throws on NULL for the types used here, so the
// other columns must hold values; Revoke writes empty strings to the text columns, which keeps its
// rows readable here.
Approval ApprovalFromRow(const pqxx::row& r) {
  Approval a;
  a.plugin_name = r[0].as<std::string>();
  a.approved = r[1].as<bool>();
  if (!r[2].is_null()) a.approved_at = FromMicros(r[2].as<int64_t>());  // NULL: the zero time
  a.approved_by = r[3].as<std::string>();
  a.notes = r[4].as<std::string>();
  a.code_hash = r[5].as<std::string>();
  a.created_at = FromMicros(r[6].as<int64_t>());
  a.updated_at = FromMicros(r[7].as<int64_t>());
  return a;
}

ToolPreference PreferenceFromRow(const pqxx::row& r) {
  ToolPreference p;
  p.plugin_name = r[0].as<std::string>();
  p.tool_name = r[1].as<std::string>();
  p.risk_level = r[2].as<std::string>();
  p.enabled = r[3].as<bool>();
  p.updated_at = FromMicros(r[4].as<int64_t>());
  return p;
}

// Drops the result and its row count, so a statement that touched no row counts as success.
Status Done(const Result<pqxx::result>& r) {
  if (!r) return Fail(r.error());
  return OkStatus();
}

}  // namespace

// Neither branch names created_at: an insert leaves it to the column's default, and approving
// again keeps the first value. The approver, notes and hash of an earlier approval are
// overwritten. NOW() is fixed within a transaction, so approved_at and updated_at get the same
// instant.
Status PgStore::Approve(const Context& ctx, const std::string& name, const std::string& approved_by,
                        const std::string& notes, const std::string& code_hash) {
  return Done(ExecOne(ctx, pool_,
                      "INSERT INTO plugin_approvals (plugin_name, approved, approved_at, approved_by, notes, "
                      "code_hash, updated_at) VALUES ($1, true, NOW(), $2, $3, $4, NOW()) "
                      "ON CONFLICT (plugin_name) DO UPDATE SET approved = true, approved_at = NOW(), "
                      "approved_by = $2, notes = $3, code_hash = $4, updated_at = NOW()",
                      pqxx::params{name, approved_by, notes, code_hash},
                      "plugin pgstore: approve " + Quote(name)));
}

Result<Approval> PgStore::GetApproval(const Context& ctx, const std::string& name) {
  const std::string what = "plugin pgstore: get approval " + Quote(name);
  auto rows = ExecOne(ctx, pool_,
                      std::string("SELECT ") + kApprovalColumns + " FROM plugin_approvals WHERE plugin_name = $1",
                      pqxx::params{name}, what);
  if (!rows) return Fail(rows.error());
  // The result has two layers: the outer one fails when the row can't be read, the inner one is
  // empty when there was no row. They need separate checks before the double dereference below.
  auto first = db::ScanFirst<Approval>(*rows, ApprovalFromRow, what);
  if (!first) return Fail(first.error());
  // Returned without the label, so that callers see the sentinel's own message.
  if (!*first) return Fail(kErrApprovalNotFound);
  return **first;
}

// An unknown plugin and a revoked one both give false; a failed query or an unreadable row stays
// an error and is not turned into false. Callers that must tell unknown from revoked need
// GetApproval.
Result<bool> PgStore::IsApproved(const Context& ctx, const std::string& name) {
  const std::string what = "plugin pgstore: is approved " + Quote(name);
  auto rows = ExecOne(ctx, pool_, "SELECT approved FROM plugin_approvals WHERE plugin_name = $1",
                      pqxx::params{name}, what);
  if (!rows) return Fail(rows.error());
  auto first = db::ScanFirst<bool>(*rows, [](const pqxx::row& r) { return r[0].as<bool>(); }, what);
  if (!first) return Fail(first.error());
  return first->value_or(false);
}

// There is no filter on approved, so revoked plugins are listed too.
Result<std::vector<Approval>> PgStore::ListApprovals(const Context& ctx) {
  auto rows = ExecOne(ctx, pool_,
                      std::string("SELECT ") + kApprovalColumns + " FROM plugin_approvals ORDER BY plugin_name",
                      pqxx::params{}, "plugin pgstore: list approvals");
  if (!rows) return Fail(rows.error());
  return db::ScanRows<Approval>(*rows, ApprovalFromRow, "plugin pgstore: scan approval");
}

// An upsert rather than an update, so revoking a plugin without a record creates one that is not
// approved. For an existing row approved_at becomes NULL, which ApprovalFromRow turns into the
// zero time, and created_at stays as it was.
Status PgStore::Revoke(const Context& ctx, const std::string& name) {
  return Done(ExecOne(ctx, pool_,
                      "INSERT INTO plugin_approvals (plugin_name, approved, approved_by, notes, code_hash, "
                      "updated_at) VALUES ($1, false, '', '', '', NOW()) "
                      "ON CONFLICT (plugin_name) DO UPDATE SET approved = false, approved_at = NULL, "
                      "approved_by = '', notes = '', code_hash = '', updated_at = NOW()",
                      pqxx::params{name}, "plugin pgstore: revoke " + Quote(name)));
}

// Deleting a configuration that doesn't exist succeeds, as Done ignores the row count.
Status PgStore::DeleteConfig(const Context& ctx, const std::string& name) {
  return Done(ExecOne(ctx, pool_, "DELETE FROM plugin_configurations WHERE plugin_name = $1", pqxx::params{name},
                      "plugin pgstore: delete config " + Quote(name)));
}

Result<ConfigValues> PgStore::GetConfig(const Context& ctx, const std::string& name) {
  auto rows = ExecOne(ctx, pool_, "SELECT config::text FROM plugin_configurations WHERE plugin_name = $1",
                      pqxx::params{name}, "plugin pgstore: get config " + Quote(name));
  if (!rows) return Fail(rows.error());
  // Must come before the first row is indexed below.
  if (rows->empty()) return Fail(kErrConfigNotFound);
  const std::string text = (*rows)[0][0].as<std::string>();
  // With exceptions turned off, malformed text gives a discarded value instead of a throw. The
  // check below also refuses valid JSON of another kind, such as null or an array, which has no
  // keys to copy.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(Error("plugin pgstore: unmarshal config " + Quote(name) + ": not a JSON object"));
  }
  ConfigValues values;
  // Only top-level values are converted: {"n": 3, "list": [1]} gives n as 3.0, while the 1 inside
  // the list stays an integer. A double holds integers exactly only up to 2^53, so larger ones may
  // come back rounded.
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Numbers come back as floats, whatever their text, as JSON numbers are.
    values[it.key()] = it->is_number() ? nlohmann::json(it->get<double>()) : *it;
  }
  return values;
}

// Replaces the stored object as a whole: keys missing from `values` are gone afterwards, not
// merged.
Status PgStore::SetConfig(const Context& ctx, const std::string& name, const ConfigValues& values) {
  // Starting from an object matters for empty `values`: it stores {} rather than null, which
  // GetConfig would refuse.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : values) j[k] = v;
  std::string text;
  // dump() throws when a string is not valid UTF-8. Caught here, that becomes an ordinary error
  // and the stored configuration stays untouched.
  try {
    text = j.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error("plugin pgstore: marshal config " + Quote(name) + ": " + e.what()));
  }
  return Done(ExecOne(ctx, pool_,
                      "INSERT INTO plugin_configurations (plugin_name, config, updated_at) "
                      "VALUES ($1, $2::jsonb, NOW()) ON CONFLICT (plugin_name) DO UPDATE SET "
                      "config = $2::jsonb, updated_at = NOW()",
                      pqxx::params{name, text}, "plugin pgstore: set config " + Quote(name)));
}

// A tool without a row gives kErrPreferenceNotFound, not a default preference; what that means for
// the tool is the caller's decision.
Result<ToolPreference> PgStore::GetPreference(const Context& ctx, const std::string& plugin,
                                              const std::string& tool) {
  const std::string what = "plugin pgstore: get preference " + Quote(plugin) + "/" + Quote(tool);
  auto rows = ExecOne(ctx, pool_,
                      std::string("SELECT ") + kPreferenceColumns +
                          " FROM plugin_tool_preferences WHERE plugin_name = $1 AND tool_name = $2",
                      pqxx::params{plugin, tool}, what);
  if (!rows) return Fail(rows.error());
  auto first = db::ScanFirst<ToolPreference>(*rows, PreferenceFromRow, what);
  if (!first) return Fail(first.error());
  if (!*first) return Fail(kErrPreferenceNotFound);
  return **first;
}

// An empty `plugin` selects every plugin's preferences, sorted by plugin and then tool. With a
// name given, sorting by tool is enough, as all the rows share the plugin.
Result<std::vector<ToolPreference>> PgStore::ListPreferences(const Context& ctx, const std::string& plugin) {
  const std::string base = std::string("SELECT ") + kPreferenceColumns + " FROM plugin_tool_preferences";
  auto rows = plugin.empty()
                  ? ExecOne(ctx, pool_, base + " ORDER BY plugin_name, tool_name", pqxx::params{},
                            "plugin pgstore: list preferences")
                  : ExecOne(ctx, pool_, base + " WHERE plugin_name = $1 ORDER BY tool_name", pqxx::params{plugin},
                            "plugin pgstore: list preferences");
  if (!rows) return Fail(rows.error());
  return db::ScanRows<ToolPreference>(*rows, PreferenceFromRow, "plugin pgstore: scan preference");
}

// The risk level 'critical' is written only when the row is new. On conflict risk_level is not in
// the SET list, so switching a tool on or off keeps the level it already has.
Status PgStore::SetEnabled(const Context& ctx, const std::string& plugin, const std::string& tool, bool enabled) {
  return Done(ExecOne(ctx, pool_,
                      "INSERT INTO plugin_tool_preferences (plugin_name, tool_name, risk_level, enabled, updated_at) "
                      "VALUES ($1, $2, 'critical', $3, NOW()) ON CONFLICT (plugin_name, tool_name) DO UPDATE SET "
                      "enabled = $3, updated_at = NOW()",
                      pqxx::params{plugin, tool, enabled},
                      "plugin pgstore: set enabled " + Quote(plugin) + "/" + Quote(tool)));
}

}  // namespace ostrel::plugin::pgstore
