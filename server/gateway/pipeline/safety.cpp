/*
 * Decides whether a tool call may go ahead and cleans its output, with each stage answering
 * through the Status it returns. The gate and the judge run their checks on the persona and flags
 * found in the context, and a failing Status carries the refusal or the demand for approval. The
 * judge stage copies a session's earlier verdicts out under the mutex, asks for a review without
 * holding it, then publishes and stores the new verdict before turning it into an outcome.
 * Redaction runs a process-wide table of compiled patterns over the result, each step working on
 * the text the previous one left.
 */
#include "server/gateway/pipeline/safety.h"

#include <re2/re2.h>

#include <chrono>
#include <utility>

#include "server/gateway/loop/audit.h"
#include "server/gateway/loop/errors.h"
#include "server/gateway/loop/runctx/runctx.h"

namespace ostrel::gateway::pipeline {
namespace {

using llm::tools::PlatformToolDef;

// RE2 reads a backslash in a rewrite as an escape; the replacements are literal.
std::string Literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Doubling is enough, as the backslash is the only special character in a rewrite. The text
    // `\1` becomes `\\1` and is written out as `\1` instead of inserting the first group.
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One replacement of a redaction step.
struct Rule {
  // Held by pointer because an RE2 can be neither copied nor moved, while a growing vector has to
  // move its rules.
  std::unique_ptr<const RE2> pattern;
  std::string rewrite;  // the literal replacement, escaped for RE2
  Rule(const char* re, std::string_view with)
      : pattern(std::make_unique<const RE2>(re)), rewrite(Literal(with)) {}
};

struct Step {
  // Must match a name in FlagFor() exactly. It is also what Redact() reports as applied.
  std::string name;  // the persona redaction flag it belongs to
  std::vector<Rule> rules;
};

// Compiled once for the process and never destroyed; RE2 matching is safe
// from any thread.
const std::vector<Step>& RedactionSteps() {
  // The language runs this initialiser once even when several threads arrive together; the others
  // wait for it.
  static const std::vector<Step>* const steps = [] {
    auto* s = new std::vector<Step>();
    // The reference points into the vector, and the next emplace_back on `s` may move the
    // elements. All rules of a step must therefore be added before the next step is created.
    Step& tool_meta = s->emplace_back(Step{.name = "strip_tool_metadata"});
    tool_meta.rules.emplace_back(
        R"re((?i)tool[_\-]?(?:call|use)[_\-]?(?:id)?[\s:="]*[a-zA-Z0-9_\-]+(?:\.[a-zA-Z0-9]+)*)re",
        "[tool reference redacted]");
    // The alternation tries names in this order, so "read" wins over
    // "read_file" and leaves "_file" behind.
    tool_meta.rules.emplace_back(
        R"re((?i)(?:tool|function)[\s:="]+(?:exec|write|edit|truncate|read|grep|find|ls|workspace_info|read_file|write_file|run_command|list_directory|remember|recall|forget|web_search|deep_research|search_and_save|schedule|list_schedules|cancel_schedule|config_set|config_get|persona_add|persona_remove|persona_list))re",
        "[tool reference redacted]");

    Step& internals = s->emplace_back(Step{.name = "strip_error_internals"});
    // A crash trace: a header naming a thread (or a Go goroutine, for programs
    // the tools run) by number, and the following lines that point into
    // source files.
    internals.rules.emplace_back(
        R"re((?m)^(?:goroutine|Thread|thread) \d+[^\n]*\n(?:[^\n]*\.(?:go|c|cc|cpp|cxx|h|hh|hpp):\d+[^\n]*\n?)*)re",
        "[internal error details redacted]\n");
    // Must stay ahead of the database rule below, whose `postgres[\s:]+.{5,}` would also match
    // such an address and swallow the rest of the line. This one stops at whitespace or a quote,
    // so the words after the address survive.
    internals.rules.emplace_back(R"re((?i)(?:postgres|postgresql|mysql|redis|amqp)://[^\s"']+)re",
                                 "[connection string redacted]");
    // The dot does not match a newline, so once five characters follow the separators the match
    // runs to the end of that line. With fewer, as in "sql: ab", the text stays.
    internals.rules.emplace_back(R"re((?i)(?:sql|postgres|database|pqxx)[\s:]+.{5,})re", "[internal error]");
    // Needs three or more components: "/home/me/ws/file.txt:12" is replaced together with its line
    // number, while "/tmp/x" is kept.
    internals.rules.emplace_back(R"re((?:/[a-zA-Z0-9._-]+){3,}(?:\.\w+)?(?::\d+)?)re", "[path redacted]");

    Step& persona_ids = s->emplace_back(Step{.name = "strip_persona_ids"});
    persona_ids.rules.emplace_back(
        R"re([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})re",
        "[id redacted]");
    // Takes everything up to the next whitespace as the value, punctuation included.
    persona_ids.rules.emplace_back(R"re((?i)persona[_\-]?(?:id|context|tier)[\s:="]*\S+)re",
                                   "[persona info redacted]");

    Step& identities = s->emplace_back(Step{.name = "strip_identities"});
    identities.rules.emplace_back(R"re([a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,})re",
                                  "[email redacted]");
    // Runs before the general rule below. In the other order "owner_chat_id: 99887" would lose
    // only "chat_id: 99887", leaving "owner_" in the text.
    identities.rules.emplace_back(
        R"re((?i)(?:owner|operator)[_\-]?(?:chat[_\-]?id|email|identity|sender[_\-]?id)[\s:="]*\S+)re",
        "[identity redacted]");
    // The value is letters and digits only, so the match ends at the first other character after
    // it.
    identities.rules.emplace_back(
        R"re((?i)(?:user[_\-]?id|chat[_\-]?id|member[_\-]?id|sender[_\-]?id)[\s:="]*[a-zA-Z0-9]+)re",
        "[identity redacted]");
    return s;
  }();
  return *steps;
}

// Ties a step's name to its persona flag. An unlisted name counts as switched off, so a new step
// needs a line here as well as its rules, or Redact() skips it silently.
bool FlagFor(const persona::RedactionPolicy& policy, std::string_view step) {
  if (step == "strip_tool_metadata") return policy.strip_tool_metadata;
  if (step == "strip_error_internals") return policy.strip_error_internals;
  if (step == "strip_persona_ids") return policy.strip_persona_ids;
  if (step == "strip_identities") return policy.strip_identities;
  return false;
}

}  // namespace

Status PersonaGateStage::Execute(const Context& ctx, CallContext& call) {
  const persona::Context* sender = loop::runctx::PersonaContextFromContext(ctx);
  if (sender == nullptr) return OkStatus();
  // Stays empty when there is no toolkit or it does not know the tool. The gate is still asked and
  // decides on that empty definition.
  PlatformToolDef def;
  if (toolkit_ != nullptr) {
    if (std::optional<PlatformToolDef> found = toolkit_->Get(call.tool_name)) def = std::move(*found);
  }
  persona::CheckResult answer = gate_.Check(ctx, sender, call.tool_name, call.source, def);
  if (answer.allowed) return OkStatus();
  // Exactly one of the two sentinels goes into the error, so a caller can tell a revoked persona
  // from an ordinary refusal.
  const Sentinel& why = answer.revoked ? loop::kErrPersonaRevoked : loop::kErrPersonaDenied;
  return Fail(Error::Join({Error(why), Error(answer.reason)}));
}

Status JudgeStage::Execute(const Context& ctx, CallContext& call) {
  if (judge_ == nullptr) return OkStatus();
  // Checked before the risk is worked out, so a call the user has approved is not reviewed a
  // second time and cannot raise the same demand again.
  if (loop::runctx::IsEscalationApproved(ctx)) return OkStatus();

  std::string risk = judge_->RiskFor(call.tool_name, call.tool_def.risk_level);
  bool to_owner = false;
  if (const persona::Context* sender = loop::runctx::PersonaContextFromContext(ctx)) {
    const std::string& floor = sender->capabilities.judge_policy.risk_floor;
    // The floor can only raise the risk: "low" with a floor of "high" becomes "high", while
    // "critical" stays "critical". A floor that is no known level is ignored.
    if (llm::tools::ValidRiskLevel(floor)) risk = llm::tools::MaxRisk(risk, floor);
    to_owner = sender->capabilities.judge_policy.escalate_to_owner;
  }
  if (!llm::tools::RiskAtLeast(risk, llm::tools::kRiskHigh)) return OkStatus();

  judge::ReviewRequest request;
  request.session_id = call.session_id;
  request.tool_name = call.tool_name;
  request.tool_description = call.tool_def.description;
  request.risk_level = risk;
  for (const loop::runctx::ContextMessage& m : loop::runctx::ConversationContextFromContext(ctx)) {
    request.context.push_back(judge::ContextMessage{.role = m.role, .content = m.content});
  }
  // Read before the review, so the judge sees earlier verdicts but not this call's own. Two calls
  // of one session under review together do not see each other's either.
  request.prior_decisions = Decisions(call.session_id);
  // With null arguments both texts keep their default value.
  if (!call.args.is_null()) {
    request.args_redacted = loop::ArgsSummaryForJudge(call.args, options_.max_arg_value_len);
    // Rendered again without a length limit, so two calls that differ only beyond the cut do not
    // share a cached verdict.
    request.args_cache_text = loop::ArgsSummaryForJudge(call.args, /*max_value_len=*/0);
  }

  // The steady clock is immune to changes of the system time. The time is taken for failed reviews
  // too, since their event reports it as well.
  const auto start = std::chrono::steady_clock::now();
  Result<judge::Verdict> verdict = judge_->Review(ctx, request);
  const int64_t latency_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

  // Shared by the failing and the answered path, so each review gives one event when there is a
  // bus. The captures by reference hold because it is called only within this function.
  auto publish = [&](const std::string& decision, const std::string& reason, double confidence, bool cached) {
    if (bus_ == nullptr) return;
    events::JudgeDecisionPayload payload;
    payload.tool_name = call.tool_name;
    payload.decision = decision;
    payload.reason = reason;
    payload.confidence = confidence;
    payload.cached = cached;
    payload.duration_ms = latency_ms;
    events::Event event;
    event.type = events::kJudgeDecision;
    event.session_id = call.session_id;
    event.run_id = call.run_id;
    event.payload = std::move(payload);
    bus_->Publish(ctx, std::move(event));
  };

  // Returns before Record(): a failed review is no verdict, so later reviews of the session do not
  // see it.
  if (!verdict) {
    call.log.Error("judge review failed, escalating", {{"error", verdict.error()}, {"tool", call.tool_name}});
    const std::string reason = "judge unavailable: " + verdict.error().message();
    publish(std::string(judge::kDecisionEscalate), reason, 0, false);
    return Fail(loop::NewEscalationRequired(
        {.reason = reason, .confidence = 0, .risk_level = risk, .escalate_to_owner = to_owner}));
  }

  // Published and stored as the judge gave it, before the outcome is chosen. An approval of a
  // critical call is therefore remembered as "approve" even though the stage demands the user's
  // consent.
  publish(verdict->decision, verdict->reason, verdict->confidence, verdict->cached);
  Record(call.session_id,
         judge::DecisionSummary{
             .tool_name = call.tool_name, .decision = verdict->decision, .reason = verdict->reason});

  if (verdict->decision == judge::kDecisionApprove) {
    // Tests the effective risk, so a persona floor of "critical" forces the demand for a tool that
    // is itself rated lower.
    if (risk != llm::tools::kRiskCritical) return OkStatus();
    call.log.Info("critical risk tool: forcing escalation despite judge approval",
                  {{"tool", call.tool_name}});
    return Fail(loop::NewEscalationRequired({.reason = "critical risk requires user approval",
                                             .confidence = verdict->confidence,
                                             .risk_level = std::string(llm::tools::kRiskCritical),
                                             .escalate_to_owner = to_owner}));
  }
  if (verdict->decision == judge::kDecisionEscalate) {
    call.log.Info(
        "judge escalated tool call, requesting user approval",
        {{"tool", call.tool_name}, {"reason", verdict->reason}, {"confidence", verdict->confidence}});
    return Fail(loop::NewEscalationRequired({.reason = verdict->reason,
                                             .confidence = verdict->confidence,
                                             .risk_level = risk,
                                             .escalate_to_owner = to_owner}));
  }
  // From here on the call is refused whatever the decision says; the branches differ only in the
  // log line. Decisions are compared exactly, so "Approve" ends up here.
  if (verdict->decision == judge::kDecisionDeny) {
    call.log.Warn("judge denied tool call", {{"tool", call.tool_name}, {"reason", verdict->reason}});
  } else {
    call.log.Warn("unknown judge decision, denying",
                  {{"tool", call.tool_name}, {"decision", verdict->decision}});
  }
  return Fail(loop::kErrToolDenied);
}

void JudgeStage::Record(const std::string& session_id, judge::DecisionSummary summary) {
  std::lock_guard lock(mu_);
  auto it = decisions_.find(session_id);
  // Only a session not yet in the map can push another out. At 1000 of 1000 one entry goes and one
  // comes, so the size stays put. The test for an empty map matters with a limit of 0: there would
  // be nothing to erase, and the map then holds one session.
  if (it == decisions_.end()) {
    // No age order is kept: whichever session the map yields first goes.
    if (!decisions_.empty() && decisions_.size() >= options_.max_sessions)
      decisions_.erase(decisions_.begin());
    it = decisions_.emplace(session_id, std::deque<judge::DecisionSummary>{}).first;
  }
  // The newest goes to the back and the surplus leaves from the front: with a limit of 10 the
  // eleventh verdict drops the first.
  it->second.push_back(std::move(summary));
  while (it->second.size() > options_.max_decisions_per_session) it->second.pop_front();
}

std::vector<judge::DecisionSummary> JudgeStage::Decisions(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = decisions_.find(session_id);
  if (it == decisions_.end()) return {};
  // A copy, oldest first, so the caller can use it after the lock is released while other calls
  // add verdicts.
  return {it->second.begin(), it->second.end()};
}

size_t JudgeStage::SessionCountForTest() const {
  std::lock_guard lock(mu_);
  return decisions_.size();
}

RedactionOutcome Redact(std::string_view text, const persona::RedactionPolicy& policy) {
  RedactionOutcome out{.text = std::string(text)};
  for (const Step& step : RedactionSteps()) {
    if (!FlagFor(policy, step.name)) continue;
    // The text is compared around the whole step, so a step is listed once however many of its
    // rules matched, and not at all when none did.
    const std::string before = out.text;
    for (const Rule& rule : step.rules) RE2::GlobalReplace(&out.text, *rule.pattern, rule.rewrite);
    if (out.text != before) out.applied.push_back(step.name);
  }
  return out;
}

Status RedactionStage::Execute(const Context& ctx, CallContext& call) {
  if (call.result.empty()) return OkStatus();
  const persona::Context* sender = loop::runctx::PersonaContextFromContext(ctx);
  if (sender == nullptr || !sender->capabilities.redaction_policy.Active()) return OkStatus();
  RedactionOutcome redacted = Redact(call.result, sender->capabilities.redaction_policy);
  // Unchanged text leaves no trace: neither the metadata nor the event is produced.
  if (redacted.text == call.result) return OkStatus();
  // Only the text is moved out; `redacted.applied` is still needed for the event below.
  call.result = std::move(redacted.text);
  call.SetMeta(std::string(kMetaRedactionApplied), true);
  // The metadata above is set with or without a bus, so later readers of the call do not depend on
  // events being enabled.
  if (bus_ != nullptr) {
    events::AudienceRedactionPayload payload;
    payload.persona_id = sender->persona_id;
    payload.tier = sender->tier.String();
    payload.tool_name = call.tool_name;
    payload.fields_applied = std::move(redacted.applied);
    events::Event event;
    event.type = events::kAudienceRedaction;
    event.session_id = call.session_id;
    event.run_id = call.run_id;
    event.payload = std::move(payload);
    bus_->Publish(ctx, std::move(event));
  }
  return OkStatus();
}

}  // namespace ostrel::gateway::pipeline
