#include "server/gateway/ingestion/acceptance.h"

#include <chrono>
#include <utility>
#include <vector>

#include "lib/runtime/utf8.h"
#include "server/channel/inbound.h"
#include "server/db/outage.h"
#include "server/events/bus.h"
#include "server/gateway/domain/domain.h"
#include "server/gateway/ingestion/ingestion.h"
#include "server/gateway/observability/observability.h"

namespace ostrel::gateway::ingestion {
namespace {

namespace obs = observability;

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

std::string BodyPreview(std::string_view body) {
  if (utf8::CodePointCount(body) <= kBodyPreviewCodePoints) return std::string(body);
  return std::string(utf8::TruncateCodePoints(body, kBodyPreviewCodePoints)) + "...";
}

// The text of `key` in `metadata`, empty when absent.
std::string_view MetaValue(const channel::Metadata& metadata, std::string_view key) {
  auto it = metadata.find(std::string(key));
  return it == metadata.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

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

Acceptor::Acceptor(Deps deps) : deps_(std::move(deps)) {}

Result<IngestResult> Acceptor::Accept(const Context& ctx, const channel::Envelope& envelope) const {
  if (ctx.Done()) return Fail(kErrRequestCancelled);

  const std::string& idem_key = envelope.idempotency_key;
  // A message from a platform update the channel stored is owed an answer
  // whenever it reaches here: the update log answers the platform's
  // redeliveries of an update already answered, and hands on one left
  // unanswered by a server that has gone. The record under its key names the
  // run that did not answer it (its server died with it), so it is not
  // replayed: the message runs again.
  const bool stored_update = envelope.metadata.contains(std::string(channel::kMetaInboundUpdate));
  idempotency::Store* const idem = idem_key.empty() || stored_update ? nullptr : deps_.store;
  if (idem != nullptr) {
    Result<std::optional<IngestResult>> replay = ClaimOrReplay(ctx, *idem, idem_key);
    if (!replay) return Fail(replay.error());
    if (*replay) return std::move(**replay);
  }
  // From here on this request holds the key's claim: a request that queues
  // no run gives it up.
  auto refuse = [&](Error refusal) {
    if (idem != nullptr) idem->Unclaim(idem_key);
    return Fail(std::move(refusal));
  };
  if (deps_.resolve == nullptr || deps_.queue == nullptr) return refuse(kErrNotConfigured);

  // An explicit key is kept as the client sent it (cleaned, its ":" kept), so
  // a client that sends back the key it was given stays in that session. An
  // ingest caller names it in its params or its metadata, an adapter in the
  // metadata; the envelope holds it in its metadata either way.
  const std::string_view session_key = MetaValue(envelope.metadata, kMetaSessionKey);
  std::string resolved_key;
  if (!session_key.empty()) {
    resolved_key = CleanExplicitSessionKey(session_key);
  } else {
    Result<domain::SessionKey> resolved =
        deps_.resolve->Resolve(ctx, "", envelope.channel_name, envelope.sender_id, "");
    if (!resolved) {
      obs::IngestError(deps_.log, ctx, resolved.error(), "resolution");
      return refuse(resolved.error());
    }
    resolved_key = std::move(*resolved);
  }
  obs::SessionResolved(deps_.log, ctx, resolved_key);

  domain::UnifiedMessage message = ToUnifiedMessage(envelope, resolved_key);
  const std::string queue_key = "main:" + resolved_key;
  Result<std::string> run_id = deps_.queue->Enqueue(ctx, queue_key, std::move(message));
  // The requests waiting on the claim get the run at once.
  if (run_id && idem != nullptr) idem->RecordAccepted(idem_key, *run_id, kIdempotencyTTL);
  // The session is listed before the call returns, but its run need not
  // wait for that: the run's first write, which stores the user's message,
  // creates the session.
  if (deps_.sessions != nullptr) deps_.sessions->Add(resolved_key, envelope.channel_name);
  if (!run_id) {
    if (Is(run_id.error(), queue::kErrQueueOverloaded)) {
      obs::IngestError(deps_.log, ctx, run_id.error(), "overload");
      // Overloaded all the same: the runs that hold the slots may be
      // waiting for the database, and the sender learns which.
      if (deps_.database && !deps_.database(ctx)) {
        return refuse(Error::FromSentinel(queue::kErrQueueOverloaded, std::string(db::kDatabaseUnreachable)));
      }
      return refuse(queue::kErrQueueOverloaded);
    }
    if (Is(run_id.error(), queue::kErrShuttingDown)) {
      obs::IngestError(deps_.log, ctx, run_id.error(), "shutting_down");
      return refuse(queue::kErrShuttingDown);
    }
    obs::IngestError(deps_.log, ctx, run_id.error(), "enqueue");
    return refuse(kErrEnqueueFailed);
  }

  if (deps_.run_store != nullptr) deps_.run_store->SetAccepted(*run_id);
  // The run may have started, or even ended, by now: Accept keeps what its
  // hooks recorded.
  if (deps_.session_index != nullptr) deps_.session_index->Accept(resolved_key, *run_id);
  obs::Enqueued(deps_.log, ctx, queue_key, *run_id);

  if (deps_.events != nullptr) {
    events::Event event;
    event.type = events::kMessageReceived;
    event.session_id = resolved_key;
    event.payload = events::MessageReceivedPayload{
        .channel_name = envelope.channel_name,
        .sender_id = envelope.sender_id,
        .body_preview = BodyPreview(envelope.body),
    };
    deps_.events->Publish(ctx, std::move(event));
  }

  IngestResult accepted;
  accepted.run_id = std::move(*run_id);
  accepted.status = std::string(runstore::kStatusAccepted);
  accepted.session_key = std::move(resolved_key);
  return accepted;
}

Result<std::optional<IngestResult>> Acceptor::ClaimOrReplay(const Context& ctx, idempotency::Store& store,
                                                            const std::string& key) const {
  const auto deadline = std::chrono::steady_clock::now() + kClaimWait;
  for (;;) {
    if (std::optional<idempotency::Entry> entry = store.Get(key); entry && !entry->run_id.empty()) {
      IngestResult replay;
      replay.run_id = entry->run_id;
      replay.status = entry->status;
      replay.error = entry->error;
      replay.result = entry->result;
      return replay;
    }
    if (store.Claim(key, kIdempotencyTTL)) return std::optional<IngestResult>();
    // Another request holds the key and is queueing its run: its ID follows
    // within moments.
    if (std::chrono::steady_clock::now() >= deadline) return Fail(kErrClaimPending);
    if (Status slept = SleepFor(ctx, kClaimPoll); !slept) return Fail(kErrRequestCancelled);
  }
}

}  // namespace ostrel::gateway::ingestion
