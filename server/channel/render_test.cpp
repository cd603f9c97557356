/*
 * Checks the text form of each block type through one table of cases, each with its input blocks
 * and the exact string expected. Two small builders make the blocks, and fields they do not cover
 * are set by hand before the table. Trailing spaces in the expected strings matter, since they are
 * the padding of a table's last column.
 */
#include "server/channel/render.h"

#include <gtest/gtest.h>

namespace ostrel::channel {
namespace {

ContentBlock Block(std::string type, std::string text = "") {
  ContentBlock b;
  b.type = std::move(type);
  b.text = std::move(text);
  return b;
}

ContentBlock Table(std::vector<std::string> columns, std::vector<std::vector<std::string>> rows) {
  // Types are written as literals, so the tests also pin the values of the type constants.
  ContentBlock b = Block("table");
  b.columns = std::move(columns);
  b.rows = std::move(rows);
  return b;
}

TEST(RenderBlocksAsTextTest, RendersEachBlockType) {
  ContentBlock code = Block("code", "x");
  code.language = "go";
  ContentBlock image = Block("image");
  ContentBlock alt_image = Block("image");
  alt_image.alt = "cat";
  alt_image.url = "http://i";
  ContentBlock audio = Block("audio", "memo");
  audio.url = "u";
  ContentBlock buttons = Block("buttons");
  // The first action has an id and no url, which shows that the id is not printed.
  buttons.actions = {{.label = "Yes", .id = "y"}, {.label = "Docs", .url = "http://d"}};
  ContentBlock card = Block("card", "T");
  // The buttons item has no actions and renders empty, so "inner" must follow "T" directly.
  card.items = {Block("buttons"), Block("text", "inner")};
  card.actions = {{.label = "Open", .url = "u"}};
  ContentBlock bare_card = Block("card", "T");
  bare_card.items = {Block("buttons")};
  bare_card.actions = {{.label = "Open", .url = "u"}};

  struct Case {
    std::string name;
    std::vector<ContentBlock> blocks;
    std::string want;
  };
  // In the table example the widths are 5 ("apple") and 3 ("Qty"), so "Name" gets one space, "3"
  // two and "12" one.
  const Case cases[] = {
      {"empty list", {}, ""},
      {"text, empty text and code", {Block("text", "a"), Block("text", ""), code}, "a\n\n```go\nx\n```"},
      {"code without language", {Block("code", "y")}, "```\ny\n```"},
      {"image without alt or url", {image}, "[Image]"},
      {"image with alt and url", {alt_image}, "[cat] http://i"},
      {"audio with text and url", {audio}, "[memo] u"},
      {"video with neither", {Block("video")}, "[Video]"},
      {"file with neither", {Block("file")}, "[File]"},
      {"buttons without actions leave no gap", {Block("text", "a"), Block("buttons"), Block("text", "b")}, "a\n\nb"},
      {"buttons", {buttons}, "1. Yes\n2. Docs (http://d)"},
      {"card skips empty items", {bare_card}, "T\n1. Open (u)"},
      {"card with items", {card}, "T\ninner\n1. Open (u)"},
      {"unknown type renders its text", {Block("poll", "q?")}, "q?"},
      {"table example",
       {Table({"Name", "Qty"}, {{"apple", "3"}, {"kiwi", "12"}})},
       "Name  | Qty\n----- | ---\napple | 3  \nkiwi  | 12 "},
      {"columns without rows", {Table({"a"}, {})}, "a\n-"},
      {"rows without columns", {Table({}, {{"x", "yy"}, {"zzz"}})}, "x   | yy\nzzz |   "},
      {"short row padded", {Table({"a", "b"}, {{"x"}})}, "a | b\n- | -\nx |  "},
      {"no columns and no rows", {Table({}, {})}, ""},
      {"multi-byte cells padded by bytes", {Table({"é"}, {{"a"}})}, "é\n--\na "},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure, which would otherwise point at the same line for each case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderBlocksAsText(c.blocks), c.want);
  }
}

}  // namespace
}  // namespace ostrel::channel
