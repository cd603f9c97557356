/*
 * Turns typed arguments into JSON text and hands it to the host under a fixed event name. Each
 * emitter fills an ordered_json, which keeps its keys in the order they were assigned, so the
 * order of the statements is the order of the members in the text. Absent values are treated in
 * two ways: some emitters leave the key out, others write null through optional_number and
 * optional_text. Apart from the start-up failure and the initialization progress, payloads leave
 * through send, which logs a failed emission and tells its caller nothing. Only emit_state_change
 * also updates the tray.
 */
#include "desktop/src/sidecar/events.h"

#include <nlohmann/json.hpp>

#include "desktop/src/state/desktop_state.h"
#include "desktop/src/utils/json_time.h"
#include "desktop/src/utils/logging.h"

namespace ostrel::desktop::sidecar {
namespace {

using nlohmann::ordered_json;

log::Logger events_log() { return utils::logging::logger("ostrel_io_desktop_lib::sidecar::events"); }

// The replace handler writes U+FFFD for invalid UTF-8, where the default strict handler would
// throw; text such as a line of process output need not be valid UTF-8. An indent of -1 gives
// compact text on one line, and non-ASCII characters stay unescaped.
void send(host::Host& host, std::string_view event, const ordered_json& payload) {
  Status sent = host.emit(event, payload.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  if (!sent) events_log().Error("Failed to emit " + std::string(event) + " event: " + sent.error().message());
}

// Both branches name ordered_json because the conditional operator needs one common type; nullptr
// becomes a JSON null, so the key stays in the payload.
ordered_json optional_number(const std::optional<uint32_t>& n) { return n ? ordered_json(*n) : ordered_json(nullptr); }
ordered_json optional_text(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

}  // namespace

// The views point at string literals, so a label stays valid after the DbTrayState is gone. The
// error text is not part of it.
std::string_view DbTrayState::label() const {
  switch (kind) {
    case Kind::kStarting: return "Database: Starting...";
    case Kind::kHealthy: return "Database: Healthy";
    case Kind::kUnhealthy: return "Database: Unhealthy";
    case Kind::kRecovering: return "Database: Recovering...";
    case Kind::kError: return "Database: Error";
    case Kind::kStopped: return "Database: Stopped";
  }
  // Reached only when kind holds a value outside the enumerators. The switch has no default, which
  // lets a compiler warn about an enumerator added without a case.
  return "Database: Stopped";
}

// The event goes out first and the tray follows on the same thread. Since send swallows a failure,
// the tray is updated even when the emission failed.
void emit_state_change(host::Host& host, TrayStatus* tray, const ServerState& state,
                       const std::optional<ServerState>& previous, const std::optional<std::string>& message) {
  events_log().Info("Emitting server state change event: " +
              (previous ? "Some(" + debug_name(*previous) + ")" : std::string("None")) + " -> " + debug_name(state));
  ordered_json payload;
  payload["state"] = json_name(state);
  payload["timestamp"] = utils::json_time::now();
  if (previous) payload["previous_state"] = json_name(*previous);
  if (message) payload["message"] = *message;
  // The error text comes from the state itself and not from the message argument, so a kError
  // payload can hold both "message" and "error" with different texts.
  if (state.is(ServerState::Kind::kError)) payload["error"] = state.message;
  send(host, "server:state-changed", payload);
  if (tray != nullptr) tray->update_server_status(state);
}

// Absent optionals leave no key here, unlike in emit_server_disconnected. With only an error code
// given, the payload is message, timestamp and error_code, the code coming last although it
// precedes the numbers in the parameters.
void emit_error(host::Host& host, std::string_view message, std::optional<std::string> error_code,
                std::optional<uint32_t> retry_attempt, std::optional<uint32_t> max_retries) {
  ordered_json payload;
  payload["message"] = message;
  payload["timestamp"] = utils::json_time::now();
  if (retry_attempt) payload["retry_attempt"] = *retry_attempt;
  if (max_retries) payload["max_retries"] = *max_retries;
  if (error_code) payload["error_code"] = *error_code;
  send(host, "server:error", payload);
}

// Adds only the log line; the event itself is left to the state module, so send's failure log does
// not apply on this path.
void emit_startup_failure(host::Host& host, const error::StartupFailureDetail& detail) {
  events_log().Error("Emitting startup failure event: " + detail.message + " (" + detail.error_code + ")");
  state::emit_startup_failure(host, detail);
}

void emit_server_disconnected(host::Host& host, std::string_view message, bool can_retry,
                              std::optional<uint32_t> retry_attempt, std::optional<uint32_t> max_retries) {
  events_log().Warn("Emitting server disconnected event");
  ordered_json payload;
  payload["message"] = message;
  payload["timestamp"] = utils::json_time::now();
  payload["can_retry"] = can_retry;
  // Both keys are written in every case: attempt 2 without a maximum gives
  // "retry_attempt":2,"max_retries":null.
  payload["retry_attempt"] = optional_number(retry_attempt);
  payload["max_retries"] = optional_number(max_retries);
  send(host, "server:disconnected", payload);
}

// Neither logged nor given a timestamp, unlike the other payloads built here.
void emit_stdout(host::Host& host, std::string_view line) {
  ordered_json payload;
  payload["line"] = line;
  send(host, "server:stdout", payload);
}

void emit_restarting(host::Host& host, uint32_t attempt) {
  events_log().Info("Emitting server restarting event (attempt " + std::to_string(attempt) + ")");
  ordered_json payload;
  payload["attempt"] = attempt;
  payload["timestamp"] = utils::json_time::now();
  send(host, "server:restarting", payload);
}

void emit_port_changed(host::Host& host, uint16_t port) {
  ordered_json payload;
  payload["port"] = port;
  payload["timestamp"] = utils::json_time::now();
  send(host, "server:port-changed", payload);
}

// Keys are assigned alphabetically, not in parameter order, and an absent text is written as null.
// With no error at all, the three error keys are still present.
void emit_db_state_changed(host::Host& host, std::string_view state, const std::optional<std::string>& error,
                           const std::optional<std::string>& error_category,
                           const std::optional<std::string>& error_action) {
  events_log().Info("Emitting DB state change: " + std::string(state));
  ordered_json payload;
  payload["error"] = optional_text(error);
  payload["error_action"] = optional_text(error_action);
  payload["error_category"] = optional_text(error_category);
  payload["state"] = state;
  payload["timestamp"] = utils::json_time::now();
  send(host, "server:db-state-changed", payload);
}

void emit_pg_starting(host::Host& host, uint16_t port, std::string_view socket_dir) {
  ordered_json payload;
  payload["port"] = port;
  payload["socket_dir"] = socket_dir;
  payload["timestamp"] = utils::json_time::now();
  send(host, "pg:starting", payload);
}

// The pg payloads list their keys alphabetically, which is why version follows timestamp here.
void emit_pg_ready(host::Host& host, uint32_t pid, uint16_t port, std::string_view socket_dir,
                   std::string_view version) {
  ordered_json payload;
  payload["pid"] = pid;
  payload["port"] = port;
  payload["socket_dir"] = socket_dir;
  payload["timestamp"] = utils::json_time::now();
  payload["version"] = version;
  send(host, "pg:ready", payload);
}

void emit_pg_start_failed(host::Host& host, std::string_view code, std::string_view error) {
  ordered_json payload;
  payload["code"] = code;
  payload["error"] = error;
  payload["timestamp"] = utils::json_time::now();
  send(host, "pg:start-failed", payload);
}

void emit_pg_stopped(host::Host& host) {
  ordered_json payload;
  payload["timestamp"] = utils::json_time::now();
  send(host, "pg:stopped", payload);
}

void emit_pg_recovery(host::Host& host, std::string_view action, std::string_view message) {
  ordered_json payload;
  payload["action"] = action;
  payload["message"] = message;
  payload["timestamp"] = utils::json_time::now();
  send(host, "pg:recovery", payload);
}

// The new port comes before the old one. Both are uint16_t, so swapped arguments would compile and
// report the move backwards: a move from 5432 to 5433 is passed as 5433, 5432.
void emit_pg_port_changed(host::Host& host, std::string_view conflicting_name, uint32_t conflicting_pid,
                          uint16_t new_port, uint16_t old_port) {
  ordered_json payload;
  payload["conflicting_name"] = conflicting_name;
  payload["conflicting_pid"] = conflicting_pid;
  payload["new_port"] = new_port;
  payload["old_port"] = old_port;
  payload["timestamp"] = utils::json_time::now();
  send(host, "pg:port-changed", payload);
}

// The server's own message is used only for a phase missing from the table: "db_ready" always
// gives 0.55 and "Database connected", while an unlisted phase gives 0.5 and server_message.
void emit_init_progress(host::Host& host, std::string_view phase, std::string_view server_message) {
  struct Phase {
    std::string_view phase;
    float progress;
    std::string_view message;
  };
  static constexpr Phase kPhases[] = {
      {"env_loaded", 0.15f, "Loading environment..."},
      {"lock_acquired", 0.25f, "Acquiring instance lock..."},
      {"db_connecting", 0.4f, "Connecting to database..."},
      {"db_ready", 0.55f, "Database connected"},
      {"db_migrating", 0.65f, "Running database migrations..."},
      {"services_booting", 0.8f, "Starting services..."},
      {"http_binding", 0.9f, "Starting HTTP server..."},
  };
  float progress = 0.5f;
  std::string message(server_message);
  // Phases in the table are distinct, so at most one entry matches and running on to the end
  // changes nothing.
  for (const Phase& p : kPhases) {
    if (p.phase == phase) {
      progress = p.progress;
      message = p.message;
    }
  }
  ordered_json payload;
  payload["message"] = message;
  // Held as single precision and written widened: 0.15 reads 0.15000000596046448.
  payload["progress"] = static_cast<double>(progress);
  // The raw phase name is passed on even when the table lacks it, so a listener can still tell
  // unlisted phases apart.
  payload["step"] = phase;
  payload["timestamp"] = utils::json_time::now();
  (void)host.emit("desktop:initialization-progress", payload.dump(-1, ' ', false, ordered_json::error_handler_t::replace));  // failures ignored
}

}  // namespace ostrel::desktop::sidecar
