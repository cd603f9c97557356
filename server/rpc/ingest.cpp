/*
 * Turns the JSON params of ingest and chat.send into one IngestParams form, accepts the message
 * through the acceptor and renders the outcome as a reply. chat.send is mapped first and then
 * joins ingest at the overload that takes decoded params, so both get the same logging, validation
 * and envelope building. Channel envelopes enter later, at AcceptEnvelope, and skip those steps.
 * Failures travel back as Error values and get their JSON-RPC code in ToReply, the last step.
 */
#include "server/rpc/ingest.h"

#include <utility>

#include "lib/runtime/json.h"
#include "server/channel/inbound.h"
#include "server/gateway/domain/domain.h"
#include "server/gateway/observability/observability.h"
#include "server/rpc/params.h"

namespace ostrel::rpc {
namespace {

using nlohmann::ordered_json;
namespace obs = gateway::observability;

}  // namespace

int ReplyCode(const Error& refusal) {
  // Is matches the sentinel, not the text, so an error made with FromSentinel keeps its code:
  // "body is required" still answers kCodeInvalidParams. A validation error matches none of these
  // and falls through to kCodeApplication.
  if (Is(refusal, kErrInvalidParams)) return kCodeInvalidParams;
  if (Is(refusal, kErrNotConfigured) || Is(refusal, kErrEnqueueFailed)) return kCodeInternal;
  return kCodeApplication;
}

Reply ToReply(const Result<IngestResult>& accepted) {
  if (!accepted) return Reply::Failure(ReplyCode(accepted.error()), accepted.error().message());
  return Reply::Success(ToJson(*accepted));
}

ordered_json ToJson(const IngestResult& r) {
  ordered_json j = ordered_json::object();
  j["runId"] = r.run_id;
  j["status"] = r.status;
  if (!r.session_key.empty()) j["sessionKey"] = r.session_key;
  if (!r.error.empty()) j["error"] = r.error;
  // A result that is null, an empty object or no object at all is left out, so a client that finds
  // the member can read it as an object with content.
  if (r.result.is_object() && !r.result.empty()) j["result"] = ordered_json(r.result);
  return j;
}

// acceptor_ is built from deps_, not from the moved-out parameter, so deps_ must stay declared
// before it: members are initialized in declaration order.
IngestHandler::IngestHandler(Deps deps) : deps_(std::move(deps)), acceptor_(deps_.accept) {}

std::optional<int64_t> IngestHandler::MaxBodyBytes() const {
  if (deps_.validate && deps_.validate->max_body_bytes > 0) return deps_.validate->max_body_bytes;
  return std::nullopt;
}

Reply IngestHandler::Call(const Context& ctx, std::string_view method, std::string_view params) {
  if (method == "chat.send") {
    Result<gateway::domain::IngestParams> converted = MapChatSendToIngest(params);
    if (!converted) return ToReply(std::unexpected(converted.error()));
    return ToReply(Ingest(ctx, *converted));
  }
  // A name other than chat.send is treated as ingest; no unknown-method reply is made here.
  return ToReply(Ingest(ctx, params));
}

// Both decoding steps answer the bare sentinel, so the detail of what was wrong is not passed on.
// Params of null do decode; they are refused later, by validation, for having no text.
Result<IngestResult> IngestHandler::Ingest(const Context& ctx, std::string_view params) {
  Result<Params> decoded = Params::Decode(params);
  if (!decoded) return Fail(kErrInvalidParams);
  Result<gateway::domain::IngestParams> p = gateway::domain::IngestParamsFromJson(decoded->object());
  if (!p) return Fail(kErrInvalidParams);
  return Ingest(ctx, *p);
}

Result<IngestResult> IngestHandler::Ingest(const Context& ctx, const gateway::domain::IngestParams& given) {
  // Which stored platform update a message answers is the channels' word
  // alone: named by a caller, it would mark that update answered, and key
  // the caller's answer so that the update's own answer is taken for a
  // repeat and never sent.
  gateway::domain::IngestParams params = given;
  params.metadata.erase(std::string(channel::kMetaInboundUpdate));
  // Logged before the checks, so a refused message shows as received and then as an error.
  obs::IngestReceived(deps_.accept.log, ctx, params.session_key, params.channel, params.idempotency_key);
  const gateway::ingestion::Config* config = deps_.validate ? &*deps_.validate : nullptr;
  if (Status valid = gateway::ingestion::ValidateParams(params, config); !valid) {
    obs::IngestError(deps_.accept.log, ctx, valid.error(), "validation");
    return Fail(valid.error());
  }
  // The envelope carries the params' session key on, in its metadata.
  return AcceptEnvelope(ctx, gateway::ingestion::BuildEnvelopeFromIngestParams(params));
}

Result<IngestResult> IngestHandler::AcceptEnvelope(const Context& ctx, const channel::Envelope& envelope) {
  return acceptor_.Accept(ctx, envelope);
}

Result<gateway::domain::IngestParams> MapChatSendToIngest(std::string_view params) {
  Result<Params> p = Params::Decode(params);
  if (!p) return Fail(kErrInvalidParams);
  std::string body, session_key, answered_key, agent, workspace, system_prompt, channel, idempotency_key;
  Status read = p->GetAll(Field("body", body), Field("session_key", session_key), Field("agent", agent),
                          Field("workspace", workspace), Field("system_prompt", system_prompt),
                          Field("channel", channel), Field("idempotency_key", idempotency_key),
                          Field("sessionKey", answered_key));
  if (!read) return Fail(kErrInvalidParams);
  // The answer names the conversation "sessionKey"; a client that sends that
  // member back, as it was given, stays in the conversation it named.
  if (session_key.empty()) session_key = std::move(answered_key);
  // Checked after the whole read, so a member of the wrong type is refused as "invalid params"
  // before an empty body is noticed.
  if (body.empty()) return Fail(Error::FromSentinel(kErrInvalidParams, "body is required"));

  gateway::domain::IngestParams ingest;
  ingest.message = std::move(body);
  ingest.channel = channel.empty() ? "web" : std::move(channel);
  ingest.session_key = std::move(session_key);
  ingest.idempotency_key = std::move(idempotency_key);
  // Empty values add no entry, so the metadata holds only what the client named.
  if (!agent.empty()) ingest.metadata["agent"] = std::move(agent);
  if (!workspace.empty()) ingest.metadata["workspace"] = std::move(workspace);
  if (!system_prompt.empty()) ingest.metadata["system_prompt"] = std::move(system_prompt);
  return ingest;
}

}  // namespace ostrel::rpc
