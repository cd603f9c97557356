/*
 * Reads and writes configuration definitions, their current values and their change history in
 * PostgreSQL through libpqxx. Reads go through Query, which runs one statement in its own
 * read-only transaction; the row mappers then turn columns into structs by position, so each
 * column list and its mapper must change together. SetValue is the writer: one transaction locks
 * the key, upserts the value and adds a history row, so value and history commit together or not
 * at all. Database exceptions are caught here and handed back as failed Results.
 */
#include "server/config/store/pg_store.h"

#include <chrono>
#include <exception>

#include <pqxx/pqxx>

#include "lib/runtime/gotext.h"
#include "server/db/errors.h"
#include "server/db/micros.h"
#include "server/db/pool.h"
#include "server/db/statement.h"

namespace ostrel::config::store {
namespace {

using db::FromMicros;
using db::ToMicros;

// Used by History when the caller's limit is zero or negative.
constexpr int kDefaultHistoryLimit = 20;
constexpr std::string_view kChangeSource = "api";

// DefinitionFromRow reads these by index, from r[0] for key to r[16] for updated_at. A column
// added in the middle shifts each later index, so append it or renumber the mapper. The ::text
// casts deliver the JSON columns as text for the parsers above it.
constexpr const char* kDefinitionColumns =
    "key, category, display_name, description, value_type, default_value, validation::text, "
    "env_var, depends_on::text, read_only, required, sort_order, sensitive, deprecated, "
    "deprecated_msg, " OSTREL_DB_EPOCH_US("created_at") ", " OSTREL_DB_EPOCH_US("updated_at");

// Order matches ValueFromRow, indexes 0 to 6.
constexpr const char* kValueColumns =
    "key, value, version, updated_by, reason, " OSTREL_DB_EPOCH_US("created_at") ", "
    OSTREL_DB_EPOCH_US("updated_at");

// Order matches ChangeFromRow, indexes 0 to 9.
constexpr const char* kHistoryColumns =
    "id, key, old_value, new_value, version, changed_by, reason, old_version, change_source, "
    OSTREL_DB_EPOCH_US("created_at");

// The validation column's members; anything but a JSON object means no rules.
std::map<std::string, nlohmann::json> ParseRules(std::string_view text) {
  std::map<std::string, nlohmann::json> rules;
  // With exceptions off, malformed or empty text yields a discarded value, for which is_object()
  // is false, so it ends in the same empty map as a JSON array would.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return rules;
  for (auto& [name, rule] : parsed.items()) rules.emplace(name, rule);
  return rules;
}

// depends_on: JSON null, an empty text, anything that is not an object with
// a text "key" and a list of texts "values", or an empty key: no rule.
std::optional<DependsOnRule> ParseDependsOn(std::string_view text) {
  if (text.empty() || text == "null") return std::nullopt;
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  DependsOnRule rule;
  // A missing or null member is tolerated here and leaves the key empty for the check at the end,
  // while a member of the wrong type rejects the rule at once.
  if (auto it = parsed.find("key"); it != parsed.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    rule.key = it->get<std::string>();
  }
  if (auto it = parsed.find("values"); it != parsed.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const nlohmann::json& v : *it) {
      // One element that is not text drops the whole rule, not just that element:
      // {"key":"a","values":["x",1]} gives no rule, whereas {"key":"a"} gives a rule with an empty
      // list.
      if (!v.is_string()) return std::nullopt;
      rule.values.push_back(v.get<std::string>());
    }
  }
  if (rule.key.empty()) return std::nullopt;
  return rule;
}

// as<T>() throws on NULL or on text it cannot convert, so callers need a handler: GetDefinition
// catches it itself, the list methods hand this mapper to db::ScanRows. Columns that may be NULL
// are tested first.
Definition DefinitionFromRow(const pqxx::row& r) {
  Definition d;
  d.key = r[0].as<std::string>();
  d.category = r[1].as<std::string>();
  d.display_name = r[2].as<std::string>();
  d.description = r[3].as<std::string>();
  d.value_type = r[4].as<std::string>();
  if (!r[5].is_null()) d.default_value = r[5].as<std::string>();
  d.validation = ParseRules(r[6].view());
  d.env_var = r[7].as<std::string>();
  // SQL NULL becomes an empty view, which ParseDependsOn treats like JSON null: no rule.
  d.depends_on = ParseDependsOn(r[8].is_null() ? std::string_view() : r[8].view());
  d.read_only = r[9].as<bool>();
  d.required = r[10].as<bool>();
  d.sort_order = r[11].as<int>();
  d.sensitive = r[12].as<bool>();
  d.deprecated = r[13].as<bool>();
  d.deprecated_msg = r[14].as<std::string>();
  d.created_at = FromMicros(r[15].as<int64_t>());
  d.updated_at = FromMicros(r[16].as<int64_t>());
  return d;
}

Value ValueFromRow(const pqxx::row& r) {
  Value v;
  v.key = r[0].as<std::string>();
  v.value = r[1].as<std::string>();
  v.version = r[2].as<int>();
  v.updated_by = r[3].as<std::string>();
  v.reason = r[4].as<std::string>();
  v.created_at = FromMicros(r[5].as<int64_t>());
  v.updated_at = FromMicros(r[6].as<int64_t>());
  return v;
}

ChangeRecord ChangeFromRow(const pqxx::row& r) {
  ChangeRecord c;
  c.id = r[0].as<int64_t>();
  c.key = r[1].as<std::string>();
  // SetValue stores NULL here on the first write of a key that is not sensitive; leaving the
  // member unset keeps that apart from an old value that was an empty text.
  if (!r[2].is_null()) c.old_value = r[2].as<std::string>();
  c.new_value = r[3].as<std::string>();
  c.version = r[4].as<int>();
  c.changed_by = r[5].as<std::string>();
  c.reason = r[6].as<std::string>();
  if (!r[7].is_null()) c.old_version = r[7].as<int>();
  c.change_source = r[8].as<std::string>();
  c.created_at = FromMicros(r[9].as<int64_t>());
  return c;
}

// Runs one read-only query; failures (acquire included) read "<what>: <cause>".
Result<pqxx::result> Query(const Context& ctx, db::Pool& pool, std::string_view sql,
                           pqxx::params params, std::string_view what) {
  Result<db::Lease> lease = pool.Acquire(ctx);
  if (!lease) return Fail(Wrap(lease.error(), what));
  try {
    pqxx::read_transaction tx{lease->get()};
    pqxx::result rows = tx.exec(sql, std::move(params));
    tx.commit();
    // A pqxx::result owns its data on the client side, so the rows stay readable after the
    // transaction and the lease have ended with this function.
    return rows;
  } catch (const std::exception& e) {
    // The lease converts the error while it is still held. Callers that fail later, while mapping
    // rows, have no lease any more and use db::ToError.
    return Fail(Wrap(lease->ToError(e), what));
  }
}

}  // namespace

Result<std::vector<Definition>> PgStore::ListDefinitions(const Context& ctx) {
  Result<pqxx::result> rows =
      Query(ctx, pool_,
            std::string("SELECT ") + kDefinitionColumns +
                " FROM config_definitions ORDER BY category, sort_order, key",
            {}, "configstore: list definitions");
  if (!rows) return Fail(rows.error());
  return db::ScanRows<Definition>(*rows, DefinitionFromRow, "configstore: scan definition");
}

Result<std::vector<Definition>> PgStore::ListDefinitionsByCategory(const Context& ctx,
                                                                   std::string_view category) {
  Result<pqxx::result> rows =
      Query(ctx, pool_,
            std::string("SELECT ") + kDefinitionColumns +
                " FROM config_definitions WHERE category = $1 ORDER BY sort_order, key",
            pqxx::params{category}, "configstore: list definitions by category");
  if (!rows) return Fail(rows.error());
  return db::ScanRows<Definition>(*rows, DefinitionFromRow, "configstore: scan definition");
}

Result<Definition> PgStore::GetDefinition(const Context& ctx, std::string_view key) {
  const std::string what = "configstore: get definition " + Quote(key);
  Result<pqxx::result> rows =
      Query(ctx, pool_,
            std::string("SELECT ") + kDefinitionColumns + " FROM config_definitions WHERE key = $1",
            pqxx::params{key}, what);
  if (!rows) return Fail(rows.error());
  // Passed on without the "configstore: get definition" prefix that the other failures of this
  // method carry.
  if (rows->empty()) return Fail(kErrUnknownKey);
  try {
    return DefinitionFromRow((*rows)[0]);
  } catch (const std::exception& e) {
    return Fail(Wrap(db::ToError(e), what));
  }
}

Result<std::vector<Value>> PgStore::ListValues(const Context& ctx) {
  Result<pqxx::result> rows =
      Query(ctx, pool_, std::string("SELECT ") + kValueColumns + " FROM config_values ORDER BY key",
            {}, "configstore: list values");
  if (!rows) return Fail(rows.error());
  return db::ScanRows<Value>(*rows, ValueFromRow, "configstore: scan value");
}

// A key without a stored value is not an error: the Result then holds an empty optional. The
// definition's default value is not consulted.
Result<std::optional<Value>> PgStore::GetValue(const Context& ctx, std::string_view key) {
  const std::string what = "configstore: get value " + Quote(key);
  Result<pqxx::result> rows =
      Query(ctx, pool_, std::string("SELECT ") + kValueColumns + " FROM config_values WHERE key = $1",
            pqxx::params{key}, what);
  if (!rows) return Fail(rows.error());
  return db::ScanFirst<Value>(*rows, ValueFromRow, what);
}

// Returns the version just written. There is no expected version to pass, so concurrent writers of
// one key are applied in turn and the later one replaces the earlier. Writing an unchanged value
// still raises the version and adds a history row.
Result<int> PgStore::SetValue(const Context& ctx, std::string_view key, std::string_view value,
                              std::string_view updated_by, std::string_view reason) {
  const std::string quoted = Quote(key);
  Result<db::WorkTx> work = db::WorkTx::Begin(ctx, pool_, "configstore: begin tx");
  if (!work) return Fail(work.error());
  pqxx::work& tx = work->tx();
  // Each step names itself; leaving this function without commit rolls the
  // transaction back (pqxx::work aborts on destruction).
  std::string_view step;
  // The step texts end in a space because the handler appends the quoted key. They are literals,
  // so the view stays valid there.
  try {
    // The definition row's lock serialises the writers of one key, also on
    // its first write, when there is no value row to lock yet. NO KEY UPDATE
    // leaves the foreign-key checks of other keys' writes unblocked.
    step = "configstore: check sensitivity ";
    pqxx::result def = tx.exec(
        "SELECT (value_type = 'secret' OR sensitive) FROM config_definitions WHERE key = $1 "
        "FOR NO KEY UPDATE",
        pqxx::params{key});
    // No definition: not sensitive; the insert below fails on the foreign key.
    const bool sensitive = !def.empty() && def[0][0].as<bool>();

    step = "configstore: lock value ";
    // At read committed, the level of pqxx::work, this statement sees what the previous holder of
    // the definition lock has committed, so two writers cannot derive the same next version.
    pqxx::result current = tx.exec(
        "SELECT value, version FROM config_values WHERE key = $1 FOR UPDATE", pqxx::params{key});
    std::optional<std::string> old_value;
    int old_version = 0;
    if (!current.empty()) {
      old_value = current[0][0].as<std::string>();
      old_version = current[0][1].as<int>();
    }
    // No row counts as version 0, so the first write gives 1 and a write over version 4 gives 5.
    const int version = old_version + 1;

    step = "configstore: upsert value ";
    tx.exec(
        "INSERT INTO config_values (key, value, version, updated_by, reason) "
        "VALUES ($1, $2, $3, $4, $5) "
        "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, version = EXCLUDED.version, "
        "updated_by = EXCLUDED.updated_by, reason = EXCLUDED.reason",
        pqxx::params{key, value, version, updated_by, reason});

    step = "configstore: insert history ";
    std::optional<std::string> history_old = old_value;
    std::string history_new(value);
    // Redaction covers the history row alone; the upsert above has stored the value as given. For
    // a sensitive key old_value is therefore never NULL, and a first write shows by its NULL
    // old_version instead.
    if (sensitive) {
      history_old = std::string(kRedacted);  // also on the first write
      history_new = std::string(kRedacted);
    }
    std::optional<int> history_old_version;
    // First write: version 1, old_version NULL. Second write: version 2, old_version 1.
    if (old_version > 0) history_old_version = old_version;
    tx.exec(
        "INSERT INTO config_change_history "
        "(key, old_value, new_value, version, changed_by, reason, old_version, change_source) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
        pqxx::params{key, history_old, history_new, version, updated_by, reason,
                     history_old_version, kChangeSource});

    step = "configstore: commit ";
    // The version is returned only once the commit has succeeded. If the connection breaks during
    // the commit, the error does not prove that the write was lost.
    tx.commit();
    return version;
  } catch (const std::exception& e) {
    return Fail(Wrap(work->lease().ToError(e), std::string(step) + quoted));
  }
}

Result<std::vector<ChangeRecord>> PgStore::History(const Context& ctx, std::string_view key,
                                                   int limit) {
  // Both 0 and -5 become 20; a positive limit is passed on with no upper bound. Rows come newest
  // first, by descending id.
  if (limit <= 0) limit = kDefaultHistoryLimit;
  Result<pqxx::result> rows =
      Query(ctx, pool_,
            std::string("SELECT ") + kHistoryColumns +
                " FROM config_change_history WHERE key = $1 ORDER BY id DESC LIMIT $2",
            pqxx::params{key, limit}, "configstore: history " + Quote(key));
  if (!rows) return Fail(rows.error());
  return db::ScanRows<ChangeRecord>(*rows, ChangeFromRow, "configstore: scan history");
}

// Versions are counted from the row in config_values, so they would restart at 1 if that row were
// removed while its history stayed. Ordering by id with LIMIT 1 then picks the latest of the
// records that share a version.
Result<ChangeRecord> PgStore::HistoryVersion(const Context& ctx, std::string_view key,
                                             int version) {
  const std::string what =
      "configstore: history version " + Quote(key) + " v" + std::to_string(version);
  Result<pqxx::result> rows =
      Query(ctx, pool_,
            std::string("SELECT ") + kHistoryColumns +
                " FROM config_change_history WHERE key = $1 AND version = $2 "
                "ORDER BY id DESC LIMIT 1",
            pqxx::params{key, version}, what);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) {
    return Fail("configstore: version " + std::to_string(version) + " not found for key " +
                Quote(key));
  }
  try {
    return ChangeFromRow((*rows)[0]);
  } catch (const std::exception& e) {
    return Fail(Wrap(db::ToError(e), what));
  }
}

// The instant travels as whole microseconds since the epoch, for example 1500000 for 1.5 seconds
// after it. The comparison is strict, so a value updated exactly at that instant does not count.
// Changes to definitions are not looked at.
Result<bool> PgStore::HasChangesAfter(const Context& ctx, TimePoint instant) {
  const std::string_view what = "configstore: has changes after";
  Result<pqxx::result> rows = Query(
      ctx, pool_,
      "SELECT EXISTS (SELECT 1 FROM config_values "
      "WHERE updated_at > TIMESTAMPTZ 'epoch' + $1::int8 * INTERVAL '1 microsecond')",
      pqxx::params{ToMicros(instant)}, what);
  if (!rows) return Fail(rows.error());
  try {
    // SELECT EXISTS yields exactly one row, also for an empty table, so no check for an empty
    // result is needed.
    return (*rows)[0][0].as<bool>();
  } catch (const std::exception& e) {
    return Fail(Wrap(db::ToError(e), what));
  }
}

// Taken from the definitions, so a category is listed as long as at least one definition uses it.
Result<std::vector<std::string>> PgStore::Categories(const Context& ctx) {
  Result<pqxx::result> rows =
      Query(ctx, pool_, "SELECT DISTINCT category FROM config_definitions ORDER BY category", {},
            "configstore: categories");
  if (!rows) return Fail(rows.error());
  return db::ScanRows<std::string>(
      *rows, [](const pqxx::row& r) { return r[0].as<std::string>(); },
      "configstore: scan category");
}

}  // namespace ostrel::config::store
