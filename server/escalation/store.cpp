/*
 * Keeps escalation requests in PostgreSQL and takes them from pending to decided or expired. Each
 * method runs its SQL through db::ExecOne, and the reads share one column list, which ScanRow
 * decodes by position. Competing decisions are settled by the database rather than a lock here:
 * the statements that settle a request match only rows still stored as pending. Expiry is judged
 * by the database's now(), while the time of a decision comes from clock_.
 */
#include "server/escalation/store.h"

#include <pqxx/pqxx>

#include "server/db/micros.h"
#include "server/db/pool.h"
#include "server/db/statement.h"

namespace ostrel::escalation {
namespace {

// A pending row past its expires_at can no longer be decided, so it reads
// as expired even before the expirer's next pass has marked it.
#define OSTREL_ESCALATION_LIVE "expires_at > now()"
// Changes only what is read: a row that expired a minute ago reads as expired but is still stored
// as pending, which is what lets kExpireStale find it. The comparison is strict, so a row is
// already expired at the very instant of expires_at.
#define OSTREL_ESCALATION_STATUS \
  "CASE WHEN status = 'pending' AND NOT " OSTREL_ESCALATION_LIVE " THEN 'expired' ELSE status END"

// The 18 stored columns in the record's order, times as epoch microseconds.
#define OSTREL_ESCALATION_COLUMNS                                                                              \
  "id, run_id, session_id, tool_name, tool_call_id, args_summary, risk_level, reason, confidence, "           \
  OSTREL_ESCALATION_STATUS ", channel_name, recipient_id, notify_msg_id, " OSTREL_DB_EPOCH_US("created_at") \
  ", " OSTREL_DB_EPOCH_US("expires_at") ", " OSTREL_DB_EPOCH_US("resolved_at") ", resolved_by, resolution_reason"

constexpr const char* kSelectByID = "SELECT " OSTREL_ESCALATION_COLUMNS " FROM escalations WHERE id = $1";
// A run can have several requests; this picks the newest.
constexpr const char* kSelectByRun =
    "SELECT " OSTREL_ESCALATION_COLUMNS " FROM escalations WHERE run_id = $1 ORDER BY created_at DESC LIMIT 1";
constexpr const char* kSelectAll =
    "SELECT " OSTREL_ESCALATION_COLUMNS " FROM escalations ORDER BY created_at DESC LIMIT 200";
constexpr const char* kSelectBySession =
    "SELECT " OSTREL_ESCALATION_COLUMNS " FROM escalations WHERE session_id = $1 ORDER BY created_at DESC";
// Oldest first, so the longest wait comes first. WHERE sees the stored status, not the CASE of the
// select list, so overdue rows need the second condition to be left out.
constexpr const char* kSelectPending =
    "SELECT " OSTREL_ESCALATION_COLUMNS " FROM escalations WHERE status = 'pending' AND " OSTREL_ESCALATION_LIVE
    " ORDER BY created_at ASC";

// Leaves notify_msg_id, resolved_at, resolved_by and resolution_reason to the table's defaults. Of
// these only resolved_at may be null, since ScanRow converts the others without a null check.
constexpr const char* kInsert =
    "INSERT INTO escalations (id, run_id, session_id, tool_name, tool_call_id, args_summary, risk_level, reason, "
    "confidence, status, channel_name, recipient_id, created_at, expires_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, " OSTREL_DB_FROM_US("$13") ", " OSTREL_DB_FROM_US(
        "$14") ")";

// Overdue requests, and those of runs that ended while they waited (a server
// stopped under them): no run acts on their decision any more.
constexpr const char* kExpireStale =
    "UPDATE escalations SET status = 'expired', resolved_at = now() "
    "WHERE status = 'pending' AND (expires_at < now() OR run_id IN "
    "(SELECT run_id FROM runs WHERE status IN ('completed', 'failed'))) RETURNING id";

// A decision on a pending row that is past its expires_at, or whose run has
// ended (stopped at a shutdown, or ended by the start after a crash), is
// refused: the same statement expires the row instead, as the expirer
// would, so no one is told "approved" for a call that will never run.
#define OSTREL_ESCALATION_DECIDABLE                                                                    \
  "(" OSTREL_ESCALATION_LIVE " AND NOT EXISTS (SELECT 1 FROM runs WHERE runs.run_id = escalations.run_id " \
  "AND runs.status IN ('completed', 'failed')))"
// All expressions of one UPDATE see the old row and the same now(), so the four CASEs agree and a
// row is never half decided, half expired. Of two decisions at once, the second finds the row no
// longer pending and returns nothing. RETURNING gives the new status, which tells the caller which
// branch was taken.
constexpr const char* kResolve =
    "UPDATE escalations SET "
    "status = CASE WHEN " OSTREL_ESCALATION_DECIDABLE " THEN $2 ELSE 'expired' END, "
    "resolved_at = CASE WHEN " OSTREL_ESCALATION_DECIDABLE " THEN " OSTREL_DB_FROM_US("$3") " ELSE now() END, "
    "resolved_by = CASE WHEN " OSTREL_ESCALATION_DECIDABLE " THEN $4 ELSE '' END, "
    "resolution_reason = CASE WHEN " OSTREL_ESCALATION_DECIDABLE " THEN $5 ELSE '' END "
    "WHERE id = $1 AND status = 'pending' RETURNING status";
#undef OSTREL_ESCALATION_DECIDABLE

constexpr const char* kUpdateNotify = "UPDATE escalations SET notify_msg_id = $2 WHERE id = $1";

// The run goes back to "running" only from "paused_escalation", and only
// when no other request of the run still waits for a decision.
constexpr const char* kResumeRun =
    "UPDATE runs SET status = 'running', updated_at = NOW() "
    "WHERE run_id = (SELECT run_id FROM escalations WHERE id = $1) AND status = 'paused_escalation' "
    "AND NOT EXISTS (SELECT 1 FROM escalations o WHERE o.run_id = runs.run_id AND o.status = 'pending' "
    "AND o.id <> $1)";

#undef OSTREL_ESCALATION_COLUMNS
#undef OSTREL_ESCALATION_STATUS
#undef OSTREL_ESCALATION_LIVE

// The indexes follow OSTREL_ESCALATION_COLUMNS, so a column added or moved there must be moved
// here too. The persona fields are not among the columns and keep their defaults.
Escalation ScanRow(const pqxx::row& r) {
  Escalation e;
  e.id = r[0].as<std::string>();
  e.run_id = r[1].as<std::string>();
  e.session_id = r[2].as<std::string>();
  e.tool_name = r[3].as<std::string>();
  e.tool_call_id = r[4].as<std::string>();
  e.args_summary = r[5].as<std::string>();
  e.risk_level = r[6].as<std::string>();
  e.reason = r[7].as<std::string>();
  // Stored in single precision: 0.9 comes back as about 0.89999998, so compare it with a
  // tolerance.
  e.confidence = static_cast<double>(r[8].as<float>());
  e.status = r[9].as<std::string>();
  e.channel_name = r[10].as<std::string>();
  e.recipient_id = r[11].as<std::string>();
  e.notify_message_id = r[12].as<std::string>();
  e.created_at = db::FromMicros(r[13].as<int64_t>());
  e.expires_at = db::FromMicros(r[14].as<int64_t>());
  // Null until the request is settled; converting a null would throw, so the field keeps its
  // default.
  if (!r[15].is_null()) e.resolved_at = db::FromMicros(r[15].as<int64_t>());
  e.resolved_by = r[16].as<std::string>();
  e.resolution_reason = r[17].as<std::string>();
  return e;
}

}  // namespace

Status PostgresStore::Create(const Context& ctx, const Escalation& e) {
  Result<pqxx::result> r = db::ExecOne(
      ctx, pool_, kInsert,
      pqxx::params{e.id, e.run_id, e.session_id, e.tool_name, e.tool_call_id, e.args_summary, e.risk_level, e.reason,
                   static_cast<float>(e.confidence), e.status, e.channel_name, e.recipient_id,
                   db::ToMicros(e.created_at), db::ToMicros(e.expires_at)},
      "");
  if (!r) return Fail(r.error());
  return OkStatus();
}

// Returns the ids of the rows this call expired, or an empty list. A row stops matching once it is
// marked, so a later pass does not return it again.
Result<std::vector<std::string>> PostgresStore::ExpireStale(const Context& ctx) {
  Result<pqxx::result> r = db::ExecOne(ctx, pool_, kExpireStale, pqxx::params{}, "expire stale escalations");
  if (!r) return Fail(r.error());
  return db::ScanRows<std::string>(*r, [](const pqxx::row& row) { return row[0].as<std::string>(); });
}

Result<Escalation> PostgresStore::Get(const Context& ctx, std::string_view id) {
  Result<pqxx::result> r = db::ExecOne(ctx, pool_, kSelectByID, pqxx::params{id}, "get escalation");
  if (!r) return Fail(r.error());
  Result<std::optional<Escalation>> row = db::ScanFirst<Escalation>(*r, ScanRow, "scan escalation");
  if (!row) return Fail(row.error());
  // The outer result reports a row that could not be decoded, the inner optional that there was no
  // row; only the latter is kErrNotFound.
  if (!*row) return Fail(kErrNotFound);
  return std::move(**row);
}

Result<Escalation> PostgresStore::GetByRunID(const Context& ctx, std::string_view run_id) {
  Result<pqxx::result> r = db::ExecOne(ctx, pool_, kSelectByRun, pqxx::params{run_id}, "get escalation by run");
  if (!r) return Fail(r.error());
  Result<std::optional<Escalation>> row = db::ScanFirst<Escalation>(*r, ScanRow, "scan escalation");
  if (!row) return Fail(row.error());
  if (!*row) return Fail(kErrNotFound);
  return std::move(**row);
}

// Serves the three list queries. The SQL must select the shared column list in its order, because
// ScanRow reads by position. No matching rows give an empty list, not kErrNotFound.
Result<std::vector<Escalation>> PostgresStore::List(const Context& ctx, std::string_view sql, pqxx::params params) {
  Result<pqxx::result> r = db::ExecOne(ctx, pool_, sql, std::move(params), "list escalations");
  if (!r) return Fail(r.error());
  return db::ScanRows<Escalation>(*r, ScanRow, "scan escalation");
}

Result<std::vector<Escalation>> PostgresStore::ListAll(const Context& ctx) { return List(ctx, kSelectAll, {}); }

Result<std::vector<Escalation>> PostgresStore::ListBySession(const Context& ctx, std::string_view session_id) {
  return List(ctx, kSelectBySession, pqxx::params{session_id});
}

Result<std::vector<Escalation>> PostgresStore::ListPending(const Context& ctx) {
  return List(ctx, kSelectPending, {});
}

// Tries the update first and looks at the row only if nothing matched. Reading before writing
// would leave a gap in which another decision or the expirer could settle the request.
Status PostgresStore::Resolve(const Context& ctx, const Resolution& res) {
  Result<pqxx::result> r = db::ExecOne(ctx, pool_, kResolve,
                                       pqxx::params{res.escalation_id, res.decision, db::ToMicros(clock_.Now()),
                                                    res.resolved_by, res.reason},
                                       "");
  if (!r) return Fail(r.error());
  if (!r->empty()) {
    // The statement wrote to the row, but expired it instead of storing the decision, so the
    // caller gets an error although the row has changed.
    if ((*r)[0][0].as<std::string>() == kStatusExpired) return Fail(kErrExpired);
    return OkStatus();
  }
  // Nothing was updated: the id is unknown or the request is no longer pending. Reading it back
  // tells the two apart.
  Result<Escalation> current = Get(ctx, res.escalation_id);
  if (!current) return Fail(current.error());  // kErrNotFound when there is no row
  if (current->IsResolved()) return Fail(kErrAlreadyResolved);
  return Fail(kErrNotFound);
}

// Sets the id whatever the status, so a request decided while its notice was being sent still gets
// it. An unknown id changes no row and still returns OK.
Status PostgresStore::UpdateNotifyMessageID(const Context& ctx, std::string_view id, std::string_view message_id) {
  Result<pqxx::result> r =
      db::ExecOne(ctx, pool_, kUpdateNotify, pqxx::params{id, message_id}, "update escalation notify message id");
  if (!r) return Fail(r.error());
  return OkStatus();
}

// True only if this call set the run back to running. With e1 decided and e2 still pending, the
// call for e1 returns false; once e2 is decided, the call for e2 returns true. The check uses the
// stored status, so an overdue request holds the run back until it is marked expired.
Result<bool> PostgresStore::ResumeRun(const Context& ctx, std::string_view id) {
  Result<pqxx::result> r = db::ExecOne(ctx, pool_, kResumeRun, pqxx::params{id}, "resume run after escalation");
  if (!r) return Fail(r.error());
  return r->affected_rows() > 0;
}

// Returns the number of rows deleted. The age counts from the decision, or from creation where no
// decision time is stored. It is cut to whole microseconds, so 1500 ns becomes 1. Overdue rows
// still stored as pending are kept until they are marked.
Result<int64_t> PostgresStore::DeleteDecidedBefore(const Context& ctx, std::chrono::nanoseconds age) {
  Result<pqxx::result> r = db::ExecOne(
      ctx, pool_,
      "DELETE FROM escalations WHERE status <> 'pending' "
      "AND COALESCE(resolved_at, created_at) < now() - $1::bigint * INTERVAL '1 microsecond'",
      pqxx::params{std::chrono::duration_cast<std::chrono::microseconds>(age).count()}, "");
  if (!r) return Fail(r.error());
  return static_cast<int64_t>(r->affected_rows());
}

}  // namespace ostrel::escalation
