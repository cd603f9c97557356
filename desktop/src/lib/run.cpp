#include "desktop/src/lib/run.h"

#include <pthread.h>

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
#include "desktop/src/host/gtk_host.h"
#include "desktop/src/lib/app.h"
#include "desktop/src/lib/build_config.h"
#include "desktop/src/relay/sources.h"
#include "desktop/src/sidecar/health.h"
#include "desktop/src/sidecar/manager.h"
#include "desktop/src/state/secret_store.h"
#include "desktop/src/utils/logging.h"

namespace ostrel::desktop {
namespace {

namespace ae = error::app_errors;

log::Logger log_() { return utils::logging::logger("ostrel_io_desktop_lib"); }

[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// The context is assembled on a thread with an 8 MiB stack, as the platform
// layer demands of the code that builds it.
struct ContextJob {
  std::optional<Result<host::AppContext>> result;
};

void* assemble_on_thread(void* data) {
  static_cast<ContextJob*>(data)->result = host::assemble_context();
  return nullptr;
}

host::AppContext assemble_or_exit() {
  constexpr size_t kStack = 8 * 1024 * 1024;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  pthread_t thread;
  ContextJob job;
  const int created = pthread_create(&thread, &attr, assemble_on_thread, &job);
  pthread_attr_destroy(&attr);
  if (created != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(created));
    end_process(101);
  }
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "The generated application context failed during creation%s%s\n",
                 job.result ? ": " : "", job.result ? job.result->error().message().c_str() : "");
    end_process(101);
  }
  return std::move(**job.result);
}

// Tray, deep links and the application menu come with their own
// components; until then the window is centred at its declared size.
class InterimShellParts final : public ShellParts {
 public:
  explicit InterimShellParts(host::Host& host) : host_(host) {}
  Status create_tray() override { return Fail("the tray is not available in this build"); }
  void register_deep_link_handler() override {}
  Status create_app_menu() override { return Fail("the application menu is not available in this build"); }
  void size_main_window() override { (void)host_.center_main_window(); }  // false only without a window

 private:
  host::Host& host_;
};

}  // namespace

void run() {
  host::AppContext context = assemble_or_exit();

  GError* error = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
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
  sidecar::ServerManagerOptions server_options;
  server_options.development = development;
  server_options.dev_server_url = development ? context.dev_server_url : std::string();
  server_options.source_tree_resources = std::filesystem::path(OSTREL_DESKTOP_SOURCE_RESOURCES);
  factories.server = [&desktop_ref, server_options](host::Host& host) -> std::shared_ptr<ServerManager> {
    auto key_slot = [&desktop_ref]() -> std::shared_ptr<state::KeySlot> {
      std::shared_ptr<AppState> app = desktop_ref != nullptr ? desktop_ref->app_state() : nullptr;
      return app ? app->encryption_key : nullptr;
    };
    // No tray yet: the server and database lines have nowhere to go.
    return std::make_shared<sidecar::ServerManager>(host, key_slot, nullptr, server_options);
  };
  factories.auth = [&runtime, &secrets](host::Host& host, utils::BuildMode mode) -> std::shared_ptr<AuthManager> {
    return std::make_shared<auth::AuthManager>(host, runtime, secrets, auth::PlovanConfig::from_build_mode(mode));
  };
  // No tray yet: the relay line has nowhere to go.
  factories.relay = [](host::Host& host, std::shared_ptr<AuthManager> auth, std::shared_ptr<ServerManager> server,
                       utils::BuildMode mode) -> std::shared_ptr<RelayManager> {
    return relay::make_relay_manager(host, std::move(auth), std::move(server), mode);
  };
  factories.check_server_health = [&runtime](uint16_t port) -> utils::Task<error::AppResult<void>> {
    auto checked = co_await runtime.run_blocking([port] { return sidecar::check_server_health(port); });
    if (!checked) co_return error::app_fail(ae::HealthCheckFailed{checked.error().message()});
    if (!*checked) co_return error::app_fail(checked->error());
    co_return error::AppResult<void>{};
  };
  InterimShellParts shell(gtk);
  SetupOptions setup;
  setup.mode = kCompiledBuildMode;
  Desktop desktop(gtk, runtime, secrets, std::move(factories), shell, setup);
  desktop_ref = &desktop;

  commands::Dispatcher dispatcher(commands::CommandContext{gtk, runtime, [&desktop] { return desktop.app_state(); }});
  commands::install_window_commands(dispatcher);
  commands::install_server_commands(dispatcher, secrets, commands::ServerCommandOptions{.development = development});
  commands::install_account_commands(dispatcher);
  commands::install_relay_commands(dispatcher);
  gtk.set_command_handler(dispatcher.handler());

  gtk.create_main_window();
  desktop.setup();
  const int code = gtk.run();
  utils::logging::drain();
  end_process(code);
}

}  // namespace ostrel::desktop
