#pragma once

// IngestHandler serves the methods "ingest" (the gateway's own parameter
// shape) and "chat.send" (the web UI's shape, converted first): it decodes
// and validates the params, builds their envelope and hands it to the one
// acceptance of every inbound message (gateway/ingestion/acceptance.h), which
// the channel adapters' envelopes reach through AcceptEnvelope too; then it
// turns the outcome into the JSON-RPC answer (ToReply).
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
#include "server/gateway/ingestion/acceptance.h"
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
using IngestResult = gateway::ingestion::IngestResult;
nlohmann::ordered_json ToJson(const IngestResult& result);

// The refusals of an acceptance: those of the acceptor
// (gateway::ingestion::kErrRequestCancelled and the rest, named here too),
// ingestion::kErrValidation for parameters that fail the checks, and:
// Params that do not decode; chat.send's without a body: "body is required".
inline constexpr Sentinel kErrInvalidParams{"invalid params"};
inline constexpr const Sentinel& kErrRequestCancelled = gateway::ingestion::kErrRequestCancelled;
inline constexpr const Sentinel& kErrNotConfigured = gateway::ingestion::kErrNotConfigured;
inline constexpr const Sentinel& kErrEnqueueFailed = gateway::ingestion::kErrEnqueueFailed;
inline constexpr const Sentinel& kErrClaimPending = gateway::ingestion::kErrClaimPending;

using gateway::ingestion::kBodyPreviewCodePoints;

class IngestHandler final : public MethodFamily {
 public:
  struct Deps {
    // What acceptance itself needs (the resolver and the queue are required).
    gateway::ingestion::Acceptor::Deps accept;
    std::optional<gateway::ingestion::Config> validate;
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

  // Accepts one envelope of a channel adapter: Acceptor::Accept.
  Result<IngestResult> AcceptEnvelope(const Context& ctx, const channel::Envelope& envelope);

  // The body limit of the endpoint: the validation settings' max_body_bytes
  // when set and positive, else nullopt.
  std::optional<int64_t> MaxBodyBytes() const;

 private:
  const Deps deps_;
  const gateway::ingestion::Acceptor acceptor_;  // over deps_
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

using gateway::ingestion::CleanExplicitSessionKey;

}  // namespace ostrel::rpc
