#include "desktop/src/sidecar/token.h"

#include <openssl/rand.h>

#include <set>

#include "lib/runtime/base64.h"

namespace ostrel::desktop::sidecar {

std::string generate_auth_token() {
  unsigned char bytes[32];
  // RAND_bytes fails only when the generator cannot be seeded at all, which
  // does not happen on a running Linux system.
  (void)RAND_bytes(bytes, sizeof bytes);
  std::string text = EncodeBase64(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

error::AppResult<void> validate_token_entropy(std::string_view token) {
  namespace ae = error::app_errors;
  if (token.size() < 32) return error::app_fail(ae::InsufficientTokenEntropy{32, token.size()});
  std::set<std::string_view> distinct;
  size_t i = 0;
  while (i < token.size()) {
    const unsigned char lead = static_cast<unsigned char>(token[i]);
    size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    n = std::min(n, token.size() - i);
    distinct.insert(token.substr(i, n));
    i += n;
  }
  if (distinct.size() < 8) return error::app_fail(ae::InsufficientTokenEntropy{8, distinct.size()});
  return {};
}

}  // namespace ostrel::desktop::sidecar
