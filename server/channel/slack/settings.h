#pragma once

// The settings of a Slack account (AccountConfig), decoded from the
// account's settings JSON: who may talk to the bot (direct-message and
// channel policies with their allowlists), what a mention does, and the
// acknowledgement reaction. Plain values; the function is pure.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::channel::slack {

inline constexpr std::string_view kPolicyOpen = "open";
inline constexpr std::string_view kPolicyAllowlist = "allowlist";
inline constexpr std::string_view kPolicyDisabled = "disabled";

inline constexpr std::string_view kMentionRespond = "respond";
inline constexpr std::string_view kMentionReactOnly = "react_only";
inline constexpr std::string_view kMentionIgnore = "ignore";

struct RateLimitConfig {
  int64_t messages_per_second = 1;
  int64_t burst_size = 5;
  bool operator==(const RateLimitConfig&) const = default;
};

struct AccountConfig {
  std::string dm_policy{kPolicyAllowlist};
  std::string group_policy{kPolicyDisabled};
  std::vector<std::string> allowed_users;     // Slack user ids (direct messages)
  std::vector<std::string> allowed_channels;  // Slack channel ids (mentions)
  std::string default_channel;                // stored only
  std::string mention_behavior{kMentionRespond};
  bool thread_replies = true;  // stored only
  std::string ack_reaction = "eyes";
  bool show_typing = true;  // turns the acknowledgement reaction on
  RateLimitConfig rate_limit;  // stored only
  bool operator==(const AccountConfig&) const = default;
};

// The settings over the defaults: empty text or text that is not a JSON
// object leaves every default, a member of the wrong type keeps its default.
// Unknown policies become "allowlist" (direct messages) and "disabled"
// (channels), an unknown mention behaviour "respond", an empty reaction
// "eyes"; a rate below 1 becomes 1 and a burst below 1 becomes 5.
AccountConfig ParseAccountConfig(std::string_view settings_json);

}  // namespace ostrel::channel::slack
