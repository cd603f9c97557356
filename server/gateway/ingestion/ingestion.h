#pragma once

// The front of the message road: checking the parameters of an ingest
// request (ValidateParams), turning them into a channel envelope
// (BuildEnvelopeFromIngestParams), and turning an envelope with its resolved
// session key into the gateway's inbound message (ToUnifiedMessage). Every
// message, from the API or from a channel adapter, passes through here, in
// the channel package's Envelope, on its way through the acceptor
// (acceptance.h). Pure functions; safe from any thread.

#include <chrono>
#include <string>
#include <string_view>

#include "lib/runtime/error.h"
#include "server/channel/channel.h"
#include "server/gateway/domain/domain.h"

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

// Metadata keys written here.
inline constexpr std::string_view kMetaSessionKey = "session_key";
inline constexpr std::string_view kMetaOriginSenderID = domain::kMetaOriginSenderID;
inline constexpr std::string_view kMetaOriginRecipientID = "origin_recipient_id";

// Checks, in this order, failing with an error that Is kErrValidation: an
// empty message text, which is `message` or else `body` ("message or body
// required: validation error"); a text longer than
// `config->max_message_bytes` bytes when that is positive ("message exceeds
// 32768 bytes: ..."); an empty channel ("channel required: ..."). `config`
// is optional: null checks no length.
[[nodiscard]] Status ValidateParams(const domain::IngestParams& params, const Config* config);

// The envelope of an ingest request: the timestamp in UTC (the parameters'
// RFC 3339 timestamp when it parses, else `now`), the channel as channel
// name, no sender, the message text as body, a copy of the metadata with
// "session_key" set to the explicit session key when there is one (the one
// way the key travels on: acceptance reads it there, and the message carries
// it on to its runners), and the idempotency key. Nothing else is set.
channel::Envelope BuildEnvelopeFromIngestParams(
    const domain::IngestParams& params,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The gateway message of `envelope` under `session_key`: body, channel name
// as channel, timestamp, idempotency key, and a copy of the metadata with
// "origin_sender_id" and "origin_recipient_id" set from the sender and the
// recipient when those are non-empty.
domain::UnifiedMessage ToUnifiedMessage(const channel::Envelope& envelope, std::string session_key);

// Where the answer to `envelope` goes before it is a message: the chat its
// adapter named ("origin_chat_id"), its sender and its thread, the address
// the message ToUnifiedMessage makes of an adapter's envelope names.
domain::ReplyAddress ReplyAddressOf(const channel::Envelope& envelope);

}  // namespace ostrel::gateway::ingestion
