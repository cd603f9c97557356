/*
 * Answers two JSON-RPC queries about a run: its outcome as it stands, and its outcome after a
 * bounded wait. Both check the store, decode the params, log the request, ask the store and log
 * the status found, in that order. A run the store does not return goes to NotFound, which decides
 * between an unknown run and an unreachable database.
 */
#include "server/rpc/run_methods.h"

#include <string>

#include "server/gateway/observability/observability.h"
#include "server/rpc/family.h"
#include "server/rpc/params.h"

namespace ostrel::rpc {
namespace {

namespace obs = gateway::observability;

// A run store reads a failed read as an unknown run: whether the database
// answers tells the two apart.
Reply NotFound(const Context& ctx, const DatabaseProbe& probe) {
  // The probe is optional, and it runs only after a miss, so a run that is found costs no extra
  // query.
  if (probe && !probe(ctx)) return Reply::Failure(kCodeApplication, std::string(kDatabaseUnreachable));
  return Reply::Failure(kCodeApplication, "run not found");
}

}  // namespace

// Zero and negative values, including an omitted timeoutMs, select the default; larger ones are
// capped, so a client cannot ask for an unbounded wait.
std::chrono::milliseconds RunWaitTimeout(int64_t timeout_ms) {
  if (timeout_ms <= 0) return kDefaultRunWaitTimeout;
  if (timeout_ms > kMaxRunWaitTimeout.count()) return kMaxRunWaitTimeout;
  return std::chrono::milliseconds(timeout_ms);
}

Reply HandleRunStatus(const Context& ctx, const log::Logger& log, gateway::runstore::Store* store,
                      std::string_view params, const DatabaseProbe& probe) {
  // Tested before the params, so without a store even a malformed request gets this answer.
  if (store == nullptr) return Reply::Failure(kCodeApplication, "run store not configured");
  Result<Params> p = Params::Decode(params);
  std::string run_id;
  if (!p || !p->Get("runId", run_id)) return InvalidParams();
  if (run_id.empty()) return Reply::Failure(kCodeInvalidParams, "runId is required");
  obs::RunStatusRequested(log, ctx, run_id);
  std::optional<gateway::runstore::Outcome> outcome = store->Get(run_id);
  if (!outcome) return NotFound(ctx, probe);
  obs::RunStatusResult(log, ctx, run_id, outcome->status);
  return Reply::Success(gateway::runstore::ToJson(*outcome));
}

Reply HandleRunWait(const Context& ctx, const log::Logger& log, gateway::runstore::Store* store,
                    std::string_view params, const DatabaseProbe& probe) {
  if (store == nullptr) return Reply::Failure(kCodeApplication, "run store not configured");
  Result<Params> p = Params::Decode(params);
  std::string run_id;
  int64_t timeout_ms = 0;
  if (!p || !p->GetAll(Field("runId", run_id), Field("timeoutMs", timeout_ms))) return InvalidParams();
  if (run_id.empty()) return Reply::Failure(kCodeInvalidParams, "runId is required");
  // Logs the timeout as the client sent it, before RunWaitTimeout adjusts it.
  obs::RunWaitRequested(log, ctx, run_id, timeout_ms);
  std::optional<gateway::runstore::Outcome> outcome = store->Wait(ctx, run_id, RunWaitTimeout(timeout_ms));
  if (!outcome) return NotFound(ctx, probe);
  obs::RunWaitResult(log, ctx, run_id, outcome->status);
  return Reply::Success(gateway::runstore::ToJson(*outcome));
}

}  // namespace ostrel::rpc
