#include "server/db/migrate.h"

#include <algorithm>
#include <pqxx/pqxx>


#include "lib/runtime/gotext.h"
#include "server/db/errors.h"

namespace ostrel::db {

Result<std::vector<Migration>> DiscoverMigrations(const MigrationFiles& files) {
  // The tree's top level: a path with a "/" lies inside a directory; a bare
  // name is a file at the root and no migration.
  std::set<std::string> dirs;
  for (const auto& [path, text] : files) {
    const size_t slash = path.find('/');
    if (slash != std::string::npos) dirs.insert(path.substr(0, slash));
  }
  std::vector<Migration> out;
  for (const std::string& dir : dirs) {
    const size_t underscore = dir.find('_');
    if (underscore == std::string::npos) continue;
    out.push_back(Migration{dir.substr(0, underscore), dir.substr(underscore + 1)});
  }
  std::sort(out.begin(), out.end(),
            [](const Migration& a, const Migration& b) { return a.version < b.version; });
  return out;
}

namespace {

// The applied keys, read on a connection the caller already holds.
Result<std::set<std::string>> AppliedVersionsOn(Lease& lease) {
  try {
    pqxx::nontransaction tx(lease.get());
    std::set<std::string> out;
    for (const auto& row : tx.exec("SELECT version FROM schema_migrations")) {
      out.insert(row[0].as<std::string>());
    }
    return out;
  } catch (const std::exception& e) {
    return Fail(Wrap(lease.ToError(e), "query applied versions"));
  }
}

}  // namespace

Result<std::set<std::string>> AppliedVersions(const Context& ctx, Pool& pool) {
  auto lease = pool.Acquire(ctx);
  if (!lease) return Fail(Wrap(lease.error(), "query applied versions"));
  return AppliedVersionsOn(*lease);
}

namespace {

// The key of the session lock that migrating servers take: any fixed 64-bit
// number no other lock of this database uses ("ostrel-migrate" in ASCII).
constexpr int64_t kMigrationLockKey = 0x6f7374726d6967;

// Applies what `files` holds beyond what is recorded, on a connection that
// holds the migration lock.
Status MigrateLocked(Lease& lease, const MigrationFiles& files);

}  // namespace

Status Migrate(const Context& ctx, Pool& pool, const MigrationFiles& files) {
  auto lease = pool.Acquire(ctx);
  if (!lease) return Fail(Wrap(lease.error(), "take migration lock"));
  // Servers that share a database may start at the same moment: the lock
  // makes the second wait until the first has finished, then find nothing
  // left to apply. Waiting ends with the context (the pool cancels the
  // statement); the lock ends with the session if the connection is lost.
  try {
    pqxx::nontransaction tx(lease->get());
    tx.exec("SELECT pg_advisory_lock($1)", pqxx::params{kMigrationLockKey});
  } catch (const std::exception& e) {
    return Fail(Wrap(lease->ToError(e), "take migration lock"));
  }
  Status migrated = MigrateLocked(*lease, files);
  try {
    pqxx::nontransaction tx(lease->get());
    tx.exec("SELECT pg_advisory_unlock($1)", pqxx::params{kMigrationLockKey});
  } catch (const std::exception& e) {
    // The lock must not go back to the pool with the connection: closing it
    // ends the session, and the lock with it, and the pool drops it.
    const Error err = lease->ToError(e);
    try {
      lease->get().close();
    } catch (const std::exception&) {
      // Already closed.
    }
    if (migrated) return Fail(Wrap(err, "release migration lock"));
  }
  return migrated;
}

namespace {

Status MigrateLocked(Lease& held, const MigrationFiles& files) {
  Lease* lease = &held;
  try {
    pqxx::nontransaction tx(lease->get());
    tx.exec(
        "CREATE TABLE IF NOT EXISTS schema_migrations ("
        "version TEXT PRIMARY KEY, "
        "applied_at TIMESTAMPTZ NOT NULL DEFAULT NOW())");
  } catch (const std::exception& e) {
    return Fail(Wrap(lease->ToError(e), "create schema_migrations table"));
  }

  auto migrations = DiscoverMigrations(files);
  if (!migrations) return Fail(Wrap(migrations.error(), "discover migrations"));
  // Read on the connection Migrate holds: taking a second one would wait
  // for ever on a pool of one connection, the one held here.
  auto applied = AppliedVersionsOn(*lease);
  if (!applied) return Fail(Wrap(applied.error(), "list applied migrations"));

  for (const Migration& m : *migrations) {
    const std::string key = m.Key();
    if (applied->contains(key)) continue;
    const std::string path = key + "/up.sql";
    auto file = files.find(path);
    if (file == files.end()) {
      return Fail(Wrap(Error("open " + path + ": file does not exist"), "read migration " + key));
    }
    std::optional<pqxx::work> tx;
    try {
      tx.emplace(lease->get());
    } catch (const std::exception& e) {
      return Fail(Wrap(lease->ToError(e), "begin tx for " + key));
    }
    try {
      tx->exec(file->second);
    } catch (const std::exception& e) {
      tx.reset();  // rolls back
      return Fail(Wrap(lease->ToError(e), "apply migration " + key));
    }
    try {
      tx->exec("INSERT INTO schema_migrations (version) VALUES ($1) ON CONFLICT DO NOTHING",
               pqxx::params{key});
    } catch (const std::exception& e) {
      tx.reset();
      return Fail(Wrap(lease->ToError(e), "record migration " + key));
    }
    try {
      tx->commit();
    } catch (const std::exception& e) {
      return Fail(Wrap(lease->ToError(e), "commit migration " + key));
    }
  }
  return OkStatus();
}

}  // namespace

const std::vector<std::string>& RequiredTables() {
  static const auto* tables = new std::vector<std::string>{
      "schema_migrations", "runs",          "idempotency",     "sessions",
      "session_messages",  "memories",      "config_definitions", "config_values",
      "config_change_history", "channel_accounts", "escalations", "scheduled_tasks",
      "schedule_executions", "scheduler_dlq"};
  return *tables;
}

Status VerifySchema(const Context& ctx, Pool& pool) {
  auto lease = pool.Acquire(ctx);
  if (!lease) return Fail(Wrap(lease.error(), "verify schema"));
  std::vector<std::string> missing;
  for (const std::string& table : RequiredTables()) {
    if (auto err = ctx.Err()) return Fail(Wrap(*err, "verify schema"));
    try {
      pqxx::nontransaction tx(lease->get());
      const bool exists =
          tx.exec(
                "SELECT EXISTS (SELECT 1 FROM information_schema.tables "
                "WHERE table_schema = 'public' AND table_name = $1)",
                pqxx::params{table})
              .one_field()
              .as<bool>();
      if (!exists) missing.push_back(table);
    } catch (const std::exception& e) {
      return Fail(Wrap(lease->ToError(e), "verify schema check " + Quote(table)));
    }
  }
  if (missing.empty()) return OkStatus();
  std::string list;
  for (const std::string& t : missing) {
    if (!list.empty()) list += ' ';
    list += t;
  }
  return Fail("missing required tables: [" + list + "] (run migrations: ostrel db migrate)");
}

}  // namespace ostrel::db
