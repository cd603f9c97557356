#include "server/escalation/listener.h"

#include "lib/runtime/periodic.h"
#include "server/db/listen_loop.h"
#include "server/db/pool.h"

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

void StartExpirer(const Context& ctx, Handler& handler, std::chrono::nanoseconds interval, const log::Logger& logger) {
  const log::Logger log = logger.Component("escalation-expirer");
  const auto pass = [&] {
    Result<std::vector<std::string>> expired = handler.ExpireStale(ctx);
    if (!expired && !ctx.Done()) log.Error("failed to expire stale escalations", {{"error", expired.error()}});
    handler.RetryNotices(ctx);
  };
  pass();
  RunPeriodic(ctx, interval, pass);
}

}  // namespace ostrel::escalation
