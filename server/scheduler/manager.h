#pragma once

// The scheduler's service object: validates and creates scheduled tasks,
// changes their state, keeps the per-user limits, owns the job-queue client
// through which runs fall due (one job per one-time run, one periodic job per
// active recurring task), and publishes the schedule events.
//
// A one-time task's job is inserted in the same transaction as the task, so
// a task never exists without its run, whether or not the client has been
// started. Safe from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/gateway/queue/queue.h"
#include "server/scheduler/jobqueue/jobqueue.h"
#include "server/scheduler/schedule.h"
#include "server/scheduler/task.h"
#include "server/scheduler/worker.h"

namespace ostrel::db {
class Pool;
}  // namespace ostrel::db
namespace ostrel::events {
class Bus;
}  // namespace ostrel::events

namespace ostrel::scheduler {

struct ManagerConfig {
  Store* store = nullptr;
  db::Pool* pool = nullptr;
  gateway::queue::LaneQueue* queue = nullptr;
  events::Bus* bus = nullptr;        // may be null: no events
  NLParser* nl_parser = nullptr;     // may be null: natural language is refused
  log::Logger log = log::Default();
  // Below 1: the default.
  int max_active_per_user = 100;
  int max_creates_per_hour = 20;
  int payload_max_size = 65536;
  int lane_concurrency = 3;

  // Every run is an agent run: a recurring schedule whose due times can come
  // closer than this is refused. 0 or less: 5 minutes.
  std::chrono::nanoseconds min_interval{0};
  // Finished tasks (with their executions), and the executions of every
  // task, are deleted once older than this; 0 or less: 2160 h (90 days).
  // Finished job rows are kept a day at most, or this when it is shorter.
  std::chrono::nanoseconds completed_retention{0};
  // How often that clean-up runs after Start; 0 or less: hourly.
  std::chrono::nanoseconds prune_interval{0};

  const Clock* clock = &RealClock();
  // Applied to the job-queue client's settings before it is made (tests
  // shorten its intervals).
  std::function<void(jobqueue::ClientConfig&)> tune_client;
};

class Manager {
 public:
  explicit Manager(ManagerConfig config);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // Starts the job-queue client once (a second call does nothing).
  [[nodiscard]] Status Start(const Context& ctx);
  // Stops the client; nothing before Start.
  [[nodiscard]] Status Stop(const Context& ctx);

  [[nodiscard]] Result<Task> Create(const Context& ctx, std::string_view user_id, const ScheduleDef& def);
  [[nodiscard]] Result<Task> Get(const Context& ctx, std::string_view id);
  [[nodiscard]] Result<std::pair<std::vector<Task>, int>> List(const Context& ctx, std::string_view user_id,
                                                               const TaskFilter& filter);
  [[nodiscard]] Result<std::vector<ExecutionRecord>> History(const Context& ctx, std::string_view task_id, int limit);
  [[nodiscard]] Result<Task> Update(const Context& ctx, std::string_view id, TaskUpdate update);
  [[nodiscard]] Status Cancel(const Context& ctx, std::string_view id);
  [[nodiscard]] Status Pause(const Context& ctx, std::string_view id);
  [[nodiscard]] Status Resume(const Context& ctx, std::string_view id);
  [[nodiscard]] Result<int> CancelAll(const Context& ctx, std::string_view user_id);
  // The configuration-change hook for the prefix "scheduler.": only logs.
  void Reload(const std::string& key, const std::string& value);

  // The periodic jobs the client holds (0 before Start).
  size_t PeriodicJobCount() const;

  // Deletes what the retention settles: finished tasks and executions older
  // than completed_retention, finished jobs, and the periodic records of
  // tasks that no longer run. Runs every prune_interval once started.
  [[nodiscard]] Status Prune(const Context& ctx);

 private:
  jobqueue::PeriodicJob MakePeriodicJob(const Task& task, cron::Schedule schedule) const;
  void AddPeriodicJob(const Task& task);
  void RemovePeriodicJob(std::string_view id);
  void SyncPeriodicJob(const Task& task);
  std::vector<jobqueue::PeriodicJob> BuildPeriodicJobs(const Context& ctx);
  // Inserts a one-time run of `task` due at `due` and wakes the client.
  [[nodiscard]] Status InsertRunJob(const Context& ctx, const Task& task, TimePoint due);
  jobqueue::Client* ClientLocked() const;

  Status CheckRateLimit(std::string_view user_id);
  // kErrInvalidDefinition when `schedule` can run more often than min_interval.
  Status CheckInterval(const cron::Schedule& schedule) const;
  void RecordCreate(std::string_view user_id);

  ManagerConfig cfg_;
  Store* store_;
  log::Logger log_;
  std::unique_ptr<Worker> worker_;

  mutable std::mutex mu_;
  std::unique_ptr<jobqueue::Client> client_;  // guarded by mu_; set by Start
  bool started_ = false;                      // guarded by mu_

  std::mutex rate_mu_;
  std::map<std::string, std::vector<TimePoint>, std::less<>> create_log_;  // guarded by rate_mu_

  // Runs Prune every prune_interval from Start to Stop; last, so that it is
  // joined before anything it uses goes away.
  void PruneLoop(std::stop_token stop);
  std::mutex prune_mu_;
  std::condition_variable_any prune_cv_;
  std::jthread pruner_;  // guarded by mu_
};

}  // namespace ostrel::scheduler
