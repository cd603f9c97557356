/*
 * Stores undeliverable notifications in `scheduler_dlq` and lists, replays and purges them. Reads
 * select one shared column list and turn rows into entries with Scan, while purges only stamp a
 * column and leave the row in place. Operations on a single entry first check that the id is a
 * UUID and report a malformed, unknown or purged id with the same error. Replay is the one
 * operation that spans several writes: it claims the entry, hands a delivery to the outbox and
 * commits both together.
 */
#include "server/scheduler/dlq.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "lib/runtime/gotext.h"
#include "lib/runtime/text.h"
#include "server/db/errors.h"
#include "server/db/micros.h"
#include "server/db/pool.h"
#include "server/db/statement.h"

namespace ostrel::scheduler {
namespace {

// The order is a contract with Scan, which reads by position: a column added or moved here needs
// the same change there. It is a macro so that it joins the neighbouring SQL literals at compile
// time. Times travel as integer microseconds since the epoch, which db::FromMicros turns back into
// time points.
#define OSTREL_SCHED_DLQ_COLUMNS                                                                          \
  "id::text, notification_id, task_id, exec_id, category, urgency, body, target_channel, error, "         \
  "error_category, attempt_count, " OSTREL_DB_EPOCH_US("original_created_at") ", " OSTREL_DB_EPOCH_US( \
      "moved_at") ", " OSTREL_DB_EPOCH_US("replayed_at") ", " OSTREL_DB_EPOCH_US("purged_at")

std::optional<TimePoint> OptTime(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return db::FromMicros(f.as<int64_t>());
}

// Only the last two columns may be NULL. libpqxx throws when as<T>() meets NULL in a plain type
// such as std::string or int, so a NULL elsewhere fails the read.
DLQEntry Scan(const pqxx::row& r) {
  DLQEntry e;
  e.id = r[0].as<std::string>();
  e.notification_id = r[1].as<std::string>();
  e.task_id = r[2].as<std::string>();
  e.exec_id = r[3].as<std::string>();
  e.category = r[4].as<std::string>();
  e.urgency = r[5].as<std::string>();
  e.body = r[6].as<std::string>();
  e.target_channel = r[7].as<std::string>();
  e.error = r[8].as<std::string>();
  e.error_category = r[9].as<std::string>();
  e.attempt_count = r[10].as<int>();
  e.original_created_at = db::FromMicros(r[11].as<int64_t>());
  e.moved_at = db::FromMicros(r[12].as<int64_t>());
  e.replayed_at = OptTime(r[13]);
  e.purged_at = OptTime(r[14]);
  return e;
}

Error NotFound(std::string_view id) { return Error("DLQ entry not found: " + std::string(id)); }

}  // namespace

// ordered_json keeps the keys in the order they are added here. The two optional times are left
// out when unset rather than written as null, so a reader must test for the key.
nlohmann::ordered_json ToJson(const DLQEntry& e) {
  nlohmann::ordered_json out;
  out["id"] = e.id;
  out["notification_id"] = e.notification_id;
  out["task_id"] = e.task_id;
  out["exec_id"] = e.exec_id;
  out["category"] = e.category;
  out["urgency"] = e.urgency;
  out["body"] = e.body;
  out["target_channel"] = e.target_channel;
  out["error"] = e.error;
  out["error_category"] = e.error_category;
  out["attempt_count"] = e.attempt_count;
  out["original_created_at"] = FormatRFC3339Nano(e.original_created_at);
  out["moved_at"] = FormatRFC3339Nano(e.moved_at);
  if (e.replayed_at) out["replayed_at"] = FormatRFC3339Nano(*e.replayed_at);
  if (e.purged_at) out["purged_at"] = FormatRFC3339Nano(*e.purged_at);
  return out;
}

// Leaves `id`, `moved_at`, `replayed_at` and `purged_at` of `e` unused: the insert does not name
// those columns, so the table supplies their values.
Status DLQStore::MoveToDLQ(const Context& ctx, const DLQEntry& e) {
  Result<pqxx::result> done = db::ExecOne(
      ctx, pool_,
      "INSERT INTO scheduler_dlq (notification_id, task_id, exec_id, category, urgency, body, target_channel, "
      "error, error_category, attempt_count, original_created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
      "$10, " OSTREL_DB_FROM_US("$11") ")",
      pqxx::params{e.notification_id, e.task_id, e.exec_id, e.category, e.urgency, e.body, e.target_channel, e.error,
                   e.error_category, e.attempt_count, db::ToMicros(e.original_created_at)},
      "move to DLQ");
  if (!done) return Fail(done.error());
  return OkStatus();
}

Result<std::pair<std::vector<DLQEntry>, int>> DLQStore::List(const Context& ctx, const DLQFilter& filter) {
  // A limit of 0, the filter's default, or below gives 50, and 1000 is cut to 500. A negative
  // offset counts as 0.
  const int limit = filter.limit <= 0 ? 50 : std::min(filter.limit, 500);
  const int offset = std::max(filter.offset, 0);
  std::string where = "purged_at IS NULL";
  pqxx::params params;
  // Counts the placeholders used so far, so that the text and `params` stay in step. With both
  // filters the task is $1, the category $2, the limit $3 and the offset $4; with the category
  // alone it is $1, the limit $2 and the offset $3. Filter values go in as parameters and are not
  // spliced into the text.
  int n = 0;
  if (!filter.task_id.empty()) {
    where += " AND task_id = $" + std::to_string(++n);
    params.append(filter.task_id);
  }
  if (!filter.error_category.empty()) {
    where += " AND error_category = $" + std::to_string(++n);
    params.append(filter.error_category);
  }
  Result<db::WorkTx> work = db::WorkTx::Begin(ctx, pool_, "count DLQ");
  if (!work) return Fail(work.error());
  int total = 0;
  try {
    // Counts all entries that match the filter, whatever the page, so a caller can work out how
    // many pages there are.
    total = work->tx().exec("SELECT count(*) FROM scheduler_dlq WHERE " + where, params)[0][0].as<int>();
  } catch (const std::exception& e) {
    return Fail(Wrap(work->lease().ToError(e), "count DLQ"));
  }
  pqxx::result rows;
  try {
    // A copy, because the count takes only the filter values while the page query needs the limit
    // and offset after them.
    pqxx::params page = params;
    page.append(limit);
    page.append(offset);
    rows = work->tx().exec("SELECT " OSTREL_SCHED_DLQ_COLUMNS " FROM scheduler_dlq WHERE " + where +
                               " ORDER BY moved_at DESC LIMIT $" + std::to_string(n + 1) + " OFFSET $" +
                               std::to_string(n + 2),
                           page);
  } catch (const std::exception& e) {
    return Fail(Wrap(work->lease().ToError(e), "list DLQ"));
  }
  Result<std::vector<DLQEntry>> entries = db::ScanRows<DLQEntry>(rows, Scan, "scan DLQ");
  if (!entries) return Fail(entries.error());
  return std::pair{std::move(*entries), total};
}

Result<DLQEntry> DLQStore::Get(const Context& ctx, std::string_view id) {
  if (!IsUUID(id)) return Fail(NotFound(id));  // no entry has it; the database would refuse the text
  Result<pqxx::result> rows = db::ExecOne(
      ctx, pool_, "SELECT " OSTREL_SCHED_DLQ_COLUMNS " FROM scheduler_dlq WHERE id = $1 AND purged_at IS NULL",
      pqxx::params{id}, "get DLQ");
  if (!rows) return Fail(rows.error());
  Result<std::optional<DLQEntry>> e = db::ScanFirst<DLQEntry>(*rows, Scan, "get DLQ");
  if (!e) return Fail(e.error());
  if (!*e) return Fail(NotFound(id));
  return **e;
}

// Does not look at an earlier `replayed_at`, so a second call succeeds and moves the stamp
// forward. Replay, in contrast, refuses an entry that is already stamped.
Status DLQStore::MarkReplayed(const Context& ctx, std::string_view id) {
  if (!IsUUID(id)) return Fail(NotFound(id));
  Result<pqxx::result> done = db::ExecOne(
      ctx, pool_, "UPDATE scheduler_dlq SET replayed_at = NOW() WHERE id = $1 AND purged_at IS NULL",
      pqxx::params{id}, "mark replayed");
  if (!done) return Fail(done.error());
  // An UPDATE that matches nothing is no database error, so the row count is what reveals an
  // unknown or purged id.
  if (done->affected_rows() == 0) return Fail(NotFound(id));
  return OkStatus();
}

// Cuts `age` down to whole microseconds: 1500 ns becomes 1. Age is measured from `moved_at` by the
// database's clock. Entries purged earlier keep their first stamp and are not in the returned
// count.
Result<int64_t> DLQStore::Purge(const Context& ctx, std::chrono::nanoseconds age) {
  Result<pqxx::result> done = db::ExecOne(
      ctx, pool_,
      "UPDATE scheduler_dlq SET purged_at = NOW() WHERE moved_at < NOW() - $1::int8 * INTERVAL '1 microsecond' "
      "AND purged_at IS NULL",
      pqxx::params{static_cast<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(age).count())},
      "purge DLQ");
  if (!done) return Fail(done.error());
  return static_cast<int64_t>(done->affected_rows());
}

Status DLQStore::PurgeByID(const Context& ctx, std::string_view id) {
  if (!IsUUID(id)) return Fail(NotFound(id));
  Result<pqxx::result> done = db::ExecOne(
      ctx, pool_, "UPDATE scheduler_dlq SET purged_at = NOW() WHERE id = $1 AND purged_at IS NULL",
      pqxx::params{id}, "purge DLQ by ID");
  if (!done) return Fail(done.error());
  if (done->affected_rows() == 0) return Fail(NotFound(id));
  return OkStatus();
}

// Returns nullopt on success. Each early return leaves the transaction uncommitted, and libpqxx
// rolls back a pqxx::work destroyed in that state, so a failure after the claim also undoes the
// claim and the entry can be replayed later.
std::optional<DLQStore::ReplayError> DLQStore::Replay(const Context& ctx, std::string_view id,
                                                      const std::string& delivery_id, ReplayOutbox& outbox) {
  if (!IsUUID(id)) return ReplayError{ReplayFailure::kLookup, NotFound(id)};
  Result<db::WorkTx> work = db::WorkTx::Begin(ctx, pool_, "get DLQ");
  if (!work) return ReplayError{ReplayFailure::kLookup, work.error()};
  pqxx::work& tx = work->tx();
  DLQEntry entry;
  try {
    // The claim: of concurrent replays, the first to stamp the entry wins;
    // the others wait for its commit and then find it replayed.
    pqxx::result claimed = tx.exec(
        "UPDATE scheduler_dlq SET replayed_at = NOW() WHERE id = $1 AND replayed_at IS NULL AND purged_at IS NULL "
        "RETURNING " OSTREL_SCHED_DLQ_COLUMNS,
        pqxx::params{id});
    // An empty claim has two causes, and the second query tells them apart: no live row means not
    // found, a live row means it was already replayed.
    if (claimed.empty()) {
      pqxx::result live = tx.exec("SELECT 1 FROM scheduler_dlq WHERE id = $1 AND purged_at IS NULL", pqxx::params{id});
      if (live.empty()) return ReplayError{ReplayFailure::kLookup, NotFound(id)};
      return ReplayError{ReplayFailure::kLookup, Error(kErrAlreadyReplayed)};
    }
    entry = Scan(claimed[0]);
  } catch (const std::exception& e) {
    return ReplayError{ReplayFailure::kLookup, Wrap(work->lease().ToError(e), "get DLQ")};
  }
  // From here on failures are kInsert, which tells the caller that the entry was found and claimed
  // but its delivery was not stored.
  try {
    outbox.InsertPending(tx, ReplayDelivery{delivery_id, entry.category, entry.urgency, entry.body,
                                            entry.target_channel, entry.task_id});
  } catch (const std::exception& e) {
    return ReplayError{ReplayFailure::kInsert, Wrap(work->lease().ToError(e), "insert replay delivery")};
  }
  try {
    // Claim and delivery become visible to others together here. InsertPending must therefore
    // write through `tx` and leave the commit to this method.
    tx.commit();
  } catch (const std::exception& e) {
    return ReplayError{ReplayFailure::kInsert, Wrap(work->lease().ToError(e), "commit replay")};
  }
  return std::nullopt;
}

}  // namespace ostrel::scheduler
