/*
 * Drives a queued task through rounds of model completions and tool calls until an answer or a
 * limit ends it. Run builds a Turn, which the helper methods fill in and read, and a RunClock,
 * which holds the run's deadline. Prepare has to succeed first, since it picks the model and fills
 * the messages and tool specs the loop sends. RunToolCalls then turns requested calls into result
 * texts, and TakeToolResults adds them both to the model's messages and to the list kept for the
 * session. LoopRunner copies the final outcome onto the task.
 */
#include "server/gateway/loop/controller.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include "lib/runtime/clock.h"
#include "lib/runtime/guard.h"
#include "lib/runtime/text.h"
#include "lib/runtime/utf8.h"
#include "server/gateway/lane/lane.h"
#include "server/gateway/loop/audit.h"
#include "server/gateway/loop/schema/schema.h"
#include "server/gateway/observability/observability.h"
#include "server/gateway/prompt/prompt.h"

namespace ostrel::gateway::loop {
namespace {

using runner::Message;
using runner::Messages;
using runner::TranscriptLine;

constexpr std::chrono::seconds kDefaultEscalationTimeout{300};
constexpr int kAuditSummaryMax = 100;
// Counted in code points, unlike result_max_len, which RunToolCalls applies to bytes.
constexpr size_t kContextEntryMax = 500;  // code points
// The current message counts as one of these, so at most nine entries come from the history.
constexpr size_t kContextEntries = 10;
constexpr std::string_view kLineToolCall = "tool_call";
constexpr std::string_view kLineToolResult = "tool_result";

// "error: " and the text, with exactly one prefix: a text that already
// starts with "error:" in any letter case (a tool's own "Error: ..."), with
// or without blanks after the colon, keeps only the words after it.
std::string ErrorContent(std::string_view text) {
  constexpr std::string_view kPrefix = "error:";
  // The colon is part of the match, so "Error:  disk full" becomes "error: disk full", while
  // "errors: 3" is not taken for a prefix and becomes "error: errors: 3".
  if (text.size() >= kPrefix.size() && EqualFoldAscii(text.substr(0, kPrefix.size()), kPrefix)) {
    text.remove_prefix(kPrefix.size());
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  }
  return "error: " + std::string(text);
}

// The note that ends the recorded turn of a run cut short.
std::string RunEndedNote(std::string_view reason) {
  return "[run ended without an answer: " + std::string(reason) + "]";
}

}  // namespace

// The run's context: the run's values on the caller's context, with a time
// limit that waiting for the user does not use up (Pause pushes the limit
// out by the time waited). ctx() is replaced whenever the limit or the values
// change; a reference to it sees the current one. The run's thread only.
class RunClock {
 public:
  // No limit when `timeout` is not positive: ctx() is `base` itself.
  RunClock(Context base, std::chrono::nanoseconds timeout) : base_(std::move(base)), ctx_(base_) {
    // The limit is kept as a point on the steady clock, so changes to the wall clock do not
    // stretch or shorten the run. This is the one place deadline_ is set; a clock built without a
    // limit stays without one, and Pause then does nothing.
    if (timeout > std::chrono::nanoseconds::zero()) deadline_ = std::chrono::steady_clock::now() + timeout;
    Derive();
  }
  RunClock(const RunClock&) = delete;
  RunClock& operator=(const RunClock&) = delete;
  ~RunClock() {
    if (cancel_) cancel_();
  }

  // The run's context, limit included.
  const Context& ctx() const { return ctx_; }
  // The run's values without the run's limit: it ends only when the caller's
  // context does (the queue shutting down).
  const Context& base() const { return base_; }

  // Swaps the values but leaves deadline_ alone, so adding values in the middle of a run gives it
  // no extra time.
  void SetBase(Context base) {
    base_ = std::move(base);
    Derive();
  }
  // `waited` was spent waiting for the user: the run gets it back.
  void Pause(std::chrono::nanoseconds waited) {
    // Example: with the limit at 300 s, a wait from 100 s to 500 s moves it to 700 s, so the 200 s
    // left before the wait are still left after it. This works even if the old limit fired during
    // the wait, because Derive builds a fresh context from base_ instead of reviving the expired
    // one.
    if (!deadline_ || waited <= std::chrono::nanoseconds::zero()) return;
    *deadline_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(waited);
    Derive();
  }

 private:
  void Derive() {
    // The old cancel function is set aside and called last, once ctx_ has its replacement, so
    // ctx() does not refer to a context cancelled by this change. A copy of the earlier context
    // does get cancelled here, which is why the run's methods hold ctx() by reference.
    CancelFunc previous = std::move(cancel_);
    if (deadline_) {
      std::tie(ctx_, cancel_) = WithDeadline(base_, *deadline_);
    } else {
      ctx_ = base_;
    }
    if (previous) previous();
  }

  Context base_;
  std::optional<SteadyTime> deadline_;
  Context ctx_;
  CancelFunc cancel_;  // releases ctx_'s timer
};

LoopConfig DefaultLoopConfig() { return LoopConfig{}; }

void ApplyDefaults(LoopConfig& config) {
  const LoopConfig d;
  // The fields are tested separately, so one bad value does not reset the others. For
  // max_tokens_run and tool_retries, zero is a meaningful setting (no budget, no further
  // attempts), so they are not among the fields replaced here.
  if (config.max_steps <= 0) config.max_steps = d.max_steps;
  if (config.run_timeout <= std::chrono::nanoseconds::zero()) config.run_timeout = d.run_timeout;
  if (config.tool_timeout <= std::chrono::nanoseconds::zero()) config.tool_timeout = d.tool_timeout;
  if (config.result_max_len <= 0) config.result_max_len = d.result_max_len;
  if (config.max_input_tokens <= 0) config.max_input_tokens = d.max_input_tokens;
  if (config.max_output_tokens <= 0) config.max_output_tokens = d.max_output_tokens;
}

std::vector<runctx::ContextMessage> ConversationContextFromHistory(const Messages& history,
                                                                   std::string_view current) {
  std::vector<runctx::ContextMessage> entries;
  auto add = [&](std::string_view role, std::string_view content) {
    std::string text(content);
    // A text of exactly 500 code points passes unchanged; one of 501 is cut to 500 and then gets
    // the marker, so an entry can be longer than the limit by the marker's length.
    if (utf8::CodePointCount(text) > kContextEntryMax) {
      text = std::string(utf8::TruncateCodePoints(text, kContextEntryMax)) + "... [truncated]";
    }
    entries.push_back(runctx::ContextMessage{.role = std::string(role), .content = std::move(text)});
  };
  for (const Message& m : history) {
    // Tool messages are left out, and so are assistant messages that carry tool calls but no text.
    if ((m.role == runner::kRoleUser || m.role == runner::kRoleAssistant) && !m.content.empty()) {
      add(m.role, m.content);
    }
  }
  add(runner::kRoleUser, current);
  // The current message was added last, so trimming from the front cannot drop it. With 12 usable
  // history messages there are 13 entries; the oldest 3 go, leaving 9 from the history and the
  // current one.
  if (entries.size() > kContextEntries) entries.erase(entries.begin(), entries.end() - kContextEntries);
  return entries;
}

Controller::Controller(Collaborators collaborators, LoopConfig config, Options options, log::Logger logger)
    : c_(std::move(collaborators)),
      config_(std::move(config)),
      options_(options),
      log_(std::move(logger)),
      extractions_(c_.extraction_fn, options_.extraction_timeout, log_, runner::kExtractionPanic, /*log_session_key=*/false,
                   c_.extraction_gate) {}

Controller::~Controller() = default;

// One run's state, shared by its steps.
struct Controller::Turn {
  // A reference: the task must outlive the Turn, which lives on Run's stack.
  domain::Task& task;
  const std::string session_key;
  const std::chrono::steady_clock::time_point started;
  const LoopConfig cfg;
  runner::ModelConfig model;
  // Grows by one exchange per tool step and is sent whole with each completion. It holds the built
  // prompt as well, which session_list does not.
  Messages messages;  // what the model is sent
  std::vector<runner::ToolSpec> specs;
  // What the session gains at the end of the run: each exchange (the
  // user's message was stored as the run began).
  Messages session_list;
  LoopResult result;
  // Running sums over the run's completions. They reach the result only through SetTotals, so an
  // ending that reports token counts has to call it before returning the result.
  int total_in = 0;
  int total_out = 0;

  void SetTotals() {
    result.total_input_tokens = total_in;
    result.total_output_tokens = total_out;
  }
};

namespace {

// The caller's context with the run's values: session, run, channel and the
// recipient (the sender, else the chat).
Context RunValues(const Context& parent, const domain::Task& task, const std::string& session_key) {
  // HandleEscalation reads the session, channel and recipient back from the context to address its
  // approval request. The recipient is left unset when there is nobody to ask.
  Context values = runctx::WithSessionID(parent, session_key);
  values = runctx::WithRunID(values, task.run_id);
  values = runctx::WithChannelName(values, task.message.channel);
  const domain::ReplyAddress reply = task.message.Reply();
  if (!reply.AskTo().empty()) values = runctx::WithRecipientID(values, reply.AskTo());
  return values;
}

}  // namespace

LoopOutcome Controller::Run(const Context& parent, domain::Task& task) {
  // Two clocks are read: the steady one measures durations for the logs, and the collaborator's
  // clock gives the request time written into the prompt.
  const auto started = std::chrono::steady_clock::now();
  const auto start_time = c_.clock->Now();
  LoopConfig cfg = config_;
  ApplyDefaults(cfg);
  Turn turn{.task = task, .session_key = runner::TaskSessionKey(task), .started = started, .cfg = std::move(cfg)};
  RunClock clock(RunValues(parent, task, turn.session_key), turn.cfg.run_timeout);
  // This must stay a reference. SetBase and Pause replace the context inside the clock, and a copy
  // would keep the old limit and miss the conversation entries that Prepare adds.
  const Context& ctx = clock.ctx();  // follows the clock when it is replaced

  // No result is returned here, since no completion has been made; LoopRunner relies on an outcome
  // without a result having an error.
  if (Status prepared = Prepare(clock, turn, start_time); !prepared) {
    observability::RunFailed(log_, ctx, prepared.error(), task.run_id, MillisSince(started));
    return LoopOutcome{.error = prepared.error()};
  }

  for (int step = 0; step < turn.cfg.max_steps; ++step) {
    // Checked before each completion, so time that ran out during the previous step's tools ends
    // the run here without another model call. The caller's context ending is reported the same
    // way. If the limit instead passes while Complete is working and makes it fail, the run ends
    // below with the reason "error".
    if (ctx.Done()) {
      turn.result.terminate_reason = std::string(kTerminateTimeout);
      observability::RunFailed(log_, ctx, Error(kErrRunTimeout), task.run_id, MillisSince(started));
      RecordCutShort(ctx, turn, kTerminateTimeout);
      return LoopOutcome{.result = turn.result, .error = *ctx.Err()};
    }
    observability::LoopStepStarted(log_, ctx, task.run_id, step);

    Result<runner::Completion> completion = c_.inference->Complete(
        ctx,
        runner::CompletionRequest{.messages = turn.messages,
                                  .max_tokens = turn.cfg.max_output_tokens,
                                  .temperature = 0,
                                  .tools = turn.specs},
        turn.model);
    if (!completion) {
      turn.result.terminate_reason = std::string(kTerminateError);
      observability::RunFailed(log_, ctx, completion.error(), task.run_id, MillisSince(started));
      RecordCutShort(ctx, turn, kTerminateError);
      return LoopOutcome{.result = turn.result, .error = completion.error()};
    }
    // Set only after a completion has succeeded, so a failed one is not counted.
    turn.result.steps = step + 1;
    turn.total_in += completion->input_tokens;
    turn.total_out += completion->output_tokens;

    // The test is strict: with a budget of 10000, a total of 10000 goes on and 10001 ends the run.
    // Input tokens add up over the steps although each request repeats the earlier messages, so
    // long runs spend the budget faster than their text grows. The check comes before the tool
    // calls are looked at, so calls in the completion that crosses the budget are not run, and a
    // final answer that crosses it ends as "token_budget" rather than "done".
    if (turn.cfg.max_tokens_run > 0 && turn.total_in + turn.total_out > turn.cfg.max_tokens_run) {
      return EndOnTokenBudget(ctx, turn, *completion);
    }
    if (completion->tool_calls.empty()) return Finish(ctx, turn, *completion);

    // Missing call IDs are filled into completion->tool_calls in place. The endings below copy
    // those calls into the session, so this has to come first for the calls and their results to
    // carry the same IDs.
    ToolStepResult executed = RunToolCalls(clock, task.run_id, completion->tool_calls, turn.cfg);
    if (executed.persona_revoked) return EndOnRevocation(ctx, turn, *completion, executed);
    if (std::optional<LoopOutcome> failed = TakeToolResults(ctx, turn, *completion, executed)) return *failed;
    observability::LoopStepCompleted(log_, ctx, task.run_id, step, completion->input_tokens,
                                     completion->output_tokens);
  }

  // Reached when the last permitted completion still asked for tools. With max_steps 3, three
  // completions were made and their tools ran; the last results are stored in the session although
  // no completion saw them, and output_text stays empty.
  turn.result.terminate_reason = std::string(kTerminateMaxSteps);
  turn.SetTotals();
  observability::LoopTerminated(log_, ctx, task.run_id, kTerminateMaxSteps, turn.result.steps);
  AppendSession(ctx, turn);
  return LoopOutcome{.result = turn.result};
}

Status Controller::Prepare(RunClock& clock, Turn& turn, std::chrono::system_clock::time_point start_time) {
  const Context& ctx = clock.ctx();
  const domain::Task& task = turn.task;
  // The model is chosen before the history is touched, so a failed selection leaves the session
  // without this message. The choice then holds for all completions of the run.
  Result<runner::ModelConfig> model = c_.model_selector->Select(ctx, task, lane::Split(task.queue_key).lane);
  if (!model) return Fail(model.error());
  turn.model = std::move(*model);
  observability::RunStarted(log_, ctx, task.run_id,
                            {.session_key = turn.session_key, .queue_key = task.queue_key, .model = turn.model.model});

  // The user's message is stored as the history loads, so that it is kept
  // whatever becomes of the run; the rest of the turn follows at its end.
  Messages history;
  if (c_.session_history != nullptr) {
    Result<Messages> loaded = c_.session_history->LoadAdding(
        ctx, turn.session_key, Message{.role = std::string(runner::kRoleUser), .content = task.message.body});
    if (!loaded) return Fail(loaded.error());
    history = std::move(*loaded);
  }

  std::string workspace_context =
      runner::OptionalContext(ctx, c_.workspace_context_fn, "", "workspace", task.run_id, log_);
  std::string memory_context =
      runner::OptionalContext(ctx, c_.memory_context_fn, task.message.body, "memory", task.run_id, log_);

  std::string system_prompt = turn.cfg.system_prompt + "\n" + gateway::prompt::FormatRequestTimestamp(start_time);
  // A sender without a persona on the context, or with some other tier, gets no extra paragraph.
  if (const persona::Context* sender = runctx::PersonaContextFromContext(ctx)) {
    if (sender->tier == persona::kTierAudience) {
      system_prompt += "\n\n" + std::string(kAudienceParagraph);
    } else if (sender->tier == persona::kTierOperator) {
      system_prompt += "\n\n" + std::string(kOperatorParagraph);
    }
  }

  Result<Messages> built =
      c_.prompt_builder->Build(ctx, runner::PromptBuildOptions{
                                        .system_prompt = std::move(system_prompt),
                                        .workspace_context = std::move(workspace_context),
                                        .memory_context = std::move(memory_context),
                                        .history = history,
                                        .user_message = task.message.body,
                                        .max_tokens = turn.cfg.max_input_tokens,
                                    });
  if (!built) return Fail(built.error());
  turn.messages = std::move(*built);

  // The entries go onto the clock's base, not onto ctx, because Pause derives a new context from
  // the base and would lose values added to ctx alone. The local ctx is a reference into the
  // clock, so the code after this line sees the new values.
  clock.SetBase(runctx::WithContextMessages(clock.base(), ConversationContextFromHistory(history, task.message.body)));

  // The tool list is read once, so the model is offered the same tools in each step of the run.
  for (const ToolDef& def : c_.registry->Tools()) {
    turn.specs.push_back(
        runner::ToolSpec{.name = def.name, .description = def.description, .parameters = def.params_schema});
  }
  return OkStatus();
}

void Controller::AppendSession(const Context& write_ctx, const Turn& turn) {
  if (c_.session_history == nullptr) return;
  // A failed write is logged and not returned, so it does not change the run's outcome.
  Status s = c_.session_history->Append(write_ctx, turn.session_key, turn.session_list);
  if (!s) {
    log_.Warn("failed to persist session messages",
              {{"session_key", turn.session_key}, {"run_id", turn.task.run_id}, {"error", s.error()}});
  }
}

// The lines are taken by value because the run ID is stamped on them here; the callers build them
// without one. The status is returned so that the caller decides: a tool step and the final answer
// report a failure, while the token budget and revocation endings ignore it.
Status Controller::WriteTranscript(const Context& ctx, const Turn& turn, std::vector<TranscriptLine> lines) {
  if (c_.transcript_writer == nullptr) return OkStatus();
  for (TranscriptLine& line : lines) line.run_id = turn.task.run_id;
  return c_.transcript_writer->Append(ctx, turn.session_key, lines);
}

// A run cut short still leaves its turn in the session: what the tools did
// must not vanish from the conversation. Its own context may be over, so the
// write gets a bounded context of its own.
void Controller::RecordCutShort(const Context& ctx, Turn& turn, std::string_view reason) {
  // For a timeout the note reads "[run ended without an answer: timeout]". As an assistant message
  // it closes the turn after any tool results already in the list.
  turn.session_list.push_back(Message{.role = std::string(runner::kRoleAssistant), .content = RunEndedNote(reason)});
  RecordDetached(ctx, turn);
}

void Controller::RecordDetached(const Context& ctx, const Turn& turn) {
  auto [write_ctx, cancel] = WithTimeout(WithoutCancel(ctx), options_.record_timeout);
  AppendSession(write_ctx, turn);
}

LoopOutcome Controller::EndOnTokenBudget(const Context& ctx, Turn& turn, const runner::Completion& completion) {
  turn.result.terminate_reason = std::string(kTerminateTokenBudget);
  turn.result.output_text = completion.text;
  turn.SetTotals();
  observability::LoopTerminated(log_, ctx, turn.task.run_id, kTerminateTokenBudget, turn.result.steps);
  std::vector<TranscriptLine> lines = {
      TranscriptLine{.role = std::string(runner::kRoleAssistant), .content = completion.text}};
  // These calls were asked for but not run, so the transcript names them without a params summary
  // and without a tool_result line.
  for (const runner::ToolCall& call : completion.tool_calls) {
    lines.push_back(
        TranscriptLine{.line_type = std::string(kLineToolCall), .tool_call_id = call.id, .tool_name = call.name});
  }
  (void)WriteTranscript(ctx, turn, std::move(lines));  // the budget ends the run either way
  AppendSession(ctx, turn);
  return LoopOutcome{.result = turn.result};
}

LoopOutcome Controller::EndOnRevocation(const Context& ctx, Turn& turn, const runner::Completion& completion,
                                        ToolStepResult& executed) {
  (void)WriteTranscript(ctx, turn, std::move(executed.transcript));  // the run ends either way
  turn.result.terminate_reason = std::string(kTerminatePersonaRevoked);
  turn.SetTotals();
  observability::LoopTerminated(log_, ctx, turn.task.run_id, kTerminatePersonaRevoked, turn.result.steps);
  // The calls that ran before the revocation may have changed files: the
  // session keeps them, each with its result (the calls that never ran are
  // left out, so every call stays paired with its result).
  Message asked{.role = std::string(runner::kRoleAssistant), .content = completion.text};
  // Example: for calls A, B and C with the revocation reported on B, the results hold A and B,
  // because the refused call is given a result too. The message then lists A and B and leaves out
  // C. Matching goes by call ID, so it relies on RunToolCalls having filled in the missing IDs.
  for (const runner::ToolCall& call : completion.tool_calls) {
    const bool ran = std::any_of(executed.results.begin(), executed.results.end(),
                                 [&](const ToolStepResult::ToolResult& r) { return r.call_id == call.id; });
    if (ran) asked.tool_calls.push_back(call);
  }
  turn.session_list.push_back(std::move(asked));
  for (ToolStepResult::ToolResult& r : executed.results) {
    turn.session_list.push_back(
        Message{.role = std::string(runner::kRoleTool), .content = std::move(r.content), .tool_call_id = r.call_id});
  }
  turn.session_list.push_back(
      Message{.role = std::string(runner::kRoleAssistant), .content = std::string(kRevokedOutput)});
  RecordDetached(ctx, turn);
  // The user gets this fixed text instead of whatever the model wrote beside its tool calls. No
  // error goes with it: the queue sees a run that ended normally.
  turn.result.output_text = std::string(kRevokedOutput);
  return LoopOutcome{.result = turn.result};
}

std::optional<LoopOutcome> Controller::TakeToolResults(const Context& ctx, Turn& turn,
                                                       const runner::Completion& completion,
                                                       ToolStepResult& executed) {
  // The status is held back until the exchange is in session_list. The tools have already run by
  // now, so even when this write fails, the session written by RecordCutShort includes what they
  // did.
  Status written = WriteTranscript(ctx, turn, std::move(executed.transcript));
  Messages exchange = {Message{.role = std::string(runner::kRoleAssistant),
                               .content = completion.text,
                               .tool_calls = completion.tool_calls}};
  for (ToolStepResult::ToolResult& r : executed.results) {
    exchange.push_back(
        Message{.role = std::string(runner::kRoleTool), .content = std::move(r.content), .tool_call_id = r.call_id});
  }
  // The exchange is copied here and moved into turn.messages further down. Swapping the two would
  // store emptied messages in the session.
  turn.session_list.insert(turn.session_list.end(), exchange.begin(), exchange.end());
  if (!written) {
    turn.result.terminate_reason = std::string(kTerminateError);
    RecordCutShort(ctx, turn, kTerminateError);
    return LoopOutcome{.result = turn.result, .error = written.error()};
  }
  turn.messages.insert(turn.messages.end(), std::make_move_iterator(exchange.begin()),
                       std::make_move_iterator(exchange.end()));
  return std::nullopt;
}

LoopOutcome Controller::Finish(const Context& ctx, Turn& turn, const runner::Completion& completion) {
  turn.result.terminate_reason = std::string(kTerminateDone);
  turn.result.output_text = completion.text;
  turn.SetTotals();
  observability::LoopTerminated(log_, ctx, turn.task.run_id, kTerminateDone, turn.result.steps);
  turn.session_list.push_back(Message{.role = std::string(runner::kRoleAssistant), .content = completion.text});
  // The answer exists even if its transcript line cannot be written, so the outcome then carries
  // both the "done" result and the error.
  if (Status s = WriteTranscript(
          ctx, turn, {TranscriptLine{.role = std::string(runner::kRoleAssistant), .content = completion.text}});
      !s) {
    return LoopOutcome{.result = turn.result, .error = s.error()};
  }
  AppendSession(ctx, turn);
  observability::RunCompleted(log_, ctx, turn.task.run_id,
                              {.duration_ms = MillisSince(turn.started),
                               .input_tokens = turn.total_in,
                               .output_tokens = turn.total_out,
                               .stop_reason = completion.stop_reason});
  // An extraction needs both sides of the exchange, so it is skipped when the user's message or
  // the answer is empty. It starts last, after the turn has been handed to the session.
  if (c_.extraction_fn && !turn.task.message.body.empty() && !completion.text.empty()) {
    extractions_.Start(ctx, turn.session_key, turn.task.run_id, turn.task.message.body, completion.text);
  }
  return LoopOutcome{.result = turn.result};
}

ToolStepResult Controller::ExecuteToolCalls(const Context& ctx, std::string_view run_id,
                                            std::vector<runner::ToolCall>& calls, const LoopConfig& config) {
  // A zero timeout gives a clock without a limit: its context is the caller's own, and giving back
  // waiting time has no effect. The config is used as passed, since ApplyDefaults is called only
  // by Run.
  RunClock clock(ctx, /*timeout=*/std::chrono::nanoseconds::zero());
  return RunToolCalls(clock, run_id, calls, config);
}

ToolStepResult Controller::RunToolCalls(RunClock& clock, std::string_view run_id,
                                        std::vector<runner::ToolCall>& calls, const LoopConfig& config) {
  const Context& ctx = clock.ctx();  // replaced when a wait for the user gives the run its time back
  ToolStepResult step;
  // The single place where results are added: a call handled by the loop gets one result and a
  // pair of transcript lines. That keeps calls and results paired for the next completion.
  auto record = [&](const runner::ToolCall& call, std::string_view tool_name, std::string summary,
                    std::string content, std::string transcript_content) {
    step.transcript.push_back(TranscriptLine{.line_type = std::string(kLineToolCall),
                                             .tool_call_id = call.id,
                                             .tool_name = std::string(tool_name),
                                             .params_summary = std::move(summary)});
    step.transcript.push_back(TranscriptLine{.content = std::move(transcript_content),
                                             .line_type = std::string(kLineToolResult),
                                             .tool_call_id = call.id});
    step.results.push_back(ToolStepResult::ToolResult{.call_id = call.id, .content = std::move(content)});
  };
  // For calls that fail a check before execution: they are logged as failed with a duration of
  // zero. The transcript text is the same as the model's unless a separate one is given, and it is
  // copied before content is moved away.
  auto rejected = [&](const runner::ToolCall& call, std::string_view tool_name, std::string summary,
                      std::string content, std::optional<std::string> transcript_content = std::nullopt) {
    observability::LoopToolCall(log_, ctx, run_id, call.name, 0, false);
    std::string line = transcript_content.value_or(content);
    record(call, tool_name, std::move(summary), std::move(content), std::move(line));
  };

  for (size_t i = 0; i < calls.size(); ++i) {
    runner::ToolCall& call = calls[i];
    // Comes first because the records below use the call's ID, including those for rejected calls.
    runner::NormalizeToolCall(&call, static_cast<int>(i));

    if (TrimAsciiSpace(call.name).empty()) {
      rejected(call, "", "[empty name]", "error: tool name is empty");
      continue;
    }
    Result<nlohmann::json> args = runner::ParseArguments(call.arguments);
    if (!args) {
      rejected(call, call.name, "[invalid]", "error: invalid JSON arguments");
      continue;
    }
    const std::string summary = ParamsSummaryForAudit(*args, kAuditSummaryMax);
    Result<nlohmann::json> schema = c_.registry->Schema(call.name);
    if (!schema) {
      rejected(call, call.name, summary, "error: tool not found");
      continue;
    }
    // The model gets the validator's message, which it can use to correct the call; the transcript
    // gets a fixed text instead.
    if (Status valid = schema::ValidateParams(*schema, *args); !valid) {
      rejected(call, call.name, summary, ErrorContent(valid.error().message()), "error: invalid params");
      continue;
    }

    const auto started = std::chrono::steady_clock::now();
    // The lambda limits the tool's context to this execution, so a later approval wait does not
    // run under it. One tool_timeout covers all attempts and the pauses between them, and since
    // the context derives from ctx, the run's own limit applies as well.
    Result<std::string> output = [&] {
      auto [call_ctx, cancel] = WithTimeout(ctx, config.tool_timeout);
      return ExecuteWithRetry(call_ctx, call.name, *args, config.tool_retries);
    }();
    observability::LoopToolCall(log_, ctx, run_id, call.name, MillisSince(started), output.has_value());

    // Tested before the other failures because it ends the step. The refused call still gets its
    // result, while the calls after it are neither run nor recorded.
    if (!output && Is(output.error(), kErrPersonaRevoked)) {
      record(call, call.name, summary, "error: your access has been revoked",
             "error: your access has been revoked");
      step.persona_revoked = true;
      return step;
    }

    std::string content;
    if (output) {
      content = std::move(*output);
    } else if (const EscalationRequired* demand = AsEscalationRequired(output.error())) {
      // The wait and the approved rerun happen inside this call, so later calls of the same
      // completion do not start until the user has answered or the wait has ended.
      content = c_.escalation_handler != nullptr
                    ? HandleEscalation(clock, run_id, call, *args, *demand, config)
                    : "error: tool denied by judge review (escalation unavailable)";
    } else {
      content = ErrorContent(output.error().message());
    }
    // The marker is added on top of the limit: with 4096, a result of 5000 bytes becomes 4096 plus
    // the 15 of the marker, 4111 in all. Error texts are cut as well. A limit of zero or less,
    // possible through ExecuteToolCalls, means no cut.
    if (config.result_max_len > 0 && content.size() > static_cast<size_t>(config.result_max_len)) {
      content.resize(static_cast<size_t>(config.result_max_len));
      content += "... [truncated]";
    }
    std::string line = content;
    record(call, call.name, summary, std::move(content), std::move(line));
  }
  return step;
}

Result<std::string> Controller::ExecuteWithRetry(const Context& ctx, const std::string& name,
                                                 const nlohmann::json& args, int retries) {
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      // The pause grows with the attempt: with 2 retries and a backoff of 100 ms, the tool runs at
      // once, again after 100 ms and a last time after a further 200 ms. If the context ends
      // during a pause, its error is returned in place of the tool's.
      if (Status slept = SleepFor(ctx, options_.retry_backoff * attempt); !slept) return Fail(slept.error());
    }
    Result<std::string> out = c_.executor->Execute(ctx, name, args);
    // Returns on success, on an error not worth retrying, or once the attempts are used up. With
    // retries at zero or below, the tool runs exactly once.
    if (out || !IsRetriableToolError(out.error()) || attempt >= retries) return out;
  }
}

std::string Controller::HandleEscalation(RunClock& clock, std::string_view run_id,
                                         const runner::ToolCall& call, const nlohmann::json& args,
                                         const EscalationRequired& demand, const LoopConfig& config) {
  const Context& ctx = clock.ctx();
  EscalateRequest request{
      .run_id = std::string(run_id),
      .session_id = runctx::SessionIDFromContext(ctx),
      .tool_name = call.name,
      .tool_call_id = call.id,
      .args_summary = ArgsSummaryForApproval(args, kApprovalSummaryBudget),
      .risk_level = demand.risk_level,
      .reason = demand.reason,
      .confidence = demand.confidence,
      .channel_name = runctx::ChannelNameFromContext(ctx),
      .recipient_id = runctx::RecipientIDFromContext(ctx),
      .escalate_to_owner = demand.escalate_to_owner,
  };
  if (const persona::Context* sender = runctx::PersonaContextFromContext(ctx)) {
    request.persona_tier = sender->tier.String();
    request.persona_id = sender->persona_id;
  }

  Result<std::string> id = c_.escalation_handler->Escalate(ctx, request);
  // This and the failures below come back as text, so the run goes on and the model learns why the
  // call did not happen.
  if (!id) {
    log_.Error("failed to create escalation", {{"tool", call.name}, {"error", id.error()}});
    return "error: escalation failed: " + id.error().message();
  }

  // The wait is bounded by the escalation's own limit, not by the run's
  // remaining time, and the time it takes is given back to the run. The end
  // of the run's own context (the queue shutting down, whether or not the
  // run's limit fired before) ends it at once, so no worker outlives a
  // shutdown by the whole escalation limit.
  auto [wait_ctx, cancel_wait] = WithCancel(runctx::Detached(ctx));
  // Detaching keeps the run's limit from ending the wait, but it also cuts the link to the
  // caller's context; this callback restores that link. It holds cancel_wait by reference, so it
  // is released as soon as the wait returns, while cancel_wait still exists.
  DoneCallback on_shutdown = clock.base().OnDone([&cancel_wait] { cancel_wait(); });
  const std::chrono::nanoseconds limit = options_.escalation_timeout > std::chrono::nanoseconds::zero()
                                             ? options_.escalation_timeout
                                             : std::chrono::nanoseconds(kDefaultEscalationTimeout);
  const auto wait_started = std::chrono::steady_clock::now();
  Result<bool> approved = c_.escalation_handler->WaitForResolution(wait_ctx, *id, limit);
  on_shutdown.Reset();
  // Done before the answer is looked at, so a denied or expired request gives its waiting time
  // back just as an approval does. It replaces the clock's context, and ctx, being a reference,
  // follows.
  clock.Pause(std::chrono::steady_clock::now() - wait_started);
  if (!approved) {
    log_.Warn("escalation wait error", {{"escalation_id", *id}, {"error", approved.error()}});
    return "error: escalation timed out or was cancelled";
  }
  if (!*approved) {
    log_.Info("tool call denied by user", {{"tool", call.name}, {"escalation_id", *id}});
    return "error: tool execution denied by user";
  }

  // The approved call runs with its own tool timeout, whatever is left of
  // the run's.
  log_.Info("tool call approved by user, re-executing", {{"tool", call.name}, {"escalation_id", *id}});
  // Built on the base, not on ctx, so the run's limit cannot cut the call off; the caller's
  // context still can. The approval mark is added to this context alone and does not carry over to
  // later calls. The time the call takes is not given back, so it still counts toward the run's
  // limit.
  auto [call_ctx, cancel] = WithTimeout(runctx::AddEscalationApproved(clock.base()), config.tool_timeout);
  const auto started = std::chrono::steady_clock::now();
  // Executed directly and once: tool_retries does not apply to an approved call.
  Result<std::string> output = c_.executor->Execute(call_ctx, call.name, args);
  observability::LoopToolCall(log_, ctx, run_id, call.name, MillisSince(started), output.has_value());
  if (!output) return ErrorContent(output.error().message());
  return std::move(*output);
}

Status LoopRunner::Run(const Context& ctx, domain::Task& task) {
  LoopOutcome outcome = controller_.Run(ctx, task);
  // The error is read unchecked here; Run leaves out the result only when Prepare failed, and it
  // sets the error then.
  if (!outcome.result) return Fail(*outcome.error);
  const LoopResult& r = *outcome.result;
  // The output is stored before the error is returned, so a run that timed out or failed partway
  // still leaves its step count and reason on the task.
  task.output = domain::RunOutput{.output_text = r.output_text, .steps = r.steps, .terminate = r.terminate_reason};
  if (r.total_input_tokens > 0 || r.total_output_tokens > 0) {
    task.output->input_tokens = r.total_input_tokens;
    task.output->output_tokens = r.total_output_tokens;
  }
  if (outcome.error) return Fail(*outcome.error);
  return OkStatus();
}

}  // namespace ostrel::gateway::loop
