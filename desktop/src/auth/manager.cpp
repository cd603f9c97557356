#include "desktop/src/auth/manager.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/src/state/auth_tokens.h"
#include "desktop/src/utils/json_time.h"
#include "desktop/src/utils/logging.h"
#include "lib/runtime/text.h"

namespace ostrel::desktop::auth {
namespace {

namespace ae = error::app_errors;
namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

// How often a poll that waits for a token refresh looks at it again.
constexpr std::chrono::milliseconds kRefreshWaitStep{25};

log::Logger log_() { return utils::logging::logger("ostrel_io_desktop_lib::auth::manager"); }

template <typename T>
error::AppResult<T> joined_or_internal(Result<error::AppResult<T>> joined) {
  if (!joined) return error::app_fail(ae::Internal{joined.error().message()});
  return std::move(*joined);
}

PlovanClientOptions with_clock(PlovanClientOptions o, const Clock* clock) {
  if (o.clock == nullptr) o.clock = clock;
  return o;
}

RefreshOptions with_clock(RefreshOptions o, const Clock* clock) {
  if (o.clock == nullptr) o.clock = clock;
  return o;
}

}  // namespace

AuthManager::AuthManager(host::Host& host, utils::Runtime& runtime, state::SecretStore& store, PlovanConfig config,
                         AuthManagerOptions options)
    : host_(host),
      runtime_(runtime),
      store_(store),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : RealClock()),
      client_(std::make_shared<const PlovanClient>(std::move(config), with_clock(options_.client, options_.clock))),
      refresher_(std::make_unique<TokenRefresher>(state_, runtime, store, gate_,
                                                  with_clock(options_.refresh, options_.clock))) {}

AuthManager::~AuthManager() { stop_background_tasks(); }

std::optional<PendingAuth> AuthManager::pending_for_test() const {
  std::lock_guard lock(pending_mu_);
  return pending_;
}

// --- listeners and events ---

utils::Task<void> AuthManager::on_state_changed(std::function<void()> callback) {
  add_listener([callback = std::move(callback)](const AuthState&) { callback(); });
  co_return;
}

void AuthManager::add_listener(Listener listener) {
  std::unique_lock lock(listeners_mu_);
  listeners_.push_back(std::move(listener));
}

void AuthManager::emit_auth_state_event(const AuthState& s) {
  const std::string payload = auth_state_event(s, utils::json_time::now()).dump(-1, ' ', false,
                                                                                nlohmann::json::error_handler_t::replace);
  if (Status sent = host_.emit("auth:state-changed", payload); !sent) {
    log_().Error("Failed to emit auth:state-changed event: " + sent.error().message());
  }
}

void AuthManager::emit_state_changed() {
  // One reading of the state for the event and the listeners: a poll that
  // changes it meanwhile announces its own change after this one.
  const AuthState copy = state_->get();
  emit_auth_state_event(copy);
  std::shared_lock lock(listeners_mu_);
  for (const Listener& l : listeners_) l(copy);
}

void AuthManager::announce_upkeep_change() {
  // The UI hears every change. The listeners (the relay's gates) hear only
  // a session that ended, which must stop what it allowed: a refreshed token
  // or a re-read profile leaves the session as it was. (A first profile
  // after a restore is announced to them by the poll itself.)
  const AuthState copy = state_->get();
  if (copy.tokens) {
    emit_auth_state_event(copy);
    return;
  }
  emit_state_changed();
}

void AuthManager::announce_async() {
  runtime_.spawn([](AuthManager* self) -> utils::Task<void> {
    self->announce_upkeep_change();
    co_return;
  }(this));
}

// --- sign-in ---

void AuthManager::store_pending_auth(std::string code_challenge, std::string state, std::string code_verifier) {
  std::lock_guard lock(pending_mu_);
  pending_ = PendingAuth{std::move(code_challenge), std::move(state), std::move(code_verifier), options_.steady_now()};
}

utils::Task<error::AppResult<UserProfile>> AuthManager::handle_auth_callback(std::string code, std::string state) {
  std::string verifier;
  {
    std::lock_guard lock(pending_mu_);
    if (!pending_) co_return error::app_fail(ae::InvalidAuthState{"pending_auth", "none"});
    if (options_.steady_now() - pending_->created_at > options_.pending_lifetime) {
      co_return error::app_fail(ae::AuthCodeExchangeFailed{"Auth state expired (>10 minutes)"});
    }
    if (!ConstantTimeEqual(state, pending_->state)) {
      pending_.reset();
      co_return error::app_fail(ae::AuthCodeExchangeFailed{"CSRF state mismatch"});
    }
    verifier = std::move(pending_->code_verifier);
    pending_.reset();  // consumed: a failed exchange needs a new sign-in
  }
  co_return co_await complete_auth(std::move(code), std::move(verifier));
}

utils::Task<error::AppResult<UserProfile>> AuthManager::complete_auth(std::string code, std::string code_verifier) {
  log_().Info("Completing auth code exchange");
  auto client = client_;
  error::AppResult<std::pair<AuthTokens, UserProfile>> exchanged =
      joined_or_internal(co_await runtime_.run_blocking([client, code = std::move(code), v = std::move(code_verifier)] {
        return client->exchange_code(Context::Background(), code, v);
      }));
  if (!exchanged) co_return error::app_fail(exchanged.error());
  auto [tokens, profile] = std::move(*exchanged);
  error::AppResult<void> stored =
      co_await state::store_auth_tokens(store_, runtime_, tokens.access_token, tokens.refresh_token);
  if (!stored) co_return error::app_fail(stored.error());
  state_->update([&](AuthState& a) {
    a.status = AuthStatus::kAuthenticated;
    a.tokens = tokens;
    a.user = profile;
  });
  start_background_tasks();
  emit_state_changed();
  co_return profile;
}

utils::Task<void> AuthManager::restore_session() {
  log_().Info("Restoring auth session from the system keyring");
  error::AppResult<std::optional<state::AuthTokenPair>> loaded = co_await state::load_auth_tokens(store_, runtime_);
  if (!loaded) {
    log_().Warn("Failed to load auth tokens: " + loaded.error().message());
    co_return;
  }
  if (!*loaded) {
    log_().Info("No auth tokens in the system keyring — anonymous");
    co_return;
  }
  log_().Info("Auth tokens found in the system keyring");
  const state::AuthTokenPair pair = **loaded;
  const auto expires = clock_.Now() + options_.restored_lifetime;
  state_->update([&](AuthState& a) {
    a.status = AuthStatus::kAuthenticated;
    a.tokens = AuthTokens{pair.access_token, pair.refresh_token, expires, false};
  });
  start_background_tasks();
  // Announced before the launch poll starts, which may fill the profile in.
  emit_state_changed();
  poller_->trigger(PollTrigger::kAppLaunch);
}

utils::Task<void> AuthManager::sign_out() {
  log_().Info("Signing out");
  stop_background_tasks();
  // Ends the session: a keyring write of its upkeep still in flight has
  // finished once this returns, and none begins after it.
  (void)co_await runtime_.run_blocking([gate = gate_] { return gate->advance(); });
  std::optional<std::string> access;
  if (const AuthState s = state_->get(); s.tokens) access = s.tokens->access_token;
  if (access) {
    auto client = client_;
    (void)co_await runtime_.run_blocking(
        [client, token = *access] { client->revoke_session(Context::Background(), token); });  // logged inside
  }
  (void)co_await state::delete_auth_tokens(store_, runtime_);  // the session ends either way
  state_->update([](AuthState& a) { a = AuthState{}; });
  emit_state_changed();
}

utils::Task<error::AppResult<UserProfile>> AuthManager::refresh_profile() {
  const AuthState s = state_->get();
  if (!s.tokens) {
    co_return error::app_fail(ae::InvalidAuthState{"authenticated", std::string(json_name(s.status))});
  }
  auto client = client_;
  error::AppResult<UserProfile> profile = joined_or_internal(co_await runtime_.run_blocking(
      [client, token = s.tokens->access_token] { return client->fetch_profile(Context::Background(), token); }));
  if (!profile) co_return error::app_fail(profile.error());
  state_->update([&](AuthState& a) { a.user = *profile; });
  emit_state_changed();
  co_return *profile;
}

// --- upkeep ---

void AuthManager::start_background_tasks() {
  const uint64_t session = gate_->advance();
  refresher_->start(client_, session, [this] { announce_async(); });
  // The poll loop of the ended session stops; once polling has started, each
  // session (a sign-in after a sign-out too) gets a loop of its own.
  std::lock_guard lock(polling_mu_);
  if (!polling_started_) return;
  if (std::optional<utils::TaskHandle> old = poller_->take_task_handle()) old->cancel();
  spawn_poll_loop();
}

void AuthManager::stop_background_tasks() {
  // The poll in flight is aborted, and the loop ends at its next look at
  // the closed queue (its wait is woken).
  if (std::optional<utils::TaskHandle> loop = poller_->take_task_handle()) loop->cancel();
  poller_->close();
  refresher_->stop();
}

utils::Task<void> AuthManager::stop_all_tasks() {
  co_await refresher_->save_unsaved();
  stop_background_tasks();
}

void AuthManager::start_polling() {
  std::lock_guard lock(polling_mu_);
  if (polling_started_) return;
  polling_started_ = true;
  spawn_poll_loop();
}

void AuthManager::spawn_poll_loop() {
  poller_->open();
  poller_->set_task_handle(runtime_.spawn(run_polling_loop(gate_->current())));
}

utils::Task<void> AuthManager::run_polling_loop(uint64_t session) {
  // An abort is seen by the checks below, never thrown into a half-done poll.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  poller_->attach(executor, [timer] { timer->cancel(); });
  Steady::time_point next = Steady::now();  // the first tick comes at once
  for (;;) {
    if (gate_->current() != session) {
      log_().Info("Session ended, stopping poller");
      co_return;
    }
    if (std::optional<PollTrigger> t = poller_->take()) {
      log_().Debug("Profile poll triggered: " + std::string(name(*t)));
      co_await execute_profile_poll(session);
      continue;
    }
    if (!poller_->is_open()) {
      log_().Info("Poll trigger channel closed, stopping poller");
      co_return;
    }
    const Steady::time_point now = Steady::now();
    if (now >= next) {
      log_().Debug("Profile poll timer tick");
      next += options_.poll_interval;
      if (next <= now) next = now + options_.poll_interval;  // missed ticks are skipped
      co_await execute_profile_poll(session);
      continue;
    }
    timer->expires_at(next);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A trigger or the closing of the queue cancels the wait; the loop looks
    // again.
  }
}

utils::Task<void> AuthManager::execute_profile_poll(uint64_t session) {
  AuthState s = state_->get();
  // A token refresh in flight is about to replace the access token: the poll
  // waits for it to end and asks with the new one, so that a trigger taken
  // meanwhile still polls instead of being used up with no request. The
  // wait lasts no longer than the refresh (a stopped refresher clears its
  // flag) and ends with the loop (its abort, or the closed queue).
  while (s.status == AuthStatus::kRefreshing && s.tokens && refresher_->refresh_in_progress()) {
    if (!poller_->is_open() || !co_await utils::Runtime::sleep(kRefreshWaitStep)) co_return;
    s = state_->get();
  }
  if (s.status != AuthStatus::kAuthenticated || !s.tokens) co_return;
  auto client = client_;
  const std::string token = s.tokens->access_token;
  error::AppResult<UserProfile> profile = joined_or_internal(co_await runtime_.run_blocking(
      [client, token] { return client->fetch_profile(Context::Background(), token); }));
  if (!profile && profile.error().get_if<ae::PlovanApiUnreachable>()) {
    log_().Debug("PLOVAN API unreachable during profile poll, keeping cached state");
    co_return;
  }
  // The answer counts only for the session and the token it was asked with:
  // a sign-out, a new sign-in or a refresh meanwhile makes it stale.
  enum class Applied { kStale, kProfile, kFirstProfile, kDeleted, kRevoked, kFailed };
  auto applied = co_await runtime_.run_blocking([&]() -> Applied {
    Applied result = Applied::kStale;
    gate_->run_if_current(session, [&] {
      const AuthState now = state_->get();
      if (!now.tokens || now.tokens->access_token != token) return;
      if (profile) {
        result = now.user ? Applied::kProfile : Applied::kFirstProfile;
        state_->update([&](AuthState& a) { a.user = *profile; });
        return;
      }
      const error::AppError& e = profile.error();
      if (const auto* failed = e.get_if<ae::ProfileFetchFailed>(); failed && failed->message == "Account not found") {
        log_().Warn("Account deleted during profile poll");
        (void)state::delete_auth_tokens_now(store_);  // memory is cleared regardless
        state_->update([](AuthState& a) { a = AuthState{}; });
        result = Applied::kDeleted;
        return;
      }
      if (e.get_if<ae::SessionRevoked>()) {
        log_().Warn("Session revoked during profile poll");
        (void)state::delete_auth_tokens_now(store_);
        state_->update([](AuthState& a) {
          a.status = AuthStatus::kSessionRevoked;
          a.tokens.reset();
        });
        result = Applied::kRevoked;
        return;
      }
      result = Applied::kFailed;
    });
    return result;
  });
  if (!applied) co_return;
  switch (*applied) {
    case Applied::kStale:
      co_return;
    case Applied::kProfile:
      break;
    case Applied::kFirstProfile:
      // A restored session is signed in without a profile until this poll,
      // and what needs the profile (the relay's gates) waited for it. A
      // user's Disconnect is the relay's own to keep, so running its gates
      // here undoes nothing.
      emit_state_changed();
      co_return;
    case Applied::kDeleted:
    case Applied::kRevoked:
      refresher_->stop();
      break;
    case Applied::kFailed:
      log_().Warn("Profile poll failed: " + profile.error().message());
      co_return;
  }
  announce_upkeep_change();
}

}  // namespace ostrel::desktop::auth
