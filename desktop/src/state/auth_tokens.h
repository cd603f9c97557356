#pragma once

// The account service's token pair in the system keyring (items
// "auth-access-token" and "auth-refresh-token" of "io.ostrel.desktop"). The
// pair is written and removed together; a half pair found on load is
// removed and reported as none. No token appears in a log line or error.
//
// Thread contract: safe from any thread; keyring work runs on the runtime's
// blocking pool. `store` and `runtime` must outlive every task.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/src/error/app_error.h"
#include "desktop/src/state/secret_store.h"
#include "desktop/src/utils/runtime.h"

namespace ostrel::desktop::state {

inline constexpr std::string_view kAccessTokenAccount = "auth-access-token";
inline constexpr std::string_view kRefreshTokenAccount = "auth-refresh-token";

struct AuthTokenPair {
  std::string access_token;
  std::string refresh_token;
  // {"access_token", "refresh_token"}.
  nlohmann::ordered_json to_json() const;
};

// 1 to 4096 bytes, no byte below 0x20 and no 0x7F; else AuthTokenStoreFailed
// "<name> cannot be empty" / "exceeds maximum length" / "contains invalid
// characters".
[[nodiscard]] error::AppResult<void> validate_token(std::string_view token, std::string_view name);

// Writes both tokens; when the refresh token cannot be written the access
// token is removed again. AuthTokenStoreFailed on failure. Blocks on the
// keyring: call it from a blocking thread.
[[nodiscard]] error::AppResult<void> store_auth_tokens_now(SecretStore& store, const std::string& access_token,
                                                           const std::string& refresh_token);
// Removes both items (missing ones count as removed); the first failure is
// returned as AuthTokenDeleteFailed. Blocks like store_auth_tokens_now.
[[nodiscard]] error::AppResult<void> delete_auth_tokens_now(SecretStore& store);

// store_auth_tokens_now on the runtime's blocking pool.
utils::Task<error::AppResult<void>> store_auth_tokens(SecretStore& store, utils::Runtime& runtime,
                                                      std::string access_token, std::string refresh_token);
// The stored pair, or nullopt when none (or half of one) is stored.
// AuthTokenLoadFailed when the keyring cannot be read.
utils::Task<error::AppResult<std::optional<AuthTokenPair>>> load_auth_tokens(SecretStore& store,
                                                                             utils::Runtime& runtime);
// delete_auth_tokens_now on the runtime's blocking pool.
utils::Task<error::AppResult<void>> delete_auth_tokens(SecretStore& store, utils::Runtime& runtime);
// Removes the item of one account.
utils::Task<error::AppResult<void>> delete_single_token(SecretStore& store, utils::Runtime& runtime,
                                                        std::string account);

}  // namespace ostrel::desktop::state
