#pragma once

// The definition under which the server's own components register tools with
// the platform tool registry: a ToolDef plus risk level, categories, source,
// persona tiers, the audience grant, examples and warnings. Also the order of
// risk levels that the agent loop, the safety judge, the persona gate and the
// coding-agent bridge compare against. Plain values and pure functions: safe
// from any thread.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/llm/tools/tool.h"
#include "lib/runtime/error.h"

namespace ostrel::llm::tools {

// "low" < "medium" < "high" < "critical". An empty or unknown level ranks
// like "low" in every comparison.
using RiskLevel = std::string;
inline constexpr std::string_view kRiskLow = "low";
inline constexpr std::string_view kRiskMedium = "medium";
inline constexpr std::string_view kRiskHigh = "high";
inline constexpr std::string_view kRiskCritical = "critical";

// Where a platform tool comes from (the registry fills "subsystem" when empty).
using ToolSource = std::string;

// True for the four levels only.
bool ValidRiskLevel(std::string_view level);
// rank(level) >= rank(minimum).
bool RiskAtLeast(std::string_view level, std::string_view minimum);
// `b` when it ranks strictly higher than `a`, else `a`: an unknown floor never
// replaces a known level.
RiskLevel MaxRisk(std::string_view a, std::string_view b);

// JSON form: "name" and "description" always; every other key left out when
// empty ("parameters", "risk_level", "categories", "source", "allowed_tiers",
// "grantable_to_audience", "examples", "warnings").
struct PlatformToolDef {
  std::string name;
  std::string description;           // must not be blank
  nlohmann::json params_schema;      // JSON Schema object of the arguments; null = absent
  RiskLevel risk_level;              // empty or one of the four levels
  std::vector<std::string> categories;
  ToolSource source;
  std::vector<std::string> allowed_tiers;  // empty = the persona gate's default
  bool grantable_to_audience = false;
  std::vector<std::string> examples;
  std::vector<std::string> warnings;

  // Checks, in order: "platform tool def: name is empty"; "platform tool def
  // %q: name has leading/trailing whitespace"; "platform tool def %q: <the
  // ValidateToolDef error>" (the inner error stays the cause); "platform tool
  // def %q: description is empty"; "platform tool def %q: invalid risk level
  // %q".
  [[nodiscard]] Status Validate() const;

  // The definition sent to the model: name and description, and `parameters`
  // the JSON encoding of `params_schema` whenever it is present ("{}" for an
  // empty object). Error: "platform tool %q: marshal params schema: <cause>".
  [[nodiscard]] Result<ToolDef> ToToolDef() const;
};

template <typename BasicJson>
void to_json(BasicJson& j, const PlatformToolDef& def) {
  j = BasicJson::object();
  j["name"] = def.name;
  j["description"] = def.description;
  if (def.params_schema.is_object() && !def.params_schema.empty()) {
    j["parameters"] = BasicJson::parse(def.params_schema.dump());
  }
  if (!def.risk_level.empty()) j["risk_level"] = def.risk_level;
  if (!def.categories.empty()) j["categories"] = def.categories;
  if (!def.source.empty()) j["source"] = def.source;
  if (!def.allowed_tiers.empty()) j["allowed_tiers"] = def.allowed_tiers;
  if (def.grantable_to_audience) j["grantable_to_audience"] = true;
  if (!def.examples.empty()) j["examples"] = def.examples;
  if (!def.warnings.empty()) j["warnings"] = def.warnings;
}

template <typename BasicJson>
void from_json(const BasicJson& j, PlatformToolDef& def) {
  def = PlatformToolDef{};
  auto text = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->template get<std::string>();
  };
  auto list = [&](const char* key, std::vector<std::string>& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) {
      out = it->template get<std::vector<std::string>>();
    }
  };
  text("name", def.name);
  text("description", def.description);
  if (auto it = j.find("parameters"); it != j.end() && !it->is_null()) {
    def.params_schema = nlohmann::json::parse(it->dump());
  }
  text("risk_level", def.risk_level);
  list("categories", def.categories);
  text("source", def.source);
  list("allowed_tiers", def.allowed_tiers);
  if (auto it = j.find("grantable_to_audience"); it != j.end() && !it->is_null()) {
    def.grantable_to_audience = it->template get<bool>();
  }
  list("examples", def.examples);
  list("warnings", def.warnings);
}

}  // namespace ostrel::llm::tools
