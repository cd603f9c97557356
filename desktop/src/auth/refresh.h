#pragma once

// TokenRefresher keeps a signed-in session's access token fresh: every tick
// it renews the pair when the access token expires within the refresh window
// (or the status asks for it), retries failures with a doubling delay, and
// ends when the service rejects the session (the pair then leaves memory and
// the keyring). A refreshed pair whose keyring store fails stays in use,
// marked unsaved, and the store is tried again at every tick and once at
// quit. Every change it makes is reported through the change callback.
//
// Thread contract: safe from any thread. The loop is a task on the runtime;
// `runtime` and `store` must outlive the refresher and its loop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "desktop/src/auth/plovan_client.h"
#include "desktop/src/auth/state.h"
#include "desktop/src/state/secret_store.h"
#include "desktop/src/utils/runtime.h"
#include "lib/runtime/clock.h"

namespace ostrel::desktop::auth {

struct RefreshOptions {
  // Between two checks of the expiry.
  std::chrono::milliseconds tick{60'000};
  // The first pause after a failed refresh; it doubles up to `retry_max`.
  std::chrono::milliseconds retry_initial{60'000};
  std::chrono::milliseconds retry_max{900'000};
  // A token with at most this many whole seconds left is renewed.
  std::chrono::seconds window{299};
  const Clock* clock = nullptr;  // the wall clock; null: the real one
};

// Orders the keyring writes of a session's upkeep (the refresher's stores,
// the poll's deletes) with sign-out: each runs whole under one lock, and only
// while its session is still the current one. Ending a session takes the
// same lock, so a write begun for a session that has ended meanwhile either
// finished before the end (and sign-out's delete comes after it) or is
// skipped. Safe from any thread; `advance` and `run_if_current` block while
// a write runs, so call them from a blocking thread.
class SessionGate {
 public:
  uint64_t current() const;
  // Ends the current session and begins the next; returns the new one.
  uint64_t advance();
  // Runs `write` under the lock when `session` is still current; false when
  // it was skipped.
  bool run_if_current(uint64_t session, const std::function<void()>& write);

 private:
  mutable std::mutex mu_;
  uint64_t session_ = 0;  // guarded by mu_
};

class TokenRefresher {
 public:
  TokenRefresher(std::shared_ptr<AuthStateCell> state, utils::Runtime& runtime, state::SecretStore& store,
                 std::shared_ptr<SessionGate> gate, RefreshOptions options = {});
  TokenRefresher(const TokenRefresher&) = delete;
  TokenRefresher& operator=(const TokenRefresher&) = delete;
  ~TokenRefresher();  // stops the loop

  // Stops a running loop and starts a new one with `client` for `session`
  // (of the gate); `on_change` runs after every change the loop makes (from
  // the loop's task). The loop writes the keyring only while its session is
  // current.
  void start(std::shared_ptr<const PlovanClient> client, uint64_t session, std::function<void()> on_change);
  // Aborts the loop (an in-flight request included) and clears the
  // in-progress flag.
  void stop();
  // Stores the held pair when it is marked unsaved; a failure is logged.
  utils::Task<void> save_unsaved();

  bool refresh_in_progress() const { return in_progress_->load(); }

 private:
  struct Run;
  static utils::Task<void> run_refresh_loop(std::shared_ptr<Run> run);

  const std::shared_ptr<AuthStateCell> state_;
  utils::Runtime& runtime_;
  state::SecretStore& store_;
  const std::shared_ptr<SessionGate> gate_;
  const RefreshOptions options_;
  const std::shared_ptr<std::atomic<bool>> in_progress_ = std::make_shared<std::atomic<bool>>(false);

  std::mutex mu_;
  std::shared_ptr<Run> run_;    // guarded by mu_
  utils::TaskHandle handle_;    // guarded by mu_
};

// Stores `state`'s pair when it is marked unsaved and `session` is still the
// gate's current one, and clears the mark; logs a failure (never the
// tokens). Shared by the refresher and the quit path.
utils::Task<void> save_unsaved_tokens(AuthStateCell& state, state::SecretStore& store, utils::Runtime& runtime,
                                      SessionGate& gate, uint64_t session);

}  // namespace ostrel::desktop::auth
