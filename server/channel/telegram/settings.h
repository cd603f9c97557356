#pragma once

// The settings a Telegram adapter is built with: the account's own
// (AccountConfig, decoded from the account's settings JSON) and the
// channel-type keys "channel.telegram.*" of the configuration
// (ChannelSettings, read once when the adapter is built). Plain values; the
// functions are pure except ChannelSettingsFromConfig, which reads the
// configuration manager.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::config {
class Manager;
}  // namespace ostrel::config

namespace ostrel::channel::telegram {

inline constexpr std::string_view kPolicyOpen = "open";
inline constexpr std::string_view kPolicyAllowlist = "allowlist";
inline constexpr std::string_view kPolicyDisabled = "disabled";

struct GroupConfig {
  bool enabled = false;
  bool require_mention = false;
  std::vector<std::string> allowed_senders;  // decimal user ids
  bool operator==(const GroupConfig&) const = default;
};

struct BotCommandConfig {
  std::string command;
  std::string description;
  bool operator==(const BotCommandConfig&) const = default;
};

struct AccountConfig {
  std::string dm_policy{kPolicyAllowlist};
  std::string group_policy{kPolicyDisabled};
  std::map<std::string, GroupConfig> groups;  // chat id in decimal -> its entry
  int private_per_second = 25;
  int group_per_minute = 20;
  std::vector<std::string> allowed_users;  // decimal user ids
  // The channels whose posts are answered, as decimal chat ids ("-100…");
  // the posts of any other channel are dropped. Anyone who makes the bot an
  // administrator of a channel of their own could otherwise talk to the
  // owner's assistant through it.
  std::vector<std::string> allowed_channels;
  int media_max_mb = 10;
  std::string stream_mode = "off";
  std::vector<BotCommandConfig> bot_commands = {{"start", "Start conversation"}, {"help", "Show help"}};
  bool operator==(const AccountConfig&) const = default;
};

// The settings over the defaults: text that is not JSON leaves every
// default; a member of the wrong type keeps its default while the others
// apply; unknown policies and non-positive numbers fall back to their
// defaults. An explicit empty or null "bot_commands" means no commands.
AccountConfig ParseAccountConfig(std::string_view settings_json);

// The configuration keys read.
inline constexpr std::string_view kKeyWebhookBaseURL = "channel.telegram.webhook_base_url";
inline constexpr std::string_view kKeyWebhookPathPrefix = "channel.telegram.webhook_path_prefix";
inline constexpr std::string_view kKeyParseMode = "channel.telegram.parse_mode";
inline constexpr std::string_view kKeyMaxConnections = "channel.telegram.max_connections";
inline constexpr std::string_view kKeyAllowedUpdates = "channel.telegram.allowed_updates";

struct ChannelSettings {
  std::string webhook_base_url;  // empty: the adapter cannot start
  std::string webhook_path_prefix = "/webhook/telegram/";
  std::string parse_mode = "HTML";
  int max_connections = 40;
  std::vector<std::string> allowed_updates;
  bool operator==(const ChannelSettings&) const = default;
};

// The update types of "channel.telegram.allowed_updates": a JSON list of
// strings, or names separated by commas; each name trimmed, empty ones
// dropped; the six default types when nothing is left.
std::vector<std::string> ParseAllowedUpdates(std::string_view value);

// The five keys from `config`, defaults for empty values (and for a
// connection count below 1).
ChannelSettings ChannelSettingsFromConfig(const config::Manager& config);

}  // namespace ostrel::channel::telegram
