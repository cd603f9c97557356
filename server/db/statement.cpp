#include "server/db/statement.h"

#include <exception>
#include <utility>

namespace ostrel::db {

Result<pqxx::result> ExecOne(const Context& ctx, Pool& pool, std::string_view sql,
                             pqxx::params params, std::string_view what) {
  auto wrap = [&](const Error& err) { return what.empty() ? err : Wrap(err, what); };
  Result<Lease> lease = pool.Acquire(ctx);
  if (!lease) return Fail(wrap(lease.error()));
  try {
    // One statement is a transaction of its own: no BEGIN and COMMIT round
    // trips around it.
    pqxx::nontransaction tx{lease->get()};
    return tx.exec(sql, std::move(params));
  } catch (const std::exception& e) {
    return Fail(wrap(lease->ToError(e)));
  }
}

Result<pqxx::result> ExecOnePrepared(const Context& ctx, Pool& pool, std::string_view sql,
                                     const pqxx::params& params, std::string_view what) {
  auto wrap = [&](const Error& err) { return what.empty() ? err : Wrap(err, what); };
  Result<Lease> lease = pool.Acquire(ctx);
  if (!lease) return Fail(wrap(lease.error()));
  try {
    pqxx::nontransaction tx{lease->get()};
    return lease->ExecPrepared(tx, sql, params);
  } catch (const std::exception& e) {
    return Fail(wrap(lease->ToError(e)));
  }
}

Result<WorkTx> WorkTx::Begin(const Context& ctx, Pool& pool, std::string_view what) {
  Result<Lease> lease = pool.Acquire(ctx);
  if (!lease) return Fail(Wrap(lease.error(), what));
  std::unique_ptr<pqxx::work> tx;
  try {
    tx = std::make_unique<pqxx::work>(lease->get());
  } catch (const std::exception& e) {
    return Fail(Wrap(lease->ToError(e), what));
  }
  return WorkTx(std::move(*lease), std::move(tx));
}

}  // namespace ostrel::db
