/*
 * Turns JSON parameters into calls on the configuration manager and its results or errors into
 * replies. Call picks the method, which decodes and checks its parameters before it asks the
 * manager for anything. Single values and lists share ConfigItemToJson, while History builds its
 * own records; both mask by the value type in the key's definition. Failures become short fixed
 * texts, except validation errors, whose own text reaches the client.
 */
#include "server/rpc/config_methods.h"

#include <algorithm>
#include <string>
#include <vector>

#include "lib/runtime/gotext.h"
#include "server/rpc/params.h"

namespace ostrel::rpc {
namespace {

using nlohmann::ordered_json;
namespace store = config::store;

bool IsSecret(const store::Definition& def) { return def.value_type == store::kTypeSecret; }

Reply Failed(int code, std::string message) { return Reply::Failure(code, std::move(message)); }

ordered_json Ok() {
  ordered_json j = ordered_json::object();
  j["ok"] = true;
  return j;
}

}  // namespace

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// the fields in the answer.
ordered_json ConfigItemToJson(const store::ResolvedValue& v) {
  const store::Definition& d = v.definition;
  ordered_json j = ordered_json::object();
  j["key"] = d.key;
  j["display_name"] = d.display_name;
  j["description"] = d.description;
  j["category"] = d.category;
  j["value_type"] = d.value_type;
  j["effective_value"] = IsSecret(d) ? store::MaskSecret(v.effective_value) : v.effective_value;
  j["state"] = std::string(store::ConfigStateName(v.state));
  j["source"] = v.source;
  if (v.version != 0) j["version"] = v.version;
  if (!d.env_var.empty()) j["env_var"] = d.env_var;
  j["required"] = d.required;
  j["read_only"] = d.read_only;
  if (!v.error.empty()) j["error"] = v.error;
  return j;
}

// A name that matches none of the comparisons ends in History, so the caller must route only this
// family's methods here.
Reply ConfigHandler::Call(const Context& ctx, std::string_view method, std::string_view params) {
  if (method == "config.list") return List(params);
  if (method == "config.get") return Get(params);
  if (method == "config.set") return Set(ctx, params);
  if (method == "config.set_many") return SetMany(ctx, params);
  if (method == "config.reload") return Reload(ctx);
  if (method == "config.health") return Health();
  return History(ctx, params);
}

// Empty parameters mean no filter. When both filters are given an item must match both, each by
// exact comparison.
Reply ConfigHandler::List(std::string_view params) {
  std::string category, state;
  if (!params.empty()) {
    Result<Params> p = Params::Decode(params);
    if (!p || !p->GetAll(Field("category", category), Field("state", state))) return InvalidParams();
  }
  // Holding the shared pointer keeps this one snapshot alive for the whole loop, so the items and
  // the total come from the same state.
  std::shared_ptr<const config::Snapshot> snapshot = manager_.GetSnapshot();
  if (snapshot == nullptr) return Failed(kCodeInternal, "config not loaded");
  // Becomes an array only at the first match: a filter that matches nothing answers "items" as
  // null with a total of 0, not as an empty array.
  ordered_json items = nullptr;
  int total = 0;
  for (const auto& [key, value] : snapshot->values) {
    if (!category.empty() && value.definition.category != category) continue;
    if (!state.empty() && store::ConfigStateName(value.state) != state) continue;
    if (items.is_null()) items = ordered_json::array();
    items.push_back(ConfigItemToJson(value));
    ++total;
  }
  ordered_json j = ordered_json::object();
  j["items"] = std::move(items);
  j["total"] = total;
  return Reply::Success(std::move(j));
}

Reply ConfigHandler::Get(std::string_view params) {
  Result<Params> p = Params::Decode(params);
  std::string key;
  if (!p || !p->Get("key", key)) return InvalidParams();
  if (key.empty()) return Failed(kCodeInvalidParams, "key is required");
  std::optional<store::ResolvedValue> value = manager_.Get(key);
  // A missing key name is a parameter error, but a well-formed name the manager does not know is
  // an application error.
  if (!value) return Failed(kCodeApplication, "key not found");
  ordered_json j = ordered_json::object();
  j["item"] = ConfigItemToJson(*value);
  return Reply::Success(std::move(j));
}

Reply ConfigHandler::Set(const Context& ctx, std::string_view params) {
  Result<Params> p = Params::Decode(params);
  std::string key, value, reason, updated_by;
  if (!p || !p->GetAll(Field("key", key), Field("value", value), Field("reason", reason),
                       Field("updated_by", updated_by))) {
    return InvalidParams();
  }
  // Only the key is checked here; the value goes to the manager as it is, even when empty, and the
  // manager's error decides the answer.
  if (key.empty()) return Failed(kCodeInvalidParams, "key is required");
  if (updated_by.empty()) updated_by = "api";
  Status st = manager_.Set(ctx, key, value, updated_by, reason);
  if (st) return Reply::Success(Ok());
  const Error& err = st.error();
  // Mistakes the caller can correct are answered as invalid parameters with their cause. Any other
  // error gets the general text at the end, which keeps its details out of the reply.
  if (Is(err, store::kErrReadOnly)) return Failed(kCodeInvalidParams, "key is read-only");
  if (Is(err, store::kErrUnknownKey)) return Failed(kCodeInvalidParams, "unknown config key");
  if (Is(err, store::kErrValidation)) {
    // The error may match the validation kind without carrying a ValidationError, so the pointer
    // is checked and the plain message is used instead.
    const store::ValidationError* v = err.As<store::ValidationError>();
    return Failed(kCodeInvalidParams, v != nullptr ? v->Text() : err.message());
  }
  return Failed(kCodeApplication, "failed to set configuration");
}

// Every item is decoded before the manager is called, so one malformed item refuses the whole
// request with nothing written. A missing, null or empty list gets the same "items is required"
// answer.
Reply ConfigHandler::SetMany(const Context& ctx, std::string_view params) {
  Result<Params> p = Params::Decode(params);
  if (!p) return InvalidParams();
  std::vector<store::SetItem> items;
  if (const nlohmann::json* list = p->Find("items"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return InvalidParams();
    for (const nlohmann::json& raw : *list) {
      // Params decodes from text, so each element is written back to JSON and then read field by
      // field as Set reads its parameters.
      Result<Params> item = Params::Decode(raw.dump());
      store::SetItem si;
      if (!item || !item->GetAll(Field("key", si.key), Field("value", si.value), Field("reason", si.reason),
                                 Field("updated_by", si.updated_by))) {
        return InvalidParams();
      }
      items.push_back(std::move(si));
    }
  }
  if (items.empty()) return Failed(kCodeInvalidParams, "items is required");
  if (Status st = manager_.SetMany(ctx, items); !st) {
    // A refused value is answered with its reason, as config.set answers it.
    if (const store::ValidationError* v = st.error().As<store::ValidationError>()) {
      return Failed(kCodeInvalidParams, v->Text());
    }
    // Read-only and unknown keys are not told apart here as they are in Set; an error that carries
    // no ValidationError gets this text.
    return Failed(kCodeApplication, "failed to set configuration");
  }
  ordered_json j = Ok();
  // Counts the items sent, so a key given twice counts twice.
  j["count"] = items.size();
  return Reply::Success(std::move(j));
}

Reply ConfigHandler::Reload(const Context& ctx) {
  if (Status st = manager_.Reload(ctx); !st) return Failed(kCodeInternal, "failed to reload configuration");
  return Reply::Success(Ok());
}

Reply ConfigHandler::Health() {
  // The manager's own object is the whole answer; no "ok" field is added.
  ordered_json j = manager_.Health();
  return Reply::Success(std::move(j));
}

Reply ConfigHandler::History(const Context& ctx, std::string_view params) {
  Result<Params> p = Params::Decode(params);
  std::string key;
  int64_t limit = 0;
  if (!p || !p->GetAll(Field("key", key), Field("limit", limit))) return InvalidParams();
  if (key.empty()) return Failed(kCodeInvalidParams, "key is required");
  // The two steps bring the limit into 1 to 100: 0 or -5 becomes 20, 50 stays, 500 becomes 100.
  // Clamping the 64-bit number first is what makes the narrowing to int below lossless.
  if (limit <= 0) limit = kDefaultHistoryLimit;
  if (limit > kMaxHistoryLimit) limit = kMaxHistoryLimit;
  Result<std::vector<store::ChangeRecord>> records = manager_.History(ctx, key, static_cast<int>(limit));
  if (!records) return Failed(kCodeApplication, "failed to retrieve history");
  std::optional<store::ResolvedValue> current = manager_.Get(key);
  const bool secret = current && IsSecret(current->definition);
  // Starts as an array, so a key without records answers an empty list, unlike the null in List.
  ordered_json list = ordered_json::array();
  for (const store::ChangeRecord& r : *records) {
    ordered_json j = ordered_json::object();
    j["id"] = r.id;
    j["key"] = r.key;
    // Left out when the record holds no old value, which keeps that case apart from an old value
    // that was an empty string.
    if (r.old_value) j["old_value"] = secret ? store::MaskSecret(*r.old_value) : *r.old_value;
    j["new_value"] = secret ? store::MaskSecret(r.new_value) : r.new_value;
    j["version"] = r.version;
    j["changed_by"] = r.changed_by;
    if (!r.reason.empty()) j["reason"] = r.reason;
    j["created_at"] = FormatRFC3339(r.created_at);
    list.push_back(std::move(j));
  }
  ordered_json j = ordered_json::object();
  j["records"] = std::move(list);
  return Reply::Success(std::move(j));
}

}  // namespace ostrel::rpc
