#pragma once

// The background loops around the handler. The listener keeps one pooled
// connection in LISTEN on kChannelResolved and wakes the waiters of every id
// notified there, so a decision written by any connection (another process
// included) ends the wait; within one server it repeats the handler's and
// the expirer's own signals, which is harmless. The expirer runs the
// handler's ExpireStale and RetryNotices at once (what a stopped server
// left) and then every `interval`, and deletes the requests decided longer
// than a retention ago.
//
// Each runs on the calling thread until `ctx` ends; the server runs each as
// a background task of its service context. A failing database never ends
// either: the listener starts a new cycle `retry` later, the expirer tries
// at the next tick.

#include <chrono>

#include "lib/runtime/context.h"
#include "lib/runtime/log.h"
#include "server/escalation/handler.h"
#include "server/escalation/waiter.h"

namespace ostrel::db {
class Pool;
}  // namespace ostrel::db

namespace ostrel::escalation {

struct ListenerOptions {
  // Pause before a new listening cycle after a failed one.
  std::chrono::nanoseconds retry = std::chrono::seconds(1);
};

// Records carry "component" "escalation-listener". `pool` and `waiter` must
// outlive the call.
void StartListener(const Context& ctx, db::Pool& pool, Waiter& waiter, const log::Logger& logger,
                   ListenerOptions options = {});

struct ExpirerOptions {
  // Requests decided or expired longer ago than this are deleted, at the
  // first pass and then at most once per prune_interval.
  std::chrono::nanoseconds retention = std::chrono::hours(24 * 30);
  std::chrono::nanoseconds prune_interval = std::chrono::hours(1);
};

// Records carry "component" "escalation-expirer". `handler` must outlive the
// call. Requires: interval > 0, and both durations of `options` > 0.
void StartExpirer(const Context& ctx, Handler& handler, std::chrono::nanoseconds interval, const log::Logger& logger,
                  ExpirerOptions options = {});

}  // namespace ostrel::escalation
