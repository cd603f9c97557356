/*
 * Two loops that block their caller: one turns database notifications into waiter signals, the
 * other expires stale escalations, retries notices and now and then prunes old decided ones. The
 * prune deadline lives outside the pass lambda, so it carries over from one pass to the next.
 */
#include "server/escalation/listener.h"

#include <optional>

#include "lib/runtime/periodic.h"
#include "server/db/listen_loop.h"
#include "server/db/pool.h"

namespace ostrel::escalation {

void StartListener(const Context& ctx, db::Pool& pool, Waiter& waiter, const log::Logger& logger,
                   ListenerOptions options) {
  const log::Logger log = logger.Component("escalation-listener");
  // Both backoff bounds are equal, so the pause stays at `retry` instead of growing with repeated
  // failures.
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

void StartExpirer(const Context& ctx, Handler& handler, std::chrono::nanoseconds interval, const log::Logger& logger,
                  ExpirerOptions options) {
  const log::Logger log = logger.Component("escalation-expirer");
  std::optional<std::chrono::steady_clock::time_point> next_prune;  // none: prune at the next pass
  const auto pass = [&] {
    Result<std::vector<std::string>> expired = handler.ExpireStale(ctx);
    // Errors after ctx is done come with shutdown and are not logged. A failed expiry does not end
    // the pass: notices are still retried.
    if (!expired && !ctx.Done()) log.Error("failed to expire stale escalations", {{"error", expired.error()}});
    handler.RetryNotices(ctx);
    const auto now = std::chrono::steady_clock::now();
    if (next_prune && now < *next_prune) return;
    // Moved on before the delete, so a failed prune also waits a full prune_interval.
    next_prune = now + options.prune_interval;
    if (Result<int64_t> n = handler.store().DeleteDecidedBefore(ctx, options.retention); !n) {
      if (!ctx.Done()) log.Warn("failed to prune decided escalations", {{"error", n.error()}});
    } else if (*n > 0) {
      log.Info("pruned decided escalations", {{"count", *n}});
    }
  };
  pass();
  RunPeriodic(ctx, interval, pass);
}

}  // namespace ostrel::escalation
