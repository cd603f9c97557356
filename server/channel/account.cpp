/*
 * Turns an account record into what the API shows, in two steps: a copy of the fields that may be
 * published, then JSON with its keys in the order they are assigned. Credentials are dropped at
 * the first step, so the second has none to write.
 */
#include "server/channel/account.h"

#include "lib/runtime/gotext.h"

namespace ostrel::channel {

// Fields are picked by name, so a member added to Account stays out of the view until it is listed
// here; bot_token and webhook_secret must stay unlisted. The three counters move into the nested
// stats.
AccountInfo ToInfo(const Account& a) {
  return AccountInfo{.id = a.id,
                     .channel_type = a.channel_type,
                     .display_name = a.display_name,
                     .enabled = a.enabled,
                     .platform_id = a.platform_id,
                     .platform_name = a.platform_name,
                     .state = a.state,
                     .last_connected = a.last_connected,
                     .last_error = a.last_error,
                     .settings = a.settings,
                     .stats = {.messages_in = a.messages_in,
                               .messages_out = a.messages_out,
                               .errors_total = a.errors_total},
                     .created_at = a.created_at,
                     .updated_at = a.updated_at,
                     .credential_error = a.credential_error};
}

nlohmann::ordered_json ToJson(const AccountInfo& info) {
  nlohmann::ordered_json j;
  j["id"] = info.id;
  j["channel_type"] = info.channel_type;
  j["display_name"] = info.display_name;
  j["enabled"] = info.enabled;
  j["platform_id"] = info.platform_id;
  j["platform_name"] = info.platform_name;
  j["state"] = info.state;
  if (info.last_connected) j["last_connected"] = FormatRFC3339Nano(*info.last_connected);
  if (!info.last_error.empty()) j["last_error"] = info.last_error;
  if (!info.settings.empty()) {
    // With exceptions turned off, malformed text gives a discarded value instead of throwing, and
    // the key is then left out, as it is for empty settings. Parsing also makes {"a":1} a nested
    // object in the reply rather than a quoted string.
    nlohmann::ordered_json settings = nlohmann::ordered_json::parse(info.settings, nullptr, false);
    if (!settings.is_discarded()) j["settings"] = std::move(settings);
  }
  j["stats"] = {{"messages_in", info.stats.messages_in},
                {"messages_out", info.stats.messages_out},
                {"errors_total", info.stats.errors_total}};
  j["created_at"] = FormatRFC3339Nano(info.created_at);
  j["updated_at"] = FormatRFC3339Nano(info.updated_at);
  if (!info.credential_error.empty()) j["credential_error"] = info.credential_error;
  return j;
}

}  // namespace ostrel::channel
