#pragma once

// The settings of one external PostgreSQL connection: read from the
// environment in static mode, built from the user's parameters in dynamic
// mode, and rendered as a libpq key/value connection string for NewPool.
//
// DBConfig is a plain value owned by its creator. ResolvePassword reads the
// environment, the password file and (when standard input is a terminal)
// the terminal; EnforceProductionSSL changes the record in place. Neither
// may run while another thread uses the same record.

#include <optional>
#include <string>

#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/db/pool.h"

namespace ostrel::db {

struct DBConfig {
  std::string host;      // host name, IP address or socket directory
  int port = 0;          // 0 or less: none given
  std::string database;
  std::string user;
  std::string password;  // empty: still to be found (ResolvePassword)
  std::string ssl_mode;  // a libpq sslmode, written unchanged
  std::string ssl_cert;       // client certificate path; empty: none
  std::string ssl_key;        // client key path; empty: none
  std::string ssl_root_cert;  // root certificate path; empty: none
  int max_conns = 0;     // the configured pool maximum (see PoolSizeOption)

  // The libpq key/value form: host, port, dbname, user, password, sslmode,
  // sslcert, sslkey, sslrootcert, each only when set, joined by one space;
  // values with a space, tab, line feed, quote or backslash are quoted (port
  // and sslmode never are). Empty for a record with every field empty.
  std::string ConnectionString() const;
};

// The record named by OSTREL_IO_DB_* (an empty variable counts as unset), or
// nullopt when none of OSTREL_IO_DB_HOST, OSTREL_IO_DB_USER and
// OSTREL_IO_DB_NAME is set. Defaults: host "localhost", port 5432, database
// and user "ostrel", sslmode "disable", max_conns 10; an unparsable integer
// takes its default silently.
std::optional<DBConfig> NewDBConfigFromEnv();

// The configured maximum's bounds; a value outside them is brought inside.
inline constexpr int kMinMaxConns = 1;
inline constexpr int kMaxMaxConns = 100;

// The pool option for a configured maximum of `max_conns` connections for
// queries (clamped to 1..100). Listeners open their own connections beside
// these (Pool::AcquireListener), so listening never takes a query's one.
PoolOption PoolSizeOption(int max_conns);
// PoolSizeOption of OSTREL_IO_DB_MAX_CONNS (10 when unset or unparsable).
PoolOption PoolSizeOptionFromEnv();

// The password to use, or "" when none was found: the record's own; else the
// first matching line of the password file (PGPASSFILE or ~/.pgpass, ignored
// with a warning when group or others may read it); else one line typed at a
// prompt on standard error when standard input is a terminal; else
// PGPASSWORD (with a deprecation warning). Nothing is stored in `config`, and
// the password is never logged.
std::string ResolvePassword(const DBConfig& config, const log::Logger& logger = log::ForComponent("db"));

// Outside production nothing happens. In production an empty or "prefer"
// sslmode becomes "require" (logged); "disable" and "allow" are refused with
// "sslmode=<mode> is not allowed in production; use 'require' or
// 'verify-full'" and leave the record unchanged; other modes pass unchanged.
[[nodiscard]] Status EnforceProductionSSL(DBConfig& config, bool production,
                                          const log::Logger& logger = log::ForComponent("db"));

}  // namespace ostrel::db
