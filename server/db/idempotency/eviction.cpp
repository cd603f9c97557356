/*
 * Deletes old finished runs and expired idempotency records from a background thread. The
 * constructor settles the time-to-live and the interval, then starts Loop, which waits one
 * interval and calls Pass until Close ends the shared context. Pass sends two independent
 * statements, each through Run, which logs a failure instead of passing it on.
 */
#include "server/db/idempotency/eviction.h"

#include <algorithm>
#include <exception>
#include <pqxx/pqxx>
#include <string_view>
#include <utility>

#include "server/db/errors.h"
#include "server/db/micros.h"
#include "server/db/pool.h"
#include "server/db/statement.h"

namespace ostrel::db::idempotency {
namespace {

// Escalation records refer to runs without cascading deletes; a run still
// referred to stays until the escalation flow lets go of it, instead of
// failing the whole statement at every pass.
constexpr const char* kDeleteRuns =
    "DELETE FROM runs r WHERE r.status IN ('completed', 'failed') "
    "AND r.updated_at < " OSTREL_DB_FROM_US("$1") " "
    "AND NOT EXISTS (SELECT 1 FROM escalations e WHERE e.run_id = r.run_id)";

// Judged by the database's own NOW(), unlike the deletion of runs, whose cut-off is computed from
// clock_ and sent as a parameter.
constexpr const char* kDeleteExpired = "DELETE FROM idempotency WHERE expires_at < NOW()";

std::chrono::nanoseconds EffectiveTTL(std::chrono::nanoseconds ttl) {
  return ttl > std::chrono::nanoseconds::zero() ? ttl : std::chrono::nanoseconds(kDefaultRunTTL);
}

// Expects the time-to-live after EffectiveTTL. A given interval is taken as it is, even below
// min_interval. Otherwise 24 hours give 6 hours, and 2 minutes give 30 seconds, which the default
// minimum raises to 1 minute.
std::chrono::nanoseconds EffectiveInterval(std::chrono::nanoseconds ttl,
                                           const EvictionOptions& options) {
  if (options.interval > std::chrono::nanoseconds::zero()) return options.interval;
  return std::max(ttl / 4, options.min_interval);
}

// Runs one statement to its end, whatever happens to the eviction meanwhile.
// Logs `what` on failure.
void Run(Pool& pool, const log::Logger& logger, std::string_view what, std::string_view sql,
         pqxx::params params) {
  Result<pqxx::result> done = ExecOne(Context::Background(), pool, sql, std::move(params), "");
  if (!done) logger.Error(what, {{"error", done.error()}});
}

}  // namespace

Eviction::Eviction(Pool& pool, std::chrono::nanoseconds ttl, log::Logger logger,
                   EvictionOptions options)
    : pool_(pool),
      logger_(logger.Component("eviction")),
      ttl_(EffectiveTTL(ttl)),
      interval_(EffectiveInterval(ttl_, options)),
      clock_(options.clock != nullptr ? *options.clock : RealClock()) {
  // Must precede the start of the thread, because Loop waits on background_ at once.
  std::tie(background_, cancel_) = WithCancel(Context::Background());
  thread_ = std::jthread([this] { Loop(); });
}

Eviction::~Eviction() { Close(); }

void Eviction::Close() {
  // Held across the join, so that concurrent callers do not join the same thread twice; a later
  // caller finds it no longer joinable and returns.
  std::lock_guard lock(close_mu_);
  cancel_();
  if (thread_.joinable()) thread_.join();
}

void Eviction::Loop() {
  while (!background_.WaitFor(interval_)) Pass();
}

void Eviction::Pass() {
  const auto cutoff =
      clock_.Now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl_);
  // Runs go first, and a failure here does not keep the second statement from being sent.
  Run(pool_, logger_, "run eviction failed", kDeleteRuns, pqxx::params{ToMicros(cutoff)});
  Run(pool_, logger_, "idempotency eviction failed", kDeleteExpired, {});
}

std::unique_ptr<Eviction> NewEviction(Pool& pool, std::chrono::nanoseconds ttl, log::Logger logger,
                                      EvictionOptions options) {
  return std::make_unique<Eviction>(pool, ttl, std::move(logger), options);
}

}  // namespace ostrel::db::idempotency
