#include "server/plugin/coder/adapter.h"

#include <nlohmann/json.hpp>

namespace ostrel::plugin {

std::string CoderToolName(std::string_view name) {
  std::string out(name);
  if (const size_t slash = out.find('/'); slash != std::string::npos) out.replace(slash, 1, "__");
  return out;
}

std::string PluginToolName(std::string_view name) {
  std::string out(name);
  if (const size_t sep = out.find("__"); sep != std::string::npos) out.replace(sep, 2, "/");
  return out;
}

std::vector<llm::tools::ToolDef> CoderAdapter::Definitions() const {
  std::vector<llm::tools::ToolDef> out;
  for (const auto& t : registry_.Tools()) {
    out.push_back(llm::tools::ToolDef{.name = CoderToolName(t.name),
                                      .description = t.description,
                                      .parameters = t.params_schema.is_null() ? "" : t.params_schema.dump()});
  }
  return out;
}

std::optional<std::string> CoderAdapter::RiskOf(std::string_view name) const {
  std::optional<gateway::loop::ToolDef> def = registry_.Get(PluginToolName(name));
  if (!def || def->risk_level.empty()) return std::nullopt;
  return def->risk_level;
}

coder::agent::ToolOutcome CoderAdapter::Execute(const Context& ctx, std::string_view, std::string_view name,
                                                std::string_view args) {
  nlohmann::json parsed = args.empty() ? nlohmann::json::object() : nlohmann::json::parse(args, nullptr, false);
  if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_null())) {
    return {.result = std::nullopt, .error = Error("invalid tool arguments: expected a JSON object")};
  }
  auto out = executor_.Execute(ctx, PluginToolName(name), parsed);
  if (!out) return {.result = std::nullopt, .error = out.error()};
  return {.result = llm::tools::ToolResult{.output = *out}, .error = std::nullopt};
}

}  // namespace ostrel::plugin
