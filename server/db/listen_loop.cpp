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

// One listening period; returns why it ended.
Status ListenPeriod(const Context& ctx, Pool& pool, std::string_view channel,
                    const ListenLoopOptions& options, const ListenHandlers& handlers,
                    const log::Logger& logger) {
  Result<Listener> listener = [&] {
    auto [acquire_ctx, cancel] = WithTimeout(ctx, options.acquire_timeout);
    return pool.AcquireListener(acquire_ctx);
  }();
  if (!listener) return Fail(listener.error());
  // From here on, leaving the period closes the connection (Listener).
  if (Status s = listener->Listen(ctx, channel); !s) return s;
  logger.Debug("LISTEN started on " + std::string(channel));
  for (;;) {
    if (Status s = ctx.Check(); !s) return s;
    RunGuarded(handlers.before_wait, logger);
    Result<std::optional<Notification>> got = listener->Wait(ctx, options.wait_timeout);
    if (!got) {
      if (ctx.Done()) return ctx.Check();
      return Fail(got.error());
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
  while (!ctx.Done()) {
    Status ended = ListenPeriod(ctx, pool, channel, options, handlers, logger);
    if (ctx.Done()) return;
    logger.Warn("LISTEN connection lost, reconnecting",
                {{"error", ended ? Error("listening ended") : ended.error()},
                 {"backoff", FormatDuration(backoff)}});
    if (!SleepFor(ctx, backoff)) return;
    backoff = std::min(backoff * 2, options.max_backoff);
  }
}

}  // namespace ostrel::db
