/*
 * Records the start and the outcome of a run in the stores, then announces each on the event bus.
 * The start hook notes the time under the run's id, and the done hook takes it back to work out
 * the duration. The done hook first settles the final error, since a failed last save turns a
 * successful run into a failed one. The cache, run store, event and return value then all follow
 * that one error.
 */
#include "server/gateway/runhooks/run_hooks.h"

#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/events/bus.h"
#include "server/events/event.h"
#include "server/gateway/errcategory/errcategory.h"
#include "server/gateway/idempotency/idempotency.h"
#include "server/gateway/runstore/runstore.h"

namespace ostrel::gateway::runhooks {
namespace {

namespace runstore = gateway::runstore;

// A token count as the run events carry it; 0 when absent or out of range.
int TokenCount(const std::optional<int64_t>& count) {
  // The range check comes before the narrowing cast: with a 32-bit int, 3000000000 is reported as
  // 0 and not as a wrapped number.
  return count && std::in_range<int>(*count) ? static_cast<int>(*count) : 0;
}

}  // namespace

RunHooks::RunHooks(runstore::Store& runs, runstore::SessionIndex& sessions,
                   gateway::idempotency::Store* idempotency, events::Bus& bus, Context hook_ctx,
                   const Clock& clock, db::OutageWait outage)
    : runs_(runs),
      sessions_(sessions),
      idempotency_(idempotency),
      bus_(bus),
      hook_ctx_(std::move(hook_ctx)),
      clock_(clock),
      outage_(outage) {}

void RunHooks::OnTaskStart(const gateway::domain::Task& task) {
  {
    // The lock covers only the map and is released before the stores and the bus are called, so
    // workers don't wait on each other's calls.
    std::lock_guard lock{mu_};
    started_[task.run_id] = clock_.Now();
  }
  runs_.SetRunning(task.run_id);
  sessions_.Set(task.message.session_key, task.run_id, runstore::kStatusRunning);
  bus_.Publish(hook_ctx_, events::Event{.type = events::kRunStarted,
                                        .session_id = task.message.session_key,
                                        .run_id = task.run_id,
                                        .payload = events::RunStartedPayload{.queue_key = task.queue_key}});
}

std::optional<Error> RunHooks::OnTaskDone(const gateway::domain::Task& task, const std::optional<Error>& run_err) {
  // Taken before the save, so time spent waiting out a database outage is not counted as part of
  // the run.
  const int64_t duration_ms = TakeDurationMs(task.run_id);
  const nlohmann::json result = gateway::domain::ResultJson(task);
  std::optional<Error> err = run_err;
  bool stored = false;
  // A run that already failed skips its save and goes straight to being recorded as failed.
  if (!err && task.last_save) {
    // The run's result is stored with its last save of the conversation, in
    // one statement, or not at all. The answer is there and only the
    // database may be missing: the statement stores nothing unless it
    // passes, so it can be made again.
    Status written = db::RetryWhileUnreachable(hook_ctx_, outage_, [&] {
      return runs_.SetCompletedWith(task.run_id, result, *task.last_save);
    });
    if (written) {
      stored = true;
    } else {
      err = written.error();
    }
  }
  // Called after the save is settled, so the cache receives the save's error too and agrees with
  // the run store.
  gateway::idempotency::RecordCompletion(idempotency_, task.message.idempotency_key, task.run_id, err, result);
  if (err) {
    runs_.SetOutcome(task.run_id, runstore::kStatusFailed, result, err->message());
  } else if (!stored) {
    // Skipped when the save went through, because that statement has already written the completed
    // status and the result.
    runs_.SetOutcome(task.run_id, runstore::kStatusCompleted, result, "");
  }
  sessions_.Remove(task.run_id);

  events::Event event{.session_id = task.message.session_key, .run_id = task.run_id};
  if (err) {
    gateway::errcategory::Classification c = gateway::errcategory::Classify(err);
    event.type = events::kRunFailed;
    event.payload = events::RunFailedPayload{.duration_ms = duration_ms,
                                             .error = err->message(),
                                             .category = std::string(c.category),
                                             .retryable = c.retryable,
                                             .partial_text = task.OutputText(),
                                             .suggestions = std::move(c.hints)};
  } else {
    event.type = events::kRunCompleted;
    const gateway::domain::RunOutput* output = task.output ? &*task.output : nullptr;
    event.payload = events::RunCompletedPayload{.duration_ms = duration_ms,
                                                .input_tokens = output ? TokenCount(output->input_tokens) : 0,
                                                .output_tokens = output ? TokenCount(output->output_tokens) : 0};
  }
  bus_.Publish(hook_ctx_, std::move(event));
  return err;
}

// Finding and erasing happen under one lock, so a start is used once; a second call for the same
// run gives 0.
int64_t RunHooks::TakeDurationMs(const std::string& run_id) {
  std::chrono::system_clock::time_point start;
  {
    std::lock_guard lock{mu_};
    const auto it = started_.find(run_id);
    if (it == started_.end()) return 0;
    start = it->second;
    started_.erase(it);
  }
  const auto elapsed = clock_.Now() - start;
  // The system clock can be set back during a run, and a negative span is reported as 0.
  if (elapsed <= std::chrono::system_clock::duration::zero()) return 0;
  // The cast drops the fraction: 2.7 ms is reported as 2.
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

}  // namespace ostrel::gateway::runhooks
