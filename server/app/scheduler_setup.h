#pragma once

// The scheduler in the composition root: its job-queue tables, the stores,
// the manager started on a thread of its own, the "scheduler.*" methods, the
// scheduling tools, the dead-letter adapter for the delivery worker, and the
// branch of the run-done hook that hands a scheduled run's answer to
// delivery.
//
// Delivery is reached only through SchedulerDeliverySink and, for replays,
// a ReplayOutbox; without them a scheduled run's answer is logged and
// dropped, and "scheduler.dlq.replay" answers "DLQ replay not available".
//
// Used by one thread at a time (start-up, shutdown); the pieces inside are
// safe from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/app/lane_gate.h"
#include "server/gateway/domain/domain.h"
#include "server/gateway/queue/queue.h"
#include "server/rpc/scheduler_methods.h"
#include "server/scheduler/dlq.h"
#include "server/scheduler/manager.h"
#include "server/scheduler/postgres_store.h"

namespace ostrel::config {
class Manager;
}  // namespace ostrel::config
namespace ostrel::db {
class Pool;
}  // namespace ostrel::db
namespace ostrel::events {
class Bus;
}  // namespace ostrel::events
namespace ostrel::platform {
class Toolkit;
}  // namespace ostrel::platform

namespace ostrel::app {

// Brings the job queue's own tables up to date; run before the services are
// built.
[[nodiscard]] Status MigrateScheduler(const Context& ctx, db::Pool& pool);

// A notification of a scheduled run's outcome, as delivery receives it.
struct SchedulerNotification {
  std::string category = "task_complete";
  std::string urgency = "medium";
  std::string body;
  std::string session_id;      // the run's session key
  std::string run_id;
  std::string target_channel;  // empty: delivery chooses
};

// What the scheduler needs of the delivery router.
class SchedulerDeliverySink {
 public:
  virtual ~SchedulerDeliverySink() = default;
  [[nodiscard]] virtual Status Submit(const Context& ctx, const SchedulerNotification& notification) = 0;
};

// The notification for a finished task, or nullopt when the task is no
// scheduled run or its empty answer is to be kept silent.
std::optional<SchedulerNotification> ScheduledRunNotification(const gateway::domain::Task& task,
                                                              const std::optional<Error>& err);

// The scheduler branch of the run-done hook: the run's answer goes to
// delivery, then its execution records how the run ended. A run that fails
// while the server stops (its lane queue closed) was cut short by the stop:
// it tells the owner nothing, and a one-time task runs again after the next
// start.
class ScheduledRunNotifier {
 public:
  // `sink` may be null: there is no delivery, and answers are dropped with a
  // log line. Submit failures are logged and otherwise ignored. `scheduler`
  // is held weakly and may be empty (no scheduler: no execution to record).
  // `stopping` tells whether the server is stopping; empty: never.
  ScheduledRunNotifier(SchedulerDeliverySink* sink, std::weak_ptr<scheduler::Manager> scheduler,
                       log::Logger logger, Context ctx, std::function<bool()> stopping = {});
  void OnTaskDone(const gateway::domain::Task& task, const std::optional<Error>& err) const;

 private:
  SchedulerDeliverySink* sink_;
  std::weak_ptr<scheduler::Manager> scheduler_;
  log::Logger log_;
  Context ctx_;
  std::function<bool()> stopping_;
};

// An outbox entry the delivery worker gave up on, as the adapter reads it.
struct UndeliverableNotification {
  std::string id;
  std::string session_id;
  std::string category;
  std::string urgency;
  std::string body;
  std::string target_channel;
  int attempt_count = 0;
  std::chrono::system_clock::time_point created_at{};
};

// The delivery worker's DLQ mover over the dead-letter store.
class DLQAdapter {
 public:
  explicit DLQAdapter(scheduler::DLQStore& store) : store_(store) {}
  // `reason`: "no_target", "channel_not_found" or "exhausted_retries";
  // `detail`: the failure text.
  [[nodiscard]] Status MoveToDLQ(const Context& ctx, const UndeliverableNotification& entry, std::string_view reason,
                                 std::string_view detail);

 private:
  scheduler::DLQStore& store_;
};

// What the scheduler is built from. The references must outlive the built
// system.
struct SchedulerInputs {
  db::Pool& pool;
  config::Manager& config;
  events::Bus& bus;
  log::Logger logger;
  // Where replays write their delivery; null while no delivery system
  // exists.
  scheduler::ReplayOutbox* outbox = nullptr;
};

class SchedulerSystem {
 public:
  SchedulerSystem() = default;
  SchedulerSystem(const SchedulerSystem&) = delete;
  SchedulerSystem& operator=(const SchedulerSystem&) = delete;
  ~SchedulerSystem();  // Stop with an ended context

  // Registers the scheduling tools and, when that works, their prompt
  // block; a refusal is logged.
  void RegisterTools(platform::Toolkit& toolkit) const;

  // Hands runs to `queue` from now on and starts the manager on a thread of
  // its own with `ctx`; "Scheduler manager failed" is logged when the start
  // fails while `ctx` is live. The tools may be registered before, while the
  // lane queue does not exist yet. Once only.
  void Start(gateway::queue::LaneQueue* queue, const Context& ctx);

  // Waits for the start thread, then stops the manager with `ctx`; a failure
  // is logged ("Scheduler stop error"). Once only.
  void Stop(const Context& ctx);
  // The first step of a stop: no more runs are handed over (the manager's
  // job queue stops, its jobs in progress get until `ctx` ends). Does not
  // wait for a start still under way; Stop still follows.
  void StopHandingOver(const Context& ctx);

  std::unique_ptr<scheduler::PostgresStore> store;
  std::unique_ptr<scheduler::DLQStore> dlq;
  std::shared_ptr<scheduler::Manager> manager;
  std::unique_ptr<DLQAdapter> dlq_adapter;
  std::shared_ptr<rpc::SchedulerRPCHandler> rpc;

 private:
  friend std::unique_ptr<SchedulerSystem> BuildScheduler(const SchedulerInputs& in);

  // The lane queue the manager's runs go to, attached by Start; until then
  // a run is refused as at shutdown (and retried by the job queue).
  LaneQueueGate lane_;
  log::Logger log_;
  std::jthread starter_;
  bool stopped_ = false;
};

// The scheduler when "scheduler.enabled" is set, not started yet; null
// otherwise. Its Reload follows the "scheduler." keys.
std::unique_ptr<SchedulerSystem> BuildScheduler(const SchedulerInputs& in);

}  // namespace ostrel::app
