#include "lib/runtime/text_memo.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ostrel {
namespace {

TEST(TextMemoTest, KeepsValuesByTheWholeTextWithinItsBounds) {
  TextMemo<std::string> memo(/*max_bytes=*/10, /*max_text=*/4);
  int made = 0;
  auto upper = [&](std::string_view t) {
    ++made;
    std::string out(t);
    for (char& c : out) c = static_cast<char>(c - 32);
    return out;
  };
  EXPECT_EQ(memo.Get("abc", upper), "ABC");
  EXPECT_EQ(memo.Get("abc", upper), "ABC");
  EXPECT_EQ(made, 1);
  // Texts that share a prefix or a length are told apart.
  EXPECT_EQ(memo.Get("abd", upper), "ABD");
  EXPECT_EQ(memo.Get("ab", upper), "AB");
  EXPECT_EQ(made, 3);
  // A text over max_text is made every time and not kept.
  EXPECT_EQ(memo.Get("abcde", upper), "ABCDE");
  EXPECT_EQ(memo.Get("abcde", upper), "ABCDE");
  EXPECT_EQ(made, 5);
  EXPECT_EQ(memo.size(), 3u);
  // 3 + 3 + 2 bytes kept: the next four pass max_bytes and start it afresh.
  EXPECT_EQ(memo.Get("wxyz", upper), "WXYZ");
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_EQ(memo.Get("abc", upper), "ABC");
  EXPECT_EQ(made, 7);
}

}  // namespace
}  // namespace ostrel
