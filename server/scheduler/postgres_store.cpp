/*
 * Stores scheduled tasks and their execution records in PostgreSQL through a connection pool.
 * Single statements go through db::ExecOne, while Get, List, Insert and RunLocked open a
 * db::WorkTx of their own. Fixed SQL texts share two column lists, and the scan functions read
 * those columns by position, so a list and its scanner must change together. RunLocked reads a
 * task with a row lock and hands the callback a PgLockedTask, whose steps run in that one
 * transaction until RunLocked commits it. Database exceptions become Error values that carry the
 * name of the step. Several methods check that an id is a UUID before any query and treat other
 * text as a task or execution that does not exist.
 */
#include "server/scheduler/postgres_store.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "lib/runtime/text.h"
#include "server/db/errors.h"
#include "server/db/micros.h"
#include "server/db/pool.h"
#include "server/db/statement.h"

namespace ostrel::scheduler {
namespace {

// ScanTask reads these sixteen columns as r[0] to r[15], so a column added or moved here shifts
// its indexes. Times travel as integer microseconds. cron_expr may be NULL for a one-time task and
// is read as an empty string, because converting NULL to std::string throws.
#define OSTREL_SCHED_TASK_COLUMNS                                                                    \
  "id::text, user_id::text, name, description, COALESCE(cron_expr, ''), timezone, " OSTREL_DB_EPOCH_US( \
      "next_run_at") ", " OSTREL_DB_EPOCH_US("last_run_at") ", " OSTREL_DB_EPOCH_US(                 \
      "ends_at") ", status, payload::text, max_runs, run_count, retry_count, " OSTREL_DB_EPOCH_US(   \
      "created_at") ", " OSTREL_DB_EPOCH_US("updated_at")

// ScanExecution reads these as r[0] to r[7], in this order.
#define OSTREL_SCHED_EXEC_COLUMNS                                                      \
  "id::text, task_id::text, run_id, status, error, " OSTREL_DB_EPOCH_US("started_at") \
  ", " OSTREL_DB_EPOCH_US("completed_at") ", duration_ms"

constexpr const char* kGet = "SELECT " OSTREL_SCHED_TASK_COLUMNS " FROM scheduled_tasks WHERE id = $1";
// FOR UPDATE keeps the row locked until the transaction ends, so other writers of the same task
// wait.
constexpr const char* kGetForUpdate =
    "SELECT " OSTREL_SCHED_TASK_COLUMNS " FROM scheduled_tasks WHERE id = $1 FOR UPDATE";

// RETURNING hands back the creation and update times the database filled in, which Insert copies
// into the caller's task.
constexpr const char* kInsert =
    "INSERT INTO scheduled_tasks (id, user_id, name, description, cron_expr, timezone, next_run_at, "
    "ends_at, status, payload, max_runs) VALUES ($1, $2, $3, $4, $5, $6, " OSTREL_DB_FROM_US(
        "$7") ", " OSTREL_DB_FROM_US("$8") ", $9, $10::jsonb, $11) RETURNING " OSTREL_DB_EPOCH_US("created_at") ", " OSTREL_DB_EPOCH_US("updated_at");

// A NULL $5 means the caller gave no start time, and the database clock supplies it. The value
// stored comes back either way.
constexpr const char* kInsertExecution =
    "INSERT INTO schedule_executions (id, task_id, run_id, status, started_at) VALUES ($1, $2, $3, $4, "
    "COALESCE(" OSTREL_DB_FROM_US("$5") ", NOW())) RETURNING " OSTREL_DB_EPOCH_US("started_at");

constexpr const char* kUpdateExecution =
    "UPDATE schedule_executions SET status = $1, error = $2, completed_at = " OSTREL_DB_FROM_US(
        "$3") ", duration_ms = $4 WHERE id = $5";

constexpr const char* kAttachRun = "UPDATE schedule_executions SET run_id = $1 WHERE id = $2";

// The status test lets an execution be finished once: a second call matches no row and returns
// nothing. The duration is in milliseconds, so 1.5 seconds gives 1500. It is held between 0 and
// 2147483647 before the cast, since a larger number would make the int4 cast fail the whole
// statement.
constexpr const char* kFinishExecution =
    "UPDATE schedule_executions SET status = $1, error = $2, completed_at = NOW(), "
    "duration_ms = LEAST(GREATEST(EXTRACT(EPOCH FROM NOW() - started_at) * 1000, 0), 2147483647)::int4 "
    "WHERE id = $3 AND status = 'running' RETURNING task_id::text";

// The run's own row says how it ended; its end time is its last update.
constexpr const char* kEndExecutionsOfEndedRuns =
    "UPDATE schedule_executions e SET status = r.status, error = r.error, completed_at = r.updated_at, "
    "duration_ms = LEAST(GREATEST(EXTRACT(EPOCH FROM r.updated_at - e.started_at) * 1000, 0), 2147483647)::int4 "
    "FROM runs r WHERE e.status = 'running' AND e.run_id <> '' AND r.run_id = e.run_id "
    "AND r.status IN ('completed', 'failed') RETURNING e.task_id::text, r.status, r.error";

// One-time means cron_expr is NULL or empty, and only a completed task qualifies. The run is
// handed back by lowering run_count, from 1 to 0 for example, and a count already at 0 stays
// there. next_run_at keeps its value.
constexpr const char* kReopenOneTime =
    "UPDATE scheduled_tasks SET status = 'active', run_count = GREATEST(run_count - 1, 0), updated_at = NOW() "
    "WHERE id = $1 AND status = 'completed' AND COALESCE(cron_expr, '') = '' RETURNING id::text";

// The id is $1 here but the last parameter in kSetStatus and kUpdateExecution, so the callers bind
// in different orders. A NULL $2 clears the next run.
constexpr const char* kMarkExecuted =
    "UPDATE scheduled_tasks SET run_count = run_count + 1, last_run_at = NOW(), next_run_at = " OSTREL_DB_FROM_US(
        "$2") ", updated_at = NOW() WHERE id = $1";

constexpr const char* kSetStatus = "UPDATE scheduled_tasks SET status = $1, updated_at = NOW() WHERE id = $2";

using Row = pqxx::row;

// NULL stays an absent value instead of becoming the epoch, which would be a real time.
std::optional<TimePoint> OptTaskTime(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return db::FromMicros(f.as<int64_t>());
}

// The reverse of OptTaskTime for binding: an absent time is sent as NULL.
std::optional<int64_t> OptMicros(const std::optional<TimePoint>& t) {
  if (!t) return std::nullopt;
  return db::ToMicros(*t);
}

// One task row; the payload decoded (a failure throws ParseFailure).
struct ParseFailure {
  // ParseFailure does not derive from std::exception, so a caller of ScanTask needs a catch clause
  // of its own for it. The id lets the message name the row whose payload could not be read.
  std::string task_id;
  Error error;
};

Task ScanTask(const Row& r) {
  Task t;
  t.id = r[0].as<std::string>();
  t.user_id = r[1].as<std::string>();
  t.name = r[2].as<std::string>();
  t.description = r[3].as<std::string>();
  t.cron_expr = r[4].as<std::string>();
  t.timezone = r[5].as<std::string>();
  t.next_run_at = OptTaskTime(r[6]);
  t.last_run_at = OptTaskTime(r[7]);
  t.ends_at = OptTaskTime(r[8]);
  t.status = r[9].as<std::string>();
  // The payload is parsed from its JSON text, and a failure abandons the whole task, so no caller
  // gets one with a default payload.
  Result<Payload> p = ParsePayload(r[10].view());
  if (!p) throw ParseFailure{t.id, p.error()};
  t.payload = std::move(*p);
  t.max_runs = r[11].as<int>();
  t.run_count = r[12].as<int>();
  t.retry_count = r[13].as<int>();
  t.created_at = db::FromMicros(r[14].as<int64_t>());
  t.updated_at = db::FromMicros(r[15].as<int64_t>());
  return t;
}

// Only completed_at may be NULL here, as for an execution still running. The other columns are
// converted directly, and a NULL in one of them would throw.
ExecutionRecord ScanExecution(const Row& r) {
  ExecutionRecord e;
  e.id = r[0].as<std::string>();
  e.task_id = r[1].as<std::string>();
  e.run_id = r[2].as<std::string>();
  e.status = r[3].as<std::string>();
  e.error = r[4].as<std::string>();
  e.started_at = db::FromMicros(r[5].as<int64_t>());
  e.completed_at = OptTaskTime(r[6]);
  e.duration_ms = r[7].as<int64_t>();
  return e;
}

Error ParseError(const ParseFailure& f) { return Wrap(f.error, "parse payload for task " + f.task_id); }

// Reads one task on `tx`; kErrTaskNotFound when there is none.
Result<Task> ReadTask(pqxx::work& tx, const db::Lease& lease, const char* sql, std::string_view id) {
  try {
    // The id is compared with a uuid column, so text of another form is a database error and not
    // an empty result. Get and RunLocked check the id before they come here.
    pqxx::result rows = tx.exec(sql, pqxx::params{id});
    if (rows.empty()) return Fail(kErrTaskNotFound);
    return ScanTask(rows[0]);
  } catch (const ParseFailure& f) {
    return Fail(ParseError(f));
  } catch (const std::exception& e) {
    return Fail(Wrap(lease.ToError(e), "scan task"));
  }
}

// Runs one statement; kErrTaskNotFound when it touched no row.
Status ExecAffecting(const Context& ctx, db::Pool& pool, const char* sql, pqxx::params params,
                     std::string_view what) {
  // An UPDATE counts the rows its WHERE matched, even if the new values equal the old ones, so
  // zero means that no row has this id. Execution updates report the same kErrTaskNotFound.
  Result<pqxx::result> done = db::ExecOne(ctx, pool, sql, std::move(params), what);
  if (!done) return Fail(done.error());
  if (done->affected_rows() == 0) return Fail(kErrTaskNotFound);
  return OkStatus();
}

// Borrows the transaction and lease of the RunLocked call that made it, so it must not be kept
// after the callback returns.
class PgLockedTask final : public LockedTask {
 public:
  PgLockedTask(pqxx::work& tx, const db::Lease& lease, Task task)
      : tx_(tx), lease_(lease), task_(std::move(task)) {}

  // This is the task as read when the lock was taken. MarkExecuted and SetStatus change the row
  // but not this copy.
  const Task& task() const override { return task_; }

  Status InsertExecution(ExecutionRecord& record) override {
    return Exec("insert execution", [&] {
      // A default TimePoint stands for no start time and is bound as NULL, which makes the
      // statement use the database clock.
      pqxx::result rows = tx_.exec(kInsertExecution,
                                   pqxx::params{record.id, record.task_id, record.run_id, record.status,
                                                OptMicros(record.started_at == TimePoint{}
                                                              ? std::nullopt
                                                              : std::optional<TimePoint>(record.started_at))});
      // An insert either returns its one row or throws, so rows[0] exists here and the step can
      // report true.
      record.started_at = db::FromMicros(rows[0][0].as<int64_t>());
      return true;
    });
  }
  Status UpdateExecution(std::string_view id, std::string_view status, std::string_view error,
                         TimePoint completed_at, int64_t duration_ms) override {
    // Matches on the execution id alone and overwrites whatever status is there, unlike
    // FinishExecution, which requires 'running'.
    return Exec("update execution", [&] {
      return tx_.exec(kUpdateExecution,
                      pqxx::params{status, error, db::ToMicros(completed_at), duration_ms, id})
                 .affected_rows() > 0;
    });
  }
  Status AttachRun(std::string_view exec_id, std::string_view run_id) override {
    return Exec("attach run", [&] { return tx_.exec(kAttachRun, pqxx::params{run_id, exec_id}).affected_rows() > 0; });
  }
  Status MarkExecuted(std::optional<TimePoint> next_run) override {
    // Raises run_count and sets the last run along with the next one, in one statement. Without
    // next_run the task is left with no next run.
    return Exec("mark executed", [&] {
      return tx_.exec(kMarkExecuted, pqxx::params{task_.id, OptMicros(next_run)}).affected_rows() > 0;
    });
  }
  Status SetStatus(std::string_view status) override {
    return Exec("set status", [&] {
      return tx_.exec(kSetStatus, pqxx::params{status, task_.id}).affected_rows() > 0;
    });
  }

 private:
  // Runs `fn` inside a savepoint, so that a failed statement leaves the
  // transaction usable for the statements after it.
  template <typename F>
  Status Exec(std::string_view what, F fn) {
    try {
      // After a failed statement PostgreSQL refuses further ones until a rollback. If fn throws,
      // sub is destroyed uncommitted and rolls back to the savepoint only, so earlier steps
      // survive and later ones can run.
      pqxx::subtransaction sub(tx_, "step");
      bool found = fn();
      // This only releases the savepoint. The changes become permanent when RunLocked commits the
      // outer transaction.
      sub.commit();
      if (!found) return Fail(kErrTaskNotFound);
      return OkStatus();
    } catch (const std::exception& e) {
      return Fail(Wrap(lease_.ToError(e), what));
    }
  }

  pqxx::work& tx_;
  const db::Lease& lease_;
  Task task_;
};

}  // namespace

Result<int> PostgresStore::CountActive(const Context& ctx, std::string_view user_id) {
  // Any status other than the three final ones counts as active, so a newly added status is
  // counted unless it is listed here. count(*) yields one row even for a user without tasks, so
  // the result can be indexed directly.
  Result<pqxx::result> rows = db::ExecOne(
      ctx, pool_,
      "SELECT count(*) FROM scheduled_tasks WHERE user_id = $1 AND status NOT IN ('completed', 'failed', "
      "'cancelled')",
      pqxx::params{user_id}, "count active");
  if (!rows) return Fail(rows.error());
  return (*rows)[0][0].as<int>();
}

Result<int64_t> PostgresStore::DeleteCompleted(const Context& ctx, std::chrono::nanoseconds age) {
  // Age is measured from updated_at by the database clock. The nanoseconds are truncated to whole
  // microseconds, so 1500 ns becomes 1.
  Result<pqxx::result> rows = db::ExecOne(
      ctx, pool_,
      "DELETE FROM scheduled_tasks WHERE status IN ('completed', 'failed', 'cancelled') "
      "AND updated_at < NOW() - $1::int8 * INTERVAL '1 microsecond'",
      pqxx::params{static_cast<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(age).count())},
      "delete completed");
  if (!rows) return Fail(rows.error());
  return static_cast<int64_t>(rows->affected_rows());
}

Result<Task> PostgresStore::Get(const Context& ctx, std::string_view id) {
  // Task ids are UUIDs: another text names no task, and the database would
  // refuse it with an error of its own.
  if (!IsUUID(id)) return Fail(kErrTaskNotFound);
  Result<db::WorkTx> work = db::WorkTx::Begin(ctx, pool_, "scan task");
  if (!work) return Fail(work.error());
  return ReadTask(work->tx(), work->lease(), kGet, id);
}

// The task row and whatever in_tx writes share one transaction: both are kept or neither is. A
// return before the commit drops the transaction and so rolls it back.
Status PostgresStore::Insert(const Context& ctx, Task& task, const std::function<void(pqxx::work&)>& in_tx) {
  std::string payload = PayloadJSON(task.payload);
  // An empty cron expression is stored as NULL, the form BuildUpdate also writes.
  std::optional<std::string> cron;
  if (!task.cron_expr.empty()) cron = task.cron_expr;
  Result<db::WorkTx> work = db::WorkTx::Begin(ctx, pool_, "insert scheduled task");
  if (!work) return Fail(work.error());
  try {
    pqxx::result rows = work->tx().exec(
        kInsert, pqxx::params{task.id, task.user_id, task.name, task.description, cron, task.timezone,
                              OptMicros(task.next_run_at), OptMicros(task.ends_at), task.status, payload,
                              task.max_runs});
    // These are set before the commit, so they describe a stored row only if Insert returns OK.
    task.created_at = db::FromMicros(rows[0][0].as<int64_t>());
    task.updated_at = db::FromMicros(rows[0][1].as<int64_t>());
  } catch (const std::exception& e) {
    return Fail(Wrap(work->lease().ToError(e), "insert scheduled task"));
  }
  // in_tx returns nothing and can report failure only by throwing. Its error is passed on without
  // the insert prefix, because the task's own insert had already succeeded.
  if (in_tx) {
    try {
      in_tx(work->tx());
    } catch (const std::exception& e) {
      return Fail(work->lease().ToError(e));
    }
  }
  try {
    work->tx().commit();
  } catch (const std::exception& e) {
    return Fail(Wrap(work->lease().ToError(e), "insert scheduled task"));
  }
  return OkStatus();
}

Status PostgresStore::InsertExecution(const Context& ctx, ExecutionRecord& record) {
  // Same rule as in PgLockedTask: a default start time is sent as NULL and the database's time is
  // written back to the record.
  std::optional<int64_t> started;
  if (record.started_at != TimePoint{}) started = db::ToMicros(record.started_at);
  Result<pqxx::result> rows =
      db::ExecOne(ctx, pool_, kInsertExecution,
                  pqxx::params{record.id, record.task_id, record.run_id, record.status, started}, "insert execution");
  if (!rows) return Fail(rows.error());
  record.started_at = db::FromMicros((*rows)[0][0].as<int64_t>());
  return OkStatus();
}

Result<std::pair<std::vector<Task>, int>> PostgresStore::List(const Context& ctx, std::string_view user_id,
                                                              const TaskFilter& filter) {
  // A limit of 0 or less becomes 50 and one of 1000 becomes 500. A negative offset, which
  // PostgreSQL would reject, becomes 0.
  int limit = filter.limit <= 0 ? 50 : std::min(filter.limit, 500);
  int offset = std::max(filter.offset, 0);
  std::string where = "user_id = $1";
  pqxx::params params{user_id};
  // n is the number of the last placeholder used and must stay equal to the count of bound values.
  // With both filters the status is $2 and the persona $3, so the page uses LIMIT $4 OFFSET $5;
  // with neither it uses $2 and $3.
  int n = 1;
  // The statuses are bound as one array parameter, so any number of them takes a single
  // placeholder.
  if (!filter.status.empty()) {
    where += " AND status = ANY($" + std::to_string(++n) + "::text[])";
    params.append(filter.status);
  }
  // A payload without persona_id compares as an empty string, so a filter set to "" selects the
  // tasks that have none, while an absent filter selects all.
  if (filter.persona_id) {
    where += " AND COALESCE(payload->>'persona_id', '') = $" + std::to_string(++n);
    params.append(*filter.persona_id);
  }
  Result<db::WorkTx> work = db::WorkTx::Begin(ctx, pool_, "count scheduled tasks");
  if (!work) return Fail(work.error());
  int total = 0;
  try {
    // The total ignores limit and offset, so a caller can tell how many tasks lie beyond the page.
    total = work->tx().exec("SELECT count(*) FROM scheduled_tasks WHERE " + where, params)[0][0].as<int>();
  } catch (const std::exception& e) {
    return Fail(Wrap(work->lease().ToError(e), "count scheduled tasks"));
  }
  pqxx::result rows;
  try {
    // The count query takes exactly n values, so the two page values are added to a copy.
    pqxx::params page = params;
    page.append(limit);
    page.append(offset);
    rows = work->tx().exec("SELECT " OSTREL_SCHED_TASK_COLUMNS " FROM scheduled_tasks WHERE " + where +
                               " ORDER BY created_at DESC LIMIT $" + std::to_string(n + 1) + " OFFSET $" +
                               std::to_string(n + 2),
                           page);
  } catch (const std::exception& e) {
    return Fail(Wrap(work->lease().ToError(e), "list scheduled tasks"));
  }
  std::vector<Task> tasks;
  for (const Row& r : rows) {
    // One row that cannot be read fails the whole list; no partial page is returned.
    try {
      tasks.push_back(ScanTask(r));
    } catch (const ParseFailure& f) {
      return Fail(ParseError(f));
    } catch (const std::exception& e) {
      return Fail(Wrap(db::ToError(e), "scan task row"));
    }
  }
  return std::pair{std::move(tasks), total};
}

Result<std::vector<ExecutionRecord>> PostgresStore::ListExecutions(const Context& ctx, std::string_view task_id,
                                                                   int limit) {
  if (!IsUUID(task_id)) return std::vector<ExecutionRecord>{};  // no task, so no executions
  // A limit of 0 or less becomes 20, and anything above 200 is cut to 200.
  limit = limit <= 0 ? 20 : std::min(limit, 200);
  Result<pqxx::result> rows = db::ExecOne(ctx, pool_,
                                          "SELECT " OSTREL_SCHED_EXEC_COLUMNS
                                          " FROM schedule_executions WHERE task_id = $1 "
                                          "ORDER BY started_at DESC LIMIT $2",
                                          pqxx::params{task_id, limit}, "list executions");
  if (!rows) return Fail(rows.error());
  return db::ScanRows<ExecutionRecord>(*rows, ScanExecution, "scan execution");
}

Status PostgresStore::MarkExecuted(const Context& ctx, std::string_view id, std::optional<TimePoint> next_run) {
  return ExecAffecting(ctx, pool_, kMarkExecuted, pqxx::params{id, OptMicros(next_run)}, "mark executed");
}

// Sets the status whatever it was before. Use SetStatusIf when the change depends on the current
// one.
Status PostgresStore::SetStatus(const Context& ctx, std::string_view id, std::string_view status) {
  return ExecAffecting(ctx, pool_, kSetStatus, pqxx::params{status, id}, "set status");
}

Status PostgresStore::SetStatusIf(const Context& ctx, std::string_view id, std::string_view from,
                                  std::string_view to) {
  if (!IsUUID(id)) return Fail(kErrTaskNotFound);
  // A cancelled task runs no more: it keeps no next run to show.
  Result<pqxx::result> done = db::ExecOne(
      ctx, pool_,
      "UPDATE scheduled_tasks SET status = $1, updated_at = NOW(), "
      "next_run_at = CASE WHEN $1::text = 'cancelled' THEN NULL ELSE next_run_at END "
      "WHERE id = $2 AND status = $3",
      pqxx::params{to, id, from}, "set status if");
  if (!done) return Fail(done.error());
  // The comparison and the write are one statement, so another writer cannot change the status
  // between them.
  if (done->affected_rows() > 0) return OkStatus();
  // No row matched, either because the id is unknown or because the status was not `from`. Get
  // tells the two apart: its own error reports a missing task, and a task that is found gives
  // kErrTerminalState, whatever its status.
  Result<Task> task = Get(ctx, id);
  if (!task) return Fail(task.error());
  return Fail(kErrTerminalState);
}

UpdateStatement BuildUpdate(std::string_view id, const TaskUpdate& u, const std::optional<std::string>& payload) {
  UpdateStatement out;
  std::vector<std::string> items;
  // Binds a value and writes its placeholder in one step, which keeps the numbers and the
  // parameter order together. For a new name and max_runs the items are "name = $1" and "max_runs
  // = $2", and the id then becomes $3.
  auto item = [&](const char* column, auto value, const char* cast = "") {
    out.params.append(value);
    items.push_back(std::string(column) + " = " + "$" + std::to_string(++out.count) + cast);
  };
  if (u.name) item("name", *u.name);
  if (u.description) item("description", *u.description);
  // An absent cron_expr leaves the column alone, while an empty one sets it to NULL and makes the
  // task one-time.
  if (u.cron_expr) item("cron_expr", u.cron_expr->empty() ? std::optional<std::string>() : u.cron_expr);
  if (u.timezone) item("timezone", *u.timezone);
  if (u.max_runs) item("max_runs", *u.max_runs);
  // The placeholder number is known only at run time, so the conversion from microseconds is
  // spelled out: 1500000 means 1.5 seconds after the epoch. An absent time leaves the column as it
  // is; nothing here can set it to NULL.
  if (u.ends_at) {
    out.params.append(db::ToMicros(*u.ends_at));
    items.push_back("ends_at = (TIMESTAMPTZ 'epoch' + $" + std::to_string(++out.count) +
                    "::int8 * INTERVAL '1 microsecond')");
  }
  // Replaces the whole JSON document, so the caller must pass a complete payload.
  if (payload) item("payload", *payload, "::jsonb");
  if (u.next_run_at) {
    out.params.append(db::ToMicros(*u.next_run_at));
    items.push_back("next_run_at = (TIMESTAMPTZ 'epoch' + $" + std::to_string(++out.count) +
                    "::int8 * INTERVAL '1 microsecond')");
  }
  // Must come before updated_at is added, or the list would never be empty. The empty sql tells
  // Update that there is nothing to run.
  if (items.empty()) return out;
  items.push_back("updated_at = NOW()");
  std::string set;
  for (const std::string& i : items) set += (set.empty() ? "" : ", ") + i;
  // The id is bound last because its number follows those of all the changed columns.
  out.params.append(id);
  out.sql = "UPDATE scheduled_tasks SET " + set + " WHERE id = $" + std::to_string(++out.count);
  return out;
}

Status PostgresStore::Update(const Context& ctx, std::string_view id, const TaskUpdate& update) {
  if (!IsUUID(id)) return Fail(kErrTaskNotFound);
  std::optional<std::string> payload;
  // notify_channel and silent_on_empty live inside the payload JSON and have no columns of their
  // own, so changing either means writing the payload again.
  if (update.payload || update.notify_channel || update.silent_on_empty) {
    Payload p;
    if (update.payload) {
      p = *update.payload;
    } else {
      // Without a new payload the stored one is the base, so its other fields survive the rewrite.
      Result<Task> stored = Get(ctx, id);
      if (!stored) return Fail(stored.error());
      p = stored->payload;
    }
    // Applied after the base is chosen, so a separately given value wins over the same field in
    // update.payload.
    if (update.notify_channel) p.notify_channel = *update.notify_channel;
    if (update.silent_on_empty) p.silent_on_empty = *update.silent_on_empty;
    payload = PayloadJSON(p);
  }
  UpdateStatement st = BuildUpdate(id, update, payload);
  // An update with nothing to change succeeds without a query, even if the id names no task.
  if (st.sql.empty()) return OkStatus();
  Result<pqxx::result> done = db::ExecOne(ctx, pool_, st.sql, std::move(st.params), "update scheduled task");
  if (!done) return Fail(done.error());
  if (done->affected_rows() == 0) return Fail(kErrTaskNotFound);
  return OkStatus();
}

Status PostgresStore::UpdateExecution(const Context& ctx, std::string_view id, std::string_view status,
                                      std::string_view error, TimePoint completed_at, int64_t duration_ms) {
  return ExecAffecting(ctx, pool_, kUpdateExecution,
                       pqxx::params{status, error, db::ToMicros(completed_at), duration_ms, id}, "update execution");
}

Result<std::optional<std::string>> PostgresStore::FinishExecution(const Context& ctx, std::string_view id,
                                                                  std::string_view status, std::string_view error) {
  // An empty optional is not an error: the id is malformed or unknown, or the execution is no
  // longer running. A caller that gets the task id knows that this call ended the execution.
  if (!IsUUID(id)) return std::optional<std::string>();
  Result<pqxx::result> rows =
      db::ExecOne(ctx, pool_, kFinishExecution, pqxx::params{status, error, id}, "finish execution");
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>((*rows)[0][0].as<std::string>());
}

Result<std::vector<EndedExecution>> PostgresStore::EndExecutionsOfEndedRuns(const Context& ctx) {
  // Executions with an empty run_id are left alone, as they have no run to take an outcome from.
  // The result has one entry per execution ended, so a task can appear more than once.
  Result<pqxx::result> rows = db::ExecOne(ctx, pool_, kEndExecutionsOfEndedRuns, pqxx::params{}, "end executions");
  if (!rows) return Fail(rows.error());
  std::vector<EndedExecution> out;
  for (const pqxx::row& r : *rows) {
    out.push_back(EndedExecution{
        .task_id = r[0].as<std::string>(), .status = r[1].as<std::string>(), .error = r[2].as<std::string>()});
  }
  return out;
}

Result<std::optional<Task>> PostgresStore::ReopenOneTime(const Context& ctx, std::string_view id) {
  if (!IsUUID(id)) return std::optional<Task>();
  Result<pqxx::result> rows = db::ExecOne(ctx, pool_, kReopenOneTime, pqxx::params{id}, "reopen task");
  if (!rows) return Fail(rows.error());
  // No row means there was nothing to reopen: the task is unknown, recurring or not completed.
  if (rows->empty()) return std::optional<Task>();
  // Read after the update, so the returned task shows the active status and the lowered run_count.
  Result<Task> task = Get(ctx, id);
  if (!task) return Fail(task.error());
  return std::optional<Task>(std::move(*task));
}

Status PostgresStore::RunLocked(const Context& ctx, std::string_view id,
                                const std::function<Status(LockedTask&)>& fn) {
  if (!IsUUID(id)) return Fail(kErrTaskNotFound);
  Result<db::WorkTx> work = db::WorkTx::Begin(ctx, pool_, "lock task");
  if (!work) return Fail(work.error());
  // The lock is taken by the read itself, so the callback decides on a state that no other writer
  // can change before the commit.
  Result<Task> task = ReadTask(work->tx(), work->lease(), kGetForUpdate, id);
  if (!task) return Fail(task.error());
  PgLockedTask locked(work->tx(), work->lease(), std::move(*task));
  // The callback should write through `locked`. The store's own methods work from the pool and
  // take no part in this transaction.
  Status result = fn(locked);
  try {
    // Commits even when fn returned a failure, so the steps that succeeded, such as a recorded
    // failed execution, are kept. Only an exception from fn skips the commit and undoes
    // everything. A commit error is returned in place of fn's result.
    work->tx().commit();
  } catch (const std::exception& e) {
    return Fail(Wrap(work->lease().ToError(e), "commit task"));
  }
  return result;
}

}  // namespace ostrel::scheduler
