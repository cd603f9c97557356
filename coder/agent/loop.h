#pragma once

// The turn loop of the coding agent. One Run answers one user message: it
// stores the message in the conversation tree, then repeats steps (one
// streamed model call, then the tool calls the model asked for, in order)
// until the model answers without tool calls and no queued message waits.
// While it runs it reports typed events without ever blocking, takes
// steering messages (which skip the rest of a step) and follow-ups (which
// extend the run), and stops on cancellation, on a step limit and on three
// steps in a row in which every tool call failed.
//
// The loop knows nothing of workspaces, prompts or compaction; its host
// supplies the provider, the registry, the session, the prompt and the
// queues, and compacts around it. Everything appended stays in the session;
// the loop never saves it.
//
// Threads: Run executes on the caller's thread and is the only user of the
// session while it runs; one Run per Loop at a time. The message queue may be
// fed from any thread; the event queue must stay open until Run returns.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coder/agent/events.h"
#include "coder/agent/logger.h"
#include "coder/agent/message_queue.h"
#include "coder/agent/tool_registry.h"
#include "lib/llm/message.h"
#include "lib/llm/provider.h"
#include "lib/llm/retry/retry.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/session/content.h"
#include "lib/session/session.h"

namespace ostrel::coder::agent {

// Three completed steps in a row in which every tool call failed.
inline constexpr Sentinel kErrRepeatedToolFailures{"repeated tool failures"};

// Per-step rewrite of the messages: a list replaces them (even an empty one),
// nullopt keeps them.
using TransformContext = std::function<Result<std::optional<std::vector<llm::Message>>>(
    const Context& ctx, std::vector<llm::Message> messages)>;
// Per-step rewrite of the request: a request replaces it, nullopt keeps it.
using TransformRequest =
    std::function<Result<std::optional<llm::Request>>(const Context& ctx, const llm::Request& request)>;

struct LoopOptions {
  std::string model;          // put into every request and logged
  std::string system_prompt;  // of every request
  EventQueue* events = nullptr;  // not owned; null: no events
  // When set, every event is handed to this instead of `events`, on the
  // thread that runs the loop and in order, and none is dropped.
  std::function<void(Event)> on_event;
  Logger* logger = nullptr;      // not owned; null: no diagnostics
  int max_steps = 0;             // model calls per Run; 0 or less: no limit
  llm::RequestOptions request_options;  // copied into every request
  // Leave images out of messages that carry tool results.
  bool omit_image_in_tool_result = false;
  // Provider name for the model-registry lookup; empty skips it.
  std::string provider_name;
  // Retry of a whole model call when max_attempts is above 0.
  std::optional<llm::retry::Policy> retry_policy;
  TransformContext transform_context;  // optional
  TransformRequest transform_request;  // optional
};

// Thinking text kept for an open block, and the most EventThinkingEnd carries.
inline constexpr size_t kThinkingBufferMax = 1'048'576;
inline constexpr size_t kThinkingContentMax = 524'288;

// What the loop's runs produced, recorded as they go and apart from the
// event queue, which drops events when it is full: a run's result is made
// from this, never from the events its reader happened to get.
struct LoopRecord {
  std::string final_text;             // of the latest turn end
  llm::TokenUsage usage;              // of the latest turn end
  llm::TokenUsage cumulative_usage;   // summed over every turn end
  std::vector<std::string> tools_used;  // one entry per finished tool call, in order
};

class Loop {
 public:
  // `provider`, `registry`, `session` and `queue` are borrowed and must
  // outlive the Loop.
  Loop(llm::Provider& provider, ToolRegistry& registry, session::Session& session,
       MessageQueue& queue, LoopOptions options)
      : provider_(provider),
        registry_(registry),
        session_(session),
        queue_(queue),
        options_(std::move(options)) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Answers `text` (with `images`). Success once the model has answered and
  // nothing is queued. Errors: the context's; "max steps exceeded (%d)"; the
  // transform hooks' errors (a throwing hook gives "TransformContext panic:
  // ..." or "TransformRequest panic: ..."); the model call's error mapped to
  // an llm error kind (kErrContextLength, kErrToolPairing, ...); "stream
  // returned nil response"; kErrRepeatedToolFailures, as "repeated tool
  // failures (e.g. <last failure>)" when the last step had a failure text.
  // Each failure is also sent as EventError.
  [[nodiscard]] Status Run(const Context& ctx, std::string_view text,
                           const std::vector<session::ImageAttachment>& images);
  // Answers the user's message the session's active path already ends in
  // (stored by the host as the run began), as Run answers its text once it
  // is stored. Same outcomes as Run.
  [[nodiscard]] Status Answer(const Context& ctx);
  // Goes on with the turn the session's active path ends in, without a new
  // message: the model answers the path as it stands (after a compaction
  // that made room, say), so the tool calls already answered on it are not
  // made again. Same outcomes as Run; the step count starts afresh.
  [[nodiscard]] Status Continue(const Context& ctx);

  const LoopOptions& options() const { return options_; }
  // Read on the thread that runs the loop, between runs.
  const LoopRecord& record() const { return record_; }

 private:
  // The model calls and tool runs of a turn, until it ends or fails.
  [[nodiscard]] Status Steps(const Context& ctx);
  // The request of the next model call from the session (through the
  // context and request transforms), and the index the reply's tool-call
  // ids continue from; a failed transform is reported as the run's failure.
  [[nodiscard]] Result<llm::Request> PrepareRequest(const Context& ctx, int64_t& first_call_index);
  // What running one reply's tool calls came to.
  struct StepOutcome {
    bool all_failed = true;
    std::string last_failure;          // the last failed call's output
    std::optional<std::string> steer;  // a steering message that cut the step short
  };
  // Runs the calls in order, each with its result in the session; a steer
  // that arrives stops the rest, which are answered as skipped.
  StepOutcome RunToolCalls(const Context& ctx, const std::vector<llm::tools::ToolCall>& calls);
  // Reports the run's failure (an error event, and a log line unless empty)
  // and returns it.
  [[nodiscard]] Status FailRun(Error err, std::string_view log_message);
  void Emit(Event event);
  // Hands `event` on as the options say, without recording it.
  void Offer(Event event);
  void Log(std::string_view message, log::Fields fields = {});

  // One model call, retried under the policy; the response or the error.
  [[nodiscard]] Result<llm::Response> RunStreamWithRetry(const Context& ctx,
                                                         const llm::Request& request,
                                                         llm::TokenUsage& partial_usage);

  llm::Provider& provider_;
  ToolRegistry& registry_;
  session::Session& session_;
  MessageQueue& queue_;
  const LoopOptions options_;
  LoopRecord record_;
};

}  // namespace ostrel::coder::agent
