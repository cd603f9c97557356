/*
 * Takes a notification through fixed stages: fill in missing fields, load preferences, hold for
 * quiet hours, check the rate limit, resolve targets, write to the outbox. A hold returns before
 * targets are resolved, so a held row carries no target beyond one the caller set. Events are
 * published only after the insert succeeded, and an insert error goes back to the caller as it is.
 * Failed preferences or an empty target list do not stop a notification; it goes on with defaults
 * or without a target.
 */
#include "server/delivery/router/router.h"

#include <algorithm>
#include <utility>

#include "server/events/bus.h"

namespace ostrel::delivery::router {
namespace {

// Each listed channel that is reachable, in list order; when none is, the
// first listed channel alone.
std::vector<ChannelTarget> FilterReachable(const std::vector<std::string>& channels,
                                           const presence::Tracker& tracker) {
  std::vector<ChannelTarget> out;
  for (const std::string& name : channels) {
    if (presence::IsReachable(tracker.Get(name).state)) out.push_back(ChannelTarget{.channel_name = name});
  }
  // With every channel offline the notification still gets a destination. An empty first name
  // gives none, even when later names are set.
  if (out.empty() && !channels.empty() && !channels.front().empty()) {
    out.push_back(ChannelTarget{.channel_name = channels.front()});
  }
  return out;
}

// An enabled override replaces the default list instead of adding to it: if all its channels are
// offline, its own first channel is taken, not a default one. A disabled or empty override is
// ignored.
std::vector<ChannelTarget> DefaultTargets(const std::string& category, const preferences::UserPreferences& prefs,
                                          const presence::Tracker& tracker) {
  if (auto it = prefs.category_overrides.find(category);
      it != prefs.category_overrides.end() && it->second.enabled && !it->second.channels.empty()) {
    return FilterReachable(it->second.channels, tracker);
  }
  return FilterReachable(prefs.default_channels, tracker);
}

std::vector<ChannelTarget> ConnectedChannelFallback(const presence::Tracker& tracker, const log::Logger& logger) {
  std::vector<presence::ChannelPresence> active = tracker.ActiveChannels();
  // The first channel listed is taken, so the choice rests on the order in which the tracker
  // returns them.
  if (active.empty()) return {};
  logger.Info("using connected channel fallback for delivery", {{"channel", active.front().channel_name}});
  return {ChannelTarget{.channel_name = active.front().channel_name}};
}

}  // namespace

// The rules are tried in order and the first that applies decides: explicit target, all-channel
// category, origin, defaults, any connected channel. The result can be empty, and callers must
// handle that.
std::vector<ChannelTarget> ResolveTargets(const OutboundDelivery& d, const CategorySpec& spec,
                                          const preferences::UserPreferences& prefs,
                                          const presence::Tracker& tracker, const log::Logger& logger) {
  if (!d.target_channel.empty()) {
    ChannelTarget t{.channel_name = d.target_channel};
    if (d.origin) t.recipient_id = d.origin->recipient_id;
    return {t};
  }
  if (spec.all_channels) {
    std::vector<ChannelTarget> out;
    for (const presence::ChannelPresence& p : tracker.ActiveChannels()) {
      out.push_back(ChannelTarget{.channel_name = p.channel_name});
    }
    if (!out.empty()) return out;
    // The connected-channel fallback would add nothing here, since it reads the same list of
    // active channels that was just empty.
    return DefaultTargets(d.category, prefs, tracker);
  }
  if (spec.uses_origin && d.origin && !d.origin->channel_name.empty()) {
    const ChannelTarget origin{.channel_name = d.origin->channel_name,
                               .recipient_id = d.origin->recipient_id,
                               .thread_id = d.origin->thread_id};
    if (presence::IsReachable(tracker.Get(origin.channel_name).state)) {
      // The origin goes first, and so its copy is the one that keeps the caller's idempotency key
      // in Submit.
      std::vector<ChannelTarget> out{origin};
      if (prefs.origin_channel_policy == preferences::kOriginPlusDefault) {
        for (ChannelTarget& t : DefaultTargets(d.category, prefs, tracker)) {
          // Compares by channel name, so an origin that is also a default channel does not get a
          // second copy.
          const bool seen = std::any_of(out.begin(), out.end(), [&](const ChannelTarget& have) {
            return have.channel_name == t.channel_name;
          });
          if (!seen) out.push_back(std::move(t));
        }
      }
      return out;
    }
    // Either the category or the user's policy is enough to leave an offline origin. If there are
    // no defaults the result is empty, as this path does not go on to the connected-channel
    // fallback.
    if (spec.fallback_to_default || prefs.origin_channel_policy == preferences::kOriginWithFallback) {
      return DefaultTargets(d.category, prefs, tracker);
    }
    return {origin};
  }
  std::vector<ChannelTarget> defaults = DefaultTargets(d.category, prefs, tracker);
  if (!defaults.empty()) return defaults;
  return ConnectedChannelFallback(tracker, logger);
}

// log_ is built from deps_, not from the moved-from parameter; this works because deps_ is
// declared before log_ in the class.
Router::Router(Deps deps) : deps_(std::move(deps)), log_(deps_.logger.Component("delivery-router")) {}

Status Router::Submit(const Context& ctx, OutboundDelivery d) {
  if (d.id.empty()) d.id = NewID();
  // Needs the id to be filled already, since the key falls back to it.
  if (d.idempotency_key.empty()) d.idempotency_key = d.id;
  std::optional<CategorySpec> spec = LookupCategory(d.category);
  if (!spec) {
    log_.Warn("unknown message category; using response defaults", {{"category", d.category}});
    // Only the rules are replaced. d.category keeps the unknown name, which is what the limiter,
    // the overrides and the outbox then see.
    spec = LookupCategory(kCategoryResponse);
  }
  // Has to come before the quiet-hours test, which lets critical urgency through.
  if (d.urgency.empty()) d.urgency = spec->default_urgency;

  auto [prefs, prefs_err] = deps_.preferences->Get(ctx);
  if (prefs_err) {
    log_.Warn("failed to load preferences; using defaults", {{"error", *prefs_err}});
    prefs = preferences::DefaultPreferences();
  }

  // Comes before the rate limit, so a notification held for the night is not checked against the
  // limits now.
  if (spec->quiet_hours_held && d.urgency != kUrgencyCritical &&
      preferences::IsQuietHoursActive(prefs.quiet_hours, prefs.timezone, deps_.clock->Now())) {
    return HoldForQuietHours(ctx, std::move(d), prefs);
  }

  if (ratelimit::RateLimitResult rate = deps_.limiter->Check(d.category); !rate.allowed) {
    // Only batchable categories wait for the digest; for the others the limit leads to a warning
    // and delivery goes on.
    if (spec->batchable) return HoldForDigest(ctx, d);
    log_.Warn("rate limit exceeded for non-batchable message; delivering anyway",
              {{"category", d.category}, {"reason", rate.reason}});
  }

  std::vector<ChannelTarget> targets = ResolveTargets(d, *spec, prefs, *deps_.tracker, log_);
  if (targets.empty()) {
    log_.Error("no target channels resolved; writing to outbox for best-effort delivery",
               {{"delivery_id", d.id}, {"category", d.category}});
    return Enqueue(ctx, d);
  }
  if (targets.size() == 1) {
    const ChannelTarget& t = targets.front();
    // An origin set by the caller stays even when the target is another channel: target "tg:c" can
    // go with origin "tg:a".
    d.target_channel = t.channel_name;
    if (!d.origin && !t.recipient_id.empty()) {
      d.origin = OriginChannel{.channel_name = t.channel_name, .recipient_id = t.recipient_id, .thread_id = t.thread_id};
    }
    return Enqueue(ctx, d);
  }
  // The copies go in together: with only some of them queued the caller
  // would fall back to sending the notification directly, and the channels
  // whose copy was queued would get it twice.
  const std::string key = d.idempotency_key;
  std::vector<OutboundDelivery> copies;
  for (size_t i = 0; i < targets.size(); ++i) {
    const ChannelTarget& t = targets[i];
    OutboundDelivery copy = d;
    // Every copy gets a new id, the first one too, so the id filled in above appears in no row of
    // a fan-out.
    copy.id = NewID();
    copy.target_channel = t.channel_name;
    // Keys differ within the fan-out but follow from the caller's key and the targets: K, K:tg:b,
    // K:tg:c. The same targets in the same order give the same keys again.
    copy.idempotency_key = i == 0 ? key : key + ":" + t.channel_name;
    if (!d.origin) {
      if (!t.recipient_id.empty()) {
        copy.origin =
            OriginChannel{.channel_name = t.channel_name, .recipient_id = t.recipient_id, .thread_id = t.thread_id};
      } else {
        copy.origin.reset();
      }
    }
    copies.push_back(std::move(copy));
  }
  if (Status st = deps_.outbox->InsertAll(ctx, copies); !st) return st;
  // Runs after all copies are stored, with one event per copy under that copy's own id.
  for (const OutboundDelivery& copy : copies) {
    Publish(ctx, copy, events::kDeliveryQueued,
            events::DeliveryQueuedPayload{.delivery_id = copy.id, .category = copy.category, .urgency = copy.urgency});
  }
  return OkStatus();
}

// Returns nothing, so once a row is stored the event has no say in the Status that Submit returns.
void Router::Publish(const Context& ctx, const OutboundDelivery& d, events::EventType type,
                     events::Payload payload) {
  if (deps_.bus == nullptr) return;
  deps_.bus->Publish(ctx, events::Event{.type = type,
                                        .timestamp = deps_.clock->Now(),
                                        .session_id = d.session_id,
                                        .run_id = d.run_id,
                                        .payload = std::move(payload)});
}

// Stores the end of the quiet hours, worked out in the user's timezone, as the row's release time.
// No target is chosen here; the presence and preferences at release can then decide it.
Status Router::HoldForQuietHours(const Context& ctx, OutboundDelivery d, const preferences::UserPreferences& prefs) {
  const TimePoint until = preferences::QuietHoursEnd(prefs.quiet_hours, prefs.timezone, deps_.clock->Now());
  if (Status st = deps_.outbox->InsertHeldQuietHours(ctx, until, d); !st) return st;
  Publish(ctx, d, events::kDeliveryHeld,
          events::DeliveryHeldPayload{.delivery_id = d.id, .reason = "quiet_hours", .category = d.category});
  return OkStatus();
}

// Unlike the quiet-hours hold, this passes no release time to the outbox.
Status Router::HoldForDigest(const Context& ctx, const OutboundDelivery& d) {
  if (Status st = deps_.outbox->InsertHeldForDigest(ctx, d); !st) return st;
  Publish(ctx, d, events::kDeliveryHeld,
          events::DeliveryHeldPayload{.delivery_id = d.id, .reason = "rate_limit", .category = d.category});
  return OkStatus();
}

// Serves the single-target and no-target paths; a fan-out goes through InsertAll instead.
// Inserting first means that no event is sent for a row that was refused.
Status Router::Enqueue(const Context& ctx, const OutboundDelivery& d) {
  if (Status st = deps_.outbox->Insert(ctx, d); !st) return st;
  Publish(ctx, d, events::kDeliveryQueued,
          events::DeliveryQueuedPayload{.delivery_id = d.id, .category = d.category, .urgency = d.urgency});
  return OkStatus();
}

}  // namespace ostrel::delivery::router
