/*
 * Translates between the coding agent's tool calls and the plugin registry and executor.
 * Definitions renames what the registry lists for the model, while RiskOf and Execute map an
 * offered name back before they look it up. Execute checks the argument text in stages, then runs
 * the tool, and turns its failures into results flagged as failed, leaving the outcome's own error
 * empty.
 */
#include "server/plugin/coder/adapter.h"

#include <nlohmann/json.hpp>

#include "lib/runtime/json.h"

#include "server/gateway/loop/errors.h"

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
                                      // An empty schema is sent as none.
                                      .parameters = t.params_schema.empty() ? "" : t.params_schema.dump()});
  }
  return out;
}

std::optional<std::string> CoderAdapter::RiskOf(std::string_view name) const {
  std::optional<gateway::loop::ToolDef> def = registry_.Get(PluginToolName(name));
  if (!def || def->risk_level.empty()) return std::nullopt;
  return def->risk_level;
}

namespace {

// A plugin tool's failure as the model sees it: a result flagged as failed.
coder::agent::ToolOutcome Failed(std::string text) {
  return {.result = llm::tools::ToolResult{.output = std::move(text), .error = true}, .error = std::nullopt};
}

}  // namespace

coder::agent::ToolOutcome CoderAdapter::Execute(const Context& ctx, std::string_view, std::string_view name,
                                                std::string_view args) {
  nlohmann::json parsed = nlohmann::json::object();
  // Empty text and "null" mean a call without arguments, so the plugin gets an empty object.
  // Without this shortcut "null" would fail the object check below.
  if (!args.empty() && args != "null" && args != "{}") {
    // Must come before the parse, so that text past the limits is refused before a tree is built
    // for it.
    if (Status within = ostrel::json::CheckBounds(args, ostrel::json::kModelTextBounds); !within) {
      return Failed("invalid arguments: " + within.error().message());
    }
    try {
      parsed = nlohmann::json::parse(args);
    } catch (const nlohmann::json::exception& e) {
      return Failed("invalid arguments: " + std::string(e.what()));
    }
    if (!parsed.is_object()) {
      return Failed("invalid arguments: expected a JSON object, got " + std::string(parsed.type_name()));
    }
  }
  auto out = executor_.Execute(ctx, PluginToolName(name), parsed);
  if (!out) {
    // Repeats the name as the model wrote it, "nobody__nope", not the mapped "nobody/nope".
    if (Is(out.error(), gateway::loop::kErrToolNotFound)) return Failed("tool not found: " + std::string(name));
    return Failed(out.error().message());
  }
  return {.result = llm::tools::ToolResult{.output = *out}, .error = std::nullopt};
}

}  // namespace ostrel::plugin
