#pragma once

// The records every part of delivery shares: the categories and urgencies of
// outbound notifications with their routing rules, where a request came from
// (`OriginChannel`), the notification handed to the router
// (`OutboundDelivery`), one row of the outbox as it is read back
// (`OutboxEntry`), and `Submitter`, the one call through which every
// notification enters delivery (implemented by router::Router).
//
// Plain values and pure functions; safe from any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/channel/channel.h"

namespace ostrel::delivery {

using TimePoint = std::chrono::system_clock::time_point;

// The kind of a notification. The outbox accepts exactly the seven below.
using MessageCategory = std::string;
inline constexpr std::string_view kCategoryResponse = "response";
inline constexpr std::string_view kCategoryApproval = "approval";
inline constexpr std::string_view kCategoryTaskComplete = "task_complete";
inline constexpr std::string_view kCategoryReminder = "reminder";
inline constexpr std::string_view kCategoryAlert = "alert";
inline constexpr std::string_view kCategoryProactive = "proactive";
inline constexpr std::string_view kCategoryDigest = "digest";

// How urgent a notification is: "low", "medium", "high" or "critical".
using Urgency = std::string;
inline constexpr std::string_view kUrgencyLow = "low";
inline constexpr std::string_view kUrgencyMedium = "medium";
inline constexpr std::string_view kUrgencyHigh = "high";
inline constexpr std::string_view kUrgencyCritical = "critical";

// The routing rules of one category.
struct CategorySpec {
  MessageCategory category;
  Urgency default_urgency;
  bool uses_origin = false;           // answer on the channel the request came from
  bool fallback_to_default = false;   // origin unreachable: the default channels
  bool batchable = false;             // rate-limited: held for the next digest
  bool escalation_chain = false;      // kept for the record; no routing step reads it
  bool quiet_hours_held = false;      // held while quiet hours are active
  bool all_channels = false;          // to every reachable channel
};

// The rules of `category`, or nullopt for a category outside the seven.
std::optional<CategorySpec> LookupCategory(std::string_view category);

// Where a request came from.
struct OriginChannel {
  std::string channel_name;  // a channel account id ("telegram:main")
  std::string recipient_id;  // chat or user id on that channel
  std::string thread_id;
  std::string message_id;
  bool operator==(const OriginChannel&) const = default;
};

// A file that travels with a notification. The outbox does not store
// attachments, so they never reach a channel.
struct Attachment {
  std::string type;
  std::string name;
  std::string url;
  std::string data;  // raw bytes; never part of the JSON form
  std::string mime_type;
  bool operator==(const Attachment&) const = default;
};

// One notification as it is handed to Submitter::Submit.
struct OutboundDelivery {
  std::string id;               // UUID text; empty: the router draws one
  std::string idempotency_key;  // unique in the outbox; empty: the id
  MessageCategory category;
  Urgency urgency;              // empty: the category's default
  std::optional<OriginChannel> origin;
  std::string title;
  std::string body;
  std::vector<channel::ContentBlock> blocks;
  // A JSON object that travels with the row; absent is stored as NULL,
  // present (even empty) as its JSON text.
  std::optional<nlohmann::json> structured_data;
  std::vector<Attachment> attachments;
  std::optional<TimePoint> scheduled_for;  // not to be sent before
  std::optional<TimePoint> expires_at;     // stored as deliver_by
  std::string target_channel;              // an explicit channel account id
  std::string session_id;
  std::string run_id;
  std::string escalation_id;  // the failed row a copy replaces, or a related escalation
};

// One row of the notification outbox as the store reads it back; a NULL
// text column reads as the empty string.
struct OutboxEntry {
  std::string id;
  std::string idempotency_key;
  std::string category;
  std::string urgency;
  std::string title;
  std::string body;
  std::optional<nlohmann::json> structured_data;
  std::vector<channel::ContentBlock> blocks;
  std::string origin_channel;
  std::string origin_recipient;
  std::string origin_thread_id;
  std::string origin_message_id;
  std::string target_channel;
  std::string session_id;
  std::string run_id;
  std::string escalation_id;
  std::string state;
  int attempt_count = 0;
  int max_attempts = 3;
  std::optional<TimePoint> next_attempt_at;
  std::optional<TimePoint> scheduled_for;
  std::optional<TimePoint> deliver_by;
  TimePoint created_at{};
  // The platform ids of the parts of the message already delivered (see
  // channel::PartLog).
  std::vector<std::string> sent_parts;
};

// One resolved destination of a notification.
struct ChannelTarget {
  std::string channel_name;
  std::string recipient_id;  // may be empty
  std::string thread_id;     // may be empty
  bool operator==(const ChannelTarget&) const = default;
};

// Where every notification of the server enters delivery.
class Submitter {
 public:
  virtual ~Submitter() = default;
  // Routes `delivery` and writes its outbox row(s). Success means every row
  // of the submission was written (pending or held); an error is the
  // outbox's insert error.
  [[nodiscard]] virtual Status Submit(const Context& ctx, OutboundDelivery delivery) = 0;
};

// A random (version 4) UUID in its 36-character text form.
std::string NewID();

// JSON forms with the keys the API shows. OutboundDelivery: "id",
// "idempotency_key", "category", "urgency", "origin", "title", "body",
// "blocks", "data", "attachments", "scheduled_for", "expires_at",
// "target_channel", "session_id", "run_id", "escalation_id" (empty optional
// ones left out). OutboxEntry: "id" ... "created_at" in field order, with
// "structured_data", "blocks" and the three optional times left out when
// empty. Times are RFC 3339 with nanoseconds in UTC.
nlohmann::ordered_json ToJson(const OriginChannel& v);
nlohmann::ordered_json ToJson(const OutboundDelivery& v);
nlohmann::ordered_json ToJson(const OutboxEntry& v);

}  // namespace ostrel::delivery
