/*
 * Assembles a prompt front to back while keeping a running token estimate. System and memory texts
 * go in whatever they cost. Only the history yields to the budget, so the user text is priced
 * before the history is chosen, though it is appended last.
 */
#include "server/gateway/runner/prompt/prompt.h"

#include <algorithm>

#include "lib/runtime/text.h"
#include "server/gateway/runner/tokens/tokens.h"

namespace ostrel::gateway::runner::prompt {
namespace {

}  // namespace

Result<Messages> Builder::Build(const Context& ctx, const PromptBuildOptions& options) {
  if (Status s = ctx.Check(); !s) return Fail(s.error());
  Messages out;

  const std::string_view system = TrimAsciiSpace(options.system_prompt);
  const std::string_view workspace = TrimAsciiSpace(options.workspace_context);
  std::string system_content(system);
  if (!workspace.empty()) {
    if (!system_content.empty()) system_content += "\n\n";
    system_content += workspace;
  }
  int cost = 0;
  if (!system_content.empty()) {
    cost += tokens::Estimate(system_content);
    out.push_back(Message{.role = std::string(kRoleSystem), .content = std::move(system_content)});
  }
  if (!options.memory_context.empty()) {
    cost += tokens::Estimate(options.memory_context);
    out.push_back(Message{.role = std::string(kRoleSystem), .content = options.memory_context});
  }

  // The prefix is priced with the message, so 4 tokens are reserved even when the message is
  // empty.
  const std::string user_text = std::string(kUserPrefix) + options.user_message;
  const int reserve = tokens::Estimate(user_text);

  // Newest first: the most recent turns matter most to the answer.
  const Messages& history = options.history;
  // Ends as the index of the oldest message kept; history.size() means none.
  size_t first_kept = history.size();
  while (first_kept > 0) {
    if (Status s = ctx.Check(); !s) return Fail(s.error());
    const int message_cost = tokens::Estimate(history[first_kept - 1].content);
    // A total equal to the budget still fits: with 4 reserved, 6 for the system text and a budget
    // of 20, messages of 1 and 9 tokens reach exactly 20 and stay.
    if (reserve + cost + message_cost > options.max_tokens) break;
    cost += message_cost;
    --first_kept;
  }
  // A tool result whose call fell off the front would be an orphan.
  while (first_kept < history.size() && history[first_kept].role == kRoleTool) ++first_kept;
  out.insert(out.end(), history.begin() + static_cast<std::ptrdiff_t>(first_kept), history.end());

  if (!options.user_message.empty()) {
    out.push_back(Message{.role = std::string(kRoleUser), .content = user_text});
  }
  return out;
}

}  // namespace ostrel::gateway::runner::prompt
