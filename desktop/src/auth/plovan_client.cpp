/*
 * Turns each call to the account service into one HTTP request and maps the answer onto tokens, a
 * profile or an AppError. A call goes through send, then a check for transport errors, then the
 * status code; a 200 body passes through parse_body and payload_of into one of the payload
 * parsers. The parsers take the current time as an argument, and the client reads its clock only
 * once the answer is there, so lifetimes count from its arrival. The shared helpers take the error
 * type as a template argument, so the same defect is reported as an exchange, refresh or profile
 * failure depending on the caller.
 */
#include "desktop/src/auth/plovan_client.h"

#include <cstdlib>
#include <limits>

#include "desktop/src/utils/logging.h"
#include "desktop/src/utils/text.h"
#include "lib/runtime/gotext.h"
#include "lib/runtime/utf8.h"

#ifndef OSTREL_PLOVAN_API_URL_RELEASE
// Used only when the build defines no URL. The .invalid top-level domain is reserved and never
// resolves, so such a build fails to connect instead of reaching some other host.
#define OSTREL_PLOVAN_API_URL_RELEASE "https://api.plovan.invalid"
#endif

namespace ostrel::desktop::auth {
namespace {

namespace ae = error::app_errors;
using nlohmann::json;
using std::chrono::system_clock;

log::Logger plovan_client_log() { return utils::logging::logger("ostrel_io_desktop_lib::auth::plovan_client"); }

constexpr std::string_view kUserAgent = "ostrel-desktop/0.1";
// In seconds. Stands in when an answer has no usable "expires_in", and when "expires_at" is a
// string that does not parse.
constexpr int64_t kDefaultLifetime = 3600;
// Lifetimes beyond this many seconds would leave the calendar's range; they
// are held at it (about 292 years), and the time they give at the clock's
// last (or first) moment.
constexpr int64_t kMaxLifetime = int64_t{9'000'000'000};

// Connect, TLS and time limit errors all count as an unreachable service. Other transport errors,
// such as a body over the size bound, keep their message and become the failure of the call that
// was made.
bool unreachable(const Error& e) {
  return Is(e, http::kErrConnect) || Is(e, http::kErrTls) || Is(e, http::kErrTimeout);
}

// The payload of a 200 body: its "data" member when it has one.
const json& payload_of(const json& body) {
  // The result refers into `body`, so the parsed JSON has to outlive it. A "data" member is taken
  // whatever its type; if it is not an object, the parsers report the first required member as
  // missing.
  if (body.is_object()) {
    if (auto it = body.find("data"); it != body.end()) return *it;
  }
  return body;
}

// Adds a lifetime to `now` and stops at the ends of the clock's range. 3600 gives one hour after
// `now`; -60 gives a moment a minute ago, so the token counts as expired at once.
system_clock::time_point after(system_clock::time_point now, int64_t seconds) {
  // Has to come before the conversion below, which multiplies by a billion on a nanosecond clock
  // and would overflow for large inputs.
  seconds = std::clamp(seconds, -kMaxLifetime, kMaxLifetime);
  // Within int64 once clamped: 9e18 nanoseconds at most.
  const auto span = std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(seconds));
  // The clock counts nanoseconds from 1970 in int64, so its range ends in
  // 2262: a far lifetime from a late `now` stops there instead of
  // overflowing.
  if (span.count() > 0 && now > system_clock::time_point::max() - span) return system_clock::time_point::max();
  // The mirror case: subtracting a negative span moves the bound up from min(), so the comparison
  // itself cannot overflow.
  if (span.count() < 0 && now < system_clock::time_point::min() - span) return system_clock::time_point::min();
  return now + span;
}

// Reads "expires_in" in seconds. A missing member, a string such as "7200" or a fraction such as
// 7200.5 gives the default hour, while zero and negative integers pass through as they are.
int64_t lifetime(const json& payload) {
  if (!payload.is_object()) return kDefaultLifetime;
  auto it = payload.find("expires_in");
  if (it == payload.end()) return kDefaultLifetime;
  // Unsigned first: is_number_integer() holds for unsigned numbers too, and
  // one beyond int64's range would wrap to a negative lifetime.
  if (it->is_number_unsigned()) {
    // 9223372036854775808 is one more than int64 can hold, so it gives 3600. 10000000000 fits and
    // is returned unchanged; `after` then holds it at kMaxLifetime.
    const uint64_t n = it->get<uint64_t>();
    return n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(n)
                                                                           : kDefaultLifetime;
  }
  if (it->is_number_integer()) return it->get<int64_t>();  // also negative
  return kDefaultLifetime;
}

// Takes both tokens out of a payload or fails with `Failed`, whose message ends in `suffix`, as in
// "Missing refresh_token in refresh response". The access token is checked first, so it alone is
// named when both are missing. An empty string counts as present.
template <typename Failed>
error::AppResult<std::pair<std::string, std::string>> token_pair(const json& payload, std::string_view suffix) {
  auto str = [&](std::string_view key) -> std::optional<std::string> {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> access = str("access_token");
  if (!access) return error::app_fail(Failed{"Missing access_token in " + std::string(suffix)});
  std::optional<std::string> refresh = str("refresh_token");
  if (!refresh) return error::app_fail(Failed{"Missing refresh_token in " + std::string(suffix)});
  return std::pair{std::move(*access), std::move(*refresh)};
}

// The JSON of a 200 body, or the "Invalid response" failure of `Failed`.
template <typename Failed>
error::AppResult<json> parse_body(const std::string& body) {
  Result<json> parsed = ostrel::json::ParseBounded(body, kAccountAnswerBounds);
  if (parsed) return std::move(*parsed);
  // The parser's own reason after the prefix, as the service's answer was
  // always reported.
  std::string reason = parsed.error().message();
  // Drops the parser's own prefix so that the message does not carry two. The erase goes by length
  // (14 characters) and compares no text, so the literal must stay equal to what the parser writes
  // for kErrInvalid. Other errors, such as a broken bound, keep their full message.
  if (Is(parsed.error(), ostrel::json::kErrInvalid)) reason.erase(0, std::string_view("invalid JSON: ").size());
  return error::app_fail(Failed{"Invalid response: " + reason});
}

// A 503 with the body "down" becomes "HTTP 503: down". The cut keeps a long error page from
// filling the message.
template <typename Failed>
error::AppError status_failure(const http::Response& r) {
  return Failed{"HTTP " + std::to_string(r.status) + ": " + cut_body(r.body)};
}

}  // namespace

std::string_view production_base_url() { return OSTREL_PLOVAN_API_URL_RELEASE; }

PlovanConfig PlovanConfig::from_build_mode(utils::BuildMode mode) {
  // The environment variable wins in every build mode. The value is used as it stands, and send
  // appends paths that begin with a slash, so it should not end in one.
  std::string candidate = utils::env_text("OSTREL_PLOVAN_API_URL")
                              .value_or(utils::is_development(mode) ? std::string("http://localhost:3000")
                                                                    : std::string(production_base_url()));
  // Only release builds insist on https, since the development default is plain http on localhost.
  if (mode == utils::BuildMode::kRelease && !candidate.starts_with("https://")) {
    plovan_client_log().Error("SECURITY: PLOVAN API base URL must use HTTPS in release builds, got: " + candidate +
                 ". Falling back to default.");
    return PlovanConfig{std::string(production_base_url())};
  }
  plovan_client_log().Info("PLOVAN API base URL: " + candidate);
  return PlovanConfig{std::move(candidate)};
}

std::string cut_body(std::string_view body) { return std::string(utf8::TruncateBytes(body, 200)); }

// Expiry comes from "expires_in" alone here; "expires_at" is read only from refresh answers.
error::AppResult<AuthTokens> parse_tokens_response(const json& payload, system_clock::time_point now) {
  auto pair = token_pair<ae::AuthCodeExchangeFailed>(payload, "response");
  if (!pair) return error::app_fail(pair.error());
  return AuthTokens{std::move(pair->first), std::move(pair->second), after(now, lifetime(payload)), false};
}

error::AppResult<AuthTokens> parse_refresh_response(const json& payload, system_clock::time_point now) {
  auto pair = token_pair<ae::TokenRefreshFailed>(payload, "refresh response");
  if (!pair) return error::app_fail(pair.error());
  AuthTokens tokens{std::move(pair->first), std::move(pair->second), {}, false};
  // Calling find is fine at this point: token_pair succeeds only for an object.
  auto it = payload.find("expires_at");
  if (it != payload.end() && it->is_string()) {
    Result<system_clock::time_point> at = ParseRFC3339(it->get<std::string>());
    // A string that is not a valid RFC 3339 time gives the default hour; "expires_in" is not
    // consulted, even when present.
    tokens.expires_at = at ? *at : after(now, kDefaultLifetime);
  } else {
    // Also taken when "expires_at" is there but is not a string, for example a number.
    tokens.expires_at = after(now, lifetime(payload));
  }
  return tokens;
}

// Only a non-empty string "id" is required. A missing or mistyped email or subdomain leaves that
// field at its default and does not fail the profile.
error::AppResult<UserProfile> parse_profile_from_account(const json& account) {
  auto member = [&](std::string_view key) -> const json* {
    if (!account.is_object()) return nullptr;
    auto it = account.find(key);
    return it == account.end() ? nullptr : &*it;
  };
  const json* id = member("id");
  if (id == nullptr || !id->is_string() || id->get<std::string>().empty()) {
    return error::app_fail(ae::ProfileFetchFailed{"Missing user id in profile"});
  }
  UserProfile p;
  p.id = id->get<std::string>();
  if (const json* email = member("email"); email != nullptr && email->is_string()) p.email = email->get<std::string>();
  const json* sub = member("relay_subdomain");
  // The second spelling is tried only when the first key is absent. A "relay_subdomain" of null
  // counts as found and leaves the field unset.
  if (sub == nullptr) sub = member("relaySubdomain");
  if (sub != nullptr && sub->is_string() && !sub->get<std::string>().empty()) p.relay_subdomain = sub->get<std::string>();
  return p;
}

// {"user": {"id": "u1"}} and {"id": "u1"} give the same profile. Once "user" exists it is the only
// place looked at, so a null there fails with the missing id.
error::AppResult<UserProfile> parse_user_profile(const json& payload) {
  if (payload.is_object()) {
    if (auto it = payload.find("user"); it != payload.end()) return parse_profile_from_account(*it);
  }
  return parse_profile_from_account(payload);
}

// A clock passed in the options is kept by reference and must outlive the client. Revocation has
// its own HTTP client because the time limit is set per client: 5 seconds by default, against 15
// for the other calls.
PlovanClient::PlovanClient(PlovanConfig config, PlovanClientOptions options)
    : config_(std::move(config)),
      options_(options),
      clock_(options.clock != nullptr ? *options.clock : RealClock()),
      http_(http::Client::Options{.timeout = options.timeout,
                                  .connect_timeout = options.connect_timeout,
                                  .max_body_bytes = kAccountAnswerBounds.max_bytes,
                                  .user_agent = std::string(kUserAgent)}),
      revoke_http_(http::Client::Options{.timeout = options.revoke_timeout,
                                         .connect_timeout = options.connect_timeout,
                                         .user_agent = std::string(kUserAgent)}) {}

// Sends one request. An empty `body` leaves out the Content-Type header and a null `access_token`
// leaves out Authorization.
Result<http::Response> PlovanClient::send(const Context& ctx, std::string method, std::string_view path,
                                          std::string body, const std::string* access_token) const {
  http::Request r;
  r.method = std::move(method);
  r.url = config_.base_url + std::string(path);
  r.headers.Add("X-Client-Type", "desktop");
  if (!body.empty()) r.headers.Add("Content-Type", "application/json");
  // The client never logs header values; the token goes nowhere else.
  if (access_token != nullptr) r.headers.Add("Authorization", "Bearer " + *access_token);
  r.body = std::move(body);
  // The method alone picks the client, so any DELETE added later would also run under the
  // revocation time limit. The test reads r.method because `method` has been moved from.
  return (r.method == "DELETE" ? revoke_http_ : http_).Do(ctx, r);
}

error::AppResult<std::pair<AuthTokens, UserProfile>> PlovanClient::exchange_code(const Context& ctx,
                                                                                 const std::string& code,
                                                                                 const std::string& verifier) const {
  nlohmann::ordered_json body;
  body["client_type"] = "desktop";
  body["code"] = code;
  body["code_verifier"] = verifier;
  Result<http::Response> r = send(ctx, "POST", "/auth/token/exchange", body.dump(), nullptr);
  if (!r) {
    if (unreachable(r.error())) return error::app_fail(ae::PlovanApiUnreachable{});
    return error::app_fail(ae::AuthCodeExchangeFailed{r.error().message()});
  }
  if (r->status == 200) {
    auto parsed = parse_body<ae::AuthCodeExchangeFailed>(r->body);
    if (!parsed) return error::app_fail(parsed.error());
    // Refers into *parsed, which lives to the end of this block.
    const json& payload = payload_of(*parsed);
    auto tokens = parse_tokens_response(payload, clock_.Now());
    if (!tokens) return error::app_fail(tokens.error());
    // The profile comes from the same payload as the tokens. If it lacks a user id the whole
    // exchange fails, so a caller does not receive tokens without knowing whose they are.
    auto profile = parse_user_profile(payload);
    if (!profile) return error::app_fail(profile.error());
    return std::pair{std::move(*tokens), std::move(*profile)};
  }
  if (r->status == 401) return error::app_fail(ae::SessionRevoked{});
  // Only the exchange gives 429 its own error; in the other calls it goes through status_failure.
  if (r->status == 429) return error::app_fail(ae::PlovanApiError{429, "Rate limited. Please try again later."});
  return error::app_fail(status_failure<ae::AuthCodeExchangeFailed>(*r));
}

// The refresh token travels in the body, with no Authorization header. A 401 becomes
// SessionRevoked, on which the refresh loop deletes the tokens; after other failures the loop
// keeps them and tries again.
error::AppResult<AuthTokens> PlovanClient::refresh_token(const Context& ctx, const std::string& refresh_token) const {
  json body;
  body["refresh_token"] = refresh_token;
  Result<http::Response> r = send(ctx, "POST", "/auth/session/refresh", body.dump(), nullptr);
  if (!r) {
    if (unreachable(r.error())) return error::app_fail(ae::PlovanApiUnreachable{});
    return error::app_fail(ae::TokenRefreshFailed{r.error().message()});
  }
  if (r->status == 200) {
    auto parsed = parse_body<ae::TokenRefreshFailed>(r->body);
    if (!parsed) return error::app_fail(parsed.error());
    return parse_refresh_response(payload_of(*parsed), clock_.Now());
  }
  if (r->status == 401) return error::app_fail(ae::SessionRevoked{});
  return error::app_fail(status_failure<ae::TokenRefreshFailed>(*r));
}

error::AppResult<UserProfile> PlovanClient::fetch_profile(const Context& ctx, const std::string& access_token) const {
  Result<http::Response> r = send(ctx, "GET", "/account", "", &access_token);
  if (!r) {
    if (unreachable(r.error())) return error::app_fail(ae::PlovanApiUnreachable{});
    return error::app_fail(ae::ProfileFetchFailed{r.error().message()});
  }
  if (r->status == 200) {
    auto parsed = parse_body<ae::ProfileFetchFailed>(r->body);
    if (!parsed) return error::app_fail(parsed.error());
    // The payload is read as the account itself; a "user" wrapper is not looked for here, unlike
    // in the exchange.
    return parse_profile_from_account(payload_of(*parsed));
  }
  if (r->status == 404) return error::app_fail(ae::ProfileFetchFailed{"Account not found"});
  if (r->status == 401) return error::app_fail(ae::SessionRevoked{});
  return error::app_fail(status_failure<ae::ProfileFetchFailed>(*r));
}

void PlovanClient::revoke_session(const Context& ctx, const std::string& access_token) const {
  Result<http::Response> r = send(ctx, "DELETE", "/auth/session", "", &access_token);
  // Only a request that got no answer is a warning. An HTTP error status, such as 401 or 500,
  // counts as a response and is logged at debug level below.
  if (!r) {
    plovan_client_log().Warn("Session revocation failed (best-effort): " + r.error().message());
    return;
  }
  plovan_client_log().Debug("Session revocation response: " + std::to_string(r->status));
}

}  // namespace ostrel::desktop::auth
