#pragma once

// The relational schema, carried inside the program as numbered SQL
// migrations, and the runner that brings a database up to date.
//
// The migration tree is compiled into the binary from
// server/db/migrations/NNN_name/{up,down}.sql; a migration's key is its
// directory name ("017_skills"). `Migrate` applies every embedded migration
// that `schema_migrations` does not record, each in its own transaction
// together with its bookkeeping row; `VerifySchema` checks the tables the
// server cannot run without. Down files are shipped but never run.
//
// Safe from any thread; the functions keep no state. Servers that share a
// database may migrate it at the same time: `Migrate` holds a database-wide
// lock while it runs, so one applies and the others then find nothing to do.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/db/pool.h"

namespace ostrel::db {

// A read-only file tree: path relative to the tree's root
// ("001_initial/up.sql") to the file's text.
using MigrationFiles = std::map<std::string, std::string, std::less<>>;

// The tree compiled into the program. Lives for the whole process.
const MigrationFiles& EmbeddedMigrations();

// One discovered migration: "017_skills" is version "017", name "skills".
struct Migration {
  std::string version;
  std::string name;
  std::string Key() const { return version + "_" + name; }
};

// The migrations of `files`: every top-level directory whose name holds a
// "_", sorted by version as plain text. Names without "_" are skipped.
[[nodiscard]] Result<std::vector<Migration>> DiscoverMigrations(const MigrationFiles& files);

// The keys recorded in schema_migrations ("query applied versions: ..." when
// the query fails).
[[nodiscard]] Result<std::set<std::string>> AppliedVersions(const Context& ctx, Pool& pool);

// Waits for the database's migration lock, creates schema_migrations when
// missing, then applies, in key order, every
// migration of `files` not yet recorded: its up.sql and the row recording it
// in one transaction. The first failure stops the run; what was committed
// before stays. Errors name the step and the key, e.g.
// "apply migration 004_config: <database error>". The lock is given back
// before it returns (a wait for it ends with `ctx`).
[[nodiscard]] Status Migrate(const Context& ctx, Pool& pool,
                             const MigrationFiles& files = EmbeddedMigrations());

// The tables the server cannot run without, in the order they are checked.
const std::vector<std::string>& RequiredTables();

// Checks that every required table exists in the schema "public". All
// missing ones are named at once: "missing required tables: [runs memories]
// (run migrations: ostrel db migrate)".
[[nodiscard]] Status VerifySchema(const Context& ctx, Pool& pool);

}  // namespace ostrel::db
