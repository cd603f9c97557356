#pragma once

// Builder is the PromptBuilder of the runners. It lays out, in order: one
// system message of the system prompt and the workspace context (each
// trimmed, joined by a blank line); a second system message with the memory
// context; as much of the history as fits the token budget; and the user's
// message, prefixed "User message:\n\n".
//
// When the history does not fit, the newest messages are kept and the
// oldest left out: walking back from the newest message, each is admitted
// while the estimate of the user text, the system and memory texts and the
// history admitted so far stays within the budget, and the first that does
// not fit ends the history there. A kept history never starts with a tool
// result whose call was left out.
//
// Stateless; safe from any thread.

#include "server/gateway/runner/runner.h"

namespace ostrel::gateway::runner::prompt {

inline constexpr std::string_view kUserPrefix = "User message:\n\n";

class Builder final : public PromptBuilder {
 public:
  // PromptBuilder. Fails only with the context's error, checked first and
  // before each history message.
  [[nodiscard]] Result<Messages> Build(const Context& ctx, const PromptBuildOptions& options) override;
};

}  // namespace ostrel::gateway::runner::prompt
