/*
 * Runs SQL on connections leased from the pool: a single statement through ExecOne or
 * ExecOnePrepared, or a transaction opened by WorkTx::Begin. Exceptions from libpqxx are caught
 * here, and the lease turns them into an Error that carries the caller's label.
 */
#include "server/db/statement.h"

#include <exception>
#include <utility>

namespace ostrel::db {

namespace {

// One statement on a lease of its own, as a transaction of its own: no
// BEGIN and COMMIT round trips around it. `run` executes it in `tx`.
template <typename Run>
Result<pqxx::result> ExecAlone(const Context& ctx, Pool& pool, std::string_view what, Run run) {
  // An empty label leaves the error as it is.
  auto wrap = [&](const Error& err) { return what.empty() ? err : Wrap(err, what); };
  Result<Lease> lease = pool.Acquire(ctx);
  if (!lease) return Fail(wrap(lease.error()));
  try {
    // Declared after the lease and inside the try, so it is destroyed before the handler uses the
    // lease and before the connection is given up.
    pqxx::nontransaction tx{lease->get()};
    return run(*lease, tx);
  } catch (const std::exception& e) {
    return Fail(wrap(lease->ToError(e)));
  }
}

}  // namespace

Result<pqxx::result> ExecOne(const Context& ctx, Pool& pool, std::string_view sql,
                             pqxx::params params, std::string_view what) {
  return ExecAlone(ctx, pool, what,
                   [&](Lease&, pqxx::nontransaction& tx) { return tx.exec(sql, std::move(params)); });
}

Result<pqxx::result> ExecOnePrepared(const Context& ctx, Pool& pool, std::string_view sql,
                                     const pqxx::params& params, std::string_view what) {
  return ExecAlone(ctx, pool, what,
                   [&](Lease& lease, pqxx::nontransaction& tx) { return lease.ExecPrepared(tx, sql, params); });
}

Result<WorkTx> WorkTx::Begin(const Context& ctx, Pool& pool, std::string_view what) {
  Result<Lease> lease = pool.Acquire(ctx);
  if (!lease) return Fail(Wrap(lease.error(), what));
  // Declared outside the try so that it outlives it.
  std::unique_ptr<pqxx::work> tx;
  try {
    tx = std::make_unique<pqxx::work>(lease->get());
  } catch (const std::exception& e) {
    return Fail(Wrap(lease->ToError(e), what));
  }
  // The transaction works on the lease's connection, so the two move into the WorkTx together.
  return WorkTx(std::move(*lease), std::move(tx));
}

}  // namespace ostrel::db
