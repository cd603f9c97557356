#pragma once

// The pipeline's stages that carry no persona or judge policy: "validate"
// (arguments against the tool's schema, and the redacted argument summary),
// "policy" (block and allow lists, rate limits), "execute" (runs the tool,
// containing a crash), "postprocess" (escape sequences out, output cut) and
// "audit" (the audit record and "tool.end"). Each keeps no per-call state and
// is safe from any thread.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/llm/tools/tool.h"
#include "server/events/bus.h"
#include "server/gateway/loop/audit.h"
#include "server/gateway/loop/tool.h"
#include "server/gateway/pipeline/pipeline.h"

namespace ostrel::gateway::pipeline {

inline constexpr std::string_view kStageValidate = "validate";
inline constexpr std::string_view kStagePersonaGate = "persona_gate";
inline constexpr std::string_view kStagePolicy = "policy";
inline constexpr std::string_view kStageJudge = "judge";
inline constexpr std::string_view kStageExecute = "execute";
inline constexpr std::string_view kStagePostProcess = "postprocess";
inline constexpr std::string_view kStageRedaction = "redaction";
inline constexpr std::string_view kStageAudit = "audit";

// Longest redacted argument summary before it is cut.
inline constexpr int kRedactedArgsMaxLen = 200;
// Longest output carried by "tool.end" before it is cut.
inline constexpr size_t kToolEndOutputMax = 4096;

// Checks the arguments against the tool's parameter schema (when it has one):
// a mismatch fails with loop::kErrInvalidParams joined with the checker's
// error. Then sets `redacted_args` (also for tools without a schema), secrets
// hidden and every text passed through `redact` (when given), so that the
// logs keep nothing the memory store would not.
class ValidateStage final : public Stage {
 public:
  explicit ValidateStage(loop::TextRedactor redact = nullptr) : redact_(std::move(redact)) {}
  Status Execute(const Context& ctx, CallContext& call) override;
  std::string_view Name() const override { return kStageValidate; }

 private:
  const loop::TextRedactor redact_;
};

struct PolicyConfig {
  std::vector<std::string> allowed_tools;   // non-empty: only these may run
  std::vector<std::string> blocked_tools;   // never run; wins over the allow list
  std::map<std::string, Rate> rate_limits;  // per tool, counted per session
  std::optional<Rate> session_limit;        // over all calls of a session
};

// Refuses blocked tools and tools outside a non-empty allow list with
// loop::kErrPolicyBlocked, and calls beyond a rate with loop::kErrRateLimited.
// A call that passes its tool's limit stays counted there even when the
// session limit then refuses it.
class PolicyChecker final : public Stage {
 public:
  // `limiter` is shared with the other pipelines' policy stages and must
  // outlive this stage.
  PolicyChecker(PolicyConfig config, RateLimiter& limiter) : config_(std::move(config)), limiter_(limiter) {}
  Status Execute(const Context& ctx, CallContext& call) override;
  std::string_view Name() const override { return kStagePolicy; }

 private:
  const PolicyConfig config_;
  RateLimiter& limiter_;
};

// Runs the tool: its function from `funcs`, else the fallback executor, else
// loop::kErrToolNotFound. A crash (an exception) in either becomes
// loop::kErrToolPanic joined with the crash value's text. On success the
// output becomes `result`; output returned together with an error is
// dropped.
class ExecuteStage final : public Stage {
 public:
  // `fallback` may be null; otherwise it must outlive the stage.
  // `default_timeout` of 0 or less: no deadline of the stage's own.
  ExecuteStage(std::map<std::string, llm::tools::ExecutorFunc> funcs, loop::ToolExecutor* fallback,
               std::chrono::nanoseconds default_timeout)
      : funcs_(std::move(funcs)), fallback_(fallback), default_timeout_(default_timeout) {}
  Status Execute(const Context& ctx, CallContext& call) override;
  std::string_view Name() const override { return kStageExecute; }

 private:
  const std::map<std::string, llm::tools::ExecutorFunc> funcs_;
  loop::ToolExecutor* const fallback_;
  const std::chrono::nanoseconds default_timeout_;
};

struct PostProcessConfig {
  int max_output_bytes = 0;  // 0 or less: no limit
  bool strip_ansi = false;   // remove terminal escape sequences first
};

// Removes escape sequences (when configured), then cuts an output longer than
// max_output_bytes at a character boundary with a note naming the limit and
// the full length. Always passes.
class PostProcessStage final : public Stage {
 public:
  explicit PostProcessStage(PostProcessConfig config) : config_(config) {}
  Status Execute(const Context& ctx, CallContext& call) override;
  std::string_view Name() const override { return kStagePostProcess; }

 private:
  const PostProcessConfig config_;
};

// Writes the "tool call completed" record and publishes "tool.end". Always
// passes.
class AuditStage final : public Stage {
 public:
  // `bus` may be null (no event); otherwise it must outlive the stage.
  explicit AuditStage(events::Bus* bus) : bus_(bus) {}
  Status Execute(const Context& ctx, CallContext& call) override;
  std::string_view Name() const override { return kStageAudit; }

 private:
  events::Bus* const bus_;
};

// The audit of one call, finished or failed: logs "tool call completed" on
// the call's logger (fields "tool", "call_id", "session_id", "run_id",
// "source", "risk_level", "args_redacted", "result_len", "success",
// "duration_ms", for a failed call "error", and with a persona in `ctx`
// "persona_tier" and "persona_id") and, with a bus, publishes "tool.end"
// carrying the result, or for a failed call the error's text, cut to 4096
// bytes plus "... (truncated)". The audit stage calls it for every call that
// passed the pipeline; the executor calls it for a call a stage stopped, so
// that every "tool.start" has its "tool.end".
void RecordCall(const Context& ctx, events::Bus* bus, const CallContext& call);

}  // namespace ostrel::gateway::pipeline
