#pragma once

// The run worker: works a job of kind "scheduler:run" by handing the task's
// prompt to the lane queue as a message on the channel "scheduler", recording
// an execution (left "running", with the run's id, until the run ends) and
// advancing the task. The task row stays locked from the
// status check to the task's advance, so two due runs of one task cannot
// both pass the checks, and a run beyond max_runs is skipped. The run itself
// and the delivery of its answer happen later, on the lane queue and in the
// composition root's run-done hook. Safe from any thread.

#include <optional>
#include <string>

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

struct WorkerConfig {
  Store* store = nullptr;
  gateway::queue::LaneQueue* queue = nullptr;
  events::Bus* bus = nullptr;  // may be null: no events
  log::Logger log = log::ForComponent("scheduler");
  const Clock* clock = &RealClock();
};

class Worker {
 public:
  explicit Worker(WorkerConfig config);
  // The job queue's work function for kRunJobKind.
  [[nodiscard]] Status Work(const Context& ctx, const jobqueue::Job& job);

 private:
  WorkerConfig cfg_;
};

// Publishes `payload` as an event of `type`, stamped now, when `bus` is set.
void PublishEvent(events::Bus* bus, events::EventType type, events::Payload payload);

}  // namespace ostrel::scheduler
