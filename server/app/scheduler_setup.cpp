/*
 * Builds the scheduler's objects around one shared manager, starts and stops that manager, and
 * turns finished scheduled runs into notifications. BuildScheduler returns the manager not yet
 * started and pointed at a lane gate, which Start attaches to the real queue. When a task ends,
 * ScheduledRunNotifier submits the answer first and then calls FinishRun, if the manager still
 * exists. On the way down StopHandingOver may come first; Stop joins the start thread before it
 * stops the manager.
 */
#include "server/app/scheduler_setup.h"

#include <utility>

#include "lib/runtime/gotext.h"
#include "server/config/manager.h"
#include "server/delivery/errmsg/errmsg.h"
#include "server/gateway/errcategory/errcategory.h"
#include "server/platform/toolkit.h"
#include "server/scheduler/jobqueue/jobqueue.h"
#include "server/scheduler/tools/tools.h"
#include "server/scheduler/worker.h"

namespace ostrel::app {
namespace {

}  // namespace

Status MigrateScheduler(const Context& ctx, db::Pool& pool) { return scheduler::jobqueue::Migrate(ctx, pool); }

// An error wins over everything else, even over the silent flag: empty output with the flag "true"
// gives nullopt after a success, but a message after a failure. Output of a successful run is
// passed on unchanged.
std::optional<SchedulerNotification> ScheduledRunNotification(const gateway::domain::Task& task,
                                                              const std::optional<Error>& err) {
  if (task.message.channel != scheduler::kChannel) return std::nullopt;
  // Only the exact text "true" asks for silence; "TRUE" or a missing key still gives the
  // placeholder.
  const bool silent = task.message.Meta("scheduler_silent_on_empty") == "true";
  const std::string& output = task.OutputText();
  SchedulerNotification n;
  n.session_id = task.message.session_key;
  n.run_id = task.run_id;
  n.target_channel = task.message.Meta("scheduler_notify_channel");
  if (err) {
    // The wording is built from the error's category and the output so far; the error's own text
    // is not passed on.
    n.body = delivery::errmsg::FormatErrorMessage(gateway::errcategory::Classify(err).category, output);
  } else if (output.empty()) {
    if (silent) return std::nullopt;
    n.body = "(scheduled task completed with no output)";
  } else {
    n.body = output;
  }
  return n;
}

ScheduledRunNotifier::ScheduledRunNotifier(SchedulerDeliverySink* sink, std::weak_ptr<scheduler::Manager> scheduler,
                                           log::Logger logger, Context ctx, std::function<bool()> stopping)
    : sink_(sink),
      scheduler_(std::move(scheduler)),
      log_(std::move(logger)),
      ctx_(std::move(ctx)),
      stopping_(std::move(stopping)) {}

// A run is owed only if it has an error. kErrShuttingDown is enough by itself; any other error
// counts only while `stopping_` returns true, and an empty `stopping_` is tested first because
// calling it would throw. The result is used twice: it holds back the submission here and goes to
// FinishRun below.
void ScheduledRunNotifier::OnTaskDone(const gateway::domain::Task& task, const std::optional<Error>& err) const {
  const bool scheduled = task.message.channel == scheduler::kChannel;
  // Dropped before it ran, or cut short by the stop: the run is still owed,
  // and its answer comes when it is made again.
  const bool owed = scheduled && err && (Is(*err, gateway::queue::kErrShuttingDown) || (stopping_ && stopping_()));
  // The answer is queued before the execution says the run ended: a crash
  // between the two leaves the execution to the next start's clean-up,
  // which settles it from the run's own row, and the answer is not lost.
  if (std::optional<SchedulerNotification> n = ScheduledRunNotification(task, err); n && !owed) {
    if (sink_ == nullptr) {
      log_.Info("scheduler delivery skipped: no delivery system", {{"run_id", task.run_id}});
    } else if (Status st = sink_->Submit(ctx_, *n); !st) {
      // A refused submission does not end the method, so the execution is still recorded below.
      log_.Warn(err ? "failed to submit scheduler error delivery" : "failed to submit scheduler delivery",
                {{"run_id", task.run_id}, {"error", st.error()}});
    }
  }
  if (!scheduled) return;
  // The lock keeps the manager alive through the call. It yields null when there was no scheduler
  // or it is already destroyed, and then nothing is recorded.
  if (std::shared_ptr<scheduler::Manager> m = scheduler_.lock()) {
    // The server may be stopping, so not on a context that is ending.
    m->FinishRun(WithoutCancel(ctx_), task.message.Meta("scheduler_exec_id"), err, owed);
  }
}

Status DLQAdapter::MoveToDLQ(const Context& ctx, const UndeliverableNotification& e, std::string_view reason,
                             std::string_view detail) {
  // Two fields change their name on the way: the session id is stored as `task_id`, and the reason
  // as `error_category`. An empty detail falls back to the reason, so "no_target" without detail
  // puts "no_target" in both `error` and `error_category`.
  return store_.MoveToDLQ(ctx, scheduler::DLQEntry{.notification_id = e.id,
                                                   .task_id = e.session_id,
                                                   .category = e.category,
                                                   .urgency = e.urgency,
                                                   .body = e.body,
                                                   .target_channel = e.target_channel,
                                                   .error = std::string(detail.empty() ? reason : detail),
                                                   .error_category = std::string(reason),
                                                   .attempt_count = e.attempt_count,
                                                   .original_created_at = e.created_at});
}

// The parts are made in the order they refer to each other: stores, manager, then adapter and RPC
// handler. The manager gets addresses inside the SchedulerSystem, which stay valid because the
// object lives on the heap and cannot be copied.
std::unique_ptr<SchedulerSystem> BuildScheduler(const SchedulerInputs& in) {
  if (!in.config.GetBool("scheduler.enabled")) return nullptr;
  auto s = std::make_unique<SchedulerSystem>();
  s->log_ = in.logger;
  s->store = std::make_unique<scheduler::PostgresStore>(in.pool);
  s->dlq = std::make_unique<scheduler::DLQStore>(in.pool);
  // Shared ownership is what lets the settings callback below and the run notifier hold the
  // manager weakly.
  s->manager = std::make_shared<scheduler::Manager>(scheduler::ManagerConfig{
      .store = s->store.get(),
      .pool = &in.pool,
      .queue = &s->lane_,
      .bus = &in.bus,
      .log = in.logger,
      .max_active_per_user = static_cast<int>(in.config.GetInt("scheduler.max_active_per_user")),
      .payload_max_size = static_cast<int>(in.config.GetInt("scheduler.payload.max_size")),
      .lane_concurrency = static_cast<int>(in.config.GetInt("scheduler.lane.concurrency"))});
  // The settings that also change while the server runs take the same path
  // at start.
  for (const char* key : {"scheduler.min_interval", "scheduler.completed.retention"}) {
    s->manager->Reload(key, in.config.GetString(key));
  }
  s->dlq_adapter = std::make_unique<DLQAdapter>(*s->dlq);
  s->rpc = std::make_shared<rpc::SchedulerRPCHandler>(rpc::SchedulerRPCHandler::Deps{
      .manager = *s->manager, .dlq = s->dlq.get(), .outbox = in.outbox, .log = in.logger.Component("rpc")});
  // Held weakly: the configuration manager may outlive this set of services.
  in.config.OnChange("scheduler.", [weak = std::weak_ptr<scheduler::Manager>(s->manager)](
                                        const std::string& key, const std::string& value) {
    // The manager is held for one Reload at a time; once it is destroyed, later changes are
    // ignored.
    if (auto m = weak.lock()) m->Reload(key, value);
  });
  return s;
}

void SchedulerSystem::Start(gateway::queue::LaneQueue* queue, const Context& ctx) {
  // The thread stays joinable after its function has returned, so a second Start does nothing
  // until Stop has joined it, and `stopped_` refuses any Start after that.
  if (starter_.joinable() || stopped_) return;
  lane_.Attach(queue);
  // The raw manager pointer is good for the thread's whole life because Stop, which the destructor
  // also calls, joins before the members go. The context and logger are copied, as the caller's
  // may end sooner.
  starter_ = std::jthread([manager = manager.get(), ctx, log = log_] {
    if (Status st = manager->Start(ctx); !st && !ctx.Done()) {
      log.Error("Scheduler manager failed", {{"error", st.error()}});
    }
  });
}

void SchedulerSystem::RegisterTools(platform::Toolkit& toolkit) const {
  if (!manager) return;
  if (Status st = toolkit.RegisterAll(scheduler::tools::AllDefs(), scheduler::tools::AllFuncs(*manager)); !st) {
    log_.Error("Failed to register scheduler tools in platform toolkit", {{"error", st.error()}});
    return;
  }
  toolkit.AddPromptBlock(std::string(scheduler::tools::PromptBlock()));
}

// The flag is set first, so later calls of Stop, StopHandingOver and Start return at once. The
// join comes before the manager's Stop so that the two do not overlap; `ctx` bounds only the
// manager's Stop, not the wait for the start thread.
void SchedulerSystem::Stop(const Context& ctx) {
  if (stopped_) return;
  stopped_ = true;
  if (starter_.joinable()) starter_.join();
  if (!manager) return;
  if (Status st = manager->Stop(ctx); !st) log_.Warn("Scheduler stop error", {{"error", st.error()}});
}

// Leaves `stopped_` unset so that Stop still joins the thread. The manager's Stop is therefore
// called twice in a full shutdown and has to accept that.
void SchedulerSystem::StopHandingOver(const Context& ctx) {
  if (stopped_ || !manager) return;
  if (Status st = manager->Stop(ctx); !st) log_.Warn("Scheduler stop error", {{"error", st.error()}});
}

// Has no effect after an explicit Stop. Otherwise it must run in the body, while the manager, the
// gate and the thread still exist.
SchedulerSystem::~SchedulerSystem() {
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  Stop(ended);
}

}  // namespace ostrel::app
