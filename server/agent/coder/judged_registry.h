#pragma once

// JudgedRegistry puts the coding agent's tools behind the same safety road
// as the agent loop's: the persona gate, a risk level per tool (which the
// judge's overrides may raise), the LLM judge for "high" and "critical"
// calls, the user's approval when the judge or the risk demands it, and a
// memory of the judge's recent decisions per session that the judge sees
// again. Denials are failed tool results, so the model
// can react; only a persona revoked during the run is an error.
//
// The judge sees the arguments with every key kept, secrets redacted at any
// depth and long texts cut one by one; that same summary goes to the
// approval request, and the verdict cache is keyed on the whole redacted
// arguments, so two calls that differ only past the cut are reviewed apart.
//
// Safe from any thread: calls arrive from many runs at once; the decision
// memory has its own short-held lock, never held while the gate, the judge,
// the escalation or the inner registry work.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "coder/agent/tool_registry.h"
#include "lib/llm/tools/platform_tool.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/events/bus.h"
#include "server/gateway/loop/escalation.h"
#include "server/judge/judge.h"
#include "server/persona/gate.h"

namespace ostrel::agent::coder {

// The risk of the coding agent's built-in tools; written over the configured
// risks, so these names keep these levels.
const std::map<std::string, std::string, std::less<>>& BuiltinCoderRiskMap();

// Answered to the model when a call needs the user's approval and nothing
// can ask for it.
inline constexpr std::string_view kEscalationUnavailable =
    "Tool call denied: escalation required but unavailable. Configure an escalation handler to allow "
    "critical-risk tools.";

// The longest text value of the arguments the judge is shown; longer ones
// are cut each on its own.
inline constexpr int kJudgeArgValueMax = 200;

// The arguments as the judge and the approval request see them: every key,
// secrets redacted at any depth, text values longer than kJudgeArgValueMax
// cut on their own; raw text cut to kJudgeArgValueMax when the arguments are
// not a JSON object; "{}" for none.
std::string ArgsSummaryForJudge(std::string_view args);

// Looks up a platform tool's definition by name.
using ToolkitLookup = std::function<std::optional<llm::tools::PlatformToolDef>(std::string_view name)>;

struct JudgedRegistryOptions {
  // How long to wait for the user's decision; 300 s when zero or less.
  std::chrono::nanoseconds escalation_timeout{0};
  // The configured risks (the platform toolkit's); the built-in map wins.
  std::map<std::string, std::string> risk_map;
  // Asked for a tool neither map names (tools that come and go, such as a
  // plugin's); none, or nullopt: the tool counts as "critical".
  std::function<std::optional<std::string>(std::string_view name)> risk_lookup;
  size_t max_decisions_per_session = 10;
  size_t max_sessions = 1000;
  // Ends when the server stops. An escalated call outlives its run's own
  // deadline, but not this: its wait and an approved call still going are
  // cancelled then, so a shutdown never waits for a long approved command.
  Context shutdown = Context::Background();
};

class JudgedRegistry final : public ostrel::coder::agent::ToolRegistry {
 public:
  // `inner` and `judge` are required; `escalation`, `bus` and `gate` may be
  // null. Every pointer must outlive the registry. Records carry "component"
  // "judged-registry".
  JudgedRegistry(ostrel::coder::agent::ToolRegistry& inner, judge::Judge& judge,
                 gateway::loop::EscalationHandler* escalation, events::Bus* bus, log::Logger logger,
                 const persona::Gate* gate, ToolkitLookup lookup, JudgedRegistryOptions options = {});
  JudgedRegistry(const JudgedRegistry&) = delete;
  JudgedRegistry& operator=(const JudgedRegistry&) = delete;

  // ostrel::coder::agent::ToolRegistry
  // The inner registry's definitions unchanged.
  std::vector<llm::tools::ToolDef> Definitions() const override { return inner_.Definitions(); }
  // The inner registry's outcome for a call that passes; a failed result for
  // every refusal ("Tool access denied for your access level.", "Tool call
  // denied by safety review: <reason>", "Tool call denied: unknown judge
  // decision", kEscalationUnavailable, "error: escalation failed: <cause>",
  // "error: escalation timed out or was cancelled", "Tool execution denied
  // by user"); the error "persona revoked during active run" for a persona
  // revoked mid-run.
  ostrel::coder::agent::ToolOutcome Execute(const Context& ctx, std::string_view call_id, std::string_view name,
                                    std::string_view args) override;

  // The effective risk map (for tests and the prompt).
  std::string RiskOf(std::string_view name) const;

 private:
  std::optional<ostrel::coder::agent::ToolOutcome> CheckPersonaGate(const Context& ctx, std::string_view name) const;
  ostrel::coder::agent::ToolOutcome Escalate(const Context& ctx, std::string_view call_id, std::string_view name,
                                     std::string_view args, const std::string& summary, const std::string& risk,
                                     const std::string& reason, double confidence);
  void EmitDecision(const Context& ctx, std::string_view name, const std::string& decision,
                    const std::string& reason, double confidence, bool cached, int64_t duration_ms) const;
  void RecordDecision(const std::string& session_id, judge::DecisionSummary summary);
  std::vector<judge::DecisionSummary> PriorDecisions(const std::string& session_id) const;

  ostrel::coder::agent::ToolRegistry& inner_;
  judge::Judge& judge_;
  gateway::loop::EscalationHandler* const escalation_;
  events::Bus* const bus_;
  const log::Logger log_;
  const persona::Gate* const gate_;
  const ToolkitLookup lookup_;
  const JudgedRegistryOptions options_;
  std::map<std::string, std::string, std::less<>> risk_map_;  // constant after construction

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::deque<judge::DecisionSummary>> decisions_;  // guarded by mu_
};

}  // namespace ostrel::agent::coder
