#pragma once

// Memory for the coding agent: a before-run hook that recalls memories for
// the run's prompt and puts them in front of the conversation as one user
// message (never stored), and a transcript hook that hands a finished run's
// user and assistant text to memory extraction on a thread of its own.
//
// Both follow the run's persona: the recall needs "read_only" or
// "read_write", the extraction "read_write"; a run without a persona may do
// both. The hooks are templates over the coding agent's before-run result
// (a type with `prepend_messages`) and transcript line (a type with `kind`
// and `content`), so that memory does not depend on the agent's library.
//
// The hooks borrow what they are built from; CoderExtractions owns the
// extraction threads and, when destroyed, cancels and waits for them. Safe
// from any thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/llm/message.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/gateway/runner/extractions.h"
#include "server/memory/memory.h"

namespace ostrel::memory::tools {

// The kinds of transcript lines the transcript hook reads.
inline constexpr std::string_view kLineUserMessage = "user_message";
inline constexpr std::string_view kLineAssistantText = "assistant_text";

// Extraction of one finished turn: context, session id, run id, user text,
// assistant text; reports nothing. The memory extractor's ExtractFromTurn.
using TurnExtractor = gateway::runner::ExtractionFunc;

// The recalled memories for `prompt` as the one user message a coding run
// is given first; nullopt for an empty prompt, a persona that may not read
// memory, nothing recalled, or a failed recall (logged as "coder
// auto-recall failed, continuing without memory context").
std::optional<llm::Message> RecallMessage(Retriever& retriever, const Context& ctx, std::string_view prompt,
                                          const log::Logger& logger);

// The before-run hook over `retriever`; an empty function when `retriever`
// is null. It never fails a run.
template <typename BeforeRunResult>
std::function<Result<std::optional<BeforeRunResult>>(const Context&, std::string_view, std::string_view, int)>
CoderBeforeRunHook(Retriever* retriever, log::Logger logger) {
  if (retriever == nullptr) return {};
  return [retriever, logger = std::move(logger)](const Context& ctx, std::string_view prompt, std::string_view,
                                                 int) -> Result<std::optional<BeforeRunResult>> {
    std::optional<llm::Message> message = RecallMessage(*retriever, ctx, prompt, logger);
    if (!message) return std::optional<BeforeRunResult>();
    BeforeRunResult result{};
    result.prepend_messages.push_back(std::move(*message));
    return std::optional<BeforeRunResult>(std::move(result));
  };
}

// The extraction threads of the transcript hooks: each runs the extractor
// with a fresh deadline (60 s), detached from the run but with its values;
// a panic is logged as "panic in coder memory extraction" with
// "session_key" and "run_id".
class CoderExtractions {
 public:
  // A turn `gate` turns down starts no extraction.
  explicit CoderExtractions(TurnExtractor extractor, log::Logger logger = log::Default(),
                            std::chrono::nanoseconds timeout = std::chrono::seconds(60),
                            gateway::runner::ExtractionGate gate = {});

  // Starts one extraction and returns at once.
  void Start(const Context& run_ctx, std::string session_key, std::string run_id, std::string user_text,
             std::string assistant_text);
  // Waits until no extraction is running, at most `timeout`.
  [[nodiscard]] bool WaitAll(std::chrono::nanoseconds timeout) { return tasks_.WaitAll(timeout); }

 private:
  gateway::runner::Extractions tasks_;
};

// Whether a turn of the run of `run_ctx` may be extracted.
bool MayExtract(const Context& run_ctx);

// The transcript callback of one run: the user text is the first non-empty
// "user_message" line, the assistant text the "assistant_text" lines joined
// by "\n"; when both are there an extraction starts. An empty function when
// the run's persona may not write memory.

template <typename Line>
std::function<void(const std::vector<Line>&)> CoderTranscriptHook(CoderExtractions& extractions,
                                                                 const Context& run_ctx, std::string session_key,
                                                                 std::string run_id) {
  if (!MayExtract(run_ctx)) return {};
  return [&extractions, values = WithoutCancel(run_ctx), session_key = std::move(session_key),
          run_id = std::move(run_id)](const std::vector<Line>& lines) {
    std::string user, assistant;
    for (const Line& line : lines) {
      if (line.kind == kLineUserMessage) {
        if (user.empty()) user = line.content;
      } else if (line.kind == kLineAssistantText) {
        if (!assistant.empty()) assistant += "\n";
        assistant += line.content;
      }
    }
    if (user.empty() || assistant.empty()) return;
    extractions.Start(values, session_key, run_id, std::move(user), std::move(assistant));
  };
}

}  // namespace ostrel::memory::tools
