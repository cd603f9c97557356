#pragma once

// The records that flow from ingestion to the lane queue: an inbound message
// in gateway form (UnifiedMessage), the parameters of the API's ingest call
// (IngestParams) and the unit of work the lane queue hands to a runner
// (Task), with the JSON forms of the first two. Plain values: a Task belongs
// to the one worker that runs it; the rest are safe to share read-only.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/runtime/error.h"

namespace ostrel::gateway::domain {

// A conversation's session key.
using SessionKey = std::string;

// Metadata of a message: text to text, ordered by key.
using Metadata = std::map<std::string, std::string>;

// An inbound message in gateway form. JSON keys, in order: "session_key"
// (left out when empty), "body", "channel", "timestamp" (RFC 3339 with
// nanoseconds), "idempotency_key" (left out when empty), "metadata" (left out
// when empty; keys such as "origin_sender_id" and "origin_chat_id").
struct UnifiedMessage {
  SessionKey session_key;
  std::string body;
  std::string channel;
  std::chrono::system_clock::time_point timestamp{};
  std::string idempotency_key;
  Metadata metadata;

  // The metadata value under `key`, or "" when absent.
  std::string Meta(const std::string& key) const;

  bool operator==(const UnifiedMessage&) const = default;
};

// The parameters of the API's ingest call. JSON keys, in order:
// "session_key", "message", "body", "channel", "timestamp",
// "idempotency_key", "metadata"; all but "message" and "channel" left out
// when empty.
struct IngestParams {
  std::string session_key;
  std::string message;
  std::string body;
  std::string channel;
  std::string timestamp;  // RFC 3339 text, as the caller sent it
  std::string idempotency_key;
  Metadata metadata;

  // `message` when it is non-empty, else `body` (both may be empty).
  const std::string& MessageBody() const { return message.empty() ? body : message; }

  bool operator==(const IngestParams&) const = default;
};

// A write a runner leaves to be stored together with its run's outcome, so
// that neither is stored without the other (the coding agent's last save of
// its session). What it holds is the run store's business: the gateway only
// passes it on.
class OutcomeWrite {
 public:
  virtual ~OutcomeWrite() = default;
};

// The unit of work of the lane queue. The queue fills the first three
// fields; the runner fills `result` (null until a runner makes it an object)
// with the run's outputs under lower camel-case keys ("outputText",
// "inputTokens", "outputTokens", ...), and may leave a write for the done
// hook to store with a successful outcome. Not serialised.
struct Task {
  std::string run_id;
  UnifiedMessage message;
  std::string queue_key;
  nlohmann::json result;
  std::shared_ptr<const OutcomeWrite> outcome_write;
};

nlohmann::ordered_json ToJson(const UnifiedMessage& message);
nlohmann::ordered_json ToJson(const IngestParams& params);

// Decoders of the JSON forms. Unknown keys are ignored and null leaves a field
// empty; a value of the wrong type (or metadata values that are not texts), a
// timestamp that is not RFC 3339, or text that is not a JSON object fails with
// the decoder's message.
[[nodiscard]] Result<UnifiedMessage> UnifiedMessageFromJson(const nlohmann::json& json);
[[nodiscard]] Result<IngestParams> IngestParamsFromJson(const nlohmann::json& json);

}  // namespace ostrel::gateway::domain
