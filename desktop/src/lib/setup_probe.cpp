// A test program: runs the desktop's setup on the FakeHost with in-memory
// managers and keyring, then waits for the application to exit (a signal's
// forced shutdown does that). The stops are logged so that a test reading
// the hourly log file sees their order. Writes "ready" on standard error
// once the signal listeners are registered.
//
// Arguments: the application data directory.

#include <csignal>
#include <cstdio>
#include <future>

#include "desktop/src/host/fake_host.h"
#include "desktop/src/lib/app.h"
#include "desktop/src/lib/fake_managers.h"
#include "desktop/src/utils/logging.h"

namespace {

using namespace ostrel::desktop;

// Logs each stop as it happens, and takes a moment over the relay's stop so
// that a second signal arrives while the shutdown runs.
class LoggedRelay final : public RelayManager {
 public:
  utils::Task<void> evaluate_and_reconcile() override { co_return; }
  utils::Task<void> on_server_port_changed(uint16_t) override { co_return; }
  utils::Task<void> stop(std::string reason) override {
    utils::logging::logger("ostrel_io_desktop_lib::probe").Info("probe: relay stop " + reason);
    co_await utils::Runtime::sleep(std::chrono::milliseconds(300));
  }
};

class LoggedAuth final : public AuthManager {
 public:
  void start_polling() override {}
  utils::Task<void> on_state_changed(std::function<void()>) override { co_return; }
  utils::Task<void> restore_session() override { co_return; }
  utils::Task<void> stop_all_tasks() override {
    utils::logging::logger("ostrel_io_desktop_lib::probe").Info("probe: auth stop");
    co_return;
  }
};

class LoggedServer final : public ServerManager {
 public:
  utils::Task<error::AppResult<void>> start() override { co_return error::AppResult<void>{}; }
  utils::Task<error::AppResult<void>> restart() override { co_return error::AppResult<void>{}; }
  utils::Task<error::AppResult<void>> stop() override {
    utils::logging::logger("ostrel_io_desktop_lib::probe").Info("probe: server stop");
    co_return error::AppResult<void>{};
  }
  bool sidecar_binary_exists() override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: desktop_setup_probe <data dir>\n");
    return 2;
  }
  host::FakeHost host;
  host.set_app_data_dir(std::filesystem::path(argv[1]));
  std::promise<int> exited;
  std::future<int> exit_code = exited.get_future();
  host.on_exit([&exited](int code) { exited.set_value(code); });

  utils::Runtime runtime;
  MemorySecretStore secrets;
  Journal journal;
  FakeShellParts shell(journal);
  ManagerFactories factories;
  factories.server = [](host::Host&) -> std::shared_ptr<ServerManager> { return std::make_shared<LoggedServer>(); };
  factories.auth = [](host::Host&, utils::BuildMode) -> std::shared_ptr<AuthManager> {
    return std::make_shared<LoggedAuth>();
  };
  factories.relay = [](host::Host&, std::shared_ptr<AuthManager>, std::shared_ptr<ServerManager>,
                       utils::BuildMode) -> std::shared_ptr<RelayManager> { return std::make_shared<LoggedRelay>(); };
  factories.check_server_health = [](uint16_t) -> utils::Task<error::AppResult<void>> {
    co_return error::AppResult<void>{};
  };
  SetupOptions options;
  options.mode = utils::BuildMode::kRelease;
  options.startup.bootstrap_wait = std::chrono::milliseconds(0);
  options.startup.key_wait = std::chrono::milliseconds(0);
  Desktop desktop(host, runtime, secrets, std::move(factories), shell, options);
  host.invoke_on_main([&] { desktop.setup(); });

  // The listeners are registered by a task: wait for the line that says so.
  const auto logs = std::filesystem::path(argv[1]) / "logs";
  for (int i = 0; i < 2000; ++i) {
    bool registered = false;
    for (const auto& e : std::filesystem::directory_iterator(logs)) {
      std::FILE* f = std::fopen(e.path().c_str(), "r");
      if (f == nullptr) continue;
      char line[4096];
      while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::string_view(line).find("Signal handlers registered successfully") != std::string_view::npos) {
          registered = true;
        }
      }
      std::fclose(f);
    }
    if (registered) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "ready\n");
  std::fflush(stderr);
  const int code = exit_code.get();
  runtime.shutdown();
  return code;
}
