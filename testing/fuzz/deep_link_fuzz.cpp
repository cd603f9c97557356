// The desktop's "ostrel:" links as the system hands them over. A link is
// ignored or gives the sign-in callback's code and state: both non-empty,
// within their bounds, free of control characters; and the callback
// written as a link again reads back as itself.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/lib/deep_link.h"
#include "testing/fuzz/fuzz_support.h"

using ostrel::desktop::AuthCallback;
using ostrel::fuzz::Check;

namespace {

bool Clean(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 32 || c == 127) return false;
  }
  return true;
}

// Every byte but unreserved ones as %XX.
std::string FormEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::QuietLogs();
  const ostrel::fuzz::ExactText url(data, size);
  std::optional<AuthCallback> callback = ostrel::desktop::parse_auth_callback(url);
  if (!callback) return 0;
  Check(!callback->code.empty() && callback->code.size() <= 512 && Clean(callback->code));
  Check(!callback->state.empty() && callback->state.size() <= 128 && Clean(callback->state));

  const ostrel::fuzz::ExactText again(
      "ostrel://auth/callback?state=" + FormEncode(callback->state) + "&code=" + FormEncode(callback->code));
  std::optional<AuthCallback> reread = ostrel::desktop::parse_auth_callback(again);
  Check(reread.has_value() && *reread == *callback);
  return 0;
}
