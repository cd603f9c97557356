#pragma once

// Helpers the host's own files share.

#include <string>
#include <string_view>

#include "lib/runtime/hex.h"

namespace ostrel::desktop::host {

// Lower-case hex of `bytes`.
inline std::string hex_encode(std::string_view bytes) { return HexLower(bytes); }

}  // namespace ostrel::desktop::host
