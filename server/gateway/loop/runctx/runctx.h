#pragma once

// The per-run facts a run of the gateway carries through the context every
// call of the run receives: the session and run it belongs to, the channel
// and recipient for approval requests, the recent conversation for the judge,
// the resolved persona of its sender, and the two flags of the escalation
// flow. Each fact has a private key, so no other component can collide with
// it; a reader gets the empty value (empty text, false, none) when the fact
// was never stored.
//
// Pure functions over immutable contexts; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/context.h"
#include "server/persona/persona.h"

namespace ostrel::gateway::loop::runctx {

// The session key a run stores when it has none.
inline constexpr std::string_view kDefaultSessionID = "default";

// One message of the recent conversation shown to the judge.
struct ContextMessage {
  std::string role;
  std::string content;

  bool operator==(const ContextMessage&) const = default;
};

// Each With* returns a child of `ctx` carrying the value; cancellation and
// deadline stay the parent's.
Context WithSessionID(const Context& ctx, std::string session_id);
Context WithRunID(const Context& ctx, std::string run_id);
Context WithChannelName(const Context& ctx, std::string channel);
Context WithRecipientID(const Context& ctx, std::string recipient_id);
// Stores a copy of `persona`, the resolved sender of the run.
Context WithPersonaContext(const Context& ctx, persona::Context persona);
Context WithContextMessages(const Context& ctx, std::vector<ContextMessage> messages);
// Marks the run's calls as to be escalated to the owner.
Context WithEscalateToOwner(const Context& ctx);
// Marks a call as approved by the user (the judge then skips it).
Context AddEscalationApproved(const Context& ctx);

std::string SessionIDFromContext(const Context& ctx);
std::string RunIDFromContext(const Context& ctx);
std::string ChannelNameFromContext(const Context& ctx);
std::string RecipientIDFromContext(const Context& ctx);
// The sender's persona, or nullptr for a run without one. The pointer stays
// valid as long as any copy of `ctx`.
const persona::Context* PersonaContextFromContext(const Context& ctx);
std::vector<ContextMessage> ConversationContextFromContext(const Context& ctx);
bool IsEscalateToOwner(const Context& ctx);
bool IsEscalationApproved(const Context& ctx);

// A context that answers every value lookup from `ctx` but has no deadline,
// is never cancelled and never reports an error: approval waits and the
// re-run of an approved call use it so the run's own end does not cut them
// short.
Context Detached(const Context& ctx);

}  // namespace ostrel::gateway::loop::runctx
