#include "server/channel/inbound.h"

#include <string>

#include "server/db/outage.h"

namespace ostrel::channel {

void SettleAnswered(InboundLog* inbound, const Context& ctx, std::string_view channel, std::string_view update_id,
                    std::chrono::nanoseconds timeout, const log::Logger& logger, const db::OutageWait& outage) {
  if (inbound == nullptr || update_id.empty()) return;
  // The answer has gone: an update left unanswered now would be answered a
  // second time by the next start, so the mark waits out a short outage.
  // Each attempt has a bound of its own; the pauses end with `ctx`.
  Status st = db::RetryWhileUnreachable(ctx, outage, [&] {
    auto [settle_ctx, cancel] = WithTimeout(WithoutCancel(ctx), timeout);
    return inbound->Settle(settle_ctx, channel, update_id);
  });
  if (!st) {
    logger.Warn("Failed to mark the update answered",
                {{"channel", std::string(channel)}, {"update_id", std::string(update_id)}, {"error", st.error()}});
  }
}

void ReleaseUnanswered(InboundLog* inbound, std::string_view channel, const std::vector<std::string>& update_ids,
                       std::chrono::nanoseconds timeout, const log::Logger& logger) {
  if (inbound == nullptr || update_ids.empty()) return;
  // The adapter is stopping: its context has ended, the bound is our own.
  auto [release_ctx, cancel] = WithTimeout(Context::Background(), timeout);
  for (const std::string& id : update_ids) {
    if (id.empty()) continue;
    if (Status st = inbound->Release(release_ctx, channel, id); !st) {
      logger.Warn("Failed to give up an unanswered update; the next start answers it",
                  {{"channel", std::string(channel)}, {"update_id", id}, {"error", st.error()}});
    }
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
