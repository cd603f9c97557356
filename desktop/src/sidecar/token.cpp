/*
 * Turns 32 random bytes into URL-safe text and judges tokens by length and variety of characters.
 * The random source is a parameter, so a caller can supply its own. The two halves are
 * independent: generating a token does not run the entropy check.
 */
#include "desktop/src/sidecar/token.h"

#include <openssl/rand.h>

#include <limits>
#include <set>

#include "lib/runtime/base64.h"

namespace ostrel::desktop::sidecar {

bool openssl_random_bytes(unsigned char* out, size_t size) {
  // RAND_bytes takes an int count, so a larger size is refused before the cast could change it.
  return size <= static_cast<size_t>(std::numeric_limits<int>::max()) &&
         RAND_bytes(out, static_cast<int>(size)) == 1;
}

error::AppResult<std::string> generate_auth_token(const RandomSource& random) {
  unsigned char bytes[32];
  // Calling an empty std::function would throw, so it is reported like a failed generator.
  if (!random || !random(bytes, sizeof bytes)) {
    return error::app_fail(error::app_errors::AuthTokenNotAvailable{"the random number generator failed"});
  }
  // Ten groups of three bytes give 40 characters; the last two bytes give three more and one '=',
  // which is dropped below.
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
    // The lead byte sets the UTF-8 length, so the two bytes of "ä" count as one character. A stray
    // continuation byte counts alone, and the clamp below keeps a cut-off sequence inside the
    // token.
    size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    n = std::min(n, token.size() - i);
    distinct.insert(token.substr(i, n));
    i += n;
  }
  if (distinct.size() < 8) return error::app_fail(ae::InsufficientTokenEntropy{8, distinct.size()});
  return {};
}

}  // namespace ostrel::desktop::sidecar
