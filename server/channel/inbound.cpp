#include "server/channel/inbound.h"

#include <string>

namespace ostrel::channel {

void SettleAnswered(InboundLog* inbound, const Context& ctx, std::string_view channel, std::string_view update_id,
                    std::chrono::nanoseconds timeout, const log::Logger& logger) {
  if (inbound == nullptr || update_id.empty()) return;
  auto [settle_ctx, cancel] = WithTimeout(WithoutCancel(ctx), timeout);
  if (Status st = inbound->Settle(settle_ctx, channel, update_id); !st) {
    logger.Warn("Failed to mark the update answered",
                {{"channel", std::string(channel)}, {"update_id", std::string(update_id)}, {"error", st.error()}});
  }
}

}  // namespace ostrel::channel
