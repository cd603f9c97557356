#pragma once

// DesktopStateManager owns the desktop's own life-cycle state (starting,
// obtaining the encryption key, starting the server, waiting for a database,
// ready, shutting down) and every change of it. Changes are checked against
// a fixed table, logged and announced to the UI as "desktop:state-changed";
// the manager also emits the initialization and shutdown progress events,
// and runs the start-up sequence that obtains the configuration encryption
// key (startup_sequence.cpp).
//
// Thread contract: safe from any thread and any task. `set_state` holds the
// state lock while it logs and emits, so its events reach the UI in the
// order of the changes; no operation suspends while holding the lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "desktop/src/error/app_error.h"
#include "desktop/src/host/host.h"
#include "desktop/src/utils/build_mode.h"
#include "desktop/src/utils/runtime.h"

namespace ostrel::desktop::state {

class SecretStore;

enum class DesktopAppState : uint8_t {
  kBootstrapping = 0,
  kObtainingEncryptionKey = 1,
  kEncryptionKeyUnavailable = 2,
  kStartingServer = 3,
  kServerStartupFailed = 4,
  kWaitingForDatabase = 5,
  kReady = 6,
  kShuttingDown = 7,
  kFatalError = 8,
};

// "bootstrapping", "obtaining_encryption_key", ...
std::string_view serialized_name(DesktopAppState s);
// "Bootstrapping", "ObtainingEncryptionKey", ...
std::string_view log_name(DesktopAppState s);
// "Starting application...", ...
std::string_view description(DesktopAppState s);
// The state's progress, or nullopt for the three states without one.
std::optional<float> progress(DesktopAppState s);
// Whether the table allows `from` -> `to` (a repeat is not in the table).
bool transition_allowed(DesktopAppState from, DesktopAppState to);

// Shortest decimal text that reads back as the same 32-bit float, always
// with a fraction or exponent: 0.1 -> "0.1", 1 -> "1.0", 0 -> "0.0"; "null"
// for values that are not finite.
std::string format_progress(float value);

// The configuration encryption key in its text form, empty until the
// start-up sequence has obtained it. Readers and the one writer hold the
// lock only to copy or replace the text. Safe from any thread.
class KeySlot {
 public:
  std::optional<std::string> get() const;
  void set(std::string key);

 private:
  mutable std::shared_mutex mu_;
  std::optional<std::string> key_;  // guarded by mu_
};

// What the start-up sequence needs beyond the manager.
struct StartupOptions {
  utils::BuildMode mode = utils::BuildMode::kRelease;
  // The wait after the "Bootstrapping" progress and after the "Obtaining
  // Encryption Key" progress.
  std::chrono::milliseconds bootstrap_wait{500};
  std::chrono::milliseconds key_wait{50};
};

class DesktopStateManager {
 public:
  // `host` must outlive the manager. Starts in bootstrapping.
  explicit DesktopStateManager(host::Host& host);

  DesktopAppState current() const;

  // Compare-and-set: moves from `expected` to `target` when the state is
  // `expected` and the pair is in the table or a repeat. Otherwise fails
  // with InvalidStateTransition naming the current state and the target,
  // logging and emitting nothing.
  [[nodiscard]] error::AppResult<void> try_transition(DesktopAppState expected, DesktopAppState target);
  // Moves to `target` when the table allows it (a repeat does nothing; a
  // refused change is logged at warn level only). Entering fatal_error also
  // emits "desktop:fatal-error".
  void set_state(DesktopAppState target, std::optional<std::string> message = std::nullopt);
  // set_state(server_startup_failed, message), then "server:startup-failure"
  // with the detail when one is given.
  void transition_to_server_failed(std::string message, std::optional<error::StartupFailureDetail> detail);
  // set_state(waiting_for_database), then the "Waiting for Database"
  // progress event in every case.
  void transition_to_waiting_for_db();
  // "desktop:initialization-progress"; takes no lock.
  void emit_progress(std::string_view step, std::optional<std::string_view> message, float progress);
  // "desktop:shutdown-progress"; takes no lock.
  void emit_shutdown_progress(std::string_view phase, float progress);

  // The start-up sequence: bootstrapping -> obtaining_encryption_key ->
  // starting_server, with the key placed into `slot` in release mode (from
  // the system keyring in `store`, created on the first start). Fails only
  // in release mode, with EncryptionKeyUnavailable, after moving to
  // encryption_key_unavailable. `store` and `runtime` must outlive the task.
  utils::Task<error::AppResult<void>> execute_startup_sequence(KeySlot& slot, SecretStore& store,
                                                                utils::Runtime& runtime, StartupOptions options);

 private:
  void emit_state_changed(DesktopAppState target, DesktopAppState previous, std::optional<std::string_view> message);

  host::Host& host_;
  mutable std::mutex mu_;
  DesktopAppState state_ = DesktopAppState::kBootstrapping;  // guarded by mu_
};

// Whether a start (or restart) ended because a stop or the quit ended it:
// no failure, at any level.
bool start_was_stopped(const error::AppResult<void>& started);

// The desktop state after a server start or restart: waiting_for_database
// on success; unchanged when a stop ended it (whatever stopped it sets the
// state that follows); otherwise server_startup_failed with the error's text
// and, for a classified start-up failure, its detail.
void record_server_start(DesktopStateManager& desktop, const error::AppResult<void>& started);

// "server:startup-failure" with the detail's object form as payload; an
// emission failure is logged.
void emit_startup_failure(host::Host& host, const error::StartupFailureDetail& detail);

}  // namespace ostrel::desktop::state
