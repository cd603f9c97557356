/*
 * Holds the parts of the coding agent's memory hooks that do not depend on the agent's types; the
 * hook templates call into them. Before a run, RecallMessage turns a prompt into one message of
 * recalled memories or into nothing. After it, MayExtract decides whether a transcript hook is
 * made at all, and Start passes the turn on to the background tasks.
 */
#include "server/memory/tools/coder_hooks.h"

#include "server/memory/tools/tools.h"

namespace ostrel::memory::tools {

std::optional<llm::Message> RecallMessage(Retriever& retriever, const Context& ctx, std::string_view prompt,
                                          const log::Logger& logger) {
  // Checked before the search, so a persona without read access causes no retrieval and no access
  // counts.
  if (prompt.empty() || !MayReadMemory(ctx)) return std::nullopt;
  Result<std::vector<RetrievalResult>> recalled = retriever.Retrieve(ctx, prompt, nullptr, kRecallBudget);
  if (!recalled) {
    logger.Warn("coder auto-recall failed, continuing without memory context", {{"error", recalled.error()}});
    return std::nullopt;
  }
  std::string block = FormatForPrompt(*recalled);
  if (block.empty()) return std::nullopt;
  return llm::NewTextMessage(llm::kRoleUser, block);
}

CoderExtractions::CoderExtractions(TurnExtractor extractor, log::Logger logger, std::chrono::nanoseconds timeout,
                                   gateway::runner::ExtractionGate gate)
    : tasks_(std::move(extractor), timeout, std::move(logger), "panic in coder memory extraction",
             /*log_session_key=*/true, std::move(gate)) {}

void CoderExtractions::Start(const Context& run_ctx, std::string session_key, std::string run_id,
                             std::string user_text, std::string assistant_text) {
  tasks_.Start(run_ctx, std::move(session_key), std::move(run_id), std::move(user_text), std::move(assistant_text));
}

bool MayExtract(const Context& run_ctx) { return MayWriteMemory(run_ctx); }

}  // namespace ostrel::memory::tools
