#include "server/db/listen_loop.h"

#include <algorithm>
#include <optional>
#include <string>

#include "lib/runtime/gotext.h"
#include "lib/runtime/guard.h"

namespace ostrel::db {
namespace {

void RunGuarded(const std::function<void()>& fn, const log::Logger& logger) {
  if (!fn) return;
  if (Status s = Guard(fn); !s) logger.Error("LISTEN callback failed", {{"error", s.error()}});
}

// How one listening period ended: why, and whether it got as far as LISTEN.
struct PeriodEnd {
  Status ended;
  bool listened = false;
};

// One listening period.
PeriodEnd ListenPeriod(const Context& ctx, Pool& pool, std::string_view channel,
                       const ListenLoopOptions& options, const ListenHandlers& handlers,
                       const log::Logger& logger, bool after_loss) {
  Result<Listener> listener = [&] {
    auto [acquire_ctx, cancel] = WithTimeout(ctx, options.acquire_timeout);
    return pool.AcquireListener(acquire_ctx);
  }();
  if (!listener) return {Fail(listener.error())};
  // From here on, leaving the period closes the connection (Listener).
  if (Status s = listener->Listen(ctx, channel); !s) return {s};
  if (after_loss) {
    logger.Info("LISTEN restored on " + std::string(channel));
  } else {
    logger.Debug("LISTEN started on " + std::string(channel));
  }
  for (;;) {
    if (Status s = ctx.Check(); !s) return {s, true};
    RunGuarded(handlers.before_wait, logger);
    Result<std::optional<Notification>> got = listener->Wait(ctx, options.wait_timeout);
    if (!got) {
      if (ctx.Done()) return {ctx.Check(), true};
      return {Fail(got.error()), true};
    }
    if (!got->has_value()) continue;  // the wait ran out: wait again on the same connection
    const Notification n = **got;
    RunGuarded([&] { if (handlers.on_notification) handlers.on_notification(n); }, logger);
  }
}

}  // namespace

void RunListenLoop(const Context& ctx, Pool& pool, std::string_view channel,
                   const ListenLoopOptions& options, const ListenHandlers& handlers,
                   const log::Logger& logger) {
  std::chrono::nanoseconds backoff = options.initial_backoff;
  // An outage is logged once, when the connection is lost, and once more
  // when LISTEN works again; the failed attempts in between only at debug
  // level, however short the backoff.
  bool lost = false;
  while (!ctx.Done()) {
    PeriodEnd end = ListenPeriod(ctx, pool, channel, options, handlers, logger, lost);
    if (ctx.Done()) return;
    const Error why = end.ended ? Error("listening ended") : end.ended.error();
    if (end.listened || !lost) {
      logger.Warn("LISTEN connection lost, reconnecting", {{"error", why}, {"backoff", FormatDuration(backoff)}});
    } else {
      logger.Debug("LISTEN reconnection failed", {{"error", why}, {"backoff", FormatDuration(backoff)}});
    }
    lost = true;
    if (!SleepFor(ctx, backoff)) return;
    backoff = std::min(backoff * 2, options.max_backoff);
  }
}

}  // namespace ostrel::db
