#pragma once

// The pipeline's safety stages, which apply the sender's persona and the
// safety judge to each call: "persona_gate" decides whether the sender may use
// the tool at all, "judge" sends risky calls to the judge and turns its
// verdict into a pass, a denial or a demand for the user's approval, and
// "redaction" scrubs the output before the model sees it. They read the
// run's persona, the escalation-approved flag and the recent conversation
// from the call's context; without a persona the gate and the redaction pass
// every call unchanged and the judge uses the tool's own risk level.
//
// The approval itself is not raised here: the judge stage fails with an
// escalation demand (loop::NewEscalationRequired), the loop asks the user
// and, on approval, runs the call again with the approved flag, which the
// judge stage then honours.
//
// All three are shared by every call of a loop runner and safe from any
// thread; the judge stage's memory of verdicts is guarded by its own mutex,
// never held while the judge is asked.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/llm/tools/platform_tool.h"
#include "server/events/bus.h"
#include "server/gateway/pipeline/pipeline.h"
#include "server/gateway/pipeline/stages.h"
#include "server/judge/judge.h"
#include "server/judge/verdict.h"
#include "server/persona/gate.h"

namespace ostrel::gateway::pipeline {

// Where the gate finds a tool's platform definition (the composition root
// answers it from the platform toolkit).
class ToolkitLookup {
 public:
  virtual ~ToolkitLookup() = default;
  virtual std::optional<llm::tools::PlatformToolDef> Get(std::string_view name) const = 0;
};

// Asks the persona gate about the call (with the tool's platform definition,
// or an empty one for a tool the toolkit does not know). A revocation fails
// with loop::kErrPersonaRevoked joined with the gate's reason, any other
// refusal with loop::kErrPersonaDenied joined with it.
class PersonaGateStage final : public Stage {
 public:
  // `gate` and `toolkit` (may be null) must outlive the stage.
  PersonaGateStage(const persona::Gate& gate, const ToolkitLookup* toolkit)
      : gate_(gate), toolkit_(toolkit) {}
  Status Execute(const Context& ctx, CallContext& call) override;
  std::string_view Name() const override { return kStagePersonaGate; }

 private:
  const persona::Gate& gate_;
  const ToolkitLookup* const toolkit_;
};

struct JudgeStageOptions {
  size_t max_decisions_per_session = 10;  // the newest verdicts kept per session
  size_t max_sessions = 1000;             // sessions remembered at once
  // The longest text value of the arguments the judge is shown; longer ones
  // are cut each on its own (every key stays in view).
  int max_arg_value_len = 1024;
};

// Reviews calls whose effective risk (the tool's level, raised to the
// persona's known risk floor) is "high" or "critical"; calls below pass, as
// does everything when there is no judge or the call was approved by the
// user. An approval passes ("critical": an escalation demand "critical risk
// requires user approval"), "escalate" becomes an escalation demand with the
// verdict's reason, "deny" and any other decision loop::kErrToolDenied; a
// failing review becomes an escalation demand "judge unavailable: <error>".
// Publishes "judge.decision" for every review and remembers the verdicts of
// each session, which it shows the judge with the session's later reviews.
// The judge sees every argument key with secrets redacted at any depth and
// long values cut (loop::ArgsSummaryForJudge); its verdict cache is keyed on
// the whole redacted arguments.
class JudgeStage final : public Stage {
 public:
  // `judge` (null: every call passes) and `bus` (null: no events) must
  // outlive the stage.
  JudgeStage(judge::Judge* judge, events::Bus* bus, JudgeStageOptions options = {})
      : judge_(judge), bus_(bus), options_(options) {}
  Status Execute(const Context& ctx, CallContext& call) override;
  std::string_view Name() const override { return kStageJudge; }

  // The number of sessions whose verdicts are remembered. For tests: the
  // eviction is otherwise visible only through later reviews.
  size_t SessionCountForTest() const;

 private:
  void Record(const std::string& session_id, judge::DecisionSummary summary);
  std::vector<judge::DecisionSummary> Decisions(const std::string& session_id) const;

  judge::Judge* const judge_;
  events::Bus* const bus_;
  const JudgeStageOptions options_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::deque<judge::DecisionSummary>> decisions_;  // guarded by mu_
};

// Applies the persona's redaction flags to the output, in the order
// "strip_tool_metadata", "strip_error_internals", "strip_persona_ids",
// "strip_identities"; when the text changed, sets the metadata
// "redaction.applied" and publishes "audience.redaction" naming the steps
// that changed it. Never fails.
class RedactionStage final : public Stage {
 public:
  // `bus` may be null; otherwise it must outlive the stage.
  explicit RedactionStage(events::Bus* bus) : bus_(bus) {}
  Status Execute(const Context& ctx, CallContext& call) override;
  std::string_view Name() const override { return kStageRedaction; }

 private:
  events::Bus* const bus_;
};

// The redaction steps on their own: `text` after every step whose flag is set
// in `policy`, with the names of the steps that changed it, in order.
struct RedactionOutcome {
  std::string text;
  std::vector<std::string> applied;
};
RedactionOutcome Redact(std::string_view text, const persona::RedactionPolicy& policy);

}  // namespace ostrel::gateway::pipeline
