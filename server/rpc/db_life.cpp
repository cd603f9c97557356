/*
 * Turns the database life cycle's records into JSON objects for the RPC answers and checks
 * connection parameters before they are used. The objects keep the order in which keys are added,
 * so moving an assignment changes the text a client gets. Optional parts are dropped when they
 * hold their empty value, while the key fields of each record are written in any case.
 */
#include "server/rpc/db_life.h"

#include <algorithm>
#include <array>

#include "lib/runtime/gotext.h"
#include "lib/runtime/text.h"

namespace ostrel::rpc {
namespace {

using nlohmann::ordered_json;

// Leaves the key out for an empty text, so a reader must treat a missing key and an empty value as
// the same thing.
void PutText(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Empty or only ASCII white space.
bool IsBlank(std::string_view s) { return TrimAsciiSpace(s).empty(); }

}  // namespace

ordered_json ToJson(const DBConnectParams& p) {
  ordered_json j = ordered_json::object();
  j["host"] = p.host;
  if (p.port != 0) j["port"] = p.port;
  j["database"] = p.database;
  j["user"] = p.user;
  PutText(j, "password", p.password);
  PutText(j, "sslmode", p.sslmode);
  return j;
}

// Stops at the first fault, so the order of the checks decides which message a user sees when
// several fields are wrong. The port range matters to later code too, which narrows the 64-bit
// value to int.
Status ValidateConnectParams(const DBConnectParams& p) {
  // Blank values are refused, but none is trimmed: a role or database name
  // may hold spaces at either end, and they reach PostgreSQL as given.
  if (IsBlank(p.host)) return Fail("host is required");
  if (IsBlank(p.database)) return Fail("database is required");
  if (IsBlank(p.user)) return Fail("user is required");
  if (p.port < 0 || p.port > 65535) return Fail("port must be 0-65535");
  static constexpr std::array<std::string_view, 6> kModes = {"disable", "allow", "prefer",
                                                             "require", "verify-ca", "verify-full"};
  // The match is exact and case-sensitive: "require" passes, "Require" is refused with the name
  // quoted in the message. Empty passes and is given its meaning where the connection is made.
  if (!p.sslmode.empty() && std::find(kModes.begin(), kModes.end(), p.sslmode) == kModes.end()) {
    return Fail("invalid sslmode " + Quote(p.sslmode));
  }
  return OkStatus();
}

ordered_json ToJson(const DBTestResult& r) {
  ordered_json j = ordered_json::object();
  j["ok"] = r.ok;
  PutText(j, "latency", r.latency);
  PutText(j, "error", r.error);
  PutText(j, "error_category", r.error_category);
  PutText(j, "error_action", r.error_action);
  PutText(j, "server_version", r.server_version);
  // Flags appear only when true, so a missing one may mean "no" or that the test failed before it
  // could find out; "ok" and "error" tell which.
  if (r.has_pgvector) j["has_pgvector"] = true;
  if (r.has_uuid_ossp) j["has_uuid_ossp"] = true;
  if (r.data_checksums) j["data_checksums"] = true;
  if (r.ssl_in_use) j["ssl_in_use"] = true;
  if (r.schema) j["schema"] = db::ToJson(*r.schema);
  return j;
}

ordered_json ToJson(const DBSetResult& r) {
  ordered_json j = ordered_json::object();
  j["state"] = r.state;
  PutText(j, "server_version", r.server_version);
  PutText(j, "schema_was", r.schema_was);
  // Written even when 0, so a client can tell that a connect ran no migrations. DBStatus below
  // drops its own count at 0 instead.
  j["migrations_run"] = r.migrations_run;
  PutText(j, "error", r.error);
  PutText(j, "error_category", r.error_category);
  PutText(j, "error_action", r.error_action);
  return j;
}

ordered_json ToJson(const DBStatus& s) {
  ordered_json j = ordered_json::object();
  j["state"] = s.state;
  PutText(j, "since", s.since);
  PutText(j, "host", s.host);
  if (s.port != 0) j["port"] = s.port;
  PutText(j, "database", s.database);
  PutText(j, "server_version", s.server_version);
  if (s.migrations != 0) j["migrations"] = s.migrations;
  PutText(j, "error", s.error);
  PutText(j, "error_category", s.error_category);
  PutText(j, "error_action", s.error_action);
  return j;
}

}  // namespace ostrel::rpc
