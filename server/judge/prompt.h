#pragma once

// The texts the safety judge sends to its model and the parser of the
// model's reply. The system prompt fixes the judge's role, its criteria and
// the one-line JSON answer. The user prompt lays out one tool call with its
// context as labelled lines; every inserted value is written as a JSON string
// literal, so that no tool argument or conversation text can add a line of
// its own to the prompt's structure. The parser accepts the answer even when
// the model wraps it in other text, and refuses anything that is not one of
// the three decisions. Pure functions; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/error.h"
#include "server/judge/verdict.h"

namespace ostrel::judge {

// The judge's system prompt (no final line break).
std::string_view SystemPrompt();

// The user prompt for one call, in this order: "TOOL: ", "DESCRIPTION: "
// (when not empty), "RISK LEVEL: ", "ARGUMENTS: ", "SESSION: ", "AGENT: "
// (each when not empty), each followed by its value as a JSON string and a
// line break; then, when there is context, a blank line, "CONVERSATION
// CONTEXT (most recent first):" and one `[role]: content` line per message,
// newest first; then, when there are prior decisions, a blank line, "PRIOR
// DECISIONS IN THIS SESSION:" and one `- tool: decision (reason)` line each
// in list order, every value again a JSON string; last a blank line and
// "Review this tool call and respond with your decision JSON:" without a line
// break. Nothing is shortened: limits are the callers'.
std::string BuildUserPrompt(std::string_view session_id, std::string_view tool_name,
                            std::string_view tool_description, std::string_view risk_level,
                            std::string_view args_redacted, std::string_view requested_by,
                            const std::vector<DecisionSummary>& prior_decisions,
                            const std::vector<ContextMessage>& context);

// The verdict in the model's reply: white space trimmed; when the text has a
// "{" followed later by a "}", only the part from the first "{" to the last
// "}"; decoded as a JSON object with the keys "decision", "reason" and
// "confidence" (matched regardless of letter case; others ignored; the
// confidence must be a number). Errors: "failed to parse judge response:
// <decoder message>"; "unknown decision: %q" for a decision that, in lower
// case, is not "approve", "deny" or "escalate". The result has the lower-case
// decision, the reason as written and the confidence clamped to [0, 1]; its
// other fields are empty.
[[nodiscard]] Result<Verdict> ParseVerdict(std::string_view reply);

}  // namespace ostrel::judge
