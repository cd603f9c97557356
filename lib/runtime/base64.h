#pragma once

// Standard base64 (RFC 4648 alphabet, with padding), as Go's
// encoding/base64.StdEncoding writes and reads it. Decoding is strict: only
// the alphabet, padding only at the end of the last quantum, and a length
// that is a whole number of quanta; line breaks ("\r", "\n") are skipped.
// Pure functions, safe from any thread.

#include <string>
#include <string_view>

#include "lib/runtime/error.h"

namespace ostrel {

// The base64 text of `bytes`; "" for no bytes.
std::string EncodeBase64(std::string_view bytes);

// The bytes `text` spells. Fails with Go's message, "illegal base64 data at
// input byte <offset>", the offset counted in `text` as given (line breaks
// included).
[[nodiscard]] Result<std::string> DecodeBase64(std::string_view text);

}  // namespace ostrel
