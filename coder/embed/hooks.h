#pragma once

// The host-facing side of one run of the embedding facade: the host's
// callbacks (Hooks), the result the run fills (RunResult), the envelopes the
// host reads (EventEnvelope on an OutputQueue), the relay that turns the
// loop's events into result updates, callback calls and envelopes
// (RunRelay), the hooks a host composes before a run (before-run, context and
// request hooks), the transcript lines of the messages a run added, and the
// crash guards every call into host code goes through.
//
// Threads: with RunAgentWithHandle the relay runs on its own thread, the run
// on another, so the event callbacks, OnBudgetCheck and OnError are called
// from the relay's thread while OnRunStart, OnRunEnd, OnTranscriptLines, the
// compaction callbacks and the tool callbacks come from the run's thread. A
// host whose callbacks share state guards it. With RunAgent every callback
// comes from the caller's thread. Everything else here is a pure function.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coder/agent/compactor.h"
#include "coder/agent/events.h"
#include "coder/agent/loop.h"
#include "coder/embed/compaction_policy.h"
#include "lib/llm/message.h"
#include "lib/llm/tools/tool.h"
#include "lib/llm/usage.h"
#include "lib/runtime/channel.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/session/session.h"
#include "lib/session/store.h"

namespace ostrel::coder::embed {

// OnError's answer: kErrorActionAbort ends the run, anything else lets it go on.
using ErrorAction = int;
inline constexpr ErrorAction kErrorActionContinue = 0;
inline constexpr ErrorAction kErrorActionAbort = 2;

// The kinds of a transcript line.
inline constexpr std::string_view kLineUserMessage = "user_message";
inline constexpr std::string_view kLineToolResult = "tool_result";
inline constexpr std::string_view kLineAssistantText = "assistant_text";
inline constexpr std::string_view kLineToolCall = "tool_call";

// One line of a run's transcript for the host.
struct TranscriptLine {
  std::string kind;  // one of the kLine* kinds
  std::string role;  // "user", "tool" or "assistant"
  std::string content;  // the text, the tool's result text or the call's raw JSON arguments
  std::string tool_call_id;
  std::string tool_name;
  bool is_error = false;

  bool operator==(const TranscriptLine&) const = default;
};

// The host's callbacks; every one is optional. See the header comment for
// the thread each is called on.
struct Hooks {
  // Before each tool call; an error vetoes the call.
  std::function<Status(std::string_view tool_name, std::string_view args)> on_tool_call;
  // After each tool call.
  std::function<void(std::string_view tool_name, const llm::tools::ToolResult& result)> on_tool_result;
  std::function<void(std::string_view delta)> on_text_delta;
  std::function<void(std::string_view delta)> on_thinking_delta;
  std::function<void(int content_index)> on_thinking_start;
  std::function<void(int content_index, std::string_view content)> on_thinking_end;
  std::function<void(int content_index, std::string_view call_id, std::string_view name)> on_tool_call_start;
  std::function<void(int content_index, std::string_view call_id, std::string_view name,
                     std::string_view args_delta)>
      on_tool_call_delta;
  std::function<void(int content_index, std::string_view call_id, std::string_view name,
                     std::string_view args)>
      on_tool_call_end;
  std::function<void(const llm::TokenUsage& usage)> on_usage;
  std::function<void(const llm::TokenUsage& usage)> on_usage_partial;
  std::function<void(std::string_view final_text, const llm::TokenUsage& usage)> on_turn_end;
  // After each turn end with the run's summed usage; an error ends the run.
  std::function<Status(const llm::TokenUsage& cumulative)> on_budget_check;
  // For each error event; kErrorActionAbort ends the run.
  std::function<ErrorAction(const Error& err)> on_error;
  std::function<void(std::string_view reason, int tokens_before)> on_compaction_start;
  std::function<void(const CompactionResult& result)> on_compaction_end;
  agent::CompactionBeforeHook on_compaction_before;
  // Once, when the loop is about to start: the prompt and the number of
  // messages on the active path before the run.
  std::function<void(std::string_view prompt, int history_len)> on_run_start;
  // Once, when the run ends.
  std::function<void(bool success, int64_t duration_ms, const std::optional<Error>& err)> on_run_end;
  // After each successful loop run: the lines of the messages it added.
  std::function<void(const std::vector<TranscriptLine>& lines)> on_transcript_lines;
  std::function<void(int original_count, int transformed_count)> on_context_transformed;
};

// The run's output. The run task writes final_text, usage, cumulative_usage
// and tools_used from the loop's own record once the loop has ended (not
// from its events, which a full queue may drop), and err; the relay writes a
// failed budget check's err. All writes, and the run task's reads of err,
// hold mu. The host reads the
// fields only after the output queue has closed, when nothing writes any
// more.
struct RunResult {
  std::string final_text;
  std::vector<std::string> tools_used;  // one entry per finished tool call, in order
  llm::TokenUsage usage;                // of the latest turn end
  llm::TokenUsage cumulative_usage;     // summed over the run; cost only when the pricing is known
  std::string session_id;
  std::string run_id;
  std::optional<Error> err;
  // A successful run's last save, when its host makes it
  // (RunConfig::defer_last_save): it was not made.
  std::optional<session::SessionChange> unsaved;

  mutable std::mutex mu;
};

// One item of the host's output queue.
struct EventEnvelope {
  std::string run_id;
  agent::Event event;
};
using OutputQueue = Channel<EventEnvelope>;

// What a before-run hook adds to a run: a system prompt that replaces the
// run's (when not empty) and transient messages put before and after the
// conversation at every model call (never stored).
struct BeforeRunResult {
  std::string system_prompt;
  std::vector<llm::Message> prepend_messages;
  std::vector<llm::Message> append_messages;
};

// Called once before the loop starts with the prompt, the system prompt so
// far and the number of messages on the active path; nullopt adds nothing.
using BeforeRun = std::function<Result<std::optional<BeforeRunResult>>(
    const Context& ctx, std::string_view prompt, std::string_view system_prompt, int history_len)>;

// ---- Crash guards ----------------------------------------------------------

// Runs `fn`; an exception escaping it is ignored.
void SafeCall(const std::function<void()>& fn);

// Runs `fn` and returns its status; a thrown ostrel::Error is returned as
// it is, any other exception as "panic: <what>".
[[nodiscard]] Status RunRecoveredError(const std::function<Status()>& fn);

// Runs a host tool executor for `tool_name`. A thrown ostrel::Error gives an
// error result with its text together with that error; any other exception
// gives the error result "panic in custom tool <name>: <what>" and no error.
agent::ToolOutcome RunRecoveredToolResult(std::string_view tool_name, const std::function<agent::ToolOutcome()>& fn);

// ---- Composition of the host's hooks ----------------------------------------

// The hooks called in order, each seeing the system prompt the hooks before
// it set; the first error ends the composition. Prepend and append messages
// are collected in hook order. nullopt when nothing was added.
BeforeRun ComposeBeforeRunHooks(std::vector<BeforeRun> hooks);

// Calls `hook` (which may be empty: nullopt); an exception becomes
// "BeforeRun panic: <what>" (wrapping a thrown ostrel::Error).
[[nodiscard]] Result<std::optional<BeforeRunResult>> SafeBeforeRun(const BeforeRun& hook, const Context& ctx,
                                                                   std::string_view prompt,
                                                                   std::string_view system_prompt,
                                                                   int history_len);

// The context hooks in order, each given the list the last one returned; the
// first error ends the chain; nullopt when no hook returned a list.
agent::TransformContext ComposeContextHooks(std::vector<agent::TransformContext> hooks);

// ComposeContextHooks of `hooks`, behind an injector that puts `prepend`
// before and `append` after the messages when either is not empty. Empty
// (no hook) when there is nothing to compose; the single hook as it is.
agent::TransformContext ComposeContextHooksWithTransient(std::vector<agent::TransformContext> hooks,
                                                         std::vector<llm::Message> prepend,
                                                         std::vector<llm::Message> append);

// The request hooks in order, each given the request the last one returned;
// the first error ends the chain; nullopt when none returned a request.
agent::TransformRequest ComposeRequestHooks(std::vector<agent::TransformRequest> hooks);

// ---- Transcript lines ---------------------------------------------------------

// The lines of `messages` in order (null entries skipped): a user message
// with tool results gives one "tool_result" line per result (its text gives
// none), another user message one "user_message" line of its joined texts;
// an assistant message one "assistant_text" line per non-empty text block and
// one "tool_call" line per tool call. Content that does not parse, and other
// roles, give no line.
std::vector<TranscriptLine> MessagesToTranscriptLines(const std::vector<const session::Message*>& messages);

// Calls on_transcript_lines (when set) with the lines of the messages on the
// session's active path from `history_len` on (a negative length counts as
// 0; an empty list when nothing was added).
void SafeOnTranscriptLines(const Hooks* hooks, session::Session& session, int history_len);

// ---- The relay ------------------------------------------------------------------

// Calls the callback of `event` (none for the events the loop or the
// compaction report otherwise) inside SafeCall; for an error event the
// answer of on_error, else nullopt.
std::optional<ErrorAction> InvokeHooksSafe(const Hooks* hooks, const agent::Event& event);

// The relay's work on one event, in the order the loop sent them: calls the
// event's callback, runs the budget check after a turn end (an error becomes
// the run's error in `result` and cancels the run through `cancel`), cancels
// the run when on_error answers kErrorActionAbort, and returns the event's
// envelope. `pricing` prices the summed usage when known. Used by one thread.
class EventRelay {
 public:
  EventRelay(RunResult& result, const Hooks* hooks, std::string run_id, std::function<void()> cancel,
             std::optional<llm::CostInfo> pricing);

  EventEnvelope Handle(agent::Event event);

 private:
  RunResult& result_;
  const Hooks* hooks_;
  const std::string run_id_;
  const std::function<void()> cancel_;
  const std::optional<llm::CostInfo> pricing_;
  llm::TokenUsage cumulative_;  // the usage the budget check sees; the run's result is the run task's
};

// Takes every event of `events` until it is closed and emptied, hands it to
// an EventRelay and forwards the envelope to `output` (an error event waits
// for room while `run_ctx` is live; any other event is dropped when the
// queue is full). Closes `output` on return.
void RunRelay(const Context& run_ctx, agent::EventQueue& events, OutputQueue& output, RunResult& result,
              const Hooks* hooks, const std::string& run_id, const std::function<void()>& cancel,
              const std::optional<llm::CostInfo>& pricing);

}  // namespace ostrel::coder::embed
