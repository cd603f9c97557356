/*
 * Supplies the bodies of the desktop's commands for the server's connection and life cycle,
 * quitting, the window, logs, the keyring and the database mode. install_server_commands registers
 * them group by group, and the groups that need the secret store or the options share one block.
 * Bodies take the host, the runtime and the AppState from the context at the time of the call, so
 * they can be installed before setup has placed the state. Where it matters who runs the server, a
 * body first tests whether it is external. Starts are awaited and recorded in the desktop state
 * before the command answers.
 */
#include "desktop/src/commands/server_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "desktop/src/lib/app.h"
#include "desktop/src/sidecar/config.h"
#include "desktop/src/sidecar/health.h"
#include "desktop/src/sidecar/instance.h"
#include "desktop/src/sidecar/manager.h"
#include "desktop/src/sidecar/protocol.h"
#include "desktop/src/state/auth_tokens.h"
#include "desktop/src/state/db_credentials.h"
#include "desktop/src/state/pg_state.h"
#include "desktop/src/utils/logging.h"
#include "lib/runtime/utf8.h"

namespace ostrel::desktop::commands {
namespace {

using nlohmann::json;
namespace ae = error::app_errors;
using DS = state::DesktopAppState;
using SyncResult = std::expected<CommandResult, std::string>;
using AsyncResult = error::AppResult<CommandResult>;

log::Logger server_commands_log() { return utils::logging::logger("ostrel_io_desktop_lib::commands"); }

// Larger requests are cut to this without an error: asking for 50000 lines gives the last 10000.
constexpr uint64_t kMaxTailLines = 10'000;

// Gives the system's message with its number, as in "No such file or directory (os error 2)" for
// ENOENT on Linux.
std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// The commands' view of the supervisor.
std::shared_ptr<sidecar::ServerManager> supervisor(const std::shared_ptr<AppState>& app) {
  // Null in three cases: there is no AppState yet, it has no server manager, or its manager is of
  // another type than sidecar::ServerManager. Callers treat them alike, as having no port, token
  // or state to report.
  return app ? std::dynamic_pointer_cast<sidecar::ServerManager>(app->server_manager) : nullptr;
}

// What the bodies share besides their context. It holds a reference to the secret store, so the
// store must outlive the installed bodies and their running tasks; the options are a copy.
struct Shared {
  state::SecretStore& secrets;
  ServerCommandOptions options;

  // True when someone else runs the server: a development run for which no sidecar binary exists.
  // A release run is never external, even if its binary is missing. The binary is looked for on
  // each call, so the answer is not fixed at installation.
  bool is_external_server(host::Host& host) const {
    return options.development && !sidecar::sidecar_binary_exists(host);
  }
};

// The state of the desktop after a start: waiting for the database, or the
// failure with its detail.
std::expected<std::filesystem::path, std::string> resolve_canonical(const std::filesystem::path& p) {
  // The error_code overload reports failure without throwing. canonical() requires the path to
  // exist and resolves symbolic links, so a missing file is an error here and a link turns into
  // its target.
  std::error_code ec;
  std::filesystem::path c = std::filesystem::canonical(p, ec);
  if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return c;
}

// Whether `path` lies in `dir`, compared whole component by component.
bool within(const std::filesystem::path& dir, const std::filesystem::path& path) {
  // Walks both paths in step until `dir` is used up. For the directory /d/logs, /d/logs/a.log is
  // inside, while /d/logs-old/a.log is not, because "logs" differs from "logs-old"; a comparison
  // of text prefixes would accept it. A path equal to `dir` counts as inside. Both paths must
  // already be canonical.
  auto d = dir.begin(), p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (p == path.end() || *d != *p) return false;
  }
  return true;
}

}  // namespace

uint16_t dev_server_port() { return external_server_port(); }

bool is_valid_log_filename(std::string_view filename) {
  // Refuses both kinds of separator, so the name is a single component. The test for ".." is by
  // substring, so a harmless name such as "a..b.log" is refused as well.
  return filename.find('/') == std::string_view::npos && filename.find('\\') == std::string_view::npos &&
         filename.find("..") == std::string_view::npos;
}

// Reads the file from its start and keeps the newest lines in a queue, so the time depends on the
// size of the file and not on the number of lines asked for. The result is the lines joined by
// newlines, without ANSI sequences and without a final newline; an empty file gives an empty text.
std::expected<std::string, std::string> read_log_file_tail(const std::filesystem::path& data_dir,
                                                           std::string_view filename, uint64_t lines) {
  // Checked here as well as in the command body, since this function can be called without the
  // command.
  if (!is_valid_log_filename(filename)) return std::unexpected("Invalid log filename");
  const std::filesystem::path logs = data_dir / "logs";
  auto logs_dir = resolve_canonical(logs);
  if (!logs_dir) return std::unexpected("Failed to resolve logs directory: " + logs_dir.error());
  const uint64_t n = std::min(lines, kMaxTailLines);
  // Resolved through `logs` as given; the containment check below then compares two canonical
  // paths.
  auto target = resolve_canonical(logs / std::string(filename));
  if (!target) return std::unexpected("Log file not found: " + target.error());
  // The name check cannot see symbolic links. A link inside the logs directory that points
  // elsewhere is refused here, after resolution.
  if (!within(*logs_dir, *target)) return std::unexpected("Invalid log file path");
  const int fd = ::open(target->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("Failed to open log file: " + os_error(errno));
  // `ring` holds the finished lines, oldest first; `pending` holds the bytes after the last
  // newline seen so far.
  std::deque<std::string> ring;
  std::string pending;
  // Takes one complete line and returns the failure text, or nothing when the line was kept.
  auto keep = [&](std::string line) -> std::optional<std::string> {
    // Drops one carriage return, so that "a\r\n" gives "a".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Checked on whole lines, so a multi-byte character cut by the 8192-byte buffer is not
    // mistaken for an invalid one. A bad line fails the whole call, even one that later lines
    // would have pushed out.
    if (!utf8::Valid(line)) return "stream did not contain valid UTF-8";
    // With n = 3 and the lines a, b, c, d, the arrival of d pushes out a and leaves b, c, d.
    if (n != 0 && ring.size() == n) ring.pop_front();
    ring.push_back(sidecar::strip_ansi(line));
    return std::nullopt;
  };
  char buf[8192];
  std::optional<std::string> failure;
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has consumed nothing and is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    // The name "." reaches this point: it resolves to the logs directory itself, which opens for
    // reading, but read() then fails.
    if (got < 0) {
      failure = os_error(errno);
      break;
    }
    if (got == 0) break;
    pending.append(buf, static_cast<size_t>(got));
    size_t start = 0;
    // Cuts each finished line out of `pending`. After "ab\ncd" one line is kept, `start` is 3, and
    // "cd" stays for the next read to complete.
    for (size_t nl = pending.find('\n'); nl != std::string::npos && !failure; nl = pending.find('\n', start)) {
      failure = keep(pending.substr(start, nl - start));
      start = nl + 1;
    }
    if (failure) break;
    // Erased once per read rather than once per line, which avoids moving the remaining bytes
    // again for each line.
    pending.erase(0, start);
  }
  ::close(fd);
  // A last line without a newline still counts. A file that ends in a newline leaves nothing
  // pending, so no empty line is added.
  if (!failure && !pending.empty()) failure = keep(std::move(pending));
  if (failure) return std::unexpected("Failed to read log line: " + *failure);
  std::string out;
  for (size_t i = 0; i < ring.size(); ++i) out += (i ? "\n" : "") + ring[i];
  return out;
}

std::expected<bool, std::string> validate_directory(std::string_view path) {
  // A relative path would depend on the working directory of the process, so it is refused before
  // the disk is touched.
  if (!path.starts_with('/')) return std::unexpected("Path must be absolute");
  const std::string p(path);
  struct stat st;
  // stat() follows symbolic links, so a link to a directory passes as a directory.
  if (::stat(p.c_str(), &st) != 0) return std::unexpected("Cannot access path: " + os_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected("Path is not a directory");
  // Opening the directory is the test of read permission; its entries are not looked at.
  DIR* dir = ::opendir(p.c_str());
  if (dir == nullptr) return std::unexpected("Directory is not readable: " + os_error(errno));
  ::closedir(dir);
  return true;
}

namespace {

// Where the server listens, its token and its state, and who runs it.
void install_connection_commands(Dispatcher& d, const std::shared_ptr<Shared>& shared) {
  // Shared by the port and URL commands, so both give the same port or the same error. An external
  // server's port does not come from the manager, which did not start it. Otherwise a missing
  // manager and a manager without a port both end as PortNotAvailable, with the build mode as its
  // detail.
  auto port_of = [shared](const CommandContext& ctx) -> error::AppResult<uint16_t> {
    if (shared->is_external_server(ctx.host)) return dev_server_port();
    auto server = supervisor(ctx.app_state());
    if (std::optional<uint16_t> port = server ? server->get_port() : std::nullopt) return *port;
    return error::app_fail(ae::PortNotAvailable{shared->options.development ? "development" : "release"});
  };
  d.set_async_body("get_server_port", [port_of](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
    error::AppResult<uint16_t> port = port_of(ctx);
    if (!port) co_return error::app_fail(port.error());
    co_return json(*port);
  });
  d.set_async_body("get_server_url", [port_of](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
    error::AppResult<uint16_t> port = port_of(ctx);
    if (!port) co_return error::app_fail(port.error());
    co_return json("http://127.0.0.1:" + std::to_string(*port));
  });
  d.set_async_body("get_server_auth_token", [shared](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
    if (shared->is_external_server(ctx.host)) {
      const char* token = std::getenv("OSTREL_IO_AUTH_TOKEN");
      // An unset variable gives an empty token and not an error. Text that is not valid UTF-8 is
      // treated the same way, because the JSON writer would throw on it.
      co_return json(token != nullptr && utf8::Valid(token) ? std::string(token) : std::string());
    }
    auto server = supervisor(ctx.app_state());
    if (std::optional<std::string> token = server ? server->get_auth_token() : std::nullopt) co_return json(*token);
    co_return error::app_fail(ae::AuthTokenNotAvailable{"No auth token available from server manager"});
  });
  d.set_async_body("get_server_state", [shared](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
    if (shared->is_external_server(ctx.host)) {
      const uint16_t port = dev_server_port();
      // The health check blocks, so it runs through run_blocking while this task is suspended. The
      // lambda copies the port and needs nothing from the coroutine's frame.
      auto checked = co_await ctx.runtime.run_blocking([port] { return sidecar::check_server_health(port); });
      // The outer test covers the blocking run and the inner one the check itself. A server still
      // waiting for its database counts as ready, because it already answers.
      const bool ready = checked && *checked && ((*checked)->status == "ok" || (*checked)->status == "waiting_for_db");
      co_return json(ready ? "ready" : "error");
    }
    auto server = supervisor(ctx.app_state());
    // Without a manager the name of a default-constructed ServerState is reported, so this command
    // does not fail for lack of an AppState.
    co_return json(std::string(sidecar::json_name(server ? server->get_state() : sidecar::ServerState{})));
  });
  d.set_sync_body("is_sidecar_managed", [shared](const CommandContext& ctx, const json&) -> SyncResult {
    return json(!shared->is_external_server(ctx.host));
  });
  d.set_sync_body("get_app_mode", [shared](const CommandContext&, const json&) -> SyncResult {
    return json(shared->options.development ? "development" : "release");
  });
}

// Stop and restart, and the recovery after a conflicting instance or a
// system reset.
void install_life_cycle_commands(Dispatcher& d, const std::shared_ptr<Shared>& shared) {
  d.set_async_body("stop_server", [shared](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
    if (shared->is_external_server(ctx.host)) {
      co_return error::app_fail(ae::RestartNotAllowed{"Server is not managed by the app. Please stop it manually."});
    }
    std::shared_ptr<AppState> app = ctx.app_state();
    // Without an AppState or a manager there is nothing to stop, and the command still succeeds.
    // The desktop state is not changed here.
    if (app && app->server_manager) (void)co_await app->server_manager->stop();  // never fails
    co_return json(nullptr);
  });
  d.set_async_body("restart_server", [shared](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
    if (shared->is_external_server(ctx.host)) {
      co_return error::app_fail(
          ae::RestartNotAllowed{"Server is not managed by the app. Please restart it manually."});
    }
    std::shared_ptr<AppState> app = ctx.app_state();
    if (!app) co_return error::app_fail(ae::Internal{"AppState not available"});
    // At the limit the server keeps running and the desktop state stays as
    // it is: the refusal changes nothing.
    if (auto server = supervisor(app); server && server->restart_count() >= server->restart_limit()) {
      co_return error::app_fail(ae::MaxRestartsExceeded{server->restart_limit()});
    }
    // Set before the await, so that the UI can show the restart while it is in progress.
    app->desktop_state->set_state(DS::kStartingServer, "Restarting server...");
    error::AppResult<void> restarted = co_await app->server_manager->restart();
    state::record_server_start(*app->desktop_state, restarted);
    // A start that was stopped on purpose is not reported as an error; the command answers null as
    // after a success. Other failures are both recorded in the state and returned.
    if (!restarted && !state::start_was_stopped(restarted)) co_return error::app_fail(restarted.error());
    co_return json(nullptr);
  });
  d.set_async_body("force_quit_instance", [](const CommandContext& ctx, json args) -> utils::Task<AsyncResult> {
    // take_args has already checked the type and range, so get() cannot throw or cut the number.
    const auto pid = args["pid"].get<uint32_t>();
    host::Host& host = ctx.host;
    // Run off the task, as it blocks. The reference to the host stays valid because the task waits
    // here for the result.
    auto quit = co_await ctx.runtime.run_blocking([&host, pid] { return sidecar::force_quit_instance(host, pid); });
    if (!quit) co_return error::app_fail(ae::Internal{quit.error().message()});
    // The new server is started only after the old instance is gone. An unsuccessful quit leaves
    // the desktop state alone and still resolves, with the details in the result.
    if (quit->success) {
      if (std::shared_ptr<AppState> app = ctx.app_state()) {
        app->desktop_state->set_state(DS::kStartingServer, "Restarting after force quit...");
        // The outcome of the start goes into the desktop state only; the answer describes the
        // force-quit, so a failed start does not reject the command.
        state::record_server_start(*app->desktop_state, co_await app->server_manager->start());
      }
    }
    co_return CommandResult(quit->to_json());
  });
  d.set_sync_body("get_conflicting_instance", [](const CommandContext& ctx, const json&) -> SyncResult {
    std::optional<sidecar::ConflictingInstance> found = sidecar::get_conflicting_instance(ctx.host);
    // No conflict is a normal answer, null, and not a failure.
    return found ? CommandResult(found->to_json()) : CommandResult(nullptr);
  });
  d.set_async_body("system_reset_cleanup", [shared](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
    server_commands_log().Warn("System reset cleanup: restarting sidecar and reloading webview");
    std::shared_ptr<AppState> app = ctx.app_state();
    if (!app) co_return error::app_fail(ae::Internal{"AppState not available"});
    if (shared->is_external_server(ctx.host)) {
      // An external server cannot be restarted from here, so the state goes straight to waiting
      // for the database.
      app->desktop_state->transition_to_waiting_for_db();
    } else {
      // Stop and start are separate steps here, and the restart limit that restart_server tests is
      // not consulted.
      app->desktop_state->set_state(DS::kStartingServer, "Restarting after system reset...");
      (void)co_await app->server_manager->stop();  // never fails
      error::AppResult<void> started = co_await app->server_manager->start();
      state::record_server_start(*app->desktop_state, started);
      // Leaves before the reload below: after a failed start the page stays as it is and receives
      // the error.
      if (!started && !state::start_was_stopped(started)) co_return error::app_fail(started.error());
    }
    if (ctx.host.has_main_window()) (void)ctx.host.eval_script("window.location.reload()");  // failure ignored
    co_return json(nullptr);
  });
}

// The quit the window asks for, and the desktop's state and its database
// transitions.
void install_quit_and_state_commands(Dispatcher& d) {
  d.set_async_body("request_quit", [](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
    // AppState is passed on as it is, possibly null.
    co_await request_quit(ctx.host, ctx.app_state());
    co_return json(nullptr);
  });
  d.set_async_body("confirm_quit", [](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
    co_await execute_quit(ctx.host, ctx.app_state());
    co_return json(nullptr);
  });
  d.set_sync_body("cancel_quit", [](const CommandContext&, const json&) -> SyncResult {
    cancel_quit();
    return json(nullptr);
  });
  d.set_async_body("get_desktop_state", [](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
    std::shared_ptr<AppState> app = ctx.app_state();
    // Before setup has placed the AppState there is no state object to ask, so the name is given
    // as a literal.
    if (!app) co_return json("bootstrapping");
    co_return json(std::string(state::serialized_name(app->desktop_state->current())));
  });
  // Builds a body that allows one step alone. try_transition gets the expected state along with
  // the new one, so a confirmation arriving in another state is returned as an error. `from` and
  // `to` are copied into the body, which outlives this function.
  auto db_transition = [](DS from, DS to) {
    return [from, to](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
      std::shared_ptr<AppState> app = ctx.app_state();
      if (!app) co_return error::app_fail(ae::Internal{"AppState not available"});
      error::AppResult<void> moved = app->desktop_state->try_transition(from, to);
      if (!moved) co_return error::app_fail(moved.error());
      co_return json(nullptr);
    };
  };
  d.set_async_body("confirm_db_connected", db_transition(DS::kWaitingForDatabase, DS::kReady));
  d.set_async_body("confirm_db_disconnected", db_transition(DS::kReady, DS::kWaitingForDatabase));
}

// Window, logs and directories.
void install_window_and_log_commands(Dispatcher& d) {
  d.set_sync_body("hide_to_tray", [](const CommandContext& ctx, const json&) -> SyncResult {
    // A missing window is not an error: there is nothing to hide and the answer is null all the
    // same.
    if (ctx.host.has_main_window()) (void)ctx.host.hide_main_window();  // true while the window exists
    return json(nullptr);
  });
  d.set_sync_body("get_log_paths", [](const CommandContext&, const json&) -> SyncResult {
    std::optional<utils::logging::LogPaths> paths = utils::logging::get_log_paths();
    if (!paths) return std::unexpected("Log paths not initialized yet");
    return CommandResult(paths->to_json());
  });
  d.set_sync_body("read_log_file_tail", [](const CommandContext& ctx, const json& args) -> SyncResult {
    const std::string filename = args["filename"].get<std::string>();
    const uint64_t lines = args["lines"].get<uint64_t>();
    // The name is checked before the data directory is even looked up.
    if (!is_valid_log_filename(filename)) return std::unexpected("Invalid log filename");
    Result<std::filesystem::path> data = ctx.host.app_data_dir();
    // A sync failure has to be plain text, so the error is reduced to its message here.
    if (!data) return std::unexpected("Failed to get app data directory: " + data.error().message());
    auto tail = read_log_file_tail(*data, filename, lines);
    if (!tail) return std::unexpected(tail.error());
    return json(*tail);
  });
  // Inside the body the name means the function above, whose text goes to the UI unchanged.
  d.set_sync_body("validate_directory", [](const CommandContext&, const json& args) -> SyncResult {
    auto valid = validate_directory(args["path"].get<std::string>());
    if (!valid) return std::unexpected(valid.error());
    return json(true);
  });
}

// The sign-in tokens and the database credentials in the system keyring.
void install_credential_commands(Dispatcher& d, const std::shared_ptr<Shared>& shared) {
  d.set_async_body("store_auth_tokens", [shared](const CommandContext& ctx, json args) -> utils::Task<AsyncResult> {
    // The lambda's captures live in the closure and not in the coroutine's frame, so the installed
    // body must stay alive until the task ends. The same holds for the other capturing bodies.
    error::AppResult<void> stored = co_await state::store_auth_tokens(
        shared->secrets, ctx.runtime, args["accessToken"].get<std::string>(), args["refreshToken"].get<std::string>());
    if (!stored) co_return error::app_fail(stored.error());
    co_return json(nullptr);
  });
  d.set_async_body("load_auth_tokens", [shared](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
    auto loaded = co_await state::load_auth_tokens(shared->secrets, ctx.runtime);
    // A keyring that cannot be read looks to the UI like one without tokens: both give null. The
    // log is where the two can be told apart.
    if (!loaded) {
      server_commands_log().Warn("Failed to load auth tokens from the system keyring: " + loaded.error().message());
      co_return json(nullptr);
    }
    // The outer level was the read; the inner one is whether tokens are stored.
    co_return *loaded ? CommandResult((*loaded)->to_json()) : CommandResult(nullptr);
  });
  d.set_async_body("delete_auth_tokens", [shared](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
    error::AppResult<void> deleted = co_await state::delete_auth_tokens(shared->secrets, ctx.runtime);
    if (!deleted) co_return error::app_fail(deleted.error());
    co_return json(nullptr);
  });
  d.set_async_body("save_db_credentials_cmd", [shared](const CommandContext& ctx,
                                                       json args) -> utils::Task<AsyncResult> {
    // Refers into `args`, which this coroutine owns. take_args delivers an object even if the UI
    // sent an array, and it refuses ports above 65535, so the reads by name and the u16 conversion
    // hold.
    const json& c = args["creds"];
    state::DbCredentials creds{c["host"].get<std::string>(),     c["port"].get<uint16_t>(),
                               c["database"].get<std::string>(), c["user"].get<std::string>(),
                               c["password"].get<std::string>(), c["sslmode"].get<std::string>()};
    error::AppResult<void> saved = co_await state::save_db_credentials(shared->secrets, ctx.runtime, std::move(creds));
    if (!saved) co_return error::app_fail(saved.error());
    co_return json(nullptr);
  });
  d.set_async_body("load_saved_db_credentials", [shared](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
    auto loaded = co_await state::load_db_credentials(shared->secrets, ctx.runtime);
    // As with the tokens, a failed read is logged and answered with null, as if nothing were
    // saved.
    if (!loaded) {
      server_commands_log().Warn("Failed to load DB credentials from the system keyring: " + loaded.error().message());
      co_return json(nullptr);
    }
    if (!*loaded) co_return json(nullptr);
    co_return json::parse(state::db_credentials_to_json(**loaded));
  });
  d.set_async_body("delete_saved_db_credentials", [shared](const CommandContext& ctx,
                                                           json) -> utils::Task<AsyncResult> {
    error::AppResult<void> deleted = co_await state::delete_db_credentials(shared->secrets, ctx.runtime);
    if (!deleted) co_return error::app_fail(deleted.error());
    co_return json(nullptr);
  });
}

// The database mode, kept in the data directory.
void install_database_mode_commands(Dispatcher& d) {
  d.set_async_body("read_pg_state", [](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
    Result<std::filesystem::path> data = ctx.host.app_data_dir();
    if (!data) co_return error::app_fail(ae::ConfigError{"Failed to resolve app data dir: " + data.error().message()});
    auto read = state::read_pg_state(*data);
    // An unreadable state file is logged and answered with null, the same answer as for no stored
    // state.
    if (!read) {
      server_commands_log().Warn("Failed to read pg_state.json: " + read.error());
      co_return json(nullptr);
    }
    co_return *read ? CommandResult((*read)->to_json()) : CommandResult(nullptr);
  });
  d.set_async_body("write_pg_state", [](const CommandContext& ctx, json args) -> utils::Task<AsyncResult> {
    const std::string mode_text = args["mode"].get<std::string>();
    std::optional<state::PgMode> mode = state::parse_pg_mode(mode_text);
    // The mode is checked first, so an invalid one fails before the data directory is looked up or
    // the file is read.
    if (!mode) co_return error::app_fail(ae::ConfigError{"Invalid PG mode: " + mode_text});
    Result<std::filesystem::path> data = ctx.host.app_data_dir();
    if (!data) co_return error::app_fail(ae::ConfigError{"Failed to resolve app data dir: " + data.error().message()});
    auto current = state::read_pg_state(*data);
    // Starts from the stored state so that its other fields survive a change of mode. If there is
    // none, or it could not be read, the defaults are used and written.
    state::PgState next = current && *current ? **current : state::PgState{};
    next.mode = *mode;
    if (auto written = state::write_pg_state(*data, next); !written) {
      co_return error::app_fail(ae::ConfigError{written.error()});
    }
    co_return json(nullptr);
  });
}

}  // namespace

void install_server_commands(Dispatcher& d, state::SecretStore& secrets, ServerCommandOptions options) {
  // The bodies hold this block by shared_ptr, so it lives as long as the last of them. The secret
  // store is held by reference and must be kept alive by the caller.
  auto shared = std::make_shared<Shared>(Shared{secrets, options});
  install_connection_commands(d, shared);
  install_life_cycle_commands(d, shared);
  install_quit_and_state_commands(d);
  install_window_and_log_commands(d);
  install_credential_commands(d, shared);
  install_database_mode_commands(d);
}

}  // namespace ostrel::desktop::commands
