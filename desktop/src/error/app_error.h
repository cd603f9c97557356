#pragma once

// AppError is the desktop's one error type: 40 variants, each with three
// fixed renderings. `to_json` is the value a failed command hands to the web
// UI ({"type": variant name, "data": payload}; unit variants carry "type"
// only, `Internal` a string under "data"); `message` is the developer text
// used in logs and in other components' messages; `user_message` the
// sentence shown to people. Values are immutable and safe to share between
// threads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::desktop::error {

// The record of a classified server start-up failure, carried by
// `StartupFailed` and emitted as "server:startup-failure".
struct StartupFailureDetail {
  std::string error_code;
  std::string message;
  std::string category;  // snake case, e.g. "health_timeout"
  std::optional<nlohmann::ordered_json> health_response;
  std::optional<std::vector<std::string>> recent_logs;
  std::optional<std::string> logs_path;
  std::optional<std::string> guidance;

  // The object form: the three texts, then the optional members present.
  nlohmann::ordered_json to_json() const;
};

// The payloads, one struct per variant, in declaration order.
namespace app_errors {
struct PortNotAvailable { std::string mode; };
struct ServerBinaryNotFound { std::string path; };
// `stopped`: a stop (or the quit) ended the start; no failure of the server,
// and not shown as one.
struct ServerStartFailed { std::string reason; bool stopped = false; };
struct HealthCheckFailed { std::string reason; };
struct ProcessSpawnFailed { std::string msg; };
struct ServerTimeout { uint64_t timeout_secs{}; };
struct AuthTokenNotAvailable { std::string reason; };
struct InsufficientTokenEntropy { uint64_t expected{}; uint64_t actual{}; };
struct ConfigError { std::string msg; };
struct AppDataDirError { std::string msg; };
struct KeychainError { std::string msg; };
struct EncryptionKeyUnavailable { std::string reason; std::string platform; bool can_retry{}; };
struct InvalidStateTransition { std::string from; std::string to; };
struct RestartNotAllowed { std::string reason; };
struct MaxRestartsExceeded { uint32_t max_attempts{}; };
struct StartupFailed { StartupFailureDetail detail; };
struct NoAvailablePorts { uint16_t start{}; uint16_t end{}; };
struct NetworkError { std::string msg; };
struct FileOperationError { std::string operation; std::string path; std::string msg; };
struct PermissionsError { std::string path; std::string msg; };
struct AuthTokenStoreFailed { std::string reason; };
struct AuthTokenLoadFailed { std::string reason; };
struct AuthTokenDeleteFailed { std::string reason; };
struct DeepLinkError { std::string reason; };
struct PlovanApiError { uint16_t status{}; std::string message; };
struct PlovanApiUnreachable {};
struct AuthCodeExchangeFailed { std::string message; };
struct ProfileFetchFailed { std::string message; };
struct TokenRefreshFailed { std::string message; };
struct SessionRevoked {};
struct InvalidAuthState { std::string expected; std::string actual; };
struct RelayBinaryNotFound {};
struct RelaySpawnFailed { std::string message; };
struct RelayStartupTimeout {};
struct RelayStdinWriteFailed {};
struct RelayNotRunning {};
struct RelayAlreadyRunning {};
struct RelayNotReady { std::string reason; };
struct ServerNotReady {};
struct Internal { std::string text; };
}  // namespace app_errors

class AppError {
 public:
  using Variant = std::variant<app_errors::PortNotAvailable, app_errors::ServerBinaryNotFound, app_errors::ServerStartFailed, app_errors::HealthCheckFailed, app_errors::ProcessSpawnFailed, app_errors::ServerTimeout, app_errors::AuthTokenNotAvailable, app_errors::InsufficientTokenEntropy, app_errors::ConfigError, app_errors::AppDataDirError, app_errors::KeychainError, app_errors::EncryptionKeyUnavailable, app_errors::InvalidStateTransition, app_errors::RestartNotAllowed, app_errors::MaxRestartsExceeded, app_errors::StartupFailed, app_errors::NoAvailablePorts, app_errors::NetworkError, app_errors::FileOperationError, app_errors::PermissionsError, app_errors::AuthTokenStoreFailed, app_errors::AuthTokenLoadFailed, app_errors::AuthTokenDeleteFailed, app_errors::DeepLinkError, app_errors::PlovanApiError, app_errors::PlovanApiUnreachable, app_errors::AuthCodeExchangeFailed, app_errors::ProfileFetchFailed, app_errors::TokenRefreshFailed, app_errors::SessionRevoked, app_errors::InvalidAuthState, app_errors::RelayBinaryNotFound, app_errors::RelaySpawnFailed, app_errors::RelayStartupTimeout, app_errors::RelayStdinWriteFailed, app_errors::RelayNotRunning, app_errors::RelayAlreadyRunning, app_errors::RelayNotReady, app_errors::ServerNotReady, app_errors::Internal>;

  template <typename T>
    requires std::is_constructible_v<Variant, T>
  AppError(T value) : value_(std::move(value)) {}  // NOLINT: each payload is an AppError

  // The variant name, e.g. "ServerTimeout".
  std::string_view type_name() const;
  // The developer message, e.g. "Server is not responding (timeout after 30s)".
  std::string message() const;
  // The sentence for people.
  std::string user_message() const;
  // The command channel's JSON form.
  nlohmann::ordered_json to_json() const;

  const Variant& value() const { return value_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

 private:
  Variant value_;
};

template <typename T>
using AppResult = std::expected<T, AppError>;

inline std::unexpected<AppError> app_fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }

}  // namespace ostrel::desktop::error
