/*
 * Turns each milestone of a message, task, run or loop step into one log call with a fixed event
 * name, message and field order. The public functions hold no logic of their own: they pick the
 * level and the fields and hand them to Write, which filters by level and puts the event name in
 * front. No state is kept between calls, so records are tied together only by the IDs in their
 * fields.
 */
#include "server/gateway/observability/observability.h"

#include <utility>

namespace ostrel::gateway::observability {
namespace {

// The record's fields: "event" first, then the function's own.
void Write(const log::Logger& logger, log::Level level, std::string_view event,
           std::string_view message, log::Fields fields) {
  // Saves the merge below for a level that is switched off. The caller has already built `fields`
  // by then, so that cost remains.
  if (!log::Enabled(level)) return;
  log::Fields all;
  // One extra place for "event", so that the list is allocated once.
  all.reserve(fields.size() + 1);
  all.emplace_back("event", event);
  // Keeps the caller's order, which is the order in the record. `fields` is this function's own
  // copy, so its entries can be moved out.
  for (log::Field& f : fields) all.push_back(std::move(f));
  logger.Log(level, message, std::move(all));
}

}  // namespace

// No run ID appears here or in SessionResolved; the session key is what links these two records to
// the later RunStarted.
void IngestReceived(const log::Logger& logger, const Context&, std::string_view session_key,
                    std::string_view channel, std::string_view idempotency_key) {
  Write(logger, log::Level::kInfo, "ingest_received", "ingest request received",
        {{"session_key", session_key}, {"channel", channel}, {"idempotency_key", idempotency_key}});
}

void SessionResolved(const log::Logger& logger, const Context&, std::string_view session_key) {
  Write(logger, log::Level::kInfo, "session_resolved", "session resolved",
        {{"session_key", session_key}});
}

// Pairs the queue key with the run ID, so a search by either one leads to the other.
void Enqueued(const log::Logger& logger, const Context&, std::string_view queue_key,
              std::string_view run_id) {
  Write(logger, log::Level::kInfo, "enqueued", "task enqueued",
        {{"queue_key", queue_key}, {"run_id", run_id}});
}

// Carries neither a session key nor a run ID among its own fields; the error and the reason code
// are all it adds.
void IngestError(const log::Logger& logger, const Context&, const Error& err,
                 std::string_view code) {
  Write(logger, log::Level::kWarn, "ingest_error", "ingest error",
        {{"error", err}, {"code", code}});
}

// Uses the same two keys as Enqueued, so the wait in the queue can be read from the times of the
// two records.
void TaskStarted(const log::Logger& logger, const Context&, std::string_view queue_key,
                 std::string_view run_id) {
  Write(logger, log::Level::kInfo, "task_started", "task started",
        {{"queue_key", queue_key}, {"run_id", run_id}});
}

void TaskCompleted(const log::Logger& logger, const Context&, std::string_view queue_key,
                   std::string_view run_id, int64_t duration_ms) {
  Write(logger, log::Level::kInfo, "task_completed", "task completed",
        {{"queue_key", queue_key}, {"run_id", run_id}, {"duration_ms", duration_ms}});
}

// The one record here that holds run ID, session key and queue key together. The loop records
// below carry only the run ID, so this is the way from them back to a session.
void RunStarted(const log::Logger& logger, const Context&, std::string_view run_id,
                const RunStartInfo& info) {
  Write(logger, log::Level::kInfo, "run_started", "run started",
        {{"run_id", run_id},
         {"session_key", info.session_key},
         {"queue_key", info.queue_key},
         {"model", info.model}});
}

// Token counts and the stop reason are written even when they were left at their defaults, so the
// record has the same five fields after "event" each time.
void RunCompleted(const log::Logger& logger, const Context&, std::string_view run_id,
                  const RunEndInfo& info) {
  Write(logger, log::Level::kInfo, "run_completed", "run completed",
        {{"run_id", run_id},
         {"duration_ms", info.duration_ms},
         {"input_tokens", info.input_tokens},
         {"output_tokens", info.output_tokens},
         {"stop_reason", info.stop_reason}});
}

// Stands in for RunCompleted when a run fails: it has the duration but no token counts.
void RunFailed(const log::Logger& logger, const Context&, const Error& err,
               std::string_view run_id, int64_t duration_ms) {
  Write(logger, log::Level::kError, "run_failed", "run failed",
        {{"error", err}, {"run_id", run_id}, {"duration_ms", duration_ms}});
}

void LoopStepStarted(const log::Logger& logger, const Context&, std::string_view run_id,
                     int step) {
  Write(logger, log::Level::kInfo, "loop_step_started", "loop step started",
        {{"run_id", run_id}, {"step", step}});
}

// A failed tool call is logged at info level as well; only `success` tells it apart, so a filter
// on warnings does not show it.
void LoopToolCall(const log::Logger& logger, const Context&, std::string_view run_id,
                  std::string_view tool_name, int64_t duration_ms, bool success) {
  Write(logger, log::Level::kInfo, "loop_tool_call", "tool call",
        {{"run_id", run_id},
         {"tool_name", tool_name},
         {"duration_ms", duration_ms},
         {"success", success}});
}

void LoopStepCompleted(const log::Logger& logger, const Context&, std::string_view run_id,
                       int step, int input_tokens, int output_tokens) {
  Write(logger, log::Level::kInfo, "loop_step_completed", "loop step completed",
        {{"run_id", run_id},
         {"step", step},
         {"input_tokens", input_tokens},
         {"output_tokens", output_tokens}});
}

// `reason` is passed through as given, for example "max_steps" with `steps` 8.
void LoopTerminated(const log::Logger& logger, const Context&, std::string_view run_id,
                    std::string_view reason, int steps) {
  Write(logger, log::Level::kInfo, "loop_terminated", "loop terminated",
        {{"run_id", run_id}, {"reason", reason}, {"steps", steps}});
}

void RunStatusRequested(const log::Logger& logger, const Context&, std::string_view run_id) {
  Write(logger, log::Level::kInfo, "run_status_requested", "run.status requested",
        {{"run_id", run_id}});
}

void RunStatusResult(const log::Logger& logger, const Context&, std::string_view run_id,
                     std::string_view status) {
  Write(logger, log::Level::kInfo, "run_status_result", "run.status result",
        {{"run_id", run_id}, {"status", status}});
}

// Logs the timeout that was asked for; the outcome, such as "timeout", comes in the separate
// RunWaitResult under the same run ID.
void RunWaitRequested(const log::Logger& logger, const Context&, std::string_view run_id,
                      int64_t timeout_ms) {
  Write(logger, log::Level::kInfo, "run_wait_requested", "run.wait requested",
        {{"run_id", run_id}, {"timeout_ms", timeout_ms}});
}

void RunWaitResult(const log::Logger& logger, const Context&, std::string_view run_id,
                   std::string_view status) {
  Write(logger, log::Level::kInfo, "run_wait_result", "run.wait result",
        {{"run_id", run_id}, {"status", status}});
}

}  // namespace ostrel::gateway::observability
