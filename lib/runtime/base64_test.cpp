/*
 * Checks the encoder and decoder against fixed pairs, the offsets in decode errors, and a round
 * trip for lengths 0 to 69.
 */
#include "lib/runtime/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

TEST(Base64Test, StandardWithPaddingAndStrictDecode) {
  EXPECT_EQ(EncodeBase64(""), "");
  // The explicit length keeps the final zero byte, which a plain C string would lose.
  EXPECT_EQ(EncodeBase64(std::string("\xff\xfe\xfd\x00", 4)), "//79AA==");
  EXPECT_EQ(EncodeBase64("\xff\xfe\xfd"), "//79");
  EXPECT_EQ(EncodeBase64("ab"), "YWI=");
  EXPECT_EQ(DecodeBase64("//79AA==").value(), std::string("\xff\xfe\xfd\x00", 4));
  EXPECT_EQ(DecodeBase64("YWI=").value(), "ab");
  EXPECT_EQ(DecodeBase64("").value(), "");
  EXPECT_EQ(DecodeBase64("YW\r\nJj").value(), "abc");
  for (std::string bad : {"YWJ", "YW=j", "Y===", "YQ==YQ==", "YQ-_", "YQ= ="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeBase64(bad).has_value());
  }
}

TEST(Base64Test, DecodeErrorsNameTheInputOffset) {
  struct Case {
    std::string text;
    std::string want;
  };
  // In "YW\n!j" the '!' is the third kept character but stands at byte 3. In "YW=j" the '=' is in
  // an allowed place, so the error falls on the 'j' after it.
  const Case cases[] = {
      {"YQ-_", "illegal base64 data at input byte 2"},
      {"YW\n!j", "illegal base64 data at input byte 3"},  // line breaks count
      {"YW=j", "illegal base64 data at input byte 3"},
      {"Y===", "illegal base64 data at input byte 1"},
      {"YWJjZ", "illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> r = DecodeBase64(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(Base64Test, RoundTripsEveryLength) {
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    SCOPED_TRACE(n);
    Result<std::string> back = DecodeBase64(EncodeBase64(bytes));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, bytes);
    // One more byte per pass makes the length go through every remainder modulo 3, and so through
    // each form of padding.
    bytes.push_back(static_cast<char>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace ostrel
