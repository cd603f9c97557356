/*
 * Runs decay and deletion passes over a PruningStore. The constructor settles the configuration
 * once and keeps it const, so Run hands the store the same limits in each pass. StartPeriodic
 * gives Run to RunPeriodic and turns a returned error into a log record.
 */
#include "server/memory/expiration/expiration.h"

#include "lib/runtime/periodic.h"

namespace ostrel::memory::expiration {
namespace {

using namespace std::chrono_literals;

// Zero stands for unset, so an explicit zero cannot be had for these fields: a decay_floor of 0
// becomes 0.1. Negative values pass through.
Config WithDefaults(Config c) {
  if (c.interval == std::chrono::nanoseconds::zero()) c.interval = 24h;
  if (c.decay_inactive_days == 0) c.decay_inactive_days = 90;
  if (c.decay_factor == 0) c.decay_factor = 0.9;
  if (c.decay_floor == 0) c.decay_floor = 0.1;
  if (c.delete_max_confidence == 0) c.delete_max_confidence = 0.1;
  if (c.delete_inactive_days == 0) c.delete_inactive_days = 180;
  return c;
}

}  // namespace

Job::Job(PruningStore& store, Config config, log::Logger logger)
    : store_(store), cfg_(WithDefaults(config)), log_(logger.Component("memory-expiration")) {}

Status Job::Run(const Context& ctx) {
  log_.Info("starting expiration pass");
  Result<int64_t> decayed = store_.DecayConfidence(ctx, cfg_.decay_inactive_days, cfg_.decay_factor, cfg_.decay_floor);
  // Leaving here skips the deletion, so a pass whose decay failed deletes nothing.
  if (!decayed) return Fail(decayed.error());
  if (*decayed > 0) log_.Info("decayed confidence for inactive memories", {{"decayed", *decayed}});
  Result<int64_t> deleted = store_.DeleteExpired(ctx, cfg_.delete_max_confidence, cfg_.delete_inactive_days,
                                                 cfg_.delete_max_access_count);
  if (!deleted) return Fail(deleted.error());
  if (*deleted > 0) log_.Info("deleted expired memories", {{"deleted", *deleted}});
  log_.Info("expiration pass complete", {{"decayed", *decayed}, {"deleted", *deleted}});
  return OkStatus();
}

void Job::StartPeriodic(const Context& ctx) {
  RunPeriodic(ctx, cfg_.interval, [&] {
    if (Status st = Run(ctx); !st) log_.Error("expiration run failed", {{"error", st.error()}});
  });
}

}  // namespace ostrel::memory::expiration
