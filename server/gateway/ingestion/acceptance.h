#pragma once

// Acceptor is the acceptance of every inbound message, in the one envelope
// shape both roads in share: the channel adapters' envelopes (through the
// server's envelope sink) and the API's ingest and chat.send calls, whose
// params become an envelope first (BuildEnvelopeFromIngestParams). It replays
// a known idempotency key (claiming a new one first, so that of several
// requests with one key that arrive together exactly one queues a run and the
// others get that run), resolves the conversation's session key, records the
// session, queues the message in the session's main lane, marks the run
// accepted and announces "message.received", and answers with the run id.
//
// The acceptor keeps no state; it borrows its collaborators, which must
// outlive it. Safe from any thread: many acceptances run at once.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/channel/channel.h"
#include "server/gateway/idempotency/idempotency.h"
#include "server/gateway/queue/queue.h"
#include "server/gateway/runstore/runstore.h"
// sessionlist.h before session.h: its unqualified session:: names must find
// ostrel::session, not ostrel::gateway::session.
#include "server/gateway/sessionlist/sessionlist.h"
#include "server/gateway/session/session.h"

namespace ostrel::events {
class Bus;
}  // namespace ostrel::events

namespace ostrel::gateway::ingestion {

// The answer of an acceptance (the API answers it under "runId", "status",
// "sessionKey", "error" and "result").
struct IngestResult {
  std::string run_id;
  std::string status;
  std::string session_key;
  std::string error;
  nlohmann::json result;  // null or an object
  bool operator==(const IngestResult&) const = default;
};

// The refusals of an acceptance. The gateway's own errors pass through as
// they are: queue::kErrQueueOverloaded when the lane queue is full (its text
// "database unreachable" when the probe finds the database away),
// queue::kErrShuttingDown ("server shutting down") when it is closing, and
// the resolver's errors. Beside them, every refusal's text is its sentinel's:
// The request's context ended before the message was queued.
inline constexpr Sentinel kErrRequestCancelled{"request cancelled"};
// The acceptor has no resolver or no queue.
inline constexpr Sentinel kErrNotConfigured{"ingest handler not configured"};
// The lane queue refused the message for a reason of its own.
inline constexpr Sentinel kErrEnqueueFailed{"enqueue failed"};
// Another request with the same idempotency key did not queue its run in
// time.
inline constexpr Sentinel kErrClaimPending{"a request with this idempotency key is still being accepted"};

// The longest message.received body preview, in code points.
inline constexpr size_t kBodyPreviewCodePoints = 200;

class Acceptor {
 public:
  struct Deps {
    log::Logger log = log::ForComponent("rpc");
    session::Resolver* resolve = nullptr;  // required for acceptance
    idempotency::Store* store = nullptr;   // optional
    queue::LaneQueue* queue = nullptr;     // required for acceptance
    runstore::Store* run_store = nullptr;          // optional
    runstore::SessionIndex* session_index = nullptr;  // optional
    events::Bus* events = nullptr;                    // optional
    sessionlist::Lister* sessions = nullptr;          // optional
    // Asked when the queue refuses a message as overloaded, whether the
    // database answers: the runs that hold its slots may be waiting for it.
    // Optional.
    std::function<bool(const Context& ctx)> database;
  };

  explicit Acceptor(Deps deps);
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Accepts `envelope` in the session its "session_key" metadata entry names
  // (cleaned), if any, else in the one resolved from its channel and sender.
  // Refusals, in the order they are checked: kErrRequestCancelled for an
  // ended context; kErrClaimPending; kErrNotConfigured without resolver or
  // queue; the resolver's error; the queue's kErrQueueOverloaded or
  // kErrShuttingDown, else kErrEnqueueFailed. A known idempotency key is
  // answered with the stored entry and nothing else happens, except for an
  // envelope that names a stored platform update (channel::kMetaInboundUpdate):
  // that one always queues a run, as its update is unanswered.
  Result<IngestResult> Accept(const Context& ctx, const channel::Envelope& envelope) const;

 private:
  // The replay of the run that holds idempotency `key`, or nullopt once this
  // request holds the key's claim. A request that finds the key claimed by
  // another whose run is not queued yet waits for that run, at most ten
  // seconds (then kErrClaimPending; kErrRequestCancelled when its context
  // ends first).
  Result<std::optional<IngestResult>> ClaimOrReplay(const Context& ctx, idempotency::Store& store,
                                                    const std::string& key) const;

  const Deps deps_;
};

// The session key an explicit key names: white space around it trimmed,
// control characters U+0001..U+001F removed, every other character (":"
// included) kept; invalid UTF-8 bytes become U+FFFD.
std::string CleanExplicitSessionKey(std::string_view key);

}  // namespace ostrel::gateway::ingestion
