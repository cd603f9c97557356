#pragma once

// The coding agent's source of tools: the definitions offered to the model and
// the executor of the calls it makes. The loop holds one per run; the coding
// agent's registries, the embedding facade's layers and the gateway's judged
// registry implement it. Implementations are called from the run's thread
// while other threads may read their definitions: safe from any thread.

#include <optional>
#include <string_view>
#include <vector>

#include "lib/llm/tools/tool.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::coder::agent {

// What running one call gave: a result, an error, or both. An error does not
// stop the loop; the loop then shows the model the error's text and drops a
// result that came with it.
struct ToolOutcome {
  std::optional<llm::tools::ToolResult> result;
  std::optional<Error> error;
};

class ToolRegistry {
 public:
  virtual ~ToolRegistry() = default;

  // The tools to offer the model, in the order they are offered.
  virtual std::vector<llm::tools::ToolDef> Definitions() const = 0;

  // Runs the call `call_id` of tool `name` with its raw JSON arguments under
  // the run's context.
  virtual ToolOutcome Execute(const Context& ctx, std::string_view call_id, std::string_view name,
                              std::string_view args) = 0;
};

}  // namespace ostrel::coder::agent
