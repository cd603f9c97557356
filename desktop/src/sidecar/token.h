#pragma once

// The bearer token of one server launch: 32 random bytes from OpenSSL's
// generator in URL-safe base64 without padding (43 characters), and the
// entropy check the server applies as well. Safe from any thread.

#include <string>
#include <string_view>

#include "desktop/src/error/app_error.h"

namespace ostrel::desktop::sidecar {

std::string generate_auth_token();

// At least 32 bytes and at least 8 distinct characters; otherwise
// InsufficientTokenEntropy {expected, got}.
[[nodiscard]] error::AppResult<void> validate_token_entropy(std::string_view token);

}  // namespace ostrel::desktop::sidecar
