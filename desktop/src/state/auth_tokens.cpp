/*
 * Stores, loads and deletes an access and refresh token as two keyring items that only make sense
 * together. The *_now functions do the blocking work, and the coroutines run such work on the
 * runtime's pool and add an error for a job that did not complete. Validation comes before any
 * write. Because the store takes one item at a time, a half pair can arise; storing undoes its
 * first write when the second fails, and loading clears what is left over.
 */
#include "desktop/src/state/auth_tokens.h"

#include "desktop/src/state/encryption_key.h"
#include "desktop/src/utils/logging.h"

namespace ostrel::desktop::state {
namespace {

namespace ae = error::app_errors;

log::Logger log_() { return utils::logging::logger("ostrel_io_desktop_lib::state::auth_tokens"); }

}  // namespace

// The result holds both tokens in clear text, so it must stay out of logs and error messages.
nlohmann::ordered_json AuthTokenPair::to_json() const {
  nlohmann::ordered_json j;
  j["access_token"] = access_token;
  j["refresh_token"] = refresh_token;
  return j;
}

error::AppResult<void> validate_token(std::string_view token, std::string_view name) {
  if (token.empty()) return error::app_fail(ae::AuthTokenStoreFailed{std::string(name) + " cannot be empty"});
  // The size is tested before the scan, so an oversized token is refused for its length whatever
  // bytes it holds.
  if (token.size() > 4096) {
    return error::app_fail(ae::AuthTokenStoreFailed{std::string(name) + " exceeds maximum length"});
  }
  for (const char c : token) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would be negative and
    // fail the test below 0x20.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      return error::app_fail(ae::AuthTokenStoreFailed{std::string(name) + " contains invalid characters"});
    }
  }
  return {};
}

error::AppResult<void> store_auth_tokens_now(SecretStore& store, const std::string& access_token,
                                             const std::string& refresh_token) {
  // Both tokens are checked before the first write, so a bad refresh token leaves the stored items
  // untouched.
  if (auto ok = validate_token(access_token, "access token"); !ok) return ok;
  if (auto ok = validate_token(refresh_token, "refresh token"); !ok) return ok;
  auto write = [&store](std::string_view account, const std::string& value,
                        std::string_view what) -> error::AppResult<void> {
    if (Status saved = store.set(kKeyringService, account, value); !saved) {
      return error::app_fail(ae::AuthTokenStoreFailed{"Failed to store " + std::string(what) + ": " +
                                                      saved.error().message()});
    }
    return {};
  };
  if (auto first = write(kAccessTokenAccount, access_token, "access token"); !first) return first;
  // The rollback removes the new access token but cannot bring back one it replaced. If an older
  // pair was stored, its refresh token may now stand alone, and the next load_auth_tokens treats
  // that as a half pair. The caller gets the write error, not the outcome of the rollback.
  if (auto second = write(kRefreshTokenAccount, refresh_token, "refresh token"); !second) {
    log_().Warn("Rolling back access token after refresh token store failure");
    (void)store.remove(kKeyringService, kAccessTokenAccount);  // best effort
    return second;
  }
  return {};
}

error::AppResult<void> delete_auth_tokens_now(SecretStore& store) {
  error::AppResult<void> result;
  for (std::string_view account : {kAccessTokenAccount, kRefreshTokenAccount}) {
    // The loop goes on after a failure so that the other token is still removed; testing `result`
    // keeps the first error from being overwritten.
    if (Status removed = store.remove(kKeyringService, account); !removed && result) {
      result = error::app_fail(ae::AuthTokenDeleteFailed{"Failed to delete token '" + std::string(account) +
                                                         "': " + removed.error().message()});
    }
  }
  return result;
}

utils::Task<error::AppResult<void>> store_auth_tokens(SecretStore& store, utils::Runtime& runtime,
                                                      std::string access_token, std::string refresh_token) {
  // The lambda captures by reference, which holds across the suspension because the tokens are
  // by-value parameters and live in the coroutine frame.
  auto joined = co_await runtime.run_blocking([&] { return store_auth_tokens_now(store, access_token, refresh_token); });
  if (!joined) co_return error::app_fail(ae::AuthTokenStoreFailed{"Task join error: " + joined.error().message()});
  co_return *joined;
}

utils::Task<error::AppResult<std::optional<AuthTokenPair>>> load_auth_tokens(SecretStore& store,
                                                                             utils::Runtime& runtime) {
  using Loaded = error::AppResult<std::pair<std::optional<std::string>, std::optional<std::string>>>;
  // Both reads share one blocking job. A missing item arrives as an empty optional rather than an
  // error, so the decision about half pairs can wait until both are known.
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
  // The result has two layers: the outer one fails when the job did not complete, the inner one
  // when a keyring read failed.
  if (!joined) co_return error::app_fail(ae::AuthTokenLoadFailed{"Task join error: " + joined.error().message()});
  if (!*joined) co_return error::app_fail(joined->error());
  auto [access, refresh] = std::move(**joined);
  if (access && refresh) co_return std::optional<AuthTokenPair>(AuthTokenPair{*access, *refresh});
  if (!access && !refresh) co_return std::optional<AuthTokenPair>();
  // One token without the other is no usable session. The outcome of the cleanup is ignored
  // because the answer is "none" either way; if the removal fails, a later load finds the half
  // pair and tries again.
  log_().Warn("Inconsistent auth token state in the system keyring, cleaning up");
  (void)co_await delete_auth_tokens(store, runtime);  // the half pair goes either way
  co_return std::optional<AuthTokenPair>();
}

utils::Task<error::AppResult<void>> delete_single_token(SecretStore& store, utils::Runtime& runtime,
                                                        std::string account) {
  // `account` is a by-value parameter for the same reason as the tokens in store_auth_tokens.
  // Removing just one of the pair's accounts leaves a half pair, which the next load_auth_tokens
  // clears.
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
  auto joined = co_await runtime.run_blocking([&store] { return delete_auth_tokens_now(store); });
  if (!joined) co_return error::app_fail(ae::AuthTokenDeleteFailed{"Task join error: " + joined.error().message()});
  co_return *joined;
}

}  // namespace ostrel::desktop::state
