#pragma once

// Slack's side of request signing, for the fake and the fuzz target that
// play Slack: "v0=" and the lower-case hex HMAC-SHA256, under the signing
// secret, of "v0:<timestamp>:<body>". Written apart from the adapter's own
// check, so a test signs as Slack does rather than as the code under test.
// Header only; the caller links OpenSSL's crypto library.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>

#include "lib/runtime/hex.h"

namespace ostrel::testing {

inline std::string SlackSignature(std::string_view secret, std::string_view timestamp, std::string_view body) {
  const std::string base = "v0:" + std::string(timestamp) + ":" + std::string(body);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(base.data()), base.size(), digest, &len);
  return "v0=" + HexLower(std::span(digest, len));
}

}  // namespace ostrel::testing
