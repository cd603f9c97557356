#pragma once

// Who sent a task's message, and what the server lets them do. PersonaRunner
// wraps the runner the lane queue runs: before each run it resolves the
// message's sender to a persona context through the persona resolver and
// stores it in the run context, so every later stage of the run (the tool
// pipeline's persona gate, judge and redaction, the memory tools, the
// prompt) sees the sender's tier and capabilities. Web and cli messages
// resolve to the owner; channel messages by channel type, account, sender
// and chat.
//
// Scheduled runs carry their creator in the metadata ("persona_id",
// "persona_tier"): a creator with a stored persona is resolved again through
// that persona's identity, so a persona revoked since the task was scheduled
// loses its standing; a creator without one, or the owner, runs as the
// owner; any other tier without a persona the store can find runs as
// "unknown".
//
// Resolution fails closed: when the persona store fails, the run fails with
// the store's error and the inner runner is not called. Safe from any
// thread; the resolver, the store and the inner runner must outlive it.

#include <functional>
#include <string>
#include <string_view>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/gateway/domain/domain.h"
#include "server/gateway/queue/queue.h"
#include "server/persona/persona.h"
#include "server/persona/resolver.h"
#include "server/persona/store.h"

namespace ostrel::gateway::sender {

// The channel of scheduled runs.
inline constexpr std::string_view kChannelScheduler = "scheduler";

// The identity of a message's sender as the persona resolver takes it.
struct Identity {
  std::string channel_type;  // the channel's text before its first ":" ("telegram")
  std::string account_id;    // the channel itself: adapters are named by account ("telegram:main")
  std::string sender_id;     // metadata "origin_sender_id"
  std::string chat_id;       // metadata "origin_chat_id", else "chat_id"

  bool operator==(const Identity&) const = default;
};

Identity IdentityOf(const domain::UnifiedMessage& message);

// The persona context of `message`'s sender (see the header comment).
// `store` may be null: scheduled runs then resolve by tier alone. Fails with
// the persona store's error.
[[nodiscard]] Result<persona::Context> ResolveSender(const Context& ctx, persona::Resolver& resolver,
                                                     persona::Store* store,
                                                     const domain::UnifiedMessage& message,
                                                     std::string_view owner_sender_id);

class PersonaRunner final : public queue::TaskRunner {
 public:
  // The owner's sender id on one channel account (a bot's owner is known
  // per bot); empty when it has none.
  using OwnerLookup = std::function<std::string(const Context& ctx, std::string_view account_id)>;

  struct Options {
    // The sender that is the owner on any channel; empty: none.
    std::string owner_sender_id;
    // When set, asked for the owner of the message's account instead.
    OwnerLookup owner_of_account;
  };

  PersonaRunner(persona::Resolver& resolver, persona::Store* store, queue::TaskRunner& inner,
                Options options = {});

  // queue::TaskRunner. The inner runner's outcome with the sender's persona
  // in the run context, or "resolve sender persona: <store error>".
  [[nodiscard]] Status Run(const Context& ctx, domain::Task& task) override;

 private:
  persona::Resolver& resolver_;
  persona::Store* store_;
  queue::TaskRunner& inner_;
  const Options options_;
};

}  // namespace ostrel::gateway::sender
