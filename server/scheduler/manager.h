#pragma once

// The scheduler's service object: validates and creates scheduled tasks,
// changes their state, keeps the per-user limits, owns the job-queue client
// through which runs fall due (one job per one-time run, one periodic job per
// active recurring task), and publishes the schedule events.
//
// A one-time task's job is inserted in the same transaction as the task, so
// a task never exists without its run, whether or not the client has been
// started. Safe from any thread.

#include <atomic>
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
  // closer than this is refused. 0 or less: 1 minute, the step of a cron
  // expression without seconds.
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

  // Starts the job-queue client once (a second call does nothing), after
  // settling the executions a stopped server left "running". After Stop it
  // starts nothing.
  [[nodiscard]] Status Start(const Context& ctx);
  // Stops the client, waiting for the jobs it is working. Final: a Start
  // still settling the executions, or one called later, starts no client,
  // so that nothing is handed over after this returns.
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
  // The configuration-change hook for the prefix "scheduler.". The keys
  // "scheduler.min_interval" and "scheduler.completed.retention" take
  // effect at once: the next create or update is held to the new floor, and
  // a prune with the new retention runs now. Their value is a duration text
  // ("90s", "720h"); one that is no positive duration means the default
  // (with a warning unless empty). Other keys are only logged.
  void Reload(const std::string& key, const std::string& value);

  // The end of a run the worker handed over (the run-done hook's part):
  // its execution records what happened, "completed", or "failed" with the
  // run's error, however soon after the hand-over the run ended. A run the
  // stop of the server cut short, or dropped before it started (`owed`), is
  // still owed: a one-time task is made due again and runs once, after the
  // restart, as after a crash; its execution says the server stopped.
  void FinishRun(const Context& ctx, std::string_view exec_id, const std::optional<Error>& err, bool owed);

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
  // Ends the executions whose runs a stopped server left behind (Start does
  // this before the client runs); a one-time task whose run did not finish
  // runs again.
  void SettleEndedRuns(const Context& ctx);
  // Writes `end` on its execution (FinishRun's part once the execution is
  // committed).
  void RecordEnd(const Context& ctx, const RunEnd& end);
  // Makes a completed one-time task due again at once, for a run of it that
  // never finished.
  void RunAgain(const Context& ctx, std::string_view task_id);
  // Inserts a one-time run of `task` due at `due` and wakes the client.
  [[nodiscard]] Status InsertRunJob(const Context& ctx, const Task& task, TimePoint due);
  jobqueue::Client* ClientLocked() const;

  Status CheckRateLimit(std::string_view user_id);
  // kErrInvalidDefinition when `schedule` can run more often than min_interval.
  Status CheckInterval(const cron::Schedule& schedule) const;
  void RecordCreate(std::string_view user_id);

  ManagerConfig cfg_;  // min_interval and completed_retention as given; the live ones are below
  Store* store_;
  log::Logger log_;
  std::unique_ptr<Worker> worker_;

  mutable std::mutex mu_;
  std::unique_ptr<jobqueue::Client> client_;  // guarded by mu_; set by Start
  bool started_ = false;                      // guarded by mu_
  bool stopped_ = false;                      // guarded by mu_: Stop was called

  std::atomic<std::chrono::nanoseconds> min_interval_;
  std::atomic<std::chrono::nanoseconds> completed_retention_;

  std::mutex rate_mu_;
  std::map<std::string, std::vector<TimePoint>, std::less<>> create_log_;  // guarded by rate_mu_

  // Runs Prune every prune_interval from Start to Stop; last, so that it is
  // joined before anything it uses goes away.
  void PruneLoop(std::stop_token stop);
  std::mutex prune_mu_;
  std::condition_variable_any prune_cv_;
  bool prune_now_ = false;  // guarded by prune_mu_: a setting changed the retention
  std::jthread pruner_;  // guarded by mu_
};

}  // namespace ostrel::scheduler
