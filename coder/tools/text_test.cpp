/*
 * Pins down exact results for the text helpers (truncation, line endings, tolerant matching, line
 * diff), the glob matcher and the image header decoder. Most tests walk a local table of inputs
 * and expected outputs, and many inputs are spelled as raw UTF-8 or header bytes so that byte
 * offsets and lengths can be checked. The tolerant-matching tests follow the order a caller needs:
 * normalize the content and the search text, find the offset in the tolerant form, then map that
 * offset back to the original bytes. No state is shared between tests.
 */
#include "coder/tools/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "coder/tools/internal.h"
#include "coder/tools/registry.h"
#include "testing/matchers.h"

namespace ostrel::coder::tools {
namespace {

TEST(TruncateTest, HeadAndTail) {
  struct Case {
    std::string name;
    bool head;
    std::string text;
    int64_t lines, bytes;
    std::string want;
    bool truncated;
    std::string by;
  };
  // The byte limits sit exactly on a line boundary: two four-byte lines and the line feed between
  // them make 4 + 1 + 4 = 9, so a limit of 9 keeps both, while a third line would need 14. Tail
  // returns an untruncated text as it came, final line feed included, but drops that line feed
  // once it cuts.
  const Case cases[] = {
      {"head counts the final line feed as a line", true, "a\nb\n", 2, 100, "a\nb", true, "lines"},
      {"tail does not", false, "a\nb\n", 2, 100, "a\nb\n", false, ""},
      {"head within limits", true, "a\nb", 2, 100, "a\nb", false, ""},
      {"head by bytes keeps whole lines", true, "aaaa\nbbbb\ncccc", 10, 9, "aaaa\nbbbb", true, "bytes"},
      {"head first line too long", true, "aaaaaaaaaa\nb", 10, 5, "", true, "bytes"},
      {"tail keeps the end", false, "a\nb\nc\n", 2, 100, "b\nc", true, "lines"},
      {"tail by bytes", false, "aaaa\nbbbb\ncccc\n", 10, 9, "bbbb\ncccc", true, "bytes"},
      {"empty", true, "", 1, 1, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TruncationResult r = c.head ? TruncateHead(c.text, c.lines, c.bytes) : TruncateTail(c.text, c.lines, c.bytes);
    EXPECT_EQ(r.content, c.want);
    EXPECT_EQ(r.truncated, c.truncated);
    EXPECT_EQ(r.truncated_by, c.by);
    EXPECT_EQ(r.output_bytes, static_cast<int64_t>(r.content.size()));
  }
  // The final line feed makes a third, empty line, so a limit of 2 cuts here even though only "a"
  // and "b" are visible.
  TruncationResult head = TruncateHead("a\nb\n", 2, 100);
  EXPECT_EQ(head.total_lines, 3);
  EXPECT_EQ(head.output_lines, 2);
}

TEST(TruncateTest, TailKeepsTheEndOfAnOverlongLastLineAtACharacterStart) {
  const std::string line(100, 'x');
  TruncationResult r = TruncateTail("first\n" + line, 10, 10);
  EXPECT_EQ(r.content, std::string(10, 'x'));
  EXPECT_TRUE(r.last_line_partial);
  EXPECT_EQ(r.truncated_by, "bytes");
  // "é" is two bytes: a cut inside it moves forward.
  r = TruncateTail("ab\xC3\xA9\xC3\xA9", 5, 3);
  // The text is 6 bytes, so its last 3 begin with the second byte of the first "é". Skipping that
  // byte leaves 2, so the result may be shorter than the limit but never splits the character.
  EXPECT_EQ(r.content, "\xC3\xA9");
}

TEST(LineEndingTest, DetectAndNormalize) {
  EXPECT_EQ(DetectLineEnding("a\r\nb\nc"), "\r\n");
  EXPECT_EQ(DetectLineEnding("a\nb\r\n"), "\n");
  EXPECT_EQ(DetectLineEnding("none"), "\n");
  // The pair has to be replaced before the lone carriage return; the other way round, "\r\n" would
  // turn into two line feeds.
  EXPECT_EQ(NormalizeToLF("a\r\nb\rc\n"), "a\nb\nc\n");
}

TEST(FuzzyTest, TolerantForm) {
  // Decomposed e + combining acute composes; trailing blanks go per line;
  // typographic quotes, dashes and spaces become ASCII; a trailing no-break
  // space is replaced after trimming, so it stays as a space.
  EXPECT_EQ(NormalizeForFuzzyMatch("caf\x65\xCC\x81  \t\nx\xE2\x80\x9Cq\xE2\x80\x9D \xE2\x80\x94 it\xE2\x80\x99s\xC2\xA0"),
            "caf\xC3\xA9\nx\"q\" - it's ");
  // The replacement character takes three bytes, so the tolerant form can be longer than its
  // input: 2 bytes become 4 here.
  EXPECT_EQ(NormalizeForFuzzyMatch("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(FuzzyTest, FindAndCount) {
  OldTextMatch exact = FindOldText("say it's here", "it's");
  EXPECT_TRUE(exact.found);
  EXPECT_FALSE(exact.used_fuzzy);
  EXPECT_EQ(exact.index, 4u);

  OldTextMatch fuzzy = FindOldText("say it\xE2\x80\x99s here", "it's");
  EXPECT_TRUE(fuzzy.found);
  EXPECT_TRUE(fuzzy.used_fuzzy);
  // The index counts bytes of the tolerant form, where the three-byte apostrophe has shrunk to
  // one, so it must be applied to fuzzy_content and not to the original text.
  EXPECT_EQ(fuzzy.fuzzy_content.substr(fuzzy.index, fuzzy.length), "it's");

  EXPECT_FALSE(FindOldText("abc", "").found);
  EXPECT_FALSE(FindOldText("a\tb", "    ").found);   // blanks only: no tolerant form
  EXPECT_TRUE(FindOldText("x    y", "    ").found);  // but an exact occurrence counts
  EXPECT_EQ(CountOccurrences("it's and it\xE2\x80\x99s", "it's"), 2);
  // Matches are taken at 0 and 2; counting overlaps would give 3.
  EXPECT_EQ(CountOccurrences("aaaa", "aa"), 2);
  // Counting works on tolerant forms only, so it gives 0 for the same blanks that FindOldText
  // finds exactly. A zero count therefore does not mean that the text is absent.
  EXPECT_EQ(CountOccurrences("x    y", "    "), 0);
}

TEST(FuzzyTest, MapFuzzySpanPointsAtTheOriginalBytes) {
  struct Case {
    std::string name, content, search, want_bytes;
  };
  // Original and tolerant lengths differ in these cases: "one\ntwo" is 7 tolerant bytes but covers
  // 9 original ones, because the trimmed blanks lie inside the match. Blanks after the end of a
  // match stay outside the span.
  const Case cases[] = {
      {"curly quote", "a \xE2\x80\x9Cquoted\xE2\x80\x9D b", "\"quoted\"", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
      {"spans trimmed blanks", "one  \ntwo", "one\ntwo", "one  \ntwo"},
      {"ends before trailing blanks", "one  \ntwo", "one", "one"},
      {"after multibyte text", "\xC3\xA9t\xC3\xA9 \xE2\x80\x94 x", "- x", "\xE2\x80\x94 x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fuzzy = NormalizeForFuzzyMatch(c.content);
    const std::string needle = NormalizeForFuzzyMatch(c.search);
    const size_t at = fuzzy.find(needle);
    // Stops the test here, since npos is no valid offset to map.
    ASSERT_NE(at, std::string::npos);
    OriginalSpan span = MapFuzzySpan(c.content, at, needle.size());
    EXPECT_EQ(c.content.substr(span.begin, span.end - span.begin), c.want_bytes);
    EXPECT_EQ(span.before, "");
    EXPECT_EQ(span.after, "");
  }
  // Inside a run that composition changed, the run's tolerant text outside
  // the match is handed back so nothing of it is lost.
  const std::string content = "xe\xCC\x81\xC3\xA9y";  // x, decomposed e+U+0301 and é in one run, y
  // In the original, x is byte 0, the composed run is bytes 1 to 5 and y is byte 6. The match
  // starts in the middle of that run, so the span widens to [1, 6) and the first "é" comes back in
  // `before`.
  OriginalSpan span = MapFuzzySpan(content, 3, 2);      // the second "é" of the tolerant "xééy"
  EXPECT_EQ(span.begin, 1u);
  EXPECT_EQ(span.before, "\xC3\xA9");
  EXPECT_EQ(span.after, "");
  EXPECT_EQ(content.substr(span.end), "y");
}

TEST(DiffTest, ListsChangedLinesWithNumbers) {
  struct Case {
    std::string name, old_text, new_text, diff;
    int64_t first;
  };
  const Case cases[] = {
      {"one line replaced", "a\nb\nc", "a\nx\nc", "- 2 b\n+ 2 x", 2},
      {"added at end", "a\nb", "a\nb\nc", "+ 3 c", 3},
      {"removed first", "a\nb\nc", "b\nc", "- 1 a", 1},
      {"block with removals first", "a\nb\nc\nd", "a\nx\ny\nd", "- 2 b\n- 3 c\n+ 2 x\n+ 3 y", 2},
      {"unchanged", "a\nb", "a\nb", "", 0},
      {"from empty", "", "a", "+ 1 a", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineDiff d = UnifiedLineDiff(c.old_text, c.new_text);
    EXPECT_EQ(d.diff, c.diff);
    EXPECT_EQ(d.first_changed_line, c.first);
  }
  // The number width follows the larger line count.
  std::string old_text, new_text;
  for (int i = 1; i <= 120; ++i) {
    old_text += "l" + std::to_string(i) + "\n";
    new_text += (i == 105 ? std::string("changed") : "l" + std::to_string(i)) + "\n";
  }
  LineDiff wide = UnifiedLineDiff(old_text, new_text);
  // Line counts of three digits widen the number column to 3, which 105 fills, so no padding
  // follows the sign.
  EXPECT_EQ(wide.diff, "-105 l105\n+105 changed");
  EXPECT_EQ(wide.first_changed_line, 105);
}

TEST(DiffTest, RegionAboveTheCellCapIsListedWhole) {
  // Only "b" is common to the two middles, so it splits the change into two blocks and is not
  // listed itself.
  LineDiff aligned = UnifiedLineDiff("p\na\nb\nc\ns", "p\nx\nb\ny\ns", 1000);
  EXPECT_EQ(aligned.diff, "- 2 a\n+ 2 x\n- 4 c\n+ 4 y");
  EXPECT_EQ(aligned.first_changed_line, 2);
  // The region between prefix "p" and suffix "s" is 3 by 3 lines: 16 cells.
  LineDiff capped = UnifiedLineDiff("p\na\nb\nc\ns", "p\nx\nb\ny\ns", 15);
  // One cell too few for the table, so the unchanged "b" shows up both as removed and as added.
  EXPECT_EQ(capped.diff, "- 2 a\n- 3 b\n- 4 c\n+ 2 x\n+ 3 b\n+ 4 y");
  EXPECT_EQ(capped.first_changed_line, 2);
}

TEST(GlobTest, SegmentsAndDoubleStar) {
  struct Case {
    std::string pattern, path;
    bool want;
  };
  // A double star spans directories only as a whole segment, and it may match no segment at all;
  // in "**.md" it stays within one segment, like a single star.
  const Case cases[] = {
      {"*.txt", "a.txt", true},
      {"*.txt", "sub/b.txt", false},
      {"**/*.txt", "a.txt", true},
      {"**/*.txt", "sub/deep/b.txt", true},
      {"**.md", "a.md", true},
      {"**.md", "sub/a.md", false},
      {"src/**/*.ts", "src/a.ts", true},
      {"src/**/*.ts", "src/x/y/a.ts", true},
      {"src/**/*.ts", "lib/a.ts", false},
      {"src/**", "src/x/y", true},
      {"a/**/b/**/c", "a/c", true},
      {"a/**/b/**/c", "a/q/c", true},  // what lies between the two ** is ignored
      {"a/**/c", "c", false},
      {"?.go", "a.go", true},
      {"[a-c].go", "b.go", true},
      {"[^a-c].go", "b.go", false},
      {"\\*.go", "*.go", true},
      {"\\*.go", "a.go", false},
      {"[a-.go", "a.go", false},  // malformed: matches nothing
      {"*", "\xC3\xA9", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::GlobMatch(c.pattern, c.path), c.want) << c.pattern << " vs " << c.path;
  }
}

std::string Png(uint32_t w, uint32_t h) {
  std::string s = "\x89PNG\r\n\x1a\n";
  // The explicit length keeps the zero bytes, which would otherwise end the literal early.
  s += std::string("\0\0\0\x0d", 4) + "IHDR";
  for (uint32_t v : {w, h}) {
    // Writes the highest byte first, as PNG stores its integers: 800 becomes 00 00 03 20.
    for (int k = 3; k >= 0; --k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  }
  s += std::string("\x08\x02\0\0\0", 5) + std::string(4, '\0');
  return s;
}

TEST(DecodeConfigTest, ReadsPngGifAndJpegHeaders) {
  struct Case {
    std::string name, bytes, format;
    int64_t w, h;
  };
  std::string jpeg = "\xFF\xD8";
  // The segment length includes its own two bytes, so 6 leaves the four of "JFIF" to skip.
  jpeg += "\xFF\xE0" + std::string("\x00\x06", 2) + "JFIF";          // an APP0 segment to skip
  // JPEG stores height before width, high byte first: 02 58 is 600 and 03 20 is 800. The GIF case
  // below has the width first and the low byte first, so 800 is 20 03.
  jpeg += "\xFF\xC0" + std::string("\x00\x11\x08\x02\x58\x03\x20", 7);  // 600 high, 800 wide
  jpeg += std::string(12, '\0');
  const Case cases[] = {
      {"png", Png(800, 600), "png", 800, 600},
      {"gif", std::string("GIF89a\x20\x03\x58\x02", 10) + std::string(4, '\0'), "gif", 800, 600},
      {"jpeg", jpeg, "jpeg", 800, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.bytes);
    Result<ImageConfig> cfg = DecodeConfig(in);
    // The fields below may be read only when the result holds a value, so a failure has to end the
    // test here.
    ASSERT_THAT(cfg, testing::IsOk());
    EXPECT_EQ(cfg->format, c.format);
    EXPECT_EQ(cfg->mime_type, "image/" + c.format);
    EXPECT_EQ(cfg->width, c.w);
    EXPECT_EQ(cfg->height, c.h);
  }
  // Cutting the PNG at 18 bytes leaves the 8-byte signature, the chunk length and type, and just
  // two of the four width bytes.
  for (const std::string& bad : {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), std::string("BM\0\0\0\0", 6),
                                 Png(1, 1).substr(0, 18)}) {
    std::istringstream in(bad);
    EXPECT_FALSE(DecodeConfig(in).has_value());
  }
}

}  // namespace
}  // namespace ostrel::coder::tools
