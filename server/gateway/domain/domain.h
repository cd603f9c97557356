#pragma once

// The records that flow from ingestion to the lane queue: an inbound message
// in gateway form (UnifiedMessage), the parameters of the API's ingest call
// (IngestParams), the unit of work the lane queue hands to a runner (Task)
// and what the runner gives back (RunOutput), with their JSON forms. Plain
// values: a Task belongs to the one worker that runs it; the rest are safe to
// share read-only.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/error.h"
#include "lib/session/store.h"

namespace ostrel::gateway::domain {

// A conversation's session key.
using SessionKey = std::string;

// Metadata of a message: text to text, ordered by key.
using Metadata = std::map<std::string, std::string>;

// The metadata keys of the way back to where a message came from, as the
// channel adapters write them (an ingest caller may write them too): the
// chat, the sender, and the thread ("thread_id", or "thread_ts" as the Slack
// adapter names it).
inline constexpr std::string_view kMetaOriginChatID = "origin_chat_id";
inline constexpr std::string_view kMetaOriginSenderID = "origin_sender_id";
inline constexpr std::string_view kMetaThreadID = "thread_id";
inline constexpr std::string_view kMetaThreadTS = "thread_ts";

// Where a message came from on its channel, and so where its answer goes and
// whom the run asks. ReplyAddressOf is the one reader of the keys above: the
// runners, the agent loop and delivery take the address from it.
struct ReplyAddress {
  std::string chat_id;    // "origin_chat_id"
  std::string sender_id;  // "origin_sender_id"
  std::string thread_id;  // "thread_id", else "thread_ts"; "" outside a thread

  // Where an answer goes: the chat, else the sender; "" when neither is known.
  const std::string& AnswerTo() const { return chat_id.empty() ? sender_id : chat_id; }
  // Whom the run asks (an approval request): the sender, else the chat.
  const std::string& AskTo() const { return sender_id.empty() ? chat_id : sender_id; }

  bool operator==(const ReplyAddress&) const = default;
};

// The reply address `metadata` names; empty fields for absent keys.
ReplyAddress ReplyAddressOf(const Metadata& metadata);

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
  // ReplyAddressOf(metadata).
  ReplyAddress Reply() const { return ReplyAddressOf(metadata); }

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

// What a run gave, as the run's status shows it (ToJson: the runs row and
// run.status) and as delivery reads it. Every runner gives the answer; each
// fills the other fields it has, and ToJson writes a key only for a field
// that is set. Keys, lower camel-case: "outputText", "inputTokens",
// "outputTokens", "cost", "error", "steps", "terminate", "toolsUsed",
// "sessionID", "runID", "completedAt".
struct RunOutput {
  std::string output_text;  // the answer; "" when there is none
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  std::optional<double> cost;          // the run's cost, when the model's price is known
  std::optional<std::string> error;    // a failed run's error, as its runner had it
  std::optional<int> steps;            // the tool loop's completions
  std::optional<std::string> terminate;  // why the tool loop ended
  std::optional<std::vector<std::string>> tools_used;  // one entry per finished tool call, in order
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  // Written in RFC 3339, UTC, to the second.
  std::optional<std::chrono::system_clock::time_point> completed_at;

  bool operator==(const RunOutput&) const = default;
};

// The unit of work of the lane queue. The queue fills the first three
// fields; the runner fills `output` (none until it does) and, when its host
// stores it so, leaves its last save of the conversation in `last_save` for
// the done hook to store with a successful outcome, in one write. Not
// serialised.
struct Task {
  std::string run_id;
  UnifiedMessage message;
  std::string queue_key;
  std::optional<RunOutput> output;
  std::optional<session::SessionChange> last_save;

  // The answer: output's text, "" when no runner gave an output.
  const std::string& OutputText() const;
};

// The run's output under its JSON keys (see RunOutput).
nlohmann::json ToJson(const RunOutput& output);
// The task's output as the run's status keeps it: ToJson of it, null when
// no runner gave one.
nlohmann::json ResultJson(const Task& task);

nlohmann::ordered_json ToJson(const UnifiedMessage& message);
nlohmann::ordered_json ToJson(const IngestParams& params);

// Decoders of the JSON forms. Unknown keys are ignored and null leaves a field
// empty; a value of the wrong type (or metadata values that are not texts), a
// timestamp that is not RFC 3339, or text that is not a JSON object fails with
// the decoder's message.
[[nodiscard]] Result<UnifiedMessage> UnifiedMessageFromJson(const nlohmann::json& json);
[[nodiscard]] Result<IngestParams> IngestParamsFromJson(const nlohmann::json& json);

}  // namespace ostrel::gateway::domain
