#pragma once

// Notifier tells the owner about an approval request on the channel it came
// from: an HTML message with an Approve and a Deny button to the
// escalation's recipient (the owner's chat of the run's channel account),
// and, once the request is decided, an edit of that message into a summary
// of the decision without buttons. Notice failures never fail an
// escalation; the request stays visible through the API.
//
// Notify and NotifyResolution run on the thread of the run or request that
// raised or decided the escalation; the registry and its adapters are safe
// for concurrent use, and so is the Notifier.

#include <chrono>
#include <string>
#include <string_view>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/channel/channel.h"
#include "server/escalation/types.h"

namespace ostrel::channel {
class Registry;
}  // namespace ostrel::channel

namespace ostrel::escalation {

// The data of the two buttons: the prefix, then the escalation id.
inline constexpr std::string_view kApproveButtonPrefix = "esc:approve:";
inline constexpr std::string_view kDenyButtonPrefix = "esc:deny:";

// The longest approval text, in bytes: one Telegram message, so the buttons
// and the later edit concern the whole notice. An argument summary that
// would make it longer is cut to fit and ends in "...".
inline constexpr size_t kNoticeMaxBytes = 4096;
// The longest reason a notice shows, in code points; a longer one is cut and
// ends in "...".
inline constexpr size_t kNoticeReasonMax = 500;

// What the handler needs of a notifier.
class Notices {
 public:
  virtual ~Notices() = default;
  // Sends the approval request; the id of the sent message (empty when
  // nothing was sent or the channel gave none), or the send's error.
  [[nodiscard]] virtual Result<std::string> Notify(const Context& ctx, const Escalation& e) = 0;
  // Edits the request's message into the decision; failures are logged.
  virtual void NotifyResolution(const Context& ctx, const Escalation& e) = 0;
};

class Notifier final : public Notices {
 public:
  // `registry` and `clock` (for the remaining time) must outlive the
  // notifier. Records carry "component" "escalation-notifier".
  Notifier(channel::Registry& registry, const log::Logger& logger, const Clock& clock = RealClock())
      : registry_(registry), log_(logger.Component("escalation-notifier")), clock_(clock) {}

  // No recipient or channel: a warning, no message, no id, no error (the
  // request is decided in the UI). A channel the registry does not have (no
  // adapter running) fails "channel not found: <channel>": the owner was
  // not asked.
  Result<std::string> Notify(const Context& ctx, const Escalation& e) override;
  // Only for a request with channel, recipient and message id, on a channel
  // the registry has.
  void NotifyResolution(const Context& ctx, const Escalation& e) override;

 private:
  channel::Registry& registry_;
  const log::Logger log_;
  const Clock& clock_;
};

// The approval message: the approval text as HTML with the two buttons.
channel::OutboundMessage ApprovalMessage(const Escalation& e, TimePoint now);
// The request's text: risk, tool, the sender line for a non-owner persona,
// reason, confidence in percent, the arguments, and the time left until
// expires_at counted from `now`; at most kNoticeMaxBytes.
std::string ApprovalText(const Escalation& e, TimePoint now);
// The decision's text: mark and label of the status, the resolver, tool,
// reason and the time of the decision in the server's local zone.
std::string ResolutionText(const Escalation& e);

}  // namespace ostrel::escalation
