/*
 * Turns the sender of a task's message into a persona context and hands it to the inner runner
 * inside the run context. PersonaRunner::Run first settles which sender ID counts as the owner,
 * then calls ResolveSender, which sends scheduler messages through their creator's metadata and
 * others through the identity read from the message. A failed resolution returns before the inner
 * runner is called.
 */
#include "server/gateway/sender/sender.h"

#include <utility>

#include "server/gateway/loop/runctx/runctx.h"

namespace ostrel::gateway::sender {
namespace {

std::string ChannelTypeOf(std::string_view channel) {
  size_t colon = channel.find(':');
  // A leading colon would give an empty type, so ":x" stays whole, as does "web"; "telegram:main"
  // gives "telegram".
  if (colon == std::string_view::npos || colon == 0) return std::string(channel);
  return std::string(channel.substr(0, colon));
}

Result<persona::Context> ResolveScheduled(const Context& ctx, persona::Resolver& resolver,
                                          persona::Store* store, const domain::UnifiedMessage& message,
                                          std::string_view owner_sender_id) {
  const std::string persona_id = message.Meta("persona_id");
  const std::string tier = message.Meta("persona_tier");
  const std::string channel(kChannelScheduler);
  if (!persona_id.empty() && store != nullptr) {
    Result<persona::Persona> p = store->GetPersona(ctx, persona_id);
    if (p) {
      // Through the persona's own identity: its current status decides.
      persona::Resolution r =
          resolver.Resolve(ctx, p->channel_type, p->account_id, p->sender_id, "", owner_sender_id);
      if (!r.ok()) return Fail(*r.error);
      return r.context;
    }
    // Only a missing persona falls through to the tier rules below. Another store error ends the
    // resolution, so an outage is not mistaken for a deleted persona.
    if (!Is(p.error(), persona::kErrNotFound)) return Fail(p.error());
  }
  // Owner standing needs an empty persona ID as well as an empty or owner tier. Metadata with tier
  // "owner" and an ID that is not found, or with no store to ask, ends as unknown.
  if (persona_id.empty() && (tier.empty() || tier == persona::kTierOwner)) {
    return persona::OwnerContext(channel, "", "", "");
  }
  // A tier the store cannot vouch for (an audience policy's ID, a deleted
  // persona) gets nothing it was not given.
  return persona::UnknownContext(channel, "", "", "");
}

}  // namespace

Identity IdentityOf(const domain::UnifiedMessage& message) {
  domain::ReplyAddress reply = message.Reply();
  Identity id{.channel_type = ChannelTypeOf(message.channel),
              .account_id = message.channel,
              .sender_id = std::move(reply.sender_id),
              .chat_id = std::move(reply.chat_id)};
  if (id.chat_id.empty()) id.chat_id = message.Meta("chat_id");
  return id;
}

Result<persona::Context> ResolveSender(const Context& ctx, persona::Resolver& resolver, persona::Store* store,
                                       const domain::UnifiedMessage& message, std::string_view owner_sender_id) {
  if (message.channel == kChannelScheduler) {
    return ResolveScheduled(ctx, resolver, store, message, owner_sender_id);
  }
  const Identity id = IdentityOf(message);
  persona::Resolution r =
      resolver.Resolve(ctx, id.channel_type, id.account_id, id.sender_id, id.chat_id, owner_sender_id);
  if (!r.ok()) return Fail(*r.error);
  return std::move(r.context);
}

PersonaRunner::PersonaRunner(persona::Resolver& resolver, persona::Store* store, queue::TaskRunner& inner,
                             Options options)
    : resolver_(resolver), store_(store), inner_(inner), options_(std::move(options)) {}

Status PersonaRunner::Run(const Context& ctx, domain::Task& task) {
  // When the lookup is set it replaces the configured owner altogether: an empty answer means no
  // owner for this account, and owner_sender_id is not tried.
  const std::string owner = options_.owner_of_account
                                ? options_.owner_of_account(ctx, IdentityOf(task.message).account_id)
                                : options_.owner_sender_id;
  Result<persona::Context> sender = ResolveSender(ctx, resolver_, store_, task.message, owner);
  if (!sender) return Fail(Wrap(sender.error(), "resolve sender persona"));
  return inner_.Run(loop::runctx::WithPersonaContext(ctx, std::move(*sender)), task);
}

}  // namespace ostrel::gateway::sender
