#pragma once

// What the endpoint and the database methods need of the database life cycle
// of dynamic mode (the server starts without a database and the UI chooses
// one): the records of its API and the interface `DBLifecycle`. The
// composition root supplies the implementation.
//
// Records are plain values; DBLifecycle implementations must be safe from
// any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/db/prepare.h"

namespace ostrel::rpc {

// Life-cycle states.
inline constexpr std::string_view kDBDisconnected = "disconnected";
inline constexpr std::string_view kDBConnecting = "connecting";
inline constexpr std::string_view kDBReady = "ready";
inline constexpr std::string_view kDBError = "error";
inline constexpr std::string_view kDBDisconnecting = "disconnecting";

// Where to connect. Port 0 means 5432; an empty sslmode means "disable".
// JSON "host", "port" (left out when 0), "database", "user", "password" and
// "sslmode" (left out when empty).
struct DBConnectParams {
  std::string host;
  int64_t port = 0;
  std::string database;
  std::string user;
  std::string password;
  std::string sslmode;
  bool operator==(const DBConnectParams&) const = default;
};
nlohmann::ordered_json ToJson(const DBConnectParams& p);

// Checks in order: "host is required", "database is required", "user is
// required" (each when blank: empty or white space only), "port must be
// 0-65535", "invalid sslmode \"<mode>\"" (empty or one of disable, allow,
// prefer, require, verify-ca, verify-full). Nothing is trimmed: the values
// are used as given.
[[nodiscard]] Status ValidateConnectParams(const DBConnectParams& p);

// The outcome of a connection test. JSON "ok", "latency" (duration text),
// "error", "error_category", "error_action", "server_version",
// "has_pgvector", "has_uuid_ossp", "data_checksums", "ssl_in_use",
// "schema"; all but "ok" left out when empty, false or absent.
struct DBTestResult {
  bool ok = false;
  std::string latency;
  std::string error;
  std::string error_category;
  std::string error_action;
  std::string server_version;
  bool has_pgvector = false;
  bool has_uuid_ossp = false;
  bool data_checksums = false;
  bool ssl_in_use = false;
  std::optional<db::SchemaState> schema;
};
nlohmann::ordered_json ToJson(const DBTestResult& r);

// The outcome of a connect. JSON "state" ("ready" or "error"),
// "server_version", "schema_was", "migrations_run" (always), "error",
// "error_category", "error_action"; the others left out when empty.
struct DBSetResult {
  std::string state;
  std::string server_version;
  std::string schema_was;
  int migrations_run = 0;
  std::string error;
  std::string error_category;
  std::string error_action;
};
nlohmann::ordered_json ToJson(const DBSetResult& r);

// The life cycle's state. JSON "state", "since" (UTC, RFC 3339 to the
// second), "host", "port", "database", "server_version", "migrations",
// "error", "error_category", "error_action"; all but "state" left out when
// empty or 0.
struct DBStatus {
  std::string state;
  std::string since;
  std::string host;
  int64_t port = 0;
  std::string database;
  std::string server_version;
  int migrations = 0;
  std::string error;
  std::string error_category;
  std::string error_action;
};
nlohmann::ordered_json ToJson(const DBStatus& s);

class DBLifecycle {
 public:
  virtual ~DBLifecycle() = default;
  // Tries `params` without touching the current connection.
  virtual DBTestResult Test(const Context& ctx, const DBConnectParams& params) = 0;
  // Connects (migrating and booting the services); failures are in the result.
  virtual DBSetResult Set(const Context& ctx, const DBConnectParams& params) = 0;
  // Disconnects; nothing happens when not connected. Fails, changing
  // nothing, when the life cycle refuses (a teardown still running).
  [[nodiscard]] virtual ostrel::Status Unset(const Context& ctx) = 0;
  // The parameters of the current connection, only while "ready".
  virtual std::optional<DBConnectParams> LastConnectParams() = 0;
  // The current state, copied.
  virtual DBStatus Status() = 0;
};

}  // namespace ostrel::rpc
