/*
 * Writes search spending to PostgreSQL and reads back the rows from which a restarted tracker
 * rebuilds its period. Both methods run one statement through db::ExecOne on the borrowed pool and
 * hand a failure back to the caller. Times cross into SQL and back as whole microseconds, so the
 * conversion in a statement must match the one in the C++ code beside it.
 */
#include "server/search/pg_cost_ledger.h"

#include <exception>
#include <optional>
#include <pqxx/pqxx>
#include <string>

#include "server/db/micros.h"
#include "server/db/statement.h"

namespace ostrel::search {
namespace {

constexpr const char* kInsert =
    "INSERT INTO search_costs (engine, query, cost_usd, session_id, run_id, created_at, period_start) "
    "VALUES ($1, $2, $3, $4, $5, " OSTREL_DB_FROM_US("$6") ", " OSTREL_DB_FROM_US("$7") ")";

// The rows from the newest one that came at least $1 microseconds after the
// row before it (or from the first row); the window runs over the
// created_at index.
constexpr const char* kRecentRows =
    "SELECT " OSTREL_DB_EPOCH_US("created_at") ", cost_usd::float8, " OSTREL_DB_EPOCH_US("period_start") " FROM search_costs "
    "WHERE created_at >= COALESCE(("
    "SELECT max(created_at) FROM ("
    "SELECT created_at, lag(created_at) OVER (ORDER BY created_at) AS prev FROM search_costs) gaps "
    "WHERE prev IS NULL OR created_at - prev >= $1 * interval '1 microsecond'), '-infinity') "
    "ORDER BY created_at, id";

std::optional<std::string> NullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

Status PgCostLedger::Append(const Context& ctx, const CostEntry& entry, TimePoint at, TimePoint period_start) {
  // The parameters bind by position, so their order must follow the column list in kInsert.
  Result<pqxx::result> r = db::ExecOne(
      ctx, pool_, kInsert,
      pqxx::params{entry.engine, entry.query, entry.cost_usd, NullIfEmpty(entry.session_id),
                   NullIfEmpty(entry.run_id), db::ToMicros(at), db::ToMicros(period_start)},
      "search costs: record " + entry.engine);
  if (!r) return Fail(r.error());
  return OkStatus();
}

// The result may reach back much further than the given length. With 30 days and rows aged 100,
// 40, 20 and 5 days, the gaps are 60, 20 and 15 days, so reading starts at the row aged 40 days
// and returns three rows.
Result<std::vector<LedgerRow>> PgCostLedger::RecentRows(const Context& ctx,
                                                        std::chrono::system_clock::duration length) {
  constexpr std::string_view kWhat = "search costs: read period";
  const int64_t length_us = std::chrono::duration_cast<std::chrono::microseconds>(length).count();
  Result<pqxx::result> rows = db::ExecOne(ctx, pool_, kRecentRows, pqxx::params{length_us}, kWhat);
  if (!rows) return Fail(rows.error());
  return db::ScanRows<LedgerRow>(
      *rows,
      [](const pqxx::row& row) {
        LedgerRow out{.at = db::FromMicros(row[0].as<int64_t>()), .cost_usd = row[1].as<double>()};
        // A row stored without a period start leaves the field unset; converting the NULL to an
        // integer would throw.
        if (!row[2].is_null()) out.period_start = db::FromMicros(row[2].as<int64_t>());
        return out;
      },
      kWhat);
}

}  // namespace ostrel::search
