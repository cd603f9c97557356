#pragma once

// One structured log record per milestone of a message's way through the
// gateway: ingestion, session resolution, queueing, task and run start and
// end, each step and tool call of the agent loop, and the run-status and
// run-wait queries of the API. Every record carries a fixed "event" field so
// that a run can be followed in the log by its run ID or session key. These
// are log records only; nothing goes to the event bus.
//
// Each function writes one record through the caller's logger (which carries
// the caller's component field) and returns nothing; the context is accepted
// for the caller's convenience and not read. Records are at info level except
// IngestError (warn) and RunFailed (error). Empty texts and zero numbers are
// written too. Stateless; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"

namespace ostrel::gateway::observability {

// What is known when a run starts.
struct RunStartInfo {
  std::string session_key;
  std::string queue_key;
  std::string model;
};

// What is known when a run ends well.
struct RunEndInfo {
  int64_t duration_ms = 0;
  int input_tokens = 0;
  int output_tokens = 0;
  std::string stop_reason;
};

void IngestReceived(const log::Logger& logger, const Context& ctx, std::string_view session_key,
                    std::string_view channel, std::string_view idempotency_key);
void SessionResolved(const log::Logger& logger, const Context& ctx, std::string_view session_key);
void Enqueued(const log::Logger& logger, const Context& ctx, std::string_view queue_key,
              std::string_view run_id);
// Warn level; `code` is the reason code of the rejection.
void IngestError(const log::Logger& logger, const Context& ctx, const Error& err,
                 std::string_view code);

void TaskStarted(const log::Logger& logger, const Context& ctx, std::string_view queue_key,
                 std::string_view run_id);
void TaskCompleted(const log::Logger& logger, const Context& ctx, std::string_view queue_key,
                   std::string_view run_id, int64_t duration_ms);

void RunStarted(const log::Logger& logger, const Context& ctx, std::string_view run_id,
                const RunStartInfo& info);
void RunCompleted(const log::Logger& logger, const Context& ctx, std::string_view run_id,
                  const RunEndInfo& info);
// Error level.
void RunFailed(const log::Logger& logger, const Context& ctx, const Error& err,
               std::string_view run_id, int64_t duration_ms);

void LoopStepStarted(const log::Logger& logger, const Context& ctx, std::string_view run_id,
                     int step);
void LoopToolCall(const log::Logger& logger, const Context& ctx, std::string_view run_id,
                  std::string_view tool_name, int64_t duration_ms, bool success);
void LoopStepCompleted(const log::Logger& logger, const Context& ctx, std::string_view run_id,
                       int step, int input_tokens, int output_tokens);
void LoopTerminated(const log::Logger& logger, const Context& ctx, std::string_view run_id,
                    std::string_view reason, int steps);

void RunStatusRequested(const log::Logger& logger, const Context& ctx, std::string_view run_id);
void RunStatusResult(const log::Logger& logger, const Context& ctx, std::string_view run_id,
                     std::string_view status);
void RunWaitRequested(const log::Logger& logger, const Context& ctx, std::string_view run_id,
                      int64_t timeout_ms);
void RunWaitResult(const log::Logger& logger, const Context& ctx, std::string_view run_id,
                   std::string_view status);

}  // namespace ostrel::gateway::observability
