/*
 * Holds the rules for task statuses and the JSON forms of tasks, payloads and execution records.
 * ToJson and ParsePayload are a pair: the writer leaves out optional fields at their defaults, and
 * the reader turns absent fields back into those defaults, so a payload survives the round trip. A
 * new payload field has to be added to both. Invalid and NewUUID are small helpers for errors and
 * ids. The functions keep no changing state between calls.
 */
#include "server/scheduler/task.h"

#include <uuid/uuid.h>

#include <map>
#include <set>

#include "lib/runtime/gotext.h"

namespace ostrel::scheduler {
namespace {

// The single format for times in these JSON forms, so tasks and execution records agree.
std::string Time(TimePoint t) { return FormatRFC3339Nano(t); }

// A string member of `obj`, or "" when absent or of another type.
std::string Text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The sentinel appears twice on purpose: its text opens the message for people, and as the cause
// it lets code match the error. A detail of "empty cron expression" gives "invalid schedule
// definition: empty cron expression".
Error Invalid(const Sentinel& sentinel, std::string_view detail) {
  return Error::WithCause(std::string(sentinel.text()) + ": " + std::string(detail), Error(sentinel));
}

std::string NewUUID() {
  uuid_t raw;
  uuid_generate_random(raw);
  // The text form is 36 characters, 32 hex digits and 4 hyphens, plus the terminating zero. Lower
  // case matches how PostgreSQL prints a uuid, so ids compare equal as strings after a round trip.
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

bool IsValidStatus(std::string_view s) {
  return s == kStatusActive || s == kStatusPaused || s == kStatusCompleted || s == kStatusFailed ||
         s == kStatusCancelled;
}

// These three are also the statuses with an empty set in CanTransition; a new final status belongs
// in both places and in IsValidStatus.
bool IsTerminalStatus(std::string_view s) {
  return s == kStatusCompleted || s == kStatusFailed || s == kStatusCancelled;
}

// A paused task can only resume or be cancelled, so paused to completed is refused and has to go
// through active. No status leads to itself, and an unknown `from` allows nothing.
bool CanTransition(std::string_view from, std::string_view to) {
  static const std::map<std::string_view, std::set<std::string_view>> table = {
      {kStatusActive, {kStatusPaused, kStatusCompleted, kStatusFailed, kStatusCancelled}},
      {kStatusPaused, {kStatusActive, kStatusCancelled}},
      {kStatusCompleted, {}},
      {kStatusFailed, {}},
      {kStatusCancelled, {}},
  };
  auto it = table.find(from);
  return it != table.end() && it->second.contains(to);
}

nlohmann::ordered_json ToJson(const Payload& p) {
  nlohmann::ordered_json out;
  out["prompt"] = p.prompt;
  if (!p.agent.empty()) out["agent"] = p.agent;
  if (!p.tools.empty()) out["tools"] = p.tools;
  // Created as an explicit object because a default JSON value would be written as null when no
  // member is added. The same holds for notification below.
  nlohmann::ordered_json context = nlohmann::ordered_json::object();
  if (!p.workspace.empty()) context["workspace"] = p.workspace;
  if (!p.session_id.empty()) context["session_id"] = p.session_id;
  out["context"] = context;
  nlohmann::ordered_json notification = nlohmann::ordered_json::object();
  if (!p.notify_channel.empty()) notification["channel"] = p.notify_channel;
  if (p.silent_on_empty) notification["silent_on_empty"] = true;
  out["notification"] = notification;
  if (!p.origin.empty()) out["origin"] = p.origin;
  if (!p.persona_id.empty()) out["persona_id"] = p.persona_id;
  if (!p.persona_tier.empty()) out["persona_tier"] = p.persona_tier;
  return out;
}

std::string PayloadJSON(const Payload& payload) { return ToJson(payload).dump(); }

Result<Payload> ParsePayload(std::string_view bytes) {
  // A row without payload data gives the defaults and no error.
  if (bytes.empty() || bytes == "{}") return Payload{};
  // With exceptions off, bad input comes back as a discarded value, which is tested before the
  // type so that the two failures get different messages.
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("invalid JSON in payload");
  if (!j.is_object()) return Fail("payload is not a JSON object");
  Payload p;
  p.prompt = Text(j, "prompt");
  p.agent = Text(j, "agent");
  // Reading is lenient below the top level: a member of the wrong type counts as absent, and tools
  // that are not strings are skipped. ["x", 5] gives just "x".
  if (auto it = j.find("tools"); it != j.end() && it->is_array()) {
    for (const auto& t : *it) {
      if (t.is_string()) p.tools.push_back(t.get<std::string>());
    }
  }
  if (auto it = j.find("context"); it != j.end() && it->is_object()) {
    p.workspace = Text(*it, "workspace");
    p.session_id = Text(*it, "session_id");
  }
  if (auto it = j.find("notification"); it != j.end() && it->is_object()) {
    p.notify_channel = Text(*it, "channel");
    auto s = it->find("silent_on_empty");
    // Only a real JSON true sets the flag; the string "true" or the number 1 leaves it false.
    p.silent_on_empty = s != it->end() && s->is_boolean() && s->get<bool>();
  }
  p.origin = Text(j, "origin");
  p.persona_id = Text(j, "persona_id");
  p.persona_tier = Text(j, "persona_tier");
  return p;
}

// Unset times are left out rather than written as null, while the counters appear even at zero.
nlohmann::ordered_json ToJson(const Task& t) {
  nlohmann::ordered_json out;
  out["id"] = t.id;
  out["user_id"] = t.user_id;
  out["name"] = t.name;
  if (!t.description.empty()) out["description"] = t.description;
  if (!t.cron_expr.empty()) out["cron_expr"] = t.cron_expr;
  out["timezone"] = t.timezone;
  if (t.next_run_at) out["next_run_at"] = Time(*t.next_run_at);
  if (t.last_run_at) out["last_run_at"] = Time(*t.last_run_at);
  if (t.ends_at) out["ends_at"] = Time(*t.ends_at);
  out["status"] = t.status;
  out["payload"] = ToJson(t.payload);
  out["max_runs"] = t.max_runs;
  out["run_count"] = t.run_count;
  out["retry_count"] = t.retry_count;
  out["created_at"] = Time(t.created_at);
  out["updated_at"] = Time(t.updated_at);
  return out;
}

// A run that has not finished has no completed_at, but its duration_ms is still written.
nlohmann::ordered_json ToJson(const ExecutionRecord& r) {
  nlohmann::ordered_json out;
  out["id"] = r.id;
  out["task_id"] = r.task_id;
  out["run_id"] = r.run_id;
  out["status"] = r.status;
  if (!r.error.empty()) out["error"] = r.error;
  out["started_at"] = Time(r.started_at);
  if (r.completed_at) out["completed_at"] = Time(*r.completed_at);
  out["duration_ms"] = r.duration_ms;
  return out;
}

}  // namespace ostrel::scheduler
