#pragma once

// InMemoryStore keeps personas, identity links, audience policies and audit
// entries in memory, with the same rules as the PostgreSQL store: the same
// defaults, sentinels, uniqueness of identities (empty values counted as
// equal), the compare-and-set of status changes, and lookups that never match
// an identity part stored empty. For tests and for a server without a
// database. Ids are random UUIDs; times come from the clock. Safe from any
// thread: one mutex guards the tables, and every operation holds it for its
// whole length.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/clock.h"
#include "server/persona/store.h"

namespace ostrel::persona {

class InMemoryStore : public Store {
 public:
  struct Options {
    // Stamps created_at, updated_at, revoked_at and decides expiry. Must
    // outlive the store.
    const Clock* clock = &RealClock();
  };

  InMemoryStore() : InMemoryStore(Options()) {}
  explicit InMemoryStore(Options options);
  InMemoryStore(const InMemoryStore&) = delete;
  InMemoryStore& operator=(const InMemoryStore&) = delete;
  ~InMemoryStore() override = default;

  // Store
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

 private:
  // Records in insertion order; listing sorts a copy.
  const Clock& clock_;
  std::mutex mu_;
  std::vector<Persona> personas_;         // guarded by mu_
  std::vector<IdentityLink> links_;       // guarded by mu_
  std::vector<AudiencePolicy> policies_;  // guarded by mu_
  std::vector<AuditEntry> audit_;         // guarded by mu_
};

}  // namespace ostrel::persona
