#pragma once

// IngestHandler is the one acceptance path of every inbound message: the
// methods "ingest" (the gateway's own parameter shape) and "chat.send" (the
// web UI's shape, converted first), and the envelopes of the channel
// adapters (AcceptEnvelope, through the server's envelope sink). It replays a
// known idempotency key (claiming a new one first, so that of several
// requests with one key that arrive together exactly one queues a run and
// the others get that run), resolves the conversation's session key, records
// the session, queues the message in the session's main lane, marks the run
// accepted and announces "message.received", and answers with the run id.
//
// The handler keeps no state; it borrows its collaborators, which must
// outlive it (the service group's keep-alive holds them while requests run).
// Safe from any thread: many acceptances run at once.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/log.h"
#include "server/channel/channel.h"
#include "server/gateway/idempotency/idempotency.h"
#include "server/gateway/ingestion/ingestion.h"
#include "server/gateway/queue/queue.h"
#include "server/gateway/runstore/runstore.h"
// sessionlist.h before session.h: its unqualified session:: names must find
// ostrel::session, not ostrel::gateway::session.
#include "server/gateway/sessionlist/sessionlist.h"
#include "server/gateway/session/session.h"
#include "server/rpc/family.h"

namespace ostrel::events {
class Bus;
}  // namespace ostrel::events

namespace ostrel::rpc {

// The answer of an acceptance. JSON keys in order: "runId", "status",
// "sessionKey", "error", "result", the last three left out when empty.
struct IngestResult {
  std::string run_id;
  std::string status;
  std::string session_key;
  std::string error;
  nlohmann::json result;  // null or an object
  bool operator==(const IngestResult&) const = default;
};
nlohmann::ordered_json ToJson(const IngestResult& result);

// The refusals of an acceptance. The gateway's own errors pass through
// as they are: ingestion::kErrValidation for parameters that fail the
// checks, queue::kErrQueueOverloaded when the lane queue is full (its text
// "database unreachable" when the probe finds the database away),
// queue::kErrShuttingDown ("server shutting down") when it is closing, and
// the resolver's errors. Beside them, every refusal's text is its sentinel's
// unless said otherwise:
// Params that do not decode; chat.send's without a body: "body is required".
inline constexpr Sentinel kErrInvalidParams{"invalid params"};
// The request's context ended before the message was queued.
inline constexpr Sentinel kErrRequestCancelled{"request cancelled"};
// The handler has no resolver or no queue.
inline constexpr Sentinel kErrNotConfigured{"ingest handler not configured"};
// The lane queue refused the message for a reason of its own.
inline constexpr Sentinel kErrEnqueueFailed{"enqueue failed"};
// Another request with the same idempotency key did not queue its run in
// time.
inline constexpr Sentinel kErrClaimPending{"a request with this idempotency key is still being accepted"};

// The longest message.received body preview, in code points.
inline constexpr size_t kBodyPreviewCodePoints = 200;

class IngestHandler final : public MethodFamily {
 public:
  struct Deps {
    log::Logger log = log::ForComponent("rpc");
    gateway::session::Resolver* resolve = nullptr;  // required for acceptance
    gateway::idempotency::Store* store = nullptr;   // optional
    gateway::queue::LaneQueue* queue = nullptr;     // required for acceptance
    std::optional<gateway::ingestion::Config> validate;
    gateway::runstore::Store* run_store = nullptr;         // optional
    gateway::runstore::SessionIndex* session_index = nullptr;  // optional
    events::Bus* events = nullptr;                         // optional
    gateway::sessionlist::Lister* sessions = nullptr;      // optional
    // Asked when the queue refuses a message as overloaded: the runs that
    // hold its slots may be waiting for the database. Optional.
    DatabaseProbe database;
  };

  explicit IngestHandler(Deps deps);
  IngestHandler(const IngestHandler&) = delete;
  IngestHandler& operator=(const IngestHandler&) = delete;

  // MethodFamily: "ingest" and "chat.send".
  Reply Call(const Context& ctx, std::string_view method, std::string_view params) override;

  // The method ingest: decodes and validates the params (kErrInvalidParams;
  // the validation error), builds the envelope (which names the params'
  // session key, if any, in its metadata) and accepts it.
  Result<IngestResult> Ingest(const Context& ctx, std::string_view params);
  // The same for params already decoded (chat.send's). A caller's metadata
  // never names a stored platform update (channel::kMetaInboundUpdate is
  // dropped): only channel envelopes do.
  Result<IngestResult> Ingest(const Context& ctx, const gateway::domain::IngestParams& params);

  // Accepts one envelope (of a channel adapter, or built from ingest params),
  // in the session its "session_key" metadata entry names, if any, else in
  // the one resolved from its channel and sender. Refusals, in the order they
  // are checked: kErrRequestCancelled for an ended context;
  // kErrClaimPending; kErrNotConfigured without resolver or queue; the
  // resolver's error; the queue's kErrQueueOverloaded or kErrShuttingDown,
  // else kErrEnqueueFailed. A known idempotency key is answered with the
  // stored entry and nothing else happens, except for an envelope that names
  // a stored platform update (channel::kMetaInboundUpdate): that one always
  // queues a run, as its update is unanswered.
  Result<IngestResult> AcceptEnvelope(const Context& ctx, const channel::Envelope& envelope);

  // The body limit of the endpoint: the validation settings' max_body_bytes
  // when set and positive, else nullopt.
  std::optional<int64_t> MaxBodyBytes() const;

 private:
  // The replay of the run that holds idempotency `key`, or nullopt once this
  // request holds the key's claim. A request that finds the key claimed by
  // another whose run is not queued yet waits for that run, at most ten
  // seconds (then kErrClaimPending; kErrRequestCancelled when its context
  // ends first).
  Result<std::optional<IngestResult>> ClaimOrReplay(const Context& ctx, gateway::idempotency::Store& store,
                                                    const std::string& key);

  const Deps deps_;
};

// The JSON-RPC code a refusal is answered with: kCodeInvalidParams for
// kErrInvalidParams, kCodeInternal for kErrNotConfigured and
// kErrEnqueueFailed, kCodeApplication for every other.
int ReplyCode(const Error& refusal);
// The JSON-RPC answer of an acceptance: its result as JSON, or the
// refusal's text under ReplyCode.
Reply ToReply(const Result<IngestResult>& accepted);

// chat.send params ("body" required; "session_key", "agent", "workspace",
// "system_prompt", "channel" (default "web"), "idempotency_key") as ingest
// params, or kErrInvalidParams ("invalid params" or "body is required").
// Without a "session_key", a "sessionKey" (the name the answer gives the
// conversation) names it; other members are ignored.
Result<gateway::domain::IngestParams> MapChatSendToIngest(std::string_view params);

// The session key an explicit key names: white space around it trimmed,
// control characters U+0001..U+001F removed, every other character (":"
// included) kept; invalid UTF-8 bytes become U+FFFD.
std::string CleanExplicitSessionKey(std::string_view key);

}  // namespace ostrel::rpc
