#include "server/channel/stub.h"

#include <utility>

namespace ostrel::channel {

StubAdapter::StubAdapter(std::string_view name, std::string_view rich_text_format,
                         std::unique_ptr<HealthTracker> health, const Clock& clock)
    : name_(name), rich_text_format_(rich_text_format), health_(std::move(health)), clock_(clock) {}

channel::Capabilities StubAdapter::Capabilities() const {
  channel::Capabilities caps;
  caps.text = true;
  caps.streaming = true;
  caps.rich_text_format = rich_text_format_;
  caps.max_message_len = 32768;
  return caps;
}

HealthStatus StubAdapter::Health() const { return health_->Status(); }

Result<std::optional<DeliveryReceipt>> StubAdapter::Send(const Context& /*ctx*/, std::string_view recipient,
                                                         const OutboundMessage& /*message*/) {
  DeliveryReceipt receipt;
  receipt.timestamp = clock_.Now();
  receipt.channel = name_;
  receipt.recipient = std::string(recipient);
  return std::optional<DeliveryReceipt>(std::move(receipt));
}

Status StubAdapter::SendTyping(const Context& /*ctx*/, std::string_view /*recipient*/) { return OkStatus(); }

Status StubAdapter::Start(const Context& ctx, EnvelopeHandler /*handler*/) {
  ctx.Wait();
  return Fail(ctx.Err().value_or(Error(kErrCanceled)));
}

Status StubAdapter::Stop(const Context& /*ctx*/) { return OkStatus(); }

}  // namespace ostrel::channel
