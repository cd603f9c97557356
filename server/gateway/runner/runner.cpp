/*
 * Carries a task from its queue key to a recorded answer. A run selects the model, loads the
 * history while storing the user's message, gathers optional context, builds the prompt, asks for
 * one completion, then writes the transcript, the session and the task's output, and last starts
 * the extraction. An error up to and including the transcript write ends the run with the output
 * untouched. The collaborators and configuration are const and shared by concurrent runs, so each
 * run keeps its state in locals.
 */
#include "server/gateway/runner/runner.h"

#include <utility>

#include "lib/runtime/clock.h"
#include "lib/runtime/guard.h"
#include "lib/runtime/json.h"
#include "lib/runtime/text.h"
#include "server/gateway/observability/observability.h"
#include "server/gateway/prompt/prompt.h"

namespace ostrel::gateway::runner {
namespace {

}  // namespace

nlohmann::ordered_json ToJson(const ToolSpec& spec) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = spec.name;
  out["description"] = spec.description;
  // empty() holds for null, {} and [], so a tool with such a schema gets no "parameters" key.
  if (!spec.parameters.is_null() && !spec.parameters.empty()) {
    // Going through text turns the sorted-key json into the ordered type; the outer keys keep
    // their insertion order.
    out["parameters"] = nlohmann::ordered_json::parse(spec.parameters.dump());
  }
  return out;
}

std::string TaskSessionKey(const domain::Task& task) {
  const lane::SplitKey split = lane::Split(task.queue_key);
  // "main:agent:default:web:default" gives "agent:default:web:default". A key without a known lane
  // is not used at all, and an empty rest falls through to the message's key.
  std::string session_key = split.lane != lane::Name::kNone ? std::string(split.rest) : std::string();
  if (session_key.empty()) session_key = task.message.session_key;
  if (session_key.empty()) session_key = "default";
  return session_key;
}

std::string OptionalContext(const Context& ctx, const ContextFunc& fn, std::string_view query,
                            std::string_view what, std::string_view run_id, const log::Logger& log) {
  // Calling an empty std::function would throw, so this test must come first.
  if (!fn) return std::string();
  Result<std::string> text = fn(ctx, query);
  if (text) return std::move(*text);
  log.Warn("failed to load " + std::string(what) + " context, continuing without it",
           {{"run_id", std::string(run_id)}, {"error", text.error()}});
  return std::string();
}

// extractions_ is built from the members, not the parameters, which have been moved from by then;
// it must stay declared after c_, config_ and log_.
AgentRunner::AgentRunner(Collaborators collaborators, Config config, log::Logger logger)
    : c_(std::move(collaborators)),
      config_(std::move(config)),
      log_(std::move(logger)),
      extractions_(c_.extraction_fn, config_.extraction_timeout, log_, kExtractionPanic, /*log_session_key=*/false,
                   c_.extraction_gate) {}

AgentRunner::~AgentRunner() = default;

Status AgentRunner::Run(const Context& parent, domain::Task& task) {
  // The steady clock measures durations, which a change of wall time must not distort; the
  // injectable clock supplies the time shown in the prompt.
  const auto started = std::chrono::steady_clock::now();
  const auto start_time = c_.clock->Now();

  // ctx replaces parent in every call below, so one deadline covers the whole run, writes
  // included.
  Context ctx = parent;
  CancelFunc release_deadline;
  if (config_.run_timeout > std::chrono::nanoseconds::zero()) {
    auto [child, cancel] = WithTimeout(parent, config_.run_timeout);
    ctx = std::move(child);
    release_deadline = std::move(cancel);
  }

  const lane::SplitKey split = lane::Split(task.queue_key);
  const std::string session_key = TaskSessionKey(task);

  // Logs the error and returns it unchanged, so callers can still test its kind.
  auto failed = [&](const Error& err) -> Status {
    observability::RunFailed(log_, ctx, err, task.run_id, MillisSince(started));
    return Fail(err);
  };

  Result<ModelConfig> model = c_.model_selector->Select(ctx, task, split.lane);
  // The start record needs the model's name, so a failed selection logs run_failed with no
  // run_started before it.
  if (!model) return failed(model.error());
  observability::RunStarted(log_, ctx, task.run_id,
                            {.session_key = session_key, .queue_key = task.queue_key, .model = model->model});

  // The user's message is stored as the history loads, so that it is kept
  // whatever becomes of the run; the answer follows at the end.
  Messages history;
  // The loaded history excludes the message just stored; the builder adds that one itself, so it
  // appears once in the prompt.
  if (c_.session_history != nullptr) {
    Result<Messages> loaded = c_.session_history->LoadAdding(
        ctx, session_key, Message{.role = std::string(kRoleUser), .content = task.message.body});
    if (!loaded) return failed(loaded.error());
    history = std::move(*loaded);
  }

  // Workspace context is asked for with an empty query, memory context with the user's text.
  std::string workspace_context = OptionalContext(ctx, c_.workspace_context_fn, "", "workspace", task.run_id, log_);
  std::string memory_context =
      OptionalContext(ctx, c_.memory_context_fn, task.message.body, "memory", task.run_id, log_);

  // A budget of 0 passed on as it is would leave no room for history, since the user prefix alone
  // costs 4.
  const int budget = config_.max_input_tokens > 0 ? config_.max_input_tokens : kDefaultMaxInputTokens;
  Result<Messages> prompt = c_.prompt_builder->Build(
      ctx, PromptBuildOptions{.system_prompt = config_.system_prompt + "\n" +
                                               gateway::prompt::FormatRequestTimestamp(start_time),
                              .workspace_context = std::move(workspace_context),
                              .memory_context = std::move(memory_context),
                              .history = std::move(history),
                              .user_message = task.message.body,
                              .max_tokens = budget});
  if (!prompt) return failed(prompt.error());

  Result<Completion> completion = c_.inference->Complete(
      ctx, CompletionRequest{.messages = std::move(*prompt), .max_tokens = config_.max_output_tokens}, *model);
  if (!completion) return failed(completion.error());

  // This comes before the session write, so when it fails the session keeps the question without
  // an answer.
  if (config_.transcript_append && c_.transcript_writer != nullptr) {
    Status s = c_.transcript_writer->Append(
        ctx, session_key, {TranscriptLine{.role = std::string(kRoleAssistant), .content = completion->text}});
    if (!s) return failed(s.error());
  }

  if (c_.session_history != nullptr) {
    Status s = c_.session_history->Append(
        ctx, session_key,
        {Message{.role = std::string(kRoleAssistant), .content = completion->text}});
    // The run still succeeds here, but the next turn will load a history that lacks this answer.
    if (!s) {
      log_.Warn("failed to persist session messages",
                {{"session_key", session_key}, {"run_id", task.run_id}, {"error", s.error()}});
    }
  }

  observability::RunCompleted(log_, ctx, task.run_id,
                              {.duration_ms = MillisSince(started),
                               .input_tokens = completion->input_tokens,
                               .output_tokens = completion->output_tokens,
                               .stop_reason = completion->stop_reason});

  task.output = domain::RunOutput{.output_text = completion->text};
  // Counts of 0 and 3 are both copied; only when neither is positive are they left unset.
  if (completion->input_tokens > 0 || completion->output_tokens > 0) {
    task.output->input_tokens = completion->input_tokens;
    task.output->output_tokens = completion->output_tokens;
  }

  // Failed runs have returned by now, so only turns with both a question and an answer are
  // extracted.
  if (c_.extraction_fn && !task.message.body.empty() && !completion->text.empty()) {
    extractions_.Start(ctx, session_key, task.run_id, task.message.body, completion->text);
  }
  return OkStatus();
}

// The context serves only the log records, so even an ended one gets the answer. No token counts
// are set and no session is touched.
Status NoopRunner::Run(const Context& ctx, domain::Task& task) {
  const auto started = std::chrono::steady_clock::now();
  observability::TaskStarted(log_, ctx, task.queue_key, task.run_id);
  task.output = domain::RunOutput{.output_text = std::string(kNoopOutput)};
  observability::TaskCompleted(log_, ctx, task.queue_key, task.run_id, MillisSince(started));
  return OkStatus();
}

Result<nlohmann::json> ParseArguments(std::string_view arguments) {
  std::string_view text = TrimAsciiSpace(arguments);
  // An empty list is let through as "no arguments"; a filled one such as [1] fails below with
  // "cannot decode array into an object".
  if (text.empty() || text == "null" || text == "[]") return nlohmann::json::object();
  Result<nlohmann::json> parsed = json::ParseBounded(text, json::kModelTextBounds);
  // An over-bounds error keeps its cause through Wrap; other parse errors are replaced by one
  // fixed text.
  if (!parsed && json::IsOverBounds(parsed.error())) return Fail(Wrap(parsed.error(), "invalid tool arguments"));
  if (!parsed) return Fail("invalid tool arguments: not valid JSON");
  nlohmann::json& decoded = *parsed;
  if (decoded.is_null()) return nlohmann::json::object();
  if (!decoded.is_object()) {
    return Fail(std::string("invalid tool arguments: cannot decode ") + decoded.type_name() +
                " into an object");
  }
  return decoded;
}

void NormalizeToolCall(ToolCall* call, int position) {
  // Blankness is judged on a trimmed view, but an ID that is kept is not trimmed. Position 0 gives
  // "call_0".
  if (call == nullptr || !TrimAsciiSpace(call->id).empty()) return;
  call->id = "call_" + std::to_string(position);
}

}  // namespace ostrel::gateway::runner
