/*
 * Answers the "channel.*" requests that list, inspect, switch, add, remove and try out chat
 * accounts. Call picks a method by name; the method decodes its params, checks them, and works
 * with the account store, the registry of running adapters, or the Telegram or Slack API. Stored
 * records come from the store, while live health comes from the registry, and an account can be in
 * the first without being in the second. Methods that change the store do so first; after that
 * succeeds they notify the rest of the server through Changed and, for an add or a remove, through
 * Announce.
 */
#include "server/rpc/channel_methods.h"

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "lib/runtime/gotext.h"
#include "server/events/bus.h"
#include "server/rpc/params.h"

namespace ostrel::rpc {
namespace {

using nlohmann::ordered_json;

// Slack's bot tokens start this way; checking it catches another kind of token before any request
// is made with it.
constexpr std::string_view kSlackTokenPrefix = "xoxb-";
// What an account that was not read back shows as its times.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Invalid is for a request that must be changed before it can work, a taken account id included.
// Refused is for one that was well formed but could not be carried out, such as an unknown account
// or a failed call to the store or to a chat service.
Reply Invalid(std::string message) { return Reply::Failure(kCodeInvalidParams, std::move(message)); }
Reply Refused(std::string message) { return Reply::Failure(kCodeApplication, std::move(message)); }
Reply OK() { return Reply::Success(ordered_json{{"ok", true}}); }

const char* const kIDRequired = "id is required";
const char* const kNotFound = "account not found";
const char* const kNotRunning = "channel not found or not running";
const char* const kBadAccountID = "account_id must be 3+ lowercase chars (letters, digits, colons, dots, hyphens)";
// The server runs an account only when its id names its type: "telegram:"
// or "slack:" and a name of its own. Any other id would be stored, listed
// as enabled and never run.
const char* const kTelegramIDPrefix = R"(account_id must start with "telegram:", as in "telegram:main")";
const char* const kSlackIDPrefix = R"(account_id must start with "slack:", as in "slack:team")";

bool NamesType(std::string_view account_id, std::string_view type) {
  // The size test demands something after the colon: "telegram:" has 9 characters, which is not
  // more than 8 + 1, so it fails, while "telegram:m" passes.
  return channel::ChannelType(account_id) == type && account_id.size() > type.size() + 1;
}

// The "id" member; nullopt when the params do not decode.
std::optional<std::string> DecodeID(std::string_view params) {
  Result<Params> p = Params::Decode(params);
  std::string id;
  // Callers test for an empty id separately, because that gets the reply "id is required" instead
  // of the one for params that do not decode.
  if (!p || !p->Get("id", id)) return std::nullopt;
  return id;
}

// A list of strings member; nullopt when absent or null, an error for
// anything but a list of strings.
Result<std::optional<std::vector<std::string>>> Strings(const Params& p, std::string_view key) {
  const nlohmann::json* v = p.Find(key);
  // Absent is kept apart from an empty list, since StringsJson stores the two differently: null
  // and [].
  if (v == nullptr || v->is_null()) return std::optional<std::vector<std::string>>();
  if (!v->is_array()) return Fail("not a list");
  std::vector<std::string> out;
  for (const nlohmann::json& e : *v) {
    // One wrong element refuses the whole list; a partly read allowlist would be stored without
    // the caller knowing. The message stays inside, as the add methods answer such an error with
    // InvalidParams.
    if (!e.is_string()) return Fail("not a string");
    out.push_back(e.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

ordered_json StringsJson(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  ordered_json list = ordered_json::array();
  for (const std::string& s : *v) list.push_back(s);
  return list;
}

// The info of an account built by an add method, which was not read back.
ordered_json NewAccountJson(const channel::Account& account) {
  // The account was put together here and not read from the store, so it carries no stored times.
  // The two members are overwritten with the zero time instead.
  ordered_json j = channel::ToJson(channel::ToInfo(account));
  j["created_at"] = kZeroTime;
  j["updated_at"] = kZeroTime;
  return j;
}

bool IsPolicy(std::string_view p) { return p == "open" || p == "allowlist" || p == "disabled"; }

}  // namespace

// At least 3 characters, starting with a lowercase letter or digit; after that ":", ".", "_" and
// "-" may appear too. "a:b" passes, while ":ab", "ab" and "Ab1" do not. This checks the form
// alone; the add methods then use NamesType to check that the id starts with the right type.
bool ValidAccountID(std::string_view id) {
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (id.size() < 3 || !lower_or_digit(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!lower_or_digit(c) && c != ':' && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

Reply ChannelHandler::Call(const Context& ctx, std::string_view method, std::string_view params) {
  if (method == "channel.list") return List(ctx);
  if (method == "channel.get") return Get(ctx, params);
  if (method == "channel.health") return Health(params);
  if (method == "channel.enable") return SetEnabled(ctx, params, true);
  if (method == "channel.disable") return SetEnabled(ctx, params, false);
  if (method == "channel.remove") return Remove(ctx, params);
  if (method == "channel.test_send") return TestSend(ctx, params);
  if (method == "channel.telegram.add") return TelegramAdd(ctx, params);
  if (method == "channel.telegram.probe") return TelegramProbe(ctx, params);
  if (method == "channel.telegram.webhook_status") return TelegramWebhookStatus(ctx, params);
  if (method == "channel.slack.probe") return SlackProbe(ctx, params);
  if (method == "channel.slack.add") return SlackAdd(ctx, params);
  // Takes whatever name was not matched above, so a new method needs its own line before this one;
  // without it the request would run as a channel listing. Callers must pass just the names this
  // handler serves.
  return SlackChannels(ctx, params);
}

// Tells the event bus, if there is one, that an account was added or removed. It publishes with a
// background context, so an event about a change already stored does not depend on the context of
// the request that made it.
void ChannelHandler::Announce(events::EventType type, const std::string& account_id, std::string_view channel_type) {
  if (d_.bus == nullptr) return;
  d_.bus->Publish(Context::Background(),
                  events::Event{.type = type,
                                .payload = events::ChannelEventPayload{account_id, std::string(channel_type), "", ""}});
}

// Calls the hook for changed accounts, when one is set. The callers run it after their store write
// succeeded, so a hook that reads the account finds the new state.
void ChannelHandler::Changed(const Context& ctx, const std::string& account_id) {
  if (d_.on_account_changed) d_.on_account_changed(ctx, account_id);
}

// Lists the stored accounts, running or not. The state shown is the stored one unless the
// account's adapter reports that it is connected right now, which takes precedence. A store
// failure is logged in full, and the caller gets a fixed text.
Reply ChannelHandler::List(const Context& ctx) {
  Result<std::vector<channel::Account>> accounts = d_.accounts.List(ctx);
  if (!accounts) {
    d_.log.Error("channel.list: failed to list accounts", {{"error", accounts.error()}});
    return Refused("failed to list accounts");
  }
  ordered_json list = ordered_json::array();
  for (const channel::Account& a : *accounts) {
    channel::AccountInfo info = channel::ToInfo(a);
    if (auto adapter = d_.registry.Get(a.id); adapter != nullptr && adapter->Health().connected) {
      info.state = channel::kStateConnected;
    }
    list.push_back(channel::ToJson(info));
  }
  return Reply::Success(ordered_json{{"accounts", std::move(list)}});
}

// Combines the stored account with its adapter's live health. A failed lookup and a missing record
// give the same reply. Without a running adapter the account is still returned, with its stored
// state and no "health" member.
Reply ChannelHandler::Get(const Context& ctx, std::string_view params) {
  std::optional<std::string> id = DecodeID(params);
  if (!id) return InvalidParams();
  if (id->empty()) return Invalid(kIDRequired);
  Result<std::optional<channel::Account>> account = d_.accounts.Get(ctx, *id);
  if (!account || !account->has_value()) return Refused(kNotFound);
  channel::AccountInfo info = channel::ToInfo(**account);
  std::optional<channel::HealthStatus> health;
  if (auto adapter = d_.registry.Get(*id)) {
    // Asked for once, so the state and the "health" member in the reply describe the same moment.
    health = adapter->Health();
    if (health->connected) info.state = channel::kStateConnected;
  }
  ordered_json result{{"account", channel::ToJson(info)}};
  if (health) result["health"] = channel::ToJson(*health);
  return Reply::Success(std::move(result));
}

// Health by account id: one entry for a given id, or an entry for each adapter the registry
// reports when no id is given. Params may be missing altogether. It works from the registry and
// not the store, so a stored account that is not running gets "channel not found or not running".
Reply ChannelHandler::Health(std::string_view params) {
  std::string id;
  if (!params.empty()) {
    if (Result<Params> p = Params::Decode(params); p) (void)p->Get("id", id);  // a failure reads as no id
  }
  ordered_json health = ordered_json::object();
  if (!id.empty()) {
    auto adapter = d_.registry.Get(id);
    if (adapter == nullptr) return Refused(kNotRunning);
    health[id] = channel::ToJson(adapter->Health());
  } else {
    for (const auto& [name, status] : d_.registry.HealthAll()) health[name] = channel::ToJson(status);
  }
  return Reply::Success(ordered_json{{"health", std::move(health)}});
}

Reply ChannelHandler::SetEnabled(const Context& ctx, std::string_view params, bool enabled) {
  std::optional<std::string> id = DecodeID(params);
  if (!id) return InvalidParams();
  if (id->empty()) return Invalid(kIDRequired);
  Result<std::optional<channel::Account>> account = d_.accounts.Get(ctx, *id);
  if (!account || !account->has_value()) return Refused(kNotFound);
  // Nothing to change: the store is not written and Changed is not called, so repeating a request
  // does not disturb a running account.
  if ((*account)->enabled == enabled) return OK();
  // The update takes a whole record, so it starts from a copy of the stored one; a record built
  // from scratch would lose the token and settings.
  channel::Account updated = **account;
  updated.enabled = enabled;
  if (Status s = d_.accounts.Update(ctx, updated); !s) {
    d_.log.Error("channel: failed to update account", {{"account", *id}, {"error", s.error()}});
    return Refused(enabled ? "failed to enable account" : "failed to disable account");
  }
  // Called after the update, so that whoever reacts to it reads the new flag.
  Changed(ctx, *id);
  return OK();
}

// Deletes by id without looking the account up first, so the type for the event has to come from
// the id itself. The event and the hook follow whenever the store reports success.
Reply ChannelHandler::Remove(const Context& ctx, std::string_view params) {
  std::optional<std::string> id = DecodeID(params);
  if (!id) return InvalidParams();
  if (id->empty()) return Invalid(kIDRequired);
  if (Status s = d_.accounts.Delete(ctx, *id); !s) {
    d_.log.Error("channel: failed to remove account", {{"account", *id}, {"error", s.error()}});
    return Refused("failed to remove account");
  }
  // An id that begins with a colon has no type before it; the event then carries the whole id in
  // that place. The view may point into the id, which outlives the Announce call.
  const std::string_view type = id->starts_with(":") ? std::string_view(*id) : channel::ChannelType(*id);
  Announce(events::kChannelAccountRemoved, *id, type);
  Changed(ctx, *id);
  return OK();
}

// Sends one text through the adapter of a running account; a stored account that is not running is
// refused. An adapter may succeed without giving a receipt, and the reply is then an empty object.
Reply ChannelHandler::TestSend(const Context& ctx, std::string_view params) {
  Result<Params> p = Params::Decode(params);
  std::string id, recipient, text;
  if (!p || !p->GetAll(Field("id", id), Field("recipient", recipient), Field("text", text))) return InvalidParams();
  if (id.empty() || recipient.empty() || text.empty()) return Invalid("id, recipient, and text are required");
  auto adapter = d_.registry.Get(id);
  if (adapter == nullptr) return Refused(kNotRunning);
  Result<std::optional<channel::DeliveryReceipt>> sent = adapter->Send(ctx, recipient, {.body = text});
  if (!sent) return Refused("send failed: " + sent.error().message());
  ordered_json result = ordered_json::object();
  if (sent->has_value()) result["receipt"] = channel::ToJson(**sent);
  return Reply::Success(std::move(result));
}

// Checks the request, makes sure the id is free, has Telegram confirm the token, then stores the
// account as enabled. The checks that need no outside help come first, so a mistyped request costs
// neither a store lookup nor a network call. Nothing is stored or announced unless every step
// before it succeeded.
Reply ChannelHandler::TelegramAdd(const Context& ctx, std::string_view params) {
  Result<Params> p = Params::Decode(params);
  std::string account_id, token, display_name, owner;
  if (!p || !p->GetAll(Field("account_id", account_id), Field("bot_token", token),
                       Field("display_name", display_name), Field("owner_chat_id", owner))) {
    return InvalidParams();
  }
  Result<std::optional<std::vector<std::string>>> channels = Strings(*p, "allowed_channels");
  if (!channels) return InvalidParams();
  if (account_id.empty() || token.empty()) return Invalid("account_id and bot_token are required");
  if (!ValidAccountID(account_id)) return Invalid(kBadAccountID);
  if (!NamesType(account_id, "telegram")) return Invalid(kTelegramIDPrefix);
  if (owner.empty()) return Invalid("owner_chat_id is required");
  int64_t owner_id = 0;
  {
    std::string_view digits = owner;
    // std::from_chars takes no "+", so one is removed here. "+42" becomes 42; "+" alone leaves
    // nothing and is refused below.
    if (digits.starts_with("+")) digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), owner_id);
    // The end must be reached, or "42abc" would pass as 42. A number too large for int64_t comes
    // back as an error code, and 0 and negative numbers are refused because a user's id is
    // positive.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || owner_id <= 0) {
      return Invalid("owner_chat_id must be a positive numeric Telegram user ID");
    }
  }
  // Written out again from the number, so "+42" and "0042" are both stored as "42". The allowlist
  // and the default recipient use this same text.
  const std::string owner_text = std::to_string(owner_id);
  // The channels whose posts the bot answers, each a channel's chat id as
  // the Bot API gives it (negative); none unless listed.
  ordered_json allowed_channels = ordered_json::array();
  for (const std::string& id : channels->value_or(std::vector<std::string>{})) {
    int64_t chat = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), chat);
    // The sign test is the reverse of the owner's: channel ids are negative, so "-1001234567890"
    // passes while "1001234567890" and "-0" do not. One bad entry refuses the whole request.
    if (id.empty() || ec != std::errc() || end != id.data() + id.size() || chat >= 0) {
      return Invalid("allowed_channels must hold channel chat IDs, negative numbers such as -1001234567890");
    }
    allowed_channels.push_back(std::to_string(chat));
  }

  Result<std::optional<channel::Account>> existing = d_.accounts.Get(ctx, account_id);
  if (!existing) return Refused("failed to check account");
  // Found before the token is tried, so a taken id is reported without a call to Telegram.
  if (existing->has_value()) return Invalid("account " + Quote(account_id) + " already exists");

  channel::telegram::api::Client client(token, d_.telegram_api);
  Result<channel::telegram::api::User> bot = client.GetMe(ctx);
  if (!bot) return Refused("bot token verification failed: " + bot.error().message());
  // Without a name from the caller, the bot's own is used: "@" and its username, or its first name
  // when the username is empty.
  if (display_name.empty()) display_name = bot->username.empty() ? bot->first_name : "@" + bot->username;

  // A new account starts closed: direct messages from the owner alone, no groups, and just the
  // channels listed in the request. The object is stored as JSON text in the account's settings.
  const ordered_json settings{
      {"dm_policy", "allowlist"},
      {"group_policy", "disabled"},
      {"groups", ordered_json::object()},
      {"rate_limit", {{"private_per_second", 25}, {"group_per_minute", 20}}},
      {"allowed_users", ordered_json::array({owner_text})},
      {"allowed_channels", std::move(allowed_channels)},
      {"media_max_mb", 10},
      {"stream_mode", "off"},
      {"bot_commands",
       ordered_json::array({{{"command", "start"}, {"description", "Start conversation"}},
                            {{"command", "help"}, {"description", "Show help"}}})}};
  // Stored as enabled but disconnected, since nothing has started it yet. The owner also becomes
  // the default recipient.
  const channel::Account account{.id = account_id,
                                 .channel_type = "telegram",
                                 .display_name = display_name,
                                 .enabled = true,
                                 .platform_id = std::to_string(bot->id),
                                 .platform_name = bot->username,
                                 .bot_token = token,
                                 .settings = settings.dump(),
                                 .state = std::string(channel::kStateDisconnected),
                                 .default_recipient = owner_text};
  if (Status s = d_.accounts.Create(ctx, account); !s) {
    return Refused("failed to create account: " + s.error().message());
  }
  Announce(events::kChannelAccountAdded, account_id, "telegram");
  Changed(ctx, account_id);
  return Reply::Success(ordered_json{{"account", NewAccountJson(account)}});
}

// Tries a token without storing anything, so a caller can see which bot it belongs to before
// adding an account.
Reply ChannelHandler::TelegramProbe(const Context& ctx, std::string_view params) {
  Result<Params> p = Params::Decode(params);
  std::string token;
  if (!p || !p->Get("bot_token", token)) return InvalidParams();
  if (token.empty()) return Invalid("bot_token is required");
  channel::telegram::api::Client client(token, d_.telegram_api);
  Result<channel::telegram::api::User> bot = client.GetMe(ctx);
  if (!bot) return Refused("probe failed: " + bot.error().message());
  return Reply::Success(ordered_json{{"user", channel::telegram::api::ToJson(*bot)}});
}

Reply ChannelHandler::TelegramWebhookStatus(const Context& ctx, std::string_view params) {
  std::optional<std::string> id = DecodeID(params);
  if (!id) return InvalidParams();
  if (id->empty()) return Invalid(kIDRequired);
  Result<std::optional<channel::Account>> account = d_.accounts.Get(ctx, *id);
  if (!account || !account->has_value()) return Refused(kNotFound);
  // The stored token goes to Telegram's API below, so an account of another type is turned away
  // first.
  if ((*account)->channel_type != "telegram") return Invalid("account is not a telegram channel");
  channel::telegram::api::Client client((*account)->bot_token, d_.telegram_api);
  Result<channel::telegram::api::WebhookInfo> info = client.GetWebhookInfo(ctx);
  if (!info) return Refused("failed to get webhook info: " + info.error().message());
  return Reply::Success(ordered_json{{"info", channel::telegram::api::ToJson(*info)}});
}

Reply ChannelHandler::SlackProbe(const Context& ctx, std::string_view params) {
  Result<Params> p = Params::Decode(params);
  std::string token;
  if (!p || !p->Get("bot_token", token)) return InvalidParams();
  if (token.empty()) return Invalid("bot_token is required");
  if (!token.starts_with(kSlackTokenPrefix)) {
    return Invalid("bot_token must start with " + std::string(kSlackTokenPrefix));
  }
  channel::slack::api::Client client(token, d_.log, d_.slack_api);
  Result<channel::slack::api::AuthTestResponse> me = client.AuthTest(ctx);
  if (!me) return Refused("probe failed: " + me.error().message());
  // The bot is a user of the workspace, so "bot_id" and "bot_name" are filled from the user fields
  // of Slack's answer.
  return Reply::Success(
      ordered_json{{"team_id", me->team_id}, {"team_name", me->team}, {"bot_id", me->user_id}, {"bot_name", me->user}});
}

// Follows the same steps as TelegramAdd: check the request, make sure the id is free, verify the
// token with Slack, store, announce. It differs in letting the caller choose the policies, and it
// needs a signing secret, which is stored as the account's webhook secret.
Reply ChannelHandler::SlackAdd(const Context& ctx, std::string_view params) {
  Result<Params> p = Params::Decode(params);
  std::string account_id, token, secret, display_name, dm_policy, group_policy, default_channel;
  if (!p || !p->GetAll(Field("account_id", account_id), Field("bot_token", token), Field("signing_secret", secret),
                       Field("display_name", display_name), Field("dm_policy", dm_policy),
                       Field("group_policy", group_policy), Field("default_channel", default_channel))) {
    return InvalidParams();
  }
  Result<std::optional<std::vector<std::string>>> users = Strings(*p, "allowed_users");
  Result<std::optional<std::vector<std::string>>> channels = Strings(*p, "allowed_channels");
  // Both results are tested here, which the dereferences further down rely on. What may still be
  // missing after this is the list itself, when the member was absent or null.
  if (!users || !channels) return InvalidParams();

  if (account_id.empty() || token.empty()) return Invalid("account_id and bot_token are required");
  if (!ValidAccountID(account_id)) return Invalid(kBadAccountID);
  if (!NamesType(account_id, "slack")) return Invalid(kSlackIDPrefix);
  if (!token.starts_with(kSlackTokenPrefix)) {
    return Invalid("bot_token must start with " + std::string(kSlackTokenPrefix));
  }
  if (secret.empty()) return Invalid("signing_secret is required");
  // Defaults are filled in before the policy checks, so they are held to the same rules: a request
  // that names no dm_policy gets "allowlist" and must then list allowed_users.
  if (dm_policy.empty()) dm_policy = "allowlist";
  if (group_policy.empty()) group_policy = "disabled";
  if (!IsPolicy(dm_policy)) return Invalid("dm_policy must be open, allowlist, or disabled");
  if (!IsPolicy(group_policy)) return Invalid("group_policy must be open, allowlist, or disabled");
  // Absent, null and empty lists count the same here, since an allowlist naming nobody would let
  // nobody in. Under "open" or "disabled" the list may be missing, and is then stored as null.
  if (dm_policy == "allowlist" && (!*users || (*users)->empty())) {
    return Invalid("allowed_users is required when dm_policy is allowlist");
  }
  if (group_policy == "allowlist" && (!*channels || (*channels)->empty())) {
    return Invalid("allowed_channels is required when group_policy is allowlist");
  }

  Result<std::optional<channel::Account>> existing = d_.accounts.Get(ctx, account_id);
  if (!existing) return Refused("failed to check account");
  if (existing->has_value()) return Invalid("account " + Quote(account_id) + " already exists");

  channel::slack::api::Client client(token, d_.log, d_.slack_api);
  Result<channel::slack::api::AuthTestResponse> me = client.AuthTest(ctx);
  if (!me) return Refused("bot token verification failed: " + me.error().message());
  // For a workspace called "Acme" this gives "Acme Bot".
  if (display_name.empty()) display_name = me->team + " Bot";

  const ordered_json settings{{"dm_policy", dm_policy},
                              {"group_policy", group_policy},
                              {"allowed_users", StringsJson(*users)},
                              {"allowed_channels", StringsJson(*channels)},
                              {"default_channel", default_channel},
                              {"mention_behavior", "respond"},
                              {"thread_replies", true},
                              {"ack_reaction", "eyes"},
                              {"show_typing", true},
                              {"rate_limit", {{"messages_per_second", 1}, {"burst_size", 5}}}};
  // The platform fields hold the workspace, not the bot: its team id and name. The default
  // recipient is the default channel, which stays empty when the request gave none.
  const channel::Account account{.id = account_id,
                                 .channel_type = "slack",
                                 .display_name = display_name,
                                 .enabled = true,
                                 .platform_id = me->team_id,
                                 .platform_name = me->team,
                                 .bot_token = token,
                                 .webhook_secret = secret,
                                 .settings = settings.dump(),
                                 .state = std::string(channel::kStateDisconnected),
                                 .default_recipient = default_channel};
  if (Status s = d_.accounts.Create(ctx, account); !s) {
    return Refused("failed to create account: " + s.error().message());
  }
  // Reached only after Create succeeded, so a refused account is not announced. The event goes out
  // before the hook runs, as in TelegramAdd and Remove.
  Announce(events::kChannelAccountAdded, account_id, "slack");
  Changed(ctx, account_id);
  return Reply::Success(ordered_json{{"account", NewAccountJson(account)}});
}

// Lists a workspace's channels for a bare token, before any account exists. It makes one request,
// for up to 200 public and private channels that are not archived, and the reply holds what that
// one call returned, cut down to four members per channel.
Reply ChannelHandler::SlackChannels(const Context& ctx, std::string_view params) {
  Result<Params> p = Params::Decode(params);
  std::string token;
  if (!p || !p->Get("bot_token", token)) return InvalidParams();
  if (token.empty()) return Invalid("bot_token is required");
  channel::slack::api::Client client(token, d_.log, d_.slack_api);
  Result<channel::slack::api::ConversationsListResult> list = client.ConversationsList(
      ctx, {.types = "public_channel,private_channel", .limit = 200, .exclude_archived = true});
  if (!list) return Refused("failed to list channels: " + list.error().message());
  // Starts as an array, so that a workspace without channels gives [] and not null.
  ordered_json channels = ordered_json::array();
  for (const auto& c : list->channels) {
    channels.push_back(
        ordered_json{{"id", c.id}, {"name", c.name}, {"is_private", c.is_private}, {"num_members", c.num_members}});
  }
  return Reply::Success(ordered_json{{"channels", std::move(channels)}});
}

}  // namespace ostrel::rpc
