/*
 * Drives a tool call through its stages, timing each one and stopping at the first error, and
 * holds two helpers beside that. Run writes durations and the error into the call's own context,
 * so the pipeline itself stays unchanged. The rate limiter keeps its buckets under one mutex, and
 * EmitToolStart publishes the call's redacted arguments.
 */
#include "server/gateway/pipeline/pipeline.h"

#include <utility>

#include "lib/runtime/clock.h"
#include "lib/runtime/json.h"
#include "server/gateway/loop/audit.h"

namespace ostrel::gateway::pipeline {
namespace {

}  // namespace

void CallContext::SetMeta(const std::string& key, nlohmann::json value) {
  if (!metadata.is_object()) metadata = nlohmann::json::object();
  metadata[key] = std::move(value);
}

std::optional<nlohmann::json> CallContext::GetMeta(const std::string& key) const {
  if (!metadata.is_object()) return std::nullopt;
  auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  return *it;
}

// For example, "validate" gives "stage.validate.duration_ms". Two stages with the same name would
// share the key, and the later duration would replace the earlier.
std::string StageDurationKey(std::string_view stage_name) {
  return "stage." + std::string(stage_name) + ".duration_ms";
}

Pipeline::Pipeline(log::Logger logger, std::vector<std::unique_ptr<Stage>> stages)
    : log_(std::move(logger)), stages_(std::move(stages)) {}

Status Pipeline::Run(const Context& ctx, CallContext& call) const {
  // A start time that the caller has already set is kept.
  if (call.started_at == std::chrono::steady_clock::time_point{}) {
    call.started_at = std::chrono::steady_clock::now();
  }
  for (const std::unique_ptr<Stage>& stage : stages_) {
    // Checked only between stages: a running stage is not interrupted here, and a context that
    // ends during the last stage does not change the result.
    if (Status live = ctx.Check(); !live) return live;
    const auto start = std::chrono::steady_clock::now();
    Status s = stage->Execute(ctx, call);
    const int64_t ms = MillisSince(start);
    // Stored before the error is looked at, so the failing stage has a duration too.
    call.SetMeta(StageDurationKey(stage->Name()), ms);
    log::Fields fields = {{"stage", stage->Name()}, {"tool", call.tool_name}, {"duration_ms", ms}};
    if (!s) fields.emplace_back("error", s.error());
    log_.Debug("pipeline stage completed", std::move(fields));
    if (!s) {
      call.error = s.error();
      return s;
    }
  }
  return OkStatus();
}

std::vector<std::string> Pipeline::Stages() const {
  std::vector<std::string> names;
  names.reserve(stages_.size());
  for (const std::unique_ptr<Stage>& stage : stages_) names.emplace_back(stage->Name());
  return names;
}

Pipeline NewPipeline(log::Logger logger, std::vector<std::unique_ptr<Stage>> stages) {
  return Pipeline(std::move(logger), std::move(stages));
}

bool RateLimiter::Allow(const std::string& key, int count, std::chrono::nanoseconds window) {
  // Returns before the sweep counter, so unlimited calls never trigger a sweep.
  if (count <= 0 || window <= std::chrono::nanoseconds::zero()) return true;
  std::lock_guard lock(mu_);
  const auto now = clock_.Now();
  const auto cutoff_of = [&](std::chrono::nanoseconds w) {
    return now - std::chrono::duration_cast<std::chrono::system_clock::duration>(w);
  };
  if (++calls_since_sweep_ >= kSweepEvery) {
    calls_since_sweep_ = 0;
    // Times are appended, so back() is the latest; each bucket is judged by its own window. The
    // sweep precedes the lookup below, which keeps `bucket` from being erased while in use.
    std::erase_if(buckets_, [&](const auto& entry) {
      const Bucket& b = entry.second;
      return b.times.empty() || b.times.back() <= cutoff_of(b.window);
    });
  }
  Bucket& bucket = buckets_[key];
  bucket.window = window;
  const auto cutoff = cutoff_of(window);
  // With count 2 and a window of 10 s, calls at 0 and 4 s pass and one at 9 s is refused. At 10 s
  // the cutoff is 0, the first time drops out, and the call passes.
  std::erase_if(bucket.times, [&](std::chrono::system_clock::time_point t) { return t <= cutoff; });
  if (bucket.times.size() >= static_cast<size_t>(count)) return false;
  bucket.times.push_back(now);
  return true;
}

void RateLimiter::Reset() {
  std::lock_guard lock(mu_);
  buckets_.clear();
}

size_t RateLimiter::BucketCountForTest() {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

// Uses the arguments as they stand now; changes made by stages afterwards do not reach the event.
void EmitToolStart(const Context& ctx, events::Bus* bus, const CallContext& call) {
  if (bus == nullptr) return;
  events::ToolStartPayload payload;
  payload.tool_name = call.tool_name;
  payload.call_id = call.call_id;
  // The event reaches the live streams: secret values stay hidden there too.
  if (!call.args.is_null()) payload.args = json::MarshalGo(loop::RedactSecrets(call.args));
  events::Event event;
  event.type = events::kToolStart;
  event.session_id = call.session_id;
  event.run_id = call.run_id;
  event.payload = std::move(payload);
  bus->Publish(ctx, std::move(event));
}

}  // namespace ostrel::gateway::pipeline
