/*
 * Escalates from SIGTERM to SIGKILL on one child until it is gone or both waits run out.
 * shutdown() drives the sequence: the send functions turn a refused signal into an error, and
 * wait_for_process_exit() polls alive() to learn the outcome. The handle keeps no record of
 * progress, so a repeated call starts again from the liveness probe.
 */
#include "desktop/src/sidecar/shutdown.h"

#include <csignal>
#include <thread>

#include "desktop/src/utils/logging.h"

namespace ostrel::desktop::sidecar {
namespace {

namespace ae = error::app_errors;

log::Logger shutdown_log() { return utils::logging::logger("ostrel_io_desktop_lib::sidecar::shutdown"); }

}  // namespace

ProcessHandle::ProcessHandle(std::shared_ptr<host::Sidecar> child, ShutdownOptions options)
    : child_(std::move(child)), options_(options) {}

pid_t ProcessHandle::pid() const { return child_->pid(); }

// Signal 0 delivers nothing and only tests whether the child can be signalled; any error counts as
// gone.
bool ProcessHandle::alive() { return child_->signal(0).has_value(); }

error::AppResult<void> ProcessHandle::shutdown() {
  const std::string p = std::to_string(pid());
  shutdown_log().Info("Starting graceful shutdown for PID " + p);
  if (!alive()) {
    shutdown_log().Info("Process " + p + " already terminated");
    return {};
  }
  shutdown_log().Info("Sending SIGTERM to PID " + p);
  // A failed SIGTERM is logged but not returned: the child may have exited since the probe above,
  // and then the wait below succeeds on its first look.
  if (error::AppResult<void> term = send_sigterm(); !term) {
    shutdown_log().Warn("Failed to send SIGTERM to PID " + p + ": " + term.error().message());
  }
  if (wait_for_process_exit(options_.term_wait)) {
    shutdown_log().Info("Process " + p + " terminated gracefully");
    return {};
  }
  shutdown_log().Warn("Process " + p + " did not terminate after SIGTERM, sending SIGKILL");
  if (error::AppResult<void> kill = send_sigkill(); !kill) {
    shutdown_log().Error("Failed to send SIGKILL to PID " + p + ": " + kill.error().message());
    return error::app_fail(ae::Internal{"Failed to terminate process " + p + ": " + kill.error().message()});
  }
  if (!wait_for_process_exit(options_.kill_wait)) {
    return error::app_fail(ae::Internal{"Process " + p + " did not terminate even after SIGKILL"});
  }
  shutdown_log().Info("Process " + p + " forcefully terminated");
  return {};
}

bool ProcessHandle::wait_for_process_exit(std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The deadline is tested before the probe, so a zero timeout returns false without looking.
    // With the default 20 s and 100 ms that makes roughly 200 probes.
    if (std::chrono::steady_clock::now() - start >= timeout) return false;
    if (!alive()) return true;
    std::this_thread::sleep_for(options_.probe_interval);
  }
}

error::AppResult<void> ProcessHandle::send_sigterm() {
  if (Status sent = child_->signal(SIGTERM); !sent) {
    return error::app_fail(ae::Internal{"Failed to send SIGTERM to PID " + std::to_string(pid()) + ": " +
                                        sent.error().message()});
  }
  return {};
}

error::AppResult<void> ProcessHandle::send_sigkill() {
  // The group goes first so that processes the child started in it die too; only a failure of the
  // fallback is reported.
  if (child_->signal_group(SIGKILL)) return {};
  if (Status sent = child_->signal(SIGKILL); !sent) {
    return error::app_fail(ae::Internal{"Failed to send SIGKILL to PID " + std::to_string(pid()) + ": " +
                                        sent.error().message()});
  }
  return {};
}

}  // namespace ostrel::desktop::sidecar
