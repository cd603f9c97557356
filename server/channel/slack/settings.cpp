#include "server/channel/slack/settings.h"

#include <nlohmann/json.hpp>

#include "lib/runtime/json.h"

namespace ostrel::channel::slack {
namespace {

using nlohmann::json;
using ::ostrel::json::ReadIf;

void ReadStrings(const json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  out.clear();
  for (const json& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
}

bool OneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (v == a) return true;
  }
  return false;
}

}  // namespace

AccountConfig ParseAccountConfig(std::string_view settings_json) {
  AccountConfig c;
  const json j = settings_json.empty() ? json() : json::parse(settings_json, nullptr, false);
  if (j.is_object()) {
    ReadIf(j, "dm_policy", c.dm_policy);
    ReadIf(j, "group_policy", c.group_policy);
    ReadStrings(j, "allowed_users", c.allowed_users);
    ReadStrings(j, "allowed_channels", c.allowed_channels);
    ReadIf(j, "default_channel", c.default_channel);
    ReadIf(j, "mention_behavior", c.mention_behavior);
    ReadIf(j, "thread_replies", c.thread_replies);
    ReadIf(j, "ack_reaction", c.ack_reaction);
    ReadIf(j, "show_typing", c.show_typing);
    if (auto it = j.find("rate_limit"); it != j.end() && it->is_object()) {
      ReadIf(*it, "messages_per_second", c.rate_limit.messages_per_second);
      ReadIf(*it, "burst_size", c.rate_limit.burst_size);
    }
  }
  if (!OneOf(c.dm_policy, {kPolicyOpen, kPolicyAllowlist, kPolicyDisabled})) c.dm_policy = kPolicyAllowlist;
  if (!OneOf(c.group_policy, {kPolicyOpen, kPolicyAllowlist, kPolicyDisabled})) c.group_policy = kPolicyDisabled;
  if (!OneOf(c.mention_behavior, {kMentionRespond, kMentionReactOnly, kMentionIgnore})) {
    c.mention_behavior = kMentionRespond;
  }
  if (c.ack_reaction.empty()) c.ack_reaction = "eyes";
  if (c.rate_limit.messages_per_second < 1) c.rate_limit.messages_per_second = 1;
  if (c.rate_limit.burst_size < 1) c.rate_limit.burst_size = 5;
  return c;
}

}  // namespace ostrel::channel::slack
