/*
 * Tests the front matter parser on literal strings and the scanner on real files in temporary
 * directories. Each ScanTest case gets a fresh workspace, builds its tree there and then calls
 * Run, which scans ".skills" unless told otherwise. Expected names are listed in sorted order, so
 * the same assertion checks both which files were accepted and how they were ordered.
 */
#include "server/skills/scanner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "lib/runtime/text.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::skills {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;

// The rows reach each successful return of ParseFrontmatter. Where no complete block is
// recognised, the expected body is the entire input, opening line included.
TEST(ParseFrontmatterTest, SplitsFrontMatterAndBody) {
  struct Case {
    std::string name, content;
    Frontmatter want_fm;
    std::string want_body;
  };
  const Case cases[] = {
      {"full", "---\ndescription: Code review\nalways_active: true\n---\nBody",
       {"Code review", true}, "Body"},
      {"no front matter", "# Title\ntext", {}, "# Title\ntext"},
      {"empty front matter", "---\n---\nafter", {}, "after"},
      {"only fences", "---\n---", {}, ""},
      {"closing at end", "---\ndescription: d\n---", {"d", false}, ""},
      {"no closing fence", "---\ndescription: d\nbody", {}, "---\ndescription: d\nbody"},
      {"crlf fences not recognised", "---\r\ndescription: d\r\n---\r\nBody", {},
       "---\r\ndescription: d\r\n---\r\nBody"},
      {"unknown keys ignored", "---\nname: other\ndescription: x\n---\nB", {"x", false}, "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ParsedSkill> r = ParseFrontmatter(c.content);
    // Must be an ASSERT, because the next lines dereference r. A failure here also ends the test
    // before the remaining rows run.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->frontmatter, c.want_fm);
    EXPECT_EQ(r->body, c.want_body);
  }
}

// The unclosed "[" makes yaml-cpp throw. Only the prefix is compared, since the rest of the
// message is the library's wording.
TEST(ParseFrontmatterTest, InvalidYamlIsAnError) {
  Result<ParsedSkill> r = ParseFrontmatter("---\ndescription: [unclosed\n---\nBody");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("parse YAML: "));
}

class ScanTest : public ::testing::Test {
 protected:
  Result<std::vector<SkillDef>> Run(std::string_view skills_dir = ".skills") {
    // The temporary string lives until the call returns, which is long enough because the SkillDef
    // fields own their text.
    return Scan(dir_.path().string(), skills_dir, log::Default());
  }
  testing::TempDir dir_;
};

TEST_F(ScanTest, NamesPathsAndFields) {
  // The text after the closing line is "\n  Dig deep.  \n", so the blank line and the outer spaces
  // must be trimmed from the instructions.
  dir_.WriteFile(".skills/research/deep.md",
                 "---\ndescription: Deep research\n---\n\n  Dig deep.  \n");
  // The extension matches in any letter case and is removed from the name.
  dir_.WriteFile(".skills/Guide.MD", "Guide text");
  dir_.WriteFile(".skills/notes.txt", "ignored");
  dir_.WriteFile(".skills/.hidden/h.md", "hidden dirs are searched");
  dir_.WriteFile(".skills/empty.md", "");
  dir_.WriteFile(".skills/bad.md", "---\ndescription: [x\n---\nText");

  Result<std::vector<SkillDef>> r = Run();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Byte order of the first characters: "." before "G" before "b" before "r". The .txt file and
  // the empty file are absent.
  ASSERT_THAT(*r, ElementsAre(Field(&SkillDef::name, ".hidden/h"), Field(&SkillDef::name, "Guide"),
                              Field(&SkillDef::name, "bad"),
                              Field(&SkillDef::name, "research/deep")));
  const SkillDef& deep = (*r)[3];
  EXPECT_EQ(deep.path, ".skills/research/deep.md");
  EXPECT_EQ(deep.description, "Deep research");
  EXPECT_EQ(deep.instructions, "Dig deep.");
  EXPECT_EQ(deep.content_hash, Sha256Hex("---\ndescription: Deep research\n---\n\n  Dig deep.  \n"));
  EXPECT_EQ(deep.content_hash.size(), 64u);
  // 4 bytes of opening fence, 27 of description line, 4 of closing fence and 15 of body, counted
  // before trimming.
  EXPECT_EQ(deep.file_size, 50);
  // A broken front matter keeps the skill with the whole file as its body.
  EXPECT_EQ((*r)[2].instructions, "---\ndescription: [x\n---\nText");
  EXPECT_EQ((*r)[2].description, "");
}

// Files on both sides of the limit show that it is inclusive: 65536 bytes are accepted and 65537
// are not.
TEST_F(ScanTest, SizeLimitBinaryAndSymlinks) {
  dir_.WriteFile(".skills/exact.md", std::string(65536, 'a'));
  dir_.WriteFile(".skills/over.md", std::string(65537, 'a'));
  // The explicit length keeps the bytes after the NUL, where a plain C string would end at "a".
  dir_.WriteFile(".skills/nul.md", std::string("a\0b", 3));
  // 0xe9 announces a three-byte UTF-8 sequence, but the file ends there.
  dir_.WriteFile(".skills/latin1.md", "caf\xe9");
  dir_.WriteFile("inside.md", "inside the workspace");
  testing::TempDir outside;
  outside.WriteFile("secret.md", "outside");
  std::filesystem::create_symlink(outside.Path("secret.md"), dir_.Path(".skills/escape.md"));
  std::filesystem::create_symlink(dir_.Path("inside.md"), dir_.Path(".skills/link.md"));

  Result<std::vector<SkillDef>> r = Run();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The accepted link is named after itself, not after its target inside.md.
  ASSERT_THAT(*r, ElementsAre(Field(&SkillDef::name, "exact"), Field(&SkillDef::name, "link")));
  EXPECT_EQ((*r)[0].file_size, 65536);
  EXPECT_EQ((*r)[1].instructions, "inside the workspace");
}

// The names ".skills" and "linked/skills" both pass the textual check of the setting. Only the
// comparison of resolved paths shows that they lead outside, and the result is then an empty list,
// not an error.
TEST_F(ScanTest, ALinkedSkillsDirectoryIsReadOnlyInsideTheWorkspace) {
  testing::TempDir outside;
  outside.WriteFile("skills/secret.md", "outside the workspace");
  std::filesystem::create_symlink(outside.Path("skills"), dir_.Path(".skills"));
  Result<std::vector<SkillDef>> escaped = Run();
  ASSERT_TRUE(escaped.has_value()) << escaped.error().message();
  EXPECT_THAT(*escaped, ::testing::IsEmpty());
  // The same through a linked parent directory.
  std::filesystem::create_symlink(outside.path(), dir_.Path("linked"));
  EXPECT_THAT(Run("linked/skills").value(), ::testing::IsEmpty());

  // A link that stays inside the workspace is followed.
  std::filesystem::remove(dir_.Path(".skills"));
  dir_.WriteFile("real/inner.md", "inside");
  // The previous link had to be removed first, because create_symlink fails when the path exists.
  std::filesystem::create_symlink(dir_.Path("real"), dir_.Path(".skills"));
  // The name is relative to the linked directory, so "real" does not appear in it.
  EXPECT_THAT(Run().value(), ElementsAre(Field(&SkillDef::name, "inner")));
}

TEST_F(ScanTest, UnreadableSubdirectoryDoesNotStopTheWalk) {
  // Permission bits do not stop root from opening the directory, so the test would prove nothing.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  dir_.WriteFile(".skills/a/locked.md", "locked");
  dir_.WriteFile(".skills/b/open.md", "open");
  // Permissions are dropped only after the file is written, since creating it needs access to the
  // directory.
  std::filesystem::permissions(dir_.Path(".skills/a"), std::filesystem::perms::none);
  Result<std::vector<SkillDef>> r = Run();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_THAT(*r, ElementsAre(Field(&SkillDef::name, "b/open")));
}

TEST_F(ScanTest, SkillsDirSettings) {
  EXPECT_THAT(Run().value(), ::testing::IsEmpty());  // no directory: nothing, no error
  EXPECT_THAT(Scan("", ".skills", log::Default()).value(), ::testing::IsEmpty());
  struct Case {
    std::string name, skills_dir, want;
  };
  // The messages quote the setting as given, not its normalised form: the last row expects
  // "a/../../x", not "../x".
  const Case cases[] = {
      {"absolute", "/etc", "skills: skillsDir must be relative, got \"/etc\""},
      {"dot dot", "..", "skills: skillsDir escapes workspace: \"..\""},
      {"escapes after cleaning", "a/../../x", "skills: skillsDir escapes workspace: \"a/../../x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<SkillDef>> r = Run(c.skills_dir);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace ostrel::skills
