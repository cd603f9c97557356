#pragma once

// The delivery system in the composition root: presence, preferences, the
// rate limiter, the outbox with its worker, the router, the escalator, the
// digest processor and the direct deliverer, built with the server's fixed
// settings and started under the service context. It also holds the hooks
// the rest of the root calls: when a channel adapter starts or fails and
// when a channel message arrives (presence, first-run default channel), the
// delivery branch of the run-done hook (an answer to a channel message goes
// through the router, or straight through the adapter when the router
// refuses it), the scheduler's notifications and dead-letter replays, and
// the dead-letter mover over the scheduler's store.
//
// Built and stopped by one thread (start-up, teardown); the hooks and the
// pieces inside are safe from any thread.

#include "server/rpc/delivery_methods.h"
#include <memory>
#include <optional>
#include <string_view>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/app/channel_setup.h"
#include "server/app/scheduler_setup.h"
#include "server/delivery/deliver/deliverer.h"
#include "server/delivery/digest/digest.h"
#include "server/delivery/escalate/escalator.h"
#include "server/delivery/outbox/outbox.h"
#include "server/delivery/preferences/preferences.h"
#include "server/delivery/presence/presence.h"
#include "server/delivery/ratelimit/rate_limiter.h"
#include "server/delivery/router/router.h"
#include "server/delivery/worker/worker.h"
#include "server/gateway/domain/domain.h"
#include "server/scheduler/dlq.h"

namespace ostrel::channel {
class AccountStore;
class InboundLog;
class Registry;
}  // namespace ostrel::channel
namespace ostrel::db {
class Pool;
}  // namespace ostrel::db
namespace ostrel::events {
class Bus;
}  // namespace ostrel::events

namespace ostrel::app {

// What the delivery system is built from. The references, and the pointers
// given, must outlive the built system.
struct DeliveryInputs {
  db::Pool& pool;
  channel::Registry& registry;
  events::Bus& bus;
  // The channel accounts; null: no default recipients, and the default
  // channel is not checked.
  channel::AccountStore* accounts = nullptr;
  log::Logger logger;
  Context ctx = Context::Background();  // the background loops run under it
  Context hook_ctx = Context::Background();  // the run-done hook delivers under it
  // The line of an answer the router refused that goes out directly (the
  // service hub's wiring passes a discarding logger).
  log::Logger notes;
  // The run owner instance the outbox's claims carry; none: no owner.
  std::optional<int32_t> owner;
  // Where the run-done hook marks a channel update answered; may be null.
  channel::InboundLog* inbound = nullptr;
  // The components' settings; the server runs with these defaults.
  delivery::presence::Tracker::Options presence;
  delivery::worker::Worker::Options worker;
  delivery::digest::DigestProcessor::Options digest;
};

class DeliverySystem final : public AdapterEvents, public SchedulerDeliverySink {
 public:
  DeliverySystem() = default;
  DeliverySystem(const DeliverySystem&) = delete;
  DeliverySystem& operator=(const DeliverySystem&) = delete;
  ~DeliverySystem() override;  // Stop with an ended context

  // The digest processor, then the worker, then the tracker (which writes its
  // last presence with `ctx`). A second call does nothing.
  void Stop(const Context& ctx);

  // Starts the worker that sends the outbox's rows. Called once the
  // channels have registered their accounts' adapters: a row sent before
  // would find its account's adapter missing and wait a whole retry pause
  // (an answer a stop left in the outbox, say). A second call does nothing.
  void StartSending(const Context& ctx);

  // Installs the dead-letter mover over the scheduler's store; safe while
  // the worker runs. `store` must outlive the system's worker.
  void InstallDLQ(scheduler::DLQStore& store);

  // Saves `channel` as the only default channel while none is set.
  void AutoConfigureDefaultChannel(const Context& ctx, std::string_view channel);
  // Inbound activity on `channel` now.
  void RecordInboundPresence(std::string_view channel);

  // The delivery branch of the run-done hook: the answer (or error text) of
  // a run that came from a channel with a known recipient goes to the
  // router as a "response"; when the router refuses it, the deliverer sends
  // it directly. Scheduler runs, web messages and runs without a recipient
  // are not handled here. The stored update the run came from is marked
  // answered once the answer is queued or sent (or there is none to send);
  // when neither the router nor the deliverer took it, the update stays
  // unanswered for the next start. An answer already queued for that update
  // (its run made again by the server after the one that queued it) is not
  // sent again.
  void OnTaskDone(const gateway::domain::Task& task, const std::optional<Error>& err);

  // AdapterEvents
  void OnAdapterStarting(const Context& ctx, std::string_view account_id) override;
  void OnAdapterDown(std::string_view account_id) override;
  void OnBootListed(const std::vector<std::string>& started) override;
  void OnInbound(std::string_view channel) override;

  // SchedulerDeliverySink
  [[nodiscard]] Status Submit(const Context& ctx, const SchedulerNotification& notification) override;

  std::unique_ptr<delivery::presence::PgStore> presence_store;
  std::unique_ptr<delivery::presence::Tracker> tracker;
  std::unique_ptr<delivery::preferences::PgStore> prefs;
  std::unique_ptr<delivery::ratelimit::RateLimiter> limiter;
  std::unique_ptr<delivery::outbox::OutboxStore> outbox;
  std::unique_ptr<delivery::router::Router> router;
  std::shared_ptr<delivery::escalate::DeliveryEscalator> escalator;
  std::unique_ptr<delivery::worker::Worker> worker;
  std::unique_ptr<delivery::digest::DigestProcessor> digest;
  std::unique_ptr<delivery::deliver::Deliverer> deliverer;
  // The delivery methods over the preferences and the tracker.
  std::unique_ptr<rpc::DeliveryPreferences> prefs_json;
  std::shared_ptr<rpc::DeliveryHandler> rpc;

 private:
  friend std::unique_ptr<DeliverySystem> SetupDeliverySystem(const DeliveryInputs& in);

  log::Logger log_;
  log::Logger notes_;
  channel::InboundLog* inbound_ = nullptr;
  Context hook_ctx_ = Context::Background();
  bool stopped_ = false;
};

// Builds and starts the delivery system; every channel of `in.registry`
// whose adapter reports itself connected is marked connected. Never fails.
std::unique_ptr<DeliverySystem> SetupDeliverySystem(const DeliveryInputs& in);

// Writes a dead-letter replay's delivery into the outbox on the replay's
// transaction. Stateless.
class OutboxReplay final : public scheduler::ReplayOutbox {
 public:
  void InsertPending(pqxx::work& tx, const scheduler::ReplayDelivery& delivery) override;
};

}  // namespace ostrel::app
