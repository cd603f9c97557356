/*
 * Carries a due task from job arguments to a message on the lane queue, and keeps its execution
 * record and task row in step. NewScheduledRunArgs and RunJobParams build the job, and Work reads
 * the arguments back through ScheduledRunArgsFromJson. Inside the row lock Work notes what
 * happened in local flags; events and the task_ended callback follow after RunLocked has returned.
 * Work and KeepEarlyEnd share handing_, which settles who records a run that ends before its
 * execution is committed.
 */
#include "server/scheduler/worker.h"

#include <chrono>
#include <utility>

#include "lib/runtime/gotext.h"
#include "server/events/bus.h"
#include "server/scheduler/schedule.h"

namespace ostrel::scheduler {
namespace {

// A missing key and a value that is not a string both read as empty, so malformed arguments do not
// throw here.
std::string ArgText(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void PublishEvent(events::Bus* bus, events::EventType type, events::Payload payload) {
  if (bus == nullptr) return;
  events::Event e;
  e.type = type;
  e.timestamp = std::chrono::system_clock::now();
  e.payload = std::move(payload);
  // Published on the background context, so a cancelled job can still announce its outcome.
  bus->Publish(Context::Background(), std::move(e));
}

nlohmann::ordered_json ToJson(const ScheduledRunArgs& a) {
  nlohmann::ordered_json out;
  out["task_id"] = a.task_id;
  out["user_id"] = a.user_id;
  out["prompt"] = a.prompt;
  // Empty optional values are left out. ArgText reads an absent key as empty, so the round trip
  // through ScheduledRunArgsFromJson still gives the same arguments.
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  };
  opt("agent", a.agent);
  opt("workspace", a.workspace);
  opt("session_id", a.session_id);
  opt("idempotency_key", a.idempotency_key);
  opt("scheduled_for", a.scheduled_for);
  opt("persona_id", a.persona_id);
  opt("persona_tier", a.persona_tier);
  return out;
}

ScheduledRunArgs ScheduledRunArgsFromJson(const nlohmann::json& j) {
  ScheduledRunArgs a;
  a.task_id = ArgText(j, "task_id");
  a.user_id = ArgText(j, "user_id");
  a.prompt = ArgText(j, "prompt");
  a.agent = ArgText(j, "agent");
  a.workspace = ArgText(j, "workspace");
  a.session_id = ArgText(j, "session_id");
  a.idempotency_key = ArgText(j, "idempotency_key");
  a.scheduled_for = ArgText(j, "scheduled_for");
  a.persona_id = ArgText(j, "persona_id");
  a.persona_tier = ArgText(j, "persona_tier");
  return a;
}

// Copies the prompt and the agent, workspace and persona settings as they stand when the job is
// made; later edits of the task do not reach this job. The notify settings are not copied: Work
// takes them from the locked task.
ScheduledRunArgs NewScheduledRunArgs(const Task& task, TimePoint due) {
  ScheduledRunArgs a;
  a.task_id = task.id;
  a.user_id = task.user_id;
  a.prompt = task.payload.prompt;
  a.agent = task.payload.agent;
  a.workspace = task.payload.workspace;
  a.session_id = task.payload.session_id;
  a.scheduled_for = FormatRFC3339(due);
  // Task "t1" due at 14:00 UTC gives "t1:2026-03-21T14:00:00Z". Building the arguments twice for
  // one due time gives the same key, which RunJobParams uses as the job's unique key.
  a.idempotency_key = task.id + ":" + a.scheduled_for;
  a.persona_id = task.payload.persona_id;
  a.persona_tier = task.payload.persona_tier;
  return a;
}

jobqueue::InsertParams RunJobParams(const ScheduledRunArgs& args, std::optional<TimePoint> due) {
  jobqueue::InsertParams p;
  p.kind = std::string(kRunJobKind);
  p.args = ToJson(args);
  p.queue = std::string(kRunQueue);
  p.max_attempts = kRunMaxAttempts;
  p.scheduled_at = due;
  p.unique_key = args.idempotency_key;
  return p;
}

Worker::Worker(WorkerConfig config) : cfg_(std::move(config)) {}

bool Worker::KeepEarlyEnd(const RunEnd& end) {
  std::lock_guard lock(handing_mu_);
  auto it = handing_.find(end.exec_id);
  // An entry exists from just before Enqueue until Work has taken it out after RunLocked. Without
  // one there is no pending hand-over here to wait for.
  if (it == handing_.end()) return false;
  it->second = end;
  return true;
}

Status Worker::Work(const Context& ctx, const jobqueue::Job& job) {
  const ScheduledRunArgs args = ScheduledRunArgsFromJson(job.args);
  const log::Logger log =
      cfg_.log.With({"task_id", args.task_id}).With({"user_id", args.user_id}).With({"job_id", job.id});
  log.Info("Scheduler worker: executing scheduled task");
  // A job cancelled by now stops before any row is locked or written.
  if (Status st = ctx.Check(); !st) return st;

  enum class Outcome { kSkipped, kExecuted, kFailed };
  // Stays kSkipped on the early returns of the callback, which is why those paths publish no
  // event.
  Outcome outcome = Outcome::kSkipped;
  // Tells a callback that ran and failed from a task that could not be read at all; the two are
  // answered differently below.
  bool called = false;
  bool ended = false;  // the task can run no more
  bool handing = false;  // exec_id is in handing_
  std::string exec_id;
  std::string run_id;
  std::string failure;
  int64_t duration_ms = 0;

  // The task row stays locked from the checks to its advance; the writes run
  // on a context the job's cancellation does not reach, so that a cancelled
  // run is still recorded.
  const Context store_ctx = WithoutCancel(ctx);
  Status st = cfg_.store->RunLocked(store_ctx, args.task_id, [&](LockedTask& locked) -> Status {
    called = true;
    const Task& task = locked.task();
    if (task.status != kStatusActive) {
      log.Info("Task no longer active, skipping", {{"status", task.status}});
      // A status that is neither active nor terminal skips this run but does not report the task
      // as ended.
      ended = IsTerminalStatus(task.status);
      return OkStatus();
    }
    // The job's user was fixed when the job was made, the task's is read under the lock. A
    // mismatch returns OK, so it is not reported as a failed job.
    if (task.user_id != args.user_id) {
      log.Error("Task ownership mismatch, skipping execution", {{"task_user", task.user_id}, {"job_user", args.user_id}});
      return OkStatus();
    }
    // A max_runs below 1 means no limit.
    if (task.max_runs >= 1 && task.run_count >= task.max_runs) {
      log.Info("Task reached max_runs, skipping", {{"run_count", static_cast<int64_t>(task.run_count)}});
      return OkStatus();
    }

    exec_id = NewUUID();
    // The duration is measured on the steady clock, which clock adjustments do not move; the
    // recorded times come from the configured clock.
    const auto started = std::chrono::steady_clock::now();
    ExecutionRecord rec{.id = exec_id, .task_id = task.id, .status = std::string(kExecRunning),
                        .started_at = cfg_.clock->Now()};
    // A failed insert is logged and the run still goes ahead.
    if (Status ins = locked.InsertExecution(rec); !ins) {
      log.Error("Failed to insert execution record", {{"error", ins.error()}});
    }
    // Last look at cancellation before the hand-over. The record is closed as failed, and the task
    // is not advanced.
    if (ctx.Done()) {
      (void)locked.UpdateExecution(exec_id, kExecFailed, "context cancelled", cfg_.clock->Now(), 0);
      return ctx.Check();
    }

    gateway::domain::UnifiedMessage msg;
    // The fresh execution id makes the key different for each run, even for runs of one task.
    msg.session_key = "scheduler:" + task.id + ":" + exec_id;
    msg.body = args.prompt;
    msg.channel = std::string(kChannel);
    msg.timestamp = cfg_.clock->Now();
    msg.metadata["scheduler_task_id"] = task.id;
    msg.metadata["scheduler_exec_id"] = exec_id;
    if (!args.agent.empty()) msg.metadata["agent"] = args.agent;
    if (!args.workspace.empty()) msg.metadata["workspace"] = args.workspace;
    if (!args.persona_id.empty()) msg.metadata["persona_id"] = args.persona_id;
    if (!args.persona_tier.empty()) msg.metadata["persona_tier"] = args.persona_tier;
    if (!task.payload.notify_channel.empty()) msg.metadata["scheduler_notify_channel"] = task.payload.notify_channel;
    if (task.payload.silent_on_empty) msg.metadata["scheduler_silent_on_empty"] = "true";

    // A copy, because msg is moved away in the same call that needs its key.
    const std::string queue_key = msg.session_key;
    {
      // The entry must be in place before Enqueue: the run may end on another thread before that
      // call returns, and KeepEarlyEnd would then find nothing to hold its end. The lock is
      // released again first, so that such an end can get in.
      std::lock_guard lock(handing_mu_);
      handing_.emplace(exec_id, std::nullopt);
      handing = true;
    }
    Result<std::string> run = cfg_.queue->Enqueue(ctx, queue_key, std::move(msg));
    duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // The return here comes before MarkExecuted, so a failed hand-over neither counts as a run nor
    // moves the next time.
    if (!run) {
      log.Error("Failed to enqueue scheduled run", {{"error", run.error()}});
      (void)locked.UpdateExecution(exec_id, kExecFailed, run.error().message(), cfg_.clock->Now(), duration_ms);
      outcome = Outcome::kFailed;
      failure = run.error().message();
      return Fail(Wrap(run.error(), "enqueue scheduled run"));
    }
    run_id = *run;
    outcome = Outcome::kExecuted;
    // The execution stays "running" until the run itself ends
    // (Manager::FinishRun): handed over is not done.
    if (Status a = locked.AttachRun(exec_id, run_id); !a) {
      log.Error("Failed to record the run of the execution", {{"error", a.error()}});
    }

    // Stays empty for a task without a cron expression, and also when the expression or its time
    // zone cannot be worked out. The next time is computed from now, not from the time this run
    // was due.
    std::optional<TimePoint> next;
    const TimePoint now = cfg_.clock->Now();
    if (!task.cron_expr.empty()) {
      Result<cron::Schedule> sched = ParseCron(task.cron_expr);
      if (!sched) {
        log.Error("Failed to parse cron for next run computation", {{"cron", task.cron_expr}, {"error", sched.error()}});
      } else if (Result<std::optional<TimePoint>> n = NextRun(*sched, task.timezone, now); !n) {
        log.Error("Failed to compute next run", {{"timezone", task.timezone}, {"error", n.error()}});
      } else {
        next = *n;
      }
    }
    // The count does not include this run yet, hence the + 1: with max_runs 3 and run_count 2,
    // this run is the third and completes the task.
    const bool complete =
        (task.max_runs >= 1 && task.run_count + 1 >= task.max_runs) || (task.ends_at && now > *task.ends_at);
    // A completed task has no next run to show.
    if (complete) next.reset();
    if (Status m = locked.MarkExecuted(next); !m) log.Error("Failed to mark task as executed", {{"error", m.error()}});
    if (complete) {
      // Set before the status is written, so task_ended is called even if that write fails.
      ended = true;
      if (Status c = locked.SetStatus(kStatusCompleted); !c) {
        log.Error("Failed to set task as completed", {{"error", c.error()}});
      }
      log.Info("Scheduled task completed (max_runs or ends_at reached)");
    }
    return OkStatus();
  });

  // Committed (or given up): a run that ended meanwhile is recorded now.
  if (handing) {
    std::optional<RunEnd> early;
    {
      // Taking the end and erasing the entry under one lock leaves no gap: an end arriving earlier
      // is found here, a later one gets false from KeepEarlyEnd and is recorded by its caller. The
      // entry must exist, since nothing else erases it.
      std::lock_guard lock(handing_mu_);
      auto it = handing_.find(exec_id);
      early = std::move(it->second);
      handing_.erase(it);
    }
    // Runs outside the lock, so recording does not hold up other hand-overs.
    if (early && cfg_.record_end) cfg_.record_end(store_ctx, *early);
  }
  if (!called) {
    // RunLocked returning OK without calling back is treated like a missing task. The job is
    // finished with OK, as there is nothing left to retry.
    if (st || Is(st.error(), kErrTaskNotFound)) {
      log.Warn("Task not found, skipping execution");
      if (cfg_.task_ended) cfg_.task_ended(args.task_id);
      return OkStatus();
    }
    // The task could not be read (a database away, an exhausted pool): the
    // run is still owed, however long the fault lasts, so the job waits a
    // growing pause and is tried again without spending its attempts.
    log.Error("Failed to read task, will retry", {{"error", st.error()}});
    return Fail(Wrap(Error::FromSentinel(jobqueue::kErrRetryLater, st.error().message()), "read task"));
  }
  if (ended && cfg_.task_ended) cfg_.task_ended(args.task_id);
  if (outcome == Outcome::kFailed) {
    PublishEvent(cfg_.bus, events::kScheduleFailed,
                 events::ScheduleFailedPayload{.task_id = args.task_id, .exec_id = exec_id, .error = failure});
    return st;
  }
  if (outcome == Outcome::kExecuted) {
    PublishEvent(cfg_.bus, events::kScheduleExecuted,
                 events::ScheduleExecutedPayload{
                     .task_id = args.task_id, .exec_id = exec_id, .run_id = run_id, .duration_ms = duration_ms});
    log.Info("Scheduled task executed", {{"run_id", run_id}, {"duration_ms", duration_ms}});
    // A store failure after the hand-over is not returned: the run must not
    // be handed over a second time.
    return OkStatus();
  }
  // Left over are skipped runs and a cancellation just before the hand-over; neither publishes an
  // event.
  return st;
}

}  // namespace ostrel::scheduler
