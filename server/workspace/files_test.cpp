/*
 * Tests the byte-exact cut of long text, the reading of known files from temporary directories and
 * the prompt layout. Digits supplies text whose bytes depend on their position, which lets the cut
 * be compared against slices of the input. The last scan test combines both halves by running a
 * file above the limit through ScanFiles.
 */
#include "server/workspace/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/runtime/text.h"
#include "testing/temp_dir.h"

namespace ostrel::workspace {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

// A copy of the constant private to files.cpp. Changing the marker there means changing it here
// and recomputing the lengths in the table.
constexpr std::string_view kMarker = "\n\n... [content truncated] ...\n\n";

// The repeating 0 to 9 pattern exposes a cut shifted by a byte or two, which a run of one letter
// would hide.
std::string Digits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

TEST(TruncateWithHeadTailTest, CutsAtTheDocumentedPoints) {
  struct Case {
    std::string name;
    size_t n, limit, head, tail;  // head and tail lengths; tail 0 and no marker for a plain cut
  };
  // Where a marker is used, head + 31 + tail equals the limit: 14 + 31 + 7 = 52 and 45853 + 31 +
  // 19652 = 65536. The rows for 51 and 52 sit on both sides of the switch from plain prefix to
  // marker.
  const Case cases[] = {
      {"fits", 10, 10, 10, 0},
      {"plain prefix at 51", 100, 51, 51, 0},
      {"marker at 52", 100, 52, 14, 7},
      {"max content", 65537, 65536, 45853, 19652},
      {"budget cut", 10000, 4000, 2778, 1191},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = Digits(c.n);
    const std::string got = truncateWithHeadTail(text, c.limit);
    if (c.tail == 0) {
      EXPECT_EQ(got, text.substr(0, c.head));
      continue;
    }
    EXPECT_EQ(got, text.substr(0, c.head) + std::string(kMarker) + text.substr(c.n - c.tail));
    EXPECT_LE(got.size(), c.limit);
  }
}

TEST(TruncateWithHeadTailTest, NeverSplitsACharacter) {
  // "é" is two bytes: every cut point falls inside one somewhere.
  std::string text;
  for (int i = 0; i < 100; ++i) text += "\xc3\xa9";
  // Limits 7 and 51 take the plain prefix, the others the marker. At 52 the head is 14 bytes, and
  // the tail would start at byte 193, inside a character, so it moves to 194 and the result has 51
  // bytes.
  for (size_t limit : {7u, 51u, 52u, 77u, 120u}) {
    SCOPED_TRACE(limit);
    const std::string got = truncateWithHeadTail(text, limit);
    EXPECT_LE(got.size(), limit);
    std::string stripped = got;
    if (size_t p = stripped.find(kMarker); p != std::string::npos) stripped.erase(p, kMarker.size());
    // Without the marker only whole two-byte characters may remain, so an odd length means that
    // one was split.
    EXPECT_EQ(stripped.size() % 2, 0u);
    EXPECT_NE(static_cast<unsigned char>(stripped.front()), 0xa9);
  }
}

// AGENTS.md is written first but returned last, because the order comes from kKnownFiles. The
// empty OWNER.md is left out.
TEST(ScanFilesTest, ReadsKnownFilesAndLeavesOutBadOnes) {
  testing::TempDir dir;
  dir.WriteFile("AGENTS.md", "agents");
  dir.WriteFile("SOUL.md", "soul");
  dir.WriteFile("OWNER.md", "");
  dir.WriteFile("README.md", "not a known file");
  std::vector<FileDef> files = ScanFiles(dir.path().string(), log::Default());
  ASSERT_THAT(files, ElementsAre(Field(&FileDef::name, "SOUL.md"), Field(&FileDef::name, "AGENTS.md")));
  EXPECT_EQ(files[0].path, "SOUL.md");
  EXPECT_EQ(files[0].content, "soul");
  EXPECT_EQ(files[0].content_hash, Sha256Hex("soul"));
  EXPECT_EQ(files[0].file_size, 4);

  // Each known name is present but unusable: a directory, a file with a NUL byte and one with
  // invalid UTF-8.
  testing::TempDir bad;
  std::filesystem::create_directory(bad.Path("SOUL.md"));
  bad.WriteFile("OWNER.md", std::string("a\0b", 3));
  bad.WriteFile("AGENTS.md", "caf\xe9");
  EXPECT_THAT(ScanFiles(bad.path().string(), log::Default()), IsEmpty());
  EXPECT_THAT(ScanFiles("", log::Default()), IsEmpty());
  EXPECT_THAT(ScanFiles(bad.Path("missing").string(), log::Default()), IsEmpty());
}

// The link leading outside is dropped, while the one to notes/owner.txt is read and keeps the name
// OWNER.md.
TEST(ScanFilesTest, LongFileAndSymlinks) {
  testing::TempDir dir;
  testing::TempDir outside;
  outside.WriteFile("soul.txt", "outside");
  std::filesystem::create_symlink(outside.Path("soul.txt"), dir.Path("SOUL.md"));
  dir.WriteFile("notes/owner.txt", "owner inside");
  std::filesystem::create_symlink(dir.Path("notes/owner.txt"), dir.Path("OWNER.md"));
  const std::string big = Digits(100000);
  dir.WriteFile("AGENTS.md", big);

  std::vector<FileDef> files = ScanFiles(dir.path().string(), log::Default());
  ASSERT_THAT(files, ElementsAre(Field(&FileDef::name, "OWNER.md"), Field(&FileDef::name, "AGENTS.md")));
  EXPECT_EQ(files[0].content, "owner inside");
  const FileDef& agents = files[1];
  EXPECT_EQ(agents.file_size, 100000);
  EXPECT_EQ(agents.content.size(), 65536u);
  // Only 65537 bytes are read, so the hash and the tail of the content come from that prefix,
  // while file_size still reports all 100000 bytes.
  EXPECT_EQ(agents.content_hash, Sha256Hex(big.substr(0, 65537)));
  EXPECT_EQ(agents.content, truncateWithHeadTail(big.substr(0, 65537), 65536));
}

// Covers content without a final newline, with one, and empty. X.md shows that the formatter
// accepts paths other than the known names.
TEST(WorkspaceFormatForPromptTest, SectionsEndWithABlankLine) {
  EXPECT_EQ(FormatForPrompt({}), "");
  EXPECT_EQ(FormatForPrompt({{"OWNER.md", "owner"}, {"AGENTS.md", "agents\n"}, {"X.md", ""}}),
            "## Project Context\n\n"
            "The following files provide project-specific instructions and context:\n\n"
            "### From OWNER.md\n\nowner\n\n"
            "### From AGENTS.md\n\nagents\n\n"
            "### From X.md\n\n\n\n");
}

}  // namespace
}  // namespace ostrel::workspace
