/*
 * Checks ingest parameters and copies fields, first from the parameters into a channel envelope,
 * then from an envelope into the gateway's message. No conversion calls ValidateParams, so a
 * caller that wants the checks must run them before it builds the envelope. The envelope holds the
 * session key only as a metadata entry, while ToUnifiedMessage takes it as a separate argument.
 */
#include "server/gateway/ingestion/ingestion.h"

#include <utility>

#include "lib/runtime/gotext.h"

namespace ostrel::gateway::ingestion {

Status ValidateParams(const domain::IngestParams& params, const Config* config) {
  const Error validation(kErrValidation);
  const std::string& text = params.MessageBody();
  if (text.empty()) return Fail(Wrap(validation, "message or body required"));
  // Zero must skip the comparison, or it would reject every non-empty text. A text of exactly the
  // limit passes.
  if (config != nullptr && config->max_message_bytes > 0 &&
      text.size() > static_cast<size_t>(config->max_message_bytes)) {
    return Fail(Wrap(validation, "message exceeds " + std::to_string(config->max_message_bytes) + " bytes"));
  }
  if (params.channel.empty()) return Fail(Wrap(validation, "channel required"));
  return OkStatus();
}

channel::Envelope BuildEnvelopeFromIngestParams(const domain::IngestParams& params,
                                                std::chrono::system_clock::time_point now) {
  channel::Envelope env;
  env.timestamp = now;
  if (!params.timestamp.empty()) {
    // A timestamp that does not parse is ignored: the message still counts.
    if (auto t = ParseRFC3339(params.timestamp)) env.timestamp = *t;
  }
  env.metadata = params.metadata;
  // Set after the metadata copy, so an explicit key replaces a "session_key" entry that came with
  // the metadata.
  if (!params.session_key.empty()) env.metadata[std::string(kMetaSessionKey)] = params.session_key;
  env.channel_name = params.channel;
  env.body = params.MessageBody();
  env.idempotency_key = params.idempotency_key;
  return env;
}

domain::UnifiedMessage ToUnifiedMessage(const channel::Envelope& envelope, std::string session_key) {
  domain::UnifiedMessage m;
  m.session_key = std::move(session_key);
  m.metadata = envelope.metadata;
  if (!envelope.sender_id.empty()) m.metadata[std::string(kMetaOriginSenderID)] = envelope.sender_id;
  if (!envelope.recipient_id.empty()) {
    m.metadata[std::string(kMetaOriginRecipientID)] = envelope.recipient_id;
  }
  m.body = envelope.body;
  m.channel = envelope.channel_name;
  m.timestamp = envelope.timestamp;
  m.idempotency_key = envelope.idempotency_key;
  return m;
}

domain::ReplyAddress ReplyAddressOf(const channel::Envelope& envelope) {
  // Sender and thread are overwritten even when the envelope's are empty; the other fields stay as
  // the metadata gave them.
  domain::ReplyAddress a = domain::ReplyAddressOf(envelope.metadata);
  a.sender_id = envelope.sender_id;
  a.thread_id = envelope.thread_id;
  return a;
}

}  // namespace ostrel::gateway::ingestion
