#include "desktop/src/state/auth_tokens.h"

#include "desktop/src/state/encryption_key.h"
#include "desktop/src/utils/logging.h"

namespace ostrel::desktop::state {
namespace {

namespace ae = error::app_errors;

log::Logger log_() { return utils::logging::logger("ostrel_io_desktop_lib::state::auth_tokens"); }

}  // namespace

nlohmann::ordered_json AuthTokenPair::to_json() const {
  nlohmann::ordered_json j;
  j["access_token"] = access_token;
  j["refresh_token"] = refresh_token;
  return j;
}

error::AppResult<void> validate_token(std::string_view token, std::string_view name) {
  if (token.empty()) return error::app_fail(ae::AuthTokenStoreFailed{std::string(name) + " cannot be empty"});
  if (token.size() > 4096) {
    return error::app_fail(ae::AuthTokenStoreFailed{std::string(name) + " exceeds maximum length"});
  }
  for (const char c : token) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      return error::app_fail(ae::AuthTokenStoreFailed{std::string(name) + " contains invalid characters"});
    }
  }
  return {};
}

utils::Task<error::AppResult<void>> store_auth_tokens(SecretStore& store, utils::Runtime& runtime,
                                                      std::string access_token, std::string refresh_token) {
  if (auto ok = validate_token(access_token, "access token"); !ok) co_return ok;
  if (auto ok = validate_token(refresh_token, "refresh token"); !ok) co_return ok;

  auto write = [&store](std::string_view account, const std::string& value,
                        std::string_view what) -> error::AppResult<void> {
    if (Status saved = store.set(kKeyringService, account, value); !saved) {
      return error::app_fail(ae::AuthTokenStoreFailed{"Failed to store " + std::string(what) + ": " +
                                                      saved.error().message()});
    }
    return {};
  };
  auto first = co_await runtime.run_blocking([&] { return write(kAccessTokenAccount, access_token, "access token"); });
  if (!first) co_return error::app_fail(ae::AuthTokenStoreFailed{"Task join error: " + first.error().message()});
  if (!*first) co_return *first;
  auto second =
      co_await runtime.run_blocking([&] { return write(kRefreshTokenAccount, refresh_token, "refresh token"); });
  if (!second) co_return error::app_fail(ae::AuthTokenStoreFailed{"Task join error: " + second.error().message()});
  if (!*second) {
    log_().Warn("Rolling back access token after refresh token store failure");
    (void)co_await delete_single_token(store, runtime, std::string(kAccessTokenAccount));  // best effort
    co_return *second;
  }
  co_return error::AppResult<void>{};
}

utils::Task<error::AppResult<std::optional<AuthTokenPair>>> load_auth_tokens(SecretStore& store,
                                                                             utils::Runtime& runtime) {
  using Loaded = error::AppResult<std::pair<std::optional<std::string>, std::optional<std::string>>>;
  auto joined = co_await runtime.run_blocking([&store]() -> Loaded {
    auto access = store.get(kKeyringService, kAccessTokenAccount);
    if (!access) {
      return error::app_fail(ae::AuthTokenLoadFailed{"Failed to read access token: " + access.error().message()});
    }
    auto refresh = store.get(kKeyringService, kRefreshTokenAccount);
    if (!refresh) {
      return error::app_fail(ae::AuthTokenLoadFailed{"Failed to read refresh token: " + refresh.error().message()});
    }
    return std::pair{std::move(*access), std::move(*refresh)};
  });
  if (!joined) co_return error::app_fail(ae::AuthTokenLoadFailed{"Task join error: " + joined.error().message()});
  if (!*joined) co_return error::app_fail(joined->error());
  auto [access, refresh] = std::move(**joined);
  if (access && refresh) co_return std::optional<AuthTokenPair>(AuthTokenPair{*access, *refresh});
  if (!access && !refresh) co_return std::optional<AuthTokenPair>();
  log_().Warn("Inconsistent auth token state in the system keyring, cleaning up");
  (void)co_await delete_auth_tokens(store, runtime);  // the half pair goes either way
  co_return std::optional<AuthTokenPair>();
}

utils::Task<error::AppResult<void>> delete_single_token(SecretStore& store, utils::Runtime& runtime,
                                                        std::string account) {
  auto joined = co_await runtime.run_blocking([&store, &account]() -> error::AppResult<void> {
    if (Status removed = store.remove(kKeyringService, account); !removed) {
      return error::app_fail(
          ae::AuthTokenDeleteFailed{"Failed to delete token '" + account + "': " + removed.error().message()});
    }
    return {};
  });
  if (!joined) co_return error::app_fail(ae::AuthTokenDeleteFailed{"Task join error: " + joined.error().message()});
  co_return *joined;
}

utils::Task<error::AppResult<void>> delete_auth_tokens(SecretStore& store, utils::Runtime& runtime) {
  auto first = co_await delete_single_token(store, runtime, std::string(kAccessTokenAccount));
  auto second = co_await delete_single_token(store, runtime, std::string(kRefreshTokenAccount));
  if (!first) co_return first;
  co_return second;
}

}  // namespace ostrel::desktop::state
