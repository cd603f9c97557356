#pragma once

// The server's event lines: JSON objects, one per line, on standard error,
// from which the desktop application learns the server's progress (protocol
// version, start-up phases, readiness, database and managed-PostgreSQL
// events, shutdown, fatal failures with a code).
//
// Every line has "type" (the kind), "@timestamp" (UTC, RFC 3339 with up to
// nine fraction digits, trailing zeros dropped) and "@message", with the
// kind's fields beside them at the top level; keys are written in ascending
// byte order and <, > and & inside strings as \u003c, \u003e and \u0026.
//
// An Emitter is safe from any thread: each line goes out in one write under a
// lock, so lines from different threads never interleave. No method fails or
// blocks for longer than the write; a failed write or an unencodable line is
// dropped. An inactive emitter accepts every call and writes nothing.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "lib/runtime/clock.h"

namespace ostrel::shared::sidecar {

// Kinds ("type").
inline constexpr std::string_view kTypeVersion = "version";
inline constexpr std::string_view kTypeStatus = "status";
inline constexpr std::string_view kTypeReady = "ready";
inline constexpr std::string_view kTypeWaitingForDB = "waiting_for_db";
inline constexpr std::string_view kTypeFatal = "fatal";
inline constexpr std::string_view kTypeError = "error";
inline constexpr std::string_view kTypeStopping = "stopping";
inline constexpr std::string_view kTypeStopped = "stopped";
inline constexpr std::string_view kTypeDBConnected = "db_connected";
inline constexpr std::string_view kTypeDBDisconnected = "db_disconnected";
inline constexpr std::string_view kTypeHealth = "health";
inline constexpr std::string_view kTypePGStarting = "pg_starting";
inline constexpr std::string_view kTypePGReady = "pg_ready";
inline constexpr std::string_view kTypePGStartFailed = "pg_start_failed";
inline constexpr std::string_view kTypePGStopped = "pg_stopped";
inline constexpr std::string_view kTypePGRecovery = "pg_recovery";
inline constexpr std::string_view kTypePGPortChanged = "pg_port_changed";
inline constexpr std::string_view kTypeConfigChanged = "config_changed";

// The protocol version in every "version" line.
inline constexpr int kProtocolVersion = 1;

// Phases of "status" with their messages, in the order they occur.
inline constexpr std::string_view kPhaseEnvLoaded = "env_loaded";
inline constexpr std::string_view kMsgEnvLoaded = "Environment loaded";
inline constexpr std::string_view kPhaseLockAcquired = "lock_acquired";
inline constexpr std::string_view kMsgLockAcquired = "Instance lock acquired";
inline constexpr std::string_view kPhaseDBConnecting = "db_connecting";
inline constexpr std::string_view kMsgDBConnecting = "Connecting to database...";
inline constexpr std::string_view kPhaseDBReady = "db_ready";
inline constexpr std::string_view kMsgDBReady = "Database connected";
inline constexpr std::string_view kPhaseDBMigrating = "db_migrating";
inline constexpr std::string_view kMsgDBMigrating = "Preparing database...";
inline constexpr std::string_view kPhaseServicesBooting = "services_booting";
inline constexpr std::string_view kMsgServicesBooting = "Booting services...";
inline constexpr std::string_view kPhaseHTTPBinding = "http_binding";
inline constexpr std::string_view kMsgHTTPBinding = "Starting HTTP server...";

// Codes of "fatal" (each sent with exit code 1).
inline constexpr std::string_view kCodeDBConfigMissing = "DB_CONFIG_MISSING";
inline constexpr std::string_view kCodeDBSSLRequired = "DB_SSL_REQUIRED";
inline constexpr std::string_view kCodeInstanceAlreadyRunning = "INSTANCE_ALREADY_RUNNING";
inline constexpr std::string_view kCodeLockAcquireFailed = "LOCK_ACQUIRE_FAILED";
inline constexpr std::string_view kCodeDBConnectFailed = "DB_CONNECT_FAILED";
inline constexpr std::string_view kCodeDBMigrationFailed = "DB_MIGRATION_FAILED";
inline constexpr std::string_view kCodeAuthTokenInvalid = "AUTH_TOKEN_INVALID";
inline constexpr std::string_view kCodePortBindFailed = "PORT_BIND_FAILED";
inline constexpr std::string_view kCodePGConfigInvalid = "PG_CONFIG_INVALID";

// The "error" text of the INSTANCE_ALREADY_RUNNING fatal line.
inline constexpr std::string_view kMsgAlreadyRunning =
    "Another Ostrel I/O server is already running for this user.";

// Codes of "pg_start_failed".
inline constexpr std::string_view kCodePGInitFailed = "PG_INIT_FAILED";
inline constexpr std::string_view kCodePGStartFailed = "PG_START_FAILED";
inline constexpr std::string_view kCodePGReadyTimeout = "PG_READY_TIMEOUT";
inline constexpr std::string_view kCodePGDBSetupFailed = "PG_DB_SETUP_FAILED";
inline constexpr std::string_view kCodePGCrashRestartFailed = "PG_CRASH_RESTART_FAILED";

// "reason" of "stopping".
inline constexpr std::string_view kReasonInterrupt = "interrupt";    // SIGINT
inline constexpr std::string_view kReasonTerminated = "terminated";  // SIGTERM

// The variable that switches the lines on, and the one value that does.
inline constexpr std::string_view kEventsEnvVar = "OSTREL_IO_SIDECAR_EVENTS";

class Emitter {
 public:
  // Writes to the open file descriptor `fd` (not owned; it must stay open for
  // the emitter's life) when `active`; time stamps come from `clock`, which
  // must outlive the emitter.
  Emitter(int fd, bool active, const Clock& clock = RealClock());
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  bool active() const { return active_; }

  // "ostrel-server v<server_version> (<db_mode> mode)"; "protocol" 1.
  void Version(std::string_view server_version, std::string_view db_mode);
  // A start-up phase; `message` is the phase's text (kMsg... above).
  void Status(std::string_view phase, std::string_view message);
  // "Server ready on <address>".
  void Ready(std::string_view address, int64_t pid);
  // "Server listening on <address>, awaiting database".
  void WaitingForDB(std::string_view address, int64_t pid);
  // "error" and "@message" are both `message`. The caller exits afterwards.
  void Fatal(std::string_view code, std::string_view message, int64_t exit_code);
  void Error(std::string_view code, std::string_view message);
  // "Shutting down: <reason>".
  void Stopping(std::string_view reason);
  // "Server exited".
  void Stopped(int64_t exit_code);
  // "Database connected: <database>@<host>".
  void DBConnected(std::string_view host, std::string_view database, std::string_view version,
                   int64_t migrations_run);
  // "Database disconnected"; no fields of its own.
  void DBDisconnected();
  // "Health: <status>".
  void Health(std::string_view status, std::string_view db_state);
  // "Starting managed PostgreSQL on port <port>".
  void PGStarting(int64_t port, std::string_view socket_dir);
  // "PostgreSQL <version> ready (PID <pid>)"; `pid` is PostgreSQL's.
  void PGReady(int64_t port, std::string_view socket_dir, std::string_view version, int64_t pid);
  // "PostgreSQL start failed: <message>".
  void PGStartFailed(std::string_view code, std::string_view message);
  // "PostgreSQL stopped"; no fields of its own.
  void PGStopped();
  // "PostgreSQL recovery: <message>".
  void PGRecovery(std::string_view action, std::string_view message);
  // "Database port changed from <old_port> to <new_port>".
  void PGPortChanged(int64_t old_port, int64_t new_port, int64_t conflicting_pid,
                     std::string_view conflicting_name);
  // "Config changed: <key>".
  void ConfigChanged(std::string_view key);

 private:
  // The one writer every line passes through.
  void Emit(std::string_view type, nlohmann::json fields, std::string_view message);

  const int fd_;
  const bool active_;
  const Clock& clock_;
  std::mutex mu_;  // held for the write of one line
};

// An emitter on standard error, active exactly when OSTREL_IO_SIDECAR_EVENTS
// is the one character "1".
std::unique_ptr<Emitter> FromEnv();

}  // namespace ostrel::shared::sidecar
