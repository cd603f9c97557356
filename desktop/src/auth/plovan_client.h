#pragma once

// PlovanClient is the desktop's client of the account service: the code
// exchange, the session refresh, the session revocation and the account
// profile, each one HTTP request under the base URL of PlovanConfig. Bodies
// are read from the "data" member when present, else whole; every failure
// becomes an AppError variant: PlovanApiUnreachable (no connection, a time
// limit), SessionRevoked (401), PlovanApiError (429 on the exchange), and
// AuthCodeExchangeFailed / TokenRefreshFailed / ProfileFetchFailed with
// "HTTP <status>: <body cut to 200 bytes>" or the reason. It keeps no tokens.
//
// Thread contract: safe from any thread; each call blocks the calling thread
// for one request (the account manager runs them on its blocking pool).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/src/auth/state.h"
#include "desktop/src/error/app_error.h"
#include "desktop/src/utils/build_mode.h"
#include "lib/http/client.h"
#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/json.h"

namespace ostrel::desktop::auth {

// The build setting's production base URL (CMake OSTREL_PLOVAN_API_URL_RELEASE).
std::string_view production_base_url();

struct PlovanConfig {
  std::string base_url;

  // OSTREL_PLOVAN_API_URL when set (and valid UTF-8), else
  // "http://localhost:3000" in development and the production URL
  // otherwise; a release build refuses a value that is not https and uses
  // the production URL.
  static PlovanConfig from_build_mode(utils::BuildMode mode);
};

// The bounds of the service's answers: tokens and a profile, far below both.
// A longer body is refused while it is read.
inline constexpr ostrel::json::Bounds kAccountAnswerBounds{ostrel::json::kMaxOutsideDepth, size_t{1} << 20};

struct PlovanClientOptions {
  std::chrono::milliseconds timeout{15'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds revoke_timeout{5'000};
  // The wall clock for expiry times.
  const Clock* clock = nullptr;  // null: the real clock
};

class PlovanClient {
 public:
  explicit PlovanClient(PlovanConfig config, PlovanClientOptions options = {});

  // POST /auth/token/exchange.
  [[nodiscard]] error::AppResult<std::pair<AuthTokens, UserProfile>> exchange_code(
      const Context& ctx, const std::string& code, const std::string& code_verifier) const;
  // POST /auth/session/refresh.
  [[nodiscard]] error::AppResult<AuthTokens> refresh_token(const Context& ctx, const std::string& refresh_token) const;
  // GET /account; 404 is ProfileFetchFailed "Account not found".
  [[nodiscard]] error::AppResult<UserProfile> fetch_profile(const Context& ctx, const std::string& access_token) const;
  // DELETE /auth/session, best effort: the outcome is only logged.
  void revoke_session(const Context& ctx, const std::string& access_token) const;

  const std::string& base_url() const { return config_.base_url; }

 private:
  Result<http::Response> send(const Context& ctx, std::string method, std::string_view path, std::string body,
                              const std::string* access_token) const;

  PlovanConfig config_;
  PlovanClientOptions options_;
  const Clock& clock_;
  mutable http::Client http_;
  mutable http::Client revoke_http_;
};

// The parsers of the service's payloads (the "data" member or the whole
// body), with `now` as the current UTC time.
[[nodiscard]] error::AppResult<AuthTokens> parse_tokens_response(const nlohmann::json& payload,
                                                                 std::chrono::system_clock::time_point now);
[[nodiscard]] error::AppResult<AuthTokens> parse_refresh_response(const nlohmann::json& payload,
                                                                  std::chrono::system_clock::time_point now);
[[nodiscard]] error::AppResult<UserProfile> parse_user_profile(const nlohmann::json& payload);
[[nodiscard]] error::AppResult<UserProfile> parse_profile_from_account(const nlohmann::json& account);

// `body` cut to at most 200 bytes, never inside a UTF-8 sequence.
std::string cut_body(std::string_view body);

}  // namespace ostrel::desktop::auth
