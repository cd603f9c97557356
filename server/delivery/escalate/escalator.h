#pragma once

// The worker's escalator: a notification that finally failed on one channel
// is queued once more, as a new row, on another reachable channel of the
// user: the next reachable default channel after the failed one, else an
// earlier reachable default, else the most recently active reachable
// channel. A row is escalated at most once (its key carries ":escalation:").
//
// No state; safe from any thread. Collaborators must outlive it.

#include <string>
#include <string_view>

#include "lib/runtime/context.h"
#include "lib/runtime/log.h"
#include "server/delivery/delivery.h"
#include "server/delivery/outbox/outbox.h"
#include "server/delivery/preferences/preferences.h"
#include "server/delivery/presence/presence.h"
#include "server/delivery/worker/worker.h"

namespace ostrel::events {
class Bus;
}  // namespace ostrel::events

namespace ostrel::delivery::escalate {

class DeliveryEscalator final : public worker::Escalator {
 public:
  // `bus` may be null.
  DeliveryEscalator(preferences::Store& prefs, presence::Tracker& tracker, outbox::Writer& outbox,
                    events::Bus* bus, log::Logger logger);

  // worker::Escalator. The new row: a fresh id, key "<key>:escalation:<alt>",
  // the entry's category, urgency, body, session and run, target the
  // alternate channel, escalation id the entry's id; it bypasses the router.
  // `reason` is not used.
  bool Escalate(const Context& ctx, const OutboxEntry& entry, std::string_view failed_channel,
                std::string_view reason) override;

  // The channel Escalate would use, or empty.
  std::string FindAlternateChannel(const Context& ctx, std::string_view failed_channel);

 private:
  preferences::Store& prefs_;
  presence::Tracker& tracker_;
  outbox::Writer& outbox_;
  events::Bus* bus_;
  const log::Logger log_;
};

}  // namespace ostrel::delivery::escalate
