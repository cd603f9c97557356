#pragma once

// The connection details of an external database that the user chose to
// remember, kept as compact JSON in the system keyring item "db-connection"
// of "io.ostrel.desktop". Values are stored as given; nothing is checked.
//
// Thread contract: safe from any thread; keyring work runs on the runtime's
// blocking pool. `store` and `runtime` must outlive every task.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/error/app_error.h"
#include "desktop/src/state/secret_store.h"
#include "desktop/src/utils/runtime.h"
#include "lib/runtime/error.h"

namespace ostrel::desktop::state {

inline constexpr std::string_view kDbCredentialsAccount = "db-connection";

struct DbCredentials {
  std::string host;
  uint16_t port = 0;
  std::string database;
  std::string user;
  std::string password;
  std::string sslmode;

  bool operator==(const DbCredentials&) const = default;
};

// {"host":..,"port":..,"database":..,"user":..,"password":..,"sslmode":..},
// compact, in that order.
std::string db_credentials_to_json(const DbCredentials& c);
// Reads an object holding the six keys (others ignored; a missing key is
// "missing field `<name>`", the first in field order; a repeated one
// "duplicate field `<name>`") or an array of the six values in field order;
// nothing but whitespace may follow.
[[nodiscard]] Result<DbCredentials> parse_db_credentials(std::string_view text);

utils::Task<error::AppResult<void>> save_db_credentials(SecretStore& store, utils::Runtime& runtime,
                                                        DbCredentials credentials);
// The stored credentials, or nullopt when none are stored. KeychainError on
// failure.
utils::Task<error::AppResult<std::optional<DbCredentials>>> load_db_credentials(SecretStore& store,
                                                                                utils::Runtime& runtime);
// Removes the item; a missing one is success.
utils::Task<error::AppResult<void>> delete_db_credentials(SecretStore& store, utils::Runtime& runtime);

}  // namespace ostrel::desktop::state
