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
    "INSERT INTO search_costs (engine, query, cost_usd, session_id, run_id, created_at) "
    "VALUES ($1, $2, $3, $4, $5, " OSTREL_DB_FROM_US("$6") ")";

constexpr const char* kTotals =
    "SELECT " OSTREL_DB_EPOCH_US("MIN(created_at)") ", COALESCE(SUM(cost_usd), 0)::float8 "
    "FROM search_costs WHERE created_at > " OSTREL_DB_FROM_US("$1");

std::optional<std::string> NullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

Status PgCostLedger::Append(const Context& ctx, const CostEntry& entry, TimePoint at) {
  Result<pqxx::result> r = db::ExecOne(
      ctx, pool_, kInsert,
      pqxx::params{entry.engine, entry.query, entry.cost_usd, NullIfEmpty(entry.session_id),
                   NullIfEmpty(entry.run_id), db::ToMicros(at)},
      "search costs: record " + entry.engine);
  if (!r) return Fail(r.error());
  return OkStatus();
}

Result<LedgerTotals> PgCostLedger::TotalsSince(const Context& ctx, TimePoint since) {
  constexpr std::string_view kWhat = "search costs: read period";
  Result<pqxx::result> rows =
      db::ExecOne(ctx, pool_, kTotals, pqxx::params{db::ToMicros(since)}, kWhat);
  if (!rows) return Fail(rows.error());
  Result<std::optional<LedgerTotals>> totals = db::ScanFirst<LedgerTotals>(
      *rows,
      [](const pqxx::row& row) {
        LedgerTotals t;
        if (!row[0].is_null()) t.oldest = db::FromMicros(row[0].as<int64_t>());
        t.spent = row[1].as<double>();
        return t;
      },
      kWhat);
  if (!totals) return Fail(totals.error());
  return totals->value_or(LedgerTotals{});
}

}  // namespace ostrel::search
