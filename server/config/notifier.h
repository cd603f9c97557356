#pragma once

// The change notifier: one connection of its own (Pool::AcquireListener) in LISTEN on `config_changed`
// (every committed write of a configuration value sends one notification,
// payload the key). For each notification, and in any case about once a
// minute, it runs its action, the configuration manager's reload. A lost
// connection is retried with a doubling delay. The work runs on one thread
// owned by the notifier; destroying the notifier stops it and joins.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "lib/runtime/context.h"
#include "lib/runtime/log.h"
#include "server/config/manager.h"

namespace ostrel::db {
class Pool;
}  // namespace ostrel::db

namespace ostrel::config {

// The channel the configuration triggers notify on.
inline constexpr std::string_view kConfigChangedChannel = "config_changed";

struct NotifierOptions {
  // The action also runs this often without notifications.
  std::chrono::nanoseconds tick = std::chrono::seconds(60);
  // Longest single wait for a notification (then the tick is looked at).
  std::chrono::nanoseconds wait_timeout = std::chrono::seconds(60);
  // Longest wait for the pool to hand out the listening connection.
  std::chrono::nanoseconds acquire_timeout = std::chrono::seconds(10);
  // Delay before the first reconnection; doubled after each, up to max_backoff.
  std::chrono::nanoseconds initial_backoff = std::chrono::seconds(1);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(30);
};

class PgNotifier final : public Notifier {
 public:
  // Use StartNotifier.
  PgNotifier(const Context& ctx, db::Pool& pool, std::function<void()> action, log::Logger logger,
             NotifierOptions options);
  PgNotifier(const PgNotifier&) = delete;
  PgNotifier& operator=(const PgNotifier&) = delete;
  // Cancels the notifier's context, waits for the current wait (and action)
  // to end and gives the connection back.
  ~PgNotifier() override;

 private:
  void Run();
  void RunAction();

  db::Pool& pool_;
  const std::function<void()> action_;
  const log::Logger logger_;
  const NotifierOptions options_;
  Context ctx_;
  CancelFunc cancel_;
  std::jthread thread_;  // last: started after everything it uses
};

// Starts the notifier's thread on a context derived from `ctx` (cancelling
// `ctx` stops it too) and returns at once. `pool` must outlive it.
std::unique_ptr<PgNotifier> StartNotifier(const Context& ctx, db::Pool& pool,
                                          std::function<void()> action, log::Logger logger,
                                          NotifierOptions options = {});

}  // namespace ostrel::config
