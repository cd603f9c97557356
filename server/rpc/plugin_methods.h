#pragma once

// The "plugin." methods over the plugin manager: list, info, approve,
// revoke, start, stop, tools, tool_enable, tool_disable, config_schema,
// config_get, config_set, config_validate, config_reset and protocol_log.
// "plugin.list" looks at the plugin folders again first (Rescan). Each
// other decodes its params, calls one manager operation and maps the
// manager's errors through one table. "plugin.tools" merges in the per-tool
// switches, and "plugin.config_get" masks every set secret as "••••".
//
// The handler keeps no state; it borrows the manager and the preference
// store (may be null), which must outlive it. Safe from any thread.

#include <string>
#include <string_view>

#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/plugin/manager.h"
#include "server/plugin/store.h"
#include "server/rpc/family.h"

namespace ostrel::rpc {

// The approver recorded by "plugin.approve".
inline constexpr std::string_view kPluginApprover = "owner:cli";

class PluginHandler final : public MethodFamily {
 public:
  PluginHandler(plugin::Manager& manager, plugin::PreferenceStore* prefs, log::Logger logger)
      : manager_(manager), prefs_(prefs), log_(std::move(logger)) {}

  Reply Call(const Context& ctx, std::string_view method, std::string_view params) override;

 private:
  Reply List(const Context& ctx);
  Reply Info(std::string_view params);
  Reply Approve(const Context& ctx, std::string_view params);
  Reply Revoke(const Context& ctx, std::string_view params);
  Reply Start(const Context& ctx, std::string_view params);
  Reply Stop(const Context& ctx, std::string_view params);
  Reply Tools(const Context& ctx, std::string_view params);
  Reply ToolToggle(const Context& ctx, std::string_view params, bool enabled);
  Reply ConfigSchema(std::string_view params);
  Reply ConfigGet(const Context& ctx, std::string_view params);
  Reply ConfigSet(const Context& ctx, std::string_view params);
  Reply ConfigValidate(std::string_view params);
  Reply ConfigReset(const Context& ctx, std::string_view params);
  Reply ProtocolLog(std::string_view params);
  // The table's code and message for a manager error; the last row is
  // logged with `label`.
  Reply Mapped(const Error& err, std::string_view label) const;

  plugin::Manager& manager_;
  plugin::PreferenceStore* const prefs_;
  const log::Logger log_;
};

// The code and message the table gives `err` ("plugin not found", ...);
// kCodeInternal "failed to execute <label>" for any other error.
int PluginErrCode(const Error& err);
std::string PluginErrMsg(const Error& err, std::string_view label);

}  // namespace ostrel::rpc
