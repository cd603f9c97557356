#pragma once

// The session-key policy: which conversation a message belongs to. An
// explicit key is kept (cleaned); otherwise the key is derived from the
// agent, the channel and the chat or peer, as
// "agent:<agent>:<channel or web>:<chat, else peer, else default>", so every
// chat of every channel is a conversation of its own. Keys are cleaned of
// surrounding white space, control characters U+0001..U+001F and ":".
//
// Resolver implementations are safe from any thread; Policy is immutable.

#include <string>
#include <string_view>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/gateway/domain/domain.h"

namespace ostrel::gateway::session {

// The agent ID the composition root gives its policy.
inline constexpr std::string_view kDefaultAgentID = "default";

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The session key of a message with the explicit key `explicit_key` (may
  // be empty), arriving on `channel` from `peer` in `chat`.
  [[nodiscard]] virtual Result<domain::SessionKey> Resolve(const Context& ctx,
                                                           std::string_view explicit_key,
                                                           std::string_view channel,
                                                           std::string_view peer,
                                                           std::string_view chat) = 0;
};

class Policy final : public Resolver {
 public:
  explicit Policy(std::string agent_id = std::string(kDefaultAgentID)) : agent_id_(std::move(agent_id)) {}

  // Resolver. Never fails. A non-empty explicit key is only cleaned, even when
  // nothing is left of it. Otherwise "agent:" + the agent ID (as configured,
  // not cleaned) + ":" + the cleaned channel or "web" + ":" + the cleaned
  // chat, else the cleaned peer, else "default".
  [[nodiscard]] Result<domain::SessionKey> Resolve(const Context& ctx, std::string_view explicit_key,
                                                   std::string_view channel, std::string_view peer,
                                                   std::string_view chat) override;

  const std::string& agent_id() const { return agent_id_; }

 private:
  std::string agent_id_;
};

// `key` with leading and trailing Unicode white space trimmed, then every
// character U+0001..U+001F and every ":" removed; U+0000 and U+007F stay.
// Each invalid UTF-8 byte becomes U+FFFD.
std::string SanitizeKey(std::string_view key);

}  // namespace ostrel::gateway::session
