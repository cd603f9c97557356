#pragma once

// RunListenLoop keeps one connection of its own (Pool::AcquireListener) in LISTEN on a notification
// channel for as long as a context lasts, the loop every component that reacts
// to PostgreSQL notifications runs on its own thread:
//
//   1. take a listening connection (waiting at most acquire_timeout) and
//      LISTEN on the channel; log "LISTEN started on <channel>" (debug);
//   2. wait for notifications, at most wait_timeout at a time, handing each
//      to on_notification; `before_wait` runs before every wait;
//   3. when the connection fails, log "LISTEN connection lost, reconnecting"
//      (warning, with "error" and "backoff"), wait the backoff and start
//      again. An outage is logged once: attempts that fail before LISTEN
//      works again log "LISTEN reconnection failed" at debug level only, and
//      the first LISTEN after it logs "LISTEN restored on <channel>" (info). The backoff starts at initial_backoff and doubles after every
//      lost period up to max_backoff; it is never reset, so a database that
//      keeps failing is not hammered however long each period lasted.
//
// Notifications sent while nobody listens are lost. The callbacks run on the
// calling thread through Guard: one that throws is logged ("LISTEN callback
// failed") and the loop goes on. Returns when `ctx` ends.

#include <chrono>
#include <functional>
#include <string_view>

#include "lib/runtime/context.h"
#include "lib/runtime/log.h"
#include "server/db/pool.h"

namespace ostrel::db {

struct ListenLoopOptions {
  // Longest single wait for a notification; before_wait runs again after it.
  std::chrono::nanoseconds wait_timeout = std::chrono::seconds(60);
  // Longest wait for the pool to hand out the listening connection.
  std::chrono::nanoseconds acquire_timeout = std::chrono::seconds(10);
  // Delay before the first reconnection; doubled after each, up to max_backoff.
  std::chrono::nanoseconds initial_backoff = std::chrono::seconds(1);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(30);
};

struct ListenHandlers {
  // Each notification received on the channel.
  std::function<void(const Notification&)> on_notification;
  // Before every wait for a notification (may be empty).
  std::function<void()> before_wait;
};

void RunListenLoop(const Context& ctx, Pool& pool, std::string_view channel,
                   const ListenLoopOptions& options, const ListenHandlers& handlers,
                   const log::Logger& logger);

}  // namespace ostrel::db
