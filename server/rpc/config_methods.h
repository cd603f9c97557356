#pragma once

// The configuration methods over the configuration manager: "config.list",
// "config.get", "config.set", "config.set_many", "config.reload",
// "config.health" and "config.history". Values of secret keys never leave
// the server in the clear: answers mask a non-empty secret as one "*" per
// byte, at most 12, in values and in history records.
//
// The handler keeps no state and borrows the manager, which must outlive it.
// Safe from any thread.

#include <string_view>

#include <nlohmann/json.hpp>

#include "server/config/manager.h"
#include "server/config/store/records.h"
#include "server/rpc/family.h"

namespace ostrel::rpc {

// config.history's limit when none (or zero or less) is given, and its cap.
inline constexpr int kDefaultHistoryLimit = 20;
inline constexpr int kMaxHistoryLimit = 100;

class ConfigHandler final : public MethodFamily {
 public:
  explicit ConfigHandler(config::Manager& manager) : manager_(manager) {}

  // MethodFamily: the seven "config." methods.
  Reply Call(const Context& ctx, std::string_view method, std::string_view params) override;

  Reply List(std::string_view params);
  Reply Get(std::string_view params);
  Reply Set(const Context& ctx, std::string_view params);
  Reply SetMany(const Context& ctx, std::string_view params);
  Reply Reload(const Context& ctx);
  Reply Health();
  Reply History(const Context& ctx, std::string_view params);

 private:
  config::Manager& manager_;
};

// One resolved key as the list shows it: "key", "display_name",
// "description", "category", "value_type", "effective_value" (masked for
// secrets), "state", "source", "version" (left out when 0), "env_var" (left
// out when empty), "required", "read_only", "error" (left out when empty).
nlohmann::ordered_json ConfigItemToJson(const config::store::ResolvedValue& value);

}  // namespace ostrel::rpc
