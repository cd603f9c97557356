#pragma once

// The persona and audience methods: the owner's administration of the
// stored personas ("persona.list", ".get", ".add", ".update", ".suspend",
// ".resume", ".revoke"), of the identity links that bind further senders to
// a persona ("persona.link", ".unlink", ".links"), of the audience policies
// that open a chat or a whole channel account to senders without a persona
// ("audience.enable", ".disable", ".get"), the persona audit log
// ("persona.audit") and a preview of how a sender would be classified
// ("persona.resolve", from the stored records only: it never answers
// "owner").
//
// Identities are written the way the channels report their senders, which
// is how the server looks them up when a message arrives. For Telegram:
// channel_type "telegram", account_id the whole channel account id
// ("telegram:main", not only its name), sender_id the user's decimal id
// ("123456789") and chat_id the chat's decimal id (negative for groups,
// "-1001234567890"). An empty chat_id names the account-wide policy.
//
// Every change is written to the persona audit log with the actor
// "owner:cli" and published on the bus (persona.*, identity.* and
// audience.* events), which is what empties the server's resolver cache. An
// audit write that fails is only logged: the change stands and the method
// succeeds. Store failures the caller can act on answer -32000 with a fixed
// text; other failures answer -32603 with a fixed text naming the operation,
// the cause going only to the log. Lists are never null.
//
// The handler keeps no state of its own; the store, the bus and the clock
// must outlive it. Safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/log.h"
#include "server/events/bus.h"
#include "server/persona/persona.h"
#include "server/persona/store.h"
#include "server/rpc/family.h"

namespace ostrel::rpc {

// The actor of every audit entry written by these methods.
inline constexpr std::string_view kPersonaAuditActor = "owner:cli";

class PersonaRPCHandler final : public MethodFamily {
 public:
  struct Options {
    // Decides whether a stored persona has expired (persona.resolve).
    const Clock* clock = &RealClock();
  };

  // `bus` may be null: nothing is published then.
  PersonaRPCHandler(persona::Store& store, events::Bus* bus, log::Logger log)
      : PersonaRPCHandler(store, bus, std::move(log), Options()) {}
  PersonaRPCHandler(persona::Store& store, events::Bus* bus, log::Logger log, Options options)
      : store_(store), bus_(bus), log_(std::move(log)), clock_(*options.clock) {}
  PersonaRPCHandler(const PersonaRPCHandler&) = delete;
  PersonaRPCHandler& operator=(const PersonaRPCHandler&) = delete;

  // MethodFamily: the fifteen persona.* and audience.* names.
  Reply Call(const Context& ctx, std::string_view method, std::string_view params) override;

  Reply List(const Context& ctx, std::string_view params);
  Reply Get(const Context& ctx, std::string_view params);
  Reply Add(const Context& ctx, std::string_view params);
  Reply Update(const Context& ctx, std::string_view params);
  Reply Suspend(const Context& ctx, std::string_view params);
  Reply Resume(const Context& ctx, std::string_view params);
  Reply Revoke(const Context& ctx, std::string_view params);
  Reply Resolve(const Context& ctx, std::string_view params);
  Reply Link(const Context& ctx, std::string_view params);
  Reply Unlink(const Context& ctx, std::string_view params);
  Reply Links(const Context& ctx, std::string_view params);
  Reply Audit(const Context& ctx, std::string_view params);
  Reply AudienceEnable(const Context& ctx, std::string_view params);
  Reply AudienceDisable(const Context& ctx, std::string_view params);
  Reply AudienceGet(const Context& ctx, std::string_view params);

 private:
  // Suspend, resume and revoke: moves the persona to `target`, audits
  // `action` and publishes `event_type`.
  Reply SetStatus(const Context& ctx, std::string_view params, const persona::Status& target,
                  std::string_view action, events::EventType event_type);
  // Appends an audit entry (no persona for an empty `persona_id`); a failure
  // is only logged.
  void LogAudit(const Context& ctx, std::string_view persona_id, std::string_view action,
                const nlohmann::json& details);
  // Publishes a persona event for `persona_id` with the persona's identity.
  void PublishPersonaChanged(const Context& ctx, events::EventType event_type, std::string_view persona_id,
                             const persona::Persona& persona);
  void Publish(const Context& ctx, events::EventType type, events::Payload payload);

  persona::Store& store_;
  events::Bus* const bus_;
  const log::Logger log_;
  const Clock& clock_;
};

// Whether `raw` is a JSON object: leading tabs, line feeds, carriage returns
// and spaces are skipped, the first other byte must be "{" and the whole
// text valid JSON (so arrays, strings, numbers, null, blank text and text
// after the object are refused).
bool IsJSONObject(std::string_view raw);

}  // namespace ostrel::rpc
