/*
 * Pins the exact text of the three renderings of AppError: the JSON handed to the web UI, the
 * developer message and the sentence for people. One table test builds an error from each payload
 * type, and a count check against the variant ties the table to the type list before a loop
 * compares the renderings. A second test covers RelayNotReady, whose user sentence depends on the
 * reason string it carries. The tests share no mutable state, so they can run in either order.
 */
#include "desktop/src/error/app_error.h"

#include <gtest/gtest.h>

namespace ostrel::desktop::error {
namespace {

namespace ae = app_errors;

// The fallback sentence, shared by the rows whose error has no user sentence of its own. It holds
// nothing from the payload, so ServerTimeout{30} shows its 30 seconds only in the JSON and the
// developer message. Rewording the fallback means changing this one constant; the other user
// sentences are spelled out in their rows.
constexpr const char* kGeneric = "An unexpected error occurred. Please check the logs for more details.";

// One table row: an error and its three expected renderings. AppError has no default constructor,
// so a row must start with a payload, which the non-explicit template constructor turns into an
// AppError.
struct Case {
  AppError error;
  // Compared as text, so key order, the absence of spaces and the escaping all count, not just the
  // JSON value.
  std::string json;     // the command channel's form
  std::string message;  // developer message
  std::string user;     // user sentence
};

TEST(AppErrorTest, RendersEveryVariant) {
  // Sets two of the four optional members and leaves health_response and logs_path empty. The
  // StartupFailed row therefore expects recent_logs and guidance in its JSON, and no key at all,
  // not even null, for the other two.
  StartupFailureDetail detail{"E_HEALTH", "health check timed out", "health_timeout", std::nullopt,
                              std::vector<std::string>{"line 1"}, std::nullopt, "Check the logs"};
  // Rows follow the order of the variant's alternatives, which makes a gap easy to spot. Unit
  // variants expect no "data" key, and Internal expects a bare string there instead of an object.
  // The ServerStartFailed row leaves `stopped` at false and expects only the reason in its JSON.
  // The InvalidStateTransition row puts a quote inside a state name: Re"ady must come out as
  // "Re\"ady" in the developer message as well as in the JSON.
  const Case cases[] = {
      {ae::PortNotAvailable{"dev"}, R"({"type":"PortNotAvailable","data":{"mode":"dev"}})",
       "Server port not available in dev mode",
       "Server connection is not available in dev mode. Please check that the required servers are running."},
      {ae::ServerBinaryNotFound{"/x"}, R"({"type":"ServerBinaryNotFound","data":{"path":"/x"}})",
       "Server binary not found at /x", "Server application not found. Please rebuild the application."},
      {ae::ServerStartFailed{"r"}, R"({"type":"ServerStartFailed","data":{"reason":"r"}})",
       "Server failed to start: r", kGeneric},
      {ae::HealthCheckFailed{"r"}, R"({"type":"HealthCheckFailed","data":{"reason":"r"}})", "Health check failed: r",
       "Server health check failed. The server may need to be restarted."},
      {ae::ProcessSpawnFailed{"m"}, R"({"type":"ProcessSpawnFailed","data":{"msg":"m"}})",
       "Server process spawn failed: m", kGeneric},
      {ae::ServerTimeout{30}, R"({"type":"ServerTimeout","data":{"timeout_secs":30}})",
       "Server is not responding (timeout after 30s)", kGeneric},
      {ae::AuthTokenNotAvailable{"r"}, R"({"type":"AuthTokenNotAvailable","data":{"reason":"r"}})",
       "Auth token not available: r", "Authentication failed. Please restart the application."},
      {ae::InsufficientTokenEntropy{32, 20},
       R"({"type":"InsufficientTokenEntropy","data":{"expected":32,"actual":20}})",
       "Auth token entropy too low: expected 32, got 20", kGeneric},
      {ae::ConfigError{"m"}, R"({"type":"ConfigError","data":{"msg":"m"}})", "Configuration error: m", kGeneric},
      {ae::AppDataDirError{"m"}, R"({"type":"AppDataDirError","data":{"msg":"m"}})",
       "Failed to get app data directory: m", kGeneric},
      {ae::KeychainError{"m"}, R"({"type":"KeychainError","data":{"msg":"m"}})", "System keyring error: m", kGeneric},
      {ae::EncryptionKeyUnavailable{"r", "linux", true},
       R"({"type":"EncryptionKeyUnavailable","data":{"reason":"r","platform":"linux","can_retry":true}})",
       "Encryption key unavailable: r (platform: linux)", kGeneric},
      {ae::InvalidStateTransition{"Ready", "Re\"ady"},
       R"({"type":"InvalidStateTransition","data":{"from":"Ready","to":"Re\"ady"}})",
       R"(Invalid state transition from "Ready" to "Re\"ady")", kGeneric},
      {ae::RestartNotAllowed{"r"}, R"({"type":"RestartNotAllowed","data":{"reason":"r"}})",
       "Cannot restart server: r", kGeneric},
      {ae::MaxRestartsExceeded{3}, R"({"type":"MaxRestartsExceeded","data":{"max_attempts":3}})",
       "Max restart attempts (3) exceeded",
       "Server has failed multiple times. Please check the logs and restart the application."},
      {ae::StartupFailed{detail},
       R"({"type":"StartupFailed","data":{"detail":{"error_code":"E_HEALTH","message":"health check timed out","category":"health_timeout","recent_logs":["line 1"],"guidance":"Check the logs"}}})",
       "Server startup failed: health check timed out", kGeneric},
      {ae::NoAvailablePorts{19200, 19300}, R"({"type":"NoAvailablePorts","data":{"start":19200,"end":19300}})",
       "No available ports found in range 19200-19300", kGeneric},
      {ae::NetworkError{"m"}, R"({"type":"NetworkError","data":{"msg":"m"}})", "Network request failed: m",
       kGeneric},
      {ae::FileOperationError{"read", "/p", "m"},
       R"({"type":"FileOperationError","data":{"operation":"read","path":"/p","msg":"m"}})",
       "File operation failed: read on /p: m", kGeneric},
      {ae::PermissionsError{"/p", "m"}, R"({"type":"PermissionsError","data":{"path":"/p","msg":"m"}})",
       "Failed to set file permissions on /p: m", kGeneric},
      {ae::AuthTokenStoreFailed{"r"}, R"({"type":"AuthTokenStoreFailed","data":{"reason":"r"}})",
       "Failed to save auth session: r", "Failed to save your session. Please try signing in again."},
      {ae::AuthTokenLoadFailed{"r"}, R"({"type":"AuthTokenLoadFailed","data":{"reason":"r"}})",
       "Failed to restore auth session: r", "Failed to restore your session. Please sign in again."},
      {ae::AuthTokenDeleteFailed{"r"}, R"({"type":"AuthTokenDeleteFailed","data":{"reason":"r"}})",
       "Failed to clear auth session: r", "Failed to clear your session. Please try again."},
      {ae::DeepLinkError{"r"}, R"({"type":"DeepLinkError","data":{"reason":"r"}})", "Sign-in redirect failed: r",
       "The sign-in redirect could not be processed. Please try again."},
      {ae::PlovanApiError{503, "down"}, R"({"type":"PlovanApiError","data":{"status":503,"message":"down"}})",
       "PLOVAN API error (HTTP 503): down", kGeneric},
      {ae::PlovanApiUnreachable{}, R"({"type":"PlovanApiUnreachable"})", "PLOVAN API is unreachable",
       "Cannot reach the authentication server. Check your internet connection."},
      {ae::AuthCodeExchangeFailed{"m"}, R"({"type":"AuthCodeExchangeFailed","data":{"message":"m"}})",
       "Auth code exchange failed: m", "Sign-in failed. Please try again."},
      {ae::ProfileFetchFailed{"m"}, R"({"type":"ProfileFetchFailed","data":{"message":"m"}})",
       "Profile fetch failed: m", "Failed to load your profile. Please try again."},
      {ae::TokenRefreshFailed{"m"}, R"({"type":"TokenRefreshFailed","data":{"message":"m"}})",
       "Token refresh failed: m", "Session refresh failed. Please sign in again."},
      {ae::SessionRevoked{}, R"({"type":"SessionRevoked"})", "Session has been revoked",
       "Your session has expired. Please sign in again."},
      {ae::InvalidAuthState{"a", "b"}, R"({"type":"InvalidAuthState","data":{"expected":"a","actual":"b"}})",
       "Invalid auth state: expected a, got b", kGeneric},
      {ae::RelayBinaryNotFound{}, R"({"type":"RelayBinaryNotFound"})", "Relay agent binary not found",
       "Relay agent not found. Please reinstall the application."},
      {ae::RelaySpawnFailed{"m"}, R"({"type":"RelaySpawnFailed","data":{"message":"m"}})",
       "Relay agent failed to start: m", "Failed to start the relay agent. Please try again."},
      {ae::RelayStartupTimeout{}, R"({"type":"RelayStartupTimeout"})", "Relay agent startup timed out",
       "Relay agent did not respond in time. Please try again."},
      {ae::RelayStdinWriteFailed{}, R"({"type":"RelayStdinWriteFailed"})", "Failed to write to relay agent stdin",
       kGeneric},
      {ae::RelayNotRunning{}, R"({"type":"RelayNotRunning"})", "Relay agent is not running", kGeneric},
      {ae::RelayAlreadyRunning{}, R"({"type":"RelayAlreadyRunning"})", "Relay agent is already running", kGeneric},
      {ae::RelayNotReady{"port_unknown"}, R"({"type":"RelayNotReady","data":{"reason":"port_unknown"}})",
       "Relay not ready: port_unknown", "Cannot start relay: server port not available yet."},
      {ae::ServerNotReady{}, R"({"type":"ServerNotReady"})", "Core server is not ready",
       "The server is not ready yet. Please wait."},
      {ae::Internal{"boom"}, R"({"type":"Internal","data":"boom"})", "Internal error: boom", kGeneric},
  };
  // Both sides are 40 now. A new alternative without a row makes them differ, and ASSERT ends the
  // test before the loop. Only the counts are compared, so keep exactly one row per alternative.
  ASSERT_EQ(std::size(cases), std::variant_size_v<AppError::Variant>);
  for (const Case& c : cases) {
    // All rows fail at the same source lines, so the variant name in the trace is what identifies
    // the row.
    SCOPED_TRACE(std::string(c.error.type_name()));
    // dump() without arguments writes compact JSON, and ordered_json keeps insertion order.
    // Emitting "data" before "type", or "actual" before "expected", would fail here although the
    // JSON means the same.
    EXPECT_EQ(c.error.to_json().dump(), c.json);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.user_message(), c.user);
  }
}

// The table above holds only the port_unknown reason; this test adds the other recognised reasons
// and one that has no sentence of its own.
TEST(AppErrorTest, RelayNotReadySentenceFollowsTheReason) {
  struct Reason {
    std::string reason, user;
  };
  // The last row is the fallback: for "quota" the user sentence equals the developer message,
  // "Relay not ready: quota", so the raw reason reaches the user instead of the generic sentence.
  const Reason reasons[] = {
      {"port_unknown", "Cannot start relay: server port not available yet."},
      {"server_not_ready", "Cannot start relay: server is not ready yet."},
      {"not_authenticated",
       "Cannot start relay: user profile not loaded. Check your internet connection and try again."},
      {"quota", "Relay not ready: quota"},
  };
  for (const Reason& r : reasons) {
    SCOPED_TRACE(r.reason);
    const AppError e = ae::RelayNotReady{r.reason};
    EXPECT_EQ(e.user_message(), r.user);
    // The developer message is the same prefix plus the raw reason in every row, even where the
    // user sentence is specific.
    EXPECT_EQ(e.message(), "Relay not ready: " + r.reason);
  }
}

}  // namespace
}  // namespace ostrel::desktop::error
