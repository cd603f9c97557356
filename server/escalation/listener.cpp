#include "server/escalation/listener.h"

#include "lib/runtime/periodic.h"
#include "server/db/listen_loop.h"
#include "server/db/pool.h"
#include "server/events/bus.h"
#include "server/events/catalogue.h"

namespace ostrel::escalation {

void StartListener(const Context& ctx, db::Pool& pool, Waiter& waiter, const log::Logger& logger,
                   ListenerOptions options) {
  const log::Logger log = logger.Component("escalation-listener");
  db::RunListenLoop(ctx, pool, kChannelResolved,
                    db::ListenLoopOptions{.initial_backoff = options.retry, .max_backoff = options.retry},
                    db::ListenHandlers{.on_notification =
                                           [&](const db::Notification& n) {
                                             waiter.Signal(n.payload);
                                             log.Debug("received escalation_resolved notification",
                                                       {{"escalation_id", n.payload}});
                                           }},
                    log);
}

void StartExpirer(const Context& ctx, Store& store, Waiter& waiter, events::Bus* bus, std::chrono::nanoseconds interval,
                  const log::Logger& logger) {
  const log::Logger log = logger.Component("escalation-expirer");
  RunPeriodic(ctx, interval, [&] {
    Result<std::vector<std::string>> expired = store.ExpireStale(ctx);
    if (!expired) {
      if (!ctx.Done()) log.Error("failed to expire stale escalations", {{"error", expired.error()}});
      return;
    }
    // The event goes out before the waiting run is woken: the run's own
    // events then follow it, and a waiter that stops the expirer at once
    // cannot cut the row's lookup short.
    for (const std::string& id : *expired) {
      if (bus != nullptr) {
        events::Event event{.type = events::kEscalationExpired,
                            .payload = events::EscalationExpiredPayload{.escalation_id = id}};
        if (Result<Escalation> e = store.Get(ctx, id)) {
          event.session_id = e->session_id;
          event.run_id = e->run_id;
          std::get<events::EscalationExpiredPayload>(event.payload).tool_name = e->tool_name;
        }
        bus->Publish(ctx, std::move(event));
      }
      waiter.Signal(id);
      log.Info("escalation expired", {{"escalation_id", id}});
    }
  });
}

}  // namespace ostrel::escalation
