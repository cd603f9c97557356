/*
 * Answers persona requests by linear scans over four vectors. Apart from Close and an empty
 * update, an operation checks the context, takes the mutex, scans one or two vectors, then changes
 * a record in place or hands back a copy, so callers get no reference into the tables. Creating
 * calls also write the generated id and times back into the caller's object. Records are appended
 * and erased without reordering, because the newest-first listings use vector position to break
 * ties between equal times. Personas are never erased; they end by changing status, and links
 * point to them by id.
 */
#include "server/persona/memory_store.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <ranges>
#include <utility>

#include "lib/runtime/gotext.h"

namespace ostrel::persona {
namespace {

std::string NewId() {
  uuid_t raw;
  uuid_generate_random(raw);
  // The text form of a UUID is 36 characters, and uuid_unparse_lower also writes a terminating
  // zero, hence 37.
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

// Equality of an identity part as the database compares it: a part stored
// empty (NULL) equals nothing, not even an empty query.
bool StoredEquals(std::string_view stored, std::string_view wanted) {
  // The emptiness test comes first because plain equality would let an empty query match every
  // record that lacks this part.
  return !stored.empty() && stored == wanted;
}

// Runs before the mutex is taken, so a call whose context has already ended neither waits for the
// lock nor touches a table. The op text ends up in the error, for example "persona memstore: get
// by sender". The context is not checked again once the lock is held.
ostrel::Status CheckContext(const ostrel::Context& ctx, std::string_view op) {
  if (ostrel::Status s = ctx.Check(); !s) {
    return Fail(Wrap(s.error(), "persona memstore: " + std::string(op)));
  }
  return OkStatus();
}

// Newest first; among equal times, the one stored later first.
template <typename T>
std::vector<T> NewestFirst(std::vector<T> rows) {
  // Reversing puts later insertions first, and the stable sort keeps that order among equal times.
  // With A at time 1, then B and C at time 2, the reversal gives C, B, A and the sort leaves it
  // so; without the reversal B would come before C.
  std::ranges::reverse(rows);
  std::ranges::stable_sort(rows,
                           [](const T& a, const T& b) { return a.created_at > b.created_at; });
  return rows;
}

// Skips offset rows, then keeps at most limit. Zero or negative values switch that step off. With
// 5 rows, limit 2 and offset 4, one row is left.
template <typename T>
std::vector<T> Page(std::vector<T> rows, int limit, int offset) {
  if (offset > 0) {
    // The min clamps an offset beyond the end to the row count, which yields an empty page instead
    // of an iterator past the end.
    rows.erase(rows.begin(), rows.begin() + std::min<size_t>(rows.size(), offset));
  }
  if (limit > 0 && rows.size() > static_cast<size_t>(limit)) rows.resize(limit);
  return rows;
}

}  // namespace

// The clock is dereferenced here and kept as a reference, so the pointer in the options must not
// be null.
InMemoryStore::InMemoryStore(Options options) : clock_(*options.clock) {}

// There is nothing to release, and the tables stay as they are, so calls made after Close still
// work.
ostrel::Status InMemoryStore::Close() { return OkStatus(); }

ostrel::Status InMemoryStore::CreateIdentityLink(const ostrel::Context& ctx, IdentityLink& link) {
  if (ostrel::Status s = CheckContext(ctx, "create identity link"); !s) return s;
  std::lock_guard lock{mu_};
  // Plain equality is used here, so empty parts count as equal. The duplicate test runs before the
  // persona lookup: a taken identity is reported as a duplicate even when persona_id is unknown as
  // well.
  for (const IdentityLink& l : links_) {
    if (l.channel_type == link.channel_type && l.account_id == link.account_id &&
        l.sender_id == link.sender_id) {
      return Fail(kErrDuplicateIdentityLink);
    }
  }
  if (std::ranges::none_of(personas_, [&](const Persona& p) { return p.id == link.persona_id; })) {
    return Fail(kErrNotFound);
  }
  // The caller's link is changed only after both checks pass, and before the copy is stored, so
  // the two agree.
  link.id = NewId();
  link.created_at = clock_.Now();
  links_.push_back(link);
  return OkStatus();
}

Result<std::string> InMemoryStore::CreatePersona(const ostrel::Context& ctx, Persona& persona) {
  // Preparation works on the caller's object and precedes the context check, so its error wins
  // when both would fail.
  if (ostrel::Status s = PrepareNewPersona(persona); !s) return Fail(s.error());
  if (ostrel::Status s = CheckContext(ctx, "create"); !s) return Fail(s.error());

  std::lock_guard lock{mu_};
  // Status plays no part in this test: a revoked persona keeps its identity taken. A second
  // persona with all three parts empty is refused too, although the sender lookup could find
  // neither of them.
  for (const Persona& p : personas_) {
    // Unique per (channel type, account, sender) with empty values counted
    // as equal, as the database's NULLS NOT DISTINCT constraint does.
    if (p.channel_type == persona.channel_type && p.account_id == persona.account_id &&
        p.sender_id == persona.sender_id) {
      return Fail(kErrDuplicateBinding);
    }
  }
  persona.id = NewId();
  // The time is read under the lock, so creation times follow insertion order as long as the clock
  // does not step back. Creation and update times start out identical.
  persona.created_at = clock_.Now();
  persona.updated_at = persona.created_at;
  // Drops any revocation time the caller passed in, so a new record does not start with one.
  persona.revoked_at.reset();
  personas_.push_back(persona);
  return persona.id;
}

ostrel::Status InMemoryStore::DeleteAudiencePolicy(const ostrel::Context& ctx,
                                                   std::string_view channel_type,
                                                   std::string_view account_id,
                                                   std::string_view chat_id) {
  if (ostrel::Status s = CheckContext(ctx, "delete audience policy"); !s) return s;
  std::lock_guard lock{mu_};
  // An exact match on all three parts, with an empty chat_id matching only a policy stored with an
  // empty one. There is no fallback from a chat to a wider policy here.
  auto it = std::ranges::find_if(policies_, [&](const AudiencePolicy& p) {
    return p.channel_type == channel_type && p.account_id == account_id && p.chat_id == chat_id;
  });
  if (it == policies_.end()) return Fail(kErrAudiencePolicyNotFound);
  policies_.erase(it);
  return OkStatus();
}

Result<IdentityLink> InMemoryStore::DeleteIdentityLink(const ostrel::Context& ctx,
                                                       std::string_view id) {
  if (ostrel::Status s = CheckContext(ctx, "delete identity link"); !s) return Fail(s.error());
  std::lock_guard lock{mu_};
  auto it = std::ranges::find_if(links_, [&](const IdentityLink& l) { return l.id == id; });
  if (it == links_.end()) return Fail(kErrIdentityLinkNotFound);
  // The record is moved out before the erase, which destroys or overwrites that slot; reading it
  // afterwards would give another link or nothing.
  IdentityLink deleted = std::move(*it);
  links_.erase(it);
  return deleted;
}

Result<IdentityLink> InMemoryStore::DeleteIdentityLinkBySender(const ostrel::Context& ctx,
                                                               std::string_view channel_type,
                                                               std::string_view account_id,
                                                               std::string_view sender_id) {
  if (ostrel::Status s = CheckContext(ctx, "delete identity link by sender"); !s) {
    return Fail(s.error());
  }
  std::lock_guard lock{mu_};
  // At most one link can match, because CreateIdentityLink refuses a second one with the same
  // three parts. Equality is the same as there, so a link stored with an empty part can be deleted
  // by passing that part empty.
  auto it = std::ranges::find_if(links_, [&](const IdentityLink& l) {
    return l.channel_type == channel_type && l.account_id == account_id && l.sender_id == sender_id;
  });
  if (it == links_.end()) return Fail(kErrIdentityLinkNotFound);
  IdentityLink deleted = std::move(*it);
  links_.erase(it);
  return deleted;
}

Result<AudiencePolicy> InMemoryStore::GetAudiencePolicy(const ostrel::Context& ctx,
                                                        std::string_view channel_type,
                                                        std::string_view account_id,
                                                        std::string_view chat_id) {
  if (ostrel::Status s = CheckContext(ctx, "get audience policy"); !s) return Fail(s.error());
  std::lock_guard lock{mu_};
  for (const AudiencePolicy& p : policies_) {
    if (p.channel_type == channel_type && p.account_id == account_id && p.chat_id == chat_id) {
      // Returns a copy made while the lock is held; later changes to the stored policy do not
      // reach the caller.
      return p;
    }
  }
  return Fail(kErrAudiencePolicyNotFound);
}

Result<Persona> InMemoryStore::GetLinkedPersona(const ostrel::Context& ctx,
                                                std::string_view channel_type,
                                                std::string_view account_id,
                                                std::string_view sender_id) {
  if (ostrel::Status s = CheckContext(ctx, "get linked persona"); !s) return Fail(s.error());
  std::lock_guard lock{mu_};
  // Joins links to personas by id. A link whose persona is suspended or revoked gives the same
  // result as a missing link, so callers cannot tell the two apart from the error.
  for (const IdentityLink& l : links_) {
    if (l.channel_type != channel_type || l.account_id != account_id || l.sender_id != sender_id) {
      continue;
    }
    for (const Persona& p : personas_) {
      if (p.id == l.persona_id && p.status == kStatusActive) return p;
    }
  }
  return Fail(kErrIdentityLinkNotFound);
}

Result<Persona> InMemoryStore::GetPersona(const ostrel::Context& ctx, std::string_view id) {
  if (ostrel::Status s = CheckContext(ctx, "get"); !s) return Fail(s.error());
  std::lock_guard lock{mu_};
  // Looks up by id alone and returns suspended and revoked personas too, unlike the lookups by
  // identity below, which require the active status.
  for (const Persona& p : personas_) {
    if (p.id == id) return p;
  }
  return Fail(kErrNotFound);
}

Result<Persona> InMemoryStore::GetPersonaByIdentityLink(const ostrel::Context& ctx,
                                                        std::string_view identity_link) {
  if (ostrel::Status s = CheckContext(ctx, "get by identity link"); !s) return Fail(s.error());
  std::lock_guard lock{mu_};
  for (const Persona& p : personas_) {
    // If several active personas carry the same identity_link, the one stored first is returned.
    // Expiry is not tested here: a persona past its time still matches until RevokeExpired changes
    // its status.
    if (StoredEquals(p.identity_link, identity_link) && p.status == kStatusActive) return p;
  }
  return Fail(kErrNotFound);
}

Result<Persona> InMemoryStore::GetPersonaBySender(const ostrel::Context& ctx,
                                                  std::string_view channel_type,
                                                  std::string_view account_id,
                                                  std::string_view sender_id) {
  if (ostrel::Status s = CheckContext(ctx, "get by sender"); !s) return Fail(s.error());
  std::lock_guard lock{mu_};
  for (const Persona& p : personas_) {
    // All three parts must be present in the stored record, so a persona created with only some of
    // them cannot be found this way, even when the query has the same gaps.
    if (StoredEquals(p.channel_type, channel_type) && StoredEquals(p.account_id, account_id) &&
        StoredEquals(p.sender_id, sender_id) && p.status == kStatusActive) {
      return p;
    }
  }
  return Fail(kErrNotFound);
}

Result<std::vector<AuditEntry>> InMemoryStore::ListAudit(const ostrel::Context& ctx,
                                                         const AuditFilter& filter) {
  if (ostrel::Status s = CheckContext(ctx, "list audit"); !s) return Fail(s.error());
  std::vector<AuditEntry> rows;
  {
    // The lock covers only the filtering and copying. Sorting and paging work on the private copy
    // after it is released, so a long listing does not hold up writers during the sort.
    std::lock_guard lock{mu_};
    for (const AuditEntry& e : audit_) {
      if (!filter.persona_id.empty() && e.persona_id != filter.persona_id) continue;
      if (!filter.action.empty() && e.action != filter.action) continue;
      // Both time bounds are inclusive: an entry stamped exactly at after or at before is kept.
      if (filter.after && e.created_at < *filter.after) continue;
      if (filter.before && e.created_at > *filter.before) continue;
      rows.push_back(e);
    }
  }
  return Page(NewestFirst(std::move(rows)), filter.limit, filter.offset);
}

Result<std::vector<IdentityLink>> InMemoryStore::ListIdentityLinks(const ostrel::Context& ctx,
                                                                   std::string_view persona_id) {
  if (ostrel::Status s = CheckContext(ctx, "list identity links"); !s) return Fail(s.error());
  std::vector<IdentityLink> rows;
  {
    std::lock_guard lock{mu_};
    for (const IdentityLink& l : links_) {
      if (l.persona_id == persona_id) rows.push_back(l);
    }
  }
  // Oldest first, the opposite of the other listings, and without paging. The stable sort leaves
  // links with equal times in the order they were stored.
  std::ranges::stable_sort(rows, [](const IdentityLink& a, const IdentityLink& b) {
    return a.created_at < b.created_at;
  });
  return rows;
}

Result<std::vector<Persona>> InMemoryStore::ListPersonas(const ostrel::Context& ctx,
                                                         const PersonaFilter& filter) {
  if (ostrel::Status s = CheckContext(ctx, "list"); !s) return Fail(s.error());
  std::vector<Persona> rows;
  {
    std::lock_guard lock{mu_};
    for (const Persona& p : personas_) {
      // Filters combine with AND, and an unset or empty one lets everything through. An empty
      // channel_type therefore means no restriction, not personas stored without a channel.
      if (filter.tier && p.tier != *filter.tier) continue;
      if (!filter.channel_type.empty() && p.channel_type != filter.channel_type) continue;
      if (!filter.account_id.empty() && p.account_id != filter.account_id) continue;
      if (!filter.sender_id.empty() && p.sender_id != filter.sender_id) continue;
      if (filter.status && p.status != *filter.status) continue;
      rows.push_back(p);
    }
  }
  return Page(NewestFirst(std::move(rows)), filter.limit, filter.offset);
}

ostrel::Status InMemoryStore::LogAudit(const ostrel::Context& ctx, AuditEntry& entry) {
  // Done before the context check, so the caller's entry gets the default details even when the
  // call then fails.
  if (entry.details.empty()) entry.details = kEmptyJsonObject;
  if (ostrel::Status s = CheckContext(ctx, "log audit"); !s) return s;
  std::lock_guard lock{mu_};
  entry.id = NewId();
  entry.created_at = clock_.Now();
  audit_.push_back(entry);
  return OkStatus();
}

Result<int64_t> InMemoryStore::PurgeAuditLog(const ostrel::Context& ctx, TimePoint before) {
  if (ostrel::Status s = CheckContext(ctx, "purge audit"); !s) return Fail(s.error());
  std::lock_guard lock{mu_};
  return static_cast<int64_t>(
      std::erase_if(audit_, [&](const AuditEntry& e) { return e.created_at < before; }));
}

Result<int64_t> InMemoryStore::RevokeExpired(const ostrel::Context& ctx) {
  if (ostrel::Status s = CheckContext(ctx, "revoke expired"); !s) return Fail(s.error());
  std::lock_guard lock{mu_};
  // Read once, so all personas in a sweep are judged against, and stamped with, the same instant.
  const TimePoint now = clock_.Now();
  int64_t revoked = 0;
  for (Persona& p : personas_) {
    // Only active personas are swept; a suspended one past its expiry stays suspended. The strict
    // comparison agrees with Persona::IsExpired, so a persona is not yet expired at the exact
    // moment of expires_at.
    if (p.status == kStatusActive && p.expires_at && *p.expires_at < now) {
      p.status = kStatusRevoked;
      p.revoked_at = now;
      p.updated_at = now;
      ++revoked;
    }
  }
  return revoked;
}

ostrel::Status InMemoryStore::SetAudiencePolicy(const ostrel::Context& ctx,
                                                AudiencePolicy& policy) {
  if (ostrel::Status s = PrepareAudiencePolicy(policy, "persona memstore"); !s) return s;
  if (ostrel::Status s = CheckContext(ctx, "set audience policy"); !s) return s;

  std::lock_guard lock{mu_};
  const TimePoint now = clock_.Now();
  // Insert or replace, keyed on channel type, account and chat.
  auto it = std::ranges::find_if(policies_, [&](const AudiencePolicy& p) {
    return p.channel_type == policy.channel_type && p.account_id == policy.account_id &&
           p.chat_id == policy.chat_id;
  });
  if (it == policies_.end()) {
    policy.id = NewId();
    policy.created_at = now;
    policy.updated_at = now;
    policies_.push_back(policy);
    return OkStatus();
  }
  // The stored id and creation time are copied into the caller's policy before it overwrites the
  // record. Otherwise a replacement would lose its identity, or take on whatever id the caller had
  // set.
  policy.id = it->id;
  policy.created_at = it->created_at;
  policy.updated_at = now;
  *it = policy;
  return OkStatus();
}

ostrel::Status InMemoryStore::SetPersonaStatus(const ostrel::Context& ctx, std::string_view id,
                                               const Status& status) {
  if (!status.IsValid()) return Fail(kErrInvalidStatus);
  if (ostrel::Status s = CheckContext(ctx, "set status"); !s) return s;
  std::lock_guard lock{mu_};
  auto it = std::ranges::find_if(personas_, [&](const Persona& p) { return p.id == id; });
  if (it == personas_.end()) return Fail(kErrNotFound);
  // The current status is tested and changed under one lock, so two racing calls cannot both leave
  // the same state. Setting the status a persona already has is refused as well, as
  // CanTransitionTo does not list it.
  if (!it->status.CanTransitionTo(status)) return Fail(kErrInvalidTransition);
  const TimePoint now = clock_.Now();
  it->status = status;
  // No branch needs to clear revoked_at, because a revoked persona has no way back.
  if (status == kStatusRevoked) it->revoked_at = now;
  it->updated_at = now;
  return OkStatus();
}

ostrel::Status InMemoryStore::UpdatePersona(const ostrel::Context& ctx, std::string_view id,
                                            const PersonaUpdate& update) {
  // An empty update succeeds without looking for the persona, so it reports no error for an
  // unknown id or an ended context, and leaves updated_at alone.
  if (update.Empty()) return OkStatus();
  if (ostrel::Status s = CheckContext(ctx, "update"); !s) return s;
  std::lock_guard lock{mu_};
  auto it = std::ranges::find_if(personas_, [&](const Persona& p) { return p.id == id; });
  if (it == personas_.end()) return Fail(kErrNotFound);
  if (update.display_name) it->display_name = *update.display_name;
  if (update.tool_overrides) it->tool_overrides = *update.tool_overrides;
  if (update.runner_policy) it->runner_policy = *update.runner_policy;
  if (update.persist_memory) it->persist_memory = *update.persist_memory;
  // The update holds an optional inside an optional. The outer one says whether to change the
  // expiry; the inner value is assigned as it is, so an empty inner value removes the expiry.
  if (update.expires_at) it->expires_at = *update.expires_at;
  it->updated_at = clock_.Now();
  return OkStatus();
}

}  // namespace ostrel::persona
