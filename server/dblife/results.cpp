/*
 * Turns the three result structs into JSON objects whose keys keep the order of insertion, so
 * moving a call changes the output text. Each ToJson writes its mandatory keys directly and passes
 * the optional ones through the Put helpers, which drop a key whose value is empty, 0 or false. A
 * reader should therefore take a missing key as the default value.
 */
#include "server/dblife/results.h"

namespace ostrel::dblife {
namespace {

void PutText(nlohmann::ordered_json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}
// Only 0 counts as absent; a negative value would be written.
void PutInt(nlohmann::ordered_json& j, const char* key, int value) {
  if (value != 0) j[key] = value;
}
void PutFlag(nlohmann::ordered_json& j, const char* key, bool value) {
  if (value) j[key] = true;
}

}  // namespace

nlohmann::ordered_json ToJson(const Status& status) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["state"] = status.state;
  PutText(j, "since", status.since);
  PutText(j, "host", status.host);
  PutInt(j, "port", status.port);
  PutText(j, "database", status.database);
  PutText(j, "server_version", status.server_version);
  PutInt(j, "migrations", status.migrations);
  PutText(j, "error", status.error);
  PutText(j, "error_category", status.error_category);
  PutText(j, "error_action", status.error_action);
  return j;
}

nlohmann::ordered_json ToJson(const SetResult& result) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["state"] = result.state;
  PutText(j, "server_version", result.server_version);
  PutText(j, "schema_was", result.schema_was);
  // Written directly rather than through PutInt, so a connect that ran no migrations still reports
  // 0.
  j["migrations_run"] = result.migrations_run;
  PutText(j, "error", result.error);
  PutText(j, "error_category", result.error_category);
  PutText(j, "error_action", result.error_action);
  return j;
}

nlohmann::ordered_json ToJson(const TestResult& result) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ok"] = result.ok;
  PutText(j, "latency", result.latency);
  PutText(j, "error", result.error);
  PutText(j, "error_category", result.error_category);
  PutText(j, "error_action", result.error_action);
  PutText(j, "server_version", result.server_version);
  PutFlag(j, "has_pgvector", result.has_pgvector);
  PutFlag(j, "has_uuid_ossp", result.has_uuid_ossp);
  PutFlag(j, "data_checksums", result.data_checksums);
  PutFlag(j, "ssl_in_use", result.ssl_in_use);
  // The test is for presence, not content: a schema that holds only default values still gets its
  // key.
  if (result.schema) j["schema"] = db::ToJson(*result.schema);
  return j;
}

}  // namespace ostrel::dblife
