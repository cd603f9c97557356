/*
 * Turns loosely written settings into values the adapter can use without further checks on
 * policies, limits or stream mode. Account JSON is laid over the struct's defaults and then
 * normalised, so a bad member costs just itself. Channel settings come from the configuration
 * manager, where an empty value keeps its default, except for the base URL, which is copied as it
 * is. Nothing here reports an error: bad input ends in a default or is skipped.
 */
#include "server/channel/telegram/settings.h"

#include <nlohmann/json.hpp>

#include "lib/runtime/json.h"
#include "lib/runtime/text.h"
#include "server/config/manager.h"

namespace ostrel::channel::telegram {
namespace {

using nlohmann::json;
using ::ostrel::json::ReadIf;

// Skips elements that are not strings instead of rejecting the list: ["1", 2, "3"] gives "1" and
// "3", so an id written as a number is dropped.
std::vector<std::string> Strings(const json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const json& e : j) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

AccountConfig ParseAccountConfig(std::string_view settings_json) {
  AccountConfig c;
  if (!settings_json.empty()) {
    // With exceptions off, broken text yields a discarded value, which is not an object, so the
    // defaults stand.
    const json j = json::parse(settings_json, nullptr, false);
    if (j.is_object()) {
      ReadIf(j, "dm_policy", c.dm_policy);
      ReadIf(j, "group_policy", c.group_policy);
      if (auto it = j.find("groups"); it != j.end() && it->is_object()) {
        for (const auto& [chat, entry] : it->items()) {
          if (!entry.is_object()) continue;
          // Starts from the struct's defaults, so a group listed as {} is stored but stays
          // disabled.
          GroupConfig g;
          ReadIf(entry, "enabled", g.enabled);
          ReadIf(entry, "require_mention", g.require_mention);
          if (auto s = entry.find("allowed_senders"); s != entry.end()) g.allowed_senders = Strings(*s);
          c.groups[chat] = std::move(g);
        }
      }
      if (auto it = j.find("rate_limit"); it != j.end() && it->is_object()) {
        ReadIf(*it, "private_per_second", c.private_per_second);
        ReadIf(*it, "group_per_minute", c.group_per_minute);
      }
      if (auto it = j.find("allowed_users"); it != j.end() && it->is_array()) c.allowed_users = Strings(*it);
      if (auto it = j.find("allowed_channels"); it != j.end() && it->is_array()) c.allowed_channels = Strings(*it);
      ReadIf(j, "media_max_mb", c.media_max_mb);
      ReadIf(j, "stream_mode", c.stream_mode);
      // Null and a list both replace the two default commands; a value of another type leaves them
      // in place.
      if (auto it = j.find("bot_commands"); it != j.end()) {
        if (it->is_null()) {
          c.bot_commands.clear();
        } else if (it->is_array()) {
          c.bot_commands.clear();
          for (const json& e : *it) {
            if (!e.is_object()) continue;
            BotCommandConfig b;
            ReadIf(e, "command", b.command);
            ReadIf(e, "description", b.description);
            c.bot_commands.push_back(std::move(b));
          }
        }
      }
    }
  }
  // These checks run after the parsing block, so they also cover empty and unparsable input. The
  // fallbacks repeat the defaults in AccountConfig and must change together with them.
  if (c.private_per_second <= 0) c.private_per_second = 25;
  if (c.group_per_minute <= 0) c.group_per_minute = 20;
  if (c.media_max_mb <= 0) c.media_max_mb = 10;
  // The match is exact, so "Open" is unknown and falls back to the stricter default.
  auto known = [](const std::string& p) { return p == kPolicyOpen || p == kPolicyAllowlist || p == kPolicyDisabled; };
  if (!known(c.dm_policy)) c.dm_policy = std::string(kPolicyAllowlist);
  if (!known(c.group_policy)) c.group_policy = std::string(kPolicyDisabled);
  if (c.stream_mode != "off" && c.stream_mode != "typing") c.stream_mode = "off";
  return c;
}

std::vector<std::string> ParseAllowedUpdates(std::string_view value) {
  std::vector<std::string> names;
  const std::string_view trimmed = TrimSpace(value);
  if (trimmed.starts_with("[")) {
    const json j = json::parse(trimmed, nullptr, false);
    if (j.is_array()) {
      for (const json& e : j) {
        if (!e.is_string()) continue;
        // The view points into j's own string, which outlives this loop step; a copy returned by
        // get would be gone before the name was stored.
        const std::string_view name = TrimSpace(e.get_ref<const std::string&>());
        if (!name.empty()) names.emplace_back(name);
      }
      if (!names.empty()) return names;
    }
  }
  // Text that opens with "[" but yields no names goes to the defaults: splitting "[message" at
  // commas would produce a bogus type.
  if (names.empty() && !trimmed.starts_with("[")) {
    size_t start = 0;
    // Allowing start to equal the size handles empty text and a trailing comma: for "a," the last
    // step starts at 2, takes an empty piece and moves start to 3, which ends the loop.
    while (start <= trimmed.size()) {
      size_t comma = trimmed.find(',', start);
      if (comma == std::string_view::npos) comma = trimmed.size();
      const std::string_view name = TrimSpace(trimmed.substr(start, comma - start));
      if (!name.empty()) names.emplace_back(name);
      start = comma + 1;
    }
  }
  if (names.empty()) {
    names = {"message", "edited_message", "callback_query", "channel_post", "my_chat_member", "message_reaction"};
  }
  return names;
}

ChannelSettings ChannelSettingsFromConfig(const config::Manager& config) {
  ChannelSettings s;
  s.webhook_base_url = config.GetString(kKeyWebhookBaseURL);
  if (std::string prefix = config.GetString(kKeyWebhookPathPrefix); !prefix.empty()) s.webhook_path_prefix = prefix;
  if (std::string mode = config.GetString(kKeyParseMode); !mode.empty()) s.parse_mode = mode;
  if (int64_t n = config.GetInt(kKeyMaxConnections); n >= 1) s.max_connections = static_cast<int>(n);
  s.allowed_updates = ParseAllowedUpdates(config.GetString(kKeyAllowedUpdates));
  return s;
}

}  // namespace ostrel::channel::telegram
