/*
 * Builds the JSON form of a tool definition, with its top-level keys in insertion order.
 */
#include "server/gateway/loop/tool.h"

namespace ostrel::gateway::loop {

nlohmann::ordered_json ToJson(const ToolDef& def) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = def.name;
  j["description"] = def.description;
  if (def.params_schema.is_object() && !def.params_schema.empty()) {
    // Goes through text because the two JSON types store objects differently; the schema's own
    // keys come out sorted.
    j["parameters"] = nlohmann::ordered_json::parse(def.params_schema.dump());
  }
  if (!def.risk_level.empty()) j["risk_level"] = def.risk_level;
  if (!def.categories.empty()) j["categories"] = def.categories;
  return j;
}

}  // namespace ostrel::gateway::loop
