#pragma once

// Sends the answer of a finished run straight back to the chat it came from,
// without the outbox: the run-done hook's fallback when the router refused a
// channel reply. A failed run becomes a friendly error text, with a "Try
// again" button ("retry:" + run id) when the error is retryable and the
// channel shows buttons. No retry, no outbox row, no presence or rate count;
// failures are logged and published as "delivery.failed".
//
// No state; safe from any thread. Collaborators must outlive it.

#include <optional>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/delivery/errmsg/errmsg.h"
#include "server/gateway/domain/domain.h"

namespace ostrel::channel {
class Registry;
}  // namespace ostrel::channel
namespace ostrel::events {
class Bus;
}  // namespace ostrel::events

namespace ostrel::delivery::deliver {

// The id of the "Try again" button is this prefix and the run id.
inline constexpr std::string_view kRetryPrefix = "retry:";

class Deliverer {
 public:
  // `bus` may be null. `pick` chooses among the error texts.
  Deliverer(channel::Registry& registry, events::Bus* bus, log::Logger logger,
            errmsg::Picker pick = errmsg::RandomPick);

  // Sends the task's answer (Task::OutputText), or for `err` its error message,
  // to the message's reply address (ReplyAddress::AnswerTo, in its thread).
  // Succeeds once the adapter confirmed the send, or at once when there is
  // nothing to send (no task, no channel, no recipient, or on success no
  // answer); fails when the channel has no registered adapter or the send
  // failed.
  [[nodiscard]] Status Deliver(const Context& ctx, const gateway::domain::Task* task,
                               const std::optional<Error>& err) const;

 private:
  channel::Registry& registry_;
  events::Bus* bus_;
  const log::Logger log_;
  const errmsg::Picker pick_;
};

}  // namespace ostrel::delivery::deliver
