/*
 * Pins down what FormatErrorMessage may return: which texts a category offers, how a partial
 * answer is joined in front, and that the default picker can be used. Most checks pass a picker
 * with a fixed index, which makes the otherwise random choice repeatable.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "server/delivery/errmsg/errmsg.h"

namespace ostrel::delivery::errmsg {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(FormatErrorMessageTest, EachCategoryHasThreeTextsAndUnknownOnesReadAsInternal) {
  // Asks for indexes 0, 1 and 2 and collects the results in a set, so a category that repeated a
  // text would end up with fewer than three.
  auto texts = [](std::string_view category) {
    std::set<std::string> out;
    for (size_t i = 0; i < 3; ++i) out.insert(FormatErrorMessage(category, "", [i](size_t) { return i; }));
    return out;
  };
  for (const char* c : {"transient", "permanent", "session", "internal"}) EXPECT_EQ(texts(c).size(), 3u) << c;
  EXPECT_EQ(texts("weird"), texts("internal"));
  EXPECT_EQ(texts(""), texts("internal"));
  EXPECT_THAT(*texts("transient").begin(), HasSubstr("temporary"));
  EXPECT_EQ(FormatErrorMessage("internal", "", [](size_t) { return 1; }),
            "Something unexpected went wrong. Please try again in a moment.");
}

TEST(FormatErrorMessageTest, PartialOutputComesFirstWithoutItsTrailingBlanks) {
  const std::string got = FormatErrorMessage("transient", "half an answer \n\n", [](size_t) { return 0; });
  EXPECT_EQ(got,
            "half an answer\n\n---\n\nI ran into a temporary issue and couldn't complete your request. Please try "
            "again in a moment.");
}

TEST(FormatErrorMessageTest, TheDefaultPickStaysInRange) {
  // The text is picked at random here, so the check looks at the prefix alone, which is the same
  // for whichever text is drawn.
  for (int i = 0; i < 50; ++i) EXPECT_THAT(FormatErrorMessage("session", "x"), StartsWith("x\n\n---\n\n"));
}

}  // namespace
}  // namespace ostrel::delivery::errmsg
