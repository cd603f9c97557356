// The desktop's own start-up: walks the state machine to starting_server and,
// in a release build, obtains the configuration encryption key on the way.

#include "desktop/src/state/desktop_state.h"
#include "desktop/src/state/encryption_key.h"
#include "desktop/src/utils/logging.h"

namespace ostrel::desktop::state {
namespace {

log::Logger startup_sequence_log() { return utils::logging::logger("ostrel_io_desktop_lib::state::startup"); }

}  // namespace

// A coroutine that holds `slot`, `store` and `runtime` by reference across its suspensions, so all
// three must outlive the task. `options` is taken by value and lives in the coroutine frame.
utils::Task<error::AppResult<void>> DesktopStateManager::execute_startup_sequence(KeySlot& slot, SecretStore& store,
                                                                                   utils::Runtime& runtime,
                                                                                   StartupOptions options) {
  set_state(DesktopAppState::kBootstrapping, "Initializing application...");
  emit_progress("Bootstrapping", "Initializing application...", 0.1f);
  // Suspends the task for the configured time after the state and progress have gone out.
  co_await utils::Runtime::sleep(options.bootstrap_wait);

  set_state(DesktopAppState::kObtainingEncryptionKey, "Securing encryption key...");
  emit_progress("Obtaining Encryption Key", "Accessing secure storage...", 0.2f);
  co_await utils::Runtime::sleep(options.key_wait);

  // Only this branch skips the secret store; it leaves `slot` untouched.
  if (utils::is_development(options.mode)) {
    // The desktop holds no key in development: the server keeps its own.
    startup_sequence_log().Info("Development mode: Checking encryption key availability");
    check_encryption_key_available();
    startup_sequence_log().Info("Development mode: Encryption key check passed");
    emit_progress("Encryption Key", "Encryption key verified", 0.3f);
  } else {
    startup_sequence_log().Info("Preview/Release mode: Obtaining encryption key from secure storage");
    error::AppResult<std::string> key = co_await obtain_encryption_key(store, runtime);
    // On failure the sequence stops in kEncryptionKeyUnavailable, with the error text as the
    // state's message. `slot` stays unset and kStartingServer is not reached.
    if (!key) {
      const std::string text = key.error().message();
      startup_sequence_log().Error("Failed to obtain encryption key: " + text);
      set_state(DesktopAppState::kEncryptionKeyUnavailable, text);
      co_return error::app_fail(key.error());
    }
    startup_sequence_log().Info("Encryption key obtained successfully");
    // The key is moved into the slot before the state becomes kStartingServer, so whoever acts on
    // that state finds it there.
    slot.set(std::move(*key));
    emit_progress("Encryption Key", "Encryption key secured", 0.3f);
  }

  set_state(DesktopAppState::kStartingServer, "Starting server...");
  emit_progress("Starting Server", "Launching server process...", 0.6f);
  // Success means the state is kStartingServer and progress stands at 0.6, not that a server is
  // up.
  co_return error::AppResult<void>{};
}

}  // namespace ostrel::desktop::state
