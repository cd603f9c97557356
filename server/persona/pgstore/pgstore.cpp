/*
 * Turns operations on personas, identity links, audience policies and audit entries into single
 * parameterised PostgreSQL statements, sent through libpqxx. An operation builds its SQL from a
 * shared column list, or collects optional pieces with Params, and hands it to Exec, which borrows
 * a pooled connection. The scan functions then read the returned columns by position, so a column
 * list and its scan function have to change together. Exceptions are caught close to where libpqxx
 * raises them and travel on as Result errors. An operation that maps a database error to a
 * sentinel looks at the SQLSTATE first and adds its prefix afterwards.
 */
#include "server/persona/pgstore/pgstore.h"

#include <chrono>
#include <exception>
#include <optional>
#include <pqxx/pqxx>
#include <utility>

#include "lib/runtime/gotext.h"
#include "lib/runtime/text.h"
#include "server/db/errors.h"
#include "server/db/micros.h"

namespace ostrel::persona::pgstore {
namespace {

using db::FromMicros;
using db::ToMicros;

// Times cross the wire as microseconds since the epoch, PostgreSQL's own
// resolution, so nothing depends on the session's time zone or date style.
std::string Us(std::string_view column) {
  // A time 1.5 seconds past the epoch comes back as 1500000. A NULL column stays NULL through the
  // arithmetic, which OptionalTime relies on. The column text is spliced into the SQL as it
  // stands, so pass fixed column names, not caller data.
  return "(EXTRACT(EPOCH FROM " + std::string(column) + ") * 1000000)::bigint";
}

// SQL for a timestamptz from a bigint parameter of microseconds.
std::string TsParam(int n) {
  // Here n is the one-based position of a parameter that the caller must bind itself: TsParam(12)
  // refers to $12. A NULL parameter makes the whole sum NULL, so an absent time is stored as NULL
  // with no separate SQL for it.
  return "(TIMESTAMPTZ 'epoch' + $" + std::to_string(n) + "::bigint * INTERVAL '1 microsecond')";
}

// Used for the nullable text columns on the way in; Text is its counterpart on the way out, so an
// empty string survives a round trip as empty.
std::optional<std::string> NullIfEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// The empty result is bound as NULL, which TsParam's expression passes on to the column.
std::optional<int64_t> OptionalMicros(const std::optional<TimePoint>& t) {
  if (!t) return std::nullopt;
  return ToMicros(*t);
}

// Column lists in the records' field order; `p` qualifies them ("p.").
std::string PersonaColumns(std::string_view p = "") {
  // The qualifier is needed in the join of GetLinkedPersona, where names such as channel_type
  // occur in both tables and would be ambiguous without it.
  const std::string q(p);
  // ScanPersona reads these sixteen columns as indexes 0 to 15. A column added in the middle
  // shifts the ones after it, so the indexes there must move too.
  return q + "id::text, " + q + "tier, " + q + "display_name, " + q + "channel_type, " + q +
         "account_id, " + q + "sender_id, " + q + "identity_link, " + q + "tool_overrides::text, " +
         q + "runner_policy::text, " + q + "persist_memory, " + q + "status, " +
         Us(q + "created_at") + ", " + Us(q + "updated_at") + ", " + Us(q + "revoked_at") + ", " +
         Us(q + "expires_at") + ", " + q + "created_by";
}

// Serves both the SELECT of ListIdentityLinks and the RETURNING clauses of the two deletes, so
// ScanLink can read the rows of all three.
std::string LinkColumns() {
  return "id::text, persona_id::text, channel_type, account_id, sender_id, " + Us("created_at");
}

// ScanPolicy reads these as indexes 0 to 12, with the two times last.
std::string PolicyColumns() {
  return "id::text, channel_type, account_id, chat_id, enabled, memory_access, "
         "tool_overrides::text, runner_policy::text, persist_memory, rate_limit::text, "
         "response_config::text, " +
         Us("created_at") + ", " + Us("updated_at");
}

// Read by ScanAudit as indexes 0 to 5.
std::string AuditColumns() {
  return "id::text, persona_id::text, action, actor, details::text, " + Us("created_at");
}

// Converting a NULL field straight to std::string throws in libpqxx, so nullable columns are read
// through here. Columns read with a plain as() are expected to be set, and a NULL in one fails the
// scan.
std::string Text(const pqxx::field& f) { return f.is_null() ? std::string() : f.as<std::string>(); }

// The NULL test must come first, because as<int64_t>() throws on a NULL field.
std::optional<TimePoint> OptionalTime(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return FromMicros(f.as<int64_t>());
}

// Fills a Persona by column position, in the order given by PersonaColumns. A conversion that
// throws, for instance on an unexpected NULL, discards the partly filled record and becomes an
// error marked "scan persona".
Result<Persona> ScanPersona(const pqxx::row& r) {
  try {
    Persona p;
    p.id = r[0].as<std::string>();
    p.tier = r[1].as<std::string>();
    p.display_name = r[2].as<std::string>();
    // These four bindings are nullable: CreatePersona stores an empty one as NULL, and Text turns
    // it back into an empty string.
    p.channel_type = Text(r[3]);
    p.account_id = Text(r[4]);
    p.sender_id = Text(r[5]);
    p.identity_link = Text(r[6]);
    p.tool_overrides = r[7].as<std::string>();
    p.runner_policy = r[8].as<std::string>();
    p.persist_memory = r[9].as<bool>();
    p.status = r[10].as<std::string>();
    p.created_at = FromMicros(r[11].as<int64_t>());
    p.updated_at = FromMicros(r[12].as<int64_t>());
    // Both times may be absent: a persona need not have been revoked and need not expire.
    p.revoked_at = OptionalTime(r[13]);
    p.expires_at = OptionalTime(r[14]);
    p.created_by = r[15].as<std::string>();
    return p;
  } catch (const std::exception& e) {
    return Fail(Wrap(db::ToError(e), "scan persona"));
  }
}

// Follows the order of LinkColumns. All six columns are read as required values, so a NULL in one
// of them is an error.
Result<IdentityLink> ScanLink(const pqxx::row& r) {
  try {
    IdentityLink l;
    l.id = r[0].as<std::string>();
    l.persona_id = r[1].as<std::string>();
    l.channel_type = r[2].as<std::string>();
    l.account_id = r[3].as<std::string>();
    l.sender_id = r[4].as<std::string>();
    l.created_at = FromMicros(r[5].as<int64_t>());
    return l;
  } catch (const std::exception& e) {
    return Fail(Wrap(db::ToError(e), "scan identity link"));
  }
}

// Follows the order of PolicyColumns. The chat is the one column here that may be NULL.
Result<AudiencePolicy> ScanPolicy(const pqxx::row& r) {
  try {
    AudiencePolicy p;
    p.id = r[0].as<std::string>();
    p.channel_type = r[1].as<std::string>();
    p.account_id = r[2].as<std::string>();
    // An empty chat_id is the in-memory form of a policy stored with no chat, and the lookups turn
    // it back into NULL.
    p.chat_id = Text(r[3]);
    p.enabled = r[4].as<bool>();
    p.memory_access = r[5].as<std::string>();
    p.tool_overrides = r[6].as<std::string>();
    p.runner_policy = r[7].as<std::string>();
    p.persist_memory = r[8].as<bool>();
    p.rate_limit = r[9].as<std::string>();
    p.response_config = r[10].as<std::string>();
    p.created_at = FromMicros(r[11].as<int64_t>());
    p.updated_at = FromMicros(r[12].as<int64_t>());
    return p;
  } catch (const std::exception& e) {
    return Fail(Wrap(db::ToError(e), "scan audience policy"));
  }
}

// Follows the order of AuditColumns. An entry may belong to no persona, so only persona_id accepts
// NULL.
Result<AuditEntry> ScanAudit(const pqxx::row& r) {
  try {
    AuditEntry a;
    a.id = r[0].as<std::string>();
    a.persona_id = Text(r[1]);
    a.action = r[2].as<std::string>();
    a.actor = r[3].as<std::string>();
    a.details = r[4].as<std::string>();
    a.created_at = FromMicros(r[5].as<int64_t>());
    return a;
  } catch (const std::exception& e) {
    return Fail(Wrap(db::ToError(e), "scan audit entry"));
  }
}

// Runs one statement on a pooled connection, in autocommit. The error is the
// pool's or the statement's, unwrapped: callers add their prefix after
// looking at the SQLSTATE.
Result<pqxx::result> Exec(db::Pool& pool, const ostrel::Context& ctx, const std::string& sql,
                          pqxx::params params) {
  // The lease lasts until the function returns. The rows stay readable after that, because a
  // pqxx::result owns its data and does not need the connection.
  Result<db::Lease> lease = pool.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  try {
    // Declared inside the try block so that the transaction object is gone before the handler runs
    // and before the connection is given back.
    pqxx::nontransaction tx{lease->get()};
    return tx.exec(sql, std::move(params));
  } catch (const std::exception& e) {
    // Converted through the lease rather than db::ToError, as the failure happened while the
    // connection was still held.
    return Fail(lease->ToError(e));
  }
}

// Every row through `scan`, in order; the first row that fails fails the
// whole, as "<what>: <cause>".
template <typename T, typename Scan>
Result<std::vector<T>> ScanEach(const pqxx::result& rows, Scan scan, std::string_view what) {
  // Rows gathered before a failing one are dropped with this vector, so a caller gets the full
  // list or an error, not a shortened list.
  std::vector<T> out;
  out.reserve(rows.size());
  for (const pqxx::row& r : rows) {
    Result<T> v = scan(r);
    if (!v) return Fail(Wrap(v.error(), what));
    out.push_back(std::move(*v));
  }
  return out;
}

// With the operation "list" the message starts "persona pgstore: list". Apply it after any
// SQLSTATE test and not to sentinels, which callers receive bare.
Error Prefixed(const Error& err, std::string_view op) {
  return Wrap(err, "persona pgstore: " + std::string(op));
}

// Numbered parameters of a statement built piece by piece.
class Params {
 public:
  // Binds the value and returns its placeholder, so the first call gives "$1" and the second "$2".
  // Values reach the server as parameters, apart from the SQL text. Numbers follow the order of
  // the calls, whatever order the pieces are later joined in.
  template <typename T>
  std::string Add(T value) {
    params_.append(std::move(value));
    return "$" + std::to_string(++count_);
  }
  // The number of the latest parameter added, which is what TsParam needs when the placeholder
  // sits inside a larger expression.
  int count() const { return count_; }
  // Moves the parameters out, so call it once, after the last Add.
  pqxx::params Take() { return std::move(params_); }

 private:
  pqxx::params params_;
  // Kept in step with params_ by Add alone; a value appended by another route would make later
  // placeholders point at the wrong parameter.
  int count_ = 0;
};

// LimitOffset(20, 40) gives " LIMIT 20 OFFSET 40". Zero or a negative number leaves its part out,
// so a filter with limit 0 returns all matching rows. Both are integers, so writing them into the
// SQL cannot bring in other text.
std::string LimitOffset(int limit, int offset) {
  std::string sql;
  if (limit > 0) sql += " LIMIT " + std::to_string(limit);
  if (offset > 0) sql += " OFFSET " + std::to_string(offset);
  return sql;
}

// Two conditions give " WHERE a = $1 AND b = $2"; none gives an empty string, so the statement
// covers the whole table. The leading space lets callers append it directly to the table name.
std::string WhereClause(const std::vector<std::string>& conditions) {
  if (conditions.empty()) return "";
  std::string sql = " WHERE ";
  for (size_t i = 0; i < conditions.size(); ++i) {
    if (i > 0) sql += " AND ";
    sql += conditions[i];
  }
  return sql;
}

}  // namespace

// The pool is borrowed from its owner (the service hub), who closes it; the
// store holds nothing else.
ostrel::Status PgStore::Close() { return OkStatus(); }

// Shared path of the persona lookups that expect one row. The args are bound as text in order, the
// first as $1, so they must match the placeholders in sql. No row yields the caller's not_found
// sentinel without a prefix, while a failed statement is wrapped with prefix. If several rows come
// back, the first is used.
Result<Persona> PgStore::GetOnePersona(const ostrel::Context& ctx, std::string_view sql,
                                       std::vector<std::string> args, const Sentinel& not_found,
                                       std::string_view prefix) {
  pqxx::params params;
  for (std::string& a : args) params.append(std::move(a));
  Result<pqxx::result> rows = Exec(pool_, ctx, std::string(sql), std::move(params));
  if (!rows) return Fail(Prefixed(rows.error(), prefix));
  if (rows->empty()) return Fail(not_found);
  return ScanPersona((*rows)[0]);
}

// Persona and link IDs are UUIDs: any other text names none (and would
// fail in the database as a malformed value, not as a miss).
Result<Persona> PgStore::GetPersona(const ostrel::Context& ctx, std::string_view id) {
  if (!IsUUID(id)) return Fail(kErrNotFound);
  return GetOnePersona(ctx, "SELECT " + PersonaColumns() + " FROM personas WHERE id = $1",
                       {std::string(id)}, kErrNotFound, "get");
}

// Matches the binding stored on the persona row itself, whereas GetLinkedPersona goes through
// identity_links. A persona that is not active counts as not found.
Result<Persona> PgStore::GetPersonaBySender(const ostrel::Context& ctx,
                                            std::string_view channel_type,
                                            std::string_view account_id,
                                            std::string_view sender_id) {
  return GetOnePersona(ctx,
                       "SELECT " + PersonaColumns() +
                           " FROM personas WHERE channel_type = $1 AND account_id = $2"
                           " AND sender_id = $3 AND status = 'active'",
                       {std::string(channel_type), std::string(account_id), std::string(sender_id)},
                       kErrNotFound, "get by sender");
}

// LIMIT 1 keeps the answer to one row even when several active personas carry the same link.
Result<Persona> PgStore::GetPersonaByIdentityLink(const ostrel::Context& ctx,
                                                  std::string_view identity_link) {
  return GetOnePersona(ctx,
                       "SELECT " + PersonaColumns() +
                           " FROM personas WHERE identity_link = $1 AND status = 'active' LIMIT 1",
                       {std::string(identity_link)}, kErrNotFound, "get by identity link");
}

// Finds the persona through a row in identity_links. A missing link and a link to a persona that
// is not active both end in kErrIdentityLinkNotFound, so callers cannot tell the two apart.
Result<Persona> PgStore::GetLinkedPersona(const ostrel::Context& ctx, std::string_view channel_type,
                                          std::string_view account_id, std::string_view sender_id) {
  return GetOnePersona(ctx,
                       "SELECT " + PersonaColumns("p.") +
                           " FROM personas p JOIN identity_links l ON l.persona_id = p.id"
                           " WHERE l.channel_type = $1 AND l.account_id = $2 AND l.sender_id = $3"
                           " AND p.status = 'active'",
                       {std::string(channel_type), std::string(account_id), std::string(sender_id)},
                       kErrIdentityLinkNotFound, "get linked persona");
}

// Looks up exactly one scope: asking for a particular chat does not fall back to the policy stored
// without a chat.
Result<AudiencePolicy> PgStore::GetAudiencePolicy(const ostrel::Context& ctx,
                                                  std::string_view channel_type,
                                                  std::string_view account_id,
                                                  std::string_view chat_id) {
  // An empty chat becomes NULL here. The query compares with IS NOT DISTINCT FROM because "= NULL"
  // is never true in SQL and would miss the policy that has no chat.
  pqxx::params params{std::string(channel_type), std::string(account_id), NullIfEmpty(chat_id)};
  Result<pqxx::result> rows =
      Exec(pool_, ctx,
           "SELECT " + PolicyColumns() +
               " FROM audience_policies WHERE channel_type = $1 AND account_id = $2"
               " AND chat_id IS NOT DISTINCT FROM $3::text",
           std::move(params));
  if (!rows) return Fail(Prefixed(rows.error(), "get audience policy"));
  if (rows->empty()) return Fail(kErrAudiencePolicyNotFound);
  return ScanPolicy((*rows)[0]);
}

// Each filter field that is set adds one condition, and all of them must hold. With only tier and
// status set, the conditions are "tier = $1" and "status = $2". Newest personas come first.
Result<std::vector<Persona>> PgStore::ListPersonas(const ostrel::Context& ctx,
                                                   const PersonaFilter& filter) {
  Params p;
  std::vector<std::string> conditions;
  if (filter.tier) conditions.push_back("tier = " + p.Add(filter.tier->String()));
  if (!filter.channel_type.empty()) {
    conditions.push_back("channel_type = " + p.Add(filter.channel_type));
  }
  if (!filter.account_id.empty()) conditions.push_back("account_id = " + p.Add(filter.account_id));
  if (!filter.sender_id.empty()) conditions.push_back("sender_id = " + p.Add(filter.sender_id));
  if (filter.status) conditions.push_back("status = " + p.Add(filter.status->String()));
  const std::string sql = "SELECT " + PersonaColumns() + " FROM personas" +
                          WhereClause(conditions) + " ORDER BY created_at DESC" +
                          LimitOffset(filter.limit, filter.offset);
  Result<pqxx::result> rows = Exec(pool_, ctx, sql, p.Take());
  if (!rows) return Fail(Prefixed(rows.error(), "list"));
  return ScanEach<Persona>(*rows, ScanPersona, "persona pgstore: list scan");
}

Result<std::vector<AuditEntry>> PgStore::ListAudit(const ostrel::Context& ctx,
                                                   const AuditFilter& filter) {
  // An id that is not a UUID can match no entry, so the answer is an empty list, not an error.
  // Testing it here also keeps the ::uuid cast below from failing in the database.
  if (!filter.persona_id.empty() && !IsUUID(filter.persona_id)) return std::vector<AuditEntry>{};
  Params p;
  std::vector<std::string> conditions;
  if (!filter.persona_id.empty()) {
    conditions.push_back("persona_id = " + p.Add(filter.persona_id) + "::uuid");
  }
  if (!filter.action.empty()) conditions.push_back("action = " + p.Add(filter.action));
  if (filter.after) {
    // The returned placeholder is not needed, since TsParam builds its own from count(). The value
    // must therefore be added before count() is read.
    p.Add(ToMicros(*filter.after));
    conditions.push_back("created_at >= " + TsParam(p.count()));
  }
  if (filter.before) {
    // Both bounds are inclusive: an entry made exactly at after or exactly at before is listed.
    p.Add(ToMicros(*filter.before));
    conditions.push_back("created_at <= " + TsParam(p.count()));
  }
  const std::string sql = "SELECT " + AuditColumns() + " FROM persona_audit_log" +
                          WhereClause(conditions) + " ORDER BY created_at DESC" +
                          LimitOffset(filter.limit, filter.offset);
  Result<pqxx::result> rows = Exec(pool_, ctx, sql, p.Take());
  if (!rows) return Fail(Prefixed(rows.error(), "list audit"));
  return ScanEach<AuditEntry>(*rows, ScanAudit, "persona pgstore: list audit scan");
}

// Oldest link first, unlike the persona and audit lists. An unknown persona and one without links
// both give an empty list.
Result<std::vector<IdentityLink>> PgStore::ListIdentityLinks(const ostrel::Context& ctx,
                                                             std::string_view persona_id) {
  if (!IsUUID(persona_id)) return std::vector<IdentityLink>{};
  Result<pqxx::result> rows = Exec(pool_, ctx,
                                   "SELECT " + LinkColumns() +
                                       " FROM identity_links WHERE persona_id = $1"
                                       " ORDER BY created_at ASC",
                                   pqxx::params{std::string(persona_id)});
  if (!rows) return Fail(Prefixed(rows.error(), "list identity links"));
  return ScanEach<IdentityLink>(*rows, ScanLink, "persona pgstore");
}

// Inserts the row and writes the generated id and times back into the caller's persona, returning
// the id as well.
Result<std::string> PgStore::CreatePersona(const ostrel::Context& ctx, Persona& persona) {
  // Runs before the parameters below copy the persona's fields. A failure is returned unchanged
  // and nothing is sent to the database.
  if (ostrel::Status s = PrepareNewPersona(persona); !s) return Fail(s.error());

  // Order matters: the values bind to $1 to $12 in the column order of the INSERT, and the expiry
  // has to stay twelfth because the statement names it with TsParam(12).
  pqxx::params params{persona.tier.String(),
                      persona.display_name,
                      NullIfEmpty(persona.channel_type),
                      NullIfEmpty(persona.account_id),
                      NullIfEmpty(persona.sender_id),
                      NullIfEmpty(persona.identity_link),
                      persona.tool_overrides,
                      persona.runner_policy,
                      persona.persist_memory,
                      persona.status.String(),
                      persona.created_by,
                      OptionalMicros(persona.expires_at)};
  Result<pqxx::result> rows =
      Exec(pool_, ctx,
           "INSERT INTO personas (tier, display_name, channel_type, account_id, sender_id,"
           " identity_link, tool_overrides, runner_policy, persist_memory, status, created_by,"
           " expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb, $8::jsonb, $9, $10, $11, " +
               TsParam(12) + ") RETURNING id::text, " + Us("created_at") + ", " + Us("updated_at"),
           std::move(params));
  if (!rows) {
    // Tested on the raw error, before Prefixed wraps it. A clash with a uniqueness rule becomes a
    // sentinel the caller can recognise; other failures keep their cause.
    if (db::SqlState(rows.error()) == db::kSqlStateUniqueViolation) {
      return Fail(kErrDuplicateBinding);
    }
    return Fail(Prefixed(rows.error(), "create"));
  }
  try {
    // one_row() throws unless there is exactly one row, and the handler below turns that into an
    // error like a failed conversion.
    const pqxx::row r = rows->one_row();
    persona.id = r[0].as<std::string>();
    persona.created_at = FromMicros(r[1].as<int64_t>());
    persona.updated_at = FromMicros(r[2].as<int64_t>());
  } catch (const std::exception& e) {
    return Fail(Prefixed(db::ToError(e), "create"));
  }
  return persona.id;
}

// Writes only the fields present in the update. With a display name and an expiry given, the SQL
// sets display_name from $1 and expires_at from $2, and the id becomes $3.
ostrel::Status PgStore::UpdatePersona(const ostrel::Context& ctx, std::string_view id,
                                      const PersonaUpdate& update) {
  if (!IsUUID(id)) return Fail(kErrNotFound);
  Params p;
  std::vector<std::string> sets;
  if (update.display_name) sets.push_back("display_name = " + p.Add(*update.display_name));
  if (update.tool_overrides) {
    sets.push_back("tool_overrides = " + p.Add(*update.tool_overrides) + "::jsonb");
  }
  if (update.runner_policy) {
    sets.push_back("runner_policy = " + p.Add(*update.runner_policy) + "::jsonb");
  }
  if (update.persist_memory) sets.push_back("persist_memory = " + p.Add(*update.persist_memory));
  if (update.expires_at) {
    // An empty time is bound as NULL, and the expression from TsParam then stores NULL in
    // expires_at.
    p.Add(OptionalMicros(*update.expires_at));
    sets.push_back("expires_at = " + TsParam(p.count()));
  }
  // An update with no fields would produce invalid SQL, so it succeeds here without a query. The
  // existence of the persona is not checked in that case.
  if (sets.empty()) return OkStatus();

  std::string sql = "UPDATE personas SET ";
  for (size_t i = 0; i < sets.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += sets[i];
  }
  // Added last so that its number follows those of the SET list, however many fields were
  // included.
  sql += " WHERE id = " + p.Add(std::string(id));
  Result<pqxx::result> rows = Exec(pool_, ctx, sql, p.Take());
  if (!rows) return Fail(Prefixed(rows.error(), "update"));
  // The statement itself succeeds when no row has this id, so the row count is what reveals a
  // missing persona.
  if (rows->affected_rows() == 0) return Fail(kErrNotFound);
  return OkStatus();
}

// Checks run in a fixed order: an invalid status is reported before a missing persona, and a
// missing persona before a forbidden transition. GetPersona also handles a malformed id, so the
// UPDATE below sees only ids that named a row.
ostrel::Status PgStore::SetPersonaStatus(const ostrel::Context& ctx, std::string_view id,
                                         const Status& status) {
  if (!status.IsValid()) return Fail(kErrInvalidStatus);
  Result<Persona> current = GetPersona(ctx, id);
  if (!current) return Fail(current.error());
  if (!current->status.CanTransitionTo(status)) return Fail(kErrInvalidTransition);

  // Only the row still holding the status read above changes; a concurrent
  // change in between leaves it alone and this call reports the transition
  // as invalid.
  Result<pqxx::result> rows =
      Exec(pool_, ctx,
           "UPDATE personas SET status = $1,"
           " revoked_at = CASE WHEN $1 = 'revoked' THEN NOW() ELSE revoked_at END"
           " WHERE id = $2 AND status = $3",
           pqxx::params{status.String(), std::string(id), current->status.String()});
  if (!rows) return Fail(Prefixed(rows.error(), "set status"));
  // Suppose 'active' was read and another call then set 'revoked': the WHERE clause matches
  // nothing and the count is 0. A row deleted since the read ends the same way.
  if (rows->affected_rows() == 0) return Fail(kErrInvalidTransition);
  return OkStatus();
}

// Revokes in one statement and returns how many personas changed. Expiry is judged by the
// database's clock, and personas without an expiry are left alone. Rows already revoked are not
// matched, so they keep their first revoked_at and running this again is harmless.
Result<int64_t> PgStore::RevokeExpired(const ostrel::Context& ctx) {
  Result<pqxx::result> rows =
      Exec(pool_, ctx,
           "UPDATE personas SET status = 'revoked', revoked_at = NOW()"
           " WHERE status = 'active' AND expires_at IS NOT NULL AND expires_at < NOW()",
           pqxx::params{});
  if (!rows) return Fail(Prefixed(rows.error(), "revoke expired"));
  return static_cast<int64_t>(rows->affected_rows());
}

// Fills in the link's id and creation time on success. A malformed persona id gets the same
// kErrNotFound as a well-formed id that names no persona.
ostrel::Status PgStore::CreateIdentityLink(const ostrel::Context& ctx, IdentityLink& link) {
  if (!IsUUID(link.persona_id)) return Fail(kErrNotFound);
  Result<pqxx::result> rows =
      Exec(pool_, ctx,
           "INSERT INTO identity_links (persona_id, channel_type, account_id, sender_id)"
           " VALUES ($1, $2, $3, $4) RETURNING id::text, " +
               Us("created_at"),
           pqxx::params{link.persona_id, link.channel_type, link.account_id, link.sender_id});
  if (!rows) {
    const std::string_view state = db::SqlState(rows.error());
    // The foreign key does the existence check as part of the insert, so no separate read is
    // needed that a concurrent delete could make stale.
    if (state == db::kSqlStateForeignKeyViolation) return Fail(kErrNotFound);
    if (state == db::kSqlStateUniqueViolation) return Fail(kErrDuplicateIdentityLink);
    return Fail(Prefixed(rows.error(), "create identity link"));
  }
  try {
    const pqxx::row r = rows->one_row();
    link.id = r[0].as<std::string>();
    link.created_at = FromMicros(r[1].as<int64_t>());
  } catch (const std::exception& e) {
    return Fail(Prefixed(db::ToError(e), "create identity link"));
  }
  return OkStatus();
}

// RETURNING hands back the row as it was when deleted, in the same statement. Two concurrent calls
// for one link therefore cannot both receive it; the later one gets kErrIdentityLinkNotFound.
Result<IdentityLink> PgStore::DeleteIdentityLink(const ostrel::Context& ctx, std::string_view id) {
  if (!IsUUID(id)) return Fail(kErrIdentityLinkNotFound);
  Result<pqxx::result> rows =
      Exec(pool_, ctx, "DELETE FROM identity_links WHERE id = $1 RETURNING " + LinkColumns(),
           pqxx::params{std::string(id)});
  if (!rows) return Fail(Prefixed(rows.error(), "delete identity link"));
  if (rows->empty()) return Fail(kErrIdentityLinkNotFound);
  Result<IdentityLink> link = ScanLink((*rows)[0]);
  if (!link) return Fail(Prefixed(link.error(), "delete identity link"));
  return link;
}

// Same contract as DeleteIdentityLink, with the link named by its channel, account and sender.
// These are plain text, so no UUID test is needed.
Result<IdentityLink> PgStore::DeleteIdentityLinkBySender(const ostrel::Context& ctx,
                                                         std::string_view channel_type,
                                                         std::string_view account_id,
                                                         std::string_view sender_id) {
  Result<pqxx::result> rows = Exec(
      pool_, ctx,
      "DELETE FROM identity_links WHERE channel_type = $1 AND account_id = $2"
      " AND sender_id = $3 RETURNING " +
          LinkColumns(),
      pqxx::params{std::string(channel_type), std::string(account_id), std::string(sender_id)});
  if (!rows) return Fail(Prefixed(rows.error(), "delete identity link by sender"));
  if (rows->empty()) return Fail(kErrIdentityLinkNotFound);
  Result<IdentityLink> link = ScanLink((*rows)[0]);
  if (!link) return Fail(Prefixed(link.error(), "delete identity link by sender"));
  return link;
}

// Creates the policy for a channel, account and chat, or replaces the settings of the one already
// there. It is not a partial update: every setting is overwritten with the value in policy.
ostrel::Status PgStore::SetAudiencePolicy(const ostrel::Context& ctx, AudiencePolicy& policy) {
  if (ostrel::Status s = PrepareAudiencePolicy(policy, "persona pgstore"); !s) return s;

  pqxx::params params{policy.channel_type,
                      policy.account_id,
                      NullIfEmpty(policy.chat_id),
                      policy.enabled,
                      policy.memory_access.String(),
                      policy.tool_overrides,
                      policy.runner_policy,
                      policy.persist_memory,
                      policy.rate_limit,
                      policy.response_config};
  // The conflict branch sets neither the id nor created_at, so after a replacement RETURNING gives
  // the existing row's values. A row comes back from both the insert and the update branch, which
  // one_row() below depends on.
  Result<pqxx::result> rows =
      Exec(pool_, ctx,
           "INSERT INTO audience_policies (channel_type, account_id, chat_id, enabled,"
           " memory_access, tool_overrides, runner_policy, persist_memory, rate_limit,"
           " response_config) VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7::jsonb, $8, $9::jsonb,"
           " $10::jsonb) ON CONFLICT ON CONSTRAINT audience_policies_scope_unique DO UPDATE SET"
           " enabled = EXCLUDED.enabled, memory_access = EXCLUDED.memory_access,"
           " tool_overrides = EXCLUDED.tool_overrides, runner_policy = EXCLUDED.runner_policy,"
           " persist_memory = EXCLUDED.persist_memory, rate_limit = EXCLUDED.rate_limit,"
           " response_config = EXCLUDED.response_config"
           " RETURNING id::text, " +
               Us("created_at") + ", " + Us("updated_at"),
           std::move(params));
  if (!rows) return Fail(Prefixed(rows.error(), "set audience policy"));
  try {
    const pqxx::row r = rows->one_row();
    policy.id = r[0].as<std::string>();
    policy.created_at = FromMicros(r[1].as<int64_t>());
    policy.updated_at = FromMicros(r[2].as<int64_t>());
  } catch (const std::exception& e) {
    return Fail(Prefixed(db::ToError(e), "set audience policy"));
  }
  return OkStatus();
}

// Removes one exact scope, matched as in GetAudiencePolicy: an empty chat_id deletes the policy
// without a chat and leaves those of particular chats in place.
ostrel::Status PgStore::DeleteAudiencePolicy(const ostrel::Context& ctx,
                                             std::string_view channel_type,
                                             std::string_view account_id,
                                             std::string_view chat_id) {
  Result<pqxx::result> rows =
      Exec(pool_, ctx,
           "DELETE FROM audience_policies WHERE channel_type = $1 AND account_id = $2"
           " AND chat_id IS NOT DISTINCT FROM $3::text",
           pqxx::params{std::string(channel_type), std::string(account_id), NullIfEmpty(chat_id)});
  if (!rows) return Fail(Prefixed(rows.error(), "delete audience policy"));
  if (rows->affected_rows() == 0) return Fail(kErrAudiencePolicyNotFound);
  return OkStatus();
}

// Appends one entry and fills in its id and time. An empty persona_id is stored as NULL, for
// events tied to no persona. The id is not tested beforehand, so other text that is not a UUID
// fails the cast and returns as a wrapped database error.
ostrel::Status PgStore::LogAudit(const ostrel::Context& ctx, AuditEntry& entry) {
  // An empty string is not valid JSON and the ::jsonb cast would reject it. The default is written
  // into the caller's entry, so it shows what was stored.
  if (entry.details.empty()) entry.details = kEmptyJsonObject;
  Result<pqxx::result> rows =
      Exec(pool_, ctx,
           "INSERT INTO persona_audit_log (persona_id, action, actor, details)"
           " VALUES ($1::uuid, $2, $3, $4::jsonb) RETURNING id::text, " +
               Us("created_at"),
           pqxx::params{NullIfEmpty(entry.persona_id), entry.action, entry.actor, entry.details});
  if (!rows) return Fail(Prefixed(rows.error(), "log audit"));
  try {
    const pqxx::row r = rows->one_row();
    entry.id = r[0].as<std::string>();
    entry.created_at = FromMicros(r[1].as<int64_t>());
  } catch (const std::exception& e) {
    return Fail(Prefixed(db::ToError(e), "log audit"));
  }
  return OkStatus();
}

// Deletes entries strictly older than before and returns how many went; one made exactly at that
// time stays.
Result<int64_t> PgStore::PurgeAuditLog(const ostrel::Context& ctx, TimePoint before) {
  Result<pqxx::result> rows =
      Exec(pool_, ctx, "DELETE FROM persona_audit_log WHERE created_at < " + TsParam(1),
           pqxx::params{ToMicros(before)});
  if (!rows) return Fail(Prefixed(rows.error(), "purge audit"));
  return static_cast<int64_t>(rows->affected_rows());
}

}  // namespace ostrel::persona::pgstore
