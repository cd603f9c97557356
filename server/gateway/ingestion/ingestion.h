#pragma once

// The front of the message road: checking the parameters of an ingest
// request (ValidateParams), turning them into a channel envelope
// (BuildEnvelopeFromIngestParams), and turning an envelope with its resolved
// session key into the gateway's inbound message (ToUnifiedMessage). Every
// message, from the API or from a channel adapter, passes through here.
//
// Also here: Envelope, the normalised inbound message of a channel as the
// gateway reads it. Pure functions; safe from any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/runtime/error.h"
#include "server/gateway/domain/domain.h"
#include "server/persona/persona.h"

namespace ostrel::gateway::ingestion {

// The cause of every failed ValidateParams.
inline constexpr Sentinel kErrValidation{"validation error"};

inline constexpr int kDefaultMaxBodyBytes = 65536;
inline constexpr int kDefaultMaxMessageBytes = 32768;

struct Config {
  // Largest ingest request body the ingest endpoint reads; ValidateParams
  // does not use it.
  int max_body_bytes = kDefaultMaxBodyBytes;
  // Largest message text in bytes; zero or less: no limit.
  int max_message_bytes = kDefaultMaxMessageBytes;
};

// One inbound message of a channel, in channel-neutral form.
struct Envelope {
  std::string id;
  std::chrono::system_clock::time_point timestamp{};
  // The registry name of the adapter that received it; for Slack and
  // Telegram the account ID ("telegram:main").
  std::string channel_name;
  std::string sender_id;
  std::string sender_name;
  std::string recipient_id;
  std::string body;
  // Adapter-specific keys ("chat_id", "thread_id", "origin_chat_id"); a
  // "session_key" entry names the conversation explicitly.
  domain::Metadata metadata;
  std::string idempotency_key;
  std::string thread_id;
  std::string chat_type;  // "direct", "group", "channel" or empty
  std::string account_id;
  // The sender's resolved persona, when the adapter already knows it.
  std::optional<persona::Context> persona;
};

// Metadata keys written here.
inline constexpr std::string_view kMetaSessionKey = "session_key";
inline constexpr std::string_view kMetaOriginSenderID = "origin_sender_id";
inline constexpr std::string_view kMetaOriginRecipientID = "origin_recipient_id";

// Checks, in this order, failing with an error that Is kErrValidation:
// absent parameters ("params required: validation error"); an empty message
// text, which is `message` or else `body` ("message or body required: ...");
// a text longer than `config->max_message_bytes` bytes when that is positive
// ("message exceeds 32768 bytes: ..."); an empty channel ("channel required:
// ..."). `config` may be null (no length limit).
[[nodiscard]] Status ValidateParams(const domain::IngestParams* params, const Config* config);

// The envelope of an ingest request, or nullopt for absent parameters: the
// timestamp in UTC (the parameters' RFC 3339 timestamp when it parses, else
// `now`), the channel as channel name, no sender, the message text as body,
// a copy of the metadata with "session_key" set to the explicit session key
// when there is one, and the idempotency key. Nothing else is set.
std::optional<Envelope> BuildEnvelopeFromIngestParams(
    const domain::IngestParams* params,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The gateway message of `envelope` under `session_key`: body, channel name
// as channel, timestamp, idempotency key, and a copy of the metadata with
// "origin_sender_id" and "origin_recipient_id" set from the sender and the
// recipient when those are non-empty. A null envelope gives a message with
// only the session key.
domain::UnifiedMessage ToUnifiedMessage(const Envelope* envelope, std::string session_key);

}  // namespace ostrel::gateway::ingestion
