#pragma once

// The statement plumbing the PostgreSQL stores share: one statement in a
// transaction of its own, rows turned into records, and a read-write
// transaction together with the connection it runs on. Both take their connection from a Pool under
// the caller's context, so the context's end cancels the running statement and is reported as its
// error (db::ToError). One thread at a time per WorkTx.

#include <exception>
#include <memory>
#include <optional>
#include <pqxx/pqxx>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/db/errors.h"
#include "server/db/pool.h"

namespace ostrel::db {

// A statement made now to be run later, alone or as a part of another
// (RunStore::SetCompletedWith): a query that gives one row, with its
// parameters ($1 on) and the name its failure is reported under.
struct Statement {
  std::string sql;
  pqxx::params params;
  std::string what;
};

// Runs the one statement `sql` with `params` as a transaction of its own
// (autocommit). Failures, acquiring the connection included, read "<what>: <cause>",
// or are the cause itself when `what` is empty.
[[nodiscard]] Result<pqxx::result> ExecOne(const Context& ctx, Pool& pool, std::string_view sql,
                                           pqxx::params params, std::string_view what);

// As ExecOne, through a statement prepared on the connection (see
// Lease::ExecPrepared): for the statements run on every turn.
[[nodiscard]] Result<pqxx::result> ExecOnePrepared(const Context& ctx, Pool& pool, std::string_view sql,
                                                   const pqxx::params& params, std::string_view what);

// `convert` (row -> T, may throw) applied to every row, in order. A row that
// does not convert fails the whole with the conversion's error (ToError), as
// "<what>: <cause>", or unwrapped when `what` is empty.
template <typename T, typename Convert>
[[nodiscard]] Result<std::vector<T>> ScanRows(const pqxx::result& rows, Convert convert,
                                              std::string_view what = {}) {
  std::vector<T> out;
  out.reserve(rows.size());
  try {
    for (const pqxx::row& r : rows) out.push_back(convert(r));
  } catch (const std::exception& e) {
    return Fail(what.empty() ? ToError(e) : Wrap(ToError(e), what));
  }
  return out;
}

// `convert` applied to the first row; nullopt when there is none. Failures
// as ScanRows.
template <typename T, typename Convert>
[[nodiscard]] Result<std::optional<T>> ScanFirst(const pqxx::result& rows, Convert convert,
                                                 std::string_view what = {}) {
  if (rows.empty()) return std::optional<T>();
  try {
    return std::optional<T>(convert(rows[0]));
  } catch (const std::exception& e) {
    return Fail(what.empty() ? ToError(e) : Wrap(ToError(e), what));
  }
}

// A read-write transaction on a connection of its own. Destroying a WorkTx
// whose transaction was not committed rolls it back, then gives the
// connection back to the pool.
class WorkTx {
 public:
  // Acquires a connection and opens the transaction. Failures read
  // "<what>: <cause>".
  [[nodiscard]] static Result<WorkTx> Begin(const Context& ctx, Pool& pool, std::string_view what);

  WorkTx(WorkTx&& other) noexcept = default;
  // Not assignable: the connection of the old transaction would go back
  // before the transaction ends.
  WorkTx& operator=(WorkTx&&) = delete;
  WorkTx(const WorkTx&) = delete;
  WorkTx& operator=(const WorkTx&) = delete;

  // The transaction; commit it with tx().commit(). Valid while this lives.
  pqxx::work& tx() { return *tx_; }
  // The connection's lease, for Lease::ToError.
  const Lease& lease() const { return lease_; }

 private:
  WorkTx(Lease lease, std::unique_ptr<pqxx::work> tx)
      : lease_(std::move(lease)), tx_(std::move(tx)) {}

  Lease lease_;
  std::unique_ptr<pqxx::work> tx_;  // after lease_: ends before the connection goes back
};

}  // namespace ostrel::db
