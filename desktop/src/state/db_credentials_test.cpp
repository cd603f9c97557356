/*
 * Checks the parsing and validation rules for database credentials, auth tokens and encryption
 * keys, without passing a secret store or a runtime. Each test walks a table whose last column is
 * the expected error, where an empty string means success. SCOPED_TRACE adds the case name to a
 * failure, since the cases of a table share the same assertions.
 */
#include "desktop/src/state/db_credentials.h"

#include <gtest/gtest.h>

#include "desktop/src/state/auth_tokens.h"
#include "desktop/src/state/encryption_key.h"
#include "lib/runtime/base64.h"

namespace ostrel::desktop::state {
namespace {

TEST(DbCredentialsTest, ReadsObjectsAndArrays) {
  const DbCredentials want{"h", 5432, "d", "u", "p", "disable"};
  // Comparing the exact text pins the key order and the compact form; the first case below then
  // reads that text back.
  EXPECT_EQ(db_credentials_to_json(want),
            R"({"host":"h","port":5432,"database":"d","user":"u","password":"p","sslmode":"disable"})");
  struct Case {
    std::string name, text, error;
  };
  // "missing keys" lacks four fields and expects `port`, the earliest in field order. "repeated
  // key" has a second host that nlohmann alone would let win.
  const Case cases[] = {
      {"written form", db_credentials_to_json(want), ""},
      {"extra key and spaces",
       R"( {"sslmode":"disable","x":1,"host":"h","port":5432,"database":"d","user":"u","password":"p"} )", ""},
      {"array", R"(["h",5432,"d","u","p","disable"])", ""},
      {"missing keys", R"({"host":"h","database":"d"})", "missing field `port`"},
      {"repeated key", R"({"host":"h","host":"x","port":5432,"database":"d","user":"u","password":"p","sslmode":"s"})",
       "duplicate field `host`"},
      {"port too large", R"({"host":"h","port":70000,"database":"d","user":"u","password":"p","sslmode":"s"})",
       "invalid value for field `port`: expected an integer from 0 to 65535"},
      {"short array", R"(["h",5432])", "invalid length 2, expected 6 elements"},
      {"trailing text", db_credentials_to_json(want) + " x", "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_db_credentials(c.text);
    if (c.error.empty()) {
      // ASSERT leaves the test at once, so the dereference below is not reached with an error
      // inside.
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_EQ(*parsed, want);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
}

TEST(AuthTokensTest, ValidatesTokens) {
  struct Case {
    std::string name, token, error;
  };
  // The 4097-byte token consists of control bytes and so breaks two rules; expecting the length
  // message pins the order of the checks. The prefix "Failed to save auth session: " comes from
  // the error type, not from validate_token.
  const Case cases[] = {
      {"empty", "", "Failed to save auth session: access token cannot be empty"},
      {"4096 bytes", std::string(4096, 'a'), ""},
      {"4097 bytes", std::string(4097, '\x01'), "Failed to save auth session: access token exceeds maximum length"},
      {"control byte", "ab\ncd", "Failed to save auth session: access token contains invalid characters"},
      {"delete byte", "ab\x7f", "Failed to save auth session: access token contains invalid characters"},
      {"multi-byte UTF-8", "t\xc3\xa4", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto valid = validate_token(c.token, "access token");
    EXPECT_EQ(valid.has_value(), c.error.empty());
    if (!valid) EXPECT_EQ(valid.error().message(), c.error);
  }
}

TEST(EncryptionKeyTest, ValidatesKeys) {
  const std::string good = generate_encryption_key_base64();
  // 32 bytes make 43 base64 characters and one '=', hence 44.
  ASSERT_EQ(good.size(), 44u);
  EXPECT_NE(good, generate_encryption_key_base64());
  std::string trailing = good;
  // The last data character carries two unused bits, zero in canonical form:
  // its alphabet successor sets one.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Index 42 is the last character before the '='. The 43 characters carry 258 bits for 256 bits
  // of key, so its alphabet position is a multiple of 4, at most 60, and adding 1 stays inside the
  // alphabet.
  trailing[42] = alphabet[alphabet.find(trailing[42]) + 1];
  struct Case {
    std::string name, key, reason_prefix;
  };
  // The 31-byte key also encodes to 44 characters, so only the decoded length can tell it from a
  // good one.
  const Case cases[] = {
      {"generated", good, ""},
      {"empty", "", "Encryption key is empty"},
      {"not base64", "abc", "Encryption key is not valid base64: "},
      {"line break", good.substr(0, 20) + "\n" + good.substr(20), "Encryption key is not valid base64: "},
      {"trailing bits", trailing, "Encryption key is not valid base64: "},
      {"short", EncodeBase64(std::string(31, 'x')), "Encryption key has wrong length: expected 32 bytes, got 31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto valid = validate_key(c.key);
    if (c.reason_prefix.empty()) {
      EXPECT_TRUE(valid.has_value());
      continue;
    }
    ASSERT_FALSE(valid.has_value());
    const auto* e = valid.error().get_if<error::app_errors::EncryptionKeyUnavailable>();
    ASSERT_NE(e, nullptr);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(e->reason.rfind(c.reason_prefix, 0), 0u) << e->reason;
    EXPECT_EQ(e->platform, "linux");
    EXPECT_FALSE(e->can_retry);
    // An empty string is found in any text, so the empty case searches for a byte that the message
    // does not contain.
    EXPECT_EQ(e->reason.find(c.key.empty() ? "\x01" : c.key), std::string::npos) << "the key is never shown";
  }
}

}  // namespace
}  // namespace ostrel::desktop::state
