/*
 * Checks the conversion, the block rendering and the splitting of Telegram HTML through the public
 * functions alone. Conversion is driven by a table of inputs and exact outputs, while the
 * splitting tests use texts sized around the 4096-byte limit, so that one byte more or less
 * changes the number or the content of the parts.
 */
#include "server/channel/telegram/html.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::channel::telegram {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;

TEST(MarkdownToHTMLTest, ConvertsTheMarkdownSubset) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"spans", "**bold** *it* `a<b` ~~gone~~ [x](http://h/?a=1&b=2)",
       "<b>bold</b> <i>it</i> <code>a&lt;b</code> <s>gone</s> <a href=\"http://h/?a=1&amp;b=2\">x</a>"},
      {"nested bold italic", "**a *b* c**", "<b>a <i>b</i> c</b>"},
      {"escapes outside marks", "a < b & 'c' \"d\" > e", "a &lt; b &amp; &#39;c&#39; &#34;d&#34; &gt; e"},
      {"unclosed marks stay", "2 * 3 and `x and [y]", "2 * 3 and `x and [y]"},
      {"backslash in code stays", "`a\\`b`", "<code>a\\`b</code>"},
      {"fence with language", "```python\nprint(1)\n```", "<pre><code class=\"language-python\">print(1)\n</code></pre>"},
      {"fence with empty first line", "```\nx\n```", "<pre><code>\nx\n</code></pre>"},
      {"fence on one line", "```a b```", "<pre><code>a b</code></pre>"},
      {"first line not a language", "```f(x)\ny\n```", "<pre><code>f(x)\ny\n</code></pre>"},
      {"unclosed fence", "a ```b **c**", "a ```b <b>c</b>"},
      {"underscores and headings pass", "# T _u_", "# T _u_"},
  };
  // The trace names the row in a failure, as all rows share one assertion.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MarkdownToHTML(c.in), c.want);
  }
}

TEST(RenderBlocksTest, RendersEachKind) {
  const std::vector<ContentBlock> blocks = {
      {.type = "code", .text = "a<b", .language = "go"},
      {.type = "text", .text = "**t**"},
      {.type = "image", .url = "u"},  // no text: gone
      {.type = "table", .columns = {"a"}, .rows = {{"<"}}},
      {.type = "code"},
  };
  // The table is laid out before it is escaped: the rule under "a" is one dash wide, and the "<"
  // cell becomes "&lt;" afterwards. The code block without text still yields its empty tags.
  EXPECT_EQ(RenderBlocks(blocks),
            "<pre><code class=\"language-go\">a&lt;b</code></pre>\n\n<b>t</b>\n\n<pre>a\n-\n&lt;</pre>\n\n"
            "<pre><code></code></pre>");
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SplitMessageTest, CutsAtTheBestSeparatorBeforeTheLimit) {
  // 9000 bytes of 30-byte sentences, no blank lines: cut after the last ". ".
  const std::string sentence = "This sentence has thirty b. ";  // 28 bytes
  // 9000 / 28 is 321, so 322 copies make 9016 bytes, which are then trimmed to 9000.
  const std::string text = Repeat(sentence, 9000 / sentence.size() + 1).substr(0, 9000);
  const std::vector<std::string> parts = SplitMessage(text);
  // 146 sentences fill 4088 of the 4096 bytes, so the parts are 4088, 4088 and 824 bytes long.
  ASSERT_EQ(parts.size(), 3u);
  for (const std::string& p : parts) {
    EXPECT_LE(p.size(), kMaxMessageBytes);
    EXPECT_THAT(p, StartsWith("This"));
  }
  EXPECT_THAT(parts[0], EndsWith(". "));
  // Being less than one sentence short of the limit shows that the last ". " was used and not an
  // earlier one.
  EXPECT_GT(parts[0].size(), kMaxMessageBytes - sentence.size());

  // Seven bytes against a limit of six. Both the blank line and the ". " fit before the overflow
  // at "c", and the blank line wins although it comes earlier.
  EXPECT_THAT(SplitMessage("a\n\nb. c", 6), ElementsAre("a\n\n", "b. c"));
  EXPECT_THAT(SplitMessage(""), ElementsAre());
  EXPECT_EQ(SplitMessage(std::string(4096, 'x')).size(), 1u);
}

TEST(SplitMessageTest, NoSeparatorCutsAtTheLimitOutsideCharacters) {
  const std::vector<std::string> plain = SplitMessage(std::string(4097, 'x'));
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].size(), 4096u);
  // 4095 bytes, then a 2-byte character across the limit.
  const std::vector<std::string> multi = SplitMessage(std::string(4095, 'x') + "\xc3\xa9" + "y");
  // The two-byte character would bring the first part to 4097 bytes, so it moves whole to the
  // second.
  ASSERT_EQ(multi.size(), 2u);
  EXPECT_EQ(multi[0].size(), 4095u);
  EXPECT_EQ(multi[1], "\xc3\xa9y");
  // Never inside an entity.
  const std::vector<std::string> entity = SplitMessage(std::string(4094, 'x') + "&amp;y");
  // 4094 + 5 is over the limit, so the whole entity moves on.
  ASSERT_EQ(entity.size(), 2u);
  EXPECT_EQ(entity[1], "&amp;y");
}

TEST(SplitMessageTest, LongCodeBlockPartsStayBalanced) {
  std::string code;
  // 10 lines of 19 bytes, 90 of 20 and 300 of 21 make 8290 bytes, more than two full messages
  // hold.
  for (int i = 0; i < 400; ++i) code += "line " + std::to_string(i) + " of the code\n";
  const std::string html = MarkdownToHTML("Intro.\n\n```go\n" + code + "```\n\nOutro.");
  const std::vector<std::string> parts = SplitMessage(html);
  ASSERT_GE(parts.size(), 3u);
  size_t opened = 0;
  for (const std::string& p : parts) {
    SCOPED_TRACE(p.substr(0, 60));
    EXPECT_LE(p.size(), kMaxMessageBytes);
    // Counts a string within the current part. "<code" is searched without its ">" so that it
    // matches a tag with a class too.
    const auto count = [&](const std::string& needle) {
      size_t n = 0;
      for (size_t at = p.find(needle); at != std::string::npos; at = p.find(needle, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("<pre>"), count("</pre>"));
    EXPECT_EQ(count("<code"), count("</code>"));
    opened += count("<code class=\"language-go\">");
  }
  EXPECT_GE(opened, 2u) << "a part that goes on with the block reopens it with its class";
  EXPECT_THAT(parts.back(), EndsWith("Outro."));
}

}  // namespace
}  // namespace ostrel::channel::telegram
