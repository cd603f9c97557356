/*
 * Pins down the byte-level behaviour of the text helpers, mostly where a near miss would look
 * right: white space outside ASCII, NUL bytes inside a text, characters that sit next to the
 * letters. The tests call pure functions on fixed inputs and share no state, so their order does
 * not matter.
 */
#include "lib/runtime/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ostrel {
namespace {

TEST(TrimSpaceTest, TrimsUnicodeWhiteSpaceAsGoDoes) {
  struct Case {
    std::string name, in, want;
  };
  // U+00A0 is the two bytes C2 A0, so the row with a lone C2 and a lone A0 catches a trimmer that
  // matches single bytes instead of decoded characters. In the last row the space goes and
  // trimming stops at 0x80.
  const Case cases[] = {
      {"ascii blanks", " \t\n\v\f\rx y\r\n ", "x y"},
      {"nothing to trim", "x", "x"},
      {"only space", " \u00A0\u3000 ", ""},
      {"empty", "", ""},
      {"next line and no-break space", "\u0085\u00A0x\u00A0\u0085", "x"},
      {"wide spaces", "\u2000\u200A\u2028\u2029\u202F\u205F\u1680x\u3000", "x"},
      {"inner space stays", "a\u00A0b", "a\u00A0b"},
      {"zero width space is no white space", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"invalid bytes are no white space", "\xC2x\xA0", "\xC2x\xA0"},
      {"a lone continuation byte before a space", "x\x80 ", "x\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(TrimAsciiSpaceTest, TrimsOnlyAsciiWhiteSpace) {
  EXPECT_EQ(TrimAsciiSpace(" \t\n\v\f\rkey\r\n"), "key");
  EXPECT_EQ(TrimAsciiSpace("\u00A0key\u00A0"), "\u00A0key\u00A0");
  EXPECT_EQ(TrimAsciiSpace(" \t "), "");
  EXPECT_EQ(TrimAsciiSpace("a b"), "a b");
}

TEST(SplitAsciiSpaceTest, WordsBetweenRunsOfAsciiWhiteSpace) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(SplitAsciiSpace("*/5  1\t*\n* mon"), (Words{"*/5", "1", "*", "*", "mon"}));
  EXPECT_EQ(SplitAsciiSpace(" \t\v\f\r\n "), Words{});
  EXPECT_EQ(SplitAsciiSpace(""), Words{});
  EXPECT_EQ(SplitAsciiSpace("a\u00A0b"), Words{"a\u00A0b"});  // not ASCII space
}

TEST(Sha256HexTest, LowerCaseHexOfTheDigest) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The length 3 is passed because a view or string built from the bare literal would end at the
  // NUL and hold only "a".
  EXPECT_EQ(Sha256Hex(std::string_view("a\0b", 3)), Sha256Hex(std::string("a\0b", 3)));
  EXPECT_NE(Sha256Hex(std::string_view("a\0b", 3)), Sha256Hex("a"));  // the NUL and what follows count
}

TEST(AsciiCaseTest, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLower("MiXeD-123_Z"), "mixed-123_z");
  EXPECT_EQ(AsciiLower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // É stays
  EXPECT_TRUE(EqualFoldAscii("Content-Type", "content-TYPE"));
  EXPECT_TRUE(EqualFoldAscii("", ""));
  EXPECT_FALSE(EqualFoldAscii("abc", "abcd"));
  // "[" is 0x5B and "{" is 0x7B, 0x20 apart just as "A" and "a" are: a fold that changes that bit
  // without checking for a letter would call them equal.
  EXPECT_FALSE(EqualFoldAscii("[", "{"));  // not letters, not folded
}

TEST(ConstantTimeEqualTest, EqualOnlyForTheSameBytes) {
  EXPECT_TRUE(ConstantTimeEqual("s3cret", "s3cret"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_FALSE(ConstantTimeEqual("s3cret", "s3creT")) << "the last byte counts";
  EXPECT_FALSE(ConstantTimeEqual("s3cret", "s3cre")) << "a prefix is not equal";
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
  EXPECT_TRUE(ConstantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0b", 3)));
  // The texts differ only after the NUL, so a comparison that stops there as strcmp does would
  // fail here.
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

TEST(EscapeHTMLStringTest, EscapesTheFiveCharacters) {
  EXPECT_EQ(EscapeHTMLString(R"(<a href="x">Tom & 'Jerry'</a>)"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  EXPECT_EQ(EscapeHTMLString("plain Ã©"), "plain Ã©");
}

TEST(EscapePathSegmentTest, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(EscapePathSegment("gemini-2.5-flash_v~1"), "gemini-2.5-flash_v~1");
  // The "%" is escaped too, so text that already holds escapes is escaped once more.
  EXPECT_EQ(EscapePathSegment("a/b:c?d#e%f g"), "a%2Fb%3Ac%3Fd%23e%25f%20g");
  EXPECT_EQ(EscapePathSegment("a\\b\xff"), "a%5Cb%FF");
  EXPECT_EQ(EscapePathSegment(""), "");
}

TEST(IsHttpTokenTest, OnlyTokenCharacters) {
  for (std::string_view ok : {"GET", "X-Custom_1", "!#$%&'*+-.^_`|~", "a"}) EXPECT_TRUE(IsHttpToken(ok)) << ok;
  for (std::string_view bad : {"", "GET ", "Content Length", "a:b", "a\tb", "caf\xc3\xa9", "a\"b", "(x)"}) {
    EXPECT_FALSE(IsHttpToken(bad)) << bad;
  }
}

}  // namespace
}  // namespace ostrel
