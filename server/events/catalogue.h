#pragma once

// The catalogue of bus events: every event type the server publishes and the
// payload record each one carries. Publishers and subscribers name types
// through the constants below, never through bare strings; the strings and
// the payloads' JSON keys reach the web UI through the live event streams, so
// they are part of the server's external interface.
//
// Types and records are generated from the two tables in
// catalogue_tables.h. Payload records are plain data: a publisher fills the
// fields it knows. All functions are pure and safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/events/catalogue_tables.h"

namespace ostrel::events {

// A dotted event type such as "run.started". Only the constants below (and
// LookupEventType) make non-empty ones, so the text always has static storage.
class EventType {
 public:
  constexpr EventType() = default;
  constexpr std::string_view value() const { return value_; }
  constexpr bool empty() const { return value_.empty(); }
  friend constexpr bool operator==(EventType a, EventType b) { return a.value_ == b.value_; }
  friend constexpr auto operator<=>(EventType a, EventType b) { return a.value_ <=> b.value_; }

 private:
  friend struct EventTypeConstants;
  constexpr explicit EventType(std::string_view value) : value_(value) {}
  std::string_view value_;
};

// The constants, generated from the type table: kMessageReceived, kRunStarted...
struct EventTypeConstants {
#define OSTREL_EVENTS_DECLARE_TYPE(name, text, payload) \
  static constexpr EventType name{std::string_view(text)};
  OSTREL_EVENT_TYPES(OSTREL_EVENTS_DECLARE_TYPE)
#undef OSTREL_EVENTS_DECLARE_TYPE
};
#define OSTREL_EVENTS_EXPORT_TYPE(name, text, payload) \
  inline constexpr EventType name = EventTypeConstants::name;
OSTREL_EVENT_TYPES(OSTREL_EVENTS_EXPORT_TYPE)
#undef OSTREL_EVENTS_EXPORT_TYPE

// Every event type, in catalogue order.
std::span<const EventType> AllEventTypes();
// The constant for `text`, or nullopt when the catalogue has no such type.
std::optional<EventType> LookupEventType(std::string_view text);

// The types the all-events stream of the API subscribes to (16, in order).
std::span<const EventType> AllEventsStreamTypes();
// The types the per-session stream subscribes to (11, in order). That stream
// forwards an event only when its session_id equals the requested session key.
std::span<const EventType> SessionStreamTypes();

// Payload records, fields in the order of their JSON form.
#define OSTREL_EVENTS_FIELD(type, name, key, omit) type name{};
#define OSTREL_EVENTS_DECLARE_PAYLOAD(Name) \
  struct Name {                             \
    OSTREL_PAYLOAD_FIELDS_##Name(OSTREL_EVENTS_FIELD)   \
    friend bool operator==(const Name&, const Name&) = default; \
  };
OSTREL_EVENT_PAYLOADS(OSTREL_EVENTS_DECLARE_PAYLOAD)
#undef OSTREL_EVENTS_DECLARE_PAYLOAD
#undef OSTREL_EVENTS_FIELD

// An event's payload: one of the records, or none (std::monostate).
#define OSTREL_EVENTS_PAYLOAD_ALTERNATIVE(Name) , Name
using Payload = std::variant<std::monostate OSTREL_EVENT_PAYLOADS(OSTREL_EVENTS_PAYLOAD_ALTERNATIVE)>;
#undef OSTREL_EVENTS_PAYLOAD_ALTERNATIVE

// The JSON form of each record: keys in field order; a field marked
// omit-when-empty is left out for "", 0, false or an empty list.
#define OSTREL_EVENTS_DECLARE_TO_JSON(Name) nlohmann::ordered_json ToJson(const Name& payload);
OSTREL_EVENT_PAYLOADS(OSTREL_EVENTS_DECLARE_TO_JSON)
#undef OSTREL_EVENTS_DECLARE_TO_JSON

// The JSON of the record a payload holds; nullopt for none.
std::optional<nlohmann::ordered_json> PayloadToJson(const Payload& payload);

}  // namespace ostrel::events
