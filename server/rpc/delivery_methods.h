#pragma once

// The delivery methods: "delivery.preferences.get", ".set" and
// ".setDefaultChannel" over the single user's delivery preferences, and
// "delivery.presence.list" over the presence of every channel.
//
// The family sees the preferences in their JSON form (the keys "timezone",
// "default_channels", "category_overrides", "quiet_hours",
// "origin_channel_policy", "escalation_timeout_sec", "rate_limits"), through
// DeliveryPreferences, which the composition root implements over the
// preferences store. Every change is one read of the whole record, a change
// in memory and one save of the whole record, all under one lock, so two
// overlapping changes of different members both survive; the first-run
// choice of a default channel takes the same lock.
//
// Safe from any thread. The collaborators must outlive the handler.

#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/rpc/family.h"

namespace ostrel::channel {
class AccountStore;
}  // namespace ostrel::channel

namespace ostrel::rpc {

// Save's error for a record that is not a valid preferences record (the
// contents of "rate_limits" or "category_overrides", which the methods pass
// on unread): the caller's mistake, not the store's.
inline constexpr Sentinel kErrInvalidPreferences{"invalid preferences"};

// The preferences record as the delivery methods read and write it.
class DeliveryPreferences {
 public:
  virtual ~DeliveryPreferences() = default;
  // The current record in its JSON form (an object).
  [[nodiscard]] virtual Result<nlohmann::ordered_json> Get(const Context& ctx) = 0;
  // Stores the whole record and returns it as stored, in its JSON form. A
  // record that does not decode fails with kErrInvalidPreferences.
  [[nodiscard]] virtual Result<nlohmann::ordered_json> Save(const Context& ctx, const nlohmann::json& prefs) = 0;
};

// Every channel's presence ({"channel_name", "state", ...}); any order.
using PresenceSnapshot = std::function<std::vector<nlohmann::ordered_json>()>;

class DeliveryHandler final : public MethodFamily {
 public:
  struct Deps {
    DeliveryPreferences& preferences;
    PresenceSnapshot presence;                   // empty: no tracker, no channels
    channel::AccountStore* accounts = nullptr;   // null: the default channel is not checked
    log::Logger log = log::ForComponent("rpc");
  };
  explicit DeliveryHandler(Deps deps) : deps_(std::move(deps)) {}

  Reply Call(const Context& ctx, std::string_view method, std::string_view params) override;

  Reply PreferencesGet(const Context& ctx);
  // Members absent or null stay; a given member replaces the current value
  // whole. Refusals change nothing.
  Reply PreferencesSet(const Context& ctx, std::string_view params);
  // The default channels become the one account `channel_id`, which must
  // exist and be enabled (when an account store is present).
  Reply SetDefaultChannel(const Context& ctx, std::string_view params);
  // The channels sorted by name, byte order.
  Reply PresenceList();

  // The first-run choice: makes `channel` the only default channel when the
  // list of default channels is still empty, under the lock the methods
  // take. True when it did; a failed read or save is returned.
  [[nodiscard]] Result<bool> AutoConfigureDefaultChannel(const Context& ctx, std::string_view channel);

 private:
  Deps deps_;
  std::mutex mu_;  // held across each read-change-save of the preferences
};

// True for "HH:MM" with the hour 00-23 and the minute 00-59.
bool ValidQuietHoursTime(std::string_view text);

}  // namespace ostrel::rpc
