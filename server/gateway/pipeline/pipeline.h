#pragma once

// The tool-call pipeline: every tool call of the agent loop passes one
// Pipeline, an ordered chain of stages that each inspect or rewrite the
// call's CallContext. The first stage that fails ends the call and its error
// (one of the loop's error values, possibly joined with a cause) becomes the
// call's outcome; no later stage runs. The executor builds the CallContext,
// announces the call with EmitToolStart and runs the pipeline once.
//
// A Pipeline and its stages are built once per loop runner and serve every
// call of it at once: Run is safe from any thread as long as the stages are
// (the stages of this folder are; the shared RateLimiter locks its own
// buckets). A CallContext belongs to one call and one thread.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/events/bus.h"
#include "server/gateway/loop/tool.h"

namespace ostrel::gateway::pipeline {

// The state of one tool call, created by the executor and passed to every
// stage in turn.
struct CallContext {
  std::string tool_name;      // as the model gave it
  loop::ToolDef tool_def;     // the registry's definition
  std::string source;         // the registry source providing the tool ("builtin", "plugin")
  nlohmann::json args;        // the decoded arguments (an object), or null
  std::string redacted_args;  // summary for logs and the judge; set by "validate"
  std::string session_id;
  std::string run_id;
  std::string call_id;
  std::string result;                                  // the tool's output; later stages rewrite it
  std::optional<ostrel::Error> error;                  // the error of the stage that stopped the call
  nlohmann::json metadata;                             // an object once written; null before
  std::chrono::steady_clock::time_point started_at{};  // the epoch until set
  log::Logger log;                                     // the executor's logger with "tool" set

  // Stores `value` under `key`, making the metadata an object first.
  void SetMeta(const std::string& key, nlohmann::json value);
  // The value under `key`, or nullopt (also when nothing was written).
  std::optional<nlohmann::json> GetMeta(const std::string& key) const;
};

// Metadata keys.
// "stage." + name + ".duration_ms": whole milliseconds the stage took.
std::string StageDurationKey(std::string_view stage_name);
inline constexpr std::string_view kMetaRedactionApplied = "redaction.applied";

class Stage {
 public:
  virtual ~Stage() = default;
  // Works on `call`; an error stops the call. `ctx` is the call's context
  // (its deadline and the run's values).
  [[nodiscard]] virtual Status Execute(const Context& ctx, CallContext& call) = 0;
  // The stage's fixed name ("validate", "policy", ...).
  virtual std::string_view Name() const = 0;
};

class Pipeline {
 public:
  // The stages run in the given order. Records of the pipeline itself go to
  // `logger` at debug level.
  Pipeline(log::Logger logger, std::vector<std::unique_ptr<Stage>> stages);
  Pipeline(Pipeline&&) noexcept = default;
  Pipeline& operator=(Pipeline&&) noexcept = default;

  // Runs the stages in order: sets started_at when it is still the epoch;
  // before each stage, returns the context's error when `ctx` is done (no
  // further stage runs, `call.error` stays unset); stores each stage's
  // duration in the metadata; at the first failing stage stores its error in
  // `call.error` and returns it. Success when every stage passed.
  [[nodiscard]] Status Run(const Context& ctx, CallContext& call) const;

  // The stage names in order.
  std::vector<std::string> Stages() const;

 private:
  log::Logger log_;
  std::vector<std::unique_ptr<Stage>> stages_;
};

Pipeline NewPipeline(log::Logger logger, std::vector<std::unique_ptr<Stage>> stages);

// `count` calls per `window`.
struct Rate {
  int count = 0;
  std::chrono::nanoseconds window{0};
};

// A sliding-window limiter: under each key it keeps the times of the calls it
// allowed, and allows a call when fewer than `count` of them lie within the
// last `window`. A bucket whose times have all left their window is dropped
// (keys hold session IDs: a server sees ever new ones). Safe from any thread.
class RateLimiter {
 public:
  // `clock` must outlive the limiter.
  explicit RateLimiter(const Clock& clock = RealClock()) : clock_(clock) {}
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Allows (and records) the call when the bucket of `key` holds fewer than
  // `count` times strictly after now minus `window`; a refused call is not
  // recorded. A count or window of 0 or less allows and records nothing.
  bool Allow(const std::string& key, int count, std::chrono::nanoseconds window);
  // Forgets every bucket.
  void Reset();
  // The buckets kept now. For tests: the dropping is otherwise seen only as
  // memory.
  size_t BucketCountForTest();

 private:
  struct Bucket {
    std::deque<std::chrono::system_clock::time_point> times;
    std::chrono::nanoseconds window{0};  // of the last call counted
  };
  // Every this many calls, the buckets whose times all lie outside their
  // window go.
  static constexpr int kSweepEvery = 1024;

  const Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Bucket> buckets_;  // guarded by mu_
  int calls_since_sweep_ = 0;              // guarded by mu_
};

// Publishes "tool.start" for `call` on `bus` (nothing without a bus), with the
// call's session and run IDs, the tool name, the call ID and the arguments as
// compact JSON with sorted keys and secret values hidden (left out when the
// call has none).
void EmitToolStart(const Context& ctx, events::Bus* bus, const CallContext& call);

}  // namespace ostrel::gateway::pipeline
