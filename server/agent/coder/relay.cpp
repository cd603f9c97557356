/*
 * Turns the events of a coding-agent run into server bus events and copies the server's compaction
 * settings into a run's configuration. RelayEvents takes envelopes from the queue until it closes
 * and hands each to one EventPublisher, whose Publish picks the bus type and payload by the kind
 * of event. The publisher remembers when each tool call started, so the same object must see a
 * call's start and its end. ApplyToRunConfig stands apart from that path and has to be called
 * before the run it configures.
 */
#include "server/agent/coder/relay.h"

#include <chrono>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "server/events/event.h"

namespace ostrel::agent::coder {
namespace {

namespace agentev = ostrel::coder::agent;

constexpr std::string_view kTruncatedSuffix = "... (truncated)";

// The limit counts bytes of the output alone and the suffix comes on top: 4096 bytes pass
// unchanged, while 5000 become 4096 plus the 15 of the suffix, 4111 in all.
std::string CutOutput(const std::string& output) {
  if (output.size() <= kToolEndOutputMax) return output;
  return output.substr(0, kToolEndOutputMax) + std::string(kTruncatedSuffix);
}

// The names are looked up by the variant's index, so they must stand in the order of the
// alternatives of agentev::Event. A new alternative needs its name at the same position.
std::string_view KindName(const agentev::Event& event) {
  static constexpr std::string_view kNames[] = {
      "turn_start",     "turn_end",        "text_delta",     "thinking_start", "thinking_delta",
      "thinking_end",   "toolcall_start",  "toolcall_delta", "toolcall_end",   "tool_start",
      "tool_end",       "usage",           "usage_partial",  "error",          "context_transformed",
      "compaction_start", "compaction_end"};
  return kNames[event.index()];
}

}  // namespace

// The context and both IDs are copied, so the caller's views need not outlive the constructor;
// `bus` is kept as a plain pointer.
EventPublisher::EventPublisher(const Context& ctx, std::string_view session_id, std::string_view run_id,
                               events::Bus* bus, const log::Logger& logger)
    : ctx_(ctx),
      session_id_(session_id),
      run_id_(run_id),
      bus_(bus),
      log_(logger.With({"session_id", std::string(session_id)})
               .With({"run_id", std::string(run_id)})
               .Component("coder-relay")) {}

void EventPublisher::Publish(const ostrel::coder::embed::EventEnvelope& envelope) {
  // Returning before the visit also means that no tool start is noted and no error event is logged
  // once the context has ended or when there is no bus.
  if (bus_ == nullptr || ctx_.Done()) return;
  events::Event out{.session_id = session_id_, .run_id = envelope.run_id.empty() ? run_id_ : envelope.run_id};
  // Cleared by the branches that only log, so that an event without a type does not reach the bus.
  bool publish = true;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, agentev::EventTurnStart>) {
          out.type = events::kAgentTurnStart;
        } else if constexpr (std::is_same_v<E, agentev::EventTextDelta>) {
          out.type = events::kTextDelta;
          out.payload = events::TextDeltaPayload{.delta = e.delta};
        } else if constexpr (std::is_same_v<E, agentev::EventToolStart>) {
          // The steady clock keeps the duration right when the system time is changed. A second
          // start with the same call ID replaces the first.
          tool_starts_[e.tool_call_id] = std::chrono::steady_clock::now();
          out.type = events::kToolStart;
          out.payload = events::ToolStartPayload{.tool_name = e.name, .call_id = e.tool_call_id, .args = e.args};
        } else if constexpr (std::is_same_v<E, agentev::EventToolEnd>) {
          // Stays 0 for an end whose start was not seen.
          int64_t duration_ms = 0;
          if (auto it = tool_starts_.find(e.tool_call_id); it != tool_starts_.end()) {
            duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - it->second)
                              .count();
            // Dropped once used, so the map holds only calls still running and a reused ID is
            // timed afresh.
            tool_starts_.erase(it);
          }
          out.type = events::kToolEnd;
          // A missing result counts as a failure with empty output, just as a result marked as an
          // error counts as a failure but keeps its text.
          out.payload = events::ToolEndPayload{.tool_name = e.name,
                                               .call_id = e.tool_call_id,
                                               .success = e.result.has_value() && !e.result->error,
                                               .duration_ms = duration_ms,
                                               .output = e.result ? CutOutput(e.result->output) : std::string()};
        } else if constexpr (std::is_same_v<E, agentev::EventTurnEnd>) {
          out.type = events::kAgentTurnEnd;
          // The turn's end borrows the payload of a completed run for its token counts; no
          // duration is measured here, hence the 0.
          out.payload = events::RunCompletedPayload{.duration_ms = 0,
                                                    .input_tokens = static_cast<int>(e.usage.input_tokens),
                                                    .output_tokens = static_cast<int>(e.usage.output_tokens)};
        } else if constexpr (std::is_same_v<E, agentev::EventCompactionStart>) {
          out.type = events::kCompactionStart;
          out.payload = events::CompactionStartPayload{.reason = e.reason, .tokens_before = e.tokens_before};
        } else if constexpr (std::is_same_v<E, agentev::EventCompactionEnd>) {
          out.type = events::kCompactionEnd;
          // An empty error text stands for a compaction that succeeded.
          out.payload = events::CompactionEndPayload{.reason = e.reason,
                                                     .tokens_before = e.tokens_before,
                                                     .tokens_after = e.tokens_after,
                                                     .duration_ms = e.duration_ms,
                                                     .error = e.err ? e.err->message() : std::string()};
        } else if constexpr (std::is_same_v<E, agentev::EventError>) {
          publish = false;
          const std::string text = e.err.message().empty() ? "unknown error" : e.err.message();
          log_.Warn("agent error event received", {{"error", text}});
        } else {
          // Every kind not named above ends here, so a new event kind shows up in the trace log
          // until it gets its own branch.
          publish = false;
          log_.Trace("unhandled coder event", {{"event_type", std::string(KindName(envelope.event))}});
        }
      },
      envelope.event);
  if (publish) bus_->Publish(ctx_, std::move(out));
}

void RelayEvents(const Context& ctx, std::string_view session_id, std::string_view run_id,
                 ostrel::coder::embed::OutputQueue* output, events::Bus* bus, const log::Logger& logger) {
  if (output == nullptr) return;
  // One publisher for the whole queue, so that tool starts are still known when their ends arrive.
  EventPublisher publisher(ctx, session_id, run_id, bus, logger);
  // The output queue closes when the run has ended; it is drained to the
  // end even after the run's context is done.
  while (Result<ostrel::coder::embed::EventEnvelope> next = output->Recv(Context::Background())) {
    publisher.Publish(*next);
  }
}

void CompactionConfig::ApplyToRunConfig(ostrel::coder::embed::RunConfig& config) const {
  // Leaves the whole configuration alone, the summary role included.
  if (!IsEnabled()) return;
  // Before each run too: a run that ended at a limit (or whose compaction
  // after the turn failed) leaves the next one a conversation to compact
  // before its first request.
  config.compaction_policy.bits = ostrel::coder::embed::kCompactPreRun | ostrel::coder::embed::kCompactPostTurn |
                                  ostrel::coder::embed::kCompactOnOverflow;
  // Zero or less means "not set" and keeps what the run already has: a reserve of 2048 in `config`
  // survives a reserve_tokens of 0 here.
  if (reserve_tokens > 0) config.reserve_tokens = reserve_tokens;
  if (keep_last_n_turns > 0) config.keep_last_n_turns = keep_last_n_turns;
  if (context_window > 0) config.context_window = context_window;
  if (!model.empty()) config.compaction_model = model;
  // The provider name only chose `llm_provider`; the run keeps its own name
  // for its model look-ups.
  if (llm_provider) {
    // The provider object and its name are set together; a name without an object changes nothing.
    config.compaction_llm_provider = llm_provider;
    config.compaction_provider = provider;
  }
  config.summarise_role = "user";
}

}  // namespace ostrel::agent::coder
