#pragma once

// The configuration encryption key: 32 random bytes as padded standard
// base64 (44 characters). In a release build it lives in the system keyring
// item "config-encryption-key" of the service "io.ostrel.desktop", created
// with a new key on the first start and read on every later one; a
// development build keeps no key (the server then uses its own key file).
// The key's text never appears in a log line or an error.
//
// Thread contract: the functions are safe from any thread; the tasks run
// the keyring work on the runtime's blocking pool.

#include <string>
#include <string_view>

#include "desktop/src/error/app_error.h"
#include "desktop/src/state/secret_store.h"
#include "desktop/src/utils/runtime.h"

namespace ostrel::desktop::state {

inline constexpr std::string_view kKeyringService = "io.ostrel.desktop";
inline constexpr std::string_view kEncryptionKeyAccount = "config-encryption-key";
// The platform named in EncryptionKeyUnavailable.
inline constexpr std::string_view kPlatform = "linux";
// Looked at in development builds, for its presence only.
inline constexpr const char* kEncryptionKeyVariable = "OSTREL_IO_ENCRYPTION_KEY";

// Succeeds when `key` decodes from canonical padded standard base64 to
// exactly 32 bytes; otherwise EncryptionKeyUnavailable (can_retry false).
[[nodiscard]] error::AppResult<void> validate_key(std::string_view key);

// A fresh key from the operating system's secure random source.
std::string generate_encryption_key_base64();

// Development builds: logs whether OSTREL_IO_ENCRYPTION_KEY is set.
void check_encryption_key_available();
// Release builds: logs that the system keyring is the key's storage.
void check_secure_storage_available();

// The keyring get-or-create: the stored key, or a new one stored when the
// keyring holds no item. A keyring that is locked or cannot be reached is
// EncryptionKeyUnavailable with can_retry true, and nothing is written. The
// key is not validated here.
[[nodiscard]] error::AppResult<std::string> get_or_create_key(SecretStore& store);

// The release path: get_or_create_key on the blocking pool, then
// validate_key. A stored key that fails validation is left as it is.
utils::Task<error::AppResult<std::string>> obtain_encryption_key(SecretStore& store, utils::Runtime& runtime);

}  // namespace ostrel::desktop::state
