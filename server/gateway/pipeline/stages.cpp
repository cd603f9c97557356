/*
 * Takes a tool call through argument checks, access and rate rules, the run itself, output
 * trimming and the closing record. Data moves on through the CallContext: validation fills
 * redacted_args, execution fills result, post-processing rewrites result in place, and RecordCall
 * reads both. Trimming therefore has to follow execution, and the record has to come last to see
 * the final result and duration. A step stops a call by returning a failed Status; none of them
 * sets call.error, which RecordCall reads to tell success from failure.
 */
#include "server/gateway/pipeline/stages.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "lib/runtime/clock.h"
#include "lib/runtime/guard.h"
#include "lib/runtime/utf8.h"
#include "server/gateway/loop/audit.h"
#include "server/gateway/loop/errors.h"
#include "server/gateway/loop/runctx/runctx.h"
#include "server/gateway/loop/schema/schema.h"

namespace ostrel::gateway::pipeline {
namespace {

bool Contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Colour and cursor sequences, operating-system commands ended by BEL, and
// character-set selections.
const RE2& AnsiPattern() {
  // Built once, on first use, and never deleted, so later calls skip compiling it and no
  // destructor runs at exit while another thread may still be matching.
  static const RE2* const pattern = new RE2(R"(\x1b\[[0-9;]*[a-zA-Z]|\x1b\][^\x07]*\x07|\x1b[()][AB012])");
  return *pattern;
}

// What a tool function returned, so that Guard's error means a crash only.
struct Returned {
  Result<std::string> output;
};

}  // namespace

Status ValidateStage::Execute(const Context& /*ctx*/, CallContext& call) {
  if (!call.tool_def.params_schema.is_null()) {
    // Joining keeps both errors findable: callers can match the gateway's sentinel, and the text
    // still says what the checker disliked.
    if (Status valid = loop::schema::ValidateParams(call.tool_def.params_schema, call.args); !valid) {
      return Fail(Error::Join({Error(loop::kErrInvalidParams), valid.error()}));
    }
  }
  // A mismatch has returned by now, so a call refused above keeps the redacted_args it came in
  // with.
  call.redacted_args = loop::ParamsSummaryForAudit(call.args, kRedactedArgsMaxLen, redact_);
  return OkStatus();
}

Status PolicyChecker::Execute(const Context& /*ctx*/, CallContext& call) {
  // Going first is what makes the block list win for a name on both lists. Both lists come before
  // the limiter, so a name they refuse uses up no quota.
  if (Contains(config_.blocked_tools, call.tool_name)) {
    call.log.Warn("tool blocked by policy", {{"tool", call.tool_name}});
    return Fail(loop::kErrPolicyBlocked);
  }
  if (!config_.allowed_tools.empty() && !Contains(config_.allowed_tools, call.tool_name)) {
    call.log.Warn("tool not in allowlist", {{"tool", call.tool_name}});
    return Fail(loop::kErrPolicyBlocked);
  }
  if (auto it = config_.rate_limits.find(call.tool_name); it != config_.rate_limits.end()) {
    // The key joins tool and session, "read:sess" for example, so sessions don't use up each
    // other's count. Tools without an entry in rate_limits skip this step.
    if (!limiter_.Allow(call.tool_name + ":" + call.session_id, it->second.count, it->second.window)) {
      call.log.Warn("tool rate limit exceeded", {{"tool", call.tool_name}});
      return Fail(loop::kErrRateLimited);
    }
  }
  if (config_.session_limit) {
    // Asked last, so a call refused by its tool's limit takes nothing from the session's quota.
    if (!limiter_.Allow("session:" + call.session_id, config_.session_limit->count,
                        config_.session_limit->window)) {
      call.log.Warn("session rate limit exceeded", {{"session", call.session_id}});
      return Fail(loop::kErrRateLimited);
    }
  }
  return OkStatus();
}

Status ExecuteStage::Execute(const Context& ctx, CallContext& call) {
  Context run_ctx = ctx;
  CancelFunc cancel;
  if (default_timeout_ > std::chrono::nanoseconds::zero()) {
    std::tie(run_ctx, cancel) = WithTimeout(ctx, default_timeout_);
  }
  const llm::tools::ExecutorFunc* func = nullptr;
  // An entry whose function is empty counts as missing, and the call goes on to the fallback.
  if (auto it = funcs_.find(call.tool_name); it != funcs_.end() && it->second) func = &it->second;

  Result<Returned> returned = Guard([&]() -> Returned {
    if (func != nullptr) return Returned{(*func)(run_ctx, call.args)};
    if (fallback_ != nullptr) return Returned{fallback_->Execute(run_ctx, call.tool_name, call.args)};
    return Returned{Fail(loop::kErrToolNotFound)};
  });
  // Reached after a crash too, because Guard has already turned the exception into an error value.
  // `cancel` is empty when no timeout was set.
  if (cancel) cancel();

  if (!returned) {
    const PanicDetail* panic = returned.error().As<PanicDetail>();
    const std::string value = panic != nullptr ? panic->value : returned.error().message();
    call.log.Error("tool execution panicked", {{"tool", call.tool_name}, {"panic", value}});
    return Fail(Error::Join({Error(loop::kErrToolPanic), Error(value)}));
  }
  if (!returned->output) return Fail(returned->output.error());
  // Assigned only on success; after a crash or a tool error, call.result keeps its earlier value.
  call.result = std::move(*returned->output);
  return OkStatus();
}

Status PostProcessStage::Execute(const Context& /*ctx*/, CallContext& call) {
  // Has to run before the size check, so that the limit counts only the bytes that remain.
  if (config_.strip_ansi) RE2::GlobalReplace(&call.result, AnsiPattern(), "");
  if (config_.max_output_bytes > 0 && call.result.size() > static_cast<size_t>(config_.max_output_bytes)) {
    const size_t total = call.result.size();
    std::string_view kept = utf8::TruncateBytes(call.result, static_cast<size_t>(config_.max_output_bytes));
    // `kept` is a view into call.result, so it is copied into a new string before the assignment
    // replaces that storage. The note comes on top of the limit, so the final text can be longer
    // than max_output_bytes.
    call.result = std::string(kept) + "\n... [truncated, showing first " +
                  std::to_string(config_.max_output_bytes) + " of " + std::to_string(total) + " bytes]";
  }
  return OkStatus();
}

Status AuditStage::Execute(const Context& ctx, CallContext& call) {
  RecordCall(ctx, bus_, call);
  return OkStatus();
}

void RecordCall(const Context& ctx, events::Bus* bus, const CallContext& call) {
  const int64_t duration_ms = MillisSince(call.started_at);
  const bool success = !call.error.has_value();
  log::Fields fields = {
      {"tool", call.tool_name},
      {"call_id", call.call_id},
      {"session_id", call.session_id},
      {"run_id", call.run_id},
      {"source", call.source},
      {"risk_level", call.tool_def.risk_level},
      {"args_redacted", call.redacted_args},
      {"result_len", call.result.size()},
      {"success", success},
      {"duration_ms", duration_ms},
  };
  if (!success) fields.emplace_back("error", *call.error);
  if (const persona::Context* p = loop::runctx::PersonaContextFromContext(ctx)) {
    fields.emplace_back("persona_tier", p->tier.String());
    fields.emplace_back("persona_id", p->persona_id);
  }
  // Logged before the bus check, so a call leaves its record even without a bus.
  call.log.Info("tool call completed", std::move(fields));
  if (bus == nullptr) return;

  std::string output = success ? call.result : call.error->message();
  // `output` is a copy, so the cut leaves the call itself alone. The marker is added after the
  // limit: 5000 bytes go out as 4096 plus 15, 4111 in all.
  if (output.size() > kToolEndOutputMax) {
    output.resize(kToolEndOutputMax);
    output += "... (truncated)";
  }
  events::ToolEndPayload payload;
  payload.tool_name = call.tool_name;
  payload.call_id = call.call_id;
  payload.success = success;
  payload.duration_ms = duration_ms;
  payload.output = std::move(output);
  events::Event event;
  event.type = events::kToolEnd;
  event.session_id = call.session_id;
  event.run_id = call.run_id;
  event.payload = std::move(payload);
  bus->Publish(ctx, std::move(event));
}

}  // namespace ostrel::gateway::pipeline
