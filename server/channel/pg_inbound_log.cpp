#include "server/channel/pg_inbound_log.h"

#include <pqxx/pqxx>
#include <string>
#include <utility>

#include "lib/runtime/gotext.h"
#include "server/db/pool.h"
#include "server/db/statement.h"

namespace ostrel::channel {
namespace {

// A conflict is an update stored before: it changes hands only while it is
// unanswered and its owner has gone, so a live server's update, or one
// answered, is a plain redelivery (no row affected).
constexpr const char* kRecord =
    "INSERT INTO channel_inbound (channel_id, update_id, body, owner_instance) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (channel_id, update_id) DO UPDATE SET owner_instance = EXCLUDED.owner_instance "
    "WHERE channel_inbound.answered_at IS NULL "
    "AND channel_inbound.owner_instance IS DISTINCT FROM EXCLUDED.owner_instance "
    "AND NOT run_owner_alive(channel_inbound.owner_instance)";

constexpr const char* kForget =
    "DELETE FROM channel_inbound WHERE channel_id = $1 AND update_id = $2 AND answered_at IS NULL";

// No owner is an owner that has gone.
constexpr const char* kRelease =
    "UPDATE channel_inbound SET owner_instance = NULL "
    "WHERE channel_id = $1 AND update_id = $2 AND answered_at IS NULL";

constexpr const char* kSettle =
    "UPDATE channel_inbound SET answered_at = now() "
    "WHERE channel_id = $1 AND update_id = $2 AND answered_at IS NULL";

// An answered row is kept while its platform could deliver it again; an
// unanswered one is still owed, and goes only when nobody can answer it any
// more ($2, far older) and no live server holds it.
constexpr const char* kPrune =
    "WITH answered AS ("
    " DELETE FROM channel_inbound WHERE answered_at IS NOT NULL"
    " AND received_at < now() - make_interval(secs => $1) RETURNING 1),"
    " owed AS ("
    " DELETE FROM channel_inbound WHERE answered_at IS NULL AND received_at < now() - make_interval(secs => $2)"
    " AND (owner_instance IS NULL OR NOT run_owner_alive(owner_instance)) RETURNING 1)"
    " SELECT (SELECT count(*) FROM owed)";

constexpr const char* kTakeOver =
    "WITH taken AS ("
    " UPDATE channel_inbound SET owner_instance = $2"
    " WHERE channel_id = $1 AND answered_at IS NULL"
    " AND (owner_instance IS NULL OR (owner_instance <> $2 AND NOT run_owner_alive(owner_instance)))"
    " RETURNING update_id, body, received_at)"
    " SELECT update_id, body FROM taken ORDER BY received_at, update_id";

}  // namespace

PgInboundLog::PgInboundLog(db::Pool& pool, int32_t instance, InboundLogOptions options, log::Logger logger)
    : pool_(pool), instance_(instance), options_(options), log_(std::move(logger)) {}

Result<bool> PgInboundLog::Record(const Context& ctx, std::string_view channel, std::string_view update_id,
                                  std::string_view body) {
  Result<pqxx::result> r = db::ExecOnePrepared(ctx, pool_, kRecord, pqxx::params{channel, update_id, body, instance_},
                                               "inbound record " + Quote(channel));
  if (!r) return Fail(r.error());
  return r->affected_rows() == 1;
}

Status PgInboundLog::Forget(const Context& ctx, std::string_view channel, std::string_view update_id) {
  Result<pqxx::result> r =
      db::ExecOnePrepared(ctx, pool_, kForget, pqxx::params{channel, update_id}, "inbound forget " + Quote(channel));
  if (!r) return Fail(r.error());
  return OkStatus();
}

Status PgInboundLog::Release(const Context& ctx, std::string_view channel, std::string_view update_id) {
  Result<pqxx::result> r =
      db::ExecOnePrepared(ctx, pool_, kRelease, pqxx::params{channel, update_id}, "inbound release " + Quote(channel));
  if (!r) return Fail(r.error());
  return OkStatus();
}

Status PgInboundLog::Settle(const Context& ctx, std::string_view channel, std::string_view update_id) {
  Result<pqxx::result> r =
      db::ExecOnePrepared(ctx, pool_, kSettle, pqxx::params{channel, update_id}, "inbound settle " + Quote(channel));
  if (!r) return Fail(r.error());
  return OkStatus();
}

Result<std::vector<InboundUpdate>> PgInboundLog::TakeOver(const Context& ctx, std::string_view channel) {
  const std::string what = "inbound take over " + Quote(channel);
  // Taken over before the old rows go: what a server long off still owes is
  // answered, not pruned.
  Result<pqxx::result> r = db::ExecOne(ctx, pool_, kTakeOver, pqxx::params{channel, instance_}, what);
  if (!r) return Fail(r.error());
  Result<std::vector<InboundUpdate>> taken = db::ScanRows<InboundUpdate>(
      *r, [](const pqxx::row& row) { return InboundUpdate{row[0].as<std::string>(), row[1].as<std::string>()}; },
      what);
  if (!taken) return taken;
  const double retention = std::chrono::duration<double>(options_.retention).count();
  Result<pqxx::result> pruned = db::ExecOne(
      ctx, pool_, kPrune, pqxx::params{retention, retention * kUnansweredRetentionFactor}, "inbound prune");
  if (!pruned) {
    // The take-over stands: the rows go at a later one.
    log_.Warn("Failed to prune the stored updates", {{"error", pruned.error()}});
  } else if (const int64_t dropped = pruned->one_row()[0].as<int64_t>(); dropped > 0) {
    log_.Warn("Dropped updates left unanswered for longer than the retention allows", {{"count", dropped}});
  }
  return taken;
}

}  // namespace ostrel::channel
