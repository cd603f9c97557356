#include "server/config/notifier.h"

#include <algorithm>
#include <tuple>

#include "lib/runtime/gotext.h"
#include "lib/runtime/guard.h"
#include "server/db/pool.h"

namespace ostrel::config {

PgNotifier::PgNotifier(const Context& ctx, db::Pool& pool, std::function<void()> action,
                       log::Logger logger, NotifierOptions options)
    : pool_(pool),
      action_(std::move(action)),
      logger_(logger.Component("config.notifier")),
      options_(options),
      ctx_(ctx) {
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  thread_ = std::jthread([this] { Run(); });
}

PgNotifier::~PgNotifier() {
  cancel_();
  if (thread_.joinable()) thread_.join();
}

void PgNotifier::Run() {
  // Never reset: a period that ran well for long does not shorten the next wait.
  std::chrono::nanoseconds backoff = options_.initial_backoff;
  while (!ctx_.Done()) {
    Status ended = ListenPeriod();
    if (ctx_.Done()) return;
    logger_.Warn("LISTEN connection lost, reconnecting",
                 {{"error", ended ? Error("listening ended") : ended.error()},
                  {"backoff", FormatDuration(backoff)}});
    if (!SleepFor(ctx_, backoff)) return;
    backoff = std::min(backoff * 2, options_.max_backoff);
  }
}

Status PgNotifier::ListenPeriod() {
  Result<db::Listener> listener = [&] {
    auto [acquire_ctx, cancel] = WithTimeout(ctx_, options_.acquire_timeout);
    Result<db::Listener> l = pool_.AcquireListener(acquire_ctx);
    cancel();
    return l;
  }();
  if (!listener) return std::unexpected(listener.error());
  // From here on, leaving the period closes the connection (Listener).
  if (Status s = listener->Listen(ctx_, kConfigChangedChannel); !s) return s;
  logger_.Debug("LISTEN started on config_changed");

  auto next_tick = std::chrono::steady_clock::now() + options_.tick;
  for (;;) {
    if (Status s = ctx_.Check(); !s) return s;
    if (auto now = std::chrono::steady_clock::now(); now >= next_tick) {
      RunAction();
      // Ticks missed while the action ran are dropped, as a ticker does.
      while (next_tick <= std::chrono::steady_clock::now()) next_tick += options_.tick;
    }
    Result<std::optional<db::Notification>> got = listener->Wait(ctx_, options_.wait_timeout);
    if (!got) {
      if (ctx_.Done()) return ctx_.Check();
      return std::unexpected(got.error());
    }
    if (!got->has_value()) continue;  // the wait ran out
    logger_.Debug("Config change notification received", {{"key", (*got)->payload}});
    RunAction();
  }
}

void PgNotifier::RunAction() {
  // The action handles its own failures; this only keeps an escaping
  // exception from ending the thread.
  if (Status s = Guard(action_); !s) {
    logger_.Error("Config notifier action failed", {{"error", s.error()}});
  }
}

std::unique_ptr<PgNotifier> StartNotifier(const Context& ctx, db::Pool& pool,
                                          std::function<void()> action, log::Logger logger,
                                          NotifierOptions options) {
  return std::make_unique<PgNotifier>(ctx, pool, std::move(action), std::move(logger), options);
}

}  // namespace ostrel::config
