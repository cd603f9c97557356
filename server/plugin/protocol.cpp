/*
 * Turns configuration into the JSON of a plugin's initialize request, and its replies into typed
 * values. The functions share no state: InitializeParams builds the object whose "config" entry
 * MaskSecrets looks for, and the tools that ParseInitializeResult decodes have the type
 * PluginToolDefs takes as its answered list. The two decoders treat malformed input differently.
 * An initialize answer of the wrong shape is an error, while a tool result of an unexpected shape
 * is passed on as its raw text.
 */
#include "server/plugin/protocol.h"

#include "lib/runtime/json.h"
#include "server/gateway/loop/errors.h"

namespace ostrel::plugin {
namespace {

using Json = nlohmann::json;

Error Parsing(std::string detail) { return Error("parsing initialize response: " + detail); }

}  // namespace

nlohmann::json InitializeParams(const ConfigValues& config) {
  Json params = {{"protocolVersion", kProtocolVersion},
                 {"hostInfo", {{"name", kHostName}, {"version", kHostVersion}}}};
  if (!config.empty()) {
    Json cfg = Json::object();
    for (const auto& [k, v] : config) cfg[k] = v;
    params["config"] = std::move(cfg);
  }
  return params;
}

// Works on its by-value copy, so the params the caller holds keep their real values.
nlohmann::json MaskSecrets(nlohmann::json params, const std::optional<ConfigSchema>& schema) {
  if (!schema) return params;
  auto cfg = params.find("config");
  if (cfg == params.end() || !cfg->is_object()) return params;
  for (const PropertyDef& p : schema->properties) {
    if (p.type != "secret") continue;
    auto it = cfg->find(p.key);
    if (it == cfg->end() || it->is_null()) continue;
    // Null and empty values stay as they are, so a log reader can tell an unset secret from a set
    // one. A non-string value, such as the number 5, is masked too.
    if (it->is_string() && it->get_ref<const std::string&>().empty()) continue;
    *it = kMaskedSecret;
  }
  return params;
}

Result<InitializeResult> ParseInitializeResult(const std::string& raw) {
  InitializeResult out;
  if (raw.empty()) return out;
  // With exceptions off, bad input yields a discarded value, which must be tested before any other
  // use of j.
  Json j = Json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(Parsing("invalid JSON"));
  if (j.is_null()) return out;
  if (!j.is_object()) return Fail(Parsing("expected an object"));
  // Leaves dst untouched when the key is missing or null, so the field keeps its default; only a
  // present value of another type fails.
  auto str = [](const Json& obj, const char* key, std::string& dst) -> Status {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return OkStatus();
    if (!it->is_string()) return Fail(Parsing(std::string("field \"") + key + "\": expected string"));
    dst = it->get<std::string>();
    return OkStatus();
  };
  if (auto st = str(j, "protocolVersion", out.protocol_version); !st) return Fail(st.error());
  if (auto caps = j.find("capabilities"); caps != j.end() && !caps->is_null()) {
    if (!caps->is_object()) return Fail(Parsing("field \"capabilities\": expected object"));
    if (auto r = caps->find("supportsConfigReload"); r != caps->end() && !r->is_null()) {
      if (!r->is_boolean()) return Fail(Parsing("field \"supportsConfigReload\": expected boolean"));
      out.supports_config_reload = r->get<bool>();
    }
    if (auto tools = caps->find("tools"); tools != caps->end() && !tools->is_null()) {
      if (!tools->is_array()) return Fail(Parsing("field \"tools\": expected array"));
      for (const Json& t : *tools) {
        // One bad entry rejects the whole answer, and the tools decoded before it are dropped with
        // out.
        if (!t.is_object()) return Fail(Parsing("field \"tools\": expected objects"));
        ToolSpec spec;
        // The first entry spells out std::pair so that the list's element type can be deduced.
        // Each pair holds a pointer into spec, so writing through the copied binding still fills
        // spec.
        for (auto [key, dst] : {std::pair{"name", &spec.name}, {"description", &spec.description},
                                {"risk_level", &spec.risk_level}}) {
          if (auto st = str(t, key, *dst); !st) return Fail(st.error());
        }
        if (auto p = t.find("parameters"); p != t.end() && !p->is_null()) {
          if (!p->is_object()) return Fail(Parsing("field \"parameters\": expected object"));
          spec.parameters = *p;
        }
        out.tools.push_back(std::move(spec));
      }
    }
  }
  if (auto skills = j.find("skillsContent"); skills != j.end() && !skills->is_null()) {
    if (!skills->is_array()) return Fail(Parsing("field \"skillsContent\": expected array"));
    for (const Json& s : *skills) {
      if (!s.is_object()) return Fail(Parsing("field \"skillsContent\": expected objects"));
      InlineSkill skill;
      if (auto st = str(s, "name", skill.name); !st) return Fail(st.error());
      if (auto st = str(s, "content", skill.content); !st) return Fail(st.error());
      out.skills_content.push_back(std::move(skill));
    }
  }
  return out;
}

std::string MapRiskLevel(std::string_view level) {
  // The match is exact: "High" or an empty level falls through to "critical", the most cautious
  // choice.
  if (level == "low" || level == "medium" || level == "high") return std::string(level);
  return "critical";
}

std::vector<gateway::loop::ToolDef> PluginToolDefs(const Manifest& manifest,
                                                   const std::vector<ToolSpec>& answered,
                                                   const log::Logger& log) {
  std::vector<gateway::loop::ToolDef> defs;
  auto add = [&](const ToolSpec& t) {
    defs.push_back(gateway::loop::ToolDef{.name = manifest.name + "/" + t.name,
                                          .description = t.description,
                                          .params_schema = t.parameters,
                                          .risk_level = MapRiskLevel(t.risk_level)});
  };
  for (const ToolSpec& t : answered) {
    // The slash separates plugin from tool in the final name; a tool "a/b" of plugin "p" would
    // otherwise become "p/a/b".
    if (t.name.find('/') != std::string::npos) {
      log.Warn("skipping tool with '/' in name", {{"tool", t.name}});
      continue;
    }
    add(t);
  }
  // Tests defs rather than answered, so an answer whose names were all skipped also falls back. A
  // single accepted tool is enough to leave the manifest's list out; the two are not merged.
  if (defs.empty()) {
    // No "/" here: Validate refused such manifest tool names.
    for (const ToolSpec& t : manifest.capabilities.tools) add(t);
  }
  return defs;
}

Result<std::string> ToolResultText(const std::string& raw) {
  if (raw.empty()) return std::string();
  Json j = Json::parse(raw, nullptr, /*allow_exceptions=*/false);
  // Output that is not JSON counts as plain text and succeeds unchanged.
  if (j.is_discarded()) return raw;
  if (j.is_null()) return std::string();
  if (j.is_string()) return j.get<std::string>();
  if (!j.is_object()) return raw;
  // The content shape: anything else is shown as the raw JSON it is.
  auto string_or_null = [](const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() || it->is_string();
  };
  bool is_error = false;
  if (auto e = j.find("isError"); e != j.end() && !e->is_null()) {
    if (!e->is_boolean()) return raw;
    is_error = e->get<bool>();
  }
  std::vector<std::string> texts;
  if (auto content = j.find("content"); content != j.end() && !content->is_null()) {
    if (!content->is_array()) return raw;
    // Checks every item before any text is collected, so one malformed item shows the whole raw
    // result instead of part of it.
    for (const Json& item : *content) {
      if (item.is_null()) continue;
      if (!item.is_object() || !string_or_null(item, "type") || !string_or_null(item, "text")) return raw;
    }
    for (const Json& item : *content) {
      // The null test must come first, because value() throws on anything but an object. An item
      // without a type compares as null and is skipped.
      if (item.is_null() || item.value("type", Json()) != "text") continue;
      // A text item whose text is missing or null still adds an empty entry: "a", null, "b" joins
      // to "a\n\nb".
      const Json t = item.value("text", Json());
      texts.push_back(t.is_string() ? t.get<std::string>() : std::string());
    }
  }
  std::string text;
  for (size_t i = 0; i < texts.size(); ++i) text += (i ? "\n" : "") + texts[i];
  if (is_error) {
    return Fail(Error::FromSentinel(gateway::loop::kErrToolFailed,
                                    std::string(gateway::loop::kErrToolFailed.text()) + ": " + text));
  }
  return text;
}

}  // namespace ostrel::plugin
