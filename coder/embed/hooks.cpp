/*
 * Carries an agent run's events to the host and chains the hooks a host supplies. RunRelay takes
 * events off the queue and gives each to an EventRelay, which calls the matching callback, then
 * runs the budget check or acts on an abort answer, and returns the envelope for the output queue.
 * The compose functions return closures that own their hooks and feed what one hook returns to the
 * next. Event callbacks, the budget check and the transcript callback run behind Guard, so an
 * exception in one of them does not break the relay or the run.
 */
#include "coder/embed/hooks.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "lib/runtime/guard.h"

namespace ostrel::coder::embed {
namespace {

// The error a guarded call failed with: a thrown ostrel::Error as it was
// thrown, anything else as Guard reported it.
Error Unwrapped(const Error& guarded) {
  // The detail is absent when the call returned a failure itself, and its error is unset when
  // something other than an ostrel::Error was thrown; both fall through to the error as given.
  if (const PanicDetail* panic = guarded.As<PanicDetail>(); panic != nullptr && panic->error) {
    return *panic->error;
  }
  return guarded;
}

// A missing key and a value of another type both give an empty string, because get<std::string>
// would throw on a non-string.
std::string Text(const nlohmann::json& block, const char* key) {
  const auto it = block.find(key);
  if (it == block.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// True needs a JSON true: a missing key, the number 1 or the string "true" all give false.
bool Flag(const nlohmann::json& block, const char* key) {
  const auto it = block.find(key);
  return it != block.end() && it->is_boolean() && it->get<bool>();
}

// A JSON value as the text it was sent as: strings unquoted, anything else
// in its compact encoding.
std::string RawText(const nlohmann::json& block, const char* key) {
  const auto it = block.find(key);
  // A JSON null counts as missing, so it gives an empty text and not the word null that dump would
  // write.
  if (it == block.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

void SafeCall(const std::function<void()>& fn) {
  if (!fn) return;
  (void)Guard([&] { fn(); });  // a crash is ignored on purpose
}

Status RunRecoveredError(const std::function<Status()>& fn) {
  // An unset callback counts as success.
  if (!fn) return OkStatus();
  Status st = Guard([&] { return fn(); });
  // Failures that fn returned and exceptions it threw both arrive here; Unwrapped takes the
  // wrapper off a thrown ostrel::Error, so callers see the same error either way.
  if (!st) return Fail(Unwrapped(st.error()));
  return st;
}

agent::ToolOutcome RunRecoveredToolResult(std::string_view tool_name, const std::function<agent::ToolOutcome()>& fn) {
  Result<agent::ToolOutcome> r = Guard([&] { return fn(); });
  if (r) return std::move(*r);
  const PanicDetail* panic = r.error().As<PanicDetail>();
  // A thrown ostrel::Error goes out twice: its message as the tool's output and the error itself
  // in the outcome, which the panic case below leaves unset.
  if (panic != nullptr && panic->error) {
    return {.result = llm::tools::ToolResult{.output = panic->error->message(), .error = true},
            .error = *panic->error};
  }
  // Without a panic detail the guard's own message stands in. With one, a tool "grep" that throws
  // "boom" gives "panic in custom tool grep: boom".
  const std::string value = panic != nullptr ? panic->value : r.error().message();
  return {.result = llm::tools::ToolResult{
              .output = "panic in custom tool " + std::string(tool_name) + ": " + value, .error = true}};
}

BeforeRun ComposeBeforeRunHooks(std::vector<BeforeRun> hooks) {
  return [hooks = std::move(hooks)](const Context& ctx, std::string_view prompt, std::string_view system_prompt,
                                    int history_len) -> Result<std::optional<BeforeRunResult>> {
    BeforeRunResult combined;
    // An owned copy, since a replacement prompt comes from a hook result that is destroyed at the
    // end of its loop pass.
    std::string current(system_prompt);
    for (const BeforeRun& hook : hooks) {
      if (!hook) continue;
      Result<std::optional<BeforeRunResult>> r = hook(ctx, prompt, current, history_len);
      // An error drops what earlier hooks had already added; no partial result is returned.
      if (!r) return std::unexpected(r.error());
      if (!r->has_value()) continue;
      BeforeRunResult& one = **r;
      // An empty prompt means no change. Starting from "A", if the first hook returns "B" and the
      // second returns an empty one, the second sees "B" and the combined prompt is "B". The
      // starting prompt stays out of the combined result, so an untouched prompt is not reported
      // as a replacement.
      if (!one.system_prompt.empty()) {
        combined.system_prompt = one.system_prompt;
        current = one.system_prompt;
      }
      for (llm::Message& m : one.prepend_messages) combined.prepend_messages.push_back(std::move(m));
      for (llm::Message& m : one.append_messages) combined.append_messages.push_back(std::move(m));
    }
    // A hook that returned a result with all fields empty is treated like one that returned
    // nullopt.
    if (combined.system_prompt.empty() && combined.prepend_messages.empty() && combined.append_messages.empty()) {
      return std::optional<BeforeRunResult>();
    }
    return std::optional<BeforeRunResult>(std::move(combined));
  };
}

Result<std::optional<BeforeRunResult>> SafeBeforeRun(const BeforeRun& hook, const Context& ctx,
                                                     std::string_view prompt, std::string_view system_prompt,
                                                     int history_len) {
  // Unlike RunRecoveredError, the call below does not unwrap a thrown ostrel::Error, so the label
  // given to Guard stays on the reported error.
  if (!hook) return std::optional<BeforeRunResult>();
  return Guard([&] { return hook(ctx, prompt, system_prompt, history_len); }, "BeforeRun panic");
}

agent::TransformContext ComposeContextHooks(std::vector<agent::TransformContext> hooks) {
  return [hooks = std::move(hooks)](const Context& ctx, std::vector<llm::Message> messages)
             -> Result<std::optional<std::vector<llm::Message>>> {
    std::optional<std::vector<llm::Message>> last;
    for (const agent::TransformContext& hook : hooks) {
      if (!hook) continue;
      // The current list is passed without a move, because it must survive a hook that answers
      // nullopt: it is then the input of the next hook and perhaps the final result.
      Result<std::optional<std::vector<llm::Message>>> r = hook(ctx, last ? *last : messages);
      if (!r) return std::unexpected(r.error());
      // An empty list is still an answer and replaces the previous one; nullopt alone means
      // unchanged.
      if (r->has_value()) last = std::move(**r);
    }
    return last;
  };
}

agent::TransformContext ComposeContextHooksWithTransient(std::vector<agent::TransformContext> hooks,
                                                         std::vector<llm::Message> prepend,
                                                         std::vector<llm::Message> append) {
  // With nothing to inject, no injector is added, and a single hook avoids the composing closure
  // as well.
  if (prepend.empty() && append.empty()) {
    if (hooks.empty()) return nullptr;
    if (hooks.size() == 1) return std::move(hooks.front());
    return ComposeContextHooks(std::move(hooks));
  }
  agent::TransformContext injector =
      [prepend = std::move(prepend), append = std::move(append)](
          const Context&, std::vector<llm::Message> messages) -> Result<std::optional<std::vector<llm::Message>>> {
    // The stored lists are copied, not moved, because the closure can be called many times and
    // must add the same messages each time. The incoming messages are its own by-value copy and
    // can be moved from. One prepended, three incoming and two appended messages give six.
    std::vector<llm::Message> out = prepend;
    out.reserve(prepend.size() + messages.size() + append.size());
    for (llm::Message& m : messages) out.push_back(std::move(m));
    for (const llm::Message& m : append) out.push_back(m);
    return std::optional(std::move(out));
  };
  if (hooks.empty()) return injector;
  // The injector goes first, so the host's hooks see the transient messages and can still change
  // or remove them.
  hooks.insert(hooks.begin(), std::move(injector));
  return ComposeContextHooks(std::move(hooks));
}

agent::TransformRequest ComposeRequestHooks(std::vector<agent::TransformRequest> hooks) {
  return [hooks = std::move(hooks)](const Context& ctx,
                                    const llm::Request& request) -> Result<std::optional<llm::Request>> {
    std::optional<llm::Request> last;
    for (const agent::TransformRequest& hook : hooks) {
      if (!hook) continue;
      // The caller's request is the input until a hook returns a replacement; from then on the
      // latest replacement is, and the caller's object stays unmodified.
      Result<std::optional<llm::Request>> r = hook(ctx, last ? *last : request);
      if (!r) return std::unexpected(r.error());
      if (r->has_value()) last = std::move(**r);
    }
    return last;
  };
}

std::vector<TranscriptLine> MessagesToTranscriptLines(const std::vector<const session::Message*>& messages) {
  std::vector<TranscriptLine> lines;
  for (const session::Message* m : messages) {
    if (m == nullptr || m->content.empty()) continue;
    // With exceptions off, bad JSON yields a discarded value, which is not an array, so the next
    // check skips the message.
    const nlohmann::json blocks = nlohmann::json::parse(m->content, nullptr, /*allow_exceptions=*/false);
    if (!blocks.is_array()) continue;
    if (m->role == "user") {
      // The whole message is scanned before any line is made, since a text block may stand ahead
      // of the first tool result and must then give no line.
      bool has_results = false;
      for (const nlohmann::json& b : blocks) {
        if (b.is_object() && Text(b, "type") == "tool_result") has_results = true;
      }
      if (has_results) {
        for (const nlohmann::json& b : blocks) {
          if (!b.is_object() || Text(b, "type") != "tool_result") continue;
          lines.push_back({.kind = std::string(kLineToolResult),
                           .role = "tool",
                           .content = RawText(b, "result"),
                           .tool_call_id = Text(b, "tool_use_id"),
                           .tool_name = Text(b, "name"),
                           .is_error = Flag(b, "is_error")});
        }
        continue;
      }
      std::string text;
      for (const nlohmann::json& b : blocks) {
        // Texts are joined with no separator: "a" and "b" become "ab".
        if (b.is_object() && Text(b, "type") == "text") text += Text(b, "text");
      }
      // This line is added even when the text is empty, for instance for a message without text
      // blocks, whereas empty assistant texts are skipped.
      lines.push_back({.kind = std::string(kLineUserMessage), .role = "user", .content = std::move(text)});
    } else if (m->role == "assistant") {
      // Lines follow block order, so text and tool calls stay interleaved as they were in the
      // message.
      for (const nlohmann::json& b : blocks) {
        if (!b.is_object()) continue;
        const std::string type = Text(b, "type");
        if (type == "text") {
          std::string text = Text(b, "text");
          if (!text.empty()) {
            lines.push_back({.kind = std::string(kLineAssistantText), .role = "assistant", .content = std::move(text)});
          }
        } else if (type == "tool_use") {
          lines.push_back({.kind = std::string(kLineToolCall),
                           .role = "assistant",
                           .content = RawText(b, "args"),
                           .tool_call_id = Text(b, "tool_use_id"),
                           .tool_name = Text(b, "name")});
        }
      }
    }
  }
  return lines;
}

void SafeOnTranscriptLines(const Hooks* hooks, session::Session& session, int history_len) {
  if (hooks == nullptr || !hooks->on_transcript_lines) return;
  const std::vector<const session::Message*> path = session.LinearPath();
  // The start is clamped to the range 0 to the path's size, which keeps the iterator valid. With
  // five messages on the path, a length of 3 gives the last two, and a length of 9 gives none.
  const size_t from = history_len < 0 ? 0 : static_cast<size_t>(history_len);
  const std::vector<const session::Message*> added(path.begin() + static_cast<std::ptrdiff_t>(std::min(from, path.size())),
                                                   path.end());
  const std::vector<TranscriptLine> lines = MessagesToTranscriptLines(added);
  SafeCall([&] { hooks->on_transcript_lines(lines); });
}

std::optional<ErrorAction> InvokeHooksSafe(const Hooks* hooks, const agent::Event& event) {
  if (hooks == nullptr) return std::nullopt;
  const Hooks& h = *hooks;
  std::optional<ErrorAction> answer;
  // The callback runs before this returns, and its string views point into the event. A host must
  // copy any text it wants to keep after its callback ends.
  auto call = [](const auto& fn, auto&&... args) {
    if (fn) SafeCall([&] { fn(args...); });
  };
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // The chain has to be resolved at compile time: each branch reads fields that other event
        // types may lack, and branches that don't match are discarded.
        if constexpr (std::is_same_v<E, agent::EventTextDelta>) {
          call(h.on_text_delta, std::string_view(e.delta));
        } else if constexpr (std::is_same_v<E, agent::EventThinkingStart>) {
          call(h.on_thinking_start, e.content_index);
        } else if constexpr (std::is_same_v<E, agent::EventThinkingDelta>) {
          call(h.on_thinking_delta, std::string_view(e.delta));
        } else if constexpr (std::is_same_v<E, agent::EventThinkingEnd>) {
          call(h.on_thinking_end, e.content_index, std::string_view(e.content));
        } else if constexpr (std::is_same_v<E, agent::EventToolCallStart>) {
          call(h.on_tool_call_start, e.content_index, std::string_view(e.tool_call_id), std::string_view(e.name));
        } else if constexpr (std::is_same_v<E, agent::EventToolCallDelta>) {
          call(h.on_tool_call_delta, e.content_index, std::string_view(e.tool_call_id), std::string_view(e.name),
               std::string_view(e.args_delta));
        } else if constexpr (std::is_same_v<E, agent::EventToolCallEnd>) {
          call(h.on_tool_call_end, e.content_index, std::string_view(e.tool_call_id), std::string_view(e.name),
               std::string_view(e.args));
        } else if constexpr (std::is_same_v<E, agent::EventUsage>) {
          call(h.on_usage, e.usage);
        } else if constexpr (std::is_same_v<E, agent::EventUsagePartial>) {
          call(h.on_usage_partial, e.usage);
        } else if constexpr (std::is_same_v<E, agent::EventTurnEnd>) {
          call(h.on_turn_end, std::string_view(e.final_text), e.usage);
        } else if constexpr (std::is_same_v<E, agent::EventError>) {
          // This one bypasses the helper above because its return value is needed, and SafeCall
          // would discard it.
          if (h.on_error) {
            Result<ErrorAction> r = Guard([&] { return h.on_error(e.err); });
            if (r) answer = *r;  // a crash counts as no answer
          }
        } else if constexpr (std::is_same_v<E, agent::EventContextTransformed>) {
          call(h.on_context_transformed, e.original_count, e.transformed_count);
        }
        // Turn start, tool start and end, and compaction: the hook registry
        // and the compaction runner call their callbacks themselves.
      },
      event);
  return answer;
}

// The result is held by reference and the hooks by pointer, so both must outlive the relay; the
// other arguments are stored as its own values.
EventRelay::EventRelay(RunResult& result, const Hooks* hooks, std::string run_id, std::function<void()> cancel,
                       std::optional<llm::CostInfo> pricing)
    : result_(result),
      hooks_(hooks),
      run_id_(std::move(run_id)),
      cancel_(std::move(cancel)),
      pricing_(std::move(pricing)) {}

EventEnvelope EventRelay::Handle(agent::Event event) {
  const std::optional<ErrorAction> answer = InvokeHooksSafe(hooks_, event);

  // This points into the event, so every use of it must come before the event is moved into the
  // envelope.
  const auto* turn_end = std::get_if<agent::EventTurnEnd>(&event);
  if (turn_end != nullptr) {
    // The turn is added before the check, so the check counts it: turns of 100 and 50 tokens are
    // seen as 100, then 150. Pricing likewise works on the running sum.
    llm::AddUsage(cumulative_, turn_end->usage);
    if (pricing_) llm::CalculateCost(pricing_, cumulative_);
  }
  if (turn_end != nullptr && hooks_ != nullptr && hooks_->on_budget_check) {
    // An exception thrown by the check counts as a failed check and ends the run, unlike one in a
    // notification callback, which is ignored.
    if (Status st = RunRecoveredError([&] { return hooks_->on_budget_check(cumulative_); }); !st) {
      {
        // The error is stored before cancelling, so it is in place when the run notices the
        // cancellation. The lock is released first, so cancel runs without holding the mutex that
        // the run task also takes.
        std::lock_guard lock{result_.mu};
        result_.err = st.error();
      }
      if (cancel_) cancel_();
    }
  }
  const bool is_error = std::holds_alternative<agent::EventError>(event);
  // An unset answer, from a missing or crashed callback, lets the run go on.
  if (is_error && answer && *answer == kErrorActionAbort && cancel_) cancel_();
  return EventEnvelope{.run_id = run_id_, .event = std::move(event)};
}

void RunRelay(const Context& run_ctx, agent::EventQueue& events, OutputQueue& output, RunResult& result,
              const Hooks* hooks, const std::string& run_id, const std::function<void()>& cancel,
              const std::optional<llm::CostInfo>& pricing) {
  EventRelay relay(result, hooks, run_id, cancel, pricing);
  for (;;) {
    // Not the run context: the run task closes the queue when it exits, and
    // every event that reached it is handled.
    Result<agent::Event> next = events.Recv(Context::Background());
    // Receiving fails once the queue is closed and emptied, the sole way out of this loop.
    // Cancelling the run does not stop it, so the queue must be closed for this function to
    // return.
    if (!next) break;
    // Read before the event is moved into the relay.
    const bool is_error = std::holds_alternative<agent::EventError>(*next);
    EventEnvelope envelope = relay.Handle(std::move(*next));
    // Send gets the envelope without a move, because if the run ends during the wait it is offered
    // once more without waiting. Once the run is over, error events are tried once like the
    // others, so a host that stopped reading cannot block the relay.
    if (is_error && !run_ctx.Done()) {
      // Waits for room while the run is live; its end releases the wait.
      if (Status st = output.Send(run_ctx, envelope); !st && run_ctx.Done()) (void)output.TrySend(std::move(envelope));
    } else {
      (void)output.TrySend(std::move(envelope));  // a full queue loses it
    }
  }
  // Closing comes after the last event is handled, so a budget error is already in the result when
  // the host sees the queue end.
  output.Close();
}

}  // namespace ostrel::coder::embed
