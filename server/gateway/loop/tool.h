#pragma once

// How the agent loop sees its tools: the definition of a tool (ToolDef), the
// registry that lists tools for the model and answers lookups (ToolRegistry),
// and the executor that runs one call (ToolExecutor). The implementations
// (the composite registry, the pipeline executor) live in their own folders;
// the loop holds them by these interfaces. Implementations are called from
// many runs at once and must be safe for that.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::gateway::loop {

// A tool as the loop offers it. JSON keys: "name", "description",
// "parameters" (left out when empty), "risk_level" (left out when empty),
// "categories" (left out when empty).
struct ToolDef {
  std::string name;
  std::string description;
  nlohmann::json params_schema;  // a JSON Schema object; null = none
  std::string risk_level;        // "low", "medium", "high", "critical" or empty
  std::vector<std::string> categories;

  bool operator==(const ToolDef&) const = default;
};

nlohmann::ordered_json ToJson(const ToolDef& def);

class ToolRegistry {
 public:
  virtual ~ToolRegistry() = default;
  // The definition of `name`, or nullopt when the registry has no such tool.
  virtual std::optional<ToolDef> Get(const std::string& name) const = 0;
  // The parameter schema of `name` (null when the tool has none, without
  // error); kErrToolNotFound for an unknown name.
  [[nodiscard]] virtual Result<nlohmann::json> Schema(const std::string& name) const = 0;
  // The tools offered to the model, in the registry's order.
  virtual std::vector<ToolDef> Tools() const = 0;
};

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  // Runs one call of `name` with the decoded argument object `args` (null or
  // an object) under `ctx` (the call's deadline and the run's values).
  // Returns the output text, or one of the loop's errors (errors.h), an
  // escalation demand, or the tool's own error.
  [[nodiscard]] virtual Result<std::string> Execute(const Context& ctx, const std::string& name,
                                                    const nlohmann::json& args) = 0;
};

}  // namespace ostrel::gateway::loop
