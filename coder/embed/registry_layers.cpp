/*
 * Picks the tool registry for one run and, when needed, builds it. Layers built here refer to a
 * path policy and to one another without owning them, so their shared pointers travel with the
 * result inside a ResolvedRegistry. Registration and loading errors gain a prefix at each level on
 * the way up to ResolveRegistry. HookRegistry works apart from the assembly: it wraps a registry
 * that already exists and passes each call through the host's hooks.
 */
#include "coder/embed/registry_layers.h"

#include <format>
#include <utility>

#include "coder/tools/registry.h"
#include "coder/tools/script_tool.h"
#include "coder/tools/tools.h"
#include "lib/afs/policy.h"
#include "lib/runtime/gotext.h"

namespace ostrel::coder::embed {
namespace {

using tools::Registry;

// An empty list means the default list, not that no interpreter is allowed. Loading persisted
// tools and creating new ones both go through here, so the two accept the same interpreters.
std::vector<std::string> Interpreters(const RegistrySpec& spec) {
  if (!spec.allowed_interpreters.empty()) return spec.allowed_interpreters;
  return tools::kDefaultAllowedInterpreters;
}

// Registers create_agent_tool into `layer`, which then receives the tools it
// creates.
Status AddCreateAgentTool(Registry& layer, const afs::Policy& policy, const RegistrySpec& spec) {
  tools::CreateAgentToolOpts opts{.registry = layer,
                                  .policy = policy,
                                  .allowed_interpreters = Interpreters(spec),
                                  .require_approval_for_persist = spec.require_approval_for_persist};
  // The handler runs long after this function has returned, so it carries its own copy of opts
  // instead of a reference to the local.
  Status st = layer.Register(tools::CreateAgentToolDef(),
                             [opts](const Context& ctx, std::string_view call_id, std::string_view args) {
                               return agent::ToolOutcome{.result = tools::CreateAgentToolExecute(ctx, call_id, args, opts)};
                             });
  if (!st) return Fail(Wrap(st.error(), "register create_agent_tool"));
  return OkStatus();
}

tools::RunFunc CustomToolRun(std::string name, const CustomToolExecutor& executor) {
  // A missing executor does not stop registration: the tool is still advertised, and a call to it
  // gets the stub text as an error result.
  if (!executor) {
    return [](const Context&, std::string_view, std::string_view) {
      return agent::ToolOutcome{
          .result = llm::tools::ToolResult{.output = std::string(kCustomToolStubOutput), .error = true}};
    };
  }
  // One executor serves all custom tools and tells them apart by the name it is passed, so each
  // closure stores its own name.
  return [name = std::move(name), executor](const Context& ctx, std::string_view call_id, std::string_view args) {
    return RunRecoveredToolResult(name, [&] { return executor(ctx, call_id, name, args); });
  };
}

// Needs spec.tools_from_host to be set, since it is dereferenced without a test; ResolveRegistry
// checks it first.
Result<std::shared_ptr<agent::ToolRegistry>> HostToolRegistry(const RegistrySpec& spec) {
  const HostToolSet& host = *spec.tools_from_host;
  if (!spec.allow_agent_created_tools) return host.registry;
  auto policy = std::make_shared<afs::Policy>(spec.workspace_dir);
  auto top = std::make_shared<tools::MutableCompositeRegistry>();
  top->Add(*host.registry);
  top->AddMutableLayer();
  if (Status st = AddCreateAgentTool(top->mutable_layer(), *policy, spec); !st) {
    return std::unexpected(Wrap(st.error(), "embed: host tools mutable layer"));
  }
  // The composite only borrows the policy and the host's registry. Listing them as parts keeps
  // both alive as long as the returned registry.
  return std::make_shared<ResolvedRegistry>(top, std::vector<std::shared_ptr<void>>{policy, host.registry});
}

Result<std::shared_ptr<agent::ToolRegistry>> LayeredRegistry(const RegistrySpec& spec) {
  auto policy = std::make_shared<afs::Policy>(spec.workspace_dir);
  auto fail = [](const Error& err) { return std::unexpected(Wrap(err, "embed")); };

  Result<std::unique_ptr<Registry>> defaults = tools::NewDefaultRegistry(*policy, tools::Options{});
  if (!defaults) return fail(Wrap(defaults.error(), "default registry"));
  // Turned into a shared pointer so that it can join the parts list at the end, which holds owners
  // of different types.
  std::shared_ptr<Registry> default_layer = std::move(*defaults);

  auto custom = std::make_shared<Registry>();
  for (const llm::tools::ToolDef& def : spec.custom_tools) {
    // A definition without a name is skipped silently, while a failed registration ends the whole
    // assembly.
    if (def.name.empty()) continue;
    if (Status st = custom->Register(def, CustomToolRun(def.name, spec.custom_tool_executor)); !st) {
      return fail(Wrap(st.error(), std::format("register custom tool {}", Quote(def.name))));
    }
  }

  auto persisted = std::make_shared<Registry>();
  if (spec.load_persisted_tools) {
    if (Status st = tools::LoadPersistedTools(*policy, *persisted, Interpreters(spec)); !st) {
      return fail(Wrap(st.error(), "load persisted tools"));
    }
  }

  auto top = std::make_shared<tools::MutableCompositeRegistry>();
  // The order of these Add calls sets the precedence: a persisted tool called "read" does not
  // replace the built-in one.
  top->Add(*default_layer);
  top->Add(*custom);
  top->Add(*persisted);
  top->AddMutableLayer();
  if (spec.allow_agent_created_tools) {
    // AddCreateAgentTool has already named the step in its error, so only the "embed" prefix is
    // added here.
    if (Status st = AddCreateAgentTool(top->mutable_layer(), *policy, spec); !st) return fail(st.error());
  }
  return std::make_shared<ResolvedRegistry>(
      top, std::vector<std::shared_ptr<void>>{policy, default_layer, custom, persisted});
}

}  // namespace

Result<std::shared_ptr<agent::ToolRegistry>> ResolveRegistry(const RegistrySpec& spec) {
  // If a spec sets both, the host's tool set wins and tool_registry is ignored.
  if (spec.tools_from_host) return HostToolRegistry(spec);
  if (spec.tool_registry) return spec.tool_registry;
  return LayeredRegistry(spec);
}

agent::ToolOutcome HookRegistry::Execute(const Context& ctx, std::string_view call_id, std::string_view name,
                                         std::string_view args) {
  auto error_result = [](const Error& err) {
    return agent::ToolOutcome{.result = llm::tools::ToolResult{.output = err.message(), .error = true}};
  };
  if (hooks_.on_tool_call) {
    if (Status veto = RunRecoveredError([&] { return hooks_.on_tool_call(name, args); }); !veto) {
      // A veto returns before the tool runs and also before on_tool_result, so the host is not
      // shown a result for a call it refused.
      return error_result(veto.error());
    }
  }
  agent::ToolOutcome out = inner_->Execute(ctx, call_id, name, args);
  // Converted before the observer runs, so on_tool_result sees a failure as an ordinary error
  // result.
  if (out.error) out = error_result(*out.error);
  if (hooks_.on_tool_result && out.result) SafeCall([&] { hooks_.on_tool_result(name, *out.result); });
  return out;
}

}  // namespace ostrel::coder::embed
