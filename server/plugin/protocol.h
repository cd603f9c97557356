#pragma once

// The messages a plugin process exchanges with its plugin, as pure
// functions: the initialize params (and their masked copy for the protocol
// log), the decoded initialize answer, the tool definitions it yields, and
// the text of a tool result. Safe from any thread.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/gateway/loop/tool.h"
#include "server/plugin/config_schema.h"
#include "server/plugin/manifest.h"

namespace ostrel::plugin {

inline constexpr std::string_view kHostName = "ostrel";
inline constexpr std::string_view kHostVersion = "1.0.0";
// Shown in the protocol log instead of a secret configuration value.
inline constexpr std::string_view kMaskedSecret = "\u2022\u2022\u2022\u2022";

// {"config"?, "hostInfo": {"name","version"}, "protocolVersion": "1.0"};
// "config" only when `config` has an entry. Keys serialise sorted.
nlohmann::json InitializeParams(const ConfigValues& config);

// A copy of initialize params whose "config" values of "secret" properties
// of `schema` read kMaskedSecret when non-empty.
nlohmann::json MaskSecrets(nlohmann::json params, const std::optional<ConfigSchema>& schema);

struct InlineSkill {
  std::string name;
  std::string content;
};

struct InitializeResult {
  std::string protocol_version;
  std::vector<ToolSpec> tools;
  bool supports_config_reload = false;
  std::vector<InlineSkill> skills_content;
};

// Decodes the raw initialize result; an empty object (or no result) is an
// answer with nothing in it. "parsing initialize response: ..." otherwise.
[[nodiscard]] Result<InitializeResult> ParseInitializeResult(const std::string& raw);

// "low", "medium" and "high" as written; anything else is "critical".
std::string MapRiskLevel(std::string_view level);

// The tools a plugin offers, named "<plugin>/<tool>": those of its answer
// (names with "/" skipped, with a warning on `log`), or the manifest's when
// none remain.
std::vector<gateway::loop::ToolDef> PluginToolDefs(const Manifest& manifest,
                                                   const std::vector<ToolSpec>& answered,
                                                   const log::Logger& log);

// The text of a raw "tools/call" result: the "text" of its "text" content
// items joined by "\n"; a JSON string as itself; other JSON (a number, say)
// as its JSON text; null or no result as "". With "isError" true,
// gateway::loop::kErrToolFailed with the text.
[[nodiscard]] Result<std::string> ToolResultText(const std::string& raw);

}  // namespace ostrel::plugin
