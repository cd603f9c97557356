/*
 * Checks the UTF-8 helpers against fixed byte sequences, with the expected result of each input
 * written out by hand. The tables put valid text beside input that is broken in one particular
 * way, so a failure points to the rule that was lost. Counting, validating and replacing share one
 * table because they must agree on what one invalid byte is.
 */
#include "lib/runtime/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::utf8 {
namespace {

TEST(Utf8Test, DecodeFollowsGoRules) {
  struct Case {
    std::string name, text;
    char32_t want_cp;
    size_t want_size;
  };
  // Both fields are checked because the code point alone is ambiguous: a literal U+FFFD and an
  // invalid byte both give kReplacement, and only the size, 3 or 1, tells them apart. The overlong
  // C0 AF would be "/" to a lax decoder.
  const Case cases[] = {
      {"ascii", "a", U'a', 1},
      {"two bytes", "\xc3\xa9", U'\u00e9', 2},
      {"three bytes", "\xe2\x82\xac", U'\u20ac', 3},
      {"four bytes", "\xf0\x9f\x98\x80", U'\U0001F600', 4},
      {"highest", "\xf4\x8f\xbf\xbf", U'\U0010FFFF', 4},
      {"literal replacement is valid", "\xef\xbf\xbd", kReplacement, 3},
      {"lone continuation", "\x80", kReplacement, 1},
      {"overlong two-byte", "\xc0\xaf", kReplacement, 1},
      {"overlong three-byte", "\xe0\x80\xaf", kReplacement, 1},
      {"surrogate", "\xed\xa0\x80", kReplacement, 1},
      {"above U+10FFFF", "\xf4\x90\x80\x80", kReplacement, 1},
      {"truncated", "\xe2\x82", kReplacement, 1},
      {"bad second byte", "\xe2\x28\xa1", kReplacement, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = Decode(c.text);
    EXPECT_EQ(d.code_point, c.want_cp);
    EXPECT_EQ(d.size, c.want_size);
  }
}

TEST(Utf8Test, CountValidateAndReplace) {
  struct Case {
    std::string name, text;
    size_t count;
    bool valid;
    std::string replaced;
  };
  // In the surrogate row ED is rejected because of the A0 after it, and then A0 and 80 are each a
  // lone continuation byte: three errors, three replacements.
  const Case cases[] = {
      {"empty", "", 0, true, ""},
      {"accents: three code points in five bytes", "h\xc3\xa9\xc3\xa9", 3, true, "h\xc3\xa9\xc3\xa9"},
      {"each invalid byte counts once", "a\xff\xfe" "b", 4, false, "a\xef\xbf\xbd\xef\xbf\xbd" "b"},
      {"truncated sequence: one per byte", "x\xe2\x82", 3, false, "x\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate: one per byte", "\xed\xa0\x80", 3, false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"literal U+FFFD stays", "\xef\xbf\xbd", 1, true, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodePointCount(c.text), c.count);
    EXPECT_EQ(Valid(c.text), c.valid);
    EXPECT_EQ(ReplaceInvalid(c.text), c.replaced);
  }
}

TEST(Utf8Test, TruncateBytesNeverSplitsACharacter) {
  // The literal is split before "b" because a hex escape takes every hex digit that follows, so
  // "\xacb" would be read as one escape.
  const std::string text = "a\xe2\x82\xac" "b";  // a € b: 1 + 3 + 1 bytes
  struct Case {
    size_t max;
    std::string want;
  };
  // The euro sign fills bytes 1 to 3, so limits 2 and 3 fall inside it and go back to "a", and 4
  // is the first that holds it whole.
  const Case cases[] = {
      {0, ""}, {1, "a"}, {2, "a"}, {3, "a"}, {4, "a\xe2\x82\xac"}, {5, text}, {100, text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    EXPECT_EQ(TruncateBytes(text, c.max), c.want);
  }
  // A text of only continuation bytes backs off to nothing rather than
  // returning a broken cut.
  EXPECT_EQ(TruncateBytes("\x80\x80\x80", 2), "");
}

TEST(Utf8Test, TruncateCodePointsCountsCharactersNotBytes) {
  const std::string text = "\xc3\xa9t\xc3\xa9";  // été
  EXPECT_EQ(TruncateCodePoints(text, 0), "");
  EXPECT_EQ(TruncateCodePoints(text, 1), "\xc3\xa9");
  EXPECT_EQ(TruncateCodePoints(text, 2), "\xc3\xa9t");
  EXPECT_EQ(TruncateCodePoints(text, 3), text);
  EXPECT_EQ(TruncateCodePoints(text, 9), text);
  // Invalid bytes use up the limit one by one and are kept as they are, not replaced.
  EXPECT_EQ(TruncateCodePoints("\xff\xffz", 2), "\xff\xff");
}

TEST(Utf8Test, AppendEncodesAndRejectsNonCharacters) {
  std::string out;
  // One code point for each encoded length, from one byte to four.
  for (char32_t cp : {U'A', U'\u00e9', U'\u20ac', U'\U0001F600'}) Append(out, cp);
  EXPECT_EQ(out, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  out.clear();
  // The first surrogate and the first value past U+10FFFF, the lower edges of the two ranges
  // Append replaces.
  Append(out, 0xD800);
  Append(out, 0x110000);
  EXPECT_EQ(out, "\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace ostrel::utf8
