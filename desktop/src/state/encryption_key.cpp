/*
 * Supplies the configuration encryption key as base64 text for 32 bytes. obtain_encryption_key
 * runs get_or_create_key off the calling task, which reads the key from the store or creates and
 * saves one, and then passes the result through validate_key. Failures become
 * EncryptionKeyUnavailable errors that say whether a retry can help.
 */
#include "desktop/src/state/encryption_key.h"

#include <openssl/rand.h>

#include <cstdlib>

#include "desktop/src/utils/logging.h"
#include "lib/runtime/base64.h"

namespace ostrel::desktop::state {
namespace {

namespace ae = error::app_errors;

log::Logger encryption_key_log() { return utils::logging::logger("ostrel_io_desktop_lib::state::encryption_key"); }

// can_retry is true for keyring and task failures, which may pass, and false for a key whose text
// is wrong, since reading it again gives the same text.
error::AppError unavailable(std::string reason, bool can_retry) {
  return ae::EncryptionKeyUnavailable{std::move(reason), std::string(kPlatform), can_retry};
}

}  // namespace

// The checks run from text to content, so the message names the first problem found. A valid key
// has 44 characters, the last one '='.
error::AppResult<void> validate_key(std::string_view key) {
  if (key.empty()) return error::app_fail(unavailable("Encryption key is empty", false));
  // The shared decoder skips line breaks; a stored key holds none.
  if (const size_t bad = key.find_first_of("\r\n"); bad != std::string_view::npos) {
    return error::app_fail(unavailable(
        "Encryption key is not valid base64: illegal base64 data at input byte " + std::to_string(bad), false));
  }
  auto decoded = DecodeBase64(key);
  if (!decoded) {
    return error::app_fail(unavailable("Encryption key is not valid base64: " + decoded.error().message(), false));
  }
  // Canonical form only: unused bits of the last quantum must be zero.
  if (EncodeBase64(*decoded) != key) {
    const size_t pad = key.find('=');
    // Position of the last character before any padding. In a 44-character key the '=' is at 43,
    // so this gives 42; that character carries two unused bits.
    const size_t last = (pad == std::string_view::npos ? key.size() : pad) - 1;
    return error::app_fail(unavailable(
        "Encryption key is not valid base64: non-zero trailing bits at input byte " + std::to_string(last), false));
  }
  if (decoded->size() != 32) {
    return error::app_fail(unavailable("Encryption key has wrong length: expected 32 bytes, got " +
                                           std::to_string(decoded->size()),
                                       false));
  }
  return {};
}

std::string generate_encryption_key_base64() {
  unsigned char bytes[32];
  // RAND_bytes draws from the operating system's generator; it fails only
  // when that is unusable, which the process cannot recover from.
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  // The length is passed explicitly because the random bytes may include zeros.
  return EncodeBase64(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

void check_encryption_key_available() {
  // A variable that is set but empty also counts as set. This function only logs; it creates no
  // key.
  if (std::getenv(kEncryptionKeyVariable) != nullptr) {
    encryption_key_log().Info("Dev mode: OSTREL_IO_ENCRYPTION_KEY env var is set");
  } else {
    encryption_key_log().Warn(
        "Dev mode: OSTREL_IO_ENCRYPTION_KEY not set. A transient key will be generated (data will not persist "
        "across restarts).");
  }
}

void check_secure_storage_available() { encryption_key_log().Info("Linux: system keyring storage available"); }

error::AppResult<std::string> get_or_create_key(SecretStore& store) {
  auto stored = store.get(kKeyringService, kEncryptionKeyAccount);
  // A failed read must not be treated as a missing key, or a new key could replace one that still
  // protects existing data.
  if (!stored) {
    return error::app_fail(unavailable("Failed to access the system keyring: " + stored.error().message(), true));
  }
  if (*stored) {
    encryption_key_log().Info("Found existing encryption key in the system keyring");
    return std::move(**stored);
  }
  encryption_key_log().Info("No existing key found, generating new encryption key");
  std::string key = generate_encryption_key_base64();
  // The key is returned only once it is saved; otherwise data could be encrypted with a key that
  // the next start cannot find.
  if (Status saved = store.set(kKeyringService, kEncryptionKeyAccount, key); !saved) {
    return error::app_fail(
        unavailable("Failed to store encryption key in the system keyring: " + saved.error().message(), true));
  }
  encryption_key_log().Info("Successfully stored new encryption key in the system keyring");
  return key;
}

utils::Task<error::AppResult<std::string>> obtain_encryption_key(SecretStore& store, utils::Runtime& runtime) {
  encryption_key_log().Info("Linux: Retrieving encryption key from the system keyring (service=" +
      std::string(kKeyringService) +
              ", account=" + std::string(kEncryptionKeyAccount) + ")");
  // Keyring calls may block, so they run through run_blocking. The lambda holds the store by
  // reference, so the store must live until the work ends.
  auto joined = co_await runtime.run_blocking([&store] { return get_or_create_key(store); });
  if (!joined) co_return error::app_fail(unavailable("Task join error: " + joined.error().message(), true));
  error::AppResult<std::string> key = std::move(*joined);
  if (!key) co_return key;
  // A bad stored key is reported and left in place, not replaced.
  if (auto valid = validate_key(*key); !valid) co_return error::app_fail(valid.error());
  co_return key;
}

}  // namespace ostrel::desktop::state
