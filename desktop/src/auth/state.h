#pragma once

// The account types: the auth status, the signed-in user's profile, the
// token pair held in memory, the whole auth state and the payload of
// "auth:state-changed". Plain data, safe to copy between threads. Tokens are
// never written to JSON or logs.

#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel::desktop::auth {

enum class AuthStatus { kAnonymous, kAuthenticated, kTokenExpired, kRefreshing, kSessionRevoked };

// "anonymous", "authenticated", "token_expired", "refreshing",
// "session_revoked".
std::string_view json_name(AuthStatus status);

struct UserProfile {
  std::string id;  // never empty
  std::string email;
  std::optional<std::string> relay_subdomain;

  bool operator==(const UserProfile&) const = default;
  // {"id", "email", "relay_subdomain"?}.
  nlohmann::ordered_json to_json() const;
};

struct AuthTokens {
  std::string access_token;
  std::string refresh_token;
  std::chrono::system_clock::time_point expires_at;
  // Set when the keyring does not hold this pair yet (its store failed).
  bool unsaved = false;
};

struct AuthState {
  AuthStatus status = AuthStatus::kAnonymous;
  std::optional<UserProfile> user;
  std::optional<AuthTokens> tokens;

  // {"status", "user" (null without a profile)}; never the tokens.
  nlohmann::ordered_json to_json() const;
};

// The auth state shared by the account manager, the token refresher and the
// profile poller: readers copy it, writers assign under the lock, and nobody
// holds the lock across a request, a keyring call or an emission. Safe from
// any thread.
class AuthStateCell {
 public:
  AuthState get() const {
    std::shared_lock lock(mu_);
    return state_;
  }
  // Runs `f` on the state under the write lock and returns what it returns.
  template <typename F>
  auto update(F f) {
    std::unique_lock lock(mu_);
    return f(state_);
  }

 private:
  mutable std::shared_mutex mu_;
  AuthState state_;  // guarded by mu_
};

// The "auth:state-changed" payload: {"status", "user"? , "timestamp"}.
nlohmann::ordered_json auth_state_event(const AuthState& state, std::string timestamp);

}  // namespace ostrel::desktop::auth
