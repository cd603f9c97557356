#pragma once

// StubAdapter is a channel without a platform behind it: it makes its name
// known to the registry, so that anything looking the channel up finds an
// adapter that reports its tracker's health and accepts messages without
// effect. It never sends anything and never produces inbound messages.
// Capabilities: text and streaming, the given rich text format, messages up
// to 32768 bytes. The command-line and web channels are such stubs. Safe
// from any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/runtime/clock.h"
#include "server/channel/channel.h"
#include "server/channel/health.h"

namespace ostrel::channel {

class StubAdapter : public Channel {
 public:
  // `health` is the adapter's tracker (its creator marks it connected);
  // `clock` stamps receipts and must outlive the adapter.
  StubAdapter(std::string_view name, std::string_view rich_text_format, std::unique_ptr<HealthTracker> health,
              const Clock& clock);
  StubAdapter(const StubAdapter&) = delete;
  StubAdapter& operator=(const StubAdapter&) = delete;

  // Channel
  channel::Capabilities Capabilities() const override;
  HealthStatus Health() const override;
  std::string Name() const override { return name_; }
  // Sends nothing; a receipt naming this channel and `recipient`, stamped now.
  [[nodiscard]] Result<std::optional<DeliveryReceipt>> Send(const Context& ctx, std::string_view recipient,
                                                            const OutboundMessage& message) override;
  // Does nothing.
  [[nodiscard]] Status SendTyping(const Context& ctx, std::string_view recipient) override;
  // Never calls `handler`; waits until `ctx` ends and returns its error.
  [[nodiscard]] Status Start(const Context& ctx, EnvelopeHandler handler) override;
  // Does nothing.
  [[nodiscard]] Status Stop(const Context& ctx) override;

 private:
  const std::string name_;
  const std::string rich_text_format_;
  const std::unique_ptr<HealthTracker> health_;
  const Clock& clock_;
};

}  // namespace ostrel::channel
