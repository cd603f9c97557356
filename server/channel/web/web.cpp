/*
 * Answers the channel calls without contacting anything: Send makes up a receipt from the clock
 * and the recipient, SendTyping and Stop succeed at once, and Health passes on the tracker's
 * status.
 */
#include "server/channel/web/web.h"

#include <utility>

namespace ostrel::channel::web {

Adapter::Adapter(std::unique_ptr<HealthTracker> health, const Clock& clock)
    : health_(std::move(health)), clock_(clock) {}

channel::Capabilities Adapter::Capabilities() const {
  channel::Capabilities caps;
  caps.text = true;
  caps.streaming = true;
  caps.rich_text_format = "";
  caps.max_message_len = 32768;
  return caps;
}

HealthStatus Adapter::Health() const { return health_->Status(); }

// The message is ignored, so a receipt shows that the call was made, not that anyone received the
// text.
Result<std::optional<DeliveryReceipt>> Adapter::Send(const Context& /*ctx*/, std::string_view recipient,
                                                     const OutboundMessage& /*message*/) {
  DeliveryReceipt receipt;
  receipt.timestamp = clock_.Now();
  receipt.channel = std::string(kName);
  receipt.recipient = std::string(recipient);
  return std::optional<DeliveryReceipt>(std::move(receipt));
}

Status Adapter::SendTyping(const Context& /*ctx*/, std::string_view /*recipient*/) { return OkStatus(); }

Status Adapter::Start(const Context& ctx, EnvelopeHandler /*handler*/) {
  // Blocks the calling thread until the context ends, then reports the context's error, or
  // cancellation if it has none.
  ctx.Wait();
  return Fail(ctx.Err().value_or(Error(kErrCanceled)));
}

Status Adapter::Stop(const Context& /*ctx*/) { return OkStatus(); }

}  // namespace ostrel::channel::web
