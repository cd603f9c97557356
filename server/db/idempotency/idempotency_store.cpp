/*
 * Stores one record per idempotency key, so that a repeated request can find the earlier run and
 * its outcome. Claim takes a key by writing a record with an empty run_id, RecordAccepted fills
 * that in, Unclaim gives the key back, and Set writes the full state that Get returns. The empty
 * run_id marks an open claim, and the SQL conditions rely on it. A background thread deletes
 * expired records until Close; database failures are logged or read as "no record" instead of
 * reaching the caller.
 */
#include "server/db/idempotency/idempotency_store.h"

#include <exception>
#include <pqxx/pqxx>
#include <utility>

#include "server/db/errors.h"
#include "server/db/micros.h"
#include "server/db/pool.h"
#include "server/db/statement.h"

namespace ostrel::db::idempotency {
namespace {

// Filters on the expiry itself, so an expired record is invisible even before the cleanup has
// removed it.
constexpr const char* kGet =
    "SELECT run_id, status, error, result::text FROM idempotency "
    "WHERE key = $1 AND expires_at > NOW()";

// On conflict created_at is left out of the update, so it keeps the time at which the key was
// first written or last claimed.
constexpr const char* kSet =
    "INSERT INTO idempotency (key, run_id, status, error, result, expires_at, created_at, "
    "updated_at) VALUES ($1, $2, $3, $4, $5::jsonb, " OSTREL_DB_FROM_US("$6") ", NOW(), NOW()) "
    "ON CONFLICT (key) DO UPDATE SET run_id = EXCLUDED.run_id, status = EXCLUDED.status, "
    "error = EXCLUDED.error, result = EXCLUDED.result, expires_at = EXCLUDED.expires_at, "
    "updated_at = NOW()";

// A claim: a new record, or one that expired or whose claim went stale,
// becomes this caller's; a row comes back exactly then.
constexpr const char* kClaim =
    "INSERT INTO idempotency (key, run_id, status, error, result, expires_at, created_at, updated_at) "
    "VALUES ($1, '', 'accepted', '', NULL, " OSTREL_DB_FROM_US("$2") ", NOW(), NOW()) "
    "ON CONFLICT (key) DO UPDATE SET run_id = '', status = 'accepted', error = '', result = NULL, "
    "expires_at = EXCLUDED.expires_at, created_at = NOW(), updated_at = NOW() "
    "WHERE idempotency.expires_at <= NOW() OR "
    "(idempotency.run_id = '' AND idempotency.created_at < NOW() - make_interval(secs => $3)) "
    "RETURNING key";

// The condition on run_id lets a claim receive its run once; a record that already names a run
// stays unchanged, and that is not an error.
constexpr const char* kRecordAccepted = "UPDATE idempotency SET run_id = $2 WHERE key = $1 AND run_id = ''";

// Deletes the key while no run is recorded. Once RecordAccepted has filled in a run_id, this
// statement matches nothing.
constexpr const char* kUnclaim = "DELETE FROM idempotency WHERE key = $1 AND run_id = ''";

constexpr const char* kDeleteExpiredKeys = "DELETE FROM idempotency WHERE expires_at < NOW()";

}  // namespace

bool Entry::IsTerminal() const { return status == kStatusCompleted || status == kStatusFailed; }

IdempotencyStore::IdempotencyStore(Pool& pool, log::Logger logger, IdempotencyStoreOptions options)
    : pool_(pool),
      logger_(logger.Component("idempotency")),
      options_(options),
      clock_(options.clock != nullptr ? *options.clock : RealClock()) {
  // The context must be in place before the thread starts, since CleanupLoop waits on it straight
  // away.
  std::tie(background_, cancel_) = WithCancel(Context::Background());
  cleaner_ = std::jthread([this] { CleanupLoop(); });
}

IdempotencyStore::~IdempotencyStore() { Close(); }

void IdempotencyStore::Close() {
  // Serialises callers around the join; after the first one the thread is not joinable and the
  // call just returns.
  std::lock_guard lock(close_mu_);
  cancel_();
  if (cleaner_.joinable()) cleaner_.join();
}

std::optional<Entry> IdempotencyStore::Get(std::string_view key) {
  if (key.empty()) return std::nullopt;
  const Context ctx = Context::Background();
  Result<Lease> lease = pool_.Acquire(ctx);
  // Without a connection the caller sees the same answer as for an unknown key.
  if (!lease) return std::nullopt;
  Entry entry;
  try {
    pqxx::read_transaction tx{lease->get()};
    pqxx::result rows = tx.exec(kGet, pqxx::params{key});
    // The rows can be read after the commit because a pqxx::result holds its data on the client
    // side.
    tx.commit();
    if (rows.empty()) return std::nullopt;
    entry.run_id = rows[0][0].as<std::string>();
    entry.status = rows[0][1].as<std::string>();
    entry.error = rows[0][2].as<std::string>();
    if (!rows[0][3].is_null()) {
      // With exceptions off, malformed JSON gives a discarded value, for which is_object() is
      // false. A result that is not an object is dropped while the rest of the entry is still
      // returned.
      nlohmann::json result =
          nlohmann::json::parse(rows[0][3].view(), nullptr, /*allow_exceptions=*/false);
      if (result.is_object()) entry.result = std::move(result);
    }
  } catch (const std::exception&) {
    return std::nullopt;  // a failed read looks like no record
  }
  return entry;
}

void IdempotencyStore::Set(std::string_view key, const Entry& entry, std::chrono::nanoseconds ttl) {
  if (key.empty()) return;
  if (ttl <= std::chrono::nanoseconds::zero()) ttl = kDefaultTTL;
  // The expiry is computed from clock_, but the statements compare it with the database's NOW(),
  // so a replaced clock must stay near the database's time for records to live as long as
  // intended.
  const auto expires_at =
      clock_.Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl);
  const Context ctx = Context::Background();
  auto fail = [&](const Error& err) {
    logger_.Error("idempotency Set failed", {{"key", key}, {"error", err}});
  };
  // Left empty for a null result, which stores an SQL NULL rather than the JSON value null; Get
  // tells the two apart by is_null().
  std::optional<std::string> result;
  if (!entry.result.is_null()) {
    try {
      result = entry.result.dump();
    } catch (const nlohmann::json::exception& e) {  // invalid UTF-8 in a text
      // Returning before the statement leaves an existing record for the key as it was.
      fail(Error(e.what()));
      return;
    }
  }
  Result<pqxx::result> done = ExecOne(
      ctx, pool_, kSet,
      pqxx::params{key, entry.run_id, entry.status, entry.error, result, ToMicros(expires_at)}, "");
  if (!done) fail(done.error());
}

// True means that the caller may go ahead with the request, false that another live record holds
// the key.
bool IdempotencyStore::Claim(std::string_view key, std::chrono::nanoseconds ttl) {
  // A request without a key takes no part in this and may go ahead at once.
  if (key.empty()) return true;
  if (ttl <= std::chrono::nanoseconds::zero()) ttl = kDefaultTTL;
  const auto expires_at = clock_.Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl);
  // The third parameter is passed to make_interval as seconds, which takes a double, hence the
  // cast.
  Result<pqxx::result> claimed =
      ExecOne(Context::Background(), pool_, kClaim,
              pqxx::params{key, ToMicros(expires_at), static_cast<double>(options_.stale_claim.count())}, "");
  if (!claimed) {
    logger_.Error("idempotency Claim failed", {{"key", key}, {"error", claimed.error()}});
    // When the database fails, the request goes ahead without a claim instead of being turned
    // away.
    return true;
  }
  // RETURNING yields a row for a fresh insert or a takeover. When the WHERE of the conflict branch
  // rejects the update, no row comes back and the claim is lost.
  return !claimed->empty();
}

void IdempotencyStore::RecordAccepted(std::string_view key, std::string_view run_id) {
  if (key.empty()) return;
  Result<pqxx::result> done = ExecOne(Context::Background(), pool_, kRecordAccepted, pqxx::params{key, run_id}, "");
  if (!done) logger_.Error("idempotency RecordAccepted failed", {{"key", key}, {"error", done.error()}});
}

void IdempotencyStore::Unclaim(std::string_view key) {
  if (key.empty()) return;
  Result<pqxx::result> done = ExecOne(Context::Background(), pool_, kUnclaim, pqxx::params{key}, "");
  if (!done) logger_.Error("idempotency Unclaim failed", {{"key", key}, {"error", done.error()}});
}

void IdempotencyStore::CleanupLoop() {
  // Waits before the first deletion and leaves the loop as soon as Close cancels background_. A
  // failed deletion is logged and tried again after the next interval.
  while (!background_.WaitFor(options_.cleanup_interval)) {
    // A pass in progress is not cut short by Close.
    Result<pqxx::result> done = ExecOne(Context::Background(), pool_, kDeleteExpiredKeys, {}, "");
    if (!done) logger_.Error("idempotency cleanup failed", {{"error", done.error()}});
  }
}

std::unique_ptr<IdempotencyStore> NewIdempotencyStore(Pool& pool, log::Logger logger,
                                                      IdempotencyStoreOptions options) {
  return std::make_unique<IdempotencyStore>(pool, std::move(logger), options);
}

}  // namespace ostrel::db::idempotency
