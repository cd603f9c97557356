#pragma once

// The run worker: works a job of kind "scheduler:run" by handing the task's
// prompt to the lane queue as a message on the channel "scheduler", recording
// an execution (left "running", with the run's id, until the run ends) and
// advancing the task. The task row stays locked from the
// status check to the task's advance, so two due runs of one task cannot
// both pass the checks, and a run beyond max_runs is skipped. The run itself
// and the delivery of its answer happen later, on the lane queue and in the
// composition root's run-done hook. Safe from any thread.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/events/event.h"
#include "server/gateway/queue/queue.h"
#include "server/scheduler/jobqueue/jobqueue.h"
#include "server/scheduler/task.h"

namespace ostrel::events {
class Bus;
}  // namespace ostrel::events

namespace ostrel::scheduler {

inline constexpr std::string_view kRunJobKind = "scheduler:run";
inline constexpr std::string_view kRunQueue = "scheduler";
inline constexpr int kRunMaxAttempts = 4;
inline constexpr std::string_view kChannel = "scheduler";

// The job's arguments.
struct ScheduledRunArgs {
  std::string task_id;
  std::string user_id;
  std::string prompt;
  std::string agent;
  std::string workspace;
  std::string session_id;
  std::string idempotency_key;
  std::string scheduled_for;
  std::string persona_id;
  std::string persona_tier;
};

nlohmann::ordered_json ToJson(const ScheduledRunArgs& args);
ScheduledRunArgs ScheduledRunArgsFromJson(const nlohmann::json& json);

// The arguments for a run of `task` due at `due` (written in UTC to the
// second; the idempotency key is "<task id>:<that text>").
ScheduledRunArgs NewScheduledRunArgs(const Task& task, TimePoint due);

// The job to insert for those arguments: queue "scheduler", 4 attempts, due
// at `due`, unique by the idempotency key.
jobqueue::InsertParams RunJobParams(const ScheduledRunArgs& args, std::optional<TimePoint> due);

// How a handed-over run ended, as the run-done hook tells it.
struct RunEnd {
  std::string exec_id;
  std::optional<Error> err;  // absent: the run completed
  // The stop of the server ended the run (or dropped it before it ran): it
  // is still owed.
  bool owed = false;
};

struct WorkerConfig {
  Store* store = nullptr;
  gateway::queue::LaneQueue* queue = nullptr;
  events::Bus* bus = nullptr;  // may be null: no events
  log::Logger log = log::ForComponent("scheduler");
  const Clock* clock = &RealClock();
  // Records a run's end on its execution; called by Work for a run that
  // ended before its execution was committed (see KeepEarlyEnd). May be
  // empty.
  std::function<void(const Context&, const RunEnd&)> record_end;
  // Called once a task can run no more (completed, cancelled, failed, or
  // gone) after a job of it came due: its periodic job has nothing left to
  // fire. May be empty.
  std::function<void(std::string_view task_id)> task_ended;
};

class Worker {
 public:
  explicit Worker(WorkerConfig config);
  // The job queue's work function for kRunJobKind.
  [[nodiscard]] Status Work(const Context& ctx, const jobqueue::Job& job);

  // The execution of a run is written in the transaction that hands the run
  // over, so a run that ends at once (a model that answers or fails at
  // once) can end before its execution is committed, when the end has no row
  // to be recorded on. True when `end` is for such an execution: the end is
  // kept, and Work records it (through record_end) right after the commit.
  // False otherwise: the caller records it itself.
  bool KeepEarlyEnd(const RunEnd& end);

 private:
  WorkerConfig cfg_;

  std::mutex handing_mu_;
  // Executions whose hand-over is not committed yet, with the end of their
  // run once it came; guarded by handing_mu_.
  std::map<std::string, std::optional<RunEnd>, std::less<>> handing_;
};

// Publishes `payload` as an event of `type`, stamped now, when `bus` is set.
void PublishEvent(events::Bus* bus, events::EventType type, events::Payload payload);

}  // namespace ostrel::scheduler
