#pragma once

// PgStore keeps personas, identity links, audience policies and the persona
// audit log in the PostgreSQL tables personas, identity_links,
// audience_policies and persona_audit_log (created by server/db's
// migrations, which also supply ids, creation and update times, the
// update-time triggers and the uniqueness rules).
//
// Empty optional texts are written as NULL and NULL reads back as empty; JSON
// columns pass as raw JSON text; ids and times come from the database. Known
// conditions are the persona package's sentinels, returned bare; every other
// failure is wrapped with "persona pgstore: <operation>: ". Every operation is
// one statement, so a failed call leaves the database as it was, and nothing
// is retried. Status changes are a compare-and-set on the old status.
//
// Safe from any thread; keeps no state between calls. The pool must outlive
// the store.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/db/pool.h"
#include "server/persona/store.h"

namespace ostrel::persona::pgstore {

class PgStore final : public Store {
 public:
  explicit PgStore(db::Pool& pool) : pool_(pool) {}
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  // Store
  // Leaves the pool open: it is the owner's, and other stores share it.
  // Never fails.
  ostrel::Status Close() override;
  ostrel::Status CreateIdentityLink(const ostrel::Context& ctx, IdentityLink& link) override;
  Result<std::string> CreatePersona(const ostrel::Context& ctx, Persona& persona) override;
  ostrel::Status DeleteAudiencePolicy(const ostrel::Context& ctx, std::string_view channel_type,
                                      std::string_view account_id,
                                      std::string_view chat_id) override;
  Result<IdentityLink> DeleteIdentityLink(const ostrel::Context& ctx, std::string_view id) override;
  Result<IdentityLink> DeleteIdentityLinkBySender(const ostrel::Context& ctx,
                                                  std::string_view channel_type,
                                                  std::string_view account_id,
                                                  std::string_view sender_id) override;
  Result<AudiencePolicy> GetAudiencePolicy(const ostrel::Context& ctx,
                                           std::string_view channel_type,
                                           std::string_view account_id,
                                           std::string_view chat_id) override;
  Result<Persona> GetLinkedPersona(const ostrel::Context& ctx, std::string_view channel_type,
                                   std::string_view account_id,
                                   std::string_view sender_id) override;
  Result<Persona> GetPersona(const ostrel::Context& ctx, std::string_view id) override;
  Result<Persona> GetPersonaByIdentityLink(const ostrel::Context& ctx,
                                           std::string_view identity_link) override;
  Result<Persona> GetPersonaBySender(const ostrel::Context& ctx, std::string_view channel_type,
                                     std::string_view account_id,
                                     std::string_view sender_id) override;
  Result<std::vector<AuditEntry>> ListAudit(const ostrel::Context& ctx,
                                            const AuditFilter& filter) override;
  Result<std::vector<IdentityLink>> ListIdentityLinks(const ostrel::Context& ctx,
                                                      std::string_view persona_id) override;
  Result<std::vector<Persona>> ListPersonas(const ostrel::Context& ctx,
                                            const PersonaFilter& filter) override;
  ostrel::Status LogAudit(const ostrel::Context& ctx, AuditEntry& entry) override;
  Result<int64_t> PurgeAuditLog(const ostrel::Context& ctx, TimePoint before) override;
  Result<int64_t> RevokeExpired(const ostrel::Context& ctx) override;
  ostrel::Status SetAudiencePolicy(const ostrel::Context& ctx, AudiencePolicy& policy) override;
  ostrel::Status SetPersonaStatus(const ostrel::Context& ctx, std::string_view id,
                                  const Status& status) override;
  ostrel::Status UpdatePersona(const ostrel::Context& ctx, std::string_view id,
                               const PersonaUpdate& update) override;

  db::Pool& Pool() { return pool_; }

 private:
  Result<Persona> GetOnePersona(const ostrel::Context& ctx, std::string_view sql,
                                std::vector<std::string> args, const Sentinel& not_found,
                                std::string_view prefix);

  db::Pool& pool_;
};

}  // namespace ostrel::persona::pgstore
