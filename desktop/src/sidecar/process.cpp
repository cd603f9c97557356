// The spawn of one server process and the monitor of its output and end.

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "desktop/src/host/app_config.h"
#include "desktop/src/sidecar/config.h"
#include "desktop/src/sidecar/manager.h"
#include "desktop/src/sidecar/launch_internal.h"
#include "desktop/src/state/pg_state.h"
#include "desktop/src/sidecar/protocol.h"
#include "desktop/src/utils/logging.h"
#include "lib/runtime/utf8.h"

namespace ostrel::desktop::sidecar {
namespace {

namespace ae = error::app_errors;
using K = ServerState::Kind;

log::Logger process_log() { return utils::logging::logger("ostrel_io_desktop_lib::sidecar::process"); }
log::Logger monitor_log() { return utils::logging::logger("ostrel_io_desktop_lib::sidecar::monitor"); }


// Paths and process output are raw bytes that need not be valid UTF-8, so this file passes them
// through here before they reach the environment, the record, the event parser or the UI.
std::string lossy_utf8(std::string_view bytes) { return utf8::ReplaceInvalid(bytes); }

}  // namespace

// Builds the variables in layers: the ones each launch gets, then the key if there is one, then
// those of a managed database. Trouble in the last layer is logged, and sometimes shown in the UI,
// but doesn't stop the launch: the caller gets whatever was set up to that point.
std::map<std::string, std::string> ServerManager::server_environment(uint16_t port, const std::string& token,
                                                                     const std::optional<std::string>& key) {
  std::map<std::string, std::string> env;
  const bool dev = options_.development;
  env["OSTREL_IO_PORT"] = std::to_string(port);
  env["OSTREL_IO_BIND_ADDR"] = "127.0.0.1";
  env["OSTREL_IO_AUTH_TOKEN"] = token;
  // The origins the embedded UI's requests come from: the custom scheme on
  // localhost, and its http form.
  std::string origins = std::string(host::kAppOrigin) + ",http://" + std::string(host::kAppScheme) + ".localhost";
  // A comma-separated list: in development the dev server's URL becomes a third origin, and an
  // empty URL is skipped so that the list doesn't end in a bare comma.
  if (dev && !options_.dev_server_url.empty()) origins += "," + options_.dev_server_url;
  env["OSTREL_IO_CORS_ORIGINS"] = origins;
  env["OSTREL_IO_ALLOWED_HOSTS"] = "127.0.0.1,localhost";
  env["OSTREL_IO_ENV"] = dev ? "development" : "production";
  env["LOG_LEVEL"] = dev ? "debug" : "info";
  // is_orphan_server compares this value with "1" exactly. With another name or value here,
  // cleanup_orphan_processes would pass over servers left by a dead desktop.
  env["OSTREL_IO_SIDECAR_EVENTS"] = "1";
  // The server watches this process from its first moment: a desktop that
  // dies even while the server is still loading takes it along.
  env["OSTREL_IO_PARENT_PID"] = std::to_string(::getpid());
  // Without a key the variable is not set here at all, rather than set to an empty text.
  if (key) env["OSTREL_IO_CONFIG_ENCRYPTION_KEY"] = *key;
  env["OSTREL_IO_DB_MODE"] = "dynamic";

  // From here on only managed-database settings are added, so each early return still hands back a
  // complete basic environment.
  Result<std::filesystem::path> data = host_.app_data_dir();
  if (!data) {
    process_log().Warn("Failed to resolve app data directory for managed PG configuration: " + data.error().message());
    return env;
  }
  auto pg_state = state::read_pg_state(*data);
  if (!pg_state) {
    process_log().Warn("Failed to read pg_state.json: " + pg_state.error());
    return env;
  }
  // Two levels: the outer result failed when the file could not be read, while an empty inner
  // value means there is no saved state, which is normal and logged only at debug level.
  if (!*pg_state) {
    process_log().Debug("No pg_state.json — first launch or external mode");
    return env;
  }
  // Returns before OSTREL_IO_HOME is added. That variable is also what cleanup_orphan_processes
  // reads to find a database to shut down, and an external one is not the desktop's to stop.
  if ((*pg_state)->mode == state::PgMode::kExternal) {
    process_log().Debug("External PG mode — no managed PG env vars");
    return env;
  }
  // The server's home follows the mode, whether or not the bundle is usable:
  // the conflicting-instance check and force-quit look for its pid file
  // there (runtime_dir).
  env["OSTREL_IO_HOME"] = lossy_utf8(data->string());
  PgBinaries pg = resolve_pg_binaries(host_, dev);
  switch (pg.kind) {
    // Both failure cases tell the UI and then break: the server is still launched, with its home
    // set but without OSTREL_IO_PG_HOME and OSTREL_IO_PG_MANAGED.
    case PgBinaries::Kind::kInvalid:
      process_log().Error("Failed to resolve PG binaries: " + pg.error);
      emit_pg_start_failed(host_, "PG_BINARIES_INVALID",
                           "PostgreSQL bundle is corrupt: " + pg.error +
                               ". Reinstall the app or switch to an external database.");
      break;
    case PgBinaries::Kind::kNone:
      process_log().Error("Managed PG mode but no PG binaries found — cannot start managed database");
      emit_pg_start_failed(host_, "PG_BINARIES_MISSING",
                           "PostgreSQL binaries not found in the app bundle. Run `make pg-bundle` then rebuild, or "
                           "switch to an external database.");
      break;
    case PgBinaries::Kind::kFound:
      process_log().Info("Managed PG mode: setting OSTREL_IO_PG_HOME=" + debug_quote(pg.dir.string()));
      env["OSTREL_IO_PG_HOME"] = lossy_utf8(pg.dir.string());
      env["OSTREL_IO_PG_MANAGED"] = "true";
      break;
  }
  return env;
}

// Prepares everything the callbacks use (writer, buffer, launch) before the child exists, since
// output may arrive as soon as it runs, and publishes the launch in info_ last. A missing data
// directory or log writer gives ConfigError, a failed spawn ProcessSpawnFailed; in the latter case
// info_.log_path has already been changed.
error::AppResult<std::shared_ptr<ServerManager::Launch>> ServerManager::spawn_server_process(
    uint16_t port, const std::string& token, const std::optional<std::string>& key) {
  Result<std::filesystem::path> data = host_.app_data_dir();
  if (!data) return error::app_fail(ae::ConfigError{"Failed to get app data directory: " + data.error().message()});
  const std::filesystem::path log_path = *data / "logs" / "server.log";
  auto writer = utils::server_logs::ServerLogWriter::create(log_path, 10);
  if (!writer) return error::app_fail(ae::ConfigError{"Failed to create server log writer: " + writer.error().message()});
  // Only a warning: a log file that can't be opened doesn't keep the server from starting, unlike
  // a writer that can't be created.
  if (Status opened = (*writer)->open_log_file(); !opened) {
    process_log().Warn("Failed to open server log file: " + opened.error().message());
  }
  process_log().Info("Server logs will be written to: " + debug_quote(log_path.string()));
  {
    // Locked for this assignment only. handle_process_exit takes info_mu_ too, so holding it
    // across the spawn would block an exit reported meanwhile.
    std::lock_guard lock(info_mu_);
    info_.log_path = lossy_utf8(log_path.string());
  }

  auto launch = std::make_shared<Launch>();
  launch->port = port;
  launch->writer = *writer;
  launch->buffer = std::make_shared<RecentLogBuffer>(50);

  host::SidecarSpec spec;
  spec.program = "ostrel-server";
  spec.prefix = options_.launch_prefix;
  spec.env = server_environment(port, token, key);

  // The callbacks hold the launch, never the manager's record: a late line
  // of an old process touches only its own launch.
  std::weak_ptr<Launch> weak = launch;
  // Each callback locks the weak pointer first and does nothing once the launch is gone. The
  // launch owns the child, so a strong pointer held by the child's callbacks would keep both alive
  // for good. The manager is captured as a plain pointer and must outlive the callbacks.
  host::SidecarEvents events;
  events.on_stderr = [this, weak](std::string line) {
    if (auto l = weak.lock()) on_output_line(l, std::move(line), true);
  };
  events.on_stdout = [this, weak](std::string line) {
    if (auto l = weak.lock()) on_output_line(l, std::move(line), false);
  };
  events.on_error = [this, weak](std::string message) {
    auto l = weak.lock();
    if (!l) return;
    {
      // Held for this block only: handle_process_exit locks output_mu itself, so calling it from
      // inside the block would lock the mutex twice on one thread.
      std::lock_guard out(l->output_mu);
      monitor_log().Error("[SERVER ERROR] " + message);
      const std::string line = "PROCESS ERROR: " + message;
      utils::server_logs::log_server_output(*l->writer, line, true);
      l->buffer->push(line);
      emit_error(host_, message, "PROCESS_ERROR", std::nullopt, std::nullopt);
    }
    // The runner gave up on the child: nothing more will come.
    handle_process_exit(l);
  };
  // Both values are ignored, so an exit is reported with the same text whatever they hold. After
  // on_error this call finds the exit already recorded and returns.
  events.on_exit = [this, weak](std::optional<int>, std::optional<int>) {
    if (auto l = weak.lock()) handle_process_exit(l);
  };

  Result<std::unique_ptr<host::Sidecar>> child = host_.spawn_sidecar(std::move(spec), std::move(events));
  if (!child) return error::app_fail(ae::ProcessSpawnFailed{child.error().message()});
  launch->child = std::shared_ptr<host::Sidecar>(std::move(*child));
  launch->pid = launch->child->pid();
  process_log().Info("Spawned ostrel-server process with PID: " + std::to_string(launch->pid));
  {
    std::lock_guard lock(info_mu_);
    // The child may have ended before this point. handle_process_exit then saw another launch in
    // info_, left process_running alone and only marked this launch's exit; reading that mark
    // under info_mu_ gives false here instead of a stale true.
    info_.process_running = !launch->exit.exited();
    info_.recent_logs = launch->buffer;
    info_.launch = launch;
  }
  return launch;
}

// Handles one line at a time per launch: output_mu keeps the log file, the buffer and the queue in
// the same order and keeps an exit from being handled in the middle of a line. Standard output is
// always plain text; only standard error is searched for events.
void ServerManager::on_output_line(const std::shared_ptr<Launch>& launch, std::string bytes, bool is_stderr) {
  std::lock_guard out(launch->output_mu);
  const std::string raw = lossy_utf8(bytes);
  if (!is_stderr) {
    const std::string line = strip_ansi(raw);
    monitor_log().Debug("[SERVER] " + line);
    utils::server_logs::log_server_output(*launch->writer, line, false);
    launch->buffer->push(line);
    emit_stdout(host_, line);
    return;
  }
  // Parses the text with its escape sequences still in place, so a coloured line never counts as
  // an event: parse_line wants "{" as the first character after white space, and such a line
  // begins with the escape.
  std::optional<ParsedEvent> event = parse_line(raw);
  if (!event) {
    const std::string line = strip_ansi(raw);
    monitor_log().Warn("[SERVER STDERR] " + line);
    utils::server_logs::log_server_output(*launch->writer, line, true);
    // Ordinary standard error reaches the log and the recent lines, but unlike standard output it
    // is not sent to the UI.
    launch->buffer->push(line);
    return;
  }
  // Event lines are not pushed to the buffer, so they don't crowd out ordinary output among its
  // recent lines.
  monitor_log().Debug("[SERVER EVENT] " + event->debug_string());
  // Event lines are filed as ordinary output.
  utils::server_logs::log_server_output(*launch->writer, raw, false);
  using PK = ParsedEvent::Kind;
  const ParsedEvent& e = *event;
  auto tray = [this](DbTrayState s) {
    if (tray_ != nullptr) tray_->update_db_status(s);
  };
  // Only database events are passed on to the UI and the tray here. The other kinds, such as
  // kReady or kFatal, go through the default case and reach just the queue.
  switch (e.kind) {
    case PK::kPgStarting:
      emit_pg_starting(host_, e.port, e.socket_dir);
      tray({DbTrayState::Kind::kStarting, {}});
      break;
    case PK::kPgReady:
      emit_pg_ready(host_, e.pid, e.port, e.socket_dir, e.version);
      tray({DbTrayState::Kind::kHealthy, {}});
      break;
    case PK::kPgRecovery:
      emit_pg_recovery(host_, e.action, e.message);
      tray({DbTrayState::Kind::kRecovering, {}});
      break;
    case PK::kPgStartFailed:
      emit_pg_start_failed(host_, e.code, e.error);
      tray({DbTrayState::Kind::kError, e.error});
      break;
    case PK::kPgStopped:
      emit_pg_stopped(host_);
      tray({DbTrayState::Kind::kStopped, {}});
      break;
    // The tray keeps its state: a new port says nothing about the database's health.
    case PK::kPgPortChanged:
      emit_pg_port_changed(host_, e.conflicting_name, e.conflicting_pid, e.new_port, e.old_port);
      break;
    default: break;
  }
  // Must come last, because `e` refers to the event that is moved from here.
  launch->queue.offer(std::move(*event));
}

// Takes effect once per launch, however many callbacks report the end; the exit mark is tested and
// set under output_mu. The lock order is output_mu, then info_mu_, and code that needs both must
// keep to it.
void ServerManager::handle_process_exit(const std::shared_ptr<Launch>& launch) {
  std::lock_guard out(launch->output_mu);
  if (launch->exit.exited()) return;  // already handled (a runner error came first)
  std::unique_lock lock(info_mu_);
  // False when a newer launch has replaced this one or this one is not yet published;
  // process_running then describes another process and is left untouched.
  const bool current = info_.launch == launch;
  if (current) info_.process_running = false;
  // Done before the early returns below, so the launch is marked as ended and its queue closed
  // even when the end is expected and nothing is reported.
  launch->exit.notify_exit();
  launch->queue.close();
  const ServerState previous = info_.state;
  // Asked for (a stop, a port retry, a start that already reported the
  // failure) or a process this record no longer describes.
  if (launch->stopping.load() || !current || previous.is(K::kStopping) || previous.is(K::kStopped)) return;
  // Still in its start-up wait: the start routine reports the end itself.
  if (launch->starting.load()) return;
  const std::string text = "Process exited unexpectedly";
  const ServerState next = ServerState::error(text);
  // The state is read, checked and replaced under one hold of info_mu_, so no other holder of that
  // lock can change it between the check and the write.
  if (transition(previous, next) == StateChange::kRefused) {
    monitor_log().Warn("Cannot transition from " + debug_name(previous) + " to Error on process exit");
    return;
  }
  info_.state = next;
  // Released before the UI and the tray are told, so that a listener which needs the record
  // doesn't wait on this thread. output_mu stays held until the return.
  lock.unlock();
  emit_state_change(host_, tray_, next, previous, text);
  emit_error(host_, text, "PROCESS_EXIT", std::nullopt, options_.restart_limit);
}

}  // namespace ostrel::desktop::sidecar
