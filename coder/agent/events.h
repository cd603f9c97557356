#pragma once

// The events a coding-agent run reports while it works: the loop's progress
// (turns, streamed text and thinking, tool calls, usage, errors, context
// rewrites) and the compaction runner's start and end. An Event is one of the
// 17 records below; consumers visit it. Events are plain values, copied into
// a bounded queue that the loop fills without ever blocking (a full queue
// loses the event). Safe to copy between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "lib/llm/tools/tool.h"
#include "lib/llm/usage.h"
#include "lib/runtime/channel.h"
#include "lib/runtime/error.h"

namespace ostrel::coder::agent {

// Once per Run, after the user message is stored.
struct EventTurnStart {};

// Each time the model answers without tool calls.
struct EventTurnEnd {
  std::string final_text;
  llm::TokenUsage usage;
};

// Streamed answer text.
struct EventTextDelta {
  std::string delta;
};

// The first thinking text of a thinking block.
struct EventThinkingStart {
  int content_index = 0;
};

// Streamed thinking text.
struct EventThinkingDelta {
  std::string delta;
};

// A thinking block closed: at most the first 512 KiB of its text, `truncated`
// when more arrived.
struct EventThinkingEnd {
  int content_index = 0;
  std::string content;
  bool truncated = false;
};

// The model starts a tool call.
struct EventToolCallStart {
  int content_index = 0;
  std::string tool_call_id;
  std::string name;
};

// A piece of a tool call's arguments.
struct EventToolCallDelta {
  int content_index = 0;
  std::string tool_call_id;
  std::string name;
  std::string args_delta;
};

// The model finished a tool call; `args` is raw JSON.
struct EventToolCallEnd {
  int content_index = 0;
  std::string tool_call_id;
  std::string name;
  std::string args;
};

// Before the loop executes a tool call. `tool_call_id` is the id the call is
// stored under.
struct EventToolStart {
  std::string tool_call_id;
  std::string name;
  std::string args;
};

// After a tool call; `result` is absent when the tool gave neither a result
// nor an error.
struct EventToolEnd {
  std::string tool_call_id;
  std::string name;
  std::optional<llm::tools::ToolResult> result;
};

// Every usage report of the stream.
struct EventUsage {
  llm::TokenUsage usage;
};

// Every usage report of the stream, just before EventUsage.
struct EventUsagePartial {
  llm::TokenUsage usage;
};

// Run failed with `err`; sent before Run returns it.
struct EventError {
  Error err;
};

// TransformContext replaced the messages of a step.
struct EventContextTransformed {
  int original_count = 0;
  int transformed_count = 0;
};

// The compaction runner starts compacting for `reason`.
struct EventCompactionStart {
  std::string reason;
  int tokens_before = 0;
};

// The compaction runner finished; `err` set when it failed.
struct EventCompactionEnd {
  std::string reason;
  int tokens_before = 0;
  int tokens_after = 0;
  int64_t duration_ms = 0;
  std::optional<Error> err;
};

using Event = std::variant<EventTurnStart, EventTurnEnd, EventTextDelta, EventThinkingStart,
                           EventThinkingDelta, EventThinkingEnd, EventToolCallStart,
                           EventToolCallDelta, EventToolCallEnd, EventToolStart, EventToolEnd,
                           EventUsage, EventUsagePartial, EventError, EventContextTransformed,
                           EventCompactionStart, EventCompactionEnd>;

// The queue events go to.
using EventQueue = Channel<Event>;

// Offers `event` to `queue` without waiting: nothing happens when `queue` is
// null, full or closed.
inline void EmitNonBlocking(EventQueue* queue, Event event) {
  if (queue == nullptr) return;
  (void)queue->TrySend(std::move(event));  // a full queue loses the event on purpose
}

}  // namespace ostrel::coder::agent
