/*
 * Holds the rules of the persona model and its conversion to and from JSON. Tiers, statuses and
 * memory access are thin wrappers over text, so decoding accepts any word and validity is a
 * separate question. Records carry their policies as raw JSON text, which the Parse methods decode
 * on demand on top of defaults. Decode parses the text and picks a DecodeInto overload, which
 * lists the record's fields as key and setter pairs; DecodeFields then matches members to setters,
 * which write straight into the record. ToJson goes the other way, leaving out many empty values.
 */
#include "server/persona/persona.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <utility>

#include "lib/runtime/gotext.h"
#include "lib/runtime/text.h"

namespace ostrel::persona {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Tiers, statuses, memory access

bool Tier::IsValid() const {
  // The unknown tier counts as valid, though IsStorable rejects it.
  return text_ == kTierOwner || text_ == kTierOperator || text_ == kTierAudience ||
         text_ == kTierUnknown;
}

// Narrower than IsValid: the owner and unknown tiers are valid but may not be stored in a record.
bool Tier::IsStorable() const { return text_ == kTierOperator || text_ == kTierAudience; }

// Turns the tier names into an order that can be compared. Text that is not recognised ranks 0
// together with the unknown tier, so a misspelt tier gets the least trust.
int Tier::TrustLevel() const {
  if (text_ == kTierOwner) return 3;
  if (text_ == kTierOperator) return 2;
  if (text_ == kTierAudience) return 1;
  return 0;
}

// An operator (2) satisfies a requirement of audience (1) but not of owner (3). A required tier
// that is unknown or misspelt ranks 0 and is met by everyone, so the requirement itself has to be
// a real tier.
bool Tier::IsAtLeast(const Tier& required) const { return TrustLevel() >= required.TrustLevel(); }

bool Status::IsValid() const {
  return text_ == kStatusActive || text_ == kStatusSuspended || text_ == kStatusRevoked;
}

// Active and suspended can change into each other, and both can be revoked. Revoked is final, and
// no status leads to itself. Text outside the known statuses allows no change.
bool Status::CanTransitionTo(const Status& target) const {
  if (text_ == kStatusActive) {
    return target.text_ == kStatusSuspended || target.text_ == kStatusRevoked;
  }
  if (text_ == kStatusSuspended) {
    return target.text_ == kStatusActive || target.text_ == kStatusRevoked;
  }
  return false;
}

bool MemoryAccess::IsValid() const {
  return text_ == kMemoryNone || text_ == kMemoryReadOnly || text_ == kMemoryReadWrite;
}

// ---------------------------------------------------------------------------
// Policies and capability sets

bool ToolPolicy::Allows(std::string_view name) const {
  // Deny is tested first, so a name on both lists is refused. Names are compared exactly, with no
  // patterns.
  if (std::ranges::find(deny, name) != deny.end()) return false;
  // An empty allow list means no restriction, not that nothing is allowed. Removing the last entry
  // from a list therefore opens it up.
  if (allow.empty()) return true;
  return std::ranges::find(allow, name) != allow.end();
}

// True as soon as one flag is set, so a caller can skip redaction altogether when it is false.
bool RedactionPolicy::Active() const {
  return strip_tool_metadata || strip_error_internals || strip_persona_ids || strip_identities;
}

// Built once on first use; the language makes that initialisation thread-safe. The object is
// deliberately not deleted, so the reference stays valid even while other statics are destroyed at
// exit. All callers share it, hence const.
const CapabilitySet& OwnerCapabilities() {
  static const CapabilitySet* caps = [] {
    auto* c = new CapabilitySet;
    c->tool_policy.tier = kTierOwner;
    c->memory_access = kMemoryReadWrite;
    c->can_escalate = true;
    return c;
  }();
  return *caps;
}

// Differs from the owner's set in two ways besides the tier: can_escalate is left at its default,
// and judge decisions escalate to the owner.
const CapabilitySet& OperatorCapabilities() {
  static const CapabilitySet* caps = [] {
    auto* c = new CapabilitySet;
    c->tool_policy.tier = kTierOperator;
    c->memory_access = kMemoryReadWrite;
    c->judge_policy.escalate_to_owner = true;
    return c;
  }();
  return *caps;
}

// The most restricted of the three sets: no memory access, a raised risk floor and all redaction
// flags on.
const CapabilitySet& AudienceCapabilities() {
  static const CapabilitySet* caps = [] {
    auto* c = new CapabilitySet;
    c->tool_policy.tier = kTierAudience;
    c->memory_access = kMemoryNone;
    c->judge_policy.risk_floor = "high";
    c->judge_policy.escalate_to_owner = true;
    c->redaction_policy = {true, true, true, true};
    return c;
  }();
  return *caps;
}

// ---------------------------------------------------------------------------
// Records

bool Persona::IsExpired(TimePoint now) const { return expires_at.has_value() && now > *expires_at; }

// Checks the expiry as well as the stored status, because a persona stays active in the store
// between its expiry and the next RevokeExpired sweep.
bool Persona::IsUsable(TimePoint now) const { return status == kStatusActive && !IsExpired(now); }

namespace {

// Raw JSON that means "nothing set": decoding is skipped for it.
bool IsEmptyRaw(std::string_view raw) { return raw.empty() || raw == "{}"; }

// Shared by personas and audience policies. Empty overrides give a policy with just the tier, and
// text that fails to decode is returned as an error rather than replaced by defaults.
Result<ToolPolicy> ToolPolicyFor(const Tier& tier, std::string_view raw) {
  ToolPolicy policy;
  policy.tier = tier;
  if (IsEmptyRaw(raw)) return policy;
  Result<ToolPolicy> decoded = Decode<ToolPolicy>(raw, std::move(policy));
  if (!decoded) return decoded;
  // Set again because the JSON may contain its own tier member. Overrides of {"tier":"owner"} on
  // an audience record still come out as audience.
  decoded->tier = tier;
  return decoded;
}

Result<RunnerPolicy> RunnerPolicyFrom(std::string_view raw) {
  // Empty text has to be caught here, since it is not valid JSON and Decode would report an error.
  // The text "null", which Raw can store, does go through Decode and leaves the defaults in place.
  if (IsEmptyRaw(raw)) return RunnerPolicy{};
  return Decode<RunnerPolicy>(raw);
}

}  // namespace

Result<ToolPolicy> Persona::ParseToolOverrides() const {
  return ToolPolicyFor(tier, tool_overrides);
}

Result<RunnerPolicy> Persona::ParseRunnerPolicy() const { return RunnerPolicyFrom(runner_policy); }

Result<ToolPolicy> AudiencePolicy::ParseToolOverrides() const {
  // The tier is fixed, whatever the overrides say.
  return ToolPolicyFor(Tier(kTierAudience), tool_overrides);
}

Result<RunnerPolicy> AudiencePolicy::ParseRunnerPolicy() const {
  return RunnerPolicyFrom(runner_policy);
}

RateLimit AudiencePolicy::ParseRateLimit() const {
  RateLimit limits{kDefaultRequestsPerMinute, kDefaultRequestsPerHour};
  if (!rate_limit.empty()) {
    // A malformed limit keeps the defaults; it never blocks a sender.
    if (Result<RateLimit> decoded = Decode<RateLimit>(rate_limit, limits)) limits = *decoded;
  }
  // Zero and negative limits fall back one by one: 5 per minute with 0 per hour gives 5 and the
  // default hourly limit. A limit of zero therefore cannot be used to switch a sender off.
  if (limits.requests_per_minute <= 0) limits.requests_per_minute = kDefaultRequestsPerMinute;
  if (limits.requests_per_hour <= 0) limits.requests_per_hour = kDefaultRequestsPerHour;
  return limits;
}

// Looks only at the outer optional of expires_at, so an update that just removes the expiry counts
// as a change.
bool PersonaUpdate::Empty() const {
  return !display_name && !tool_overrides && !runner_policy && !persist_memory && !expires_at;
}

// ---------------------------------------------------------------------------
// JSON encoding

namespace {

// Embeds stored text as real JSON instead of as a quoted string. Empty or malformed text becomes
// null, so one bad column does not make the whole record fail to encode.
Json RawToJson(std::string_view raw) {
  if (raw.empty()) return nullptr;
  // With exceptions off, a syntax error yields a discarded value, which must be tested for before
  // it is used.
  Json parsed = Json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return nullptr;
  return parsed;
}

std::string TimeText(TimePoint t) { return FormatRFC3339Nano(t); }

// Leaves the key out altogether for an empty value, so readers must treat a missing key as empty.
void PutIfNotEmpty(Json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

void PutIfNotEmpty(Json& j, const char* key, const std::vector<std::string>& value) {
  if (!value.empty()) j[key] = value;
}

void PutIfSet(Json& j, const char* key, const std::optional<TimePoint>& t) {
  if (t) j[key] = TimeText(*t);
}

}  // namespace

Json ToJson(const ToolPolicy& v) {
  Json j = Json::object();
  // Written even when empty, unlike the two lists.
  j["tier"] = v.tier.String();
  PutIfNotEmpty(j, "allow", v.allow);
  PutIfNotEmpty(j, "deny", v.deny);
  return j;
}

// A policy without entries encodes as {}, the same text IsEmptyRaw treats as nothing set.
Json ToJson(const RunnerPolicy& v) {
  Json j = Json::object();
  PutIfNotEmpty(j, "allow", v.allow);
  PutIfNotEmpty(j, "deny", v.deny);
  return j;
}

Json ToJson(const JudgePolicy& v) {
  Json j = Json::object();
  PutIfNotEmpty(j, "risk_floor", v.risk_floor);
  // Flags are written even when false. Decode starts from a base value, so a left-out false would
  // let a true in the base survive.
  j["escalate_to_owner"] = v.escalate_to_owner;
  return j;
}

Json ToJson(const RedactionPolicy& v) {
  Json j = Json::object();
  j["strip_tool_metadata"] = v.strip_tool_metadata;
  j["strip_error_internals"] = v.strip_error_internals;
  j["strip_persona_ids"] = v.strip_persona_ids;
  j["strip_identities"] = v.strip_identities;
  return j;
}

// The nested calls pick the overload for each part by its type.
Json ToJson(const CapabilitySet& v) {
  Json j = Json::object();
  j["tool_policy"] = ToJson(v.tool_policy);
  j["runner_policy"] = ToJson(v.runner_policy);
  j["memory_access"] = v.memory_access.String();
  j["judge_policy"] = ToJson(v.judge_policy);
  j["redaction_policy"] = ToJson(v.redaction_policy);
  j["can_escalate"] = v.can_escalate;
  return j;
}

Json ToJson(const RateLimit& v) {
  Json j = Json::object();
  j["requests_per_minute"] = v.requests_per_minute;
  j["requests_per_hour"] = v.requests_per_hour;
  return j;
}

Json ToJson(const Persona& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["tier"] = v.tier.String();
  j["display_name"] = v.display_name;
  PutIfNotEmpty(j, "channel_type", v.channel_type);
  PutIfNotEmpty(j, "account_id", v.account_id);
  PutIfNotEmpty(j, "sender_id", v.sender_id);
  PutIfNotEmpty(j, "identity_link", v.identity_link);
  // Unset overrides are written as null, not left out. Reading that back stores the text "null"
  // instead of an empty string, and the Parse methods treat both as no overrides.
  j["tool_overrides"] = RawToJson(v.tool_overrides);
  j["runner_policy"] = RawToJson(v.runner_policy);
  j["persist_memory"] = v.persist_memory;
  j["status"] = v.status.String();
  j["created_at"] = TimeText(v.created_at);
  j["updated_at"] = TimeText(v.updated_at);
  PutIfSet(j, "revoked_at", v.revoked_at);
  PutIfSet(j, "expires_at", v.expires_at);
  j["created_by"] = v.created_by;
  return j;
}

Json ToJson(const AudiencePolicy& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["channel_type"] = v.channel_type;
  j["account_id"] = v.account_id;
  // Of the three parts that key a policy, only chat_id is left out when empty; channel_type and
  // account_id are written regardless.
  PutIfNotEmpty(j, "chat_id", v.chat_id);
  j["enabled"] = v.enabled;
  j["memory_access"] = v.memory_access.String();
  j["tool_overrides"] = RawToJson(v.tool_overrides);
  j["runner_policy"] = RawToJson(v.runner_policy);
  j["persist_memory"] = v.persist_memory;
  j["rate_limit"] = RawToJson(v.rate_limit);
  j["response_config"] = RawToJson(v.response_config);
  j["created_at"] = TimeText(v.created_at);
  j["updated_at"] = TimeText(v.updated_at);
  return j;
}

Json ToJson(const IdentityLink& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["persona_id"] = v.persona_id;
  j["channel_type"] = v.channel_type;
  j["account_id"] = v.account_id;
  j["sender_id"] = v.sender_id;
  j["created_at"] = TimeText(v.created_at);
  return j;
}

Json ToJson(const AuditEntry& v) {
  Json j = Json::object();
  j["id"] = v.id;
  // Left out for entries that are not tied to a persona.
  PutIfNotEmpty(j, "persona_id", v.persona_id);
  j["action"] = v.action;
  j["actor"] = v.actor;
  j["details"] = RawToJson(v.details);
  j["created_at"] = TimeText(v.created_at);
  return j;
}

Json ToJson(const AuditFilter& v) {
  Json j = Json::object();
  PutIfNotEmpty(j, "persona_id", v.persona_id);
  PutIfNotEmpty(j, "action", v.action);
  PutIfSet(j, "after", v.after);
  PutIfSet(j, "before", v.before);
  // Zero is the value for no limit, so it is omitted; a negative number would be written as it is.
  if (v.limit != 0) j["limit"] = v.limit;
  if (v.offset != 0) j["offset"] = v.offset;
  return j;
}

Json ToJson(const PersonaFilter& v) {
  Json j = Json::object();
  // The optional decides, not the text: a filter set to an empty tier is still written, whereas an
  // empty channel_type is left out.
  if (v.tier) j["tier"] = v.tier->String();
  PutIfNotEmpty(j, "channel_type", v.channel_type);
  PutIfNotEmpty(j, "account_id", v.account_id);
  PutIfNotEmpty(j, "sender_id", v.sender_id);
  if (v.status) j["status"] = v.status->String();
  if (v.limit != 0) j["limit"] = v.limit;
  if (v.offset != 0) j["offset"] = v.offset;
  return j;
}

// Writes only the fields that are set, so the output describes the change and not a full persona.
Json ToJson(const PersonaUpdate& v) {
  Json j = Json::object();
  if (v.display_name) j["display_name"] = *v.display_name;
  if (v.tool_overrides) j["tool_overrides"] = RawToJson(*v.tool_overrides);
  if (v.runner_policy) j["runner_policy"] = RawToJson(*v.runner_policy);
  if (v.persist_memory) j["persist_memory"] = *v.persist_memory;
  if (v.expires_at) {
    // Three cases: no key when the expiry is to stay, null when it is to be removed, a time when
    // it is to be replaced. The decoder for PersonaUpdate reads them back the same way.
    j["expires_at"] = v.expires_at->has_value() ? Json(TimeText(**v.expires_at)) : Json(nullptr);
  }
  return j;
}

Json ToJson(const Context& v) {
  Json j = Json::object();
  j["tier"] = v.tier.String();
  PutIfNotEmpty(j, "persona_id", v.persona_id);
  j["sender_id"] = v.sender_id;
  j["channel_type"] = v.channel_type;
  j["account_id"] = v.account_id;
  PutIfNotEmpty(j, "chat_id", v.chat_id);
  // The capabilities go out in full, so the reader does not have to derive them from the tier.
  j["capabilities"] = ToJson(v.capabilities);
  return j;
}

// ---------------------------------------------------------------------------
// JSON decoding
//
// Decoding follows the rules callers of the API are used to from the server's
// other JSON inputs: object members are applied in the order they appear, a
// key matches a field exactly or else regardless of letter case, unknown keys
// are ignored and null leaves plain fields alone.

namespace {

// Names the kind of a JSON value for error messages. The library's three number types share one
// name, since callers write them alike.
const char* KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "number";
    default:
      return "value";
  }
}

using Setter = std::function<ostrel::Status(const Json&)>;

// Ties a JSON key to the code that stores its value. The key is a view and the setters hold
// references into the record, so both must outlive the spec; the DecodeInto functions ensure this
// by using literals and building the specs within the call.
struct FieldSpec {
  std::string_view key;
  Setter set;
};

Error TypeError(const Json& v, std::string_view key, std::string_view want) {
  return Error("json: cannot decode " + std::string(KindName(v)) + " into field " + Quote(key) +
               " of type " + std::string(want));
}

// Applies a JSON object to a record through its field list. Fields without a member keep their
// value, which is how defaults in the base survive. On an error the members before it have already
// been written, so the caller has to discard the record.
ostrel::Status DecodeFields(const Json& j, std::string_view record,
                            std::initializer_list<FieldSpec> fields) {
  // A null record is accepted and changes nothing.
  if (j.is_null()) return OkStatus();
  if (!j.is_object()) {
    return Fail("json: cannot decode " + std::string(KindName(j)) + " into " + std::string(record));
  }
  // With {"tier":"operator","TIER":"audience"} both members match the tier field, and the later
  // one wins.
  for (const auto& [key, value] : j.items()) {
    const FieldSpec* match = nullptr;
    // The exact pass runs over the whole list first, so a field that differs only in case cannot
    // take a member that has a precise match.
    for (const FieldSpec& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const FieldSpec& f : fields) {
        if (EqualFoldAscii(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    if (ostrel::Status s = match->set(value); !s) return s;
  }
  return OkStatus();
}

FieldSpec Text(std::string_view key, std::string& out) {
  return {key, [key, &out](const Json& v) -> ostrel::Status {
            // Null keeps the present value; it does not empty the string.
            if (v.is_null()) return OkStatus();
            if (!v.is_string()) return Fail(TypeError(v, key, "string"));
            out = v.get<std::string>();
            return OkStatus();
          }};
}

// Wraps the text without checking it, so an unknown word decodes without error and has to be
// caught with IsValid.
template <typename T>  // Tier, Status, MemoryAccess
FieldSpec Word(std::string_view key, T& out) {
  return {key, [key, &out](const Json& v) -> ostrel::Status {
            if (v.is_null()) return OkStatus();
            if (!v.is_string()) return Fail(TypeError(v, key, "string"));
            out = T(v.get<std::string>());
            return OkStatus();
          }};
}

template <typename T>  // optional Tier, Status, string
FieldSpec OptionalWord(std::string_view key, std::optional<T>& out) {
  return {key, [key, &out](const Json& v) -> ostrel::Status {
            if (v.is_null()) {
              // Null here means not set, so it also removes a value that came from the base.
              out.reset();
              return OkStatus();
            }
            if (!v.is_string()) return Fail(TypeError(v, key, "string"));
            // An empty string still counts as set, which lets an update blank the display name,
            // for instance.
            out = T(v.get<std::string>());
            return OkStatus();
          }};
}

FieldSpec Bool(std::string_view key, bool& out) {
  return {key, [key, &out](const Json& v) -> ostrel::Status {
            if (v.is_null()) return OkStatus();
            // Only real booleans are accepted; 0, 1 and "true" are errors.
            if (!v.is_boolean()) return Fail(TypeError(v, key, "bool"));
            out = v.get<bool>();
            return OkStatus();
          }};
}

// Has three outcomes where Bool has two, so an update can tell false from not mentioned.
FieldSpec OptionalBool(std::string_view key, std::optional<bool>& out) {
  return {key, [key, &out](const Json& v) -> ostrel::Status {
            if (v.is_null()) {
              out.reset();
              return OkStatus();
            }
            if (!v.is_boolean()) return Fail(TypeError(v, key, "bool"));
            out = v.get<bool>();
            return OkStatus();
          }};
}

// Accepts whole numbers within 32 bits. A number written with a fraction or exponent, such as 5.0,
// is parsed as a float and refused.
FieldSpec Int(std::string_view key, int& out) {
  return {key, [key, &out](const Json& v) -> ostrel::Status {
            if (v.is_null()) return OkStatus();
            if (v.is_number_integer() || v.is_number_unsigned()) {
              // Large unsigned values are refused before the conversion to a signed type.
              // Otherwise 18446744073709551615 would turn into -1 and pass the range test below.
              if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)) {
                return Fail(TypeError(v, key, "int"));
              }
              const int64_t n = v.is_number_unsigned() ? static_cast<int64_t>(v.get<uint64_t>())
                                                       : v.get<int64_t>();
              // The lower bound matters for negative input: -3000000000 fits in 64 bits but not in
              // 32 and is refused.
              if (n < INT32_MIN || n > INT32_MAX) return Fail(TypeError(v, key, "int"));
              out = static_cast<int>(n);
              return OkStatus();
            }
            return Fail(TypeError(v, key, "int"));
          }};
}

FieldSpec List(std::string_view key, std::vector<std::string>& out) {
  return {key, [key, &out](const Json& v) -> ostrel::Status {
            if (v.is_null()) {
              // Unlike the plain text and number setters, null empties the list, replacing entries
              // inherited from the base.
              out.clear();
              return OkStatus();
            }
            if (!v.is_array()) return Fail(TypeError(v, key, "list of strings"));
            // Collected separately and moved at the end, so a wrong item leaves the old list
            // whole. The new list replaces the old one; it is not appended.
            std::vector<std::string> items;
            for (const Json& item : v) {
              if (!item.is_string()) return Fail(TypeError(item, key, "list of strings"));
              items.push_back(item.get<std::string>());
            }
            out = std::move(items);
            return OkStatus();
          }};
}

// Shared by the time setters. Null is not a string and would fail here, so each caller deals with
// it first.
Result<TimePoint> TimeFrom(const Json& v, std::string_view key) {
  if (!v.is_string()) return Fail(TypeError(v, key, "time"));
  Result<TimePoint> t = ParseRFC3339(v.get<std::string>());
  // Adds the field name, because the parser's own error cannot know which field the text came
  // from.
  if (!t) return Fail(Wrap(t.error(), "json: field " + Quote(key)));
  return t;
}

FieldSpec Time(std::string_view key, TimePoint& out) {
  return {key, [key, &out](const Json& v) -> ostrel::Status {
            // A plain time has no unset state, so null leaves the present one.
            if (v.is_null()) return OkStatus();
            Result<TimePoint> t = TimeFrom(v, key);
            if (!t) return Fail(t.error());
            out = *t;
            return OkStatus();
          }};
}

FieldSpec OptionalTime(std::string_view key, std::optional<TimePoint>& out) {
  return {key, [key, &out](const Json& v) -> ostrel::Status {
            if (v.is_null()) {
              // Null removes the time, as for a persona that no longer expires.
              out.reset();
              return OkStatus();
            }
            Result<TimePoint> t = TimeFrom(v, key);
            if (!t) return Fail(t.error());
            out = *t;
            return OkStatus();
          }};
}

// Raw JSON kept as compact text; null is kept as the text "null".
FieldSpec Raw(std::string_view key, std::string& out) {
  return {key, [&out](const Json& v) -> ostrel::Status {
            // Accepts any JSON value, so a wrong shape shows up only when the text is decoded
            // later. Without arguments dump writes no whitespace, and the ordered JSON type keeps
            // the members in their original order.
            out = v.dump();
            return OkStatus();
          }};
}

// Null means no change here, whereas Raw would store it as text. To reset overrides through an
// update, the sender passes {}.
FieldSpec OptionalRaw(std::string_view key, std::optional<std::string>& out) {
  return {key, [&out](const Json& v) -> ostrel::Status {
            if (v.is_null()) {
              out.reset();
              return OkStatus();
            }
            out = v.dump();
            return OkStatus();
          }};
}

// Declared ahead because some DecodeInto overloads use it, while its body needs all the overloads
// to be declared.
template <typename T>
FieldSpec Nested(std::string_view key, T& out);

ostrel::Status DecodeInto(const Json& j, ToolPolicy& v) {
  return DecodeFields(j, "tool policy",
                      {Word("tier", v.tier), List("allow", v.allow), List("deny", v.deny)});
}

ostrel::Status DecodeInto(const Json& j, RunnerPolicy& v) {
  return DecodeFields(j, "runner policy", {List("allow", v.allow), List("deny", v.deny)});
}

ostrel::Status DecodeInto(const Json& j, JudgePolicy& v) {
  return DecodeFields(
      j, "judge policy",
      {Text("risk_floor", v.risk_floor), Bool("escalate_to_owner", v.escalate_to_owner)});
}

ostrel::Status DecodeInto(const Json& j, RedactionPolicy& v) {
  return DecodeFields(j, "redaction policy",
                      {Bool("strip_tool_metadata", v.strip_tool_metadata),
                       Bool("strip_error_internals", v.strip_error_internals),
                       Bool("strip_persona_ids", v.strip_persona_ids),
                       Bool("strip_identities", v.strip_identities)});
}

// Nested parts are merged, not replaced: {"judge_policy":{"risk_floor":"high"}} keeps
// escalate_to_owner from the base. A null part leaves that part unchanged.
ostrel::Status DecodeInto(const Json& j, CapabilitySet& v) {
  return DecodeFields(
      j, "capability set",
      {Nested("tool_policy", v.tool_policy), Nested("runner_policy", v.runner_policy),
       Word("memory_access", v.memory_access), Nested("judge_policy", v.judge_policy),
       Nested("redaction_policy", v.redaction_policy), Bool("can_escalate", v.can_escalate)});
}

// Accepts zero and negative numbers; ParseRateLimit is where they are replaced by defaults.
ostrel::Status DecodeInto(const Json& j, RateLimit& v) {
  return DecodeFields(j, "rate limit",
                      {Int("requests_per_minute", v.requests_per_minute),
                       Int("requests_per_hour", v.requests_per_hour)});
}

// Takes every field from the input, id, status and times included. Nothing is checked beyond JSON
// types, so the store decides what to keep; the in-memory CreatePersona overwrites the id and the
// creation and update times.
ostrel::Status DecodeInto(const Json& j, Persona& v) {
  return DecodeFields(
      j, "persona",
      {Text("id", v.id), Word("tier", v.tier), Text("display_name", v.display_name),
       Text("channel_type", v.channel_type), Text("account_id", v.account_id),
       Text("sender_id", v.sender_id), Text("identity_link", v.identity_link),
       Raw("tool_overrides", v.tool_overrides), Raw("runner_policy", v.runner_policy),
       Bool("persist_memory", v.persist_memory), Word("status", v.status),
       Time("created_at", v.created_at), Time("updated_at", v.updated_at),
       OptionalTime("revoked_at", v.revoked_at), OptionalTime("expires_at", v.expires_at),
       Text("created_by", v.created_by)});
}

// The four raw fields are kept as text without a look inside, so a malformed rate limit still
// decodes here.
ostrel::Status DecodeInto(const Json& j, AudiencePolicy& v) {
  return DecodeFields(
      j, "audience policy",
      {Text("id", v.id), Text("channel_type", v.channel_type), Text("account_id", v.account_id),
       Text("chat_id", v.chat_id), Bool("enabled", v.enabled),
       Word("memory_access", v.memory_access), Raw("tool_overrides", v.tool_overrides),
       Raw("runner_policy", v.runner_policy), Bool("persist_memory", v.persist_memory),
       Raw("rate_limit", v.rate_limit), Raw("response_config", v.response_config),
       Time("created_at", v.created_at), Time("updated_at", v.updated_at)});
}

ostrel::Status DecodeInto(const Json& j, IdentityLink& v) {
  return DecodeFields(j, "identity link",
                      {Text("id", v.id), Text("persona_id", v.persona_id),
                       Text("channel_type", v.channel_type), Text("account_id", v.account_id),
                       Text("sender_id", v.sender_id), Time("created_at", v.created_at)});
}

ostrel::Status DecodeInto(const Json& j, AuditEntry& v) {
  return DecodeFields(
      j, "audit entry",
      {Text("id", v.id), Text("persona_id", v.persona_id), Text("action", v.action),
       Text("actor", v.actor), Raw("details", v.details), Time("created_at", v.created_at)});
}

// Missing bounds stay unset, and a missing limit or offset keeps the base value.
ostrel::Status DecodeInto(const Json& j, AuditFilter& v) {
  return DecodeFields(
      j, "audit filter",
      {Text("persona_id", v.persona_id), Text("action", v.action), OptionalTime("after", v.after),
       OptionalTime("before", v.before), Int("limit", v.limit), Int("offset", v.offset)});
}

ostrel::Status DecodeInto(const Json& j, PersonaFilter& v) {
  return DecodeFields(
      j, "persona filter",
      {OptionalWord("tier", v.tier), Text("channel_type", v.channel_type),
       Text("account_id", v.account_id), Text("sender_id", v.sender_id),
       OptionalWord("status", v.status), Int("limit", v.limit), Int("offset", v.offset)});
}

ostrel::Status DecodeInto(const Json& j, PersonaUpdate& v) {
  // Written by hand because the field is an optional within an optional, which OptionalTime cannot
  // express.
  FieldSpec expires{
      "expires_at", [&v](const Json& value) -> ostrel::Status {
        // null and "" both clear the expiry.
        if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) {
          // Fills the outer optional with an empty inner one, which means remove the expiry.
          // Assigning nullopt directly would empty the outer one, and the update would then say
          // nothing about the expiry.
          v.expires_at.emplace(std::nullopt);
          return OkStatus();
        }
        Result<TimePoint> t = TimeFrom(value, "expires_at");
        if (!t) return Fail(t.error());
        v.expires_at.emplace(*t);
        return OkStatus();
      }};
  return DecodeFields(j, "persona update",
                      {OptionalWord("display_name", v.display_name),
                       OptionalRaw("tool_overrides", v.tool_overrides),
                       OptionalRaw("runner_policy", v.runner_policy),
                       OptionalBool("persist_memory", v.persist_memory), std::move(expires)});
}

// Reads the capabilities from the input and does not derive them from the tier, so the two can
// disagree if the sender makes them.
ostrel::Status DecodeInto(const Json& j, Context& v) {
  return DecodeFields(
      j, "persona context",
      {Word("tier", v.tier), Text("persona_id", v.persona_id), Text("sender_id", v.sender_id),
       Text("channel_type", v.channel_type), Text("account_id", v.account_id),
       Text("chat_id", v.chat_id), Nested("capabilities", v.capabilities)});
}

// Decodes into the part in place, so values already there act as its base.
template <typename T>
FieldSpec Nested(std::string_view key, T& out) {
  return {key, [&out](const Json& v) -> ostrel::Status { return DecodeInto(v, out); }};
}

}  // namespace

// The base is taken by value and serves as both defaults and result. On failure the partly filled
// copy is dropped, and the caller's own value is unaffected.
template <typename T>
Result<T> Decode(std::string_view json_text, T base) {
  Json j;
  try {
    // Throws on empty text, a syntax error or trailing characters. The catch turns that into an
    // error result, so callers need no exception handling.
    j = Json::parse(json_text);
  } catch (const Json::exception& e) {
    return Fail(Error(e.what()));
  }
  if (ostrel::Status s = DecodeInto(j, base); !s) return Fail(s.error());
  return base;
}

// The template body is defined in a source file, so other files can link only against the types
// instantiated here. A new record type needs a DecodeInto overload and a line in this list.
template Result<ToolPolicy> Decode<ToolPolicy>(std::string_view, ToolPolicy);
template Result<RunnerPolicy> Decode<RunnerPolicy>(std::string_view, RunnerPolicy);
template Result<JudgePolicy> Decode<JudgePolicy>(std::string_view, JudgePolicy);
template Result<RedactionPolicy> Decode<RedactionPolicy>(std::string_view, RedactionPolicy);
template Result<CapabilitySet> Decode<CapabilitySet>(std::string_view, CapabilitySet);
template Result<RateLimit> Decode<RateLimit>(std::string_view, RateLimit);
template Result<Persona> Decode<Persona>(std::string_view, Persona);
template Result<AudiencePolicy> Decode<AudiencePolicy>(std::string_view, AudiencePolicy);
template Result<IdentityLink> Decode<IdentityLink>(std::string_view, IdentityLink);
template Result<AuditEntry> Decode<AuditEntry>(std::string_view, AuditEntry);
template Result<AuditFilter> Decode<AuditFilter>(std::string_view, AuditFilter);
template Result<PersonaFilter> Decode<PersonaFilter>(std::string_view, PersonaFilter);
template Result<PersonaUpdate> Decode<PersonaUpdate>(std::string_view, PersonaUpdate);
template Result<Context> Decode<Context>(std::string_view, Context);

}  // namespace ostrel::persona
