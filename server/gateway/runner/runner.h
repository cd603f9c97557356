#pragma once

// The runners' shared vocabulary and the single-completion runner.
//
// The records (Message, ToolCall, ToolSpec, CompletionRequest, Completion,
// ModelConfig, PromptBuildOptions, TranscriptLine) and the five collaborator
// interfaces (SessionHistory, TranscriptWriter, ModelSelector,
// InferenceProvider, PromptBuilder) are shared by the single-completion
// runner here and the tool loop; their implementations live in the
// sub-folders of this one. A runner holds its collaborators by interface and
// calls them from many queue workers at once, so implementations must be
// safe for concurrent use.
//
// AgentRunner answers a task with exactly one model completion and no tools:
// history, optional workspace and memory context, a prompt within a token
// budget, one completion, the answer recorded in the session and the task's
// result; after a successful run it starts the memory extraction of the turn
// in the background. NoopRunner answers without a model, for a server with
// no LLM configured.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/gateway/domain/domain.h"
#include "server/gateway/lane/lane.h"
#include "server/gateway/queue/queue.h"
#include "server/gateway/runner/extractions.h"

namespace ostrel::gateway::runner {

inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleTool = "tool";

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text

  bool operator==(const ToolCall&) const = default;
};

// One message in the runners' flat form.
struct Message {
  std::string role;  // "system", "user", "assistant" or "tool"
  std::string content;
  std::vector<ToolCall> tool_calls;  // on assistant messages
  std::string tool_call_id;          // on tool messages

  bool operator==(const Message&) const = default;
};
using Messages = std::vector<Message>;

// A tool offered to the model. JSON keys "name", "description",
// "parameters" (left out when empty).
struct ToolSpec {
  std::string name;
  std::string description;
  nlohmann::json parameters;  // a JSON Schema object, or null
};
nlohmann::ordered_json ToJson(const ToolSpec& spec);

struct ModelConfig {
  std::string provider;
  std::string model;
  std::string endpoint;

  bool operator==(const ModelConfig&) const = default;
};

struct CompletionRequest {
  Messages messages;
  int max_tokens = 0;  // output limit; 0 lets the provider choose
  double temperature = 0;
  std::vector<ToolSpec> tools;
};

struct Completion {
  std::string text;
  std::vector<ToolCall> tool_calls;
  int input_tokens = 0;
  int output_tokens = 0;
  std::string stop_reason;
  std::string model_id;
};

struct PromptBuildOptions {
  std::string system_prompt;
  std::string workspace_context;
  std::string memory_context;
  Messages history;  // oldest first
  std::string user_message;
  int max_tokens = 0;  // the input budget
};

struct TranscriptLine {
  std::string role;
  std::string content;
  std::string line_type;  // "tool_call", "tool_result", or empty for plain lines
  std::string tool_call_id;
  std::string tool_name;
  std::string params_summary;
  std::string run_id;
};

// The conversation of a session in the runners' form. A run stores its
// user's message as it starts (LoadAdding) and the rest of its turn as it
// ends (Append).
class SessionHistory {
 public:
  virtual ~SessionHistory() = default;
  [[nodiscard]] virtual Status Append(const Context& ctx, std::string_view session_key,
                                      const Messages& messages) = 0;
  [[nodiscard]] virtual Result<Messages> Load(const Context& ctx, std::string_view session_key) = 0;
  // Stores `user` as the conversation's newest message and returns the
  // conversation as it was before it. This default loads, then appends; a
  // history that can does both in one round trip.
  [[nodiscard]] virtual Result<Messages> LoadAdding(const Context& ctx, std::string_view session_key,
                                                    const Message& user) {
    Result<Messages> history = Load(ctx, session_key);
    if (!history) return history;
    if (Status stored = Append(ctx, session_key, {user}); !stored) return Fail(stored.error());
    return history;
  }
};

class TranscriptWriter {
 public:
  virtual ~TranscriptWriter() = default;
  [[nodiscard]] virtual Status Append(const Context& ctx, std::string_view session_key,
                                      const std::vector<TranscriptLine>& lines) = 0;
};

class ModelSelector {
 public:
  virtual ~ModelSelector() = default;
  [[nodiscard]] virtual Result<ModelConfig> Select(const Context& ctx, const domain::Task& task,
                                                   lane::Name lane) = 0;
};

class InferenceProvider {
 public:
  virtual ~InferenceProvider() = default;
  [[nodiscard]] virtual Result<Completion> Complete(const Context& ctx, const CompletionRequest& request,
                                                    const ModelConfig& model) = 0;
};

class PromptBuilder {
 public:
  virtual ~PromptBuilder() = default;
  [[nodiscard]] virtual Result<Messages> Build(const Context& ctx, const PromptBuildOptions& options) = 0;
};

// Workspace or memory context for a query text.
using ContextFunc = std::function<Result<std::string>(const Context& ctx, std::string_view query)>;

// The session a task belongs to: its queue key after the lane prefix, else
// the message's session key, else "default".
std::string TaskSessionKey(const domain::Task& task);

// What `fn` gives for `query`; empty when `fn` is empty or fails. A failure
// is logged as the warning "failed to load <what> context, continuing
// without it" with the run ID: a run goes on without that context.
std::string OptionalContext(const Context& ctx, const ContextFunc& fn, std::string_view query,
                            std::string_view what, std::string_view run_id, const log::Logger& log);

inline constexpr std::chrono::seconds kDefaultRunTimeout{120};
inline constexpr int kDefaultMaxInputTokens = 8000;
inline constexpr int kDefaultMaxOutputTokens = 2048;
inline constexpr std::chrono::seconds kDefaultExtractionTimeout{60};

class AgentRunner final : public queue::TaskRunner {
 public:
  struct Config {
    // Deadline of one run (prompt, completion and writes); zero or negative:
    // none of its own.
    std::chrono::nanoseconds run_timeout = kDefaultRunTimeout;
    // Input budget of the prompt; zero or negative means 8000.
    int max_input_tokens = kDefaultMaxInputTokens;
    // Output limit handed to the provider; 0 lets it choose.
    int max_output_tokens = kDefaultMaxOutputTokens;
    // Also write the answer as a transcript line.
    bool transcript_append = true;
    std::string system_prompt;

    // Tuning.
    // Deadline of each background memory extraction.
    std::chrono::nanoseconds extraction_timeout = kDefaultExtractionTimeout;
  };

  // Borrowed collaborators; each must outlive the runner. The selector,
  // the inference provider and the prompt builder are required.
  struct Collaborators {
    SessionHistory* session_history = nullptr;    // none: no history, nothing persisted
    TranscriptWriter* transcript_writer = nullptr;  // none: no transcript line
    ModelSelector* model_selector = nullptr;
    InferenceProvider* inference = nullptr;
    PromptBuilder* prompt_builder = nullptr;
    ContextFunc workspace_context_fn;  // may be empty
    ContextFunc memory_context_fn;     // may be empty
    ExtractionFunc extraction_fn;      // may be empty
    ExtractionGate extraction_gate;    // may be empty: every turn goes to extraction_fn
    const Clock* clock = &RealClock();  // the start time shown in the prompt
  };

  AgentRunner(Collaborators collaborators, Config config,
              log::Logger logger = log::ForComponent("agent-runner"));
  AgentRunner(const AgentRunner&) = delete;
  AgentRunner& operator=(const AgentRunner&) = delete;
  // Cancels the extractions still running and waits for them.
  ~AgentRunner() override;

  // queue::TaskRunner
  //
  // The session key is the queue key after its lane prefix, else the
  // message's session key, else "default". Fails, giving no output,
  // when model selection, loading history, building the prompt, the
  // completion or the transcript line fails (each logged as run_failed);
  // missing workspace or memory context and a failed session write only log
  // a warning. On success the output holds the answer and, when either
  // count is positive, both token counts.
  [[nodiscard]] Status Run(const Context& ctx, domain::Task& task) override;

  // Waits until no extraction is running, at most `timeout`.
  [[nodiscard]] bool WaitForExtractions(std::chrono::nanoseconds timeout) { return extractions_.WaitAll(timeout); }

 private:
  const Collaborators c_;
  const Config config_;
  const log::Logger log_;
  Extractions extractions_;  // last: gone first, while what its threads use remains
};

// Names the two ways a provider's key can be given: the settings page of the
// app, or the "config.set" method.
inline constexpr std::string_view kNoopOutput =
    "Completed (no inference runner configured). Set an LLM provider's API key on the Settings page, or with "
    "config.set (key \"llm.<provider>.api_key\").";

// The runner of a server without an LLM: answers every task with kNoopOutput.
class NoopRunner final : public queue::TaskRunner {
 public:
  explicit NoopRunner(log::Logger logger = log::ForComponent("noop-runner")) : log_(std::move(logger)) {}

  // queue::TaskRunner. Never fails.
  [[nodiscard]] Status Run(const Context& ctx, domain::Task& task) override;

 private:
  log::Logger log_;
};

// The arguments text of a tool call as a JSON object: surrounding blanks
// ignored; empty text, "null" and "[]" give an empty object; anything else
// must decode to an object (null also gives an empty one), or the decoder's
// error is returned.
[[nodiscard]] Result<nlohmann::json> ParseArguments(std::string_view arguments);

// Gives a call whose ID is empty or blank the ID "call_<position>"; other
// calls and a null call are left alone.
void NormalizeToolCall(ToolCall* call, int position);

}  // namespace ostrel::gateway::runner
