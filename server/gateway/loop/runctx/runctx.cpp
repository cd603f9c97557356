/*
 * Keeps the facts of a run in a chain of contexts: each writer wraps the context it is given in a
 * child holding one value, and the matching reader looks that value up with the same key. The
 * given context is not changed, so a caller must go on with the returned one. Most readers copy
 * the value out; the persona reader hands out a pointer instead.
 */
#include "server/gateway/loop/runctx/runctx.h"

#include <utility>

namespace ostrel::gateway::loop::runctx {
namespace {

// One key per fact; only this file can name them.
const ContextKey<std::string> kSessionIDKey;
// The text keys share one type, so they are told apart by the key object, not by the type of the
// value.
const ContextKey<std::string> kRunIDKey;
const ContextKey<std::string> kChannelNameKey;
const ContextKey<std::string> kRecipientIDKey;
const ContextKey<persona::Context> kPersonaContextKey;
const ContextKey<std::vector<ContextMessage>> kContextMessagesKey;
const ContextKey<bool> kEscalateToOwnerKey;
const ContextKey<bool> kEscalationApprovedKey;

// An absent fact and a stored empty text both come back as "", so callers cannot tell them apart.
std::string TextOf(const Context& ctx, const ContextKey<std::string>& key) {
  const std::string* v = ctx.Value(key);
  return v == nullptr ? std::string() : *v;
}

}  // namespace

Context WithSessionID(const Context& ctx, std::string session_id) {
  return WithValue(ctx, kSessionIDKey, std::move(session_id));
}
Context WithRunID(const Context& ctx, std::string run_id) {
  return WithValue(ctx, kRunIDKey, std::move(run_id));
}
Context WithChannelName(const Context& ctx, std::string channel) {
  return WithValue(ctx, kChannelNameKey, std::move(channel));
}
Context WithRecipientID(const Context& ctx, std::string recipient_id) {
  return WithValue(ctx, kRecipientIDKey, std::move(recipient_id));
}
Context WithPersonaContext(const Context& ctx, persona::Context persona) {
  return WithValue(ctx, kPersonaContextKey, std::move(persona));
}
Context WithContextMessages(const Context& ctx, std::vector<ContextMessage> messages) {
  return WithValue(ctx, kContextMessagesKey, std::move(messages));
}
// Only true is ever stored under the two flag keys, so a child made here cannot clear a flag set
// by its parent.
Context WithEscalateToOwner(const Context& ctx) { return WithValue(ctx, kEscalateToOwnerKey, true); }
Context AddEscalationApproved(const Context& ctx) {
  return WithValue(ctx, kEscalationApprovedKey, true);
}

std::string SessionIDFromContext(const Context& ctx) { return TextOf(ctx, kSessionIDKey); }
std::string RunIDFromContext(const Context& ctx) { return TextOf(ctx, kRunIDKey); }
std::string ChannelNameFromContext(const Context& ctx) { return TextOf(ctx, kChannelNameKey); }
std::string RecipientIDFromContext(const Context& ctx) { return TextOf(ctx, kRecipientIDKey); }

const persona::Context* PersonaContextFromContext(const Context& ctx) {
  return ctx.Value(kPersonaContextKey);
}

// Copies the whole list on each call; keep the result when it is needed more than once.
std::vector<ContextMessage> ConversationContextFromContext(const Context& ctx) {
  const std::vector<ContextMessage>* v = ctx.Value(kContextMessagesKey);
  return v == nullptr ? std::vector<ContextMessage>() : *v;
}

bool IsEscalateToOwner(const Context& ctx) {
  const bool* v = ctx.Value(kEscalateToOwnerKey);
  return v != nullptr && *v;
}
bool IsEscalationApproved(const Context& ctx) {
  const bool* v = ctx.Value(kEscalationApprovedKey);
  return v != nullptr && *v;
}

// With no deadline left, a caller that needs a time limit must put one on the result.
Context Detached(const Context& ctx) { return WithoutCancel(ctx); }

}  // namespace ostrel::gateway::loop::runctx
