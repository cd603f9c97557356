/*
 * Keeps scheduled tasks in a store and turns them into job queue runs. A recurring task becomes a
 * periodic job held by the client; a one-time task becomes a single queued job, inserted with its
 * row, or again on resume or after an unfinished run. Changes go to the store first, then to the
 * client's periodic jobs, and then out as an event. Start builds the client from the active
 * recurring rows, settles leftover runs and starts it; Stop ends the pruning thread and the
 * client. mu_ guards the client and the start and stop flags, rate_mu_ the creation times,
 * prune_mu_ the pruning thread's wake-up flag.
 */
#include "server/scheduler/manager.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "lib/runtime/gotext.h"
#include "server/db/micros.h"
#include "server/db/pool.h"
#include "server/db/runstore/run_store.h"
#include "server/db/statement.h"
#include "server/events/bus.h"

namespace ostrel::scheduler {
namespace {

// Zero and negative values both count as unset, so a limit of 0 cannot be configured: OrDefault(0,
// 20) gives 20, while OrDefault(1, 20) gives 1.
int OrDefault(int v, int d) { return v < 1 ? d : v; }

constexpr std::chrono::minutes kDefaultMinInterval{1};
// 2160 hours are 90 days.
constexpr std::chrono::hours kDefaultRetention{2160};
constexpr std::chrono::hours kDefaultPruneInterval{1};
// A finished job row only repeats what its execution records.
constexpr std::chrono::hours kFinishedJobKeep{24};

// The pruning statements take an age as a whole number of microseconds. The cast truncates towards
// zero, so 1500 ns becomes 1.
int64_t Micros(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace

// The initialisers read cfg_ and not config, which has been moved from by then; this needs cfg_ to
// be declared before store_ and log_ in the class.
Manager::Manager(ManagerConfig config)
    : cfg_(std::move(config)), store_(cfg_.store), log_(cfg_.log.Component("scheduler")) {
  cfg_.max_active_per_user = OrDefault(cfg_.max_active_per_user, 100);
  cfg_.max_creates_per_hour = OrDefault(cfg_.max_creates_per_hour, 20);
  cfg_.payload_max_size = OrDefault(cfg_.payload_max_size, 65536);
  cfg_.lane_concurrency = OrDefault(cfg_.lane_concurrency, 3);
  if (cfg_.clock == nullptr) cfg_.clock = &RealClock();
  if (cfg_.min_interval.count() <= 0) cfg_.min_interval = kDefaultMinInterval;
  if (cfg_.completed_retention.count() <= 0) cfg_.completed_retention = kDefaultRetention;
  // Reload replaces these two values while other threads read them, so the live ones sit in fields
  // of their own, read with load(). cfg_ keeps the values from start-up.
  min_interval_ = cfg_.min_interval;
  completed_retention_ = cfg_.completed_retention;
  if (cfg_.prune_interval.count() <= 0) cfg_.prune_interval = kDefaultPruneInterval;
  // The callbacks capture this, so the manager must outlive the worker and stay at its address.
  // The clock pointer is copied here, which is why its default has to be filled in above.
  worker_ = std::make_unique<Worker>(WorkerConfig{
      .store = store_,
      .queue = cfg_.queue,
      .bus = cfg_.bus,
      .log = log_,
      .clock = cfg_.clock,
      .record_end = [this](const Context& ctx, const RunEnd& end) { RecordEnd(ctx, end); },
      // A task that ended takes its periodic job with it; it would fire
      // every due time only to be skipped.
      .task_ended = [this](std::string_view task_id) { RemovePeriodicJob(task_id); }});
}

// The client is moved out under the lock but destroyed after the lock is released, because a run
// that is still ending may call RemovePeriodicJob, which takes mu_. From the move on, ClientLocked
// returns null and such calls do nothing. The worker is a member, so it is still there while the
// client winds down.
Manager::~Manager() {
  std::unique_ptr<jobqueue::Client> client;
  {
    std::lock_guard lock(mu_);
    client = std::move(client_);
  }
  // The client's destructor stops it and cancels any run still going.
}

// Takes mu_ itself, so a caller must not hold it already. The lock covers just the read of the
// pointer. The result is null until Start has built the client, and callers treat that as nothing
// to do. Stop leaves the client in place, so the pointer stays valid until the destructor runs.
jobqueue::Client* Manager::ClientLocked() const {
  std::lock_guard lock(mu_);
  return client_.get();
}

size_t Manager::PeriodicJobCount() const {
  jobqueue::Client* c = ClientLocked();
  return c == nullptr ? 0 : c->PeriodicJobCount();
}

// A second call, or one after Stop, returns OK and does nothing. stopped_ is not reset anywhere
// here, so a stopped manager cannot be started again.
Status Manager::Start(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (started_ || stopped_) return OkStatus();
  jobqueue::ClientConfig config;
  config.queues = {{std::string(kRunQueue), cfg_.lane_concurrency}};
  config.workers = {{std::string(kRunJobKind),
                     [this](const Context& c, const jobqueue::Job& job) { return worker_->Work(c, job); }}};
  // This runs with mu_ held, so BuildPeriodicJobs must not go through ClientLocked. Holding the
  // lock from here until client_ is set also makes a concurrent AddPeriodicJob wait and then find
  // the new client.
  config.periodic_jobs = BuildPeriodicJobs(ctx);
  config.logger = log_.Component("jobqueue");
  // The hook comes last, so what it sets wins over the values above. The periodic jobs are counted
  // after it, to include its changes, and before config is moved away.
  if (cfg_.tune_client) cfg_.tune_client(config);
  const size_t periodic = config.periodic_jobs.size();
  Result<std::unique_ptr<jobqueue::Client>> client = jobqueue::NewClient(*cfg_.pool, std::move(config));
  if (!client) return Fail(Wrap(client.error(), "create job queue client"));
  client_ = std::move(*client);
  started_ = true;
  jobqueue::Client* c = client_.get();
  pruner_ = std::jthread([this](std::stop_token stop) { PruneLoop(std::move(stop)); });
  // Settling can queue a one-time run again, and InsertRunJob then takes mu_ through ClientLocked;
  // with the lock still held the thread would block on itself. client_ is already set, so that
  // call finds it.
  lock.unlock();
  SettleEndedRuns(ctx);
  // A Stop that came while the runs were settled found the client not yet
  // started and left it so; started now, nobody would stop it. The client
  // starts under the lock, so a Stop either prevents it or stops it.
  lock.lock();
  if (stopped_) return OkStatus();
  log_.Info("Scheduler started", {{"periodic_jobs", static_cast<int64_t>(periodic)}});
  if (Status st = c->Start(ctx); !st) {
    // A context that ended during start-up means the caller is shutting down, so this is not
    // reported as a failure.
    if (ctx.Done()) return OkStatus();
    return Fail(Wrap(st.error(), "start job queue client"));
  }
  return OkStatus();
}

// stopped_ is set even when nothing has been started, so that a later Start, or one still settling
// runs, gives up. started_ is cleared before the wait, so a second Stop returns at once.
Status Manager::Stop(const Context& ctx) {
  jobqueue::Client* c = nullptr;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (!client_ || !started_) return OkStatus();
    started_ = false;
    log_.Info("Scheduler stopping");
    // Joining under mu_ works because the pruning thread does not take mu_; a ClientLocked call
    // added to PruneLoop or Prune would deadlock here. A round already under way is finished
    // first, since it runs on a background context and not on the ctx of this call.
    if (pruner_.joinable()) {
      pruner_.request_stop();
      prune_cv_.notify_all();
      pruner_.join();
    }
    c = client_.get();  // lives until the manager goes
  }
  // Not under mu_: the jobs it waits for read the client through it.
  return c->Stop(ctx);
}

// Prunes once right after the start, then after each prune interval, or sooner when Reload changes
// the retention. A failed round is only logged, and the next one tries again.
void Manager::PruneLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::lock_guard lock(prune_mu_);
      prune_now_ = false;  // this round prunes with the retention as it is now
    }
    if (Status st = Prune(Context::Background()); !st) log_.Warn("Failed to prune scheduler history", {{"error", st.error()}});
    std::unique_lock lock(prune_mu_);
    // A stop request ends the wait at once. The predicate ignores spurious wake-ups and also
    // catches a Reload that came while Prune was running: the flag is already true then, so the
    // wait returns without sleeping and the next round uses the new retention.
    prune_cv_.wait_for(lock, stop, cfg_.prune_interval, [this] { return prune_now_; });
  }
}

// The retention is read once, so a Reload in the middle cannot give the steps different limits.
// Tasks and executions go first, because the later deletes look for rows whose task or execution
// is missing and can then clear them in the same round. The first error ends the round; what was
// deleted before it is not put back, and the next round carries on.
Status Manager::Prune(const Context& ctx) {
  const std::chrono::nanoseconds retention = completed_retention_.load();
  const int64_t keep = Micros(retention);
  Result<int64_t> tasks = store_->DeleteCompleted(ctx, retention);
  if (!tasks) return Fail(Wrap(tasks.error(), "delete finished tasks"));
  // An execution still marked running is kept however old it is, since its end has yet to be
  // recorded.
  Result<pqxx::result> executions = db::ExecOne(
      ctx, *cfg_.pool,
      "DELETE FROM schedule_executions WHERE started_at < NOW() - $1::int8 * INTERVAL '1 microsecond' "
      "AND status <> 'running'",
      pqxx::params{keep}, "delete old executions");
  if (!executions) return Fail(executions.error());
  // Finished jobs go after the shorter of the retention and 24 hours: with a retention of 90 days
  // they go after 24 hours, with one of 6 hours after 6.
  Result<pqxx::result> jobs = db::ExecOne(
      ctx, *cfg_.pool,
      "DELETE FROM jobqueue_jobs WHERE state IN ('completed', 'discarded', 'cancelled') "
      "AND finalized_at < NOW() - $1::int8 * INTERVAL '1 microsecond'",
      pqxx::params{std::min(keep, Micros(kFinishedJobKeep))}, "delete finished jobs");
  if (!jobs) return Fail(jobs.error());
  // The record of a periodic job's last due time outlives its task otherwise.
  Result<pqxx::result> periodic = db::ExecOne(
      ctx, *cfg_.pool,
      "DELETE FROM jobqueue_periodic p WHERE NOT EXISTS (SELECT 1 FROM scheduled_tasks t "
      "WHERE t.id::text = p.id AND t.status IN ('active', 'paused'))",
      pqxx::params{}, "delete periodic records");
  if (!periodic) return Fail(periodic.error());
  // Each execution ran in a conversation of its own ("scheduler:<task>:<execution>",
  // see the worker); once its execution is gone (pruned, or with its task)
  // nothing leads to it, and it would stay in the chat list for ever. Only
  // conversations untouched for the retention go, so that one whose run is
  // still being handed over (its execution not committed yet) stays.
  Result<pqxx::result> conversations = db::ExecOne(
      ctx, *cfg_.pool,
      "DELETE FROM sessions s WHERE s.session_key LIKE 'scheduler:%' "
      "AND s.updated_at < NOW() - $1::int8 * INTERVAL '1 microsecond' "
      "AND NOT EXISTS (SELECT 1 FROM schedule_executions e "
      "WHERE s.session_key = 'scheduler:' || e.task_id::text || ':' || e.id::text)",
      pqxx::params{keep}, "delete conversations of pruned runs");
  if (!conversations) return Fail(conversations.error());
  const auto total = *tasks + static_cast<int64_t>(executions->affected_rows() + jobs->affected_rows() +
                                                    periodic->affected_rows() + conversations->affected_rows());
  if (total > 0) {
    log_.Info("Pruned scheduler history",
              {{"tasks", *tasks},
               {"executions", static_cast<int64_t>(executions->affected_rows())},
               {"jobs", static_cast<int64_t>(jobs->affected_rows())},
               {"periodic", static_cast<int64_t>(periodic->affected_rows())},
               {"conversations", static_cast<int64_t>(conversations->affected_rows())}});
  }
  return OkStatus();
}

// Applies two settings while the server runs; other keys are only logged. A value that does not
// parse or is not positive brings back the built-in default, not the value in force before. An
// empty value does the same without a warning.
void Manager::Reload(const std::string& key, const std::string& value) {
  log_.Info("Scheduler config changed", {{"key", key}});
  const bool floor = key == "scheduler.min_interval";
  if (!floor && key != "scheduler.completed.retention") return;
  // Zero stands for no usable value and selects the default below.
  std::chrono::nanoseconds d{0};
  if (Result<std::chrono::nanoseconds> parsed = ParseDuration(value); parsed && parsed->count() > 0) {
    d = *parsed;
  } else if (!value.empty()) {
    log_.Warn("Invalid scheduler duration setting, using the default", {{"key", key}, {"value", value}});
  }
  if (floor) {
    min_interval_ = d.count() > 0 ? d : std::chrono::nanoseconds(kDefaultMinInterval);
    return;
  }
  completed_retention_ = d.count() > 0 ? d : std::chrono::nanoseconds(kDefaultRetention);
  {
    // The new retention is stored before the flag is set, so the round this wakes reads it.
    // Setting the flag under prune_mu_ keeps the notification from slipping in between the
    // waiter's check of the flag and its going to sleep.
    std::lock_guard lock(prune_mu_);
    prune_now_ = true;
  }
  prune_cv_.notify_all();
}

// Counts a user's creations over a sliding hour and drops older times on the way. With a limit of
// 20, a user who created 20 tasks in the last hour is refused until the oldest of them is an hour
// old. This only checks; RecordCreate adds the time once a task is stored, so failed attempts do
// not count. The times live in memory and start empty with each manager.
Status Manager::CheckRateLimit(std::string_view user_id) {
  std::lock_guard lock(rate_mu_);
  const TimePoint cutoff = cfg_.clock->Now() - std::chrono::hours(1);
  auto& times = create_log_[std::string(user_id)];
  std::erase_if(times, [&](TimePoint t) { return !(t > cutoff); });
  if (static_cast<int>(times.size()) >= cfg_.max_creates_per_hour) return Fail(kErrRateLimited);
  return OkStatus();
}

// Compares the smallest distance between two runs with the floor, and a gap equal to the floor
// passes. Only Create and Update call this, so raising the floor through Reload does not affect
// tasks that already exist until their cron expression is changed.
Status Manager::CheckInterval(const cron::Schedule& schedule) const {
  const std::chrono::nanoseconds floor = min_interval_.load();
  if (schedule.ShortestGap() >= floor) return OkStatus();
  return Fail(Invalid(kErrInvalidDefinition,
                      "schedule runs more often than the minimum interval of " + FormatDuration(floor)));
}

void Manager::RecordCreate(std::string_view user_id) {
  std::lock_guard lock(rate_mu_);
  create_log_[std::string(user_id)].push_back(cfg_.clock->Now());
}

// Nothing is stored before the Insert near the end, so a refusal on the way leaves no task, no job
// and no counted creation. The limits are checked before the natural language parser is called, so
// a user over the limit does not cause that work.
Result<Task> Manager::Create(const Context& ctx, std::string_view user_id, const ScheduleDef& def) {
  if (def.prompt.empty()) return Fail(Invalid(kErrInvalidDefinition, "prompt is required"));
  if (def.max_runs < 0) return Fail(Invalid(kErrInvalidDefinition, "max_runs must be non-negative"));
  std::string encoded;
  try {
    encoded = ToJson(def).dump();
  } catch (const std::exception& e) {
    return Fail("marshal def: " + std::string(e.what()));
  }
  // The limit applies to the bytes of the whole definition as JSON, so the name, description and
  // schedule text count along with the prompt.
  if (static_cast<int>(encoded.size()) > cfg_.payload_max_size) return Fail(kErrPayloadTooLarge);
  // Each comparison adds 0 or 1. A definition with both cron_expr and run_at gives 2 and is
  // refused below, so the branches further down never have to choose between two schedules.
  const int kinds = !def.cron_expr.empty() + !def.natural_language.empty() + !def.run_at.empty() +
                    !def.relative_delay.empty();
  if (kinds == 0) {
    return Fail(Invalid(kErrInvalidDefinition,
                        "one of cron_expr, natural_language, run_at, or relative_delay is required"));
  }
  if (kinds > 1) return Fail(Invalid(kErrInvalidDefinition, "only one schedule type allowed"));
  std::string zone = def.timezone.empty() ? "UTC" : def.timezone;
  if (Status st = ValidateTimezone(zone); !st) return Fail(st.error());
  if (Status st = CheckRateLimit(user_id); !st) return Fail(st.error());
  Result<int> active = store_->CountActive(ctx, user_id);
  if (!active) return Fail(Wrap(active.error(), "count active"));
  if (*active >= cfg_.max_active_per_user) return Fail(kErrMaxActiveExceeded);

  const TimePoint now = cfg_.clock->Now();
  std::string cron_expr;
  std::string name = def.name;
  std::optional<TimePoint> next_run;
  bool recurring = false;
  // Of the parser's answer only the cron expression, time zone and name are used, so natural
  // language always makes a recurring task. A name given by the caller wins over the parsed one,
  // and an invalid parsed zone leaves the caller's zone in place.
  if (!def.natural_language.empty()) {
    if (cfg_.nl_parser == nullptr) {
      return Fail(Invalid(kErrInvalidDefinition, "natural language parsing not available"));
    }
    Result<ScheduleDef> parsed = cfg_.nl_parser->Parse(ctx, def.natural_language, zone);
    if (!parsed) return Fail(parsed.error());
    cron_expr = parsed->cron_expr;
    if (!parsed->timezone.empty()) {
      if (ValidateTimezone(parsed->timezone)) {
        zone = parsed->timezone;
      } else {
        log_.Warn("NL parser returned invalid timezone, using user default", {{"tz", parsed->timezone}});
      }
    }
    if (name.empty()) name = parsed->name;
    recurring = true;
  } else if (!def.run_at.empty()) {
    Result<TimePoint> at = ParseRFC3339(def.run_at);
    if (!at) return Fail(Invalid(kErrInvalidDefinition, "invalid run_at: " + at.error().message()));
    if (*at < now) return Fail(Invalid(kErrInvalidDefinition, "run_at is in the past"));
    next_run = *at;
  } else if (!def.relative_delay.empty()) {
    Result<std::chrono::nanoseconds> d = ParseDuration(def.relative_delay);
    if (!d) return Fail(Invalid(kErrInvalidDefinition, "invalid relative_delay: " + d.error().message()));
    if (d->count() <= 0) return Fail(Invalid(kErrInvalidDefinition, "relative_delay must be positive"));
    // A delay the clock cannot add to now would wrap around to the past.
    if (*d > TimePoint::max() - now) return Fail(Invalid(kErrInvalidDefinition, "relative_delay is too large"));
    next_run = now + std::chrono::duration_cast<TimePoint::duration>(*d);
  } else {
    cron_expr = def.cron_expr;
    recurring = true;
  }
  // Cron text from the parser gets the same checks as text typed by the user. NextRun may find no
  // time to come, and next_run then stays empty.
  if (recurring) {
    Result<cron::Schedule> sched = ParseCron(cron_expr);
    if (!sched) return Fail(sched.error());
    if (Status st = CheckInterval(*sched); !st) return Fail(st.error());
    Result<std::optional<TimePoint>> next = NextRun(*sched, zone, now);
    if (!next) return Fail(next.error());
    next_run = *next;
  }
  std::optional<TimePoint> ends_at;
  if (!def.ends_at.empty()) {
    Result<TimePoint> at = ParseRFC3339(def.ends_at);
    if (!at) return Fail(Invalid(kErrInvalidDefinition, "invalid ends_at: " + at.error().message()));
    if (*at < now) return Fail(Invalid(kErrInvalidDefinition, "ends_at is in the past"));
    ends_at = *at;
  }
  if (name.empty()) name = recurring ? "Scheduled: " + cron_expr : "One-time task";

  Task task;
  task.id = NewUUID();
  task.user_id = std::string(user_id);
  task.name = name;
  task.description = def.description;
  task.cron_expr = cron_expr;
  task.timezone = zone;
  task.next_run_at = next_run;
  task.ends_at = ends_at;
  task.status = std::string(kStatusActive);
  task.payload.prompt = def.prompt;
  task.payload.agent = def.agent;
  task.payload.notify_channel = def.notify_channel;
  task.payload.silent_on_empty = def.notify_silent_on_empty;
  task.payload.persona_id = def.persona_id;
  task.payload.persona_tier = def.persona_tier;
  task.max_runs = def.max_runs;
  // For a recurring task a max_runs of 0 is stored as it is; a one-time task gets 1 instead. A
  // positive number from the caller is kept in both cases.
  if (!recurring && task.max_runs == 0) task.max_runs = 1;

  // A one-time task's run is inserted with the task: both or neither.
  std::function<void(pqxx::work&)> with_job;
  if (!recurring) {
    // Both one-time branches above have set next_run, so it can be dereferenced here. The lambda
    // holds references to locals and must not be kept beyond the Insert call.
    with_job = [&](pqxx::work& tx) { jobqueue::InsertTx(tx, RunJobParams(NewScheduledRunArgs(task, *next_run), next_run)); };
  }
  if (Status st = store_->Insert(ctx, task, with_job); !st) return Fail(Wrap(st.error(), "insert task"));
  RecordCreate(user_id);

  // With no client yet, neither branch has anything to do: the row is stored, and Start loads
  // active recurring tasks itself. The wake-up comes after Insert, when the job it should find has
  // been written.
  if (recurring) {
    AddPeriodicJob(task);
  } else if (jobqueue::Client* c = ClientLocked()) {
    c->Wake(kRunQueue);
  }
  PublishEvent(cfg_.bus, events::kScheduleCreated,
               events::ScheduleCreatedPayload{
                   .task_id = task.id, .name = task.name, .cron_expr = task.cron_expr, .timezone = task.timezone});
  log_.Info("Scheduled task created",
            {{"task_id", task.id}, {"name", task.name}, {"cron", task.cron_expr}, {"one_time", !recurring}});
  return task;
}

Result<Task> Manager::Get(const Context& ctx, std::string_view id) { return store_->Get(ctx, id); }

Result<std::pair<std::vector<Task>, int>> Manager::List(const Context& ctx, std::string_view user_id,
                                                        const TaskFilter& filter) {
  return store_->List(ctx, user_id, filter);
}

Result<std::vector<ExecutionRecord>> Manager::History(const Context& ctx, std::string_view task_id, int limit) {
  return store_->ListExecutions(ctx, task_id, limit);
}

// Checks the new values before touching the store. The update is taken by value because a
// recomputed next run is added to it.
Result<Task> Manager::Update(const Context& ctx, std::string_view id, TaskUpdate update) {
  if (update.timezone) {
    if (Status st = ValidateTimezone(*update.timezone); !st) return Fail(st.error());
  }
  if (update.cron_expr) {
    if (update.cron_expr->empty()) {
      return Fail(Invalid(kErrInvalidDefinition, "cron_expr cannot be cleared via update"));
    }
    Result<cron::Schedule> s = ParseCron(*update.cron_expr);
    if (!s) return Fail(s.error());
    if (Status st = CheckInterval(*s); !st) return Fail(st.error());
  }
  if (update.max_runs && *update.max_runs < 0) {
    return Fail(Invalid(kErrInvalidDefinition, "max_runs must be non-negative"));
  }
  const bool schedule_changed = update.cron_expr.has_value() || update.timezone.has_value();
  // A next_run_at given by the caller wins over the computed one.
  if (schedule_changed && !update.next_run_at) {
    // A new schedule or zone moves the next run, paused tasks included, so
    // that what is shown and what resumes agree with the schedule.
    Result<Task> stored = store_->Get(ctx, id);
    if (!stored) return Fail(stored.error());
    const std::string cron_expr = update.cron_expr.value_or(stored->cron_expr);
    // The update may carry only one of the two, so the other comes from the stored task. An empty
    // new zone is reckoned as UTC.
    const std::string zone = update.timezone ? (update.timezone->empty() ? "UTC" : *update.timezone) : stored->timezone;
    // A one-time task has no cron expression, so a change of its zone alone leaves its run time as
    // it was.
    if (!cron_expr.empty()) {
      Result<cron::Schedule> s = ParseCron(cron_expr);
      if (!s) return Fail(s.error());
      Result<std::optional<TimePoint>> next = NextRun(*s, zone, cfg_.clock->Now());
      if (!next) return Fail(next.error());
      if (*next) update.next_run_at = **next;
    }
  }
  if (Status st = store_->Update(ctx, id, update); !st) return Fail(st.error());
  Result<Task> task = store_->Get(ctx, id);
  if (!task) return Fail(task.error());
  // The task is read again after the write, so the new periodic job is built from the merged row.
  // A paused task has no periodic job to replace; Resume adds one from the stored schedule.
  if (schedule_changed && task->status == kStatusActive) SyncPeriodicJob(*task);
  PublishEvent(cfg_.bus, events::kScheduleUpdated, events::ScheduleUpdatedPayload{.task_id = task->id, .name = task->name});
  return task;
}

Status Manager::Cancel(const Context& ctx, std::string_view id) {
  Result<Task> task = store_->Get(ctx, id);
  if (!task) return Fail(task.error());
  if (IsTerminalStatus(task->status)) return Fail(kErrTerminalState);
  if (!CanTransition(task->status, kStatusCancelled)) {
    return Fail(Invalid(kErrTerminalState, "cannot cancel task in " + task->status + " state"));
  }
  // The status that was checked is passed as the expected one, tying the write to the state the
  // decision was based on. The periodic job goes only after this has succeeded, so a failed cancel
  // leaves the schedule running.
  if (Status st = store_->SetStatusIf(ctx, id, task->status, kStatusCancelled); !st) return st;
  RemovePeriodicJob(id);
  PublishEvent(cfg_.bus, events::kScheduleCancelled, events::ScheduleCancelledPayload{.task_id = task->id, .name = task->name});
  log_.Info("Scheduled task cancelled", {{"task_id", task->id}});
  return OkStatus();
}

Status Manager::Pause(const Context& ctx, std::string_view id) {
  Result<Task> task = store_->Get(ctx, id);
  if (!task) return Fail(task.error());
  if (!CanTransition(task->status, kStatusPaused)) {
    if (IsTerminalStatus(task->status)) return Fail(kErrTerminalState);
    return Fail(Invalid(kErrInvalidDefinition, "cannot pause task in " + task->status + " state"));
  }
  if (Status st = store_->SetStatusIf(ctx, id, task->status, kStatusPaused); !st) return st;
  RemovePeriodicJob(id);
  PublishEvent(cfg_.bus, events::kSchedulePaused, events::SchedulePausedPayload{.task_id = task->id, .name = task->name});
  log_.Info("Scheduled task paused", {{"task_id", task->id}});
  return OkStatus();
}

// A recurring task gets a next run counted from now, so the runs missed during the pause are not
// made up. The time is written before the status changes, and the job is added last, so no active
// task shows a run time from before the pause.
Status Manager::Resume(const Context& ctx, std::string_view id) {
  Result<Task> task = store_->Get(ctx, id);
  if (!task) return Fail(task.error());
  if (IsTerminalStatus(task->status)) return Fail(kErrTerminalState);
  if (!CanTransition(task->status, kStatusActive)) {
    return Fail(Invalid(kErrInvalidDefinition, "cannot resume task in " + task->status + " state"));
  }
  const TimePoint now = cfg_.clock->Now();
  if (!task->cron_expr.empty()) {
    Result<cron::Schedule> s = ParseCron(task->cron_expr);
    if (!s) return Fail(s.error());
    Result<std::optional<TimePoint>> next = NextRun(*s, task->timezone, now);
    if (!next) return Fail(next.error());
    TaskUpdate u;
    if (*next) u.next_run_at = **next;
    if (Status st = store_->Update(ctx, id, u); !st) return st;
    task->next_run_at = *next;
  }
  if (Status st = store_->SetStatusIf(ctx, id, kStatusPaused, kStatusActive); !st) return st;
  task->status = std::string(kStatusActive);
  if (!task->cron_expr.empty()) {
    AddPeriodicJob(*task);
  } else {
    // The run a pause skipped (or that is still pending) is due again; the
    // job's unique key keeps a pending original from running twice.
    const TimePoint due = task->next_run_at ? std::max(*task->next_run_at, now) : now;
    // With a run due at 9:00, resuming at 10:00 queues it for 10:00, while resuming at 8:00 leaves
    // it at 9:00.
    if (Status st = InsertRunJob(ctx, *task, due); !st) return Fail(Wrap(st.error(), "insert run job"));
  }
  PublishEvent(cfg_.bus, events::kScheduleResumed, events::ScheduleResumedPayload{.task_id = task->id, .name = task->name});
  log_.Info("Scheduled task resumed", {{"task_id", task->id}});
  return OkStatus();
}

// Asks for up to 1000 active or paused tasks. One that fails is logged and passed over, so the
// call can succeed with a count lower than the number listed.
Result<int> Manager::CancelAll(const Context& ctx, std::string_view user_id) {
  Result<std::pair<std::vector<Task>, int>> listed =
      store_->List(ctx, user_id, TaskFilter{.status = {std::string(kStatusActive), std::string(kStatusPaused)}, .limit = 1000});
  if (!listed) return Fail(listed.error());
  int cancelled = 0;
  for (const Task& t : listed->first) {
    if (Status st = store_->SetStatusIf(ctx, t.id, t.status, kStatusCancelled); !st) {
      log_.Error("Failed to cancel task in batch", {{"task_id", t.id}, {"error", st.error()}});
      continue;
    }
    RemovePeriodicJob(t.id);
    PublishEvent(cfg_.bus, events::kScheduleCancelled, events::ScheduleCancelledPayload{.task_id = t.id, .name = t.name});
    ++cancelled;
  }
  log_.Info("Batch cancel completed", {{"user_id", std::string(user_id)}, {"cancelled", static_cast<int64_t>(cancelled)}});
  return cancelled;
}

// A run can end before the transaction that hands it over has committed its execution. The worker
// then keeps the end and RecordEnd is not called here; otherwise the end is recorded straight
// away.
void Manager::FinishRun(const Context& ctx, std::string_view exec_id, const std::optional<Error>& err, bool owed) {
  RunEnd end{.exec_id = std::string(exec_id), .err = err, .owed = owed};
  if (worker_->KeepEarlyEnd(end)) return;  // recorded once the hand-over is committed
  RecordEnd(ctx, end);
}

void Manager::RecordEnd(const Context& ctx, const RunEnd& end) {
  const std::string_view status = end.err ? kExecFailed : kExecCompleted;
  std::string error;
  if (end.err) {
    // A run the stop cut short reads as one a crash cut short.
    const bool cut = end.owed && !Is(*end.err, gateway::queue::kErrShuttingDown);
    // Only an owed run whose error is not kErrShuttingDown gets the fixed text; otherwise the
    // error's own message is stored.
    error = cut ? std::string(db::runstore::kErrServerStopped) : end.err->message();
  }
  Result<std::optional<std::string>> task_id = store_->FinishExecution(ctx, end.exec_id, status, error);
  if (!task_id) {
    log_.Error("Failed to record the end of a scheduled run", {{"exec_id", end.exec_id}, {"error", task_id.error()}});
    return;
  }
  // The run is queued again only once its failed execution has been recorded. Without a task id
  // there is nothing to reopen.
  if (*task_id && end.owed && end.err) RunAgain(ctx, **task_id);
}

// Errors are logged and not returned, so a failure here does not keep Start from starting the
// client.
void Manager::SettleEndedRuns(const Context& ctx) {
  Result<std::vector<EndedExecution>> ended = store_->EndExecutionsOfEndedRuns(ctx);
  if (!ended) {
    log_.Error("Failed to settle scheduled runs left unfinished", {{"error", ended.error()}});
    return;
  }
  for (const EndedExecution& e : *ended) {
    log_.Warn("Scheduled run ended while the server was stopped",
              {{"task_id", e.task_id}, {"status", e.status}, {"error", e.error}});
    // The start-up clean-up of the runs wrote this: the run never finished.
    if (e.status == kExecFailed && e.error == db::runstore::kErrServerStopped) RunAgain(ctx, e.task_id);
  }
}

// The result has three outcomes: an error, no task to reopen, or the reopened task. Neither caller
// can act on a failure, so it is logged here. The new run is due now and not at the task's
// original time.
void Manager::RunAgain(const Context& ctx, std::string_view task_id) {
  Result<std::optional<Task>> task = store_->ReopenOneTime(ctx, task_id);
  if (!task) {
    log_.Error("Failed to reopen a one-time task", {{"task_id", std::string(task_id)}, {"error", task.error()}});
    return;
  }
  if (!*task) return;  // recurring, cancelled or still active: its next run is its own
  if (Status st = InsertRunJob(ctx, **task, cfg_.clock->Now()); !st) {
    log_.Error("Failed to queue a one-time run again", {{"task_id", std::string(task_id)}, {"error", st.error()}});
    return;
  }
  log_.Info("One-time run that did not finish is due again", {{"task_id", std::string(task_id)}});
}

// Used where the task row already exists, so the job gets a transaction of its own, unlike in
// Create. The wake-up must follow the commit, as the queue could not see the row before. An
// exception from the insert or the commit comes back as an error.
Status Manager::InsertRunJob(const Context& ctx, const Task& task, TimePoint due) {
  Result<db::WorkTx> work = db::WorkTx::Begin(ctx, *cfg_.pool, "insert run job");
  if (!work) return Fail(work.error());
  try {
    jobqueue::InsertTx(work->tx(), RunJobParams(NewScheduledRunArgs(task, due), due));
    work->tx().commit();
  } catch (const std::exception& e) {
    return Fail(work->lease().ToError(e));
  }
  if (jobqueue::Client* c = ClientLocked()) c->Wake(kRunQueue);
  return OkStatus();
}

// The lambda keeps a copy of the task as it is now, so later changes reach the job only when it is
// replaced, as SyncPeriodicJob does. The task id doubles as the job id that RemovePeriodicJob
// uses. Each firing passes its own time as the run's due time and gives the queue no separate
// start time.
jobqueue::PeriodicJob Manager::MakePeriodicJob(const Task& task, cron::Schedule schedule) const {
  return jobqueue::PeriodicJob{
      task.id, std::make_shared<TzCronSchedule>(std::move(schedule), task.timezone),
      [copy = task](jobqueue::TimePoint now) -> Result<jobqueue::InsertParams> {
        return RunJobParams(NewScheduledRunArgs(copy, now), std::nullopt);
      }};
}

// One-time tasks are left out, since their run is queued directly. Without a client nothing is
// lost: Start reads the active tasks from the database when it builds one.
void Manager::AddPeriodicJob(const Task& task) {
  if (task.cron_expr.empty()) return;
  jobqueue::Client* c = ClientLocked();
  if (c == nullptr) return;
  Result<cron::Schedule> s = ParseCron(task.cron_expr);
  if (!s) {
    log_.Error("Cannot add periodic job: invalid cron", {{"task_id", task.id}, {"error", s.error()}});
    return;
  }
  c->AddPeriodicJob(MakePeriodicJob(task, std::move(*s)));
}

void Manager::RemovePeriodicJob(std::string_view id) {
  if (jobqueue::Client* c = ClientLocked()) c->RemovePeriodicJob(id);
}

// The old job holds the earlier schedule and task copy, so it is removed before the new one is
// added.
void Manager::SyncPeriodicJob(const Task& task) {
  RemovePeriodicJob(task.id);
  if (task.status == kStatusActive && !task.cron_expr.empty()) AddPeriodicJob(task);
}

// Start calls this before there is a client. If the query fails the list is empty and Start goes
// on without these jobs; a single bad row is logged and skipped, so it does not hold up the other
// tasks.
std::vector<jobqueue::PeriodicJob> Manager::BuildPeriodicJobs(const Context& ctx) {
  std::vector<jobqueue::PeriodicJob> jobs;
  // The columns are read by position below, r[0] to r[9], so a change to this list must be matched
  // there. Only the last two are checked for null; a null in another column read with as() throws,
  // and the row is skipped.
  Result<pqxx::result> rows = db::ExecOne(
      ctx, *cfg_.pool,
      "SELECT id::text, user_id::text, name, cron_expr, timezone, payload::text, max_runs, run_count, " OSTREL_DB_EPOCH_US(
          "ends_at") ", " OSTREL_DB_EPOCH_US("next_run_at") " FROM scheduled_tasks "
                      "WHERE status = 'active' AND cron_expr IS NOT NULL AND cron_expr <> ''",
      pqxx::params{}, "");
  if (!rows) {
    log_.Error("Failed to load active schedules for periodic jobs", {{"error", rows.error()}});
    return jobs;
  }
  for (const pqxx::row& r : *rows) {
    Task t;
    try {
      t.id = r[0].as<std::string>();
      t.user_id = r[1].as<std::string>();
      t.name = r[2].as<std::string>();
      t.cron_expr = r[3].as<std::string>();
      t.timezone = r[4].as<std::string>();
      Result<Payload> p = ParsePayload(r[5].view());
      if (!p) {
        log_.Error("Failed to parse payload for periodic job", {{"task_id", t.id}, {"error", p.error()}});
        continue;
      }
      t.payload = std::move(*p);
      t.max_runs = r[6].as<int>();
      t.run_count = r[7].as<int>();
      if (!r[8].is_null()) t.ends_at = db::FromMicros(r[8].as<int64_t>());
      if (!r[9].is_null()) t.next_run_at = db::FromMicros(r[9].as<int64_t>());
    } catch (const std::exception& e) {
      log_.Error("Failed to scan periodic task row", {{"error", std::string(e.what())}});
      continue;
    }
    // The status is not among the selected columns; the WHERE clause lets only active tasks
    // through.
    t.status = std::string(kStatusActive);
    Result<cron::Schedule> s = ParseCron(t.cron_expr);
    if (!s) {
      log_.Error("Invalid cron for periodic job", {{"task_id", t.id}, {"cron", t.cron_expr}});
      continue;
    }
    // Recurring runs that fell due while the server was stopped are not made
    // up (the job queue counts from now); say so, and move the due time
    // shown to the next one to come.
    const TimePoint now = cfg_.clock->Now();
    // With an hourly schedule, a stored next run of 9:00 and a start at 12:30, the runs from 9:00
    // to 12:00 are skipped and the row moves to 13:00. If that update fails the job is still added
    // below, since its schedule decides when it fires, not the stored time.
    if (t.next_run_at && *t.next_run_at < now) {
      log_.Warn("Skipping scheduled runs missed while stopped",
                {{"task_id", t.id}, {"missed_since", FormatRFC3339Nano(*t.next_run_at)}});
      if (Result<std::optional<TimePoint>> next = NextRun(*s, t.timezone, now); !next) {
        log_.Error("Failed to compute next run", {{"task_id", t.id}, {"error", next.error()}});
      } else if (*next) {
        if (Status st = store_->Update(ctx, t.id, TaskUpdate{.next_run_at = **next}); !st) {
          log_.Error("Failed to update next run", {{"task_id", t.id}, {"error", st.error()}});
        }
      }
    }
    jobs.push_back(MakePeriodicJob(t, std::move(*s)));
  }
  return jobs;
}

}  // namespace ostrel::scheduler
