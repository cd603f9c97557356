#include "server/rpc/ingest.h"

#include <utility>
#include <vector>

#include "lib/runtime/json.h"
#include "lib/runtime/utf8.h"
#include "server/channel/inbound.h"
#include "server/events/bus.h"
#include "server/gateway/domain/domain.h"
#include "server/gateway/observability/observability.h"
#include "server/rpc/params.h"

namespace ostrel::rpc {
namespace {

using nlohmann::ordered_json;
namespace obs = gateway::observability;

constexpr std::chrono::hours kIdempotencyTTL{24};
// How long a request waits for the run of another request with its key to be
// queued, and how often it looks.
constexpr std::chrono::seconds kClaimWait{10};
constexpr std::chrono::milliseconds kClaimPoll{10};

// Go's unicode.IsSpace.
bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

gateway::ingestion::Envelope ToIngestion(const channel::Envelope& e) {
  gateway::ingestion::Envelope out;
  out.id = e.id;
  out.timestamp = e.timestamp;
  out.channel_name = e.channel_name;
  out.sender_id = e.sender_id;
  out.sender_name = e.sender_name;
  out.recipient_id = e.recipient_id;
  out.body = e.body;
  out.metadata = e.metadata;
  out.idempotency_key = e.idempotency_key;
  out.thread_id = e.thread_id;
  out.chat_type = e.chat_type;
  out.account_id = e.account_id;
  out.persona = e.persona;
  return out;
}

std::string BodyPreview(std::string_view body) {
  if (utf8::CodePointCount(body) <= kBodyPreviewCodePoints) return std::string(body);
  return std::string(utf8::TruncateCodePoints(body, kBodyPreviewCodePoints)) + "...";
}

IngestOutcome Refuse(int code, std::string message) {
  return IngestOutcome{{}, code, std::move(message)};
}

Reply ToReply(const IngestOutcome& outcome) {
  if (outcome.code != 0) return Reply::Failure(outcome.code, outcome.message);
  return Reply::Success(ToJson(outcome.result));
}

}  // namespace

ordered_json ToJson(const IngestResult& r) {
  ordered_json j = ordered_json::object();
  j["runId"] = r.run_id;
  j["status"] = r.status;
  if (!r.session_key.empty()) j["sessionKey"] = r.session_key;
  if (!r.error.empty()) j["error"] = r.error;
  if (r.result.is_object() && !r.result.empty()) j["result"] = ordered_json(r.result);
  return j;
}

std::string CleanExplicitSessionKey(std::string_view key) {
  // Decoded first, so that an invalid byte is one U+FFFD like any character.
  std::vector<char32_t> chars;
  for (size_t i = 0; i < key.size();) {
    utf8::Decoded d = utf8::Decode(key.substr(i));
    chars.push_back(d.code_point);
    i += d.size;
  }
  size_t begin = 0, end = chars.size();
  while (begin < end && IsUnicodeSpace(chars[begin])) ++begin;
  while (end > begin && IsUnicodeSpace(chars[end - 1])) --end;
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    char32_t c = chars[i];
    if (c >= 0x01 && c <= 0x1F) continue;
    utf8::Append(out, c);
  }
  return out;
}

IngestHandler::IngestHandler(Deps deps) : deps_(std::move(deps)) {}

std::optional<int64_t> IngestHandler::MaxBodyBytes() const {
  if (deps_.validate && deps_.validate->max_body_bytes > 0) return deps_.validate->max_body_bytes;
  return std::nullopt;
}

Reply IngestHandler::Call(const Context& ctx, std::string_view method, std::string_view params) {
  if (method == "chat.send") {
    ChatSendConversion conv = MapChatSendToIngest(params);
    if (conv.code != 0) return Reply::Failure(conv.code, conv.message);
    return ToReply(Ingest(ctx, conv.params));
  }
  return ToReply(Ingest(ctx, params));
}

IngestOutcome IngestHandler::Ingest(const Context& ctx, std::string_view params) {
  Result<Params> decoded = Params::Decode(params);
  if (!decoded) return Refuse(kCodeInvalidParams, "invalid params");
  Result<gateway::domain::IngestParams> p = gateway::domain::IngestParamsFromJson(decoded->object());
  if (!p) return Refuse(kCodeInvalidParams, "invalid params");
  return Ingest(ctx, *p);
}

IngestOutcome IngestHandler::Ingest(const Context& ctx, const gateway::domain::IngestParams& params) {
  obs::IngestReceived(deps_.log, ctx, params.session_key, params.channel, params.idempotency_key);
  const gateway::ingestion::Config* config = deps_.validate ? &*deps_.validate : nullptr;
  if (Status valid = gateway::ingestion::ValidateParams(&params, config); !valid) {
    obs::IngestError(deps_.log, ctx, valid.error(), "validation");
    return Refuse(kCodeApplication, valid.error().message());
  }
  std::optional<gateway::ingestion::Envelope> envelope =
      gateway::ingestion::BuildEnvelopeFromIngestParams(&params);
  if (!envelope) return Refuse(kCodeInternal, "envelope required");
  return Accept(ctx, *envelope);
}

IngestOutcome IngestHandler::AcceptEnvelope(const Context& ctx, const channel::Envelope* envelope) {
  if (envelope == nullptr) return Refuse(kCodeInternal, "envelope required");
  return Accept(ctx, ToIngestion(*envelope));
}

IngestOutcome IngestHandler::Accept(const Context& ctx, const gateway::ingestion::Envelope& envelope) {
  if (ctx.Done()) {
    IngestOutcome refused = Refuse(kCodeApplication, "request cancelled");
    refused.stopping = true;
    return refused;
  }

  const std::string& idem_key = envelope.idempotency_key;
  // A message from a platform update the channel stored is owed an answer
  // whenever it reaches here: the update log answers the platform's
  // redeliveries of an update already answered, and hands on one left
  // unanswered by a server that has gone. The record under its key names the
  // run that did not answer it (its server died with it), so it is not
  // replayed: the message runs again.
  const bool stored_update = envelope.metadata.contains(std::string(channel::kMetaInboundUpdate));
  gateway::idempotency::Store* const idem = idem_key.empty() || stored_update ? nullptr : deps_.store;
  if (idem != nullptr) {
    if (std::optional<IngestOutcome> replay = ClaimOrReplay(ctx, *idem, idem_key)) return std::move(*replay);
  }
  // From here on this request holds the key's claim: a request that queues
  // no run gives it up.
  auto refuse = [&](int code, std::string message) {
    if (idem != nullptr) idem->Unclaim(idem_key);
    return Refuse(code, std::move(message));
  };
  if (deps_.resolve == nullptr || deps_.queue == nullptr) {
    return refuse(kCodeInternal, "ingest handler not configured");
  }

  // An explicit key is kept as the client sent it (cleaned, its ":" kept), so
  // a client that sends back the key it was given stays in that session.
  std::string session_key;
  auto explicit_key = envelope.metadata.find(std::string(gateway::ingestion::kMetaSessionKey));
  if (explicit_key != envelope.metadata.end() && !explicit_key->second.empty()) {
    session_key = CleanExplicitSessionKey(explicit_key->second);
  } else {
    Result<gateway::domain::SessionKey> resolved =
        deps_.resolve->Resolve(ctx, "", envelope.channel_name, envelope.sender_id, "");
    if (!resolved) {
      obs::IngestError(deps_.log, ctx, resolved.error(), "resolution");
      return refuse(kCodeApplication, resolved.error().message());
    }
    session_key = std::move(*resolved);
  }
  obs::SessionResolved(deps_.log, ctx, session_key);

  gateway::domain::UnifiedMessage message = gateway::ingestion::ToUnifiedMessage(&envelope, session_key);
  const std::string queue_key = "main:" + session_key;
  Result<std::string> run_id = deps_.queue->Enqueue(ctx, queue_key, std::move(message));
  // The requests waiting on the claim get the run at once.
  if (run_id && idem != nullptr) idem->RecordAccepted(idem_key, *run_id, kIdempotencyTTL);
  // The session is listed before the call returns, but its run need not
  // wait for that: the run's first write, which stores the user's message,
  // creates the session.
  if (deps_.sessions != nullptr) deps_.sessions->Add(session_key, envelope.channel_name);
  if (!run_id) {
    if (Is(run_id.error(), gateway::queue::kErrQueueOverloaded)) {
      obs::IngestError(deps_.log, ctx, run_id.error(), "overload");
      const bool unreachable = deps_.database && !deps_.database(ctx);
      IngestOutcome refused =
          refuse(kCodeApplication, unreachable ? std::string(kDatabaseUnreachable) : "queue overloaded");
      refused.overloaded = true;
      return refused;
    }
    if (Is(run_id.error(), gateway::queue::kErrShuttingDown)) {
      obs::IngestError(deps_.log, ctx, run_id.error(), "shutting_down");
      IngestOutcome refused = refuse(kCodeApplication, "server shutting down");
      refused.stopping = true;
      return refused;
    }
    obs::IngestError(deps_.log, ctx, run_id.error(), "enqueue");
    return refuse(kCodeInternal, "enqueue failed");
  }

  if (deps_.run_store != nullptr) deps_.run_store->SetAccepted(*run_id);
  // The run may have started, or even ended, by now: Accept keeps what its
  // hooks recorded.
  if (deps_.session_index != nullptr) deps_.session_index->Accept(session_key, *run_id);
  obs::Enqueued(deps_.log, ctx, queue_key, *run_id);

  if (deps_.events != nullptr) {
    events::Event event;
    event.type = events::kMessageReceived;
    event.session_id = session_key;
    event.payload = events::MessageReceivedPayload{
        .channel_name = envelope.channel_name,
        .sender_id = envelope.sender_id,
        .body_preview = BodyPreview(envelope.body),
    };
    deps_.events->Publish(ctx, std::move(event));
  }

  IngestResult accepted;
  accepted.run_id = std::move(*run_id);
  accepted.status = std::string(gateway::runstore::kStatusAccepted);
  accepted.session_key = std::move(session_key);
  return IngestOutcome{std::move(accepted), 0, {}};
}

std::optional<IngestOutcome> IngestHandler::ClaimOrReplay(const Context& ctx, gateway::idempotency::Store& store,
                                                          const std::string& key) {
  const auto deadline = std::chrono::steady_clock::now() + kClaimWait;
  for (;;) {
    if (std::optional<gateway::idempotency::Entry> entry = store.Get(key); entry && !entry->run_id.empty()) {
      IngestResult replay;
      replay.run_id = entry->run_id;
      replay.status = entry->status;
      replay.error = entry->error;
      replay.result = entry->result;
      return IngestOutcome{std::move(replay), 0, {}};
    }
    if (store.Claim(key, kIdempotencyTTL)) return std::nullopt;
    // Another request holds the key and is queueing its run: its ID follows
    // within moments.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Refuse(kCodeApplication, "a request with this idempotency key is still being accepted");
    }
    if (Status slept = SleepFor(ctx, kClaimPoll); !slept) return Refuse(kCodeApplication, "request cancelled");
  }
}

ChatSendConversion MapChatSendToIngest(std::string_view params) {
  Result<Params> p = Params::Decode(params);
  if (!p) return ChatSendConversion{{}, kCodeInvalidParams, "invalid params"};
  std::string body, session_key, agent, workspace, system_prompt, channel, idempotency_key;
  Status read = p->GetAll(Field("body", body), Field("session_key", session_key), Field("agent", agent),
                          Field("workspace", workspace), Field("system_prompt", system_prompt),
                          Field("channel", channel), Field("idempotency_key", idempotency_key));
  if (!read) return ChatSendConversion{{}, kCodeInvalidParams, "invalid params"};
  if (body.empty()) return ChatSendConversion{{}, kCodeInvalidParams, "body is required"};

  gateway::domain::IngestParams ingest;
  ingest.message = std::move(body);
  ingest.channel = channel.empty() ? "web" : std::move(channel);
  ingest.session_key = std::move(session_key);
  ingest.idempotency_key = std::move(idempotency_key);
  if (!agent.empty()) ingest.metadata["agent"] = std::move(agent);
  if (!workspace.empty()) ingest.metadata["workspace"] = std::move(workspace);
  if (!system_prompt.empty()) ingest.metadata["system_prompt"] = std::move(system_prompt);
  return ChatSendConversion{std::move(ingest), 0, {}};
}

}  // namespace ostrel::rpc
