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

std::vector<InboundUpdate> TakeOverUnanswered(InboundLog* inbound, const Context& ctx, std::string_view channel,
                                              std::chrono::nanoseconds timeout, const log::Logger& logger,
                                              std::string_view what) {
  if (inbound == nullptr) return {};
  auto [take_ctx, cancel] = WithTimeout(ctx, timeout);
  Result<std::vector<InboundUpdate>> taken = inbound->TakeOver(take_ctx, channel);
  if (!taken) {
    logger.Warn("Failed to take over unanswered " + std::string(what), {{"error", taken.error()}});
    return {};
  }
  if (!taken->empty()) {
    logger.Info("Answering " + std::string(what) + " left unanswered by a stopped server", {{"count", taken->size()}});
  }
  return std::move(*taken);
}

}  // namespace ostrel::channel
