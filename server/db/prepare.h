#pragma once

// Checks and preparation before the server puts services on a database:
// `ValidateRequirements` (PostgreSQL 17 or later with the "vector" and
// "uuid-ossp" extensions available), `InspectSchema` (how the database's
// schema relates to the embedded migrations, changing nothing) and
// `PrepareDatabase` (both, then migration of an empty or behind schema,
// verification and a second inspection; an "ahead" schema is refused
// untouched).
//
// Safe from any thread; nothing here keeps state.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/db/migrate.h"
#include "server/db/pool.h"

namespace ostrel::db {

// Facts about the server.
struct DBCapabilities {
  std::string server_version;  // "17.2": the version text up to its first space or "("
  int server_version_num = 0;  // major * 10000 + minor
  bool has_pgvector = false;   // "vector" can be installed
  std::string pgvector_version;  // the version of "vector" the server has ("0.8.0")
  bool has_uuid_ossp = false;  // "uuid-ossp" can be installed
  bool data_checksums = false;
  bool ssl_in_use = false;     // the server's "ssl" setting is on
};

// The states of a schema.
inline constexpr std::string_view kSchemaEmpty = "empty";      // no table or no row: all pending
inline constexpr std::string_view kSchemaBehind = "behind";    // some applied, none unknown
inline constexpr std::string_view kSchemaCurrent = "current";  // all applied, none unknown
inline constexpr std::string_view kSchemaAhead = "ahead";      // a recorded key this program lacks

struct SchemaState {
  std::string state;  // one of the kSchema words
  int applied = 0;    // embedded migrations recorded as applied
  int available = 0;  // embedded migrations in the program
  int pending = 0;    // embedded migrations not yet applied
  std::vector<std::string> pending_versions;  // their keys, in migration order
  std::vector<std::string> unknown_versions;  // recorded keys not embedded, sorted
  std::string current_version;                // last applied embedded key, in migration order
};

struct DBPrepareResult {
  DBCapabilities capabilities;
  SchemaState schema_before;  // found on arrival
  SchemaState schema_after;   // after migration and verification
  int migrations_run = 0;
};

// A value filled as far as an operation got, and how the operation ended.
template <typename T>
struct Partial {
  T value;
  Status status;
};

// The server's facts, then the hard requirements: a numeric version of
// 170000 or more ("PostgreSQL 17+ required, got 16.4"), the "vector"
// extension available ("required extension 'vector' (pgvector) not
// available; install pgvector on this PostgreSQL server") in a version
// CheckPgvectorVersion accepts, then "uuid-ossp"
// ("required extension 'uuid-ossp' not available"). Data checksums and SSL
// are informational (warnings only). The capabilities come back filled as
// far as the checks got, also on failure.
// Memory recall filters its nearest-neighbour searches with the iterative
// index scan of pgvector 0.8.0; an older pgvector would fail those searches
// or quietly return fewer rows. An error for an older or unreadable version:
// "pgvector 0.8.0 or later required, got 0.7.4; update pgvector on this
// PostgreSQL server".
[[nodiscard]] Status CheckPgvectorVersion(std::string_view version);

[[nodiscard]] Partial<DBCapabilities> ValidateRequirements(const Context& ctx, Pool& pool,
                                                           const log::Logger& logger = log::ForComponent("db"));

// The schema's state relative to `files`; reads only.
[[nodiscard]] Result<SchemaState> InspectSchema(const Context& ctx, Pool& pool,
                                                const MigrationFiles& files = EmbeddedMigrations());

// Requirements, inspection, migration (empty or behind), verification and a
// second inspection, which must find "current". An "ahead" schema fails with
// "database schema is newer than this server version (unknown migrations:
// 027_x); upgrade the server binary" and is left as it was. Each error names
// its step ("requirements validation: ...", "apply migrations: ..."); the
// result is filled as far as the steps got.
[[nodiscard]] Partial<DBPrepareResult> PrepareDatabase(const Context& ctx, Pool& pool,
                                                       const log::Logger& logger = log::ForComponent("db"),
                                                       const MigrationFiles& files = EmbeddedMigrations());

// JSON forms, fields in order, with the keys the API shows: "server_version",
// "server_version_num", "has_pgvector", "has_uuid_ossp", "data_checksums",
// "ssl_in_use"; "state", "applied", "available", "pending",
// "pending_versions", "unknown_versions", "current_version" (the last three
// left out when empty); "capabilities", "schema_before", "schema_after",
// "migrations_run".
nlohmann::ordered_json ToJson(const DBCapabilities& c);
nlohmann::ordered_json ToJson(const SchemaState& s);
nlohmann::ordered_json ToJson(const DBPrepareResult& r);

}  // namespace ostrel::db
