/*
 * Carries a run's start and end into the run store, the session index, the idempotency records and
 * the event bus. The start time is kept in a map under the mutex and taken out again at the end to
 * give the duration. When a run ends, its final error is settled first, since storing the result
 * may itself fail; the records, the stored status and the published event then all follow that one
 * error.
 */
#include "server/app/hooks.h"

#include <optional>
#include <utility>

#include "lib/runtime/json.h"
#include "server/events/bus.h"
#include "server/events/event.h"
#include "server/gateway/errcategory/errcategory.h"
#include "server/gateway/idempotency/idempotency.h"
#include "server/gateway/runstore/runstore.h"

namespace ostrel::app {
namespace {

namespace runstore = gateway::runstore;

// An integer result value; 0 when absent or of another type.
int IntResult(const nlohmann::json& result, const char* key) {
  if (!result.is_object()) return 0;
  const auto it = result.find(key);
  if (it == result.end()) return 0;
  return json::WholeNumber<int>(*it).value_or(0);
}

// The result's "outputText" when it is a text, else "".
std::string HookOutputText(const nlohmann::json& result) {
  if (!result.is_object()) return {};
  const auto it = result.find("outputText");
  if (it == result.end() || !it->is_string()) return {};
  return it->get<std::string>();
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
    // The lock covers only the map; the store and bus calls below run after it is released. A
    // second start under the same run id overwrites the earlier time.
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
  const int64_t duration_ms = TakeDurationMs(task.run_id);
  // A copy, because a run that succeeded still becomes a failed one when its result cannot be
  // stored.
  std::optional<Error> err = run_err;
  bool stored = false;
  if (!err && task.outcome_write) {
    // The run's result is stored with what the runner left, or not at all.
    // The answer is there and only the database may be missing: the
    // statement stores nothing unless it passes, so it can be made again.
    Status written = db::RetryWhileUnreachable(hook_ctx_, outage_, [&] {
      return runs_.SetCompletedWith(task.run_id, task.result, *task.outcome_write);
    });
    if (written) {
      stored = true;
    } else {
      err = written.error();
    }
  }
  // Must come after the write above, so that a run whose result was not stored is recorded with
  // that error and not as a success.
  gateway::idempotency::RecordCompletion(idempotency_, task.message.idempotency_key, task.run_id, err,
                                         task.result);
  // Three cases: an error stores the failed status with its message; a success without an outcome
  // write stores the completed status here; a success already stored by SetCompletedWith needs
  // neither.
  if (err) {
    runs_.SetOutcome(task.run_id, runstore::kStatusFailed, task.result, err->message());
  } else if (!stored) {
    runs_.SetOutcome(task.run_id, runstore::kStatusCompleted, task.result, "");
  }
  sessions_.Remove(task.run_id);

  events::Event event{.session_id = task.message.session_key, .run_id = task.run_id};
  if (err) {
    // Classifies the settled error, so a failed write is categorised like a failed run. Text the
    // run had already produced goes out as partial_text.
    gateway::errcategory::Classification c = gateway::errcategory::Classify(err);
    event.type = events::kRunFailed;
    event.payload = events::RunFailedPayload{.duration_ms = duration_ms,
                                             .error = err->message(),
                                             .category = std::string(c.category),
                                             .retryable = c.retryable,
                                             .partial_text = HookOutputText(task.result),
                                             .suggestions = std::move(c.hints)};
  } else {
    event.type = events::kRunCompleted;
    event.payload = events::RunCompletedPayload{.duration_ms = duration_ms,
                                                .input_tokens = IntResult(task.result, "inputTokens"),
                                                .output_tokens = IntResult(task.result, "outputTokens")};
  }
  bus_.Publish(hook_ctx_, std::move(event));
  // May hold an error even when run_err was empty, which tells the caller that the result was not
  // stored.
  return err;
}

// Removes the start time as it reads it, so the map does not keep finished runs and a second call
// for the same run gives 0, as does a run never started here. The system clock can be set back,
// hence the check for a negative span. The cast drops fractions: 1234.9 ms becomes 1234.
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
  if (elapsed <= std::chrono::system_clock::duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

}  // namespace ostrel::app
