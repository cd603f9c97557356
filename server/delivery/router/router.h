#pragma once

// The router: every outbound notification of the server enters delivery
// through Router::Submit. From the notification's category, the user's
// preferences, the channels' presence and the rate limits it decides whether
// the notification is held (quiet hours, digest) or queued now, and to which
// channel accounts it goes; it writes one outbox row per destination and
// publishes "delivery.queued" or "delivery.held". It never sends.
//
// No mutable state of its own; safe from any thread. Collaborators must
// outlive the router.

#include <string>
#include <vector>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/delivery/delivery.h"
#include "server/delivery/outbox/outbox.h"
#include "server/delivery/preferences/preferences.h"
#include "server/delivery/presence/presence.h"
#include "server/delivery/ratelimit/rate_limiter.h"
#include "server/events/event.h"

namespace ostrel::events {
class Bus;
}  // namespace ostrel::events

namespace ostrel::delivery::router {

// Where a delivery goes when nothing held it: the rules of its category over
// the preferences and presence. Used by the router, and by the worker for a
// released row that was held before any target was chosen.
std::vector<ChannelTarget> ResolveTargets(const OutboundDelivery& delivery, const CategorySpec& spec,
                                          const preferences::UserPreferences& prefs,
                                          const presence::Tracker& tracker, const log::Logger& logger);

class Router final : public Submitter {
 public:
  struct Deps {
    presence::Tracker* tracker = nullptr;
    preferences::Store* preferences = nullptr;
    ratelimit::RateLimiter* limiter = nullptr;
    outbox::Writer* outbox = nullptr;
    events::Bus* bus = nullptr;  // optional
    const Clock* clock = &RealClock();
    log::Logger logger;  // component "delivery-router" is added
  };
  explicit Router(Deps deps);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Submitter. Fills an empty id (fresh UUID), key (the id) and urgency (the
  // category's default). An unknown category routes as "response" and then
  // fails at the outbox's check. Errors are the outbox's, unchanged; the
  // first failed insert of a fan-out ends it (earlier copies stay queued).
  [[nodiscard]] Status Submit(const Context& ctx, OutboundDelivery delivery) override;

 private:
  [[nodiscard]] Status HoldForQuietHours(const Context& ctx, OutboundDelivery d,
                                         const preferences::UserPreferences& prefs);
  [[nodiscard]] Status HoldForDigest(const Context& ctx, const OutboundDelivery& d);
  [[nodiscard]] Status Enqueue(const Context& ctx, const OutboundDelivery& d);
  // The delivery's event on the bus, when there is one.
  void Publish(const Context& ctx, const OutboundDelivery& d, events::EventType type, events::Payload payload);

  const Deps deps_;
  const log::Logger log_;
};

}  // namespace ostrel::delivery::router
