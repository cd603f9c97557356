#pragma once

// The persona vocabulary: how far the server trusts the sender of a message.
// Trust tiers and their levels, persona statuses and the transitions between
// them, memory access, the stored records (personas, identity links, audience
// policies, audit entries) with their filters and updates, the tool, runner,
// judge and redaction policies, the capability set a resolved sender carries
// through a run (`Context`), the default capability set of each resolved tier,
// and the JSON forms of all of them.
//
// Plain values and pure functions: safe from any thread. The default
// capability sets are process-wide constants built on first use.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/error.h"

namespace ostrel::persona {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kTierOwner = "owner";
inline constexpr std::string_view kTierOperator = "operator";
inline constexpr std::string_view kTierAudience = "audience";
inline constexpr std::string_view kTierUnknown = "unknown";

// A trust tier. Any text may be held; only the four tiers above are valid.
class Tier {
 public:
  Tier() = default;
  Tier(std::string_view text) : text_(text) {}        // NOLINT: implicit, tiers are texts
  Tier(const char* text) : text_(text) {}             // NOLINT
  Tier(std::string text) : text_(std::move(text)) {}  // NOLINT

  // One of "owner", "operator", "audience", "unknown".
  bool IsValid() const;
  // "operator" or "audience": the only tiers a stored persona may have.
  bool IsStorable() const;
  // owner 3, operator 2, audience 1; "unknown" and any other text 0.
  int TrustLevel() const;
  // TrustLevel() >= required.TrustLevel(). A required text that is not one of
  // the three ranked tiers has level 0, so every tier satisfies it.
  bool IsAtLeast(const Tier& required) const;
  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const Tier&, const Tier&) = default;

 private:
  std::string text_;
};

inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusSuspended = "suspended";
inline constexpr std::string_view kStatusRevoked = "revoked";

// A persona's status. Within this namespace `Status` is this type; the
// error-or-nothing result is spelled `ostrel::Status`.
class Status {
 public:
  Status() = default;
  Status(std::string_view text) : text_(text) {}        // NOLINT: implicit, statuses are texts
  Status(const char* text) : text_(text) {}             // NOLINT
  Status(std::string text) : text_(std::move(text)) {}  // NOLINT

  // One of "active", "suspended", "revoked".
  bool IsValid() const;
  // True exactly for active -> suspended, active -> revoked, suspended ->
  // active and suspended -> revoked. "revoked" is final; no status moves to
  // itself; an invalid status moves nowhere.
  bool CanTransitionTo(const Status& target) const;
  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const Status&, const Status&) = default;

 private:
  std::string text_;
};

inline constexpr std::string_view kMemoryNone = "none";
inline constexpr std::string_view kMemoryReadOnly = "read_only";
inline constexpr std::string_view kMemoryReadWrite = "read_write";

// What a sender may do with the assistant's memory.
class MemoryAccess {
 public:
  MemoryAccess() = default;
  MemoryAccess(std::string_view text) : text_(text) {}        // NOLINT: implicit
  MemoryAccess(const char* text) : text_(text) {}             // NOLINT
  MemoryAccess(std::string text) : text_(std::move(text)) {}  // NOLINT

  // One of "none", "read_only", "read_write".
  bool IsValid() const;
  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const MemoryAccess&, const MemoryAccess&) = default;

 private:
  std::string text_;
};

// The action of an audit entry, as the persona administration names it.
using AuditAction = std::string;

// Which tools a sender may use. JSON: "tier", "allow" and "deny" (both left
// out when empty).
struct ToolPolicy {
  Tier tier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;

  // False when `name` is denied; otherwise true when the allow list is empty
  // or names it.
  bool Allows(std::string_view name) const;

  friend bool operator==(const ToolPolicy&, const ToolPolicy&) = default;
};

// Which runners a sender may use. JSON: "allow", "deny" (left out when empty).
struct RunnerPolicy {
  std::vector<std::string> allow;
  std::vector<std::string> deny;

  friend bool operator==(const RunnerPolicy&, const RunnerPolicy&) = default;
};

// How the safety judge treats a sender's tool calls. JSON: "risk_floor" (left
// out when empty), "escalate_to_owner".
struct JudgePolicy {
  std::string risk_floor;  // a risk level every call is raised to; empty = none
  bool escalate_to_owner = false;

  friend bool operator==(const JudgePolicy&, const JudgePolicy&) = default;
};

// What is stripped from answers to a sender. JSON: the four booleans.
struct RedactionPolicy {
  bool strip_tool_metadata = false;
  bool strip_error_internals = false;
  bool strip_persona_ids = false;
  bool strip_identities = false;

  // Any of the four is set.
  bool Active() const;

  friend bool operator==(const RedactionPolicy&, const RedactionPolicy&) = default;
};

// Everything a resolved sender may do. JSON: "tool_policy", "runner_policy",
// "memory_access", "judge_policy", "redaction_policy", "can_escalate".
struct CapabilitySet {
  ToolPolicy tool_policy;
  RunnerPolicy runner_policy;
  MemoryAccess memory_access;
  JudgePolicy judge_policy;
  RedactionPolicy redaction_policy;
  bool can_escalate = false;

  friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;
};

// The default capability sets of the three resolved tiers: the owner may do
// everything and escalate; an operator everything, with critical calls
// escalated to the owner; the audience nothing by default, with the judge's
// risk floor "high", escalation to the owner and every redaction.
const CapabilitySet& OwnerCapabilities();
const CapabilitySet& OperatorCapabilities();
const CapabilitySet& AudienceCapabilities();

// Per-sender request limits of an audience policy. JSON:
// "requests_per_minute", "requests_per_hour".
struct RateLimit {
  int requests_per_minute = 0;
  int requests_per_hour = 0;

  friend bool operator==(const RateLimit&, const RateLimit&) = default;
};

inline constexpr int kDefaultRequestsPerMinute = 10;
inline constexpr int kDefaultRequestsPerHour = 60;

// A stored persona. The JSON texts `tool_overrides` and `runner_policy` are
// raw JSON, kept as written.
struct Persona {
  std::string id;
  Tier tier;
  std::string display_name;
  std::string channel_type;    // empty: none (NULL in the database)
  std::string account_id;      // empty: none
  std::string sender_id;       // empty: none
  std::string identity_link;   // empty: none
  std::string tool_overrides;  // raw JSON
  std::string runner_policy;   // raw JSON
  bool persist_memory = false;
  Status status;
  TimePoint created_at{};
  TimePoint updated_at{};
  std::optional<TimePoint> revoked_at;
  std::optional<TimePoint> expires_at;
  std::string created_by;

  // An expiry is set and `now` is after it.
  bool IsExpired(TimePoint now) const;
  // Status "active" and not expired at `now`.
  bool IsUsable(TimePoint now) const;
  // The persona's tool policy: tier = the persona's tier, lists from
  // `tool_overrides` unless it is empty or exactly "{}". A decoding failure is
  // returned. The tier is always the persona's, whatever the JSON says.
  [[nodiscard]] Result<ToolPolicy> ParseToolOverrides() const;
  // The runner policy decoded from `runner_policy` (empty or "{}": none).
  [[nodiscard]] Result<RunnerPolicy> ParseRunnerPolicy() const;

  friend bool operator==(const Persona&, const Persona&) = default;
};

// The policy for senders without a persona in one chat, or in a whole account
// when `chat_id` is empty. The JSON texts are raw JSON.
struct AudiencePolicy {
  std::string id;
  std::string channel_type;
  std::string account_id;
  std::string chat_id;  // empty: the whole account (NULL in the database)
  bool enabled = false;
  MemoryAccess memory_access;
  std::string tool_overrides;  // raw JSON
  std::string runner_policy;   // raw JSON
  bool persist_memory = false;
  std::string rate_limit;       // raw JSON
  std::string response_config;  // raw JSON
  TimePoint created_at{};
  TimePoint updated_at{};

  // As Persona::ParseToolOverrides, with the tier always "audience".
  [[nodiscard]] Result<ToolPolicy> ParseToolOverrides() const;
  [[nodiscard]] Result<RunnerPolicy> ParseRunnerPolicy() const;
  // The limits from `rate_limit` over 10 per minute and 60 per hour; a value
  // of 0 or below, or text that does not decode, keeps the default.
  RateLimit ParseRateLimit() const;

  friend bool operator==(const AudiencePolicy&, const AudiencePolicy&) = default;
};

// A further channel identity of a persona.
struct IdentityLink {
  std::string id;
  std::string persona_id;
  std::string channel_type;
  std::string account_id;
  std::string sender_id;
  TimePoint created_at{};

  friend bool operator==(const IdentityLink&, const IdentityLink&) = default;
};

// One line of the persona audit log.
struct AuditEntry {
  std::string id;
  std::string persona_id;  // empty: none
  AuditAction action;
  std::string actor;
  std::string details;  // raw JSON
  TimePoint created_at{};

  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

// Which audit entries to list; empty fields select everything.
struct AuditFilter {
  std::string persona_id;
  AuditAction action;
  std::optional<TimePoint> after;   // created at or after
  std::optional<TimePoint> before;  // created at or before
  int limit = 0;                    // 0 or less: no limit
  int offset = 0;

  friend bool operator==(const AuditFilter&, const AuditFilter&) = default;
};

// Which personas to list; empty fields select everything.
struct PersonaFilter {
  std::optional<Tier> tier;
  std::string channel_type;
  std::string account_id;
  std::string sender_id;
  std::optional<Status> status;
  int limit = 0;  // 0 or less: no limit
  int offset = 0;

  friend bool operator==(const PersonaFilter&, const PersonaFilter&) = default;
};

// A change to a persona; absent fields stay as they are. `expires_at` absent:
// no change; present holding nullopt: clear the expiry; present with a time:
// set it.
struct PersonaUpdate {
  std::optional<std::string> display_name;
  std::optional<std::string> tool_overrides;  // raw JSON
  std::optional<std::string> runner_policy;   // raw JSON
  std::optional<bool> persist_memory;
  std::optional<std::optional<TimePoint>> expires_at;

  // No field is present.
  bool Empty() const;

  friend bool operator==(const PersonaUpdate&, const PersonaUpdate&) = default;
};

// A resolved sender, carried through a run. `persona_id` is the persona's id,
// or the audience policy's id for an audience member, or empty.
struct Context {
  Tier tier;
  std::string persona_id;
  std::string sender_id;
  std::string channel_type;
  std::string account_id;
  std::string chat_id;
  CapabilitySet capabilities;

  bool IsAtLeast(const Tier& required) const { return tier.IsAtLeast(required); }
  // Whether the capabilities' tool policy allows `name`.
  bool HasTool(std::string_view name) const { return capabilities.tool_policy.Allows(name); }

  friend bool operator==(const Context&, const Context&) = default;
};

// The persona gate's answer for one tool call.
struct CheckResult {
  bool allowed = false;
  std::string reason;    // why not, when not allowed
  bool revoked = false;  // the persona lost its standing during the run

  friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

// JSON forms, keys in field order with the names of the API: "id", "tier",
// "display_name", "channel_type", ... . Texts marked "left out when empty"
// above and optional times that are absent are left out; times are RFC 3339
// with nanoseconds in UTC; raw JSON texts are embedded as JSON (null when
// empty or not valid JSON).
nlohmann::ordered_json ToJson(const ToolPolicy& v);
nlohmann::ordered_json ToJson(const RunnerPolicy& v);
nlohmann::ordered_json ToJson(const JudgePolicy& v);
nlohmann::ordered_json ToJson(const RedactionPolicy& v);
nlohmann::ordered_json ToJson(const CapabilitySet& v);
nlohmann::ordered_json ToJson(const RateLimit& v);
nlohmann::ordered_json ToJson(const Persona& v);
nlohmann::ordered_json ToJson(const AudiencePolicy& v);
nlohmann::ordered_json ToJson(const IdentityLink& v);
nlohmann::ordered_json ToJson(const AuditEntry& v);
nlohmann::ordered_json ToJson(const AuditFilter& v);
nlohmann::ordered_json ToJson(const PersonaFilter& v);
nlohmann::ordered_json ToJson(const PersonaUpdate& v);
nlohmann::ordered_json ToJson(const Context& v);

// Decodes JSON text into a record, starting from `base`: keys the text has
// replace the base's fields, others stay. Keys match the names above exactly
// or, failing that, regardless of letter case; unknown keys are ignored; null
// leaves a field as it was (it clears lists and optional values, and for
// PersonaUpdate's "expires_at" it means "clear the expiry"). A value of the
// wrong type, or text that is not JSON, fails with the decoder's message.
// Instantiated for every record with a ToJson above.
template <typename T>
[[nodiscard]] Result<T> Decode(std::string_view json_text, T base = T{});

}  // namespace ostrel::persona
