#include "server/channel/pg_inbound_log.h"

#include <pqxx/pqxx>
#include <string>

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

constexpr const char* kPrune = "DELETE FROM channel_inbound WHERE received_at < now() - make_interval(hours => $1)";

constexpr const char* kTakeOver =
    "WITH taken AS ("
    " UPDATE channel_inbound SET owner_instance = $2"
    " WHERE channel_id = $1 AND answered_at IS NULL"
    " AND (owner_instance IS NULL OR (owner_instance <> $2 AND NOT run_owner_alive(owner_instance)))"
    " RETURNING update_id, body, received_at)"
    " SELECT update_id, body FROM taken ORDER BY received_at, update_id";

}  // namespace

PgInboundLog::PgInboundLog(db::Pool& pool, int32_t instance, InboundLogOptions options)
    : pool_(pool), instance_(instance), options_(options) {}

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
  Result<pqxx::result> pruned =
      db::ExecOne(ctx, pool_, kPrune, pqxx::params{static_cast<int>(options_.retention.count())}, what);
  if (!pruned) return Fail(pruned.error());
  Result<pqxx::result> r = db::ExecOne(ctx, pool_, kTakeOver, pqxx::params{channel, instance_}, what);
  if (!r) return Fail(r.error());
  return db::ScanRows<InboundUpdate>(
      *r, [](const pqxx::row& row) { return InboundUpdate{row[0].as<std::string>(), row[1].as<std::string>()}; },
      what);
}

}  // namespace ostrel::channel
