#pragma once

// The server's table of start-up variables, checked by the static start-up
// with ostrel::env::Load. The list is built once, on first use (the program
// takes it at start), with the auth token's length check attached to its first
// row; it lives for the whole process and is never changed afterwards, so it
// is safe to read from any thread.

#include <vector>

#include "lib/env/env.h"

namespace ostrel::shared::env {

// The least length of OSTREL_IO_AUTH_TOKEN.
inline constexpr size_t kMinAuthTokenLength = 32;

// The eight rows, in the order Load reports their errors: OSTREL_IO_AUTH_TOKEN,
// OSTREL_IO_DB_HOST, OSTREL_IO_DB_PORT, OSTREL_IO_DB_NAME, OSTREL_IO_DB_USER,
// OSTREL_IO_DB_PASSWORD, OSTREL_IO_PORT, LOG_LEVEL.
const std::vector<ostrel::env::EnvVar>& ServerVars();

}  // namespace ostrel::shared::env
