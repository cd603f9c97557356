/*
 * Answers the escalation requests: Call picks the method by name, the method decodes its
 * parameters, asks the store for reads or the escalation handler for a decision, and turns the
 * outcome into a reply. Rows pass through Shown on their way out, so a list and a single record
 * look alike. Errors the caller can act on get a message of their own; the rest are logged in full
 * and answered with a fixed text that leaves out the cause.
 */
#include "server/rpc/escalation_methods.h"

#include <optional>
#include <string>
#include <vector>

#include "server/rpc/params.h"

namespace ostrel::rpc {
namespace {

using nlohmann::ordered_json;

// For refusals that name the faulty member. List and Resolve answer parameters that do not decode
// with the shared InvalidParams() instead; Get uses this one for both.
Reply InvalidEscalationParams(std::string message) { return Reply::Failure(kCodeInvalidParams, std::move(message)); }

}  // namespace

// The record with what the handler knows of its notice: a request whose
// notice failed shows why, so the UI can tell the owner was never asked.
ordered_json EscalationRPCHandler::Shown(escalation::Escalation e) const {
  // `e` is the function's own copy, so the note goes into the reply and not into the caller's
  // record.
  if (!e.IsResolved()) e.notify_error = handler_.NoticeFailure(e.id);
  return escalation::ToJson(e);
}

ordered_json EscalationRPCHandler::One(const escalation::Escalation& e) const {
  ordered_json out;
  out["escalation"] = Shown(e);
  return out;
}

Reply EscalationRPCHandler::Call(const Context& ctx, std::string_view method, std::string_view params) {
  if (method == "escalation.list") return List(ctx, params);
  if (method == "escalation.get") return Get(ctx, params);
  if (method == "escalation.resolve") return Resolve(ctx, params);
  return Reply::Failure(kCodeMethodNotFound, "method not found");
}

Reply EscalationRPCHandler::List(const Context& ctx, std::string_view raw) {
  std::string session_id, status;
  // Empty text means no filters, the same as "{}"; it skips decoding, which would refuse it.
  if (!raw.empty()) {
    Result<Params> p = Params::Decode(raw);
    if (!p || !p->GetAll(Field("session_id", session_id), Field("status", status))) return InvalidParams();
  }
  escalation::Store& store = handler_.store();
  Result<std::vector<escalation::Escalation>> listed = [&]() -> Result<std::vector<escalation::Escalation>> {
    // "all" is the one status that is told apart: any other value, "denied" included, lists the
    // pending requests.
    if (session_id.empty()) return status == "all" ? store.ListAll(ctx) : store.ListPending(ctx);
    Result<std::vector<escalation::Escalation>> rows = store.ListBySession(ctx, session_id);
    if (!rows || status == "all") return rows;
    // The store returns the session's requests whatever their status, so the resolved ones are
    // dropped here; the order of the rest is kept.
    std::erase_if(*rows, [](const escalation::Escalation& e) { return e.IsResolved(); });
    return rows;
  }();
  if (!listed) {
    log_.Error("escalation.list failed", {{"error", listed.error()}});
    return Reply::Failure(kCodeInternal, "failed to list escalations");
  }
  // Starts as an array, so that no rows give [] and not null.
  ordered_json items = ordered_json::array();
  for (const escalation::Escalation& e : *listed) items.push_back(Shown(e));
  ordered_json out;
  out["escalations"] = std::move(items);
  return Reply::Success(std::move(out));
}

Reply EscalationRPCHandler::Get(const Context& ctx, std::string_view raw) {
  std::string id;
  Result<Params> p = Params::Decode(raw);
  // Undecodable parameters, an id of the wrong type and an empty id all get this one answer.
  if (!p || !p->Get("id", id) || id.empty()) return InvalidEscalationParams("id is required");
  Result<escalation::Escalation> e = handler_.store().Get(ctx, id);
  if (!e) {
    if (Is(e.error(), escalation::kErrNotFound)) return Reply::Failure(kCodeApplication, "escalation not found");
    log_.Error("escalation.get failed", {{"id", id}, {"error", e.error()}});
    return Reply::Failure(kCodeInternal, "failed to get escalation");
  }
  return Reply::Success(One(*e));
}

Reply EscalationRPCHandler::Resolve(const Context& ctx, std::string_view raw) {
  std::string id, decision, reason;
  Result<Params> p = Params::Decode(raw);
  if (!p || !p->GetAll(Field("id", id), Field("decision", decision), Field("reason", reason))) {
    return InvalidParams();
  }
  if (id.empty()) return InvalidEscalationParams("id is required");
  // The decision must be the exact status word, so "approve" is refused before the handler is
  // asked.
  if (decision != escalation::kStatusApproved && decision != escalation::kStatusDenied) {
    return InvalidEscalationParams("decision must be 'approved' or 'denied'");
  }
  Result<escalation::Escalation> e = handler_.Resolve(ctx, id, decision, "ui", reason);
  if (!e) {
    if (Is(e.error(), escalation::kErrNotFound)) return Reply::Failure(kCodeApplication, "escalation not found");
    // A request that expired, now or before, is refused as expired.
    const escalation::AlreadyResolved* current = e.error().As<escalation::AlreadyResolved>();
    // Expiry shows up in two ways: this decision came after the deadline, or the request was
    // already stored as expired. Tested before the general already-resolved case, which would
    // otherwise hide the second.
    if (Is(e.error(), escalation::kErrExpired) ||
        (current != nullptr && current->current.status == escalation::kStatusExpired)) {
      return Reply::Failure(kCodeApplication, "escalation expired");
    }
    if (Is(e.error(), escalation::kErrAlreadyResolved)) {
      return Reply::Failure(kCodeApplication, "escalation already resolved");
    }
    log_.Error("escalation.resolve failed", {{"id", id}, {"error", e.error()}});
    return Reply::Failure(kCodeInternal, "failed to resolve escalation");
  }
  return Reply::Success(One(*e));
}

}  // namespace ostrel::rpc
