/*
 * Answers each plugin method by turning its raw params into one manager operation and the result
 * into a Reply. Call picks the private handler by name; the handler decodes the params, refuses
 * bad ones before the manager is asked, and builds its answer as ordered_json, so members keep the
 * order they were inserted in. A manager error passes through Mapped, where kTable decides the
 * code, the client's text and whether the error is logged. Plugin.list and plugin.protocol_log
 * depart from this: a failed rescan is only logged, and a log error carries kCodeInternal whatever
 * the table says.
 */
#include "server/rpc/plugin_methods.h"

#include <optional>
#include <utility>

#include "server/plugin/config_schema.h"
#include "server/plugin/protocol.h"
#include "server/rpc/params.h"

namespace ostrel::rpc {
namespace {

using nlohmann::ordered_json;

// Ties one manager error to the text a client sees. The sentinel pointer must not be null, since
// Match dereferences it unchecked.
struct Row {
  const Sentinel* sentinel;
  const char* message;  // nullptr: the error's own text
};

// Tested in this order; the first match wins.
const Row kTable[] = {
    {&plugin::kErrPluginNotFound, "plugin not found"},
    {&plugin::kErrPluginNotApproved, "plugin not approved"},
    {&plugin::kErrPluginAlreadyApproved, "plugin already approved"},
    {&plugin::kErrPluginPermanentlyFailed, "plugin has permanently failed"},
    {&plugin::kErrPluginChanged, "plugin changed since it was shown"},
    {&plugin::kErrUncoveredLink, nullptr},
    {&plugin::kErrInvalidState, nullptr},
    {&plugin::kErrToolDisabled, "tool is disabled"},
    {&plugin::kErrConfigNotFound, "plugin has no config schema"},
    {&plugin::kErrConfigRequired, "plugin configuration required"},
    {&plugin::kErrConfigInvalid, "plugin configuration invalid"},
};

// The returned pointer refers into the static table and so stays valid; nullptr marks an error the
// table does not know. Code, message and logging each call this again, which keeps the three in
// agreement.
const Row* Match(const Error& err) {
  for (const Row& row : kTable) {
    if (Is(err, *row.sentinel)) return &row;
  }
  return nullptr;
}

// Methods with nothing to report still answer with an object, {}, as their result.
Reply EmptyPluginReply() { return Reply::Success(ordered_json::object()); }
Reply NameRequired() { return Reply::Failure(kCodeInvalidParams, "name is required"); }

// {"name"} of params; nullopt when absent, undecodable or empty.
std::optional<std::string> Name(std::string_view params) {
  // The decode result is tested before it is dereferenced. A malformed body and a missing name end
  // alike, so the client reads "name is required" for both.
  auto p = Params::Decode(params);
  std::string name;
  if (!p || !p->Get("name", name) || name.empty()) return std::nullopt;
  return name;
}

// Keeps the validator's order. An empty input would give [], but callers leave the "errors" member
// out in that case.
ordered_json ErrorsJson(const std::vector<plugin::ConfigValidationError>& errors) {
  ordered_json list = ordered_json::array();
  for (const auto& e : errors) list.push_back(ordered_json{{"key", e.key}, {"message", e.message}});
  return list;
}

// The "values" member as configuration values; nullopt when absent or null
// or not an object.
std::optional<plugin::ConfigValues> Values(const Params& p) {
  const nlohmann::json* v = p.Find("values");
  if (v == nullptr || v->is_null() || !v->is_object()) return std::nullopt;
  // Only the top level is split into entries; a nested object stays one value. An empty object
  // gives an engaged, empty map, so "values": {} passes the callers' "values is required" test
  // while a missing member does not.
  plugin::ConfigValues values;
  for (auto it = v->begin(); it != v->end(); ++it) values[it.key()] = *it;
  return values;
}

// Each value goes through text because ConfigValues does not hold ordered_json. Starting from
// object() makes an empty map print as {} and not null.
ordered_json ValuesJson(const plugin::ConfigValues& values) {
  ordered_json j = ordered_json::object();
  for (const auto& [k, v] : values) j[k] = ordered_json::parse(v.dump());
  return j;
}

// Cuts at the first slash only: "p/echo" gives "echo", "p/a/b" gives "a/b", and "echo" stays as it
// is. Preferences are looked up by plugin and this short form.
std::string ShortName(const std::string& tool) {
  const size_t slash = tool.find('/');
  return slash == std::string::npos ? tool : tool.substr(slash + 1);
}

}  // namespace

// Being in the table is all that counts: adding a row moves that error from kCodeInternal to
// kCodeApplication and also ends its logging in Mapped.
int PluginErrCode(const Error& err) { return Match(err) != nullptr ? kCodeApplication : kCodeInternal; }

std::string PluginErrMsg(const Error& err, std::string_view label) {
  // Rows with a null message, such as kErrInvalidState, pass on the error's own text, so that text
  // reaches the client.
  if (const Row* row = Match(err)) return row->message != nullptr ? row->message : err.message();
  // The text of an unlisted error is held back from the client, who reads for example "failed to
  // execute plugin.start"; Mapped puts the detail in the log.
  return "failed to execute " + std::string(label);
}

Reply PluginHandler::Mapped(const Error& err, std::string_view label) const {
  // Listed errors are ordinary answers to a request and are not logged. For the others this line
  // is the one place here where the full error is kept, as the reply names only the label.
  if (Match(err) == nullptr) log_.Error("rpc method failed", {{"error", err}, {"method", label}});
  return Reply::Failure(PluginErrCode(err), PluginErrMsg(err, label));
}

Reply PluginHandler::Call(const Context& ctx, std::string_view method, std::string_view params) {
  if (method == "plugin.list") return List(ctx);
  if (method == "plugin.info") return Info(params);
  if (method == "plugin.approve") return Approve(ctx, params);
  if (method == "plugin.revoke") return Revoke(ctx, params);
  if (method == "plugin.start") return Start(ctx, params);
  if (method == "plugin.stop") return Stop(ctx, params);
  if (method == "plugin.tools") return Tools(ctx, params);
  // Enabling and disabling share one handler and differ only in the flag.
  if (method == "plugin.tool_enable") return ToolToggle(ctx, params, true);
  if (method == "plugin.tool_disable") return ToolToggle(ctx, params, false);
  if (method == "plugin.config_schema") return ConfigSchema(params);
  if (method == "plugin.config_get") return ConfigGet(ctx, params);
  if (method == "plugin.config_set") return ConfigSet(ctx, params);
  if (method == "plugin.config_validate") return ConfigValidate(params);
  if (method == "plugin.config_reset") return ConfigReset(ctx, params);
  // Every name not matched above ends here, which is why plugin.protocol_log has no test of its
  // own. A new method needs its line before this one.
  return ProtocolLog(params);
}

Reply PluginHandler::List(const Context& ctx) {
  // The list is what the plugin folders hold now: a plugin copied in,
  // updated or removed since the last look shows as it is.
  if (Status st = manager_.Rescan(ctx); !st) log_.Warn("plugin rescan failed", {{"error", st.error()}});
  // A failed rescan does not fail the call: the list is then built from what the manager already
  // holds.
  ordered_json list = ordered_json::array();
  for (const auto& info : manager_.ListPlugins()) list.push_back(info.ToJson());
  return Reply::Success(ordered_json{{"plugins", std::move(list)}});
}

Reply PluginHandler::Info(std::string_view params) {
  auto name = Name(params);
  if (!name) return NameRequired();
  auto info = manager_.PluginStatus(*name);
  if (!info) return Mapped(info.error(), "plugin.info");
  return Reply::Success(ordered_json{{"plugin", info->ToJson()}});
}

Reply PluginHandler::Approve(const Context& ctx, std::string_view params) {
  auto p = Params::Decode(params);
  std::string name, notes, code_hash;
  // Notes and code_hash may be left out and then go to the manager as empty strings. Any decoding
  // failure, not just a missing name, answers "name is required".
  if (!p || !p->GetAll(Field("name", name), Field("notes", notes), Field("code_hash", code_hash)) || name.empty()) {
    return NameRequired();
  }
  if (auto st = manager_.ApprovePlugin(ctx, name, std::string(kPluginApprover), notes, code_hash); !st) {
    return Mapped(st.error(), "plugin.approve");
  }
  return EmptyPluginReply();
}

Reply PluginHandler::Revoke(const Context& ctx, std::string_view params) {
  auto name = Name(params);
  if (!name) return NameRequired();
  if (auto st = manager_.RevokePlugin(ctx, *name); !st) return Mapped(st.error(), "plugin.revoke");
  return EmptyPluginReply();
}

Reply PluginHandler::Start(const Context& ctx, std::string_view params) {
  auto name = Name(params);
  if (!name) return NameRequired();
  if (auto st = manager_.EnsureStarted(ctx, *name); !st) return Mapped(st.error(), "plugin.start");
  return EmptyPluginReply();
}

Reply PluginHandler::Stop(const Context& ctx, std::string_view params) {
  auto name = Name(params);
  if (!name) return NameRequired();
  if (auto st = manager_.StopPlugin(ctx, *name); !st) return Mapped(st.error(), "plugin.stop");
  return EmptyPluginReply();
}

Reply PluginHandler::Tools(const Context& ctx, std::string_view params) {
  std::string plugin;
  // Empty params are accepted here and mean the tools of all plugins, so they must skip Decode,
  // which would refuse them. Params without a "plugin" member leave the string empty and lead to
  // the same list.
  if (!params.empty()) {
    auto p = Params::Decode(params);
    if (!p || !p->Get("plugin", plugin)) return InvalidParams();
  }
  std::vector<plugin::ToolInfo> tools;
  // Only the lookup of a named plugin can fail, for instance with "plugin not found".
  if (!plugin.empty()) {
    auto got = manager_.PluginToolInfos(plugin);
    if (!got) return Mapped(got.error(), "plugin.tools");
    tools = std::move(*got);
  } else {
    tools = manager_.AllPluginToolInfos();
  }
  ordered_json list = ordered_json::array();
  for (plugin::ToolInfo& t : tools) {
    // Overwrites whatever the manager put in the field, so the answer depends on the preference
    // store alone; with no store each tool shows as enabled.
    t.enabled = true;
    if (prefs_ != nullptr) {
      // A missing or unreadable switch leaves the tool enabled.
      if (auto pref = prefs_->GetPreference(ctx, t.plugin, ShortName(t.name)); pref) t.enabled = pref->enabled;
    }
    list.push_back(t.ToJson());
  }
  return Reply::Success(ordered_json{{"tools", std::move(list)}});
}

Reply PluginHandler::ToolToggle(const Context& ctx, std::string_view params, bool enabled) {
  auto p = Params::Decode(params);
  std::string plugin, tool;
  if (!p || !p->GetAll(Field("plugin", plugin), Field("tool", tool)) || plugin.empty() || tool.empty()) {
    return Reply::Failure(kCodeInvalidParams, "plugin and tool are required");
  }
  // Must come before the dereference of prefs_ below. It follows the params check, so a bad
  // request reads as such even without a store.
  if (prefs_ == nullptr) return Reply::Failure(kCodeInternal, "preference store not configured");
  if (auto st = manager_.SetToolEnabled(ctx, *prefs_, plugin, tool, enabled); !st) {
    // Both directions log and report under this one label.
    return Mapped(st.error(), "plugin.tool_toggle");
  }
  return EmptyPluginReply();
}

Reply PluginHandler::ConfigSchema(std::string_view params) {
  auto name = Name(params);
  if (!name) return NameRequired();
  auto schema = manager_.GetConfigSchema(*name);
  if (!schema) return Mapped(schema.error(), "plugin.config_schema");
  ordered_json j = ordered_json::object();
  // Three outcomes are kept apart: an error was answered above, a plugin without a schema gives
  // "schema": null, and otherwise the first dereference opens the Result and the second the schema
  // inside it.
  j["schema"] = *schema ? ordered_json::parse(plugin::EncodeConfigSchema(**schema).dump()) : ordered_json(nullptr);
  return Reply::Success(std::move(j));
}

Reply PluginHandler::ConfigGet(const Context& ctx, std::string_view params) {
  auto name = Name(params);
  if (!name) return NameRequired();
  auto values = manager_.GetConfig(ctx, *name);
  if (!values) {
    // Here the sentinel means there is no configuration to show, which is a normal answer with
    // empty values. It has to be caught before Mapped, whose table would turn it into the failure
    // "plugin has no config schema".
    if (Is(values.error(), plugin::kErrConfigNotFound)) {
      return Reply::Success(ordered_json{{"values", ordered_json::object()}});
    }
    return Mapped(values.error(), "plugin.config_get");
  }
  ordered_json secrets = ordered_json::array();
  if (auto schema = manager_.GetConfigSchema(*name); schema && *schema) {
    for (const plugin::PropertyDef& prop : (*schema)->properties) {
      if (prop.type != "secret") continue;
      auto it = values->find(prop.key);
      // A secret that is absent, null or an empty string counts as not set: it keeps its value and
      // is not listed, so a client can tell it from a masked one.
      if (it == values->end() || it->second.is_null()) continue;
      if (it->second.is_string() && it->second.get_ref<const std::string&>().empty()) continue;
      secrets.push_back(prop.key);
      // Masking has to happen before ValuesJson copies the values out. With api_key "s3cret" and
      // region "eu", only api_key is replaced, and secret_fields_set becomes ["api_key"].
      it->second = plugin::kMaskedSecret;
    }
  }
  ordered_json j = ordered_json::object();
  j["values"] = ValuesJson(*values);
  if (!secrets.empty()) j["secret_fields_set"] = std::move(secrets);
  return Reply::Success(std::move(j));
}

Reply PluginHandler::ConfigSet(const Context& ctx, std::string_view params) {
  auto p = Params::Decode(params);
  std::string name;
  // Decodes here and not through Name, because Values reads from the same Params.
  if (!p || !p->Get("name", name) || name.empty()) return NameRequired();
  auto values = Values(*p);
  if (!values) return Reply::Failure(kCodeInvalidParams, "values is required");
  auto set = manager_.SetConfig(ctx, name, *values);
  if (!set) return Mapped(set.error(), "plugin.config_set");
  ordered_json j = ordered_json::object();
  // Values that break the schema are no RPC error: the reply succeeds with valid false and the
  // errors listed. Only a failure of the operation itself goes through Mapped.
  j["valid"] = set->valid;
  if (!set->errors.empty()) j["errors"] = ErrorsJson(set->errors);
  // Present only when true; clients must read its absence as false.
  if (set->reload_sent) j["reload_sent"] = true;
  return Reply::Success(std::move(j));
}

Reply PluginHandler::ConfigValidate(std::string_view params) {
  auto p = Params::Decode(params);
  std::string name;
  if (!p || !p->Get("name", name) || name.empty()) return NameRequired();
  auto values = Values(*p);
  if (!values) return Reply::Failure(kCodeInvalidParams, "values is required");
  // Checks just the values sent, without merging in stored ones, so a required key left out makes
  // the result invalid.
  auto checked = manager_.ValidateConfig(name, *values);
  if (!checked) return Mapped(checked.error(), "plugin.config_validate");
  ordered_json j = ordered_json::object();
  j["valid"] = checked->valid;
  if (!checked->errors.empty()) j["errors"] = ErrorsJson(checked->errors);
  return Reply::Success(std::move(j));
}

Reply PluginHandler::ConfigReset(const Context& ctx, std::string_view params) {
  auto p = Params::Decode(params);
  std::string name;
  bool confirm = false;
  // An omitted confirm decodes without failure and stays false, so it is refused on the next line.
  // The name is checked first: with both missing, the client reads "name is required".
  if (!p || !p->GetAll(Field("name", name), Field("confirm", confirm)) || name.empty()) return NameRequired();
  if (!confirm) return Reply::Failure(kCodeInvalidParams, "confirm must be true to reset config");
  if (auto st = manager_.DeleteConfig(ctx, name); !st) return Mapped(st.error(), "plugin.config_reset");
  return EmptyPluginReply();
}

Reply PluginHandler::ProtocolLog(std::string_view params) {
  auto p = Params::Decode(params);
  std::string name;
  int64_t since = 0;
  // Undecodable params answer "invalid params" here, unlike the name-only methods; a decodable but
  // empty name gets its own message next.
  if (!p || !p->GetAll(Field("name", name), Field("since_seq", since))) return InvalidParams();
  if (name.empty()) return NameRequired();
  auto page = manager_.PluginProtocolLog(name, since);
  if (!page) {
    (void)Mapped(page.error(), "plugin.protocol_log");
    // The code is fixed while the text still comes from the table: an unknown plugin gives
    // kCodeInternal with "plugin not found". Mapped was called above just for its logging.
    return Reply::Failure(kCodeInternal, PluginErrMsg(page.error(), "plugin.protocol_log"));
  }
  ordered_json list = ordered_json::array();
  // Marshal yields JSON text; parsing it embeds each message as an object and not as a quoted
  // string.
  for (const auto& m : page->messages) list.push_back(ordered_json::parse(m.Marshal()));
  return Reply::Success(ordered_json{{"messages", std::move(list)}, {"next_seq", page->next_seq}});
}

}  // namespace ostrel::rpc
