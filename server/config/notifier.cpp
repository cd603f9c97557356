#include "server/config/notifier.h"

#include <algorithm>
#include <tuple>

#include "lib/runtime/gotext.h"
#include "lib/runtime/guard.h"
#include "server/db/listen_loop.h"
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
  auto next_tick = std::chrono::steady_clock::now() + options_.tick;
  db::ListenHandlers handlers{
      .on_notification =
          [this](const db::Notification& n) {
            logger_.Debug("Config change notification received", {{"key", n.payload}});
            RunAction();
          },
      .before_wait =
          [this, &next_tick] {
            if (std::chrono::steady_clock::now() < next_tick) return;
            RunAction();
            // Ticks missed while the action ran are dropped, as a ticker does.
            while (next_tick <= std::chrono::steady_clock::now()) next_tick += options_.tick;
          }};
  db::RunListenLoop(ctx_, pool_, kConfigChangedChannel,
                    db::ListenLoopOptions{.wait_timeout = options_.wait_timeout,
                                          .acquire_timeout = options_.acquire_timeout,
                                          .initial_backoff = options_.initial_backoff,
                                          .max_backoff = options_.max_backoff},
                    handlers, logger_);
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
