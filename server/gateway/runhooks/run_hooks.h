#pragma once

// The hooks that bracket every run of the lane queue: OnTaskStart before the
// runner starts and OnTaskDone with the runner's outcome. They keep the run
// bookkeeping (run store, session index, idempotency cache) and announce the
// run on the event bus ("run.started", then "run.completed" or
// "run.failed"). The outcome reaches the run store and the idempotency cache
// before any event, so a client waiting on the run sees the final status
// even when publishing fails. The composition root installs them as the
// lane queue's start and done hooks; what else follows a run (its delivery,
// a scheduled run's notice) is called after OnTaskDone, with the error it
// returns.
//
// Safe from any thread: the lane queue calls the hooks on its workers,
// concurrently for tasks of different conversations.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/db/outage.h"
#include "server/gateway/domain/domain.h"

namespace ostrel::events {
class Bus;
}  // namespace ostrel::events
namespace ostrel::gateway::runstore {
class Store;
class SessionIndex;
}  // namespace ostrel::gateway::runstore
namespace ostrel::gateway::idempotency {
class Store;
}  // namespace ostrel::gateway::idempotency

namespace ostrel::gateway::runhooks {

class RunHooks {
 public:

  // Every collaborator must outlive the hooks; `idempotency` may be null
  // (no cache). `hook_ctx` is the context events are published under.
  RunHooks(gateway::runstore::Store& runs, gateway::runstore::SessionIndex& sessions,
           gateway::idempotency::Store* idempotency, events::Bus& bus, Context hook_ctx,
           const Clock& clock = RealClock(), db::OutageWait outage = {});
  RunHooks(const RunHooks&) = delete;
  RunHooks& operator=(const RunHooks&) = delete;

  // Marks the run "running" in the run store and the session index and
  // publishes "run.started" with the task's queue key.
  void OnTaskStart(const gateway::domain::Task& task);

  // Records the outcome (idempotency cache, then run store: "completed", or
  // "failed" with the error's text, each with the task's output as the
  // result), forgets the run in the session index and publishes
  // "run.completed" or "run.failed". Both events carry the run's duration
  // since OnTaskStart (0 for a task that never started); "run.completed"
  // the output's token counts, "run.failed" the error's classification and
  // the output's text as the partial text.
  //
  // A successful task's last save of its conversation goes to the run store
  // first, with "completed" in the same statement, waiting out a database
  // outage as `outage` says (the hook context ending cuts the wait short);
  // when that fails the run failed with its error, recorded as any other
  // failure. Returns the run's error as recorded: `err`, or the save's.
  std::optional<Error> OnTaskDone(const gateway::domain::Task& task, const std::optional<Error>& err);

 private:
  // Milliseconds since the run's start, forgetting the start; 0 when unknown.
  int64_t TakeDurationMs(const std::string& run_id);

  gateway::runstore::Store& runs_;
  gateway::runstore::SessionIndex& sessions_;
  gateway::idempotency::Store* const idempotency_;
  events::Bus& bus_;
  const Context hook_ctx_;
  const Clock& clock_;
  const db::OutageWait outage_;

  std::mutex mu_;
  // Start times of running tasks; guarded by mu_.
  std::unordered_map<std::string, std::chrono::system_clock::time_point> started_;
};

}  // namespace ostrel::gateway::runhooks
