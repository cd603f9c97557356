/*
 * Answers the persona.* and audience.* methods: decodes the params, checks them, calls the persona
 * store and turns its result or error into a reply. Methods that change something write to the
 * store first, then record an audit entry and then publish an event, so neither tells of a change
 * that failed. A failed audit write is logged and does not alter the reply. Store errors the
 * caller can act on get their own message; other errors are logged in detail and answered with a
 * general internal error. Resolve brings the two halves together, falling back from personas to
 * audience policies.
 */
#include "server/rpc/persona_methods.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "lib/runtime/gotext.h"
#include "server/rpc/params.h"

namespace ostrel::rpc {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace ps = ::ostrel::persona;

// Page sizes for when the caller gives no limit or one that is not positive; kListMax bounds both
// lists.
constexpr int kPersonaListDefault = 100;
constexpr int kAuditListDefault = 50;
constexpr int kListMax = 500;

// The answer {} of methods that have nothing to report beyond success.
Reply Empty() { return Reply::Success(ordered_json::object()); }

// A limit of 0 or less takes the default; more than kListMax is capped.
int Limit(int64_t given, int fallback) {
  if (given <= 0) return fallback;
  // The comparison is made in 64 bits, so the cast only sees values from 1 to 500; a limit of
  // 10000 gives 500.
  return given > kListMax ? kListMax : static_cast<int>(given);
}

// Reads a member kept as raw JSON text; absent and null leave `out` unset.
// Any JSON value is accepted here; whether it is an object is the caller's
// check.
void GetRaw(const Params& p, std::string_view key, std::optional<std::string>& out) {
  const json* v = p.Find(key);
  // dump() writes the parsed value anew, so the text is compact JSON and not the caller's own
  // spacing. A string member keeps its quotes in it, so IsJSONObject refuses it later even when
  // the string's content looks like an object.
  if (v != nullptr && !v->is_null()) out = v->dump();
}

// Reads an optional boolean; false when the member has another type.
bool GetOptionalBool(const Params& p, std::string_view key, std::optional<bool>& out) {
  // Leaves three outcomes apart: unset, true and false. Add needs this to choose a default by
  // tier, and Update to leave the stored value alone.
  const json* v = p.Find(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

// The id of the methods whose params are only an id: params that are
// absent or do not decode count as a missing id.
std::string IDParam(std::string_view raw) {
  Result<Params> p = Params::Decode(raw);
  std::string id;
  // A member of the wrong type ends up here too: {"id":5} gives an empty id, which callers answer
  // with "id is required".
  if (!p || !p->Get("id", id)) return {};
  return id;
}

template <typename T>
ordered_json ListJson(const std::vector<T>& items) {
  // Starting from an array makes an empty list encode as [] and not as null.
  ordered_json out = ordered_json::array();
  for (const T& item : items) out.push_back(ps::ToJson(item));
  return out;
}

// The tiers a persona can be created with or filtered by. kTierUnknown, which Resolve may answer,
// is not among them.
bool IsStorableTier(std::string_view tier) { return tier == ps::kTierOperator || tier == ps::kTierAudience; }

// The action a persona event names: its type after "persona.".
std::string ActionOf(events::EventType type) {
  const std::string_view text = type.value();
  const size_t dot = text.find('.');
  // Cuts after the first dot, so "persona.created" gives "created"; a type without a dot is
  // returned whole.
  return std::string(dot == std::string_view::npos ? text : text.substr(dot + 1));
}

// The three values that name one chat (or, with an empty chat, one account).
struct AudienceContext {
  std::string channel_type, account_id, chat_id;
};

// Decodes {channel_type, account_id, chat_id}; false when the params do not
// decode.
bool DecodeAudienceContext(const Params& p, AudienceContext& c) {
  // Checks types only. Absent members stay empty, and the callers decide which of them are
  // required; none of them requires chat_id.
  return static_cast<bool>(p.GetAll(Field("channel_type", c.channel_type), Field("account_id", c.account_id),
                                    Field("chat_id", c.chat_id)));
}

// The audit details of a policy change. An empty chat_id is written out as well, which marks the
// change as one for the whole account.
json AudienceDetails(const AudienceContext& c) {
  return json{{"channel_type", c.channel_type}, {"account_id", c.account_id}, {"chat_id", c.chat_id}};
}

}  // namespace

// True for text that is one complete JSON object. A valid document whose first character is a
// brace can only be an object, so a syntax check is enough and no value has to be built. For
// example {"a":1} passes, [1] fails on its first character and {"a": fails the syntax check.
bool IsJSONObject(std::string_view raw) {
  const size_t first = raw.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || raw[first] != '{') return false;
  return json::accept(raw);
}

// Names are compared exactly, and a new method is reachable only once it has a branch here.
Reply PersonaRPCHandler::Call(const Context& ctx, std::string_view method, std::string_view params) {
  if (method == "persona.list") return List(ctx, params);
  if (method == "persona.get") return Get(ctx, params);
  if (method == "persona.add") return Add(ctx, params);
  if (method == "persona.update") return Update(ctx, params);
  if (method == "persona.suspend") return Suspend(ctx, params);
  if (method == "persona.resume") return Resume(ctx, params);
  if (method == "persona.revoke") return Revoke(ctx, params);
  if (method == "persona.resolve") return Resolve(ctx, params);
  if (method == "persona.link") return Link(ctx, params);
  if (method == "persona.unlink") return Unlink(ctx, params);
  if (method == "persona.links") return Links(ctx, params);
  if (method == "persona.audit") return Audit(ctx, params);
  if (method == "audience.enable") return AudienceEnable(ctx, params);
  if (method == "audience.disable") return AudienceDisable(ctx, params);
  if (method == "audience.get") return AudienceGet(ctx, params);
  return Reply::Failure(kCodeMethodNotFound, "method not found");
}

Reply PersonaRPCHandler::List(const Context& ctx, std::string_view raw) {
  std::string tier, channel_type, status;
  int64_t limit = 0, offset = 0;
  // No params at all means no filters. Decode would fail for the empty text, so it is skipped;
  // params that are present still have to decode.
  if (!raw.empty()) {
    Result<Params> p = Params::Decode(raw);
    if (!p || !p->GetAll(Field("tier", tier), Field("channel_type", channel_type), Field("status", status),
                         Field("limit", limit), Field("offset", offset))) {
      return InvalidParams();
    }
  }
  ps::PersonaFilter filter;
  filter.channel_type = channel_type;
  filter.limit = Limit(limit, kPersonaListDefault);
  // A negative offset becomes 0 and one above int's range becomes the largest int, so the cast
  // cannot wrap.
  filter.offset = static_cast<int>(std::clamp<int64_t>(offset, 0, std::numeric_limits<int>::max()));
  // An empty tier or status leaves that filter unset; other text is checked before it reaches the
  // store.
  if (!tier.empty()) {
    if (!IsStorableTier(tier)) return InvalidParams("tier must be 'operator' or 'audience'");
    filter.tier = ps::Tier(tier);
  }
  if (!status.empty()) {
    if (!ps::Status(status).IsValid()) return InvalidParams("invalid status");
    filter.status = ps::Status(status);
  }
  Result<std::vector<ps::Persona>> personas = store_.ListPersonas(ctx, filter);
  if (!personas) {
    // The cause goes to the log, while the caller gets a fixed text without the store's details.
    log_.Error("persona.list failed", {{"error", personas.error()}});
    return InternalError("failed to list personas");
  }
  ordered_json out;
  out["personas"] = ListJson(*personas);
  return Reply::Success(std::move(out));
}

Reply PersonaRPCHandler::Get(const Context& ctx, std::string_view raw) {
  const std::string id = IDParam(raw);
  if (id.empty()) return InvalidParams("id is required");
  Result<ps::Persona> found = store_.GetPersona(ctx, id);
  if (!found) {
    // An unknown id is an ordinary outcome for the caller, so it is answered without a log entry.
    if (Is(found.error(), ps::kErrNotFound)) return ApplicationError("persona not found");
    log_.Error("persona.get failed", {{"id", id}, {"error", found.error()}});
    return InternalError("failed to get persona");
  }
  ordered_json out;
  out["persona"] = ps::ToJson(*found);
  return Reply::Success(std::move(out));
}

// Creates an active persona. Type errors are answered first, then missing members one at a time,
// so the caller sees the first problem only. Nothing is stored until the checks have passed.
Reply PersonaRPCHandler::Add(const Context& ctx, std::string_view raw) {
  Result<Params> p = Params::Decode(raw);
  if (!p) return InvalidParams();
  std::string tier, display_name, channel_type, account_id, sender_id, identity_link, expires_text;
  std::optional<std::string> tool_overrides, runner_policy;
  std::optional<bool> persist_memory;
  // expires_at is read as text here, so a number or an object already fails as invalid params
  // before any attempt to parse a time.
  if (!p->GetAll(Field("tier", tier), Field("display_name", display_name), Field("channel_type", channel_type),
                 Field("account_id", account_id), Field("sender_id", sender_id),
                 Field("identity_link", identity_link), Field("expires_at", expires_text)) ||
      !GetOptionalBool(*p, "persist_memory", persist_memory)) {
    return InvalidParams();
  }
  GetRaw(*p, "tool_overrides", tool_overrides);
  GetRaw(*p, "runner_policy", runner_policy);
  // A timestamp member: text that is no RFC 3339 time does not decode.
  std::optional<ps::TimePoint> expires_at;
  // Asks whether the member is present, not whether the text is empty, so an empty string goes to
  // the parser and does not pass for "no expiry".
  if (p->Find("expires_at") != nullptr && !p->Find("expires_at")->is_null()) {
    Result<ps::TimePoint> t = ParseRFC3339(expires_text);
    if (!t) return InvalidParams();
    expires_at = *t;
  }

  if (!IsStorableTier(tier)) return InvalidParams("tier must be 'operator' or 'audience'");
  if (display_name.empty()) return InvalidParams("display_name is required");
  if (channel_type.empty()) return InvalidParams("channel_type is required");
  if (account_id.empty()) return InvalidParams("account_id is required");
  // A persona of the audience tier may be created without a sender; an operator has to be tied to
  // one.
  if (tier == ps::kTierOperator && sender_id.empty()) return InvalidParams("sender_id is required for operators");

  ps::Persona persona;
  persona.tier = tier;
  persona.display_name = display_name;
  persona.channel_type = channel_type;
  persona.account_id = account_id;
  persona.sender_id = sender_id;
  persona.identity_link = identity_link;
  // Status and creator are set by the handler and cannot be chosen through the params.
  persona.status = ps::kStatusActive;
  persona.created_by = std::string(kPersonaAuditActor);
  // Left out, these two keep whatever a new Persona starts with.
  if (tool_overrides) {
    if (!IsJSONObject(*tool_overrides)) return InvalidParams("tool_overrides must be a JSON object");
    persona.tool_overrides = *tool_overrides;
  }
  if (runner_policy) {
    if (!IsJSONObject(*runner_policy)) return InvalidParams("runner_policy must be a JSON object");
    persona.runner_policy = *runner_policy;
  }
  // Left out, the flag is true for operators and false for the audience tier. A given value wins,
  // so an operator can be created with false.
  persona.persist_memory = persist_memory.value_or(tier == ps::kTierOperator);
  persona.expires_at = expires_at;

  Result<std::string> id = store_.CreatePersona(ctx, persona);
  if (!id) {
    // Uniqueness is judged by the store while it inserts. There is no lookup beforehand, which
    // another call could overtake.
    if (Is(id.error(), ps::kErrDuplicateBinding)) return ApplicationError("a persona with this identity already exists");
    if (Is(id.error(), ps::kErrInvalidTier)) return InvalidParams("invalid tier");
    log_.Error("persona.add failed", {{"error", id.error()}});
    return InternalError("failed to create persona");
  }
  // Records who was added. The overrides and the runner policy are not copied into the entry.
  LogAudit(ctx, *id, "created",
           json{{"tier", tier},
                {"display_name", display_name},
                {"channel_type", channel_type},
                {"account_id", account_id},
                {"sender_id", sender_id}});
  PublishPersonaChanged(ctx, events::kPersonaCreated, *id, persona);
  ordered_json out;
  out["id"] = *id;
  return Reply::Success(std::move(out));
}

// Changes only the members that are given. Optionals carry that distinction from the params to the
// store: an unset one means "leave as it is".
Reply PersonaRPCHandler::Update(const Context& ctx, std::string_view raw) {
  Result<Params> p = Params::Decode(raw);
  if (!p) return InvalidParams();
  std::string id;
  std::optional<std::string> display_name, expires_text, tool_overrides, runner_policy;
  std::optional<bool> persist_memory;
  if (!p->GetAll(Field("id", id), Field("display_name", display_name), Field("expires_at", expires_text)) ||
      !GetOptionalBool(*p, "persist_memory", persist_memory)) {
    return InvalidParams();
  }
  GetRaw(*p, "tool_overrides", tool_overrides);
  GetRaw(*p, "runner_policy", runner_policy);
  if (display_name && display_name->empty()) display_name.reset();  // an empty text is no new name

  if (id.empty()) return InvalidParams("id is required");
  // Has to follow the reset of an empty display_name: an id with just "display_name":"" has
  // nothing left to change and is refused here, without a store call.
  if (!display_name && !tool_overrides && !runner_policy && !persist_memory && !expires_text) {
    return InvalidParams("nothing to update");
  }
  if (tool_overrides && !IsJSONObject(*tool_overrides)) return InvalidParams("tool_overrides must be a JSON object");
  if (runner_policy && !IsJSONObject(*runner_policy)) return InvalidParams("runner_policy must be a JSON object");

  ps::PersonaUpdate update;
  update.display_name = display_name;
  update.tool_overrides = tool_overrides;
  update.runner_policy = runner_policy;
  update.persist_memory = persist_memory;
  // Two levels of optional are in play: the outer one says whether the expiry changes at all, the
  // inner one holds the new time. With no text the outer one stays unset and the expiry is kept;
  // an empty text sets it with nothing inside, which removes the expiry.
  if (expires_text) {
    if (expires_text->empty() || *expires_text == "null") {
      update.expires_at = std::optional<ps::TimePoint>();  // cleared
    } else {
      Result<ps::TimePoint> t = ParseRFC3339(*expires_text);
      if (!t) return InvalidParams("expires_at must be RFC3339 format or null");
      update.expires_at = std::optional<ps::TimePoint>(*t);
    }
  }
  if (Status st = store_.UpdatePersona(ctx, id, update); !st) {
    if (Is(st.error(), ps::kErrNotFound)) return ApplicationError("persona not found");
    log_.Error("persona.update failed", {{"id", id}, {"error", st.error()}});
    return InternalError("failed to update persona");
  }
  // Read back for the event; the change stands whether or not this works.
  Result<ps::Persona> updated = store_.GetPersona(ctx, id);

  // Only given members are listed. Overrides and policy appear just as "updated", so their content
  // does not enter the audit log.
  json details = json::object();
  if (display_name) details["display_name"] = *display_name;
  if (persist_memory) details["persist_memory"] = *persist_memory;
  if (tool_overrides) details["tool_overrides"] = "updated";
  if (runner_policy) details["runner_policy"] = "updated";
  if (expires_text) details["expires_at"] = *expires_text;
  LogAudit(ctx, id, "updated", details);
  // The event needs the tier and identity of the stored persona, so it is left out when the read
  // back failed. The audit entry is written in both cases.
  if (updated) PublishPersonaChanged(ctx, events::kPersonaUpdated, id, *updated);
  return Empty();
}

// Suspend, Resume and Revoke differ only in the target status, the audit action and the event.
// Which changes are allowed is decided in the store.
Reply PersonaRPCHandler::Suspend(const Context& ctx, std::string_view params) {
  return SetStatus(ctx, params, ps::kStatusSuspended, "suspended", events::kPersonaSuspended);
}
Reply PersonaRPCHandler::Resume(const Context& ctx, std::string_view params) {
  return SetStatus(ctx, params, ps::kStatusActive, "resumed", events::kPersonaResumed);
}
Reply PersonaRPCHandler::Revoke(const Context& ctx, std::string_view params) {
  return SetStatus(ctx, params, ps::kStatusRevoked, "revoked", events::kPersonaRevoked);
}

// Common path of the three status methods. The persona is read first because its old status is
// needed for the audit entry and for the error text, and its identity for the event.
Reply PersonaRPCHandler::SetStatus(const Context& ctx, std::string_view raw, const ps::Status& target,
                                   std::string_view action, events::EventType event_type) {
  const std::string id = IDParam(raw);
  if (id.empty()) return InvalidParams("id is required");
  Result<ps::Persona> current = store_.GetPersona(ctx, id);
  if (!current) {
    if (Is(current.error(), ps::kErrNotFound)) return ApplicationError("persona not found");
    log_.Error("persona status change: get failed", {{"id", id}, {"error", current.error()}});
    return InternalError("failed to get persona");
  }
  // The store compares against the status it finds, so a change made since
  // the read above fails here and is reported against what was read.
  if (Status st = store_.SetPersonaStatus(ctx, id, target); !st) {
    if (Is(st.error(), ps::kErrNotFound)) return ApplicationError("persona not found");
    if (Is(st.error(), ps::kErrInvalidTransition)) {
      return ApplicationError("invalid status transition from " + current->status.String() + " to " + target.String());
    }
    log_.Error("persona status change failed", {{"id", id}, {"target", target.String()}, {"error", st.error()}});
    return InternalError("failed to change persona status");
  }
  // "from" is the status seen by the read at the start of this method.
  LogAudit(ctx, id, action, json{{"from", current->status.String()}, {"to", target.String()}});
  // `current` still holds the old status, but the payload has no status member; the action in the
  // event tells what happened.
  PublishPersonaChanged(ctx, event_type, id, *current);
  return Empty();
}

// Tells how a message's sender would be treated. The first match wins in this order: the sender's
// own persona, a persona linked to the sender, the chat's audience policy, the account's audience
// policy, and last the unknown tier. Nothing is written, audited or published.
Reply PersonaRPCHandler::Resolve(const Context& ctx, std::string_view raw) {
  Result<Params> p = Params::Decode(raw);
  std::string channel_type, account_id, sender_id, chat_id;
  if (!p || !p->GetAll(Field("channel_type", channel_type), Field("account_id", account_id),
                       Field("sender_id", sender_id), Field("chat_id", chat_id))) {
    return InvalidParams();
  }
  if (channel_type.empty() || account_id.empty()) return InvalidParams("channel_type and account_id are required");

  // Read once, so both personas are judged against the same instant.
  const ps::TimePoint now = clock_.Now();
  // The reply repeats the tier and id beside the full persona, so callers can read them without
  // opening it.
  auto persona_answer = [](const ps::Persona& found) {
    ordered_json out;
    out["tier"] = found.tier.String();
    out["persona_id"] = found.id;
    out["persona"] = ps::ToJson(found);
    return Reply::Success(std::move(out));
  };
  auto audience_answer = [](const ps::AudiencePolicy& policy) {
    ordered_json out;
    out["tier"] = std::string(ps::kTierAudience);
    out["audience_policy"] = ps::ToJson(policy);
    return Reply::Success(std::move(out));
  };

  // Without a sender there is no persona to look for, and the search starts with the audience
  // policies.
  if (!sender_id.empty()) {
    Result<ps::Persona> own = store_.GetPersonaBySender(ctx, channel_type, account_id, sender_id);
    // A persona that is found but not usable now does not end the search; it goes on with the link
    // and then the policies.
    if (own && own->IsUsable(now)) return persona_answer(*own);
    // Only "not found" lets the search continue. With any other error it is unknown whether the
    // sender has a persona, so answering a later tier could be wrong.
    if (!own && !Is(own.error(), ps::kErrNotFound)) {
      log_.Error("persona.resolve: sender lookup failed", {{"error", own.error()}});
      return InternalError("failed to look up sender");
    }
    // Reached also when the sender has a persona that is not usable. The link lookup has its own
    // not-found error, different from the one above.
    Result<ps::Persona> linked = store_.GetLinkedPersona(ctx, channel_type, account_id, sender_id);
    if (linked && linked->IsUsable(now)) return persona_answer(*linked);
    if (!linked && !Is(linked.error(), ps::kErrIdentityLinkNotFound)) {
      log_.Error("persona.resolve: identity link lookup failed", {{"error", linked.error()}});
      return InternalError("failed to look up identity link");
    }
  }
  if (!chat_id.empty()) {
    Result<ps::AudiencePolicy> chat = store_.GetAudiencePolicy(ctx, channel_type, account_id, chat_id);
    // A chat policy that exists but is not enabled is passed over in favor of the account's
    // policy.
    if (chat && chat->enabled) return audience_answer(*chat);
    if (!chat && !Is(chat.error(), ps::kErrAudiencePolicyNotFound)) {
      log_.Error("persona.resolve: chat audience policy lookup failed", {{"error", chat.error()}});
      return InternalError("failed to look up audience policy");
    }
  }
  // The empty chat id names the policy of the whole account. This lookup runs even when no chat_id
  // was given.
  Result<ps::AudiencePolicy> account = store_.GetAudiencePolicy(ctx, channel_type, account_id, "");
  if (account && account->enabled) return audience_answer(*account);
  if (!account && !Is(account.error(), ps::kErrAudiencePolicyNotFound)) {
    log_.Error("persona.resolve: audience policy lookup failed", {{"error", account.error()}});
    return InternalError("failed to look up audience policy");
  }
  // No match is a successful answer with the tier alone; there is no persona or policy member.
  ordered_json out;
  out["tier"] = std::string(ps::kTierUnknown);
  return Reply::Success(std::move(out));
}

// Ties a further sender identity to an existing persona, so that Resolve finds that persona for
// it. The params are read straight into the link record, and its four members are all required.
Reply PersonaRPCHandler::Link(const Context& ctx, std::string_view raw) {
  Result<Params> p = Params::Decode(raw);
  ps::IdentityLink link;
  if (!p || !p->GetAll(Field("persona_id", link.persona_id), Field("channel_type", link.channel_type),
                       Field("account_id", link.account_id), Field("sender_id", link.sender_id))) {
    return InvalidParams();
  }
  if (link.persona_id.empty()) return InvalidParams("persona_id is required");
  if (link.channel_type.empty()) return InvalidParams("channel_type is required");
  if (link.account_id.empty()) return InvalidParams("account_id is required");
  if (link.sender_id.empty()) return InvalidParams("sender_id is required");

  // The persona is loaded for its status and primary identity, which the two checks below compare.
  Result<ps::Persona> target = store_.GetPersona(ctx, link.persona_id);
  if (!target) {
    if (Is(target.error(), ps::kErrNotFound)) return ApplicationError("persona not found");
    log_.Error("persona.link: get persona failed", {{"id", link.persona_id}, {"error", target.error()}});
    return InternalError("failed to get persona");
  }
  if (target->status == ps::kStatusRevoked) return ApplicationError("cannot link to a revoked persona");
  // All three parts have to match to be refused. The same sender_id under another account or
  // channel type is a different identity and can be linked.
  if (target->channel_type == link.channel_type && target->account_id == link.account_id &&
      target->sender_id == link.sender_id) {
    return ApplicationError("cannot link to the persona's own primary identity");
  }
  if (Status st = store_.CreateIdentityLink(ctx, link); !st) {
    if (Is(st.error(), ps::kErrDuplicateIdentityLink)) return ApplicationError("an identity link for this sender already exists");
    // The persona can disappear between the read above and this insert, so "not found" is handled
    // a second time.
    if (Is(st.error(), ps::kErrNotFound)) return ApplicationError("persona not found");
    log_.Error("persona.link failed", {{"error", st.error()}});
    return InternalError("failed to create identity link");
  }
  // link.id is filled in by CreateIdentityLink, so the audit entry and the reply have to come
  // after it.
  LogAudit(ctx, link.persona_id, "linked",
           json{{"channel_type", link.channel_type},
                {"account_id", link.account_id},
                {"sender_id", link.sender_id},
                {"link_id", link.id}});
  Publish(ctx, events::kIdentityLinked,
          events::IdentityLinkChangedPayload{.persona_id = link.persona_id,
                                             .channel_type = link.channel_type,
                                             .account_id = link.account_id,
                                             .sender_id = link.sender_id,
                                             .action = "linked"});
  ordered_json out;
  out["id"] = link.id;
  return Reply::Success(std::move(out));
}

// Removes a link named either by its id or by the sender's three values. If an id is given it
// decides alone, and the other members are ignored.
Reply PersonaRPCHandler::Unlink(const Context& ctx, std::string_view raw) {
  Result<Params> p = Params::Decode(raw);
  std::string id, channel_type, account_id, sender_id;
  if (!p || !p->GetAll(Field("id", id), Field("channel_type", channel_type), Field("account_id", account_id),
                       Field("sender_id", sender_id))) {
    return InvalidParams();
  }
  // An empty link as the starting value, so that both branches can assign their result to the same
  // variable.
  Result<ps::IdentityLink> deleted = ps::IdentityLink{};
  std::string link_id;
  if (!id.empty()) {
    // The store hands back the link it deleted. That is the only source here for the persona_id,
    // which the request does not contain.
    deleted = store_.DeleteIdentityLink(ctx, id);
    if (!deleted) {
      if (Is(deleted.error(), ps::kErrIdentityLinkNotFound)) return ApplicationError("identity link not found");
      log_.Error("persona.unlink failed", {{"id", id}, {"error", deleted.error()}});
      return InternalError("failed to delete identity link");
    }
    link_id = id;
  } else if (!channel_type.empty() && !account_id.empty() && !sender_id.empty()) {
    deleted = store_.DeleteIdentityLinkBySender(ctx, channel_type, account_id, sender_id);
    if (!deleted) {
      if (Is(deleted.error(), ps::kErrIdentityLinkNotFound)) return ApplicationError("no identity link found for this sender");
      log_.Error("persona.unlink failed", {{"error", deleted.error()}});
      return InternalError("failed to delete identity link");
    }
    link_id = deleted->id;
  } else {
    return InvalidParams("either id or (channel_type, account_id, sender_id) is required");
  }
  // Takes the identity from the deleted link and not from the params, which may have held nothing
  // but an id.
  LogAudit(ctx, deleted->persona_id, "unlinked",
           json{{"link_id", link_id},
                {"channel_type", deleted->channel_type},
                {"account_id", deleted->account_id},
                {"sender_id", deleted->sender_id}});
  Publish(ctx, events::kIdentityUnlinked,
          events::IdentityLinkChangedPayload{.persona_id = deleted->persona_id,
                                             .channel_type = deleted->channel_type,
                                             .account_id = deleted->account_id,
                                             .sender_id = deleted->sender_id,
                                             .action = "unlinked"});
  return Empty();
}

Reply PersonaRPCHandler::Links(const Context& ctx, std::string_view raw) {
  const std::string id = IDParam(raw);
  if (id.empty()) return InvalidParams("id is required");
  // Looks the persona up first, so an unknown id is answered as an error and not with an empty
  // list.
  if (Result<ps::Persona> found = store_.GetPersona(ctx, id); !found) {
    if (Is(found.error(), ps::kErrNotFound)) return ApplicationError("persona not found");
    log_.Error("persona.links failed", {{"id", id}, {"error", found.error()}});
    return InternalError("failed to get persona");
  }
  Result<std::vector<ps::IdentityLink>> links = store_.ListIdentityLinks(ctx, id);
  if (!links) {
    log_.Error("persona.links: list failed", {{"id", id}, {"error", links.error()}});
    return InternalError("failed to list identity links");
  }
  ordered_json out;
  out["links"] = ListJson(*links);
  return Reply::Success(std::move(out));
}

Reply PersonaRPCHandler::Audit(const Context& ctx, std::string_view raw) {
  std::string persona_id, since;
  int64_t limit = 0;
  // As in List, absent params mean the defaults: no filter and 50 entries.
  if (!raw.empty()) {
    Result<Params> p = Params::Decode(raw);
    if (!p || !p->GetAll(Field("persona_id", persona_id), Field("since", since), Field("limit", limit))) {
      return InvalidParams();
    }
  }
  ps::AuditFilter filter;
  filter.persona_id = persona_id;
  filter.limit = Limit(limit, kAuditListDefault);
  if (!since.empty()) {
    Result<ps::TimePoint> t = ParseRFC3339(since);
    if (!t) return InvalidParams("since must be RFC3339 format");
    // Without "since" the lower bound stays unset.
    filter.after = *t;
  }
  Result<std::vector<ps::AuditEntry>> entries = store_.ListAudit(ctx, filter);
  if (!entries) {
    log_.Error("persona.audit failed", {{"error", entries.error()}});
    return InternalError("failed to query audit log");
  }
  ordered_json out;
  out["entries"] = ListJson(*entries);
  return Reply::Success(std::move(out));
}

// Creates or replaces the audience policy of one chat, or of the whole account when chat_id is
// empty. Unlike the other identifiers, chat_id is therefore not checked for being empty.
Reply PersonaRPCHandler::AudienceEnable(const Context& ctx, std::string_view raw) {
  Result<Params> p = Params::Decode(raw);
  if (!p) return InvalidParams();
  AudienceContext c;
  std::string memory_access;
  std::optional<std::string> tool_overrides, rate_limit;
  std::optional<bool> persist_memory;
  if (!DecodeAudienceContext(*p, c) || !p->Get("memory_access", memory_access) ||
      !GetOptionalBool(*p, "persist_memory", persist_memory)) {
    return InvalidParams();
  }
  GetRaw(*p, "tool_overrides", tool_overrides);
  GetRaw(*p, "rate_limit", rate_limit);

  if (c.channel_type.empty()) return InvalidParams("channel_type is required");
  if (c.account_id.empty()) return InvalidParams("account_id is required");
  // The default is filled in before the validity check, so an absent member is not refused as an
  // unknown value.
  if (memory_access.empty()) memory_access = std::string(ps::kMemoryNone);
  if (!ps::MemoryAccess(memory_access).IsValid()) return InvalidParams("memory_access must be 'none' or 'read_only'");
  // Refused separately, so an audience cannot be given write access even if IsValid accepts the
  // value.
  if (memory_access == ps::kMemoryReadWrite) return InvalidParams("audience cannot have read_write memory access");
  if (tool_overrides && !IsJSONObject(*tool_overrides)) return InvalidParams("tool_overrides must be a JSON object");
  if (rate_limit && !IsJSONObject(*rate_limit)) return InvalidParams("rate_limit must be a JSON object");

  ps::AudiencePolicy policy;
  policy.channel_type = c.channel_type;
  policy.account_id = c.account_id;
  policy.chat_id = c.chat_id;
  policy.enabled = true;
  policy.memory_access = memory_access;
  // Absent texts stay empty: the store writes its defaults, so enabling a
  // context again without them resets them.
  policy.tool_overrides = tool_overrides.value_or("");
  // Like the overrides above, a rate limit that is left out is sent as empty text.
  policy.rate_limit = rate_limit.value_or("");
  // These two cannot be set through this method. Enabling a context writes them as empty objects,
  // whatever was stored there before.
  policy.runner_policy = std::string(ps::kEmptyJsonObject);
  policy.response_config = std::string(ps::kEmptyJsonObject);
  // Memory is not persisted unless the caller asks for it.
  policy.persist_memory = persist_memory.value_or(false);
  if (Status st = store_.SetAudiencePolicy(ctx, policy); !st) {
    log_.Error("audience.enable failed", {{"error", st.error()}});
    return InternalError("failed to enable audience");
  }
  // An audience change belongs to no persona, so the persona id is empty and the context is found
  // in the details.
  LogAudit(ctx, "", "audience_enabled", AudienceDetails(c));
  Publish(ctx, events::kAudienceEnabled,
          events::AudiencePolicyChangedPayload{.policy_id = policy.id,
                                               .channel_type = c.channel_type,
                                               .account_id = c.account_id,
                                               .chat_id = c.chat_id,
                                               .enabled = true});
  ordered_json out;
  // policy.id is filled in by SetAudiencePolicy, as it is not set anywhere in this method.
  out["id"] = policy.id;
  return Reply::Success(std::move(out));
}

// Deletes the policy instead of storing it with enabled off, so disabling the same context twice
// answers "no audience policy found" the second time. After a chat's policy is gone, Resolve may
// still find the account's.
Reply PersonaRPCHandler::AudienceDisable(const Context& ctx, std::string_view raw) {
  Result<Params> p = Params::Decode(raw);
  AudienceContext c;
  if (!p || !DecodeAudienceContext(*p, c)) return InvalidParams();
  if (c.channel_type.empty()) return InvalidParams("channel_type is required");
  if (c.account_id.empty()) return InvalidParams("account_id is required");
  if (Status st = store_.DeleteAudiencePolicy(ctx, c.channel_type, c.account_id, c.chat_id); !st) {
    if (Is(st.error(), ps::kErrAudiencePolicyNotFound)) return ApplicationError("no audience policy found for this context");
    log_.Error("audience.disable failed", {{"error", st.error()}});
    return InternalError("failed to disable audience");
  }
  LogAudit(ctx, "", "audience_disabled", AudienceDetails(c));
  // The event has no policy_id, because the store reports only whether the deletion worked;
  // receivers identify the policy by its context.
  Publish(ctx, events::kAudienceDisabled,
          events::AudiencePolicyChangedPayload{
              .channel_type = c.channel_type, .account_id = c.account_id, .chat_id = c.chat_id, .enabled = false});
  return Empty();
}

// Returns the policy stored for exactly this context. Unlike Resolve it does not fall back from a
// chat to its account, and it returns a policy whether or not it is enabled.
Reply PersonaRPCHandler::AudienceGet(const Context& ctx, std::string_view raw) {
  Result<Params> p = Params::Decode(raw);
  AudienceContext c;
  if (!p || !DecodeAudienceContext(*p, c)) return InvalidParams();
  if (c.channel_type.empty() || c.account_id.empty()) return InvalidParams("channel_type and account_id are required");
  Result<ps::AudiencePolicy> policy = store_.GetAudiencePolicy(ctx, c.channel_type, c.account_id, c.chat_id);
  if (!policy) {
    if (Is(policy.error(), ps::kErrAudiencePolicyNotFound)) return ApplicationError("no audience policy found for this context");
    log_.Error("audience.get failed", {{"error", policy.error()}});
    return InternalError("failed to get audience policy");
  }
  ordered_json out;
  out["policy"] = ps::ToJson(*policy);
  return Reply::Success(std::move(out));
}

// Writes one audit entry under the handler's fixed actor. It is called once the change is already
// stored, so a failure here is logged and not passed on: an error reply would suggest that the
// change did not happen.
void PersonaRPCHandler::LogAudit(const Context& ctx, std::string_view persona_id, std::string_view action,
                                 const json& details) {
  ps::AuditEntry entry;
  entry.persona_id = std::string(persona_id);
  entry.action = std::string(action);
  entry.actor = std::string(kPersonaAuditActor);
  // Stored as JSON text, so callers can put different members into it for different actions.
  entry.details = details.dump();
  if (Status st = store_.LogAudit(ctx, entry); !st) {
    log_.Error("failed to log persona audit", {{"action", std::string(action)}, {"error", st.error()}});
  }
}

// Builds the payload shared by the persona events. The action is derived from the event type, so
// the two cannot disagree, and the id is passed separately so that callers can give the one they
// used or got from the store.
void PersonaRPCHandler::PublishPersonaChanged(const Context& ctx, events::EventType event_type,
                                              std::string_view persona_id, const ps::Persona& persona) {
  Publish(ctx, event_type,
          events::PersonaChangedPayload{.persona_id = std::string(persona_id),
                                        .tier = persona.tier.String(),
                                        .sender_id = persona.sender_id,
                                        .channel_type = persona.channel_type,
                                        .account_id = persona.account_id,
                                        .action = ActionOf(event_type)});
}

void PersonaRPCHandler::Publish(const Context& ctx, events::EventType type, events::Payload payload) {
  // The bus is optional. Without one, events are dropped silently and the methods work as before.
  if (bus_ == nullptr) return;
  events::Event event;
  event.type = type;
  event.payload = std::move(payload);
  bus_->Publish(ctx, std::move(event));
}

}  // namespace ostrel::rpc
