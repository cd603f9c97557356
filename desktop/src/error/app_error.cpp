/*
 * Renders the desktop's errors as a type name, a detailed message, a sentence for the user and a
 * JSON object. One Render specialization per error type holds these pieces, and the AppError
 * methods at the end visit the held value and call the specialization for its type. The primary
 * template is declared but not defined, so an alternative without a specialization stops the
 * build. to_json() writes "type" first and then lets the specialization add "data" or leave it
 * out, so the shape of "data" depends on the type. The renderings only read the error and share no
 * changing state.
 */
#include "desktop/src/error/app_error.h"

#include "lib/runtime/gotext.h"

namespace ostrel::desktop::error {
namespace {

// The user's sentence for errors whose details would not help them. Any fields such an error has
// are still found in its JSON.
constexpr std::string_view kGeneric = "An unexpected error occurred. Please check the logs for more details.";

// Picks the user's sentence by exact, case-sensitive comparison with three known reasons. A new
// reason needs its own branch here, or the user sees the raw word.
std::string relay_not_ready_sentence(const std::string& reason) {
  if (reason == "port_unknown") return "Cannot start relay: server port not available yet.";
  if (reason == "server_not_ready") return "Cannot start relay: server is not ready yet.";
  if (reason == "not_authenticated") {
    return "Cannot start relay: user profile not loaded. Check your internet connection and try again.";
  }
  // The same text as the message() of RelayNotReady, so an unlisted reason such as "busy" reads
  // "Relay not ready: busy" in both.
  return "Relay not ready: " + reason;
}

// The three renderings of each variant.
template <typename T>
struct Render;

// The mode appears in all renderings, the user's sentence included. With mode "release" the JSON
// is {"type":"PortNotAvailable","data":{"mode":"release"}}, which the command tests compare in
// full.
template <>
struct Render<app_errors::PortNotAvailable> {
  static constexpr std::string_view kName = "PortNotAvailable";
  // The empty std::string in front makes the first + a string concatenation whatever operand
  // follows, so every message can be built in the same form.
  static std::string message([[maybe_unused]] const app_errors::PortNotAvailable& e) { return std::string() + "Server port not available in " + e.mode + " mode"; }
  static std::string user([[maybe_unused]] const app_errors::PortNotAvailable& e) { return std::string() + "Server connection is not available in " + e.mode + " mode. Please check that the required servers are running."; }
  // Called with `j` already holding "type"; it adds at most the key "data". The fields appear in
  // the order they are assigned, because ordered_json keeps insertion order.
  static void data([[maybe_unused]] const app_errors::PortNotAvailable& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["mode"] = e.mode;
    j["data"] = std::move(data);
  }
};

// The path is left out of the user's sentence, so it has to be taken from message() or from the
// JSON.
template <>
struct Render<app_errors::ServerBinaryNotFound> {
  static constexpr std::string_view kName = "ServerBinaryNotFound";
  static std::string message([[maybe_unused]] const app_errors::ServerBinaryNotFound& e) { return std::string() + "Server binary not found at " + e.path; }
  static std::string user([[maybe_unused]] const app_errors::ServerBinaryNotFound& e) { return std::string() + "Server application not found. Please rebuild the application."; }
  static void data([[maybe_unused]] const app_errors::ServerBinaryNotFound& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["path"] = e.path;
    j["data"] = std::move(data);
  }
};

// The reason goes into the message and the JSON, while the user gets only the general sentence.
template <>
struct Render<app_errors::ServerStartFailed> {
  static constexpr std::string_view kName = "ServerStartFailed";
  static std::string message([[maybe_unused]] const app_errors::ServerStartFailed& e) { return std::string() + "Server failed to start: " + e.reason; }
  // The conversion is written out because a string_view does not turn into a std::string by
  // itself.
  static std::string user([[maybe_unused]] const app_errors::ServerStartFailed& e) { return std::string(kGeneric); }
  static void data([[maybe_unused]] const app_errors::ServerStartFailed& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["reason"] = e.reason;
    j["data"] = std::move(data);
  }
};

// The user is told that a restart may help, but not the reason, which stays in the other two
// renderings.
template <>
struct Render<app_errors::HealthCheckFailed> {
  static constexpr std::string_view kName = "HealthCheckFailed";
  static std::string message([[maybe_unused]] const app_errors::HealthCheckFailed& e) { return std::string() + "Health check failed: " + e.reason; }
  static std::string user([[maybe_unused]] const app_errors::HealthCheckFailed& e) { return std::string() + "Server health check failed. The server may need to be restarted."; }
  static void data([[maybe_unused]] const app_errors::HealthCheckFailed& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["reason"] = e.reason;
    j["data"] = std::move(data);
  }
};

// The key here is "msg", where ServerStartFailed uses "reason". Whoever reads the JSON must choose
// the key by the "type" value.
template <>
struct Render<app_errors::ProcessSpawnFailed> {
  static constexpr std::string_view kName = "ProcessSpawnFailed";
  static std::string message([[maybe_unused]] const app_errors::ProcessSpawnFailed& e) { return std::string() + "Server process spawn failed: " + e.msg; }
  static std::string user([[maybe_unused]] const app_errors::ProcessSpawnFailed& e) { return std::string(kGeneric); }
  static void data([[maybe_unused]] const app_errors::ProcessSpawnFailed& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["msg"] = e.msg;
    j["data"] = std::move(data);
  }
};

// The message puts the unit after the number, so 30 gives "timeout after 30s". The JSON holds the
// bare number, and the key's name carries the unit.
template <>
struct Render<app_errors::ServerTimeout> {
  static constexpr std::string_view kName = "ServerTimeout";
  static std::string message([[maybe_unused]] const app_errors::ServerTimeout& e) { return std::string() + "Server is not responding (timeout after " + std::to_string(e.timeout_secs) + "s)"; }
  static std::string user([[maybe_unused]] const app_errors::ServerTimeout& e) { return std::string(kGeneric); }
  static void data([[maybe_unused]] const app_errors::ServerTimeout& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["timeout_secs"] = e.timeout_secs;
    j["data"] = std::move(data);
  }
};

// A supervised server that has not been launched answers the token command with this type. The
// user is asked to restart, without the reason.
template <>
struct Render<app_errors::AuthTokenNotAvailable> {
  static constexpr std::string_view kName = "AuthTokenNotAvailable";
  static std::string message([[maybe_unused]] const app_errors::AuthTokenNotAvailable& e) { return std::string() + "Auth token not available: " + e.reason; }
  static std::string user([[maybe_unused]] const app_errors::AuthTokenNotAvailable& e) { return std::string() + "Authentication failed. Please restart the application."; }
  static void data([[maybe_unused]] const app_errors::AuthTokenNotAvailable& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["reason"] = e.reason;
    j["data"] = std::move(data);
  }
};

// Both values are numbers: they become text for the message but stay numbers in the JSON, so a
// reader need not parse the sentence.
template <>
struct Render<app_errors::InsufficientTokenEntropy> {
  static constexpr std::string_view kName = "InsufficientTokenEntropy";
  static std::string message([[maybe_unused]] const app_errors::InsufficientTokenEntropy& e) { return std::string() + "Auth token entropy too low: expected " + std::to_string(e.expected) + ", got " + std::to_string(e.actual); }
  static std::string user([[maybe_unused]] const app_errors::InsufficientTokenEntropy& e) { return std::string(kGeneric); }
  static void data([[maybe_unused]] const app_errors::InsufficientTokenEntropy& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["expected"] = e.expected;
    data["actual"] = e.actual;
    j["data"] = std::move(data);
  }
};

// The prefix belongs to the message only. For the mode "Managed" the JSON's "msg" is "Invalid PG
// mode: Managed", and message() puts "Configuration error: " before it; the command tests rely on
// the bare form.
template <>
struct Render<app_errors::ConfigError> {
  static constexpr std::string_view kName = "ConfigError";
  static std::string message([[maybe_unused]] const app_errors::ConfigError& e) { return std::string() + "Configuration error: " + e.msg; }
  static std::string user([[maybe_unused]] const app_errors::ConfigError& e) { return std::string(kGeneric); }
  static void data([[maybe_unused]] const app_errors::ConfigError& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["msg"] = e.msg;
    j["data"] = std::move(data);
  }
};

// The cause is in "msg" and after the prefix of the message; the user gets the general sentence.
template <>
struct Render<app_errors::AppDataDirError> {
  static constexpr std::string_view kName = "AppDataDirError";
  static std::string message([[maybe_unused]] const app_errors::AppDataDirError& e) { return std::string() + "Failed to get app data directory: " + e.msg; }
  static std::string user([[maybe_unused]] const app_errors::AppDataDirError& e) { return std::string(kGeneric); }
  static void data([[maybe_unused]] const app_errors::AppDataDirError& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["msg"] = e.msg;
    j["data"] = std::move(data);
  }
};

// Deleting saved database credentials is rejected with this type when the secret store fails;
// loading them resolves to null instead.
template <>
struct Render<app_errors::KeychainError> {
  static constexpr std::string_view kName = "KeychainError";
  static std::string message([[maybe_unused]] const app_errors::KeychainError& e) { return std::string() + "System keyring error: " + e.msg; }
  static std::string user([[maybe_unused]] const app_errors::KeychainError& e) { return std::string(kGeneric); }
  static void data([[maybe_unused]] const app_errors::KeychainError& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["msg"] = e.msg;
    j["data"] = std::move(data);
  }
};

// `can_retry` is found only in the JSON. Code that decides whether to offer another attempt must
// read it there, since neither text mentions it.
template <>
struct Render<app_errors::EncryptionKeyUnavailable> {
  static constexpr std::string_view kName = "EncryptionKeyUnavailable";
  static std::string message([[maybe_unused]] const app_errors::EncryptionKeyUnavailable& e) { return std::string() + "Encryption key unavailable: " + e.reason + " (platform: " + e.platform + ")"; }
  static std::string user([[maybe_unused]] const app_errors::EncryptionKeyUnavailable& e) { return std::string(kGeneric); }
  static void data([[maybe_unused]] const app_errors::EncryptionKeyUnavailable& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["reason"] = e.reason;
    data["platform"] = e.platform;
    data["can_retry"] = e.can_retry;
    j["data"] = std::move(data);
  }
};

// The state names are quoted in the message but written plain in the JSON, so comparing them there
// needs no unquoting.
template <>
struct Render<app_errors::InvalidStateTransition> {
  static constexpr std::string_view kName = "InvalidStateTransition";
  static std::string message([[maybe_unused]] const app_errors::InvalidStateTransition& e) { return std::string() + "Invalid state transition from " + Quote(e.from) + " to " + Quote(e.to); }
  static std::string user([[maybe_unused]] const app_errors::InvalidStateTransition& e) { return std::string(kGeneric); }
  static void data([[maybe_unused]] const app_errors::InvalidStateTransition& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["from"] = e.from;
    data["to"] = e.to;
    j["data"] = std::move(data);
  }
};

// stop_server on an external server is rejected with this type, although the message speaks of a
// restart. Callers should therefore go by the type and the reason, not by the wording.
template <>
struct Render<app_errors::RestartNotAllowed> {
  static constexpr std::string_view kName = "RestartNotAllowed";
  static std::string message([[maybe_unused]] const app_errors::RestartNotAllowed& e) { return std::string() + "Cannot restart server: " + e.reason; }
  static std::string user([[maybe_unused]] const app_errors::RestartNotAllowed& e) { return std::string(kGeneric); }
  static void data([[maybe_unused]] const app_errors::RestartNotAllowed& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["reason"] = e.reason;
    j["data"] = std::move(data);
  }
};

// The number is the limit itself and may be zero: a limit of 0 gives "Max restart attempts (0)
// exceeded" and "max_attempts":0. The user's sentence leaves the number out.
template <>
struct Render<app_errors::MaxRestartsExceeded> {
  static constexpr std::string_view kName = "MaxRestartsExceeded";
  static std::string message([[maybe_unused]] const app_errors::MaxRestartsExceeded& e) { return std::string() + "Max restart attempts (" + std::to_string(e.max_attempts) + ") exceeded"; }
  static std::string user([[maybe_unused]] const app_errors::MaxRestartsExceeded& e) { return std::string() + "Server has failed multiple times. Please check the logs and restart the application."; }
  static void data([[maybe_unused]] const app_errors::MaxRestartsExceeded& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["max_attempts"] = e.max_attempts;
    j["data"] = std::move(data);
  }
};

// The one variant that nests a whole structure: its fields sit one level deeper, as
// data.detail.error_code and so on. The message takes only the detail's own message, so logs and
// guidance are reached through the JSON.
template <>
struct Render<app_errors::StartupFailed> {
  static constexpr std::string_view kName = "StartupFailed";
  static std::string message([[maybe_unused]] const app_errors::StartupFailed& e) { return std::string() + "Server startup failed: " + e.detail.message; }
  static std::string user([[maybe_unused]] const app_errors::StartupFailed& e) { return std::string(kGeneric); }
  static void data([[maybe_unused]] const app_errors::StartupFailed& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["detail"] = e.detail.to_json();
    j["data"] = std::move(data);
  }
};

// Both bounds go out as given: 8080 and 8090 read "in range 8080-8090", and the JSON keeps them as
// two separate numbers.
template <>
struct Render<app_errors::NoAvailablePorts> {
  static constexpr std::string_view kName = "NoAvailablePorts";
  static std::string message([[maybe_unused]] const app_errors::NoAvailablePorts& e) { return std::string() + "No available ports found in range " + std::to_string(e.start) + "-" + std::to_string(e.end); }
  static std::string user([[maybe_unused]] const app_errors::NoAvailablePorts& e) { return std::string(kGeneric); }
  static void data([[maybe_unused]] const app_errors::NoAvailablePorts& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["start"] = e.start;
    data["end"] = e.end;
    j["data"] = std::move(data);
  }
};

// The cause is kept under "msg" and does not reach the user's sentence.
template <>
struct Render<app_errors::NetworkError> {
  static constexpr std::string_view kName = "NetworkError";
  static std::string message([[maybe_unused]] const app_errors::NetworkError& e) { return std::string() + "Network request failed: " + e.msg; }
  static std::string user([[maybe_unused]] const app_errors::NetworkError& e) { return std::string(kGeneric); }
  static void data([[maybe_unused]] const app_errors::NetworkError& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["msg"] = e.msg;
    j["data"] = std::move(data);
  }
};

// The three fields are joined in a fixed order: "write", "/tmp/a" and "denied" give "File
// operation failed: write on /tmp/a: denied". The JSON keeps them apart, so a path holding a colon
// stays unambiguous there.
template <>
struct Render<app_errors::FileOperationError> {
  static constexpr std::string_view kName = "FileOperationError";
  static std::string message([[maybe_unused]] const app_errors::FileOperationError& e) { return std::string() + "File operation failed: " + e.operation + " on " + e.path + ": " + e.msg; }
  static std::string user([[maybe_unused]] const app_errors::FileOperationError& e) { return std::string(kGeneric); }
  static void data([[maybe_unused]] const app_errors::FileOperationError& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["operation"] = e.operation;
    data["path"] = e.path;
    data["msg"] = e.msg;
    j["data"] = std::move(data);
  }
};

// Like FileOperationError but without an "operation" key, as the message's wording already names
// the operation.
template <>
struct Render<app_errors::PermissionsError> {
  static constexpr std::string_view kName = "PermissionsError";
  static std::string message([[maybe_unused]] const app_errors::PermissionsError& e) { return std::string() + "Failed to set file permissions on " + e.path + ": " + e.msg; }
  static std::string user([[maybe_unused]] const app_errors::PermissionsError& e) { return std::string(kGeneric); }
  static void data([[maybe_unused]] const app_errors::PermissionsError& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["path"] = e.path;
    data["msg"] = e.msg;
    j["data"] = std::move(data);
  }
};

// Also the answer when a token pair is refused before storing, as with an empty refresh token, so
// it does not always mean that the secret store failed.
template <>
struct Render<app_errors::AuthTokenStoreFailed> {
  static constexpr std::string_view kName = "AuthTokenStoreFailed";
  static std::string message([[maybe_unused]] const app_errors::AuthTokenStoreFailed& e) { return std::string() + "Failed to save auth session: " + e.reason; }
  static std::string user([[maybe_unused]] const app_errors::AuthTokenStoreFailed& e) { return std::string() + "Failed to save your session. Please try signing in again."; }
  static void data([[maybe_unused]] const app_errors::AuthTokenStoreFailed& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["reason"] = e.reason;
    j["data"] = std::move(data);
  }
};

// The load_auth_tokens command does not reject with this when the secret store fails; it resolves
// to null there.
template <>
struct Render<app_errors::AuthTokenLoadFailed> {
  static constexpr std::string_view kName = "AuthTokenLoadFailed";
  static std::string message([[maybe_unused]] const app_errors::AuthTokenLoadFailed& e) { return std::string() + "Failed to restore auth session: " + e.reason; }
  static std::string user([[maybe_unused]] const app_errors::AuthTokenLoadFailed& e) { return std::string() + "Failed to restore your session. Please sign in again."; }
  static void data([[maybe_unused]] const app_errors::AuthTokenLoadFailed& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["reason"] = e.reason;
    j["data"] = std::move(data);
  }
};

// The user is asked to try again, and not to sign in as with the load and store failures.
template <>
struct Render<app_errors::AuthTokenDeleteFailed> {
  static constexpr std::string_view kName = "AuthTokenDeleteFailed";
  static std::string message([[maybe_unused]] const app_errors::AuthTokenDeleteFailed& e) { return std::string() + "Failed to clear auth session: " + e.reason; }
  static std::string user([[maybe_unused]] const app_errors::AuthTokenDeleteFailed& e) { return std::string() + "Failed to clear your session. Please try again."; }
  static void data([[maybe_unused]] const app_errors::AuthTokenDeleteFailed& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["reason"] = e.reason;
    j["data"] = std::move(data);
  }
};

// The reason is left out of the user's sentence and stays in the message and the JSON.
template <>
struct Render<app_errors::DeepLinkError> {
  static constexpr std::string_view kName = "DeepLinkError";
  static std::string message([[maybe_unused]] const app_errors::DeepLinkError& e) { return std::string() + "Sign-in redirect failed: " + e.reason; }
  static std::string user([[maybe_unused]] const app_errors::DeepLinkError& e) { return std::string() + "The sign-in redirect could not be processed. Please try again."; }
  static void data([[maybe_unused]] const app_errors::DeepLinkError& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["reason"] = e.reason;
    j["data"] = std::move(data);
  }
};

// Status and text are kept apart in the JSON. With 503 and "busy" the message ends in "(HTTP 503):
// busy". The text's key is "message", not the "msg" of the errors above.
template <>
struct Render<app_errors::PlovanApiError> {
  static constexpr std::string_view kName = "PlovanApiError";
  static std::string message([[maybe_unused]] const app_errors::PlovanApiError& e) { return std::string() + "PLOVAN API error (HTTP " + std::to_string(e.status) + "): " + e.message; }
  static std::string user([[maybe_unused]] const app_errors::PlovanApiError& e) { return std::string(kGeneric); }
  static void data([[maybe_unused]] const app_errors::PlovanApiError& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["status"] = e.status;
    data["message"] = e.message;
    j["data"] = std::move(data);
  }
};

// This type has no fields, so data() leaves `j` alone and the JSON is just
// {"type":"PlovanApiUnreachable"}. Readers must not count on "data" being there; it is missing,
// not null or empty.
template <>
struct Render<app_errors::PlovanApiUnreachable> {
  static constexpr std::string_view kName = "PlovanApiUnreachable";
  static std::string message([[maybe_unused]] const app_errors::PlovanApiUnreachable& e) { return std::string() + "PLOVAN API is unreachable"; }
  static std::string user([[maybe_unused]] const app_errors::PlovanApiUnreachable& e) { return std::string() + "Cannot reach the authentication server. Check your internet connection."; }
  static void data([[maybe_unused]] const app_errors::PlovanApiUnreachable& e, nlohmann::ordered_json& j) {
    (void)j;
  }
};

// The user is told only to try again; the cause is under "message" in the JSON.
template <>
struct Render<app_errors::AuthCodeExchangeFailed> {
  static constexpr std::string_view kName = "AuthCodeExchangeFailed";
  static std::string message([[maybe_unused]] const app_errors::AuthCodeExchangeFailed& e) { return std::string() + "Auth code exchange failed: " + e.message; }
  static std::string user([[maybe_unused]] const app_errors::AuthCodeExchangeFailed& e) { return std::string() + "Sign-in failed. Please try again."; }
  static void data([[maybe_unused]] const app_errors::AuthCodeExchangeFailed& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["message"] = e.message;
    j["data"] = std::move(data);
  }
};

// Carries its cause under "message". The user's sentence suggests another try, not a new sign-in.
template <>
struct Render<app_errors::ProfileFetchFailed> {
  static constexpr std::string_view kName = "ProfileFetchFailed";
  static std::string message([[maybe_unused]] const app_errors::ProfileFetchFailed& e) { return std::string() + "Profile fetch failed: " + e.message; }
  static std::string user([[maybe_unused]] const app_errors::ProfileFetchFailed& e) { return std::string() + "Failed to load your profile. Please try again."; }
  static void data([[maybe_unused]] const app_errors::ProfileFetchFailed& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["message"] = e.message;
    j["data"] = std::move(data);
  }
};

// Here the user is sent to sign in again instead of being told to retry the refresh.
template <>
struct Render<app_errors::TokenRefreshFailed> {
  static constexpr std::string_view kName = "TokenRefreshFailed";
  static std::string message([[maybe_unused]] const app_errors::TokenRefreshFailed& e) { return std::string() + "Token refresh failed: " + e.message; }
  static std::string user([[maybe_unused]] const app_errors::TokenRefreshFailed& e) { return std::string() + "Session refresh failed. Please sign in again."; }
  static void data([[maybe_unused]] const app_errors::TokenRefreshFailed& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["message"] = e.message;
    j["data"] = std::move(data);
  }
};

// The two texts differ in wording: the message says revoked, the user reads that the session has
// expired. There are no fields, so "data" is left out.
template <>
struct Render<app_errors::SessionRevoked> {
  static constexpr std::string_view kName = "SessionRevoked";
  static std::string message([[maybe_unused]] const app_errors::SessionRevoked& e) { return std::string() + "Session has been revoked"; }
  static std::string user([[maybe_unused]] const app_errors::SessionRevoked& e) { return std::string() + "Your session has expired. Please sign in again."; }
  static void data([[maybe_unused]] const app_errors::SessionRevoked& e, nlohmann::ordered_json& j) {
    (void)j;
  }
};

// Uses the keys "expected" and "actual" like InsufficientTokenEntropy, but with text instead of
// numbers. Unlike in InvalidStateTransition, the names are not quoted in the message.
template <>
struct Render<app_errors::InvalidAuthState> {
  static constexpr std::string_view kName = "InvalidAuthState";
  static std::string message([[maybe_unused]] const app_errors::InvalidAuthState& e) { return std::string() + "Invalid auth state: expected " + e.expected + ", got " + e.actual; }
  static std::string user([[maybe_unused]] const app_errors::InvalidAuthState& e) { return std::string(kGeneric); }
  static void data([[maybe_unused]] const app_errors::InvalidAuthState& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["expected"] = e.expected;
    data["actual"] = e.actual;
    j["data"] = std::move(data);
  }
};

// No path is recorded, in contrast to ServerBinaryNotFound, so neither the message nor the JSON
// can tell where the program was looked for.
template <>
struct Render<app_errors::RelayBinaryNotFound> {
  static constexpr std::string_view kName = "RelayBinaryNotFound";
  static std::string message([[maybe_unused]] const app_errors::RelayBinaryNotFound& e) { return std::string() + "Relay agent binary not found"; }
  static std::string user([[maybe_unused]] const app_errors::RelayBinaryNotFound& e) { return std::string() + "Relay agent not found. Please reinstall the application."; }
  static void data([[maybe_unused]] const app_errors::RelayBinaryNotFound& e, nlohmann::ordered_json& j) {
    (void)j;
  }
};

// Has a sentence of its own for the user, where ProcessSpawnFailed falls back to the general one.
template <>
struct Render<app_errors::RelaySpawnFailed> {
  static constexpr std::string_view kName = "RelaySpawnFailed";
  static std::string message([[maybe_unused]] const app_errors::RelaySpawnFailed& e) { return std::string() + "Relay agent failed to start: " + e.message; }
  static std::string user([[maybe_unused]] const app_errors::RelaySpawnFailed& e) { return std::string() + "Failed to start the relay agent. Please try again."; }
  static void data([[maybe_unused]] const app_errors::RelaySpawnFailed& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["message"] = e.message;
    j["data"] = std::move(data);
  }
};

// The length of the wait is not carried, unlike in ServerTimeout; the JSON has only the type.
template <>
struct Render<app_errors::RelayStartupTimeout> {
  static constexpr std::string_view kName = "RelayStartupTimeout";
  static std::string message([[maybe_unused]] const app_errors::RelayStartupTimeout& e) { return std::string() + "Relay agent startup timed out"; }
  static std::string user([[maybe_unused]] const app_errors::RelayStartupTimeout& e) { return std::string() + "Relay agent did not respond in time. Please try again."; }
  static void data([[maybe_unused]] const app_errors::RelayStartupTimeout& e, nlohmann::ordered_json& j) {
    (void)j;
  }
};

// Carries no cause, so all that can be learned from it is that the write failed.
template <>
struct Render<app_errors::RelayStdinWriteFailed> {
  static constexpr std::string_view kName = "RelayStdinWriteFailed";
  static std::string message([[maybe_unused]] const app_errors::RelayStdinWriteFailed& e) { return std::string() + "Failed to write to relay agent stdin"; }
  static std::string user([[maybe_unused]] const app_errors::RelayStdinWriteFailed& e) { return std::string(kGeneric); }
  static void data([[maybe_unused]] const app_errors::RelayStdinWriteFailed& e, nlohmann::ordered_json& j) {
    (void)j;
  }
};

// No fields, and the user gets the general sentence; only the type and the message tell it from
// RelayAlreadyRunning.
template <>
struct Render<app_errors::RelayNotRunning> {
  static constexpr std::string_view kName = "RelayNotRunning";
  static std::string message([[maybe_unused]] const app_errors::RelayNotRunning& e) { return std::string() + "Relay agent is not running"; }
  static std::string user([[maybe_unused]] const app_errors::RelayNotRunning& e) { return std::string(kGeneric); }
  static void data([[maybe_unused]] const app_errors::RelayNotRunning& e, nlohmann::ordered_json& j) {
    (void)j;
  }
};

// The counterpart of RelayNotRunning, rendered the same way apart from the name and the message.
template <>
struct Render<app_errors::RelayAlreadyRunning> {
  static constexpr std::string_view kName = "RelayAlreadyRunning";
  static std::string message([[maybe_unused]] const app_errors::RelayAlreadyRunning& e) { return std::string() + "Relay agent is already running"; }
  static std::string user([[maybe_unused]] const app_errors::RelayAlreadyRunning& e) { return std::string(kGeneric); }
  static void data([[maybe_unused]] const app_errors::RelayAlreadyRunning& e, nlohmann::ordered_json& j) {
    (void)j;
  }
};

// The JSON and the message carry the raw reason, while the user's sentence is looked up from it.
// Renaming a reason therefore changes what the user reads as well as what JSON readers match on.
template <>
struct Render<app_errors::RelayNotReady> {
  static constexpr std::string_view kName = "RelayNotReady";
  static std::string message([[maybe_unused]] const app_errors::RelayNotReady& e) { return std::string() + "Relay not ready: " + e.reason; }
  static std::string user([[maybe_unused]] const app_errors::RelayNotReady& e) { return relay_not_ready_sentence(e.reason); }
  static void data([[maybe_unused]] const app_errors::RelayNotReady& e, nlohmann::ordered_json& j) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["reason"] = e.reason;
    j["data"] = std::move(data);
  }
};

// Concerns the core server as a whole; a relay start refused for the same cause has its own form,
// RelayNotReady with the reason "server_not_ready". No "data" key is written.
template <>
struct Render<app_errors::ServerNotReady> {
  static constexpr std::string_view kName = "ServerNotReady";
  static std::string message([[maybe_unused]] const app_errors::ServerNotReady& e) { return std::string() + "Core server is not ready"; }
  static std::string user([[maybe_unused]] const app_errors::ServerNotReady& e) { return std::string() + "The server is not ready yet. Please wait."; }
  static void data([[maybe_unused]] const app_errors::ServerNotReady& e, nlohmann::ordered_json& j) {
    (void)j;
  }
};

// The one variant whose "data" is a plain string and not an object: the text "boom" gives
// {"type":"Internal","data":"boom"}. Reading a key under "data" without looking at the type first
// would fail here.
template <>
struct Render<app_errors::Internal> {
  static constexpr std::string_view kName = "Internal";
  static std::string message([[maybe_unused]] const app_errors::Internal& e) { return std::string() + "Internal error: " + e.text; }
  static std::string user([[maybe_unused]] const app_errors::Internal& e) { return std::string(kGeneric); }
  static void data([[maybe_unused]] const app_errors::Internal& e, nlohmann::ordered_json& j) {
    j["data"] = e.text;
  }
};

}  // namespace

// Writes the three required fields first and then the optional ones that are set. The result goes
// under "detail" in the JSON of StartupFailed.
nlohmann::ordered_json StartupFailureDetail::to_json() const {
  nlohmann::ordered_json j;
  j["error_code"] = error_code;
  j["message"] = message;
  j["category"] = category;
  // An unset field is left out and not written as null, so readers must test for the key. The test
  // is for presence, so a value that is set but empty is still written.
  if (health_response) j["health_response"] = *health_response;
  if (recent_logs) j["recent_logs"] = *recent_logs;
  if (logs_path) j["logs_path"] = *logs_path;
  if (guidance) j["guidance"] = *guidance;
  return j;
}

// In the visitor `e` is a const reference, so std::decay_t is needed to get back the plain type
// that Render is specialized on. The returned view points at a constant literal and stays valid
// after the error is gone.
std::string_view AppError::type_name() const {
  return std::visit([](const auto& e) { return Render<std::decay_t<decltype(e)>>::kName; }, value_);
}

// The detailed text, which may hold paths and raw causes. It is not part of to_json(), so a
// receiver of the JSON gets the fields but not this sentence.
std::string AppError::message() const {
  return std::visit([](const auto& e) { return Render<std::decay_t<decltype(e)>>::message(e); }, value_);
}

// The text meant for display. Many types answer with the same general sentence, so it cannot be
// used to tell errors apart; type_name() can.
std::string AppError::user_message() const {
  return std::visit([](const auto& e) { return Render<std::decay_t<decltype(e)>>::user(e); }, value_);
}

nlohmann::ordered_json AppError::to_json() const {
  nlohmann::ordered_json j;
  // Written before the visit, so that "type" comes first in the output, ahead of any "data".
  j["type"] = std::string(type_name());
  // `j` is captured by reference and extended in place; a type without fields adds nothing, and
  // the object then keeps its single key.
  std::visit([&](const auto& e) { Render<std::decay_t<decltype(e)>>::data(e, j); }, value_);
  return j;
}

}  // namespace ostrel::desktop::error
