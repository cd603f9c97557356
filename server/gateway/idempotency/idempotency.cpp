/*
 * Turns a finished run into the entry stored under its idempotency key, and an entry into the JSON
 * a client reads.
 */
#include "server/gateway/idempotency/idempotency.h"

namespace ostrel::gateway::idempotency {

bool Entry::IsTerminal() const { return status == "completed" || status == "failed"; }

nlohmann::ordered_json ToJson(const Entry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["runId"] = entry.run_id;
  out["status"] = entry.status;
  if (!entry.error.empty()) out["error"] = entry.error;
  // An empty object or array is left out like null, but 0 or false is kept.
  if (!entry.result.is_null() && !entry.result.empty()) {
    out["result"] = nlohmann::ordered_json::parse(entry.result.dump());
  }
  return out;
}

void RecordCompletion(Store* store, std::string_view key, std::string_view run_id,
                      const std::optional<Error>& err, const nlohmann::json& result) {
  if (store == nullptr || key.empty()) return;
  Entry entry{.run_id = std::string(run_id), .status = "completed", .result = result};
  // Only the status and error change: a failed entry still keeps `result`.
  if (err.has_value()) {
    entry.status = "failed";
    entry.error = err->message();
  }
  store->Set(key, entry, kDefaultTTL);
}

}  // namespace ostrel::gateway::idempotency
