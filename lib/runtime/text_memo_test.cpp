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

// The bound counts what the values hold, and a forgotten text gives its
// room back: without either, a memo of small texts with large values (or of
// texts that never come again) holds far more than its bound says.
TEST(TextMemoTest, ValuesCountAndForgottenTextsGiveTheirRoomBack) {
  TextMemo<std::string> memo(/*max_bytes=*/20, /*max_text=*/8,
                             [](const std::string& v) { return v.size(); });
  int made = 0;
  auto doubled = [&](std::string_view t) {
    ++made;
    return std::string(t) + std::string(t);
  };
  EXPECT_EQ(memo.Get("abc", doubled), "abcabc");  // 3 + 6
  EXPECT_EQ(memo.Get("def", doubled), "defdef");  // 18 in all
  EXPECT_EQ(memo.bytes(), 18u);
  memo.Forget("abc");
  memo.Forget("never kept");  // nothing to drop
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_EQ(memo.bytes(), 9u);
  // Room for one more of 9 without starting afresh: "def" stays kept.
  EXPECT_EQ(memo.Get("ghi", doubled), "ghighi");
  EXPECT_EQ(memo.Get("def", doubled), "defdef");
  EXPECT_EQ(made, 3);
  // The next one would pass 20 with its value: the memo starts afresh.
  EXPECT_EQ(memo.Get("jkl", doubled), "jkljkl");
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_EQ(memo.bytes(), 9u);
}

}  // namespace
}  // namespace ostrel
