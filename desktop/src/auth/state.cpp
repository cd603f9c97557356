/*
 * Builds the JSON forms of the auth types, for a query's answer and for the state-changed event.
 * Both take the status text from json_name and the profile from UserProfile::to_json, and neither
 * reads the tokens.
 */
#include "desktop/src/auth/state.h"

namespace ostrel::desktop::auth {

std::string_view json_name(AuthStatus status) {
  switch (status) {
    case AuthStatus::kAnonymous: return "anonymous";
    case AuthStatus::kAuthenticated: return "authenticated";
    case AuthStatus::kTokenExpired: return "token_expired";
    case AuthStatus::kRefreshing: return "refreshing";
    case AuthStatus::kSessionRevoked: return "session_revoked";
  }
  // Reached only with a value outside the enum, as every enumerator returns above.
  return "anonymous";
}

nlohmann::ordered_json UserProfile::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["email"] = email;
  if (relay_subdomain) j["relay_subdomain"] = *relay_subdomain;
  return j;
}

nlohmann::ordered_json AuthState::to_json() const {
  nlohmann::ordered_json j;
  j["status"] = json_name(status);
  j["user"] = user ? user->to_json() : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json auth_state_event(const AuthState& state, std::string timestamp) {
  nlohmann::ordered_json j;
  j["status"] = json_name(state.status);
  // Without a profile the key is left out here, where AuthState::to_json writes null.
  if (state.user) j["user"] = state.user->to_json();
  j["timestamp"] = std::move(timestamp);
  return j;
}

}  // namespace ostrel::desktop::auth
