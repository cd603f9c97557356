#pragma once

// The run methods: "run.status" reads one run's outcome; "run.wait" waits for
// the run to finish (without polling: the run store sleeps on the run's
// completion notice) or for a time-out or the end of the request, and
// answers the outcome at that moment. Stateless functions; safe from any
// thread.

#include <chrono>
#include <string_view>

#include "lib/runtime/context.h"
#include "lib/runtime/log.h"
#include "server/gateway/runstore/runstore.h"
#include "server/rpc/family.h"
#include "server/rpc/wire.h"

namespace ostrel::rpc {

// run.wait's time-out when none (or zero or less) is given, and its cap.
inline constexpr std::chrono::milliseconds kDefaultRunWaitTimeout{300'000};
inline constexpr std::chrono::milliseconds kMaxRunWaitTimeout{3'600'000};

// {runId}: the run's outcome. kCodeInvalidParams "invalid params" or "runId
// is required"; kCodeApplication "run not found", or "database unreachable"
// when the run was not read and `probe` finds the database away;
// kCodeApplication "run store not configured" without a store.
Reply HandleRunStatus(const Context& ctx, const log::Logger& log, gateway::runstore::Store* store,
                      std::string_view params, const DatabaseProbe& probe = {});

// {runId, timeoutMs?}: the outcome once the run is completed or failed, or
// when the wait ends first, the outcome read then. Errors as
// HandleRunStatus.
Reply HandleRunWait(const Context& ctx, const log::Logger& log, gateway::runstore::Store* store,
                    std::string_view params, const DatabaseProbe& probe = {});

// The wait for a "timeoutMs" value: 5 minutes for zero or less, else the
// value in milliseconds, at most one hour.
std::chrono::milliseconds RunWaitTimeout(int64_t timeout_ms);

}  // namespace ostrel::rpc
