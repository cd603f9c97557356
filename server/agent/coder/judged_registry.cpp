/*
 * Puts checks in front of an inner tool registry, so that a tool call runs at once, is refused, or
 * waits for a person's approval. Execute first asks the persona gate, then works out a risk level;
 * calls below high risk go straight to the inner registry, the rest go to the judge. An approval
 * from the judge runs a high-risk call, while a critical one, an escalating verdict or a failed
 * review goes on to Escalate, which blocks until someone answers. Verdicts are published on the
 * bus and kept per session behind a mutex, and earlier ones are handed to the judge with the next
 * review.
 */
#include "server/agent/coder/judged_registry.h"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/runtime/json.h"
#include "lib/runtime/utf8.h"
#include "server/events/event.h"
#include "server/gateway/loop/audit.h"
#include "server/gateway/loop/errors.h"
#include "server/gateway/loop/runctx/runctx.h"

namespace ostrel::agent::coder {
namespace {

namespace runctx = gateway::loop::runctx;
using ToolOutcome = ostrel::coder::agent::ToolOutcome;

constexpr auto kDefaultEscalationTimeout = std::chrono::seconds(300);

// The refusal travels as an ordinary tool result with its error flag set. The outcome's own error
// field stays unset, unlike the revoked case in CheckPersonaGate.
ToolOutcome Denied(std::string text) {
  return ToolOutcome{.result = llm::tools::ToolResult{.output = std::move(text), .error = true}};
}

// Failure comes back as a discarded JSON value instead of an error, so a caller's single
// is_object() test covers malformed text, text over the bounds, arrays and scalars alike.
nlohmann::json ParseArgs(std::string_view args) {
  // Over the bounds reads as text that is no JSON.
  return json::ParseBounded(args, json::kModelTextBounds).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& BuiltinCoderRiskMap() {
  // Allocated once and never freed, so the returned reference stays valid even while other static
  // objects are being destroyed at exit. The transparent comparator allows lookups by string_view
  // without building a string.
  static const auto* const kMap = new std::map<std::string, std::string, std::less<>>{
      {"exec", "critical"}, {"write", "high"}, {"edit", "high"}, {"truncate", "high"},      {"read", "low"},
      {"grep", "low"},      {"find", "low"},   {"ls", "low"},    {"workspace_info", "low"},
  };
  return *kMap;
}

// Objects are summarised value by value; other text is passed on raw. For example, "[1,2]" is no
// object and comes back unchanged if it fits kJudgeArgValueMax, while longer text is cut to that
// length and gains "...", so the result can exceed the limit by three characters.
std::string ArgsSummaryForJudge(std::string_view args) {
  if (args.empty()) return "{}";
  const nlohmann::json parsed = ParseArgs(args);
  if (!parsed.is_object()) {
    if (args.size() <= static_cast<size_t>(kJudgeArgValueMax)) return std::string(args);
    return std::string(args.substr(0, kJudgeArgValueMax)) + "...";
  }
  return gateway::loop::ArgsSummaryForJudge(parsed, kJudgeArgValueMax);
}

// Null is accepted for three of the collaborators: without a gate the persona check is skipped,
// without a bus nothing is published, and without an escalation handler a call that needs approval
// is denied.
JudgedRegistry::JudgedRegistry(ostrel::coder::agent::ToolRegistry& inner, judge::Judge& judge,
                               gateway::loop::EscalationHandler* escalation, events::Bus* bus, log::Logger logger,
                               const persona::Gate* gate, ToolkitLookup lookup, JudgedRegistryOptions options)
    : inner_(inner),
      judge_(judge),
      escalation_(escalation),
      bus_(bus),
      log_(logger.Component("judged-registry")),
      gate_(gate),
      lookup_(std::move(lookup)),
      options_(std::move(options)) {
  // The order matters: the built-in levels are written second and overwrite configured ones. An
  // option that lists "exec" as "low" still ends up as "critical" here, so options can only add
  // tools the built-in map doesn't name.
  for (const auto& [name, level] : options_.risk_map) risk_map_[name] = level;
  for (const auto& [name, level] : BuiltinCoderRiskMap()) risk_map_[name] = level;
}

// Looks in the merged map first, then asks the optional lookup, whose answer counts only if it is
// a valid level. A tool that neither knows is rated critical, so a newly added tool gets the
// strictest handling until someone gives it a level.
std::string JudgedRegistry::RiskOf(std::string_view name) const {
  if (const auto it = risk_map_.find(name); it != risk_map_.end()) return it->second;
  if (options_.risk_lookup) {
    if (std::optional<std::string> risk = options_.risk_lookup(name); risk && llm::tools::ValidRiskLevel(*risk)) {
      return *risk;
    }
  }
  return std::string(llm::tools::kRiskCritical);
}

// An empty result means the call may go on; a value is the finished refusal for the caller to
// return. Execute uses it before a call, and Escalate uses it again after the wait.
std::optional<ToolOutcome> JudgedRegistry::CheckPersonaGate(const Context& ctx, std::string_view name) const {
  if (gate_ == nullptr) return std::nullopt;
  const persona::Context* sender = runctx::PersonaContextFromContext(ctx);
  if (sender == nullptr) return std::nullopt;
  // The gate is still asked when the lookup is unset or doesn't know the tool; it then gets a
  // default-constructed definition.
  llm::tools::PlatformToolDef def;
  if (lookup_) {
    if (std::optional<llm::tools::PlatformToolDef> found = lookup_(name)) def = std::move(*found);
  }
  const persona::CheckResult check = gate_->Check(ctx, sender, name, "builtin", def);
  if (check.allowed) return std::nullopt;
  // A revoked persona is kept apart from a plain denial: it is announced on the bus if there is
  // one, and the outcome carries an error instead of a tool result.
  if (check.revoked) {
    if (bus_ != nullptr) {
      bus_->Publish(ctx, events::Event{.type = events::kPersonaRevokedMidRun,
                                       .session_id = runctx::SessionIDFromContext(ctx),
                                       .run_id = runctx::RunIDFromContext(ctx),
                                       .payload = events::PersonaRevokedMidRunPayload{
                                           .persona_id = sender->persona_id,
                                           .tier = std::string(sender->tier.String()),
                                           .session_id = runctx::SessionIDFromContext(ctx),
                                           .run_id = runctx::RunIDFromContext(ctx)}});
    }
    return ToolOutcome{.error = Error(gateway::loop::kErrPersonaRevoked)};
  }
  return Denied("Tool access denied for your access level.");
}

ToolOutcome JudgedRegistry::Execute(const Context& ctx, std::string_view call_id, std::string_view name,
                                    std::string_view args) {
  // The gate comes before the approval flag on purpose of order: a context already marked as
  // approved skips the judge, but not the persona check.
  if (std::optional<ToolOutcome> refused = CheckPersonaGate(ctx, name)) return std::move(*refused);
  if (runctx::IsEscalationApproved(ctx)) return inner_.Execute(ctx, call_id, name, args);

  std::string risk = judge_.RiskFor(name, RiskOf(name));
  // Works on a copy because the sender's policy may add the escalate-to-owner mark. From here on
  // call_ctx must be passed along, since Escalate reads that mark from its context.
  Context call_ctx = ctx;
  if (const persona::Context* sender = runctx::PersonaContextFromContext(ctx)) {
    const persona::JudgePolicy& policy = sender->capabilities.judge_policy;
    // The floor can raise the risk but not lower it: a "low" call with a floor of "high" becomes
    // "high" and is reviewed, while a "critical" one stays critical. An invalid floor is ignored.
    if (llm::tools::ValidRiskLevel(policy.risk_floor)) risk = llm::tools::MaxRisk(risk, policy.risk_floor);
    if (policy.escalate_to_owner) call_ctx = runctx::WithEscalateToOwner(call_ctx);
  }
  // Calls below high risk leave here with no review, no decision event and no entry in the
  // session's history.
  if (!llm::tools::RiskAtLeast(risk, llm::tools::kRiskHigh)) return inner_.Execute(call_ctx, call_id, name, args);

  const std::string session_id = runctx::SessionIDFromContext(call_ctx);
  const std::string summary = ArgsSummaryForJudge(args);
  // The history is read before this call's verdict is recorded, so the judge sees only earlier
  // decisions.
  judge::ReviewRequest request{.session_id = session_id,
                               .tool_name = std::string(name),
                               .risk_level = risk,
                               .args_redacted = summary,
                               .prior_decisions = PriorDecisions(session_id)};
  if (const nlohmann::json parsed = ParseArgs(args); parsed.is_object()) {
    request.args_cache_text = gateway::loop::ArgsSummaryForJudge(parsed, /*max_value_len=*/0);
  }
  for (const runctx::ContextMessage& m : runctx::ConversationContextFromContext(call_ctx)) {
    request.context.push_back({.role = m.role, .content = m.content});
  }

  // A steady clock keeps the measured duration right when the system time is adjusted during the
  // review.
  const auto started = std::chrono::steady_clock::now();
  Result<judge::Verdict> verdict = judge_.Review(call_ctx, request);
  const int64_t duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // A failed review doesn't let the call through; a person has to decide. The event reports an
  // escalation with confidence 0, but nothing is added to the session's history, as the judge gave
  // no verdict.
  if (!verdict) {
    log_.Error("judge review failed, escalating", {{"tool", std::string(name)}, {"error", verdict.error()}});
    const std::string reason = "judge unavailable: " + verdict.error().message();
    EmitDecision(call_ctx, name, std::string(judge::kDecisionEscalate), reason, 0, false, duration_ms);
    return Escalate(call_ctx, call_id, name, args, summary, risk, reason, 0);
  }
  EmitDecision(call_ctx, name, verdict->decision, verdict->reason, verdict->confidence, verdict->cached, duration_ms);
  // What is stored is the judge's own verdict, not the final outcome. A critical call that the
  // judge approves is recorded as approved even if the user then refuses it.
  RecordDecision(session_id, {.tool_name = std::string(name), .decision = verdict->decision, .reason = verdict->reason});

  if (verdict->decision == judge::kDecisionApprove) {
    // The judge's approval is enough for high risk only. With the level left at its built-in
    // value, an approved "write" runs now, whereas an approved "exec" still goes to a person.
    if (risk == llm::tools::kRiskCritical) {
      log_.Info("critical risk tool: forcing escalation despite judge approval", {{"tool", std::string(name)}});
      return Escalate(call_ctx, call_id, name, args, summary, risk, "critical risk requires user approval",
                      verdict->confidence);
    }
    return inner_.Execute(call_ctx, call_id, name, args);
  }
  if (verdict->decision == judge::kDecisionEscalate) {
    log_.Info("judge escalated tool call",
              {{"tool", std::string(name)}, {"reason", verdict->reason}, {"confidence", verdict->confidence}});
    return Escalate(call_ctx, call_id, name, args, summary, risk, verdict->reason, verdict->confidence);
  }
  if (verdict->decision == judge::kDecisionDeny) {
    log_.Warn("judge denied tool call", {{"tool", std::string(name)}, {"reason", verdict->reason}});
    return Denied("Tool call denied by safety review: " + verdict->reason);
  }
  // A decision string outside the three known ones is refused, so a new kind of verdict runs
  // nothing until it gets a branch here.
  log_.Warn("unknown judge decision, denying", {{"tool", std::string(name)}, {"decision", verdict->decision}});
  return Denied("Tool call denied: unknown judge decision");
}

// Blocks the calling thread until the request is resolved, the wait fails or the timeout passes.
// Only an explicit approval reaches the inner registry; the other paths return a refusal.
ToolOutcome JudgedRegistry::Escalate(const Context& ctx, std::string_view call_id, std::string_view name,
                                     std::string_view args, const std::string& summary, const std::string& risk,
                                     const std::string& reason, double confidence) {
  if (escalation_ == nullptr) {
    log_.Warn("escalation required but no handler available, denying", {{"tool", std::string(name)}});
    return Denied(std::string(kEscalationUnavailable));
  }
  // The owner is shown every argument and the paths whole, not the judge's
  // per-value cut; arguments that are no object keep the judge's text.
  const nlohmann::json parsed = ParseArgs(args);
  std::string shown = parsed.is_object()
                          ? gateway::loop::ArgsSummaryForApproval(parsed, gateway::loop::kApprovalSummaryBudget)
                          : summary;
  gateway::loop::EscalateRequest request{.run_id = runctx::RunIDFromContext(ctx),
                                         .session_id = runctx::SessionIDFromContext(ctx),
                                         .tool_name = std::string(name),
                                         .tool_call_id = std::string(call_id),
                                         .args_summary = std::move(shown),
                                         .risk_level = risk,
                                         .reason = reason,
                                         .confidence = confidence,
                                         .channel_name = runctx::ChannelNameFromContext(ctx),
                                         .recipient_id = runctx::RecipientIDFromContext(ctx),
                                         .escalate_to_owner = runctx::IsEscalateToOwner(ctx)};
  Result<std::string> id = escalation_->Escalate(ctx, request);
  if (!id) {
    log_.Error("failed to create escalation", {{"tool", std::string(name)}, {"error", id.error()}});
    return Denied("error: escalation failed: " + id.error().message());
  }
  // The wait and the approved call outlive the run's own deadline on purpose,
  // but end with the server.
  auto [detached, cancel_detached] = WithCancel(runctx::Detached(ctx));
  // The callback refers to cancel_detached, so it must stay declared after it: locals are
  // destroyed in reverse order, and the callback object goes first.
  const DoneCallback on_shutdown = options_.shutdown.OnDone([&cancel_detached] { cancel_detached(); });
  // A zero or negative option selects the default of 300 seconds, not an endless or immediate
  // wait.
  const auto timeout = options_.escalation_timeout > std::chrono::nanoseconds::zero()
                           ? options_.escalation_timeout
                           : std::chrono::nanoseconds(kDefaultEscalationTimeout);
  Result<bool> approved = escalation_->WaitForResolution(detached, *id, timeout);
  if (!approved) {
    log_.Warn("escalation wait error", {{"escalation_id", *id}, {"error", approved.error()}});
    return Denied("error: escalation timed out or was cancelled");
  }
  if (!*approved) {
    log_.Info("tool call denied by user", {{"tool", std::string(name)}, {"escalation_id", *id}});
    return Denied("Tool execution denied by user");
  }
  log_.Info("tool call approved by user, re-executing", {{"tool", std::string(name)}, {"escalation_id", *id}});
  // Access may have changed during the wait, so the gate is asked again before the call runs. The
  // context passed on is marked as approved, which makes Execute skip the judge if the call comes
  // through such a registry again.
  if (std::optional<ToolOutcome> refused = CheckPersonaGate(detached, name)) return std::move(*refused);
  return inner_.Execute(runctx::AddEscalationApproved(detached), call_id, name, args);
}

void JudgedRegistry::EmitDecision(const Context& ctx, std::string_view name, const std::string& decision,
                                  const std::string& reason, double confidence, bool cached,
                                  int64_t duration_ms) const {
  if (bus_ == nullptr) return;
  bus_->Publish(ctx, events::Event{.type = events::kJudgeDecision,
                                   .session_id = runctx::SessionIDFromContext(ctx),
                                   .run_id = runctx::RunIDFromContext(ctx),
                                   .payload = events::JudgeDecisionPayload{.tool_name = std::string(name),
                                                                           .decision = decision,
                                                                           .reason = reason,
                                                                           .confidence = confidence,
                                                                           .cached = cached,
                                                                           .duration_ms = duration_ms}});
}

// Keeps memory bounded in both directions. A new session at the limit pushes out the container's
// first entry, and the emptiness test avoids erasing from an empty container when max_sessions is
// 0.
void JudgedRegistry::RecordDecision(const std::string& session_id, judge::DecisionSummary summary) {
  std::lock_guard lock{mu_};
  auto it = decisions_.find(session_id);
  if (it == decisions_.end()) {
    if (decisions_.size() >= options_.max_sessions && !decisions_.empty()) decisions_.erase(decisions_.begin());
    it = decisions_.emplace(session_id, std::deque<judge::DecisionSummary>{}).first;
  }
  // Appending before trimming drops the oldest entries: with a limit of 3 and A, B, C stored,
  // adding D leaves B, C, D.
  it->second.push_back(std::move(summary));
  while (it->second.size() > options_.max_decisions_per_session) it->second.pop_front();
}

// Returns a copy made under the lock, so the caller can keep using it while other threads add
// decisions or evict the session. An unknown session gives an empty list.
std::vector<judge::DecisionSummary> JudgedRegistry::PriorDecisions(const std::string& session_id) const {
  std::lock_guard lock{mu_};
  const auto it = decisions_.find(session_id);
  if (it == decisions_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

}  // namespace ostrel::agent::coder
