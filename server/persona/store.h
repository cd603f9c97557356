#pragma once

// The persona store: where personas, identity links, audience policies and the
// persona audit log are kept. The resolver reads it on every message it does
// not find in its cache; the persona administration of the API writes it.
// Implementations: InMemoryStore (memory_store.h) and the PostgreSQL store
// (server/persona/pgstore). Implementations are safe from any thread.
//
// Known conditions are the sentinels below, returned bare (or as the error
// itself) so callers test them with Is(); every other failure is an error
// naming the operation.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/persona/persona.h"

namespace ostrel::persona {

inline constexpr Sentinel kErrNotFound{"persona: not found"};
inline constexpr Sentinel kErrInvalidTier{"persona: invalid tier"};
inline constexpr Sentinel kErrInvalidStatus{"persona: invalid status"};
inline constexpr Sentinel kErrInvalidTransition{"persona: invalid status transition"};
inline constexpr Sentinel kErrDuplicateBinding{"persona: duplicate identity binding"};
inline constexpr Sentinel kErrIdentityLinkNotFound{"persona: identity link not found"};
inline constexpr Sentinel kErrDuplicateIdentityLink{"persona: duplicate identity link"};
inline constexpr Sentinel kErrAudiencePolicyNotFound{"persona: audience policy not found"};

// Defaults written into records (and the caller's record) before they are
// stored.
inline constexpr std::string_view kDefaultCreatedBy = "owner";
inline constexpr std::string_view kEmptyJsonObject = "{}";
inline constexpr std::string_view kDefaultRateLimit =
    R"({"requests_per_minute": 10, "requests_per_hour": 60})";

class Store {
 public:
  virtual ~Store() = default;

  // Releases what the store holds. Never fails.
  virtual ostrel::Status Close() = 0;

  // Binds a further channel identity to a persona; fills the link's id and
  // created_at. kErrNotFound when the persona does not exist,
  // kErrDuplicateIdentityLink when that identity is linked already.
  [[nodiscard]] virtual ostrel::Status CreateIdentityLink(const ostrel::Context& ctx,
                                                          IdentityLink& link) = 0;

  // Stores a new persona and returns its id. An empty status becomes
  // "active", an empty created_by "owner", empty tool overrides and runner
  // policy "{}"; these defaults and the id, created_at and updated_at are
  // written into `persona`. kErrInvalidTier for a tier that is not storable,
  // kErrInvalidStatus for an invalid status, kErrDuplicateBinding when a
  // persona with the same channel type, account and sender exists (empty
  // values count as equal).
  [[nodiscard]] virtual Result<std::string> CreatePersona(const ostrel::Context& ctx,
                                                          Persona& persona) = 0;

  // Deletes the policy of that chat (an empty chat: the account-wide one).
  // kErrAudiencePolicyNotFound when there is none.
  [[nodiscard]] virtual ostrel::Status DeleteAudiencePolicy(const ostrel::Context& ctx,
                                                            std::string_view channel_type,
                                                            std::string_view account_id,
                                                            std::string_view chat_id) = 0;

  // Deletes a link and returns it as it was. kErrIdentityLinkNotFound when
  // there is no such link.
  [[nodiscard]] virtual Result<IdentityLink> DeleteIdentityLink(const ostrel::Context& ctx,
                                                                std::string_view id) = 0;
  [[nodiscard]] virtual Result<IdentityLink> DeleteIdentityLinkBySender(
      const ostrel::Context& ctx, std::string_view channel_type, std::string_view account_id,
      std::string_view sender_id) = 0;

  // The policy whose chat equals `chat_id`; an empty chat ID selects only the
  // account-wide policy. kErrAudiencePolicyNotFound when there is none.
  [[nodiscard]] virtual Result<AudiencePolicy> GetAudiencePolicy(const ostrel::Context& ctx,
                                                                 std::string_view channel_type,
                                                                 std::string_view account_id,
                                                                 std::string_view chat_id) = 0;

  // The active persona linked to exactly that identity.
  // kErrIdentityLinkNotFound when there is none.
  [[nodiscard]] virtual Result<Persona> GetLinkedPersona(const ostrel::Context& ctx,
                                                         std::string_view channel_type,
                                                         std::string_view account_id,
                                                         std::string_view sender_id) = 0;

  // The persona with that id, whatever its status. kErrNotFound.
  [[nodiscard]] virtual Result<Persona> GetPersona(const ostrel::Context& ctx,
                                                   std::string_view id) = 0;

  // The active persona with that identity-link text. kErrNotFound.
  [[nodiscard]] virtual Result<Persona> GetPersonaByIdentityLink(
      const ostrel::Context& ctx, std::string_view identity_link) = 0;

  // The active persona whose channel type, account and sender all equal the
  // given (non-empty) values; a persona stored without one of them is never
  // found this way. kErrNotFound.
  [[nodiscard]] virtual Result<Persona> GetPersonaBySender(const ostrel::Context& ctx,
                                                           std::string_view channel_type,
                                                           std::string_view account_id,
                                                           std::string_view sender_id) = 0;

  // Audit entries matching the filter, newest first.
  [[nodiscard]] virtual Result<std::vector<AuditEntry>> ListAudit(
      const ostrel::Context& ctx, const AuditFilter& filter = {}) = 0;

  // The links of a persona, oldest first (none for an unknown persona).
  [[nodiscard]] virtual Result<std::vector<IdentityLink>> ListIdentityLinks(
      const ostrel::Context& ctx, std::string_view persona_id) = 0;

  // Personas matching the filter, newest first.
  [[nodiscard]] virtual Result<std::vector<Persona>> ListPersonas(
      const ostrel::Context& ctx, const PersonaFilter& filter = {}) = 0;

  // Appends an audit entry; empty details become "{}". Fills id and
  // created_at.
  [[nodiscard]] virtual ostrel::Status LogAudit(const ostrel::Context& ctx, AuditEntry& entry) = 0;

  // Deletes the audit entries created strictly before `before`; returns how
  // many.
  [[nodiscard]] virtual Result<int64_t> PurgeAuditLog(const ostrel::Context& ctx,
                                                      TimePoint before) = 0;

  // Revokes every active persona whose expiry has passed; returns how many.
  [[nodiscard]] virtual Result<int64_t> RevokeExpired(const ostrel::Context& ctx) = 0;

  // Creates or replaces the policy of (channel type, account, chat). Memory
  // access must be "none" or "read_only"; empty JSON texts get their defaults
  // ("{}", the rate limit 10 per minute and 60 per hour), written into
  // `policy` with its id, created_at and updated_at. A replaced policy keeps
  // its id and created_at.
  [[nodiscard]] virtual ostrel::Status SetAudiencePolicy(const ostrel::Context& ctx,
                                                         AudiencePolicy& policy) = 0;

  // Moves a persona to `status` if its current status allows it, as one
  // compare-and-set: a concurrent change in between makes this call fail.
  // "revoked" stamps revoked_at. kErrInvalidStatus, kErrNotFound,
  // kErrInvalidTransition (also when the status moved on meanwhile).
  [[nodiscard]] virtual ostrel::Status SetPersonaStatus(const ostrel::Context& ctx,
                                                        std::string_view id,
                                                        const Status& status) = 0;

  // Applies the present fields of `update`. An empty update succeeds without
  // looking at the persona; otherwise kErrNotFound when there is none.
  [[nodiscard]] virtual ostrel::Status UpdatePersona(const ostrel::Context& ctx,
                                                     std::string_view id,
                                                     const PersonaUpdate& update) = 0;
};

// The checks and defaults of CreatePersona that every Store applies before
// storing: kErrInvalidTier, kErrInvalidStatus, and the defaults written into
// `persona`.
[[nodiscard]] ostrel::Status PrepareNewPersona(Persona& persona);

// The checks and defaults of SetAudiencePolicy that every Store applies
// before storing; errors read "<store_name>: set audience policy: ...".
[[nodiscard]] ostrel::Status PrepareAudiencePolicy(AudiencePolicy& policy,
                                                   std::string_view store_name);

}  // namespace ostrel::persona
