#include "coder/agent/loop.h"

#include <chrono>
#include <format>
#include <utility>

#include "coder/agent/tokens.h"
#include "lib/llm/errors.h"
#include "lib/llm/registry.h"
#include "lib/llm/stream.h"
#include "lib/runtime/clock.h"
#include "lib/runtime/guard.h"

namespace ostrel::coder::agent {
namespace {

// A provider that handed out no stream and no error.
constexpr Sentinel kErrNilResponse{"stream returned nil response"};

constexpr int kMaxConsecutiveFailedSteps = 3;
constexpr size_t kFailureTextMax = 120;
constexpr size_t kFailureTextCut = 117;

constexpr std::string_view kSkippedBySteer = "Skipped (user steer).";

// The open thinking block of one attempt's stream.
struct ThinkingTracker {
  bool open = false;
  int content_index = 0;
  std::string buffer;
  size_t received = 0;  // bytes of thinking text the block got, kept or not
};

// Maps the stream events of one model call to loop events (safeEmit).
class StreamMapper {
 public:
  StreamMapper(const std::function<void(Event)>& offer, llm::TokenUsage& partial_usage)
      : offer_(offer), partial_usage_(partial_usage) {}

  void Map(const llm::StreamEvent& ev) {
    const std::string_view type = ev.type;
    if (type == llm::kEventThinkingDelta) {
      const std::string& text = ev.thinking.empty() ? ev.delta : ev.thinking;
      if (text.empty()) return;
      if (!thinking_.open) {
        thinking_.open = true;
        thinking_.content_index = ev.content_index;
        offer_(EventThinkingStart{ev.content_index});
      }
      thinking_.received += text.size();
      thinking_.buffer += text;
      if (thinking_.buffer.size() > kThinkingBufferMax) thinking_.buffer.resize(kThinkingContentMax);
      offer_(EventThinkingDelta{text});
    } else if (type == llm::kEventTextDelta) {
      CloseThinking();
      if (!ev.delta.empty()) offer_(EventTextDelta{ev.delta});
    } else if (type == llm::kEventToolCallStart) {
      CloseThinking();
      offer_(EventToolCallStart{ev.content_index, ev.tool_call_id, ev.name});
    } else if (type == llm::kEventToolCallDelta) {
      if (!ev.args.empty()) {
        offer_(EventToolCallDelta{ev.content_index, ev.tool_call_id, ev.name, ev.args});
      }
    } else if (type == llm::kEventToolCallEnd) {
      offer_(EventToolCallEnd{ev.content_index, ev.tool_call_id, ev.name, ev.args});
    } else if (type == llm::kEventUsage) {
      if (!ev.usage) return;
      partial_usage_ = *ev.usage;
      offer_(EventUsagePartial{*ev.usage});
      offer_(EventUsage{*ev.usage});
    } else if (type == llm::kEventDone) {
      CloseThinking();
    }
    // "error" and unknown types add nothing: failures arrive through Result().
  }

 private:
  void CloseThinking() {
    if (!thinking_.open) return;
    EventThinkingEnd end{.content_index = thinking_.content_index,
                         .truncated = thinking_.received > kThinkingContentMax};
    end.content = thinking_.buffer.substr(0, kThinkingContentMax);
    offer_(std::move(end));
    thinking_ = ThinkingTracker{};
  }

  const std::function<void(Event)>& offer_;
  llm::TokenUsage& partial_usage_;
  ThinkingTracker thinking_;
};

// Consumes one stream to its end, or until `ctx` ends (processStream).
Result<llm::Response> ProcessStream(const Context& ctx, llm::StreamIterator& it,
                                    const std::function<void(Event)>& offer, llm::TokenUsage& partial_usage) {
  const llm::StreamDebugLog* debug = llm::GetStreamDebug(ctx);
  if (debug != nullptr && *debug) (*debug)("agent: processStream started, waiting for first event");
  StreamMapper mapper(offer, partial_usage);
  Result<llm::StreamResult> consumed = Guard(
      [&]() -> llm::StreamResult {
        bool first = true;
        for (;;) {
          std::optional<llm::StreamEvent> ev = it.Events().Receive(ctx);
          if (!ev || ctx.Done()) {
            // The context ended (an event received after that is dropped),
            // or the stream is over.
            if (ctx.Done()) it.Cancel();
            return it.Result();
          }
          if (first) {
            first = false;
            if (debug != nullptr && *debug) (*debug)("agent: first stream event received");
          }
          mapper.Map(*ev);
        }
      },
      "stream consumer panic");
  if (!consumed) {
    it.Cancel();
    llm::StreamResult after = it.Result();
    if (after.error) return Fail(*after.error);
    return Fail(consumed.error());
  }
  if (consumed->error) return Fail(*consumed->error);
  return std::move(consumed->response);
}

// The failure text of the third failed step, cut for the error message.
std::string FailureExample(const std::string& text) {
  if (text.size() <= kFailureTextMax) return text;
  return text.substr(0, kFailureTextCut) + "...";
}

}  // namespace

void Loop::Emit(Event event) {
  if (const auto* end = std::get_if<EventTurnEnd>(&event)) {
    record_.final_text = end->final_text;
    record_.usage = end->usage;
    llm::AddUsage(record_.cumulative_usage, end->usage);
  } else if (const auto* tool = std::get_if<EventToolEnd>(&event); tool != nullptr && !tool->name.empty()) {
    record_.tools_used.push_back(tool->name);
  }
  Offer(std::move(event));
}

void Loop::Offer(Event event) {
  if (options_.on_event) {
    options_.on_event(std::move(event));
  } else {
    EmitNonBlocking(options_.events, std::move(event));
  }
}

void Loop::Log(std::string_view message, log::Fields fields) {
  if (options_.logger != nullptr) options_.logger->Log(message, fields);
}

Status Loop::FailRun(Error err, std::string_view log_message) {
  Emit(EventError{err});
  if (!log_message.empty()) Log(log_message, {{"error", err}});
  return ostrel::Fail(std::move(err));
}

Result<llm::Response> Loop::RunStreamWithRetry(const Context& ctx, const llm::Request& request,
                                               llm::TokenUsage& partial_usage) {
  std::optional<llm::Response> response;
  const std::function<void(Event)> offer = [this](Event e) { Offer(std::move(e)); };
  auto attempt = [&]() -> Status {
    Result<std::unique_ptr<llm::StreamIterator>> it = provider_.Stream(ctx, request);
    if (!it) return Fail(it.error());
    if (*it == nullptr) return Fail(Error(kErrNilResponse));
    Result<llm::Response> r = ProcessStream(ctx, **it, offer, partial_usage);
    if (!r) return Fail(r.error());
    response = std::move(*r);
    return OkStatus();
  };
  Status s = options_.retry_policy && options_.retry_policy->max_attempts > 0
                 ? llm::retry::Do(ctx, *options_.retry_policy, attempt)
                 : attempt();
  if (!s) return Fail(s.error());
  if (!response) return Fail(Error(kErrNilResponse));
  return std::move(*response);
}

Status Loop::Run(const Context& ctx, std::string_view text,
                 const std::vector<session::ImageAttachment>& images) {
  session::AddUser(session_, text, images);
  return Answer(ctx);
}

Status Loop::Answer(const Context& ctx) {
  Emit(EventTurnStart{});
  Log("turn_start", {{"model", options_.model}});
  return Steps(ctx);
}

Status Loop::Continue(const Context& ctx) {
  Log("turn_continue", {{"model", options_.model}});
  return Steps(ctx);
}

Status Loop::Steps(const Context& ctx) {
  int steps = 0;
  int failed_steps = 0;  // consecutive completed steps in which every call failed
  for (;;) {
    if (std::optional<Error> err = ctx.Err()) return FailRun(*err, "turn_error");
    ++steps;
    if (options_.max_steps > 0 && steps > options_.max_steps) {
      Error err(std::format("max steps exceeded ({})", options_.max_steps));
      Emit(EventError{err});
      Log("max_steps_exceeded", {{"max", options_.max_steps}});
      return Fail(std::move(err));
    }
    Log("llm_call", {{"model", options_.model}, {"step", steps}});

    int64_t first_call_index = 0;
    Result<llm::Request> request = PrepareRequest(ctx, first_call_index);
    if (!request) return Fail(request.error());  // reported where it failed

    llm::TokenUsage partial_usage{};
    Log("stream_call_start", {{"model", options_.model}});
    Result<llm::Response> response = RunStreamWithRetry(ctx, *request, partial_usage);
    if (!response) {
      if (Is(response.error(), kErrNilResponse)) return FailRun(response.error(), "");
      // By the refusal's status first, as its text alone may not say what
      // it is ("the request exceeds the available context size").
      return FailRun(llm::MapProviderFailure(response.error()), "stream_error");
    }

    std::vector<llm::tools::ToolCall> calls = response->ToolCalls();
    llm::tools::NormalizeToolCalls(calls, first_call_index);
    size_t k = 0;
    for (llm::ContentBlock& block : response->content) {
      if (block.type == llm::kBlockToolUse && k < calls.size()) block.tool_use_id = calls[k++].id;
    }
    session::AddAssistant(session_, *response);

    if (calls.empty()) {
      llm::TokenUsage usage = response->usage;
      if (!usage.HasTokens() && partial_usage.HasTokens()) usage = partial_usage;
      Emit(EventTurnEnd{response->Text(), usage});
      Log("turn_end", {{"input_tokens", usage.input_tokens}, {"output_tokens", usage.output_tokens}});
      std::optional<QueuedMessage> next = queue_.Drain();
      if (!next) return OkStatus();
      session::AddUser(session_, next->text, {});
      continue;
    }

    StepOutcome step = RunToolCalls(ctx, calls);
    if (step.steer) {
      session::AddUser(session_, *step.steer, {});
      continue;  // a steered step leaves the failure count as it was
    }
    if (step.all_failed) {
      if (++failed_steps >= kMaxConsecutiveFailedSteps) {
        Error err = step.last_failure.empty()
                        ? Error(kErrRepeatedToolFailures)
                        : Error::WithCause(std::string(kErrRepeatedToolFailures.text()) + " (e.g. " +
                                               FailureExample(step.last_failure) + ")",
                                           Error(kErrRepeatedToolFailures));
        Emit(EventError{err});
        Log("repeated_tool_failures", {{"steps", failed_steps}});
        return Fail(std::move(err));
      }
    } else {
      failed_steps = 0;
    }
    if (std::optional<QueuedMessage> next = queue_.Drain()) session::AddUser(session_, next->text, {});
  }
}

Result<llm::Request> Loop::PrepareRequest(const Context& ctx, int64_t& first_call_index) {
  Log("linear_history_start");
  const std::vector<const session::Message*> path = session_.LinearPath();
  Log("linear_history_ok", {{"turns", path.size()}});

  // A model the registry does not know is taken to see images and call
  // tools, at no known price.
  bool vision = true;
  bool tools = true;
  std::optional<llm::CostInfo> pricing;
  if (!options_.provider_name.empty()) {
    if (Result<llm::ModelInfo> info = llm::Resolve(options_.provider_name, options_.model)) {
      vision = info->vision;
      tools = info->tools;
      pricing = info->cost;
    }
  }

  std::vector<llm::Message> messages = llm::MergeToolResultMessages(
      session::ToLLMMessages(path, options_.omit_image_in_tool_result, vision));
  if (Status pairing = llm::ValidateToolPairing(messages); !pairing) {
    Log("tool_pairing_invalid", {{"error", pairing.error()}});
  }
  Log("messages_ok", {{"count", messages.size()}});
  // Ids of this reply continue the numbering of the conversation, so no
  // request ever holds two calls with one id (providers refuse that).
  first_call_index = llm::NextToolCallIndex(messages);

  if (options_.transform_context) {
    Result<std::optional<std::vector<llm::Message>>> transformed = Guard(
        [&] { return options_.transform_context(ctx, DeepCopyMessages(messages)); }, "TransformContext panic");
    if (!transformed) return Fail(FailRun(transformed.error(), "transform_context_error").error());
    if (*transformed) {
      const int original = static_cast<int>(messages.size());
      messages = std::move(**transformed);
      const int now = static_cast<int>(messages.size());
      Emit(EventContextTransformed{original, now});
      Log("context_transformed", {{"original", original}, {"transformed", now}});
    }
  }

  llm::Request request =
      llm::BuildRequest(options_.model, std::move(messages), options_.system_prompt,
                        tools ? registry_.Definitions() : std::vector<llm::tools::ToolDef>{},
                        options_.request_options, pricing);
  Log("build_request_ok");
  if (options_.transform_request) {
    Result<std::optional<llm::Request>> replaced =
        Guard([&] { return options_.transform_request(ctx, request); }, "TransformRequest panic");
    if (!replaced) return Fail(FailRun(replaced.error(), "transform_request_error").error());
    if (*replaced) request = std::move(**replaced);
  }
  return request;
}

Loop::StepOutcome Loop::RunToolCalls(const Context& ctx, const std::vector<llm::tools::ToolCall>& calls) {
  StepOutcome step;
  size_t i = 0;
  while (i < calls.size()) {
    const llm::tools::ToolCall& call = calls[i++];
    Emit(EventToolStart{call.id, call.name, call.arguments});
    const auto started = std::chrono::steady_clock::now();
    Result<ToolOutcome> outcome =
        Guard([&] { return registry_.Execute(ctx, call.id, call.name, call.arguments); }, "tool panic");
    std::optional<llm::tools::ToolResult> result;
    if (!outcome) {
      result = llm::tools::ToolResult{.output = outcome.error().message(), .error = true};
    } else if (outcome->error) {
      // A result that came with the error is dropped.
      result = llm::tools::ToolResult{.output = outcome->error->message(), .error = true};
    } else {
      result = std::move(outcome->result);
    }
    if (result) {
      if (!result->error) {
        step.all_failed = false;
      } else if (!result->output.empty()) {
        step.last_failure = result->output;
      }
    }
    Emit(EventToolEnd{call.id, call.name, result});
    if (result) {
      session::AddToolResult(session_, call.id, *result);
    } else {
      session_.AddMessage(session::Message{.role = std::string(llm::kRoleUser),
                                           .content = session::ContentFromToolResult(call.id, nullptr)});
    }
    Log("tool_end", {{"tool", call.name}, {"duration_ms", MillisSince(started)}});

    std::optional<QueuedMessage> queued = queue_.Drain();
    if (queued && queued->mode == kModeSteer) {
      step.steer = std::move(queued->text);
      break;
    }
    queue_.PutBack(std::move(queued));  // a follow-up waits for the end of the step
  }
  // The calls a steer cut off are answered as skipped, so every call keeps
  // its result.
  if (step.steer) {
    for (; i < calls.size(); ++i) {
      session::AddToolResult(session_, calls[i].id,
                             llm::tools::ToolResult{.output = std::string(kSkippedBySteer), .error = true});
    }
  }
  return step;
}

}  // namespace ostrel::coder::agent
