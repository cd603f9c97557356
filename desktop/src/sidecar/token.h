#pragma once

// The bearer token of one server launch: 32 random bytes from OpenSSL's
// generator in URL-safe base64 without padding (43 characters), and the
// entropy check the server applies as well. Safe from any thread.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/src/error/app_error.h"

namespace ostrel::desktop::sidecar {

// Fills `size` bytes at `out`; false when the generator could not.
using RandomSource = std::function<bool(unsigned char* out, size_t size)>;

// OpenSSL's generator (RAND_bytes).
bool openssl_random_bytes(unsigned char* out, size_t size);

// A fresh token from `random`. AuthTokenNotAvailable when the generator
// fails: the token is the only credential of the local API, so whatever the
// buffer held before must never become one.
[[nodiscard]] error::AppResult<std::string> generate_auth_token(const RandomSource& random = openssl_random_bytes);

// At least 32 bytes and at least 8 distinct characters; otherwise
// InsufficientTokenEntropy {expected, got}.
[[nodiscard]] error::AppResult<void> validate_token_entropy(std::string_view token);

}  // namespace ostrel::desktop::sidecar
