#pragma once

// A file read with an upper bound on the bytes it returns, for files whose
// size a caller does not control. Safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/runtime/error.h"

namespace ostrel::shared::fs {

// The first `limit` bytes of the file at `path` (all of it when shorter). A
// longer file is cut at `limit` without any error or sign; callers that must
// tell a too-long file from one of exactly the limit ask for one byte more
// than they accept. Errors: "open <path>: <reason>" when the file cannot be
// opened (kErrNotExist when it is missing), "read <path>: <reason>" when
// reading fails.
[[nodiscard]] Result<std::string> ReadBounded(std::string_view path, size_t limit);

}  // namespace ostrel::shared::fs
