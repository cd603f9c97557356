#pragma once

// The background loops around the handler. The listener keeps one pooled
// connection in LISTEN on kChannelResolved and wakes the waiters of every id
// notified there, so a decision written by any connection (another process
// included) ends the wait; within one server it repeats the handler's and
// the expirer's own signals, which is harmless. The expirer expires overdue
// requests every `interval` (the first pass one interval after the start),
// wakes their waiters and publishes "escalation.expired".
//
// Each runs on the calling thread until `ctx` ends; the server runs each as
// a background task of its service context. A failing database never ends
// either: the listener starts a new cycle `retry` later, the expirer tries
// at the next tick.

#include <chrono>

#include "lib/runtime/context.h"
#include "lib/runtime/log.h"
#include "server/escalation/store.h"
#include "server/escalation/waiter.h"

namespace ostrel::db {
class Pool;
}  // namespace ostrel::db
namespace ostrel::events {
class Bus;
}  // namespace ostrel::events

namespace ostrel::escalation {

struct ListenerOptions {
  // Pause before a new listening cycle after a failed one.
  std::chrono::nanoseconds retry = std::chrono::seconds(1);
};

// Records carry "component" "escalation-listener". `pool` and `waiter` must
// outlive the call.
void StartListener(const Context& ctx, db::Pool& pool, Waiter& waiter, const log::Logger& logger,
                   ListenerOptions options = {});

// Records carry "component" "escalation-expirer". `bus` may be null (no
// events). Requires: interval > 0.
void StartExpirer(const Context& ctx, Store& store, Waiter& waiter, events::Bus* bus, std::chrono::nanoseconds interval,
                  const log::Logger& logger);

}  // namespace ostrel::escalation
