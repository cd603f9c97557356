#pragma once

// Event, the unit carried by the bus, and its JSON form on the live event
// streams. Plain data; the JSON functions are pure and safe from any thread.

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "server/events/catalogue.h"

namespace ostrel::events {

struct Event {
  EventType type;
  // Filled with the publication time by Bus::Publish when left at the default
  // (the clock's epoch).
  std::chrono::system_clock::time_point timestamp{};
  std::string session_id;  // the following four: omitted from JSON when empty
  std::string run_id;
  std::string trace_id;
  std::string span_id;
  Payload payload;  // std::monostate: none, no "payload" key
};

// {"type", "timestamp" (RFC 3339 with nanoseconds, UTC), "session_id",
// "run_id", "trace_id", "span_id", "payload"} in this order, empty ones left
// out.
nlohmann::ordered_json ToJson(const Event& event);

// ToJson as compact text, with the HTML-safe escapes of the server's JSON.
std::string MarshalEvent(const Event& event);

}  // namespace ostrel::events
