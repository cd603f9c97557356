/*
 * Brings a PostgreSQL database to the schema this program embeds and reports what was found on the
 * way. PrepareDatabase drives the work: ValidateRequirements, InspectSchema, Migrate for an empty
 * or behind schema, VerifySchema, then InspectSchema again. Each step hands its connection back
 * before the next one asks the pool for its own. Results are written into a Partial before the
 * matching error check, so a failed run still shows how far it came, and the ToJson overloads turn
 * those results into JSON.
 */
#include "server/db/prepare.h"

#include <algorithm>
#include <charconv>
#include <pqxx/pqxx>

#include "lib/runtime/gotext.h"
#include "lib/runtime/text.h"
#include "server/db/errors.h"

namespace ostrel::db {
namespace {

// 17 * 10000. The failure message divides it by 10000 again to print "17+", so a new major version
// needs a change here alone.
constexpr int kMinServerVersionNum = 170000;

// {"090_future", "091_later"} with ", " becomes "090_future, 091_later"; an empty list gives an
// empty string.
std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// One statement's single value (NULL: nullopt), run on `lease`.
Result<std::optional<std::string>> QueryValue(Lease& lease, const char* sql) {
  // libpqxx reports failures by exception, and one_row() also throws unless exactly one row came
  // back; the handler turns both into a Result. The transaction object ends with this block, which
  // frees the connection for the next query on the same lease.
  try {
    pqxx::nontransaction tx(lease.get());
    pqxx::row row = tx.exec(sql).one_row();
    if (row[0].is_null()) return std::optional<std::string>();
    return std::optional<std::string>(row[0].as<std::string>());
  } catch (const std::exception& e) {
    return Fail(lease.ToError(e));
  }
}

// PostgreSQL sends a boolean as "t" in text form. NULL and any other text read as false, not as an
// error.
Result<bool> QueryBool(Lease& lease, const char* sql) {
  auto v = QueryValue(lease, sql);
  if (!v) return Fail(v.error());
  return v->has_value() && (**v == "t" || **v == "true");
}

}  // namespace

// Parts are compared as numbers, so "0.10.0" passes although it sorts before "0.8.0" as text.
// Surrounding space is dropped before parsing, but the message quotes the version as it was given.
Status CheckPgvectorVersion(std::string_view version) {
  constexpr int kMinimum[] = {0, 8, 0};
  std::vector<int> parts;
  std::string_view rest = TrimAsciiSpace(version);
  bool ok = !rest.empty();
  while (ok && !rest.empty()) {
    const size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    int n = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // The part must be a whole number to its last character: "8x" stops early, "" as in "0..8" has
    // no digits, and a number too large for int sets ec.
    ok = !part.empty() && ec == std::errc() && ptr == part.data() + part.size();
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
    // A dot must be followed by something. Without this line "0.8." would leave an empty rest, end
    // the loop and pass as 0.8.
    ok = ok && !rest.empty();
  }
  if (ok) {
    // Pads short versions with zeros: "0.8" becomes {0, 8, 0}, which is not less than the minimum.
    // Unpadded, {0, 8} would compare as less, being a prefix of it.
    parts.resize(std::max(parts.size(), std::size(kMinimum)), 0);
    if (!std::lexicographical_compare(parts.begin(), parts.end(), std::begin(kMinimum), std::end(kMinimum))) {
      return OkStatus();
    }
  }
  return Fail("pgvector 0.8.0 or later required, got " + std::string(version) +
              "; update pgvector on this PostgreSQL server");
}

// One lease serves all the queries and goes back to the pool on return. Each capability is stored
// before the check that may reject it, and the first failed hard requirement ends the run, leaving
// later fields at their defaults.
Partial<DBCapabilities> ValidateRequirements(const Context& ctx, Pool& pool, const log::Logger& logger) {
  Partial<DBCapabilities> out;
  DBCapabilities& caps = out.value;
  auto lease = pool.Acquire(ctx);
  if (!lease) {
    out.status = Fail(Wrap(lease.error(), "query server_version_num"));
    return out;
  }

  auto num_text = QueryValue(*lease, "SHOW server_version_num");
  if (!num_text) {
    out.status = Fail(Wrap(num_text.error(), "query server_version_num"));
    return out;
  }
  const std::string raw_num = num_text->value_or("");
  // A view into raw_num, which therefore has to stay a named local for as long as num is used.
  const std::string_view num = TrimAsciiSpace(raw_num);
  int parsed = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), parsed);
  if (num.empty() || ec != std::errc() || ptr != num.data() + num.size()) {
    out.status = Fail("parse server_version_num " + Quote(raw_num) + ": invalid syntax");
    return out;
  }
  caps.server_version_num = parsed;

  // Read before the minimum is checked, because the refusal quotes this text.
  auto version = QueryValue(*lease, "SHOW server_version");
  if (!version) {
    out.status = Fail(Wrap(version.error(), "query server_version"));
    return out;
  }
  std::string text = version->value_or("");
  // "17.2 (Debian 17.2-1)" is cut at index 4 and leaves "17.2".
  if (const size_t cut = text.find_first_of(" ("); cut != std::string::npos) text.resize(cut);
  caps.server_version = text;

  if (caps.server_version_num < kMinServerVersionNum) {
    out.status = Fail("PostgreSQL " + std::to_string(kMinServerVersionNum / 10000) + "+ required, got " +
                      caps.server_version);
    return out;
  }

  // pg_available_extensions lists what the server could install, so this holds on a fresh database
  // where CREATE EXTENSION has not run yet.
  auto vector = QueryBool(*lease, "SELECT EXISTS (SELECT 1 FROM pg_available_extensions WHERE name = 'vector')");
  if (!vector) {
    out.status = Fail(Wrap(vector.error(), "check pgvector availability"));
    return out;
  }
  caps.has_pgvector = *vector;
  if (!caps.has_pgvector) {
    out.status = Fail("required extension 'vector' (pgvector) not available; install pgvector on this PostgreSQL server");
    return out;
  }
  auto vector_version =
      QueryValue(*lease, "SELECT default_version FROM pg_available_extensions WHERE name = 'vector'");
  if (!vector_version) {
    out.status = Fail(Wrap(vector_version.error(), "check pgvector version"));
    return out;
  }
  // A NULL becomes "", which CheckPgvectorVersion refuses.
  caps.pgvector_version = vector_version->value_or("");
  if (Status st = CheckPgvectorVersion(caps.pgvector_version); !st) {
    out.status = st;
    return out;
  }

  auto uuid = QueryBool(*lease, "SELECT EXISTS (SELECT 1 FROM pg_available_extensions WHERE name = 'uuid-ossp')");
  if (!uuid) {
    out.status = Fail(Wrap(uuid.error(), "check uuid-ossp availability"));
    return out;
  }
  caps.has_uuid_ossp = *uuid;
  if (!caps.has_uuid_ossp) {
    out.status = Fail("required extension 'uuid-ossp' not available");
    return out;
  }

  // From here on a failed query or an unwelcome answer is logged and the run goes on; the field
  // keeps its default of false.
  if (auto checksums = QueryValue(*lease, "SHOW data_checksums"); !checksums) {
    logger.Warn("Could not check data_checksums (informational)", {{"error", checksums.error()}});
  } else {
    caps.data_checksums = checksums->value_or("") == "on";
    if (!caps.data_checksums) logger.Warn("PostgreSQL data checksums are off (recommended for data integrity)");
  }

  // The second argument makes current_setting return NULL for an unknown setting instead of
  // raising an error. In that case neither branch runs and ssl_in_use stays false without a
  // warning.
  if (auto ssl = QueryValue(*lease, "SELECT current_setting('ssl', true)"); !ssl) {
    logger.Warn("Could not check SSL setting (informational)", {{"error", ssl.error()}});
  } else if (ssl->has_value()) {
    caps.ssl_in_use = **ssl == "on";
    if (!caps.ssl_in_use) logger.Warn("PostgreSQL SSL is off (recommended for production)");
  }

  out.status = OkStatus();
  return out;
}

Result<SchemaState> InspectSchema(const Context& ctx, Pool& pool, const MigrationFiles& files) {
  auto migrations = DiscoverMigrations(files);
  if (!migrations) return Fail(Wrap(migrations.error(), "discover migrations"));
  SchemaState s;
  s.available = static_cast<int>(migrations->size());

  bool exists = false;
  {
    auto lease = pool.Acquire(ctx);
    if (!lease) return Fail(Wrap(lease.error(), "check schema_migrations existence"));
    // to_regclass yields NULL for a missing table where a plain query on it would fail.
    auto found = QueryBool(*lease, "SELECT to_regclass('public.schema_migrations') IS NOT NULL");
    if (!found) return Fail(Wrap(found.error(), "check schema_migrations existence"));
    exists = *found;
  }
  if (!exists) {
    s.state = kSchemaEmpty;
    s.pending = s.available;
    for (const Migration& m : *migrations) s.pending_versions.push_back(m.Key());
    return s;
  }

  // Takes the pool, not a lease, so the block above gives its connection back first; on a pool of
  // one connection, holding it could leave this call waiting.
  auto applied = AppliedVersions(ctx, pool);
  if (!applied) return Fail(Wrap(applied.error(), "list applied migrations"));
  std::set<std::string> embedded;
  for (const Migration& m : *migrations) embedded.insert(m.Key());
  for (const std::string& key : *applied) {
    if (!embedded.contains(key)) s.unknown_versions.push_back(key);
  }
  std::sort(s.unknown_versions.begin(), s.unknown_versions.end());
  // Walks in migration order, so current_version ends as the last applied key even when an earlier
  // one is missing. With 003 missing out of 43, applied is 42, pending is 1 and current_version is
  // still the 043 key.
  for (const Migration& m : *migrations) {
    const std::string key = m.Key();
    if (applied->contains(key)) {
      ++s.applied;
      s.current_version = key;
    } else {
      ++s.pending;
      s.pending_versions.push_back(key);
    }
  }

  // The order of the tests matters: one unknown key means "ahead" even when embedded migrations
  // are pending too. Next, full application counts as "current", which with no embedded migrations
  // is also true of an empty table.
  if (!s.unknown_versions.empty()) {
    s.state = kSchemaAhead;
  } else if (s.applied == s.available) {
    s.state = kSchemaCurrent;
  } else if (s.applied == 0) {
    auto lease = pool.Acquire(ctx);
    if (!lease) return Fail(Wrap(lease.error(), "check schema_migrations rows"));
    auto any = QueryBool(*lease, "SELECT EXISTS (SELECT 1 FROM schema_migrations LIMIT 1)");
    if (!any) return Fail(Wrap(any.error(), "check schema_migrations rows"));
    s.state = *any ? kSchemaBehind : kSchemaEmpty;
  } else {
    s.state = kSchemaBehind;
  }
  return s;
}

Partial<DBPrepareResult> PrepareDatabase(const Context& ctx, Pool& pool, const log::Logger& logger,
                                         const MigrationFiles& files) {
  Partial<DBPrepareResult> out;
  DBPrepareResult& r = out.value;

  Partial<DBCapabilities> reqs = ValidateRequirements(ctx, pool, logger);
  // Copied before the status is looked at, so that the caller gets the facts of a refused server
  // too.
  r.capabilities = reqs.value;
  if (!reqs.status) {
    out.status = Fail(Wrap(reqs.status.error(), "requirements validation"));
    return out;
  }

  auto before = InspectSchema(ctx, pool, files);
  if (!before) {
    out.status = Fail(Wrap(before.error(), "schema inspection"));
    return out;
  }
  r.schema_before = *before;

  if (r.schema_before.state == kSchemaAhead) {
    out.status = Fail("database schema is newer than this server version (unknown migrations: " +
                      Join(r.schema_before.unknown_versions, ", ") + "); upgrade the server binary");
    return out;
  }

  if (r.schema_before.state == kSchemaEmpty || r.schema_before.state == kSchemaBehind) {
    if (Status migrated = Migrate(ctx, pool, files); !migrated) {
      out.status = Fail(Wrap(migrated.error(), "apply migrations"));
      return out;
    }
    // The count comes from the first inspection and is set after Migrate succeeded, so it stays 0
    // when migrating fails.
    r.migrations_run = r.schema_before.pending;
  }

  // Runs for a "current" schema as well: recorded migrations do not prove that the tables are
  // still there.
  if (Status verified = VerifySchema(ctx, pool); !verified) {
    out.status = Fail(Wrap(verified.error(), "schema verification"));
    return out;
  }

  auto after = InspectSchema(ctx, pool, files);
  if (!after) {
    out.status = Fail(Wrap(after.error(), "post-migration schema inspection"));
    return out;
  }
  r.schema_after = *after;
  if (r.schema_after.state != kSchemaCurrent) {
    out.status = Fail("schema state is " + Quote(r.schema_after.state) +
                      " after migrations (expected \"current\"); applied=" + std::to_string(r.schema_after.applied) +
                      ", available=" + std::to_string(r.schema_after.available));
    return out;
  }
  out.status = OkStatus();
  return out;
}

// The ordered JSON type keeps keys in the order they are assigned here. pgvector_version is not
// among them.
nlohmann::ordered_json ToJson(const DBCapabilities& c) {
  nlohmann::ordered_json j;
  j["server_version"] = c.server_version;
  j["server_version_num"] = c.server_version_num;
  j["has_pgvector"] = c.has_pgvector;
  j["has_uuid_ossp"] = c.has_uuid_ossp;
  j["data_checksums"] = c.data_checksums;
  j["ssl_in_use"] = c.ssl_in_use;
  return j;
}

nlohmann::ordered_json ToJson(const SchemaState& s) {
  nlohmann::ordered_json j;
  j["state"] = s.state;
  j["applied"] = s.applied;
  j["available"] = s.available;
  j["pending"] = s.pending;
  if (!s.pending_versions.empty()) j["pending_versions"] = s.pending_versions;
  if (!s.unknown_versions.empty()) j["unknown_versions"] = s.unknown_versions;
  if (!s.current_version.empty()) j["current_version"] = s.current_version;
  return j;
}

nlohmann::ordered_json ToJson(const DBPrepareResult& r) {
  nlohmann::ordered_json j;
  j["capabilities"] = ToJson(r.capabilities);
  j["schema_before"] = ToJson(r.schema_before);
  j["schema_after"] = ToJson(r.schema_after);
  j["migrations_run"] = r.migrations_run;
  return j;
}

}  // namespace ostrel::db
