/*
 * Starts the desktop program and keeps it running until the main loop ends. It first settles
 * whether this launch is the running instance, then builds the context, GTK, the host, the shell,
 * the managers' factories and the command dispatcher, and last creates the window and runs setup.
 * The parts are locals of run that refer to one another by reference or pointer. That works
 * because run never returns: each path out goes through end_process, which ends the process
 * without destroying them.
 */
#include "desktop/src/lib/run.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <gtk/gtk.h>

#include "desktop/src/auth/manager.h"
#include "desktop/src/commands/account_commands.h"
#include "desktop/src/commands/dispatcher.h"
#include "desktop/src/commands/server_commands.h"
#include "desktop/src/host/app_config.h"
#include "desktop/src/host/embedded_ui.h"
#include "desktop/src/host/glib_log.h"
#include "desktop/src/host/gtk_host.h"
#include "desktop/src/lib/app.h"
#include "desktop/src/host/single_instance.h"
#include "desktop/src/lib/build_config.h"
#include "desktop/src/lib/shell.h"
#include "desktop/src/relay/sources.h"
#include "desktop/src/sidecar/health.h"
#include "desktop/src/sidecar/manager.h"
#include "desktop/src/state/secret_store.h"
#include "desktop/src/utils/logging.h"

namespace ostrel::desktop {
namespace {

namespace ae = error::app_errors;

log::Logger log_() { return utils::logging::logger("ostrel_io_desktop_lib"); }

// _Exit runs no destructors and no atexit handlers, so the open C streams are flushed by hand
// first. Whatever else must be finished, such as draining the log, has to be done before this
// call.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// The context is assembled on a thread with an 8 MiB stack, as the platform
// layer demands of the code that builds it.
struct ContextJob {
  // Empty until the thread has stored its outcome, which may itself be an error.
  std::optional<Result<host::AppContext>> result;
};

// Has the signature pthread_create asks for. `data` is the ContextJob on the stack of
// assemble_or_exit, which stays valid because that function joins the thread before it returns.
void* assemble_on_thread(void* data) {
  static_cast<ContextJob*>(data)->result = host::assemble_context();
  return nullptr;
}

// Returns a context or ends the process with status 101, so the caller needs no error path.
host::AppContext assemble_or_exit() {
  constexpr size_t kStack = 8 * 1024 * 1024;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  pthread_t thread;
  ContextJob job;
  // pthread_create returns its error number and does not set errno, hence strerror(created) below.
  // The attributes can be destroyed right after it, as a thread already created does not depend on
  // them.
  const int created = pthread_create(&thread, &attr, assemble_on_thread, &job);
  pthread_attr_destroy(&attr);
  if (created != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(created));
    end_process(101);
  }
  // After the join the result is complete and can be read without a lock.
  pthread_join(thread, nullptr);
  // Covers a thread that stored nothing and one that stored an error. Only the second has a text
  // to add after the colon.
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "The generated application context failed during creation%s%s\n",
                 job.result ? ": " : "", job.result ? job.result->error().message().c_str() : "");
    end_process(101);
  }
  // The first dereference opens the optional, the second the Result; both were checked above.
  return std::move(**job.result);
}

// A deep link's sign-in completes on the account manager setup made.
utils::Task<error::AppResult<void>> complete_sign_in(AppState& app, std::string code, std::string state) {
  // The app state holds the manager by its interface, which has no handle_auth_callback, so the
  // concrete type is needed. An absent manager or one of another type gives null and is reported
  // like a callback with no sign-in pending. The local pointer keeps the manager alive across the
  // co_await.
  std::shared_ptr<auth::AuthManager> manager = std::dynamic_pointer_cast<auth::AuthManager>(app.auth_manager);
  if (manager == nullptr) co_return error::app_fail(ae::InvalidAuthState{"pending_auth", "none"});
  error::AppResult<auth::UserProfile> signed_in = co_await manager->handle_auth_callback(std::move(code), std::move(state));
  // Only success or the error is passed on; the user profile is dropped here.
  if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));
  co_return error::AppResult<void>();
}

// The tray's relay line follows the relay manager's state.
class TrayRelayLine final : public relay::RelayTray {
 public:
  explicit TrayRelayLine(tray::Tray& tray) : tray_(tray) {}
  // Maps by name and not by number, so the two enums may order their values differently. There is
  // no default case, which lets the compiler warn when a new kind has no line here.
  void update_relay_status(const relay::RelayState& state) override {
    using Kind = relay::RelayState::Kind;
    using Status = tray::RelayStatus;
    switch (state.kind) {
      case Kind::kInactive: return tray_.update_relay_status(Status::kInactive);
      case Kind::kPreparing: return tray_.update_relay_status(Status::kPreparing);
      case Kind::kStarting: return tray_.update_relay_status(Status::kStarting);
      case Kind::kConnecting: return tray_.update_relay_status(Status::kConnecting);
      case Kind::kConnected: return tray_.update_relay_status(Status::kConnected);
      case Kind::kReconnecting: return tray_.update_relay_status(Status::kReconnecting);
      case Kind::kError: return tray_.update_relay_status(Status::kError);
      case Kind::kStopping: return tray_.update_relay_status(Status::kStopping);
    }
  }

 private:
  tray::Tray& tray_;
};

}  // namespace

// The order of the steps matters: the instance claim comes before any GTK work, the command
// handler and the instance handlers are in place before the window is created, and setup runs only
// once desktop_ref is set.
void run(int argc, char** argv) {
  // A terminal or pipe that went away makes a write fail with EPIPE instead
  // of ending the desktop (children get the default disposition back).
  ::signal(SIGPIPE, SIG_IGN);
  // A later launch hands its URLs to the running instance and ends; with no
  // session bus the program runs on its own.
  const std::vector<std::string> urls = host::launch_urls(argc, argv);
  host::Launch launch = host::claim_or_hand_over(std::string(host::kAppIdentifier), urls);
  // Set when this launch has nothing left to do, for instance after handing its URLs over. Leaving
  // here means that no context is built and no display is opened.
  if (launch.exit_now) end_process(*launch.exit_now);

  host::AppContext context = assemble_or_exit();

  // GLib's, GTK's and WebKit's messages join the desktop's records (and
  // app.log) once logging is set up.
  host::route_glib_logs();
  GError* error = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    // GTK can fail without filling in the error, hence the fallback text. The message is copied
    // before g_clear_error frees it.
    const std::string reason = error != nullptr ? error->message : "cannot open display";
    g_clear_error(&error);
    log_().Error("Failed to build application: " + reason);
    std::fprintf(stderr, "Fatal error: %s\n", reason.c_str());
    end_process(1);
  }

  const bool development = utils::is_development(kCompiledBuildMode);
  host::GtkHostOptions options;
  options.assets = &host::ui_asset_table();
  options.development = development;
  options.window = context.window;
  options.production_policy = context.production_policy;
  options.development_policy = context.development_policy;
  options.dev_server_url = context.dev_server_url;
  host::GtkHost gtk(std::move(options));

  utils::Runtime runtime;
  state::LibsecretStore secrets;
  ManagerFactories factories;
  Desktop* desktop_ref = nullptr;  // set below, before setup asks for the managers
  ShellOptions shell_options;
  shell_options.development = development;
  // The shell is needed to construct Desktop, yet has to ask Desktop for the app state. The lambda
  // captures the variable desktop_ref by reference, so it returns null now and sees the pointer
  // once it is set.
  DesktopShell shell(
      gtk, runtime, [&desktop_ref] { return desktop_ref != nullptr ? desktop_ref->app_state() : nullptr; },
      complete_sign_in, shell_options);
  DesktopShell* shell_ref = &shell;
  sidecar::ServerManagerOptions server_options;
  server_options.development = development;
  server_options.dev_server_url = development ? context.dev_server_url : std::string();
  factories.server = [&desktop_ref, shell_ref, server_options](host::Host& host) -> std::shared_ptr<ServerManager> {
    // Looks the app state up at each call and not when the manager is built, so it gives null as
    // long as there is no state. The returned shared pointer keeps the slot alive while it is in
    // use.
    auto key_slot = [&desktop_ref]() -> std::shared_ptr<state::KeySlot> {
      std::shared_ptr<AppState> app = desktop_ref != nullptr ? desktop_ref->app_state() : nullptr;
      return app ? app->encryption_key : nullptr;
    };
    return std::make_shared<sidecar::ServerManager>(host, key_slot, &shell_ref->tray(), server_options);
  };
  // The manager gets the runtime and the secret store of run, which must both outlive it.
  factories.auth = [&runtime, &secrets](host::Host& host, utils::BuildMode mode) -> std::shared_ptr<AuthManager> {
    return std::make_shared<auth::AuthManager>(host, runtime, secrets, auth::PlovanConfig::from_build_mode(mode));
  };
  // A named local, because the relay factory passes its address on to the manager; it has to
  // outlive every manager made there.
  TrayRelayLine relay_line(shell.tray());
  factories.relay = [&relay_line](host::Host& host, std::shared_ptr<AuthManager> auth,
                                  std::shared_ptr<ServerManager> server,
                                  utils::BuildMode mode) -> std::shared_ptr<RelayManager> {
    return relay::make_relay_manager(host, std::move(auth), std::move(server), mode,
                                     relay::RelayManagerOptions{.tray = &relay_line});
  };
  // The check blocks, so it runs through run_blocking and the task only awaits it. The result has
  // two layers: if the outer one failed, the check gave no answer and the text is wrapped in
  // HealthCheckFailed; if the inner one failed, the check's own error is passed on unchanged.
  factories.check_server_health = [&runtime](uint16_t port) -> utils::Task<error::AppResult<void>> {
    auto checked = co_await runtime.run_blocking([port] { return sidecar::check_server_health(port); });
    if (!checked) co_return error::app_fail(ae::HealthCheckFailed{checked.error().message()});
    if (!*checked) co_return error::app_fail(checked->error());
    co_return error::AppResult<void>{};
  };
  SetupOptions setup;
  setup.mode = kCompiledBuildMode;
  Desktop desktop(gtk, runtime, secrets, std::move(factories), shell, setup);
  // Must come before desktop.setup(), which asks the factories for managers that reach the app
  // state through this pointer.
  desktop_ref = &desktop;

  // The app state is fetched by a call and not stored, since setup has not run yet at this point.
  commands::Dispatcher dispatcher(commands::CommandContext{gtk, runtime, [&desktop] { return desktop.app_state(); }});
  commands::install_window_commands(dispatcher);
  commands::install_server_commands(dispatcher, secrets, commands::ServerCommandOptions{.development = development});
  commands::install_account_commands(dispatcher);
  commands::install_relay_commands(dispatcher);
  gtk.set_command_handler(dispatcher.handler());

  // There is no instance when the claim was not possible; the program then runs without receiving
  // later launches. Otherwise their URLs take the same way through the host as this launch's own.
  if (launch.instance) {
    launch.instance->set_handlers({
        .open = [&gtk](std::vector<std::string> opened) { gtk.deliver_open_urls(std::move(opened)); },
        .activate = [&gtk] { gtk.deliver_reopen(); },
    });
  }
  // The launch's own URLs wait for the deep-link handler that setup
  // registers.
  if (!urls.empty()) gtk.deliver_open_urls(urls);

  // Created before setup, because setup also gives the main window its first size.
  gtk.create_main_window();
  desktop.setup();
  // launch.unavailable has kept the reason since the claim at the start of run.
  if (!launch.instance) log_().Warn("Running without single-instance hand-over: " + launch.unavailable);
  const int code = gtk.run();
  // Has to come before end_process, which skips the destructors that might otherwise write out
  // pending records.
  utils::logging::drain();
  end_process(code);
}

}  // namespace ostrel::desktop
