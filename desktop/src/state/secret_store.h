#pragma once

// SecretStore keeps the desktop's secrets (tokens, the configuration
// encryption key, saved database credentials) in the system keyring, each
// named by a service and an account. A get tells three outcomes apart: the
// value, "not found" (the keyring answered and holds no such item), and
// "cannot access" (no Secret Service, a D-Bus failure, a locked item whose
// unlock was dismissed or timed out). Callers that create an item when it is
// missing act only on "not found", so a locked or unreachable keyring never
// makes them replace what is stored.
//
// Every call blocks (D-Bus round trips, possibly an unlock prompt): call it
// from the runtime's blocking pool. Safe from any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/runtime/error.h"

namespace ostrel::desktop::state {

// The keyring could not be asked, or refused: the message says why.
inline constexpr Sentinel kErrCannotAccess{"cannot access the system keyring"};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored value, nullopt when the keyring holds no such item, or an
  // error carrying kErrCannotAccess.
  [[nodiscard]] virtual Result<std::optional<std::string>> get(std::string_view service,
                                                               std::string_view account) = 0;
  // Creates the item or replaces its value. Errors carry kErrCannotAccess.
  [[nodiscard]] virtual Status set(std::string_view service, std::string_view account, std::string_view value) = 0;
  // Deletes the item; a missing item is success. Errors carry kErrCannotAccess.
  [[nodiscard]] virtual Status remove(std::string_view service, std::string_view account) = 0;
};

struct LibsecretStoreOptions {
  // How long an unlock (which may show a prompt) may take before it counts
  // as refused.
  std::chrono::milliseconds unlock_timeout{std::chrono::seconds(60)};
};

// SecretStore over libsecret's Secret Service client: items carry the
// attributes "service" and "account" and live in the default collection.
class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(LibsecretStoreOptions options = {}) : options_(options) {}

  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
  Status set(std::string_view service, std::string_view account, std::string_view value) override;
  Status remove(std::string_view service, std::string_view account) override;

 private:
  LibsecretStoreOptions options_;
};

}  // namespace ostrel::desktop::state
