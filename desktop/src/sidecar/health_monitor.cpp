// The health monitor of one launch: checks the running server at an
// adaptive interval, keeps the state in step with what it sees, reports lost
// contact and database changes, and after three failed checks in a row asks
// for a restart with "core:restart-request". It runs in the launch's
// cancellation scope, so a stop or the next start ends it.

#include "desktop/src/sidecar/manager.h"
#include "desktop/src/sidecar/launch_internal.h"
#include "desktop/src/utils/logging.h"

namespace ostrel::desktop::sidecar {
namespace {

using K = ServerState::Kind;

log::Logger health_monitor_log() { return utils::logging::logger("ostrel_io_desktop_lib::sidecar::health_monitor"); }

// A success sets the count back to zero, so the failures have to follow one another: fail, fail,
// success, fail counts as one.
constexpr uint32_t kFailureThreshold = 3;


}  // namespace

void ServerManager::start_health_check_loop(const std::shared_ptr<Launch>& launch, uint16_t port) {
  // The jthread hands its own stop token to the lambda, which ignores it; the loop ends through
  // the launch scope's token. A join made before the scope is cancelled would therefore wait until
  // the loop returns by itself. The thread also uses `this`, so the manager has to outlive it.
  std::lock_guard lock(launch->monitor_mu);
  // The thread holds no reference to its launch: the launch owns it and
  // ends it (cancel, then join) when it goes.
  launch->monitor = std::jthread([this, port, scope = launch->scope.get_token()](std::stop_token) {
    health_check_loop(scope, port);
  });
}

void ServerManager::health_check_loop(std::stop_token stop, uint16_t port) {
  const HealthMonitorOptions& o = options_.monitor;
  const std::string p = std::to_string(port);
  std::chrono::milliseconds interval = o.interval;
  uint32_t successes = 0, failures = 0;
  // Empty until the first report, so the first database state seen is announced whatever it is.
  std::optional<std::string> last_db_state;
  std::optional<std::string> failure_message;

  // Writes the state directly (the monitor's changes are not checked against
  // the table) and announces it.
  auto force_state = [&](ServerState next, const std::string& message) {
    ServerState previous;
    {
      // The lock covers the swap alone, so previous and next form one consistent pair, and the
      // announcement goes out with info_mu_ released.
      std::lock_guard lock(info_mu_);
      previous = info_.state;
      info_.state = next;
    }
    emit_state_change(host_, tray_, next, previous, message);
  };
  auto report_db = [&](const HealthResponse& r) {
    if (!r.db) return;
    const std::string state = r.db->state.value_or("unknown");
    // Repeats are dropped by state name: "a", "a", "b" sends two events. A new error text under an
    // unchanged state sends none.
    if (last_db_state == state) return;
    emit_db_state_changed(host_, state, r.db->error, r.db->error_category, r.db->error_action);
    last_db_state = state;
  };

  for (;;) {
    // Sleeping comes first, so a fresh launch gets a full interval before its first check.
    if (!sleep_unless_stopped(interval, stop)) return;
    ServerState state = get_state();
    if (state.is(K::kStopping) || state.is(K::kStopped)) {
      health_monitor_log().Info("Health check loop " + p + " stopping (server state: " + debug_name(state) + ")");
      return;
    }
    error::AppResult<HealthResponse> r = check_server_health(port);
    // The check takes time, and a stop may arrive during it. Without this second look a late
    // answer would still change the state and send events for a launch that is over.
    if (stop.stop_requested()) return;
    const bool healthy = r && is_accepted_status(r->status);
    if (healthy) {
      failure_message.reset();
      if (r->config) {
        if (r->config->invalid.value_or(0) > 0) {
          health_monitor_log().Warn("Server healthy but has " + std::to_string(*r->config->invalid) +
              " invalid config key(s)");
        }
        if (r->config->missing.value_or(0) > 0) {
          health_monitor_log().Warn("Server healthy but has " + std::to_string(*r->config->missing) +
              " missing config key(s)");
        }
      }
      ++successes;
      failures = 0;
      // Growth starts after grow_after successes in a row: with a value of 3 the fourth success
      // doubles the interval, and max_interval caps it.
      if (successes > o.grow_after) interval = std::min(interval * 2, o.max_interval);
      // `state` is the snapshot taken before the check. Ready is entered from Starting alone; an
      // Error set further down is not lifted by a healthy answer, which just logs the warning.
      if (state.is(K::kStarting)) {
        force_state(ServerState::ready(), "Server recovered and is ready");
      } else if (!state.is(K::kReady)) {
        health_monitor_log().Warn("Cannot transition from " + debug_name(state) + " to Ready via health check");
      }
      report_db(*r);
      continue;
    }

    failure_message = r ? "Health check returned '" + r->status + "'" : "Health check failed: " + r.error().message();
    ++failures;
    successes = 0;
    // Failures tighten the rhythm: 8 s becomes 4 s, then 2 s, but never less than min_interval.
    interval = std::max(interval / 2, o.min_interval);
    if (r) report_db(*r);
    if (failures < kFailureThreshold) continue;

    // Looks at the answer of the latest check. A restart would meet the same configuration, so
    // none is requested and no attempt is used up.
    if (r && r->config && r->config->invalid.value_or(0) > 0) {
      health_monitor_log().Error("Config validation failure detected — skipping restart (permanent error)");
      const std::string message = "Configuration validation failed. Check server configuration.";
      force_state(ServerState::error(message), message);
      emit_error(host_, message, "CONFIG_VALIDATION_FAILED", std::nullopt, std::nullopt);
      // The loop goes on at the base interval, and three more failures are needed before this is
      // reported again.
      failures = successes = 0;
      interval = o.interval;
      continue;
    }

    const std::string message = failure_message.value_or("Unknown health check failure");
    health_monitor_log().Error("Health check failed " + std::to_string(kFailureThreshold) +
        " consecutive times, triggering restart");
    uint32_t attempt = 0;
    const uint32_t limit = options_.restart_limit;
    bool budget = false;
    {
      // Taking an attempt is one step under restart_mu_, and the number is copied out for the
      // events below. With a limit of 3 and a count of 2 this is attempt 3; the next time 3 < 3
      // fails and the budget is spent.
      std::lock_guard lock(restart_mu_);
      if (restart_count_ < limit) {
        attempt = ++restart_count_;
        budget = true;
      }
    }
    if (!budget) {
      const std::string exceeded = "Max restart attempts exceeded";
      force_state(ServerState::error(exceeded), exceeded);
      emit_error(host_, exceeded, "MAX_RETRIES_EXCEEDED", limit, limit);
      emit_server_disconnected(host_, "Server has failed multiple times. Please restart the application manually.",
                               false, limit, limit);
      failures = successes = 0;
      interval = o.interval;
      continue;
    }
    force_state(ServerState::error(message), message);
    emit_error(host_, message, "HEALTH_CHECK_FAILED", attempt, limit);
    emit_server_disconnected(host_,
                             "Server is not responding. Attempting automatic restart (attempt " +
                                 std::to_string(attempt) + "/" + std::to_string(limit) + ")...",
                             true, attempt, limit);
    emit_restarting(host_, attempt);
    // The wait doubles with each attempt: 2 units for the first, 4 for the second, 8 for the
    // third. A stop during it returns before the restart is requested.
    if (!sleep_unless_stopped(o.restart_delay_unit * (1u << attempt), stop)) return;
    health_monitor_log().Info("Attempting to restart server (attempt " + std::to_string(attempt) + ")...");
    if (Status sent = host_.emit("core:restart-request", "null"); !sent) {
      health_monitor_log().Error("Failed to emit restart request: " + sent.error().message());
    }
    health_monitor_log().Debug("Health check loop " + p + " confirmed exit after triggering restart");
    // Monitoring of this launch ends here even if the request could not be sent; that failure is
    // just logged.
    return;
  }
}

}  // namespace ostrel::desktop::sidecar
