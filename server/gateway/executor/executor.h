#pragma once

// The agent loop's tool executor: runs every call through the tool-call
// pipeline. It looks the tool up in the composite registry, builds the
// call's CallContext, publishes "tool.start", runs the pipeline and returns
// the output or the first stage's error; a call that a stage stopped is
// still audited and closed with "tool.end" (success false, the error's
// text), so no "tool.start" stays unmatched.
//
// Keeps no mutable state; safe from any thread as far as its pipeline is.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/events/bus.h"
#include "server/gateway/loop/tool.h"
#include "server/gateway/pipeline/pipeline.h"
#include "server/gateway/registry/registry.h"

namespace ostrel::gateway::executor {

class PipelineExecutor final : public loop::ToolExecutor {
 public:
  // `tools`, `pipeline` and `bus` (may be null: no events) must outlive the
  // executor.
  PipelineExecutor(const registry::Composite& tools, const pipeline::Pipeline& pipeline, events::Bus* bus,
                   log::Logger logger);

  // loop::ToolExecutor
  // loop::kErrToolNotFound at once (no event, no pipeline) for a tool the
  // registry does not know. The session and run IDs come from the run
  // context.
  Result<std::string> Execute(const Context& ctx, const std::string& name,
                              const nlohmann::json& args) override;

 private:
  const registry::Composite& tools_;
  const pipeline::Pipeline& pipeline_;
  events::Bus* const bus_;
  const log::Logger log_;
};

std::unique_ptr<PipelineExecutor> NewPipelineExecutor(const registry::Composite& tools,
                                                      const pipeline::Pipeline& pipeline, events::Bus* bus,
                                                      log::Logger logger = log::Default());

// The ID of a new call: the tool name, "-", the local time of day as
// HHMMSS.mmm, "-" and a number counted up for the whole process, so two
// calls within the same millisecond still differ.
std::string NewCallID(std::string_view tool_name);

}  // namespace ostrel::gateway::executor
