/*
 * Answers the "delivery." calls: reading and changing the stored delivery preferences, making one
 * channel the default, and listing channel presence. A change loads the stored object, lays the
 * checked members of the request over it and hands the whole to Save, whose result is the answer.
 * The writers do this under mu_; the plain read takes no lock. AutoConfigureDefaultChannel is
 * called from C++, not by method name. In the RPC methods bad input answers kCodeInvalidParams,
 * while failed loads, saves and lookups are logged and answer kCodeApplication with a fixed text.
 */
#include "server/rpc/delivery_methods.h"

#include <algorithm>
#include <optional>
#include <string>

#include "lib/runtime/json.h"
#include "server/channel/account.h"
#include "server/rpc/params.h"

namespace ostrel::rpc {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

Reply InvalidDeliveryParams(std::string message) { return Reply::Failure(kCodeInvalidParams, std::move(message)); }
Reply App(std::string message) { return Reply::Failure(kCodeApplication, std::move(message)); }

// An empty array passes, so a request can clear the default channels.
bool IsStringList(const json& v) {
  return v.is_array() && std::all_of(v.begin(), v.end(), [](const json& x) { return x.is_string(); });
}

// The given members of "delivery.preferences.set": present and not null,
// each of the type it must have. nullopt when one is of another type.
std::optional<json> GivenMembers(const Params& p) {
  json given = json::object();
  // Copies one member into given. An absent or null member gives true without a copy, so it is
  // skipped and the stored value stays; a wrong type gives false, which ends the && chain below
  // and refuses the whole request.
  auto take = [&](const char* key, auto&& valid) {
    const json* v = p.Find(key);
    if (v == nullptr || v->is_null()) return true;
    if (!valid(*v)) return false;
    given[key] = *v;
    return true;
  };
  auto is_object = [](const json& v) { return v.is_object(); };
  const bool ok =
      take("timezone", [](const json& v) { return v.is_string(); }) && take("default_channels", IsStringList) &&
      take("category_overrides", is_object) &&
      take("quiet_hours",
           [](const json& q) {
             if (!q.is_object()) return false;
             for (const char* k : {"start", "end"}) {
               if (q.contains(k) && !q[k].is_null() && !q[k].is_string()) return false;
             }
             for (const char* k : {"enabled", "critical_bypass"}) {
               if (q.contains(k) && !q[k].is_null() && !q[k].is_boolean()) return false;
             }
             return true;
           }) &&
      take("origin_channel_policy", [](const json& v) { return v.is_string(); }) &&
      take("escalation_timeout_sec", [](const json& v) { return ostrel::json::WholeNumber<int64_t>(v).has_value(); }) &&
      take("rate_limits", is_object);
  if (!ok) return std::nullopt;
  return given;
}

// The text member `key` of `q`, empty when absent or null.
std::string Text(const json& q, const char* key) {
  return q.contains(key) && q[key].is_string() ? q[key].get<std::string>() : std::string();
}
bool Flag(const json& q, const char* key) { return q.contains(key) && q[key].is_boolean() && q[key].get<bool>(); }

}  // namespace

// Takes exactly five characters, so "9:30" fails and "09:30" passes; the length test comes first
// and keeps the indexes in range. "24:00" has the right shape but fails on hour 24.
bool ValidQuietHoursTime(std::string_view t) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (t.size() != 5 || t[2] != ':' || !digit(t[0]) || !digit(t[1]) || !digit(t[3]) || !digit(t[4])) return false;
  const int hour = (t[0] - '0') * 10 + (t[1] - '0');
  const int minute = (t[3] - '0') * 10 + (t[4] - '0');
  return hour <= 23 && minute <= 59;
}

Reply DeliveryHandler::Call(const Context& ctx, std::string_view method, std::string_view params) {
  if (method == "delivery.preferences.get") return PreferencesGet(ctx);
  if (method == "delivery.preferences.set") return PreferencesSet(ctx, params);
  if (method == "delivery.preferences.setDefaultChannel") return SetDefaultChannel(ctx, params);
  if (method == "delivery.presence.list") return PresenceList();
  return Reply::Failure(kCodeMethodNotFound, "method not found");
}

Reply DeliveryHandler::PreferencesGet(const Context& ctx) {
  Result<ordered_json> prefs = deps_.preferences.Get(ctx);
  if (!prefs) {
    deps_.log.Error("delivery.preferences.get: failed to load", {{"error", prefs.error()}});
    return App("failed to load preferences");
  }
  ordered_json out;
  out["preferences"] = std::move(*prefs);
  return Reply::Success(std::move(out));
}

Reply DeliveryHandler::PreferencesSet(const Context& ctx, std::string_view raw) {
  Result<Params> p = Params::Decode(raw);
  if (!p) return InvalidParams();
  std::optional<json> given = GivenMembers(*p);
  if (!given) return InvalidParams();

  // Held from the load to the save. Without it two requests could load the same object, and the
  // later save would undo the other's change.
  std::lock_guard lock{mu_};
  Result<ordered_json> current = deps_.preferences.Get(ctx);
  if (!current) {
    deps_.log.Error("delivery.preferences.set: failed to load current", {{"error", current.error()}});
    return App("failed to load current preferences");
  }
  // Starts from the stored object, so members the request leaves out survive. The checks below may
  // still return, but nothing is stored until Save, so a request they refuse changes nothing.
  json merged = json(*current);
  // Each given member replaces the stored one whole; a category_overrides with one entry drops the
  // others.
  for (const char* key : {"timezone", "default_channels", "category_overrides"}) {
    if (given->contains(key)) merged[key] = (*given)[key];
  }
  if (given->contains("quiet_hours")) {
    const json& q = (*given)["quiet_hours"];
    const std::string start = Text(q, "start"), end = Text(q, "end");
    // An empty time is accepted and stored as "", the same as a missing or null one.
    if (!start.empty() && !ValidQuietHoursTime(start)) {
      return InvalidDeliveryParams("quiet_hours.start must be HH:MM format (00:00-23:59)");
    }
    if (!end.empty() && !ValidQuietHoursTime(end)) {
      return InvalidDeliveryParams("quiet_hours.end must be HH:MM format (00:00-23:59)");
    }
    // The object replaces the stored quiet hours whole: a member left out is
    // off or empty, not the stored value.
    merged["quiet_hours"] = json{{"enabled", Flag(q, "enabled")},
                                 {"start", start},
                                 {"end", end},
                                 {"critical_bypass", Flag(q, "critical_bypass")}};
  }
  if (given->contains("origin_channel_policy")) {
    const std::string policy = (*given)["origin_channel_policy"];
    if (policy != "origin_only" && policy != "origin_plus_default" && policy != "origin_with_fallback") {
      return InvalidDeliveryParams("invalid origin_channel_policy");
    }
    merged["origin_channel_policy"] = policy;
  }
  if (given->contains("escalation_timeout_sec")) {
    // 0 passes. GivenMembers has already let through only values that WholeNumber<int64_t>
    // accepts, so get finds a number.
    if ((*given)["escalation_timeout_sec"].get<int64_t>() < 0) {
      return InvalidDeliveryParams("escalation_timeout_sec must be non-negative");
    }
    merged["escalation_timeout_sec"] = (*given)["escalation_timeout_sec"];
  }
  if (given->contains("rate_limits")) merged["rate_limits"] = (*given)["rate_limits"];

  Result<ordered_json> saved = deps_.preferences.Save(ctx, merged);
  // Tested before the general failure: this one is the caller's to correct and is neither logged
  // nor answered as an application error.
  if (!saved && Is(saved.error(), kErrInvalidPreferences)) {
    return InvalidDeliveryParams("invalid rate_limits or category_overrides");
  }
  if (!saved) {
    deps_.log.Error("delivery.preferences.set: failed to save", {{"error", saved.error()}});
    return App("failed to save preferences");
  }
  ordered_json out;
  out["preferences"] = std::move(*saved);
  return Reply::Success(std::move(out));
}

Reply DeliveryHandler::SetDefaultChannel(const Context& ctx, std::string_view raw) {
  Result<Params> p = Params::Decode(raw);
  std::string id;
  if (!p || !p->Get("channel_id", id)) return InvalidParams();
  if (id.empty()) return InvalidDeliveryParams("channel_id is required");
  // Without accounts the existence check is skipped. The lookup runs before the lock is taken, so
  // it holds up no other writer.
  if (deps_.accounts != nullptr) {
    Result<std::optional<channel::Account>> account = deps_.accounts->Get(ctx, id);
    if (!account) {
      deps_.log.Error("setDefaultChannel: account lookup failed", {{"channel_id", id}, {"error", account.error()}});
      return App("failed to validate channel");
    }
    if (!account->has_value()) return InvalidDeliveryParams("channel not found: " + id);
    if (!(*account)->enabled) return InvalidDeliveryParams("channel is disabled: " + id);
  }

  std::lock_guard lock{mu_};
  Result<ordered_json> current = deps_.preferences.Get(ctx);
  if (!current) {
    deps_.log.Error("setDefaultChannel: failed to load preferences", {{"error", current.error()}});
    return App("failed to load preferences");
  }
  json merged = json(*current);
  merged["default_channels"] = json::array({id});
  Result<ordered_json> saved = deps_.preferences.Save(ctx, merged);
  // Save gets the whole merged object, so the rejected members may be stored ones that this
  // request did not send.
  if (!saved && Is(saved.error(), kErrInvalidPreferences)) {
    return InvalidDeliveryParams("invalid rate_limits or category_overrides");
  }
  if (!saved) {
    deps_.log.Error("setDefaultChannel: failed to save preferences", {{"error", saved.error()}});
    return App("failed to save preferences");
  }
  ordered_json out;
  out["channel_id"] = id;
  out["preferences"] = std::move(*saved);
  return Reply::Success(std::move(out));
}

Reply DeliveryHandler::PresenceList() {
  std::vector<ordered_json> channels = deps_.presence ? deps_.presence() : std::vector<ordered_json>{};
  // An entry without channel_name sorts as the empty string, ahead of the named ones.
  std::sort(channels.begin(), channels.end(), [](const ordered_json& a, const ordered_json& b) {
    return a.value("channel_name", "") < b.value("channel_name", "");
  });
  // Made an array up front so that no channels gives [] and not null.
  ordered_json list = ordered_json::array();
  for (ordered_json& c : channels) list.push_back(std::move(c));
  ordered_json out;
  out["channels"] = std::move(list);
  return Reply::Success(std::move(out));
}

// Stores channel as the only default when no default exists yet. True means it was stored; false
// means the name was empty or a default was already there; an error is the one from the load or
// the save.
Result<bool> DeliveryHandler::AutoConfigureDefaultChannel(const Context& ctx, std::string_view channel) {
  if (channel.empty()) return false;
  std::lock_guard lock{mu_};
  Result<ordered_json> current = deps_.preferences.Get(ctx);
  if (!current) return Fail(current.error());
  // A missing member counts as an empty list. This test and the save share one hold of mu_, so a
  // default chosen meanwhile through SetDefaultChannel is not overwritten.
  const ordered_json& channels = current->value("default_channels", ordered_json::array());
  if (!channels.empty()) return false;
  json merged = json(*current);
  merged["default_channels"] = json::array({std::string(channel)});
  Result<ordered_json> saved = deps_.preferences.Save(ctx, merged);
  if (!saved) return Fail(saved.error());
  return true;
}

}  // namespace ostrel::rpc
