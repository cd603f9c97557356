/*
 * Builds the delivery side of the server and ties it to the hooks that adapters, the scheduler and
 * finished runs call. An answer or notification goes to the router, which queues it in the outbox,
 * and the worker sends it from there; when the router fails to take an answer, the deliverer tries
 * a direct send instead. Router and worker share one presence tracker, one preferences store and
 * one rate limiter, and the RPC handler works on the same store and tracker. Setup starts the
 * tracker and the digest but leaves the worker idle until StartSending. Stop ends digest, worker
 * and tracker in that order.
 */
#include "server/app/delivery_setup.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "lib/runtime/scope_exit.h"
#include "server/channel/inbound.h"
#include "server/channel/registry.h"
#include "server/db/errors.h"
#include "server/delivery/errmsg/errmsg.h"
#include "server/db/pool.h"
#include "server/events/bus.h"
#include "server/gateway/errcategory/errcategory.h"
#include "server/scheduler/worker.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;

// The server's fixed rate limits over all categories.
constexpr int kGlobalPerHour = 20;
// At the full hourly rate of 20, the daily limit of 100 is used up after five hours.
constexpr int kGlobalPerDay = 100;
// How long the first-run save and the preferences load may take.
constexpr auto kDeliveryStoreTimeout = 10s;

// The worker's dead-letter mover over the scheduler's store.
class DLQMoverAdapter final : public delivery::worker::DLQMover {
 public:
  explicit DLQMoverAdapter(scheduler::DLQStore& store) : adapter_(store) {}
  // Copies the outbox entry field by field into the scheduler-side struct, so neither side needs
  // the other's type. The reason and detail pass through unchanged.
  Status MoveToDLQ(const Context& ctx, const delivery::OutboxEntry& e, std::string_view reason,
                   std::string_view detail) override {
    Status st = adapter_.MoveToDLQ(ctx,
                                   UndeliverableNotification{.id = e.id,
                                                             .session_id = e.session_id,
                                                             .category = e.category,
                                                             .urgency = e.urgency,
                                                             .body = e.body,
                                                             .target_channel = e.target_channel,
                                                             .attempt_count = e.attempt_count,
                                                             .created_at = e.created_at},
                                   reason, detail);
    // The prefix tells the worker's error apart from a failure of the send itself.
    if (!st) return Fail(Wrap(st.error(), "move to DLQ"));
    return OkStatus();
  }

 private:
  DLQAdapter adapter_;
};

}  // namespace

namespace {

// The preferences store in the JSON form the delivery methods speak.
class PreferencesJson final : public rpc::DeliveryPreferences {
 public:
  // Keeps a reference only, so the store must outlive this object.
  explicit PreferencesJson(delivery::preferences::Store& store) : store_(store) {}

  // The store returns preferences and an optional error together. An error wins, and the
  // preferences that came with it are dropped.
  Result<nlohmann::ordered_json> Get(const Context& ctx) override {
    auto [prefs, err] = store_.Get(ctx);
    if (err) return Fail(*err);
    return delivery::preferences::ToJson(prefs);
  }

  // Parses first and saves second, so contents that do not parse never reach the store. The reply
  // is built from the parsed value, not from the caller's JSON, and so shows what was handed to
  // the store.
  Result<nlohmann::ordered_json> Save(const Context& ctx, const nlohmann::json& json) override {
    Result<delivery::preferences::UserPreferences> prefs = delivery::preferences::PreferencesFromJson(json);
    if (!prefs) {
      // The sentinel marks bad contents as the caller's mistake. Store failures below are passed
      // on without it, which lets the caller tell the two apart.
      return Fail(Error::FromSentinel(rpc::kErrInvalidPreferences, "invalid preferences: " + prefs.error().message()));
    }
    if (Status st = store_.Save(ctx, *prefs); !st) return Fail(st.error());
    return delivery::preferences::ToJson(*prefs);
  }

 private:
  delivery::preferences::Store& store_;
};

}  // namespace

// Builds the parts in dependency order: later ones take raw pointers or references to earlier
// ones, so a part must exist before the first one that uses it. The registry, bus, pool and
// accounts come from the input and are not owned here.
std::unique_ptr<DeliverySystem> SetupDeliverySystem(const DeliveryInputs& in) {
  auto d = std::make_unique<DeliverySystem>();
  d->log_ = in.logger;
  d->hook_ctx_ = in.hook_ctx;
  d->notes_ = in.notes;
  d->inbound_ = in.inbound;

  d->presence_store = std::make_unique<delivery::presence::PgStore>(in.pool);
  // Works on a copy of the caller's options, in which the store, bus and logger are replaced by
  // the ones wired up here.
  delivery::presence::Tracker::Options presence = in.presence;
  presence.store = d->presence_store.get();
  presence.bus = &in.bus;
  presence.logger = in.logger;
  d->tracker = std::make_unique<delivery::presence::Tracker>(presence);
  d->tracker->Start(in.ctx);

  d->prefs = std::make_unique<delivery::preferences::PgStore>(in.pool);
  {
    // The inner scope ends the time limit right after the load. A failed load does not stop the
    // setup: the server runs on with default preferences.
    auto [ctx, cancel] = WithTimeout(in.ctx, kDeliveryStoreTimeout);
    if (Status st = d->prefs->Load(ctx); !st) {
      in.logger.Warn("failed to load delivery preferences; using defaults", {{"error", st.error()}});
    }
  }

  d->limiter = std::make_unique<delivery::ratelimit::RateLimiter>(kGlobalPerHour, kGlobalPerDay);
  d->outbox = std::make_unique<delivery::outbox::OutboxStore>(in.pool,
                                                              delivery::outbox::OutboxOptions{.owner = in.owner});
  d->router = std::make_unique<delivery::router::Router>(delivery::router::Router::Deps{
      .tracker = d->tracker.get(),
      .preferences = d->prefs.get(),
      .limiter = d->limiter.get(),
      .outbox = d->outbox.get(),
      .bus = &in.bus,
      .logger = in.logger});
  d->escalator = std::make_shared<delivery::escalate::DeliveryEscalator>(*d->prefs, *d->tracker, *d->outbox, &in.bus,
                                                                         in.logger);
  // Built but not started, so that InstallDLQ can still hand it a dead-letter mover before
  // StartSending.
  d->worker = std::make_unique<delivery::worker::Worker>(in.worker,
                                                         delivery::worker::Worker::Deps{.outbox = *d->outbox,
                                                                                        .registry = in.registry,
                                                                                        .accounts = in.accounts,
                                                                                        .tracker = d->tracker.get(),
                                                                                        .limiter = d->limiter.get(),
                                                                                        .preferences = d->prefs.get(),
                                                                                        .bus = &in.bus,
                                                                                        .pool = &in.pool,
                                                                                        .logger = in.logger});
  // The escalator is shared between the worker and this system, unlike the other parts, which the
  // worker reaches through plain pointers and references.
  d->worker->SetEscalator(d->escalator);
  d->digest = std::make_unique<delivery::digest::DigestProcessor>(in.digest, *d->outbox, *d->router, in.logger);
  d->digest->Start(in.ctx);
  d->deliverer = std::make_unique<delivery::deliver::Deliverer>(in.registry, &in.bus, in.logger);
  d->prefs_json = std::make_unique<PreferencesJson>(*d->prefs);
  // The handler is shared, but it works on prefs_json and on a raw tracker pointer. A holder that
  // keeps it longer than the DeliverySystem must not call it any more.
  d->rpc = std::make_shared<rpc::DeliveryHandler>(rpc::DeliveryHandler::Deps{
      .preferences = *d->prefs_json,
      .presence =
          [tracker = d->tracker.get()] {
            std::vector<nlohmann::ordered_json> out;
            for (const delivery::presence::ChannelPresence& p : tracker->All()) {
              out.push_back(delivery::presence::ToJson(p));
            }
            return out;
          },
      .accounts = in.accounts,
      .log = in.logger});

  // The channels that are up already (the built-in ones) are reachable.
  for (const auto& [name, health] : in.registry.HealthAll()) {
    // A channel that is not connected keeps whatever presence the tracker has for it.
    if (health.connected) d->tracker->SetConnected(name);
  }
  return d;
}

void DeliverySystem::StartSending(const Context& ctx) {
  if (worker) worker->Start(ctx);
}

// Covers an owner that never called Stop. There is no caller's deadline to honour here, so Stop
// gets a context that is cancelled already. After an earlier Stop this does nothing.
DeliverySystem::~DeliverySystem() {
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  Stop(ended);
}

// Only the first call has an effect. The producers end before what they use: the digest feeds the
// router, the worker sends with the tracker's help, and the tracker goes last.
void DeliverySystem::Stop(const Context& ctx) {
  if (stopped_) return;
  stopped_ = true;
  if (digest) digest->Stop();
  if (worker) worker->Stop();
  if (tracker) tracker->Stop(ctx);
}

void DeliverySystem::InstallDLQ(scheduler::DLQStore& store) {
  if (worker) worker->SetDLQ(std::make_shared<DLQMoverAdapter>(store));
}

// Runs for each adapter that starts, but takes effect only while there is no default channel yet.
// With telegram:main and telegram:second already set as defaults, starting either account leaves
// the list as it is. A failure is logged and goes no further, so the adapter's start is not held
// up by it.
void DeliverySystem::AutoConfigureDefaultChannel(const Context& ctx, std::string_view channel) {
  if (!rpc || channel.empty()) return;
  // Through the methods' lock, so a preferences change made at the same time
  // is not lost.
  Result<bool> done = rpc->AutoConfigureDefaultChannel(ctx, channel);
  if (!done) {
    log_.Warn("first-run: failed to auto-configure default channel", {{"error", done.error()}});
    return;
  }
  // False means that nothing was changed, so there is nothing to report.
  if (!*done) return;
  log_.Info("First-run: auto-configured as default channel", {{"channel", std::string(channel)}});
}

void DeliverySystem::RecordInboundPresence(std::string_view channel) {
  if (tracker) tracker->RecordActivity(channel, delivery::presence::kInbound, std::chrono::system_clock::now());
}

// The account id doubles as the channel name in the tracker and in the preferences. The save gets
// its own time limit, so a slow database delays the hook by a bounded time.
void DeliverySystem::OnAdapterStarting(const Context& ctx, std::string_view account_id) {
  if (tracker) tracker->SetConnected(account_id);
  auto [save_ctx, cancel] = WithTimeout(ctx, kDeliveryStoreTimeout);
  AutoConfigureDefaultChannel(save_ctx, account_id);
}

void DeliverySystem::OnAdapterDown(std::string_view account_id) {
  if (tracker) tracker->SetOffline(account_id);
}

// Expects the ids of the accounts started at boot. If only telegram:main was started and the
// tracker still lists telegram:old as away, telegram:old is set offline and telegram:main is left
// alone.
void DeliverySystem::OnBootListed(const std::vector<std::string>& started) {
  if (!tracker) return;
  // Presence read back from the last run may name accounts that were removed
  // or disabled since: they are offline, not "away".
  for (const delivery::presence::ChannelPresence& p : tracker->All()) {
    const std::string_view type = channel::ChannelType(p.channel_name);
    // Other types, such as the built-in channels, are not judged by the list of started accounts;
    // without this check they would be set offline for being absent from it.
    if (type != "telegram" && type != "slack") continue;
    if (p.state == delivery::presence::kOffline) continue;
    if (std::find(started.begin(), started.end(), p.channel_name) != started.end()) continue;
    tracker->SetOffline(p.channel_name);
  }
}

void DeliverySystem::OnInbound(std::string_view channel) { RecordInboundPresence(channel); }

// Sets no origin and no idempotency key: a notification answers nobody's message, and submitting
// it twice is not recognized here. The error goes back to the caller, with no direct send as a
// fallback.
Status DeliverySystem::Submit(const Context& ctx, const SchedulerNotification& n) {
  return router->Submit(ctx, delivery::OutboundDelivery{.category = n.category,
                                                        .urgency = n.urgency,
                                                        .body = n.body,
                                                        .target_channel = n.target_channel,
                                                        .session_id = n.session_id,
                                                        .run_id = n.run_id});
}

// Turns a finished run into an answer to the sender. Each return after the guard below is set
// settles the stored update, unless the direct send at the end has failed.
void DeliverySystem::OnTaskDone(const gateway::domain::Task& task, const std::optional<Error>& err) {
  const std::string& channel = task.message.channel;
  // Leaves before the guard exists, so no update is settled for such runs.
  if (channel.empty() || channel == scheduler::kChannel) return;
  // The run's update is answered once its answer is in the outbox or was
  // sent, or when there is nothing to send it. An answer that went nowhere
  // leaves it owed: the next start runs it again.
  const std::string inbound_update = task.message.Meta(std::string(channel::kMetaInboundUpdate));
  bool answered = true;
  // Declared after the variables it captures by reference, so it runs while they are still alive.
  ScopeExit settle{[&] {
    if (answered) {
      channel::SettleAnswered(inbound_, hook_ctx_, channel, inbound_update, kDeliveryStoreTimeout, log_);
    } else if (!inbound_update.empty()) {
      log_.Warn("answer of the update neither queued nor sent; the next start answers it",
                {{"channel", channel}, {"update_id", inbound_update}, {"run_id", task.run_id}});
    }
  }};
  const gateway::domain::ReplyAddress reply = task.message.Reply();
  if (reply.AnswerTo().empty()) return;
  const std::string& output = task.OutputText();
  std::string body;
  // A failed run gets a message even when it produced no output, while a successful run without
  // output sends nothing and counts as answered.
  if (err) {
    body = delivery::errmsg::FormatErrorMessage(gateway::errcategory::Classify(err).category, output);
  } else {
    if (output.empty()) return;
    body = output;
  }
  // The answer to a stored update is keyed by the update: when a server
  // stops between queueing the answer and marking the update answered, the
  // next server's run of the update finds its answer queued already.
  const std::string key = inbound_update.empty() ? std::string() : "inbound:" + channel + ":" + inbound_update;
  // The delivery outlives the run: the hook's context, not the run's.
  Status st = router->Submit(
      hook_ctx_, delivery::OutboundDelivery{.idempotency_key = key,
                                            .category = std::string(delivery::kCategoryResponse),
                                            .urgency = std::string(delivery::kUrgencyMedium),
                                            .origin = delivery::OriginChannel{.channel_name = channel,
                                                                              .recipient_id = reply.AnswerTo(),
                                                                              .thread_id = reply.thread_id},
                                            .body = std::move(body),
                                            .session_id = task.message.session_key,
                                            .run_id = task.run_id});
  if (st) return;
  // For update 10 on telegram:main the key is inbound:telegram:main:10, and a second insert with
  // it breaks the unique constraint. That proves the answer is queued, so the update is settled
  // without a direct send, which would deliver it twice. Without a key the same database error
  // proves nothing and falls through to the direct send.
  if (!key.empty() && db::SqlState(st.error()) == db::kSqlStateUniqueViolation) {
    notes_.Info("answer of the update queued before; not sent again", {{"run_id", task.run_id}});
    return;
  }
  // The body was moved into the submission above, so the direct send works from the task and the
  // error instead.
  notes_.Warn(err ? "failed to submit error delivery; falling back to direct"
                    : "failed to submit delivery; falling back to direct",
               {{"run_id", task.run_id}, {"error", st.error()}});
  // Failures are the deliverer's to log.
  answered = deliverer->Deliver(hook_ctx_, &task, err).has_value();
}

// Inserts within the caller's transaction, so the row appears or vanishes together with the
// caller's other changes. The id serves as the idempotency key too, which gives a repeated replay
// of the same delivery the same key.
void OutboxReplay::InsertPending(pqxx::work& tx, const scheduler::ReplayDelivery& d) {
  delivery::outbox::OutboxStore::InsertPendingIn(tx, delivery::OutboundDelivery{.id = d.id,
                                                                                .idempotency_key = d.id,
                                                                                .category = d.category,
                                                                                .urgency = d.urgency,
                                                                                .body = d.body,
                                                                                .target_channel = d.target_channel,
                                                                                .session_id = d.session_id});
}

}  // namespace ostrel::app
