/*
 * Renews a session's tokens from one background coroutine and keeps its writes from outliving that
 * session. Each tick the loop first retries a pair that could not be stored, then refreshes if the
 * token is expired or close to it, stores the new pair, publishes it in the state cell and calls
 * on_change. Keyring writes go through SessionGate, which refuses them once the session number has
 * moved on. stop signals the loop by a flag, a cancelled request and a cancelled timer, and the
 * loop checks the flag after its waits.
 */
#include "desktop/src/auth/refresh.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "desktop/src/state/auth_tokens.h"
#include "desktop/src/utils/logging.h"

namespace ostrel::desktop::auth {
namespace {

namespace ae = error::app_errors;
using std::chrono::system_clock;

log::Logger refresh_log() { return utils::logging::logger("ostrel_io_desktop_lib::auth::refresh"); }

}  // namespace

uint64_t SessionGate::current() const {
  std::lock_guard lock(mu_);
  return session_;
}

// Ends the session for every holder of the old number. It takes the mutex that run_if_current
// holds while writing, so a write under way finishes first and later ones are refused: once 4 has
// become 5, run_if_current(4, ...) returns false.
uint64_t SessionGate::advance() {
  std::lock_guard lock(mu_);
  return ++session_;
}

// The mutex stays held through `write`, so the session cannot change between the check and the end
// of the write.
bool SessionGate::run_if_current(uint64_t session, const std::function<void()>& write) {
  std::lock_guard lock(mu_);
  if (session != session_) return false;
  write();
  return true;
}

// Everything one loop needs, shared by the refresher and the coroutine, so a loop still winding
// down after stop() keeps valid objects. The runtime, store and clock are plain pointers and must
// outlive the loop.
struct TokenRefresher::Run {
  std::shared_ptr<AuthStateCell> state;
  std::shared_ptr<SessionGate> gate;
  uint64_t session = 0;
  utils::Runtime* runtime = nullptr;
  state::SecretStore* store = nullptr;
  RefreshOptions options;
  const Clock* clock = nullptr;
  // The refresher's own flag, shared by successive runs, so a value left set by one run would
  // block the next.
  std::shared_ptr<std::atomic<bool>> in_progress;
  std::shared_ptr<const PlovanClient> client;
  std::function<void()> on_change;
  // Cancels an in-flight request when the loop is stopped.
  Context ctx = Context::Background();
  CancelFunc cancel;
  std::atomic<bool> stopped{false};
  // The loop's wait, woken by stop() on the loop's own executor.
  std::mutex mu;
  std::shared_ptr<boost::asio::steady_timer> timer;  // guarded by mu
  boost::asio::any_io_executor executor;             // guarded by mu

  // Waits `d`; false once the loop is stopped.
  utils::Task<bool> sleep(std::chrono::milliseconds d) {
    std::shared_ptr<boost::asio::steady_timer> t;
    {
      std::lock_guard lock(mu);
      // Copied so that the mutex is not held across the wait, during which stop() needs it.
      t = timer;
    }
    if (stopped.load()) co_return false;
    t->expires_after(d);
    // Receives the cancellation as a value instead of an exception. It is not examined: `stopped`
    // alone decides the result.
    boost::system::error_code ec;
    co_await t->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return !stopped.load();
  }
};

namespace {

// Stores the pair while `session` is current; nullopt when the session has
// ended and nothing was written.
utils::Task<std::optional<error::AppResult<void>>> store_for_session(state::SecretStore& store,
                                                                     utils::Runtime& runtime, SessionGate& gate,
                                                                     uint64_t session, std::string access,
                                                                     std::string refresh) {
  auto joined = co_await runtime.run_blocking([&]() -> std::optional<error::AppResult<void>> {
    std::optional<error::AppResult<void>> stored;
    // `stored` stays empty if the gate refuses, which lets callers tell an ended session from a
    // failed write.
    gate.run_if_current(session, [&] { stored = state::store_auth_tokens_now(store, access, refresh); });
    return stored;
  });
  // A job that did not complete is reported as a failed store, so a freshly refreshed pair is
  // still kept in memory and marked unsaved.
  if (!joined) {
    co_return error::AppResult<void>(
        error::app_fail(ae::AuthTokenStoreFailed{"Task join error: " + joined.error().message()}));
  }
  co_return *joined;
}

}  // namespace

utils::Task<void> save_unsaved_tokens(AuthStateCell& state, state::SecretStore& store, utils::Runtime& runtime,
                                      SessionGate& gate, uint64_t session) {
  // Works on a snapshot, because the state can change while the store is being written.
  const AuthState s = state.get();
  if (!s.tokens || !s.tokens->unsaved) co_return;
  std::optional<error::AppResult<void>> written =
      co_await store_for_session(store, runtime, gate, session, s.tokens->access_token, s.tokens->refresh_token);
  if (!written) co_return;  // signed out meanwhile
  error::AppResult<void> stored = std::move(*written);
  if (!stored) {
    refresh_log().Error("Failed to store refreshed tokens in the system keyring: " + stored.error().message());
    // The mark stays set, so the next tick tries again.
    co_return;
  }
  const std::string access = s.tokens->access_token;
  state.update([&](AuthState& a) {
    // Only the pair that was stored loses its mark.
    if (a.tokens && a.tokens->access_token == access) a.tokens->unsaved = false;
  });
  refresh_log().Info("Stored refreshed tokens in the system keyring");
}

TokenRefresher::TokenRefresher(std::shared_ptr<AuthStateCell> state, utils::Runtime& runtime,
                               state::SecretStore& store, std::shared_ptr<SessionGate> gate, RefreshOptions options)
    : state_(std::move(state)), runtime_(runtime), store_(store), gate_(std::move(gate)), options_(options) {}

TokenRefresher::~TokenRefresher() { stop(); }

void TokenRefresher::start(std::shared_ptr<const PlovanClient> client, uint64_t session,
                           std::function<void()> on_change) {
  // Ends an earlier loop before run_ is replaced; afterwards nothing would be left to signal it
  // through.
  stop();
  auto run = std::make_shared<Run>();
  run->state = state_;
  run->gate = gate_;
  run->session = session;
  run->runtime = &runtime_;
  run->store = &store_;
  run->options = options_;
  run->clock = options_.clock != nullptr ? options_.clock : &RealClock();
  run->in_progress = in_progress_;
  run->client = std::move(client);
  run->on_change = std::move(on_change);
  auto [ctx, cancel] = WithCancel(Context::Background());
  run->ctx = ctx;
  run->cancel = std::move(cancel);
  // The run and its handle are set under one lock, so a concurrent stop() does not see one without
  // the other.
  std::lock_guard lock(mu_);
  run_ = run;
  handle_ = runtime_.spawn(run_refresh_loop(run));
}

// Moves the run out under the lock, so a second call finds nothing to signal and only clears the
// flag.
void TokenRefresher::stop() {
  std::shared_ptr<Run> run;
  utils::TaskHandle handle;
  {
    std::lock_guard lock(mu_);
    run = std::move(run_);
    handle = std::move(handle_);
  }
  if (run) {
    // Set before the cancel, so a loop resumed by the aborted request already sees it and leaves
    // instead of handling a failed refresh.
    run->stopped.store(true);
    run->cancel();  // aborts a request in flight
    std::lock_guard lock(run->mu);
    // On the loop's executor: either before the loop looks at `stopped`, or
    // into its wait.
    if (run->timer) boost::asio::post(run->executor, [t = run->timer] { t->cancel(); });
  }
  // A stopped loop returns without clearing this flag; left set, it would make the next run skip
  // every refresh.
  in_progress_->store(false);
}

utils::Task<void> TokenRefresher::save_unsaved() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = run_;
  }
  // Does nothing when no loop has been started or it was stopped.
  if (run) co_await save_unsaved_tokens(*state_, store_, runtime_, *gate_, run->session);
}

utils::Task<void> TokenRefresher::run_refresh_loop(std::shared_ptr<Run> run) {
  // An abort ends the waits and is seen by the `stopped` checks, never thrown
  // into a half-done refresh.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  {
    auto executor = co_await boost::asio::this_coro::executor;
    std::lock_guard lock(run->mu);
    run->executor = executor;
    run->timer = std::make_shared<boost::asio::steady_timer>(executor);
  }
  const RefreshOptions& o = run->options;
  std::chrono::milliseconds retry = o.retry_initial;
  for (;;) {
    // The wait comes first, so the first check happens one tick after the start.
    if (!co_await run->sleep(o.tick)) co_return;
    co_await save_unsaved_tokens(*run->state, *run->store, *run->runtime, *run->gate, run->session);
    if (run->stopped.load()) co_return;

    std::optional<std::string> refresh_token;
    {
      const AuthState s = run->state->get();
      // An expired status asks for a refresh whatever expires_at says; an authenticated one goes
      // by the time left.
      if (s.tokens && s.status == AuthStatus::kTokenExpired) {
        refresh_token = s.tokens->refresh_token;
      } else if (s.tokens && s.status == AuthStatus::kAuthenticated) {
        const auto left =
            std::chrono::duration_cast<std::chrono::seconds>(s.tokens->expires_at - run->clock->Now());
        // The cast drops fractions: with a window of 300 seconds, 300.9 seconds left counts as 300
        // and refreshes. A time already past is negative and always falls inside a non-negative
        // window.
        if (left <= o.window) refresh_token = s.tokens->refresh_token;
      }
    }
    if (!refresh_token) {
      retry = o.retry_initial;
      continue;
    }
    bool expected = false;
    // Changes the flag from false to true in one step, so of several contenders only one goes on
    // to refresh.
    if (!run->in_progress->compare_exchange_strong(expected, true)) {
      refresh_log().Debug("Token refresh already in progress, skipping");
      continue;
    }
    // Neither branch above picks this status, so each path that goes on looping has to replace it
    // or refreshing would cease.
    run->state->update([](AuthState& a) { a.status = AuthStatus::kRefreshing; });
    refresh_log().Info("Proactive token refresh starting");
    auto client = run->client;
    auto ctx = run->ctx;
    auto joined = co_await run->runtime->run_blocking(
        [client, ctx, token = *refresh_token] { return client->refresh_token(ctx, token); });
    if (run->stopped.load()) co_return;  // the aborting operation has written the status
    // A job that did not complete becomes an Internal error and takes the retry path below.
    error::AppResult<AuthTokens> r =
        joined ? std::move(*joined) : error::AppResult<AuthTokens>(error::app_fail(ae::Internal{joined.error().message()}));

    if (r) {
      refresh_log().Info("Token refresh succeeded");
      AuthTokens tokens = std::move(*r);
      // Stored before it is published, so the state receives the pair with the right unsaved mark.
      std::optional<error::AppResult<void>> written = co_await store_for_session(
          *run->store, *run->runtime, *run->gate, run->session, tokens.access_token, tokens.refresh_token);
      // Signed out meanwhile: the pair was not written, and sign-out wins.
      if (!written || run->stopped.load()) co_return;
      if (error::AppResult<void>& stored = *written; !stored) {
        refresh_log().Error("Failed to store refreshed tokens in the system keyring: " + stored.error().message());
        tokens.unsaved = true;  // used in memory; stored again at the next tick
      }
      run->state->update([&](AuthState& a) {
        a.tokens = tokens;
        a.status = AuthStatus::kAuthenticated;
      });
      retry = o.retry_initial;
      run->in_progress->store(false);
      run->on_change();
      continue;
    }
    if (r.error().get_if<ae::SessionRevoked>()) {
      refresh_log().Warn("Session revoked during token refresh");
      auto store = run->store;
      auto gate = run->gate;
      const uint64_t session = run->session;
      auto state_cell = run->state;
      // Deleting the stored tokens and clearing the state both happen inside the gate, so a loop
      // of an ended session cannot wipe what a newer session has stored.
      auto ended = co_await run->runtime->run_blocking([=] {
        return gate->run_if_current(session, [&] {
          (void)state::delete_auth_tokens_now(*store);  // memory is cleared regardless
          state_cell->update([](AuthState& a) {
            a.status = AuthStatus::kSessionRevoked;
            a.tokens.reset();
          });
        });
      });
      if (!ended || !*ended) co_return;  // signed out meanwhile
      run->in_progress->store(false);
      run->on_change();
      // The loop ends for good here; refreshing resumes only with another start().
      co_return;
    }
    if (r.error().get_if<ae::PlovanApiUnreachable>()) {
      refresh_log().Warn("PLOVAN API unreachable during token refresh, retrying in " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(retry).count()) + "s");
    } else {
      refresh_log().Error("Token refresh failed: " + r.error().message());
    }
    // The old pair is kept for another attempt. If the tokens are gone, the status stays as it was
    // left by whoever removed them.
    run->state->update([](AuthState& a) {
      if (a.tokens) a.status = AuthStatus::kAuthenticated;
    });
    run->in_progress->store(false);
    if (!co_await run->sleep(retry)) co_return;
    // Doubles up to the limit: from 30 seconds with a limit of 300, the waits are 30, 60, 120,
    // 240, 300 and 300 again. Each comes on top of the tick at the head of the loop, and a success
    // or a pass with nothing to refresh starts over.
    retry = std::min(retry * 2, o.retry_max);
  }
}

}  // namespace ostrel::desktop::auth
