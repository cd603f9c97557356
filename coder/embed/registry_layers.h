#pragma once

// Which tool registry a run hands the loop, and its assembly. A host gives a
// run its tools in one of three ways: its own tool set (HostToolSet), a ready
// registry, or nothing, in which case the run layers a registry from the
// built-in tools, the host's custom tool definitions, the tools persisted in
// the workspace's manifest and the tools the agent creates during the run
// (in that precedence: a later layer never shadows a name an earlier one has).
// With host hooks the chosen registry is wrapped in a HookRegistry, which
// lets the host veto each call and observe each result.
//
// A ResolvedRegistry is built on the caller's thread, then used by the run's
// thread; the layer that takes agent-created tools is lock-guarded, so its
// definitions may be read while a tool registers into it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coder/agent/tool_registry.h"
#include "coder/embed/hooks.h"
#include "lib/llm/tools/tool.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::coder::embed {

// The tools a host lends a run: its registry (required) and the prompt text
// describing them, appended to the run's system prompt.
struct HostToolSet {
  std::shared_ptr<agent::ToolRegistry> registry;
  std::string system_prompt;
};

// Runs one of the host's custom tools: (context, call id, tool name, raw JSON
// arguments, already checked against the tool's schema).
using CustomToolExecutor = std::function<agent::ToolOutcome(const Context& ctx, std::string_view call_id,
                                                            std::string_view tool_name, std::string_view args)>;

// What a custom tool without an executor answers, as an error result.
inline constexpr std::string_view kCustomToolStubOutput = "custom tool not implemented by host";

// What the registry layers read of a run's configuration.
struct RegistrySpec {
  std::string workspace_dir;  // resolved; the path policy's root
  std::vector<llm::tools::ToolDef> custom_tools;
  CustomToolExecutor custom_tool_executor;
  std::optional<HostToolSet> tools_from_host;
  std::shared_ptr<agent::ToolRegistry> tool_registry;
  bool allow_agent_created_tools = false;
  std::vector<std::string> allowed_interpreters;  // empty: "bash" and "python3"
  bool load_persisted_tools = false;
  bool require_approval_for_persist = false;
};

// The run's registry, owning whatever layers were built for it.
class ResolvedRegistry final : public agent::ToolRegistry {
 public:
  ResolvedRegistry(std::shared_ptr<agent::ToolRegistry> top, std::vector<std::shared_ptr<void>> parts)
      : parts_(std::move(parts)), top_(std::move(top)) {}

  // agent::ToolRegistry: the top registry's.
  std::vector<llm::tools::ToolDef> Definitions() const override { return top_->Definitions(); }
  agent::ToolOutcome Execute(const Context& ctx, std::string_view call_id, std::string_view name,
                             std::string_view args) override {
    return top_->Execute(ctx, call_id, name, args);
  }

 private:
  std::vector<std::shared_ptr<void>> parts_;  // borrowed by top_: declared before it
  std::shared_ptr<agent::ToolRegistry> top_;
};

// The registry for `spec`: the host's tool set (with agent-created tools
// behind it when allowed), else the ready registry unchanged, else the four
// layers. Errors: "embed: host tools mutable layer: register
// create_agent_tool: <cause>"; "embed: default registry: <cause>";
// "embed: register custom tool \"<name>\": <cause>" (a second tool of one
// name: the registry's duplicate-name error); "embed: load persisted tools:
// <cause>"; "embed: register create_agent_tool: <cause>".
[[nodiscard]] Result<std::shared_ptr<agent::ToolRegistry>> ResolveRegistry(const RegistrySpec& spec);

// Lets the host veto each call (on_tool_call: an error or a crash answers the
// error result with its text, without running the tool) and observe each
// result (on_tool_result). An inner error becomes an error result with the
// error's text; a result that came with it is dropped. Never returns an
// error outcome.
class HookRegistry final : public agent::ToolRegistry {
 public:
  // `hooks` must outlive the registry.
  HookRegistry(std::shared_ptr<agent::ToolRegistry> inner, const Hooks& hooks)
      : inner_(std::move(inner)), hooks_(hooks) {}

  // agent::ToolRegistry
  std::vector<llm::tools::ToolDef> Definitions() const override { return inner_->Definitions(); }
  agent::ToolOutcome Execute(const Context& ctx, std::string_view call_id, std::string_view name,
                             std::string_view args) override;

 private:
  std::shared_ptr<agent::ToolRegistry> inner_;
  const Hooks& hooks_;
};

}  // namespace ostrel::coder::embed
