#include "server/gateway/executor/executor.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include "server/gateway/loop/errors.h"
#include "server/gateway/loop/runctx/runctx.h"
#include "server/gateway/pipeline/safety.h"
#include "server/gateway/pipeline/stages.h"

namespace ostrel::gateway::executor {

namespace {

// `err` with its text redacted by the redaction policy of the run's persona;
// unchanged without one. The redacted error keeps the original as its cause,
// so the sentinels and details the loop acts on are still found.
Error RedactedForPersona(const Context& ctx, const Error& err) {
  const persona::Context* sender = loop::runctx::PersonaContextFromContext(ctx);
  if (sender == nullptr || !sender->capabilities.redaction_policy.Active()) return err;
  pipeline::RedactionOutcome redacted = pipeline::Redact(err.message(), sender->capabilities.redaction_policy);
  if (redacted.text == err.message()) return err;
  return Error::WithCause(std::move(redacted.text), err);
}

}  // namespace

PipelineExecutor::PipelineExecutor(const registry::Composite& tools, const pipeline::Pipeline& pipeline,
                                   events::Bus* bus, log::Logger logger)
    : tools_(tools), pipeline_(pipeline), bus_(bus), log_(std::move(logger)) {}

Result<std::string> PipelineExecutor::Execute(const Context& ctx, const std::string& name,
                                              const nlohmann::json& args) {
  std::optional<loop::ToolDef> def = tools_.Get(name);
  if (!def) return Fail(loop::kErrToolNotFound);

  pipeline::CallContext call;
  call.tool_name = name;
  call.tool_def = std::move(*def);
  call.source = tools_.ToolSource(name).value_or("");
  call.args = args;
  call.session_id = loop::runctx::SessionIDFromContext(ctx);
  call.run_id = loop::runctx::RunIDFromContext(ctx);
  call.call_id = NewCallID(name);
  call.started_at = std::chrono::steady_clock::now();
  call.log = log_.With({"tool", name});

  pipeline::EmitToolStart(ctx, bus_, call);
  if (Status s = pipeline_.Run(ctx, call); !s) {
    // A failure stops the pipeline before its redaction stage, yet its text
    // reaches the model and the live streams like a result: it is redacted
    // for the run's persona the same way.
    Error err = RedactedForPersona(ctx, s.error());
    call.error = call.error ? RedactedForPersona(ctx, *call.error) : err;  // a done context leaves none
    pipeline::RecordCall(ctx, bus_, call);
    return Fail(std::move(err));
  }
  return std::move(call.result);
}

std::unique_ptr<PipelineExecutor> NewPipelineExecutor(const registry::Composite& tools,
                                                      const pipeline::Pipeline& pipeline, events::Bus* bus,
                                                      log::Logger logger) {
  return std::make_unique<PipelineExecutor>(tools, pipeline, bus, std::move(logger));
}

std::string NewCallID(std::string_view tool_name) {
  static std::atomic<uint64_t> sequence{0};
  const uint64_t n = sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&secs, &local);
  char clock[32];
  std::snprintf(clock, sizeof clock, "%02d%02d%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return std::string(tool_name) + "-" + clock + "-" + std::to_string(n);
}

}  // namespace ostrel::gateway::executor
