/*
 * Supplies the routing rules of each notification category, draws ids, and turns delivery records
 * into JSON for output. The rules sit in one table that LookupCategory searches and copies from,
 * so callers share no mutable state. The ToJson overloads assign keys to an ordered object, which
 * makes the order of the statements the order of the output. PutIf and PutTime leave absent values
 * out, and the overload for a delivery nests the one for its origin.
 */
#include "server/delivery/delivery.h"

#include <uuid/uuid.h>

#include <array>

#include "lib/runtime/gotext.h"

namespace ostrel::delivery {
namespace {

// Built once; never changes.
const std::array<CategorySpec, 7>& Categories() {
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together. Flags a row does not name stay false: an alert has neither uses_origin nor
  // fallback_to_default. Keep the array size equal to the number of rows, since a spare element
  // would have an empty category and match a lookup of "".
  static const std::array<CategorySpec, 7> kTable{{
      {.category = std::string(kCategoryResponse), .default_urgency = std::string(kUrgencyMedium),
       .uses_origin = true},
      {.category = std::string(kCategoryApproval), .default_urgency = std::string(kUrgencyHigh),
       .uses_origin = true, .fallback_to_default = true, .escalation_chain = true},
      {.category = std::string(kCategoryTaskComplete), .default_urgency = std::string(kUrgencyMedium),
       .uses_origin = true, .fallback_to_default = true, .batchable = true, .quiet_hours_held = true},
      {.category = std::string(kCategoryReminder), .default_urgency = std::string(kUrgencyMedium),
       .fallback_to_default = true},
      {.category = std::string(kCategoryAlert), .default_urgency = std::string(kUrgencyCritical),
       .all_channels = true},
      {.category = std::string(kCategoryProactive), .default_urgency = std::string(kUrgencyLow),
       .fallback_to_default = true, .batchable = true, .quiet_hours_held = true},
      {.category = std::string(kCategoryDigest), .default_urgency = std::string(kUrgencyLow),
       .fallback_to_default = true, .quiet_hours_held = true},
  }};
  return kTable;
}

// Empty and absent look the same to the reader of the JSON. Keys that must appear even when empty
// are assigned directly instead.
void PutIf(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutTime(nlohmann::ordered_json& j, const char* key, const std::optional<TimePoint>& t) {
  if (t) j[key] = FormatRFC3339Nano(*t);
}

}  // namespace

// The match is exact and case-sensitive, so "Alert" finds nothing. The result is a copy that the
// caller may change without touching the table.
std::optional<CategorySpec> LookupCategory(std::string_view category) {
  for (const CategorySpec& spec : Categories()) {
    if (spec.category == category) return spec;
  }
  return std::nullopt;
}

std::string NewID() {
  uuid_t raw;
  uuid_generate_random(raw);
  // 36 characters of UUID text plus the terminating zero that uuid_unparse_lower writes.
  std::array<char, 37> text{};
  uuid_unparse_lower(raw, text.data());
  return std::string(text.data());
}

nlohmann::ordered_json ToJson(const OriginChannel& v) {
  // The value starts as JSON null and becomes an object at the first keyed assignment.
  nlohmann::ordered_json j;
  j["channel_name"] = v.channel_name;
  j["recipient_id"] = v.recipient_id;
  PutIf(j, "thread_id", v.thread_id);
  PutIf(j, "message_id", v.message_id);
  return j;
}

nlohmann::ordered_json ToJson(const OutboundDelivery& v) {
  nlohmann::ordered_json j;
  j["id"] = v.id;
  j["idempotency_key"] = v.idempotency_key;
  j["category"] = v.category;
  j["urgency"] = v.urgency;
  if (v.origin) j["origin"] = ToJson(*v.origin);
  PutIf(j, "title", v.title);
  j["body"] = v.body;
  if (!v.blocks.empty()) {
    nlohmann::ordered_json blocks = nlohmann::ordered_json::array();
    for (const channel::ContentBlock& b : v.blocks) blocks.push_back(channel::ToJson(b));
    j["blocks"] = std::move(blocks);
  }
  // An empty object is dropped here although the outbox keeps it apart from an absent one. Keys
  // inside the data come out sorted, because nlohmann::json does not keep insertion order.
  if (v.structured_data && !v.structured_data->empty()) j["data"] = *v.structured_data;
  if (!v.attachments.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Attachment& a : v.attachments) {
      nlohmann::ordered_json x;
      x["type"] = a.type;
      x["name"] = a.name;
      PutIf(x, "url", a.url);
      PutIf(x, "mime_type", a.mime_type);
      list.push_back(std::move(x));
    }
    j["attachments"] = std::move(list);
  }
  PutTime(j, "scheduled_for", v.scheduled_for);
  PutTime(j, "expires_at", v.expires_at);
  PutIf(j, "target_channel", v.target_channel);
  PutIf(j, "session_id", v.session_id);
  PutIf(j, "run_id", v.run_id);
  PutIf(j, "escalation_id", v.escalation_id);
  return j;
}

// Unlike the form of a delivery, text fields are written even when empty, and the origin is spread
// over four flat keys instead of a nested object. The ids in sent_parts are not part of the
// output.
nlohmann::ordered_json ToJson(const OutboxEntry& v) {
  nlohmann::ordered_json j;
  j["id"] = v.id;
  j["idempotency_key"] = v.idempotency_key;
  j["category"] = v.category;
  j["urgency"] = v.urgency;
  j["title"] = v.title;
  j["body"] = v.body;
  if (v.structured_data && !v.structured_data->empty()) j["structured_data"] = *v.structured_data;
  if (!v.blocks.empty()) {
    nlohmann::ordered_json blocks = nlohmann::ordered_json::array();
    for (const channel::ContentBlock& b : v.blocks) blocks.push_back(channel::ToJson(b));
    j["blocks"] = std::move(blocks);
  }
  j["origin_channel"] = v.origin_channel;
  j["origin_recipient"] = v.origin_recipient;
  j["origin_thread_id"] = v.origin_thread_id;
  j["origin_message_id"] = v.origin_message_id;
  j["target_channel"] = v.target_channel;
  j["session_id"] = v.session_id;
  j["run_id"] = v.run_id;
  j["escalation_id"] = v.escalation_id;
  j["state"] = v.state;
  j["attempt_count"] = v.attempt_count;
  j["max_attempts"] = v.max_attempts;
  PutTime(j, "next_attempt_at", v.next_attempt_at);
  PutTime(j, "scheduled_for", v.scheduled_for);
  PutTime(j, "deliver_by", v.deliver_by);
  // Not optional, so the key is present in each entry; a default-constructed entry shows the Unix
  // epoch.
  j["created_at"] = FormatRFC3339Nano(v.created_at);
  return j;
}

}  // namespace ostrel::delivery
