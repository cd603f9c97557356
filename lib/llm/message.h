#pragma once

// The provider-neutral vocabulary of every LLM call: a conversation of
// role-tagged messages made of typed content blocks, the request around it,
// the response, and the events of a stream. Also the pure functions run over a
// conversation before it is sent (MergeToolResultMessages,
// ValidateToolPairing, ValidateRequest). Plain values and pure functions: safe
// from any thread; nothing here knows a provider or keeps state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/llm/thinking.h"
#include "lib/llm/tools/tool.h"
#include "lib/llm/usage.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::llm {

// Message roles. Tool results travel in "user" messages; there is no tool role.
inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";

// Content block types.
inline constexpr std::string_view kBlockText = "text";
inline constexpr std::string_view kBlockImage = "image";
inline constexpr std::string_view kBlockThinking = "thinking";
inline constexpr std::string_view kBlockToolUse = "tool_use";
inline constexpr std::string_view kBlockToolResult = "tool_result";

// One block of a message; `type` says which other fields count.
struct ContentBlock {
  std::string type;         // one of the kBlock* types
  std::string text;         // "text": the text; "thinking": the reasoning text
  std::string image;        // "image": raw image bytes (not encoded); "tool_result": an
                            // image the tool produced (only after merging)
  std::string mime_type;    // media type of `image`
  std::string tool_use_id;  // "tool_use": the call's id; "tool_result": the call it answers
  std::string name;         // "tool_use": the tool's name
  std::string args;         // "tool_use": raw argument JSON as the model produced it
  std::string result;       // "tool_result": the tool's output text
  bool result_error = false;  // "tool_result": `result` is an error message
  nlohmann::json details;     // "tool_result": structured details, carried unchanged; null = none

  bool operator==(const ContentBlock&) const = default;
};

struct Message {
  std::string role;  // kRoleSystem, kRoleUser or kRoleAssistant
  std::vector<ContentBlock> content;

  bool operator==(const Message&) const = default;
};

struct RequestOptions {
  int max_tokens = 0;  // output token limit; 0 = the provider's default
  double temperature = 0;
  ThinkingLevel thinking_level;  // empty = the model's default
  std::vector<std::string> stop_sequences;
  // The model's capability, which adapters use to clamp and map the level.
  std::optional<ThinkingCapability> thinking_capability;
};

struct Request {
  std::string model;  // the provider's model id; empty = the adapter's default
  std::vector<Message> messages;  // oldest first
  std::vector<tools::ToolDef> tools;
  std::string system;  // the system prompt, kept apart from `messages`
  RequestOptions options;
  nlohmann::json config;  // provider-specific parameters, opaque here; null = none
  std::optional<CostInfo> pricing;  // when present, adapters fill the usage's cost
};

struct Response {
  std::vector<ContentBlock> content;
  TokenUsage usage;
  std::string stop_reason;  // the provider's own value; "end_turn" when it gave none
  std::string model;        // the model name the call was made with

  // The text of all "text" blocks, in order, with no separator.
  std::string Text() const;
  // The "tool_use" blocks, in order, as calls.
  std::vector<tools::ToolCall> ToolCalls() const;
};

// Stream event types.
inline constexpr std::string_view kEventTextDelta = "text_delta";
inline constexpr std::string_view kEventThinkingDelta = "thinking_delta";
inline constexpr std::string_view kEventToolCallStart = "tool_call_start";
inline constexpr std::string_view kEventToolCallDelta = "tool_call_delta";
inline constexpr std::string_view kEventToolCallEnd = "tool_call_end";
inline constexpr std::string_view kEventUsage = "usage";
inline constexpr std::string_view kEventError = "error";
inline constexpr std::string_view kEventDone = "done";

// One event of a stream. "text_delta": `delta`; "thinking_delta": `thinking`
// (a consumer that finds it empty takes `delta`); "tool_call_start":
// `tool_call_id`, `name`; "tool_call_delta": `args` (and `tool_call_id` where
// the producer has it); "tool_call_end": id, name and args; "usage": `usage`;
// "error": `err`; "done": nothing, the last event of a stream that ran to its
// end.
struct StreamEvent {
  std::string type;
  std::string delta;
  std::string thinking;
  int content_index = 0;  // 0 from every producer here; consumers do not rely on it
  std::string tool_call_id;
  std::string name;
  std::string args;
  std::optional<TokenUsage> usage;
  std::optional<Error> err;
};

// Limits of ValidateRequest; 0 or less means no limit.
struct ValidationOptions {
  int max_messages = 0;
  int64_t max_content_chars = 0;
};

// A message with one "text" block.
Message NewTextMessage(std::string_view role, std::string_view text);

// True when the message has at least one "tool_use" block.
bool HasToolUse(const Message& message);

// An "assistant" message with at least one "tool_use" block.
bool IsToolCallMessage(const Message& message);

// A "user" message without text of its own: only tool results, images or
// empty text.
bool IsToolResultMessage(const Message& message);

// The "tool_result" block for a call that got no result: "Skipped.", marked
// as an error.
ContentBlock SkippedToolResult(std::string_view tool_use_id);

// The answer to the calls of a tool-call message, and where the messages it
// took end.
struct ToolCallAnswers {
  Message answers;  // role "user": one "tool_result" block per call, in call order
  size_t next = 0;  // the index of the first message after the results taken
};

// Answers the calls of messages[call] (a tool-call message) from the
// tool-result messages right after it: a result directly followed by an image
// block with bytes takes that image; of two results for one id the later
// wins; results for ids it did not call are dropped; an unanswered call gets
// SkippedToolResult. Requires: call < messages.size().
ToolCallAnswers AnswerToolCalls(const std::vector<Message>& messages, size_t call);

// Makes every assistant message with tool calls be followed by exactly one
// user message that answers each call in call order: leading tool-result
// messages are dropped; the tool-result messages right after a call message
// are gathered into one (a result directly followed by an image block takes
// that image; of two results for one id the later wins; unanswered calls get a
// "Skipped." error result; results for unknown ids are dropped); tool-result
// messages anywhere else are dropped; other messages are copied. Never fails.
std::vector<Message> MergeToolResultMessages(const std::vector<Message>& messages);

// Checks that every tool result answers a call of the assistant message before
// it (consecutive tool-result messages may share one assistant message; a user
// message with text closes it). The first failure reads "orphan tool_result at
// message %d: tool_use_id %q not found in preceding assistant"; it is a plain
// error, not one of the kinds.
[[nodiscard]] Status ValidateToolPairing(const std::vector<Message>& messages);

// Checks the request against the limits (both inclusive): more messages than
// max_messages, or more bytes of text ("text" blocks plus the system prompt)
// than max_content_chars, fail with errors that match kErrInvalidRequest
// ("llm: invalid request: messages count %d exceeds max %d", "... content
// length %d exceeds max %d").
[[nodiscard]] Status ValidateRequest(const Request& request, const ValidationOptions& options);

// The next free tool-call number of a conversation: one more than the highest
// N among its "call_N" ids (tool_use and tool_result blocks), 0 when there is
// none. Give it to tools::NormalizeToolCalls so a new reply's ids never repeat
// earlier ones.
int64_t NextToolCallIndex(const std::vector<Message>& messages);

// "call_" followed by `n` in decimal (as tools::GenerateToolCallID).
std::string GenerateToolCallID(int64_t n);

// A ToolDef whose parameters are the JSON encoding of `schema` when it has at
// least one entry; an empty or null schema gives no parameters. Fails when the
// schema cannot be encoded (invalid UTF-8).
[[nodiscard]] Result<tools::ToolDef> ToolDefFromSchema(std::string_view name,
                                                       std::string_view description,
                                                       const nlohmann::json& schema);

// A line of stream-timing trace text.
using StreamDebugLog = std::function<void(std::string_view line)>;

// A context carrying `log` for stream consumers to trace with.
Context WithStreamDebug(const Context& ctx, StreamDebugLog log);
// The logger stored by WithStreamDebug, or nullptr. Valid while any copy of
// `ctx` lives.
const StreamDebugLog* GetStreamDebug(const Context& ctx);

}  // namespace ostrel::llm
