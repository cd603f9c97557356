// The credentials the desktop reads back from the system keyring: the
// database connection (written and read back as the same), the encryption
// key (accepted only as 32 bytes of canonical base64) and the token pair's
// checks. None throws on any stored text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/src/state/auth_tokens.h"
#include "desktop/src/state/db_credentials.h"
#include "desktop/src/state/encryption_key.h"
#include "testing/fuzz/fuzz_support.h"

namespace state = ostrel::desktop::state;
using ostrel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ostrel::fuzz::ExactText input(data, size);
  const std::string_view text = input;

  if (ostrel::Result<state::DbCredentials> creds = state::parse_db_credentials(text)) {
    ostrel::Result<state::DbCredentials> again = state::parse_db_credentials(state::db_credentials_to_json(*creds));
    Check(again.has_value() && *again == *creds);
  }

  if (state::validate_key(text).has_value()) Check(text.size() == 44 && text.ends_with("="));

  const bool token_ok = state::validate_token(text, "access token").has_value();
  if (token_ok) {
    Check(!text.empty() && text.size() <= 4096);
    for (unsigned char c : text) Check(c >= 0x20 && c != 0x7F);
  }
  return 0;
}
