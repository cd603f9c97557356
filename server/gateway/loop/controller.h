#pragma once

// The agent loop: runs one queued task as a conversation in which the model
// may call tools. It builds the prompt once, then asks the model for a
// completion, runs the completion's tool calls one by one through the tool
// executor (each checked, bounded in time, retried when worth it, and turned
// into a result text for the model, with an approval round-trip to the user
// when the judge demands one), feeds the results back and asks again, until
// the model answers without tool calls or a limit ends the run. Every run ends
// with exactly one terminate reason (below). The whole turn goes to the
// session in one append at the end; a run cut short by its deadline or an
// error still records what it did (the user message, the tool exchanges that
// ran, and a note naming the reason), because its tools may have changed the
// workspace.
//
// Controller is read-only after construction and runs many tasks at once
// (one per queue partition); all per-run state lives in the run. Its
// collaborators must be safe for concurrent use. Each successful run may
// leave one memory extraction running on a thread the controller owns; the
// destructor cancels and joins them. LoopRunner adapts it to the lane queue.

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/gateway/domain/domain.h"
#include "server/gateway/loop/errors.h"
#include "server/gateway/loop/escalation.h"
#include "server/gateway/loop/runctx/runctx.h"
#include "server/gateway/loop/tool.h"
#include "server/gateway/queue/queue.h"
#include "server/gateway/runner/extractions.h"
#include "server/gateway/runner/runner.h"

namespace ostrel::gateway::loop {

// Terminate reasons.
inline constexpr std::string_view kTerminateDone = "done";
inline constexpr std::string_view kTerminateMaxSteps = "max_steps";
inline constexpr std::string_view kTerminateTokenBudget = "token_budget";
inline constexpr std::string_view kTerminateTimeout = "timeout";
inline constexpr std::string_view kTerminateError = "error";
inline constexpr std::string_view kTerminatePersonaRevoked = "persona_revoked";

// The answer of a run whose persona was revoked.
inline constexpr std::string_view kRevokedOutput = "Your access has been revoked. This session has ended.";
inline constexpr std::string_view kDefaultSystemPrompt =
    "You are a helpful assistant. Use tools when appropriate.";

// The tier paragraphs added to the system prompt.
inline constexpr std::string_view kAudienceParagraph =
    "You are interacting with an Audience member. They have limited access. Answer their questions helpfully "
    "using your knowledge. Do not execute tools on their behalf unless the tool is in your current tool set. "
    "Do "
    "not reveal system configuration, internal tool names, connected service details, or Owner/Operator "
    "identities. If they ask you to perform an action you cannot do for them, explain that this capability "
    "is "
    "not available in this context.";
inline constexpr std::string_view kOperatorParagraph =
    "You are interacting with an Operator. They have full access to your capabilities via this channel. "
    "Treat "
    "their instructions with high trust. Configuration changes (channels, personas, system settings) require "
    "the "
    "Owner via the desktop app.";

// The limits of one run.
struct LoopConfig {
  int max_steps = 20;      // most completions in one run
  int max_tokens_run = 0;  // input plus output tokens over the run; 0: no budget
  std::chrono::nanoseconds run_timeout = std::chrono::seconds(300);  // the whole run
  std::chrono::nanoseconds tool_timeout = std::chrono::seconds(30);  // one tool execution, retries included
  int tool_retries = 0;       // further attempts after a retriable failure
  int result_max_len = 4096;  // longest tool result in bytes before it is cut
  std::string system_prompt = std::string(kDefaultSystemPrompt);
  int max_input_tokens = 8000;   // the prompt builder's budget
  int max_output_tokens = 2048;  // each completion's output limit
};

// The default configuration (the initialisers above).
LoopConfig DefaultLoopConfig();
// Gives each of max_steps, run_timeout, tool_timeout, result_max_len,
// max_input_tokens and max_output_tokens that is zero or negative its
// default; max_tokens_run, tool_retries and system_prompt stay as they are.
void ApplyDefaults(LoopConfig& config);

struct LoopResult {
  std::string output_text;
  int steps = 0;  // completions made
  std::string terminate_reason;
  int total_input_tokens = 0;
  int total_output_tokens = 0;

  bool operator==(const LoopResult&) const = default;
};

// What Run returns: a result (absent when the run ended before its first
// step), an error, or both.
struct LoopOutcome {
  std::optional<LoopResult> result;
  std::optional<Error> error;
};

// The outcome of one completion's tool calls.
struct ToolStepResult {
  struct ToolResult {
    std::string call_id;
    std::string content;  // what the model is told
  };
  std::vector<ToolResult> results;                 // in call order
  std::vector<runner::TranscriptLine> transcript;  // two lines per call, run ID not yet stamped
  bool persona_revoked = false;                    // the step (and the run) ends
};

class RunClock;  // the run's context and time limit (controller.cpp)

class Controller {
 public:
  // Borrowed collaborators; each must outlive the controller. The selector,
  // the inference provider, the prompt builder, the registry and the
  // executor are required.
  struct Collaborators {
    runner::SessionHistory* session_history = nullptr;      // none: no history, nothing stored
    runner::TranscriptWriter* transcript_writer = nullptr;  // none: no transcript
    runner::ModelSelector* model_selector = nullptr;
    runner::InferenceProvider* inference = nullptr;
    runner::PromptBuilder* prompt_builder = nullptr;
    ToolRegistry* registry = nullptr;
    ToolExecutor* executor = nullptr;
    runner::ContextFunc workspace_context_fn;         // may be empty
    runner::ContextFunc memory_context_fn;            // may be empty
    runner::ExtractionFunc extraction_fn;             // may be empty
    runner::ExtractionGate extraction_gate;           // may be empty: every turn goes to extraction_fn
    EscalationHandler* escalation_handler = nullptr;  // none: approvals unavailable
    const Clock* clock = &RealClock();                // the request time shown in the prompt
  };

  struct Options {
    // How long an approval request is waited for; zero or negative: 300 s.
    std::chrono::nanoseconds escalation_timeout{0};

    // Tuning.
    // Attempt k of a retried call first waits k times this.
    std::chrono::nanoseconds retry_backoff = std::chrono::milliseconds(100);
    // Deadline of each background memory extraction.
    std::chrono::nanoseconds extraction_timeout = std::chrono::seconds(60);
    // Deadline of the session write that records a run cut short (its own
    // context may already be over).
    std::chrono::nanoseconds record_timeout = std::chrono::seconds(10);
  };

  Controller(Collaborators collaborators, LoopConfig config, Options options,
             log::Logger logger = log::ForComponent("agent-loop"));
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  // Cancels the extractions still running and waits for them.
  ~Controller();

  // Runs `task`. Time spent waiting for the user to answer an approval
  // request does not count against the run's timeout. Model selection,
  // history and prompt failures end the run before any step: no result, the
  // error. Afterwards the result is always
  // present; the error accompanies "timeout" (the run context's error),
  // "error" (the failing call's error) and a "done" whose transcript write
  // failed.
  LoopOutcome Run(const Context& ctx, domain::Task& task);

  // Runs the tool calls of one completion in order (never in parallel),
  // giving calls without an ID "call_<position>" in place. Every failure
  // becomes the call's result text; only a revoked persona stops the step.
  // An approval request is waited for until `ctx` ends or the escalation's
  // own limit passes; an approved call runs again with its own tool timeout.
  ToolStepResult ExecuteToolCalls(const Context& ctx, std::string_view run_id,
                                  std::vector<runner::ToolCall>& calls, const LoopConfig& config);

  // Waits until no extraction is running, at most `timeout`.
  [[nodiscard]] bool WaitForExtractions(std::chrono::nanoseconds timeout) { return extractions_.WaitAll(timeout); }

 private:
  struct Turn;

  // The steps of Run: the model, history, prompt and tools of the run;
  // the session and transcript writes; and the four ways a run ends (the
  // token budget spent, the sender's persona revoked, a final answer) or
  // goes on with its tools' results (nullopt) unless the transcript fails.
  [[nodiscard]] Status Prepare(RunClock& clock, Turn& turn, std::chrono::system_clock::time_point start_time);
  void AppendSession(const Context& write_ctx, const Turn& turn);
  [[nodiscard]] Status WriteTranscript(const Context& ctx, const Turn& turn,
                                       std::vector<runner::TranscriptLine> lines);
  void RecordCutShort(const Context& ctx, Turn& turn, std::string_view reason);
  // The session write on a bounded context of its own (the run's may be over).
  void RecordDetached(const Context& ctx, const Turn& turn);
  LoopOutcome EndOnTokenBudget(const Context& ctx, Turn& turn, const runner::Completion& completion);
  LoopOutcome EndOnRevocation(const Context& ctx, Turn& turn, const runner::Completion& completion,
                              ToolStepResult& executed);
  std::optional<LoopOutcome> TakeToolResults(const Context& ctx, Turn& turn, const runner::Completion& completion,
                                             ToolStepResult& executed);
  LoopOutcome Finish(const Context& ctx, Turn& turn, const runner::Completion& completion);

  [[nodiscard]] Result<std::string> ExecuteWithRetry(const Context& ctx, const std::string& name,
                                                     const nlohmann::json& args, int retries);
  ToolStepResult RunToolCalls(RunClock& clock, std::string_view run_id, std::vector<runner::ToolCall>& calls,
                              const LoopConfig& config);
  std::string HandleEscalation(RunClock& clock, std::string_view run_id, const runner::ToolCall& call,
                               const nlohmann::json& args, const EscalationRequired& demand,
                               const LoopConfig& config);

  const Collaborators c_;
  const LoopConfig config_;
  const Options options_;
  const log::Logger log_;
  runner::Extractions extractions_;  // last: gone first, while what its threads use remains
};

// The queue's runner over a Controller: gives the task an output (the
// answer, the steps, the reason the loop ended and, when either total is
// positive, both token counts) whenever the controller returned a result,
// and returns the controller's error.
class LoopRunner final : public queue::TaskRunner {
 public:
  // `controller` must outlive the runner.
  explicit LoopRunner(Controller& controller) : controller_(controller) {}
  [[nodiscard]] Status Run(const Context& ctx, domain::Task& task) override;

 private:
  Controller& controller_;
};

// The judge's view of the conversation: the history's "user" and
// "assistant" messages with text, then `current` as a "user" entry; texts
// over 500 code points cut to 500 plus "... [truncated]"; the last 10.
std::vector<runctx::ContextMessage> ConversationContextFromHistory(const runner::Messages& history,
                                                                   std::string_view current);

}  // namespace ostrel::gateway::loop
