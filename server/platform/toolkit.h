#pragma once

// The Toolkit is the one registry of platform tools: the tools the server's
// own services (memory, scheduling, web search, skills) offer to the agents,
// each a PlatformToolDef with its executor, plus blocks of system-prompt text
// that explain them. The composition root fills it at start-up and hands it
// to both agents: the coding agent takes ForCoder (definitions, one
// dispatcher, the prompt text), the gateway's agent loop takes ForLoop (loop
// definitions and a map of executors); Get answers the persona gate's
// lookups. Nothing is ever removed.
//
// Safe from any thread: reads share a read lock, registration and prompt
// changes take the write lock, and executors always run outside the lock on
// the caller's thread.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/llm/tools/platform_tool.h"
#include "lib/llm/tools/tool.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/gateway/loop/tool.h"

namespace ostrel::platform {

// Runs any platform tool by name for the coding agent: the call's context, its
// ID (unused), the tool name and the arguments as raw JSON. Unknown names,
// bad arguments and executor failures come back as error results; the error
// side is never used.
using CoderDispatcher = std::function<Result<llm::tools::ToolResult>(
    const Context& ctx, std::string_view call_id, std::string_view name, std::string_view raw_args)>;

// What ForCoder hands the coding agent. With no tools registered, `defs` is
// empty and `dispatch` is empty (no dispatcher).
struct CoderTools {
  std::vector<llm::tools::ToolDef> defs;
  CoderDispatcher dispatch;
  std::string system_prompt;
};

// What ForLoop hands the agent loop.
struct LoopTools {
  std::vector<gateway::loop::ToolDef> defs;
  std::map<std::string, llm::tools::ExecutorFunc> funcs;
};

class Toolkit {
 public:
  // Records carry "component" "platform-toolkit".
  explicit Toolkit(log::Logger logger);
  Toolkit(const Toolkit&) = delete;
  Toolkit& operator=(const Toolkit&) = delete;

  // Adds one tool. Errors: "platform toolkit: tool %q: executor is nil" for
  // an empty executor (checked first); "platform toolkit: <validation
  // error>"; "platform toolkit: duplicate tool %q". An empty source becomes
  // "subsystem".
  [[nodiscard]] Status Register(llm::tools::PlatformToolDef def, llm::tools::ExecutorFunc executor);

  // Adds every definition of `defs` with its executor from `executors`, all
  // or none. Errors, in the order checked: "platform toolkit: tool %q has
  // definition but no executor function", "... tool %q: executor is nil",
  // "platform toolkit: <validation error>" (each definition in turn), then
  // "platform toolkit: duplicate tool %q" (already registered), then
  // "platform toolkit: duplicate tool %q in batch". Executors without a
  // definition are ignored.
  [[nodiscard]] Status RegisterAll(const std::vector<llm::tools::PlatformToolDef>& defs,
                                   const std::map<std::string, llm::tools::ExecutorFunc>& executors);

  // Appends a prompt block as given; empty or white-space-only blocks are
  // ignored.
  void AddPromptBlock(std::string block);
  // The blocks joined by one newline; empty when there are none.
  std::string SystemPrompt() const;

  // Copies of the definitions, in registration order.
  std::vector<llm::tools::PlatformToolDef> Tools() const;
  // A copy of the definition of `name`, or nullopt.
  std::optional<llm::tools::PlatformToolDef> Get(std::string_view name) const;
  std::vector<std::string> Names() const;
  size_t Len() const;
  // Each name with its risk level, "low" where none is set.
  std::map<std::string, std::string> RiskMap() const;

  // A snapshot for the coding agent (see CoderTools). Error: "platform
  // toolkit ForCoder: <cause>" when a definition's schema cannot be encoded.
  [[nodiscard]] Result<CoderTools> ForCoder() const;
  // A snapshot for the agent loop: one loop definition per tool in
  // registration order and the executors by name.
  LoopTools ForLoop() const;

 private:
  struct Entry {
    llm::tools::PlatformToolDef def;
    llm::tools::ExecutorFunc executor;
  };

  log::Logger log_;
  mutable std::shared_mutex mu_;
  std::vector<Entry> tools_;                         // guarded by mu_
  std::unordered_map<std::string, size_t> by_name_;  // guarded by mu_
  std::vector<std::string> prompt_blocks_;           // guarded by mu_
};

std::unique_ptr<Toolkit> NewToolkit(log::Logger logger = log::Default());

}  // namespace ostrel::platform
