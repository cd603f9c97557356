#pragma once

// The bridge between a coding-agent run and the server: RelayEvents turns the
// run's envelopes into the server's bus events (turns, text deltas, tool
// starts and ends with their durations, compactions), so the live streams
// show a coding-agent run like any other; CompactionConfig carries the
// server's compaction settings into the run's configuration.
//
// RelayEvents runs on the runner's thread and is its only reader of the
// output queue; an EventPublisher does the same for one envelope at a time,
// for a run whose events come straight from its thread. Publishing never
// blocks.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "coder/embed/embed.h"
#include "lib/llm/provider.h"
#include "lib/runtime/context.h"
#include "lib/runtime/log.h"
#include "server/events/bus.h"

namespace ostrel::agent::coder {

// The longest tool output a "tool.end" event carries before it is cut.
inline constexpr size_t kToolEndOutputMax = 4096;

// Publishes every envelope of `output` until it closes ("agent.turn.start",
// "text.delta", "tool.start", "tool.end", "agent.turn.end",
// "compaction.start", "compaction.end"; error events are logged, other kinds
// logged at trace level), under `session_id` and the envelope's run ID (or
// `run_id` when that is empty). After `ctx` has ended it only drains. Null
// `output` returns at once; without `bus` it only drains.
void RelayEvents(const Context& ctx, std::string_view session_id, std::string_view run_id,
                 ostrel::coder::embed::OutputQueue* output, events::Bus* bus, const log::Logger& logger);

// What RelayEvents does with each envelope, one call at a time, in the run's
// order: `bus` must outlive it. Without `bus` nothing is published.
class EventPublisher {
 public:
  EventPublisher(const Context& ctx, std::string_view session_id, std::string_view run_id, events::Bus* bus,
                 const log::Logger& logger);

  void Publish(const ostrel::coder::embed::EventEnvelope& envelope);

 private:
  const Context ctx_;
  const std::string session_id_;
  const std::string run_id_;
  events::Bus* bus_;
  const log::Logger log_;
  // When each running tool call started, for the duration its end reports.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> tool_starts_;
};

// The server's compaction settings for the coding agent.
struct CompactionConfig {
  std::optional<bool> enabled;  // absent: on
  int reserve_tokens = 0;
  int keep_last_n_turns = 0;
  int context_window = 0;
  std::string model;
  std::string provider;
  std::shared_ptr<llm::Provider> llm_provider;

  bool IsEnabled() const { return enabled.value_or(true); }
  // When enabled: compaction before each run, after each turn and on
  // overflow (policy 7), the positive sizes, the model and the provider
  // object when given, and the summary role "user". Otherwise nothing
  // changes.
  void ApplyToRunConfig(ostrel::coder::embed::RunConfig& config) const;
};

}  // namespace ostrel::agent::coder
