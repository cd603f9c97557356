/*
 * Expands the event tables into an array of types and one ToJson per record, and keeps two
 * hand-written lists of types for the streams. A payload goes from PayloadToJson through
 * std::visit to the ToJson of the record it holds, which asks IsEmpty about fields that may be
 * left out. The arrays are constants, so the spans handed out stay valid for the whole program.
 */
#include "server/events/catalogue.h"

#include <algorithm>
#include <array>

namespace ostrel::events {
namespace {

// The last column of the payload tables.
constexpr bool always = false;
constexpr bool omitempty = true;

// The field macro compiles an IsEmpty call for always fields too, so a new C++ type in the field
// lists needs a matching overload here.
bool IsEmpty(const std::string& v) { return v.empty(); }
bool IsEmpty(int64_t v) { return v == 0; }
bool IsEmpty(int v) { return v == 0; }
bool IsEmpty(double v) { return v == 0; }
bool IsEmpty(bool v) { return !v; }
bool IsEmpty(const std::vector<std::string>& v) { return v.empty(); }

#define OSTREL_EVENTS_TYPE_ENTRY(name, text, payload) name,
constexpr EventType kAllTypes[] = {OSTREL_EVENT_TYPES(OSTREL_EVENTS_TYPE_ENTRY)};
#undef OSTREL_EVENTS_TYPE_ENTRY

constexpr EventType kAllEventsStream[] = {
    kMessageReceived, kRunStarted,         kRunCompleted,       kRunFailed,
    kAgentTurnStart,  kAgentTurnEnd,       kTextDelta,          kToolStart,
    kToolEnd,         kJudgeDecision,      kChannelConnected,   kChannelDisconnected,
    kChannelError,    kEscalationCreated,  kEscalationResolved, kEscalationExpired,
};

// A subset of kAllEventsStream in another order: message.received, judge.decision and the three
// channel types are absent.
constexpr EventType kSessionStream[] = {
    kTextDelta,    kAgentTurnStart, kAgentTurnEnd,      kToolStart,
    kToolEnd,      kRunStarted,     kRunCompleted,      kRunFailed,
    kEscalationCreated, kEscalationResolved, kEscalationExpired,
};

}  // namespace

std::span<const EventType> AllEventTypes() { return kAllTypes; }

// Exact, case-sensitive linear scan. The result views the table's text, not the argument, so it
// may outlive `text`.
std::optional<EventType> LookupEventType(std::string_view text) {
  for (EventType t : kAllTypes) {
    if (t.value() == text) return t;
  }
  return std::nullopt;
}

std::span<const EventType> AllEventsStreamTypes() { return kAllEventsStream; }
std::span<const EventType> SessionStreamTypes() { return kSessionStream; }

// With always, !(omit) is true and the value is written without testing it.
#define OSTREL_EVENTS_FIELD_TO_JSON(type, name, key, omit) \
  if (!(omit) || !IsEmpty(payload.name)) out[key] = payload.name;
// Starting from object() makes a record with no written fields {} rather than null.
#define OSTREL_EVENTS_DEFINE_TO_JSON(Name)                  \
  nlohmann::ordered_json ToJson(const Name& payload) {      \
    nlohmann::ordered_json out = nlohmann::ordered_json::object(); \
    OSTREL_PAYLOAD_FIELDS_##Name(OSTREL_EVENTS_FIELD_TO_JSON) \
    return out;                                             \
  }
OSTREL_EVENT_PAYLOADS(OSTREL_EVENTS_DEFINE_TO_JSON)
#undef OSTREL_EVENTS_DEFINE_TO_JSON
#undef OSTREL_EVENTS_FIELD_TO_JSON

std::optional<nlohmann::ordered_json> PayloadToJson(const Payload& payload) {
  return std::visit(
      [](const auto& p) -> std::optional<nlohmann::ordered_json> {
        // std::monostate has no ToJson, so if constexpr must keep that call from being compiled.
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) {
          return std::nullopt;
        } else {
          return ToJson(p);
        }
      },
      payload);
}

}  // namespace ostrel::events
