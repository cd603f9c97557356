#pragma once

// AuthManager owns the account state of the desktop: the pending browser
// sign-in (its state checked in constant time, used once, valid 600 s), the
// code exchange that makes a session, the restore of a stored pair at
// start-up, sign-out with a best-effort revocation, the profile refresh, and
// the session upkeep (the token refresher and the profile poll loop). Every
// change of the state is announced as "auth:state-changed" and to the
// registered listeners, whichever part made it, so the relay follows a
// revoked session or a deleted account as it follows a sign-in.
//
// Thread contract: safe from any thread. The operations are tasks on the
// runtime; the state lock is held only to copy or assign. `host`, `runtime`
// and `store` must outlive the manager and its tasks.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "desktop/src/auth/plovan_client.h"
#include "desktop/src/auth/polling.h"
#include "desktop/src/auth/refresh.h"
#include "desktop/src/auth/state.h"
#include "desktop/src/error/app_error.h"
#include "desktop/src/host/host.h"
#include "desktop/src/lib/managers.h"
#include "desktop/src/state/secret_store.h"
#include "desktop/src/utils/runtime.h"

namespace ostrel::desktop::auth {

struct AuthManagerOptions {
  // A pending sign-in older than this is refused.
  std::chrono::milliseconds pending_lifetime{600'000};
  // A restored access token counts as expiring this long after the restore.
  std::chrono::seconds restored_lifetime{3600};
  // Between two profile polls (the first comes at once).
  std::chrono::milliseconds poll_interval{300'000};
  RefreshOptions refresh;
  PlovanClientOptions client;
  // The monotonic clock of the pending sign-in.
  std::function<std::chrono::steady_clock::time_point()> steady_now = [] { return std::chrono::steady_clock::now(); };
  const Clock* clock = nullptr;  // the wall clock; null: the real one
};

struct PendingAuth {
  std::string code_challenge;
  std::string state;
  std::string code_verifier;
  std::chrono::steady_clock::time_point created_at;
};

class AuthManager final : public desktop::AuthManager {
 public:
  using Listener = std::function<void(const AuthState&)>;

  AuthManager(host::Host& host, utils::Runtime& runtime, state::SecretStore& store, PlovanConfig config,
              AuthManagerOptions options = {});
  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;
  ~AuthManager() override;  // stops the refresher and the poll loop

  // desktop::AuthManager
  void start_polling() override;
  utils::Task<void> on_state_changed(std::function<void()> callback) override;
  utils::Task<void> restore_session() override;
  // Stops the refresher and the poll loop, after one more try to store a
  // pair whose store failed.
  utils::Task<void> stop_all_tasks() override;

  // Replaces any pending sign-in.
  void store_pending_auth(std::string code_challenge, std::string state, std::string code_verifier);
  // Completes the browser sign-in of the deep link ostrel://auth/callback:
  // checks `state` against the pending sign-in (InvalidAuthState {expected
  // "pending_auth", actual "none"} without one; AuthCodeExchangeFailed "Auth
  // state expired (>10 minutes)" when it is too old, the entry kept;
  // AuthCodeExchangeFailed "CSRF state mismatch" when different, the entry
  // removed), consumes it and runs complete_auth with its verifier.
  utils::Task<error::AppResult<UserProfile>> handle_auth_callback(std::string code, std::string state);
  // Exchanges the code, stores the pair in the keyring (its error is
  // returned and nothing changes), makes the state authenticated with the
  // new profile, starts the upkeep and announces the change.
  utils::Task<error::AppResult<UserProfile>> complete_auth(std::string code, std::string code_verifier);
  // Stops the upkeep, revokes the session (best effort), deletes the stored
  // pair and makes the state anonymous. Never fails.
  utils::Task<void> sign_out();
  // Fetches the profile with the held access token (InvalidAuthState
  // {expected "authenticated", actual: the status} without tokens); errors
  // leave the state as it was.
  utils::Task<error::AppResult<UserProfile>> refresh_profile();

  AuthState get_state() const { return state_->get(); }
  AuthStatus get_status() const { return state_->get().status; }
  // Registers a listener of the changes that sign-in, restore, sign-out and
  // refresh_profile make, of the first profile a poll brings to a restored
  // session, and of a session the upkeep ended (with a copy of the new
  // state); a refreshed token or a profile polled again reaches no listener.
  void add_listener(Listener listener);
  // "auth:state-changed", then every listener in registration order.
  void emit_state_changed();

  // The poll trigger side (for tests and the shell).
  ProfilePoller& poller() { return *poller_; }
  TokenRefresher& refresher() { return *refresher_; }
  std::optional<PendingAuth> pending_for_test() const;

 private:
  void emit_auth_state_event(const AuthState& s);
  // Begins a new session of the gate and starts its upkeep.
  void start_background_tasks();
  void stop_background_tasks();
  void spawn_poll_loop();
  // The loop and its polls serve one session of the gate: they end, and an
  // answer that arrives later changes nothing, once that session is over.
  utils::Task<void> run_polling_loop(uint64_t session);
  utils::Task<void> execute_profile_poll(uint64_t session);
  // Announces a change made by the upkeep (the refresher, the poller):
  // "auth:state-changed" always, the listeners too only when the session
  // ended (no tokens are held any more).
  void announce_upkeep_change();
  // announce_upkeep_change from a task of its own.
  void announce_async();

  host::Host& host_;
  utils::Runtime& runtime_;
  state::SecretStore& store_;
  const AuthManagerOptions options_;
  const Clock& clock_;
  const std::shared_ptr<const PlovanClient> client_;
  const std::shared_ptr<AuthStateCell> state_ = std::make_shared<AuthStateCell>();
  const std::shared_ptr<SessionGate> gate_ = std::make_shared<SessionGate>();
  const std::unique_ptr<ProfilePoller> poller_ = std::make_unique<ProfilePoller>();
  const std::unique_ptr<TokenRefresher> refresher_;

  mutable std::mutex pending_mu_;
  std::optional<PendingAuth> pending_;  // guarded by pending_mu_

  mutable std::shared_mutex listeners_mu_;
  std::vector<Listener> listeners_;  // guarded by listeners_mu_

  std::mutex polling_mu_;
  bool polling_started_ = false;  // guarded by polling_mu_; start_polling ran once
};

}  // namespace ostrel::desktop::auth
