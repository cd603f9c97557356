#pragma once

// The UI events of the server supervision ("server:*", "pg:*" and the
// initialization progress), each built in its fixed member order and sent to
// every window and in-process listener; a failed emission is logged
// ("Failed to emit <event> event: <why>") and otherwise ignored. Also the
// narrow view of the tray that the supervision updates: its server line and
// its database line.
//
// Thread contract: the emitters may be called from any thread and lock
// nothing of the supervision.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/error/app_error.h"
#include "desktop/src/host/host.h"
#include "desktop/src/sidecar/state.h"

namespace ostrel::desktop::sidecar {

// The database line of the tray.
struct DbTrayState {
  // No server event line reports kUnhealthy today; the tray still has its
  // line.
  enum class Kind { kStarting, kHealthy, kUnhealthy, kRecovering, kError, kStopped };
  Kind kind = Kind::kStarting;
  std::string error;  // kError and kUnhealthy only

  // "Database: Starting...", "Database: Healthy", "Database: Unhealthy",
  // "Database: Recovering...", "Database: Error", "Database: Stopped".
  std::string_view label() const;
  bool operator==(const DbTrayState&) const = default;
};

// What the supervision tells the tray. The tray implements it; without a
// tray nothing is told.
class TrayStatus {
 public:
  virtual ~TrayStatus() = default;
  virtual void update_server_status(const ServerState& state) = 0;
  virtual void update_db_status(const DbTrayState& state) = 0;
};

// "server:state-changed" {state, timestamp, previous_state?, message?,
// error?}; afterwards the tray's server line shows `state` (when a tray is
// given).
void emit_state_change(host::Host& host, TrayStatus* tray, const ServerState& state,
                       const std::optional<ServerState>& previous, const std::optional<std::string>& message);
// "server:error" {message, timestamp, retry_attempt?, max_retries?, error_code?}.
void emit_error(host::Host& host, std::string_view message, std::optional<std::string> error_code,
                std::optional<uint32_t> retry_attempt, std::optional<uint32_t> max_retries);
// "server:startup-failure" with the detail.
void emit_startup_failure(host::Host& host, const error::StartupFailureDetail& detail);
// "server:disconnected" {message, timestamp, can_retry, retry_attempt, max_retries}
// (the numbers null when absent).
void emit_server_disconnected(host::Host& host, std::string_view message, bool can_retry,
                              std::optional<uint32_t> retry_attempt, std::optional<uint32_t> max_retries);
void emit_stdout(host::Host& host, std::string_view line);
void emit_restarting(host::Host& host, uint32_t attempt);
void emit_port_changed(host::Host& host, uint16_t port);
void emit_db_state_changed(host::Host& host, std::string_view state, const std::optional<std::string>& error,
                           const std::optional<std::string>& error_category,
                           const std::optional<std::string>& error_action);
void emit_pg_starting(host::Host& host, uint16_t port, std::string_view socket_dir);
void emit_pg_ready(host::Host& host, uint32_t pid, uint16_t port, std::string_view socket_dir,
                   std::string_view version);
void emit_pg_start_failed(host::Host& host, std::string_view code, std::string_view error);
void emit_pg_stopped(host::Host& host);
void emit_pg_recovery(host::Host& host, std::string_view action, std::string_view message);
void emit_pg_port_changed(host::Host& host, std::string_view conflicting_name, uint32_t conflicting_pid,
                          uint16_t new_port, uint16_t old_port);
// "desktop:initialization-progress" {message, progress, step, timestamp} for a
// start-up phase of the server; failures are ignored silently.
void emit_init_progress(host::Host& host, std::string_view phase, std::string_view server_message);

}  // namespace ostrel::desktop::sidecar
