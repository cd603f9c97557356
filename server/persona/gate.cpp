/*
 * Answers whether a sender may call a tool, first from the tier and tool policy the run already
 * holds, then by resolving the sender afresh. Check returns at the first rule that refuses, so the
 * order of the rules decides which reason is reported. Refusals by rule go through Deny, which
 * logs them and publishes an event. A lost standing is logged and returned directly, marked as
 * revoked.
 */
#include "server/persona/gate.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "lib/runtime/gotext.h"

namespace ostrel::persona {
namespace {

constexpr std::string_view kRevokedReason = "persona revoked or suspended";

// A list of tiers as "[owner operator]".
std::string BracketList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::ranges::find(list, item) != list.end();
}

}  // namespace

Gate::Gate(Resolver* resolver, events::Bus* bus, log::Logger logger)
    : resolver_(resolver), bus_(bus), log_(logger.Component("persona-gate")) {}

Gate NewGate(Resolver* resolver, events::Bus* bus, log::Logger logger) {
  return Gate(resolver, bus, std::move(logger));
}

// The tier picks the branch: audience senders are judged by grants and never by the tool's allowed
// tiers, the other tiers the other way round. Only a sender that passes its branch reaches the
// fresh resolution, so a refused call costs no lookup.
CheckResult Gate::Check(const ostrel::Context& ctx, const Context* sender,
                        std::string_view tool_name, std::string_view source,
                        const llm::tools::PlatformToolDef& def) const {
  if (sender == nullptr) return {.allowed = true};
  const Tier& tier = sender->tier;
  // Returns before the resolver is used, so an owner is never revoked mid-run here.
  if (tier == kTierOwner) return {.allowed = true};

  if (tier == kTierAudience) {
    if (source == kSourcePlugin) {
      return Deny(ctx, *sender, tool_name,
                  "plugin tool " + Quote(tool_name) + " is not available to audience");
    }
    if (!def.grantable_to_audience) {
      return Deny(ctx, *sender, tool_name,
                  "tool " + Quote(tool_name) + " is not grantable to audience");
    }
    const ToolPolicy& policy = sender->capabilities.tool_policy;
    // An empty allow list grants nothing to the audience.
    if (!Contains(policy.allow, tool_name)) {
      return Deny(
          ctx, *sender, tool_name,
          "tool " + Quote(tool_name) + " is not in the granted set for this audience context");
    }
    // Deny wins over allow: a tool named in both lists is refused.
    if (Contains(policy.deny, tool_name)) {
      return Deny(ctx, *sender, tool_name,
                  "tool " + Quote(tool_name) + " is denied for this audience context");
    }
  } else {
    std::vector<std::string> allowed = def.allowed_tiers;
    // The default is filled into the copy, so the refusal names the tiers actually applied, for
    // example "[owner operator]" for a tool that lists none.
    if (allowed.empty()) allowed = {std::string(kTierOwner), std::string(kTierOperator)};
    if (!Contains(allowed, tier.String())) {
      return Deny(ctx, *sender, tool_name,
                  "tool " + Quote(tool_name) + " requires tier " + BracketList(allowed) +
                      "; sender has tier " + tier.String());
    }
    // Of the tiers in this branch, only operators are held to their tool policy. Another tier
    // named in the tool's list passes without it.
    if (tier == kTierOperator && !sender->capabilities.tool_policy.Allows(tool_name)) {
      return Deny(ctx, *sender, tool_name,
                  "tool " + Quote(tool_name) + " is denied for this operator");
    }
  }

  // The lookup goes by the sender's channel identity, not by the persona ID, which only marks that
  // there is a standing to confirm.
  if (!sender->persona_id.empty() && resolver_ != nullptr) {
    Resolution fresh = resolver_->Resolve(ctx, sender->channel_type, sender->account_id,
                                          sender->sender_id, sender->chat_id);
    // The error is tested first, so the context is read only from a successful resolution. Levels
    // are compared, not names: an equal or higher level passes, a lower one revokes.
    if (!fresh.ok() || fresh.context.tier.TrustLevel() < tier.TrustLevel()) {
      log_.Warn("Persona no longer active; revoking mid-run",
                {{"persona_id", sender->persona_id},
                 {"tier", tier.String()},
                 {"error", fresh.error ? fresh.error->message() : std::string()}});
      return {.allowed = false, .reason = std::string(kRevokedReason), .revoked = true};
    }
  }
  return {.allowed = true};
}

// Builds the refusal and reports it on the way out. The reason is copied into the log record and
// the event and moved only in the last line; moving it earlier would empty the returned reason.
CheckResult Gate::Deny(const ostrel::Context& ctx, const Context& sender,
                       std::string_view tool_name, std::string reason) const {
  log_.Warn("Tool denied by persona gate", {{"persona_id", sender.persona_id},
                                            {"tier", sender.tier.String()},
                                            {"tool", tool_name},
                                            {"reason", reason}});
  if (bus_ != nullptr) {
    events::Event event;
    event.type = events::kPersonaToolDenied;
    // The payload owns its strings, because a subscriber may read the event after the caller's
    // tool name is gone.
    event.payload = events::PersonaToolDeniedPayload{
        .persona_id = sender.persona_id,
        .tier = sender.tier.String(),
        .tool_name = std::string(tool_name),
        .reason = reason,
    };
    bus_->Publish(ctx, std::move(event));
  }
  return {.allowed = false, .reason = std::move(reason)};
}

}  // namespace ostrel::persona
