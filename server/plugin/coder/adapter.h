#pragma once

// The plugin tools as the coding agent sees them. The coding agent's tool
// names allow letters, digits and "_" only, so "weather/today" is offered as
// "weather__today" and mapped back on a call. The adapter reads the plugin
// registry and calls through the plugin executor, both sharing the process's
// preference cache: a tool the owner switched off is neither offered nor
// run. Keeps no state; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coder/agent/tool_registry.h"
#include "server/plugin/registry.h"

namespace ostrel::plugin {

// "weather/today" as "weather__today"; the first "/" only.
std::string CoderToolName(std::string_view name);
// "weather__today" back as "weather/today"; the first "__" only.
std::string PluginToolName(std::string_view name);

class CoderAdapter final : public coder::agent::ToolRegistry {
 public:
  // Both must outlive the adapter.
  CoderAdapter(const PluginRegistry& registry, Executor& executor) : registry_(registry), executor_(executor) {}

  std::vector<llm::tools::ToolDef> Definitions() const override;
  // The call's error (kErrToolDisabled for a switched-off tool) or the
  // plugin's text; arguments that are not a JSON object are refused.
  coder::agent::ToolOutcome Execute(const Context& ctx, std::string_view call_id, std::string_view name,
                                    std::string_view args) override;

  // The risk level the plugin declares for the tool offered as `name`;
  // nullopt when no offered tool has that name or it declares none.
  std::optional<std::string> RiskOf(std::string_view name) const;

 private:
  const PluginRegistry& registry_;
  Executor& executor_;
};

}  // namespace ostrel::plugin
