#pragma once

// The values the database life cycle reports: its state (Status), the outcome
// of a connect (SetResult) and of a trial connection (TestResult), with the
// JSON forms the API returns. Plain data; the functions are pure and safe
// from any thread.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "server/db/prepare.h"

namespace ostrel::dblife {

// The states the Manager stores. kStateDisconnecting is only the state of the
// event published when a disconnect begins.
inline constexpr std::string_view kStateDisconnected = "disconnected";
inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateError = "error";
inline constexpr std::string_view kStateDisconnecting = "disconnecting";

// The current state as reported by Manager::Status.
struct Status {
  std::string state;  // one of the stored states
  std::string since;  // entry time, RFC 3339 in UTC to the second
  std::string host;
  int port = 0;  // the port the caller passed; 0 when none
  std::string database;
  std::string server_version;  // "ready" only
  int migrations = 0;          // migrations the last successful connect ran; "ready" only
  std::string error;           // the following three: "error" only
  std::string error_category;
  std::string error_action;
  bool operator==(const Status&) const = default;
};

// The answer of Manager::Set.
struct SetResult {
  std::string state;  // kStateReady or kStateError
  std::string server_version;
  std::string schema_was;  // schema state found before migrating
  int migrations_run = 0;
  std::string error;
  std::string error_category;  // with error_action: only for a classified pool failure
  std::string error_action;
  bool operator==(const SetResult&) const = default;
};

// The answer of Manager::Test.
struct TestResult {
  bool ok = false;
  std::string latency;  // time to open and ping, to the millisecond: "850ms", "1.2s"
  std::string error;
  std::string error_category;
  std::string error_action;
  std::string server_version;
  bool has_pgvector = false;
  bool has_uuid_ossp = false;
  bool data_checksums = false;
  bool ssl_in_use = false;
  std::optional<db::SchemaState> schema;  // the inspected schema, when it got that far
};

// {"state", "since", "host", "port", "database", "server_version",
// "migrations", "error", "error_category", "error_action"}, all but "state"
// left out when empty or 0.
nlohmann::ordered_json ToJson(const Status& status);
// {"state", "server_version", "schema_was", "migrations_run" (always),
// "error", "error_category", "error_action"}, empty texts left out.
nlohmann::ordered_json ToJson(const SetResult& result);
// {"ok" (always), "latency", "error", "error_category", "error_action",
// "server_version", "has_pgvector", "has_uuid_ossp", "data_checksums",
// "ssl_in_use", "schema"}, empty, false and absent ones left out.
nlohmann::ordered_json ToJson(const TestResult& result);

}  // namespace ostrel::dblife
