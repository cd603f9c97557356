/*
 * Gives a notification that failed on one channel another chance by queueing a new outbox row for
 * a different one. Escalate first inspects the entry's key so that escalations do not chain, then
 * asks FindAlternateChannel for a destination, inserts the row and, once that has succeeded,
 * publishes an event. The choice combines the user's default list with live presence; an empty
 * name means that nothing fits, which Escalate reports as false.
 */
#include "server/delivery/escalate/escalator.h"

#include <utility>
#include <vector>

#include "server/events/bus.h"

namespace ostrel::delivery::escalate {
namespace {

// Written into new keys and searched for in incoming ones. Rows already queued carry this text, so
// after a change they would no longer be recognised as escalated.
constexpr std::string_view kEscalationMark = ":escalation:";

}  // namespace

DeliveryEscalator::DeliveryEscalator(preferences::Store& prefs, presence::Tracker& tracker, outbox::Writer& outbox,
                                     events::Bus* bus, log::Logger logger)
    : prefs_(prefs), tracker_(tracker), outbox_(outbox), bus_(bus), log_(logger.Component("delivery-escalator")) {}

std::string DeliveryEscalator::FindAlternateChannel(const Context& ctx, std::string_view failed) {
  auto reachable = [&](const std::string& name) { return presence::IsReachable(tracker_.Get(name).state); };
  auto [prefs, err] = prefs_.Get(ctx);
  if (!err && !prefs.default_channels.empty()) {
    const std::vector<std::string>& list = prefs.default_channels;
    // Turns true at the failed name, so this pass considers later entries alone: with A, B, C and
    // a failure on B it tries C. If the failed channel is not in the list, the next loop does all
    // the work.
    bool after = false;
    for (const std::string& name : list) {
      if (name == failed) {
        after = true;
        continue;
      }
      if (after && reachable(name)) return name;
    }
    for (const std::string& name : list) {
      if (name != failed && reachable(name)) return name;
    }
  }
  // The order of ActiveChannels decides here: its first entry other than the failed channel wins.
  for (const presence::ChannelPresence& p : tracker_.ActiveChannels()) {
    if (p.channel_name != failed) return p.channel_name;
  }
  return {};
}

bool DeliveryEscalator::Escalate(const Context& ctx, const OutboxEntry& entry, std::string_view failed_channel,
                                 std::string_view reason) {
  (void)reason;
  if (entry.idempotency_key.find(kEscalationMark) != std::string::npos) {
    log_.Debug("skipping escalation for already-escalated entry", {{"id", entry.id}});
    return false;
  }
  const std::string alt = FindAlternateChannel(ctx, failed_channel);
  if (alt.empty()) {
    log_.Debug("no alternate channel for escalation", {{"id", entry.id}, {"failed_channel", std::string(failed_channel)}});
    return false;
  }
  // The key is built from the old key and the channel, so repeating the escalation of K to C
  // yields K:escalation:C again, which the outbox refuses as a duplicate.
  OutboundDelivery d{.id = NewID(),
                     .idempotency_key = entry.idempotency_key + std::string(kEscalationMark) + alt,
                     .category = entry.category,
                     .urgency = entry.urgency,
                     .body = entry.body,
                     .target_channel = alt,
                     .session_id = entry.session_id,
                     .run_id = entry.run_id,
                     .escalation_id = entry.id};
  if (Status st = outbox_.Insert(ctx, d); !st) {
    log_.Warn("failed to create escalation delivery", {{"id", entry.id}, {"alt_channel", alt}, {"error", st.error()}});
    return false;
  }
  log_.Info("delivery escalated to alternate channel",
            {{"original_id", entry.id}, {"escalation_id", d.id}, {"from", std::string(failed_channel)}, {"to", alt}});
  // Comes after the insert, so a subscriber can already find the row. The payload's escalation_id
  // is the new row's id, whereas the row's own escalation_id points back to the failed entry.
  if (bus_ != nullptr) {
    bus_->Publish(ctx, events::Event{.type = events::kDeliveryEscalated,
                                     .session_id = entry.session_id,
                                     .run_id = entry.run_id,
                                     .payload = events::DeliveryEscalatedPayload{.delivery_id = entry.id,
                                                                                 .from_channel = std::string(failed_channel),
                                                                                 .to_channel = alt,
                                                                                 .escalation_id = d.id}});
  }
  return true;
}

}  // namespace ostrel::delivery::escalate
