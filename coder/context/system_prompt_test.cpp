/*
 * Checks the prompt assembly by comparing exact strings and byte counts, with real files in
 * temporary directories for the loaders. The AGENTS.md loader walks up to "/", so the expected
 * texts hold only where no directory above the temporary one has an AGENTS.md of its own.
 * Separators and newlines are part of the expected values, so a change of spacing in the prompt
 * texts or the joins shows up here.
 */
#include "coder/context/system_prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "coder/context/prompts.h"
#include "testing/temp_dir.h"

namespace ostrel::coder::context {
namespace {

using ::ostrel::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(TruncateContentTest, KeepsHeadAndTailAroundTheMarker) {
  // A running alphabet makes a shifted cut visible, which a string of one repeated letter would
  // hide.
  const std::string ascii = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += static_cast<char>('a' + i % 26);
    return s;
  }();
  // "é" is two bytes; at byte 40 its second byte would be cut.
  const std::string multibyte = std::string(39, 'x') + "\xC3\xA9" + std::string(20, 'y');
  struct Case {
    std::string name, text;
    int max;
    std::string want;
  };
  // For the maximum of 60, the 31-byte marker leaves 29 bytes: 29 * 70 / 100 gives 20 for the head
  // and the other 9 go to the tail, which starts at 100 - 9 = 91.
  const Case cases[] = {
      {"fits", "short", 10, "short"},
      {"head, marker, tail", ascii, 60,
       ascii.substr(0, 20) + std::string(kTruncationMarker) + ascii.substr(91)},
      {"small limit: head only", ascii, 40, ascii.substr(0, 40)},
      {"small limit never splits a character", multibyte, 40, std::string(39, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = TruncateContent(c.text, c.max);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), static_cast<size_t>(std::max(c.max, 0)));
  }
  // With the marker, a cut that would fall inside a character moves off it.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";
  // Room is 101 - 31 = 70, so the head would end at 49 and the tail start at 200 - 21 = 179. Both
  // are odd and fall inside a two-byte character; they move to 48 and 180, and the result has 99
  // bytes.
  std::string cut = TruncateContent(wide, 101);
  EXPECT_LE(cut.size(), 101u);
  // Each character takes two bytes, so an even length on either side of the marker means that no
  // character was split.
  EXPECT_EQ(cut.find(kTruncationMarker) % 2, 0u);
  EXPECT_EQ((cut.size() - cut.find(kTruncationMarker) - kTruncationMarker.size()) % 2, 0u);
}

TEST(LoadAgentsMDTest, GlobalThenRootDownToTheWorkspace) {
  TempDir dir;
  dir.WriteFile("global/AGENTS.md", "global rules");
  dir.WriteFile("ws/AGENTS.md", "outer");
  dir.WriteFile("ws/empty/AGENTS.md", "");  // adds nothing, not even a separator
  dir.WriteFile("ws/empty/inner/AGENTS.md", "inner");
  const std::string ws = dir.Path("ws/empty/inner").string();
  // The global directory lies beside the workspace, not above it, so its file is reached only
  // through the second argument.
  EXPECT_EQ(LoadAgentsMDWithBudget(ws, dir.Path("global").string(), std::nullopt),
            "global rules\n\n---\n\nouter\n\n---\n\ninner");
  // A trailing slash and no global directory.
  EXPECT_EQ(LoadAgentsMDWithBudget(ws + "/", "", std::nullopt), "outer\n\n---\n\ninner");
  // Nothing anywhere.
  TempDir bare;
  EXPECT_EQ(LoadAgentsMDWithBudget(bare.path().string(), "", std::nullopt), "");
}

TEST(LoadAgentsMDTest, BudgetCutsEachFileAndTheWhole) {
  TempDir dir;
  // Larger than both defaults, 65536 for a file and 24000 for the total, so each limit has
  // something to cut.
  const std::string big(70000, 'a');
  dir.WriteFile("g/AGENTS.md", big);
  dir.WriteFile("w/AGENTS.md", big);
  dir.WriteFile("w/x/AGENTS.md", big);
  const std::string ws = dir.Path("w/x").string();

  // A budget of zeros selects the defaults, unlike std::nullopt, which turns the limits off.
  std::string one = LoadAgentsMDWithBudget(ws, "", AgentsMDBudget{});
  // Without the global file: two files of 65536 bytes each, cut again to 24000.
  EXPECT_EQ(one.size(), 24000u);
  EXPECT_THAT(one, HasSubstr(kTruncationMarker));

  // The huge total takes the second cut out of play, and the workspace "w" has a single file, so
  // only the per-file limit acts. The size is exact because ASCII text needs no move to a
  // character boundary.
  std::string per_file = LoadAgentsMDWithBudget(dir.Path("w").string(), "", AgentsMDBudget{.total = 1 << 30});
  EXPECT_EQ(per_file.size(), 65536u);
  EXPECT_THAT(per_file, HasSubstr(kTruncationMarker));

  // Three files and two separators of 7 bytes: 210014 bytes, so nothing was cut.
  std::string all = LoadAgentsMDWithBudget(ws, dir.Path("g").string(), std::nullopt);
  EXPECT_EQ(all.size(), 3 * 70000 + 2 * kAgentsMDSeparator.size());
}

TEST(LoadSkillsTest, ThreeDirectoriesLaterWins) {
  TempDir dir;
  // "deploy" exists in all three directories, so the text that survives shows which one was read
  // last.
  dir.WriteFile("global/skills/deploy.md", "global deploy");
  dir.WriteFile("global/skills/review.md", "  review code \n");
  dir.WriteFile("ws/.ostrel-coder/skills/deploy.md", "coder deploy");
  dir.WriteFile("ws/skills/deploy.md", "workspace deploy");
  // The extension matches in any letter case, while the name keeps its own, which the sort order
  // below depends on.
  dir.WriteFile("ws/skills/Build.MD", "build it");
  dir.WriteFile("ws/skills/notes.txt", "not a skill");
  dir.WriteFile("ws/skills/x.md/inside.md", "a directory is not a skill");
  dir.WriteFile("ws/skills/.md", "no name");

  std::vector<Skill> skills = LoadSkills(dir.Path("global").string(), dir.Path("ws").string());
  ASSERT_EQ(skills.size(), 3u);
  EXPECT_EQ(skills[0].name, "Build");  // byte order: upper case first
  EXPECT_EQ(skills[1].name, "deploy");
  EXPECT_EQ(skills[1].instructions, "workspace deploy");
  EXPECT_EQ(skills[2].name, "review");
  EXPECT_EQ(skills[2].instructions, "review code");

  // The exact comparison also shows that no blank line is left after the last skill.
  EXPECT_EQ(FormatSkillsForPrompt(skills),
            "## Skills\n\n### Build\n\nbuild it\n\n### deploy\n\nworkspace deploy\n\n### review\n\nreview code");
  // Empty arguments name no directory at all; the working directory is not searched in their
  // place.
  EXPECT_TRUE(LoadSkills("", "").empty());
  EXPECT_EQ(FormatSkillsForPrompt({}), "");
}

TEST(BuildSystemPromptTest, AssemblesTheSections) {
  // The platform is passed in, as an empty one would make the expected text depend on the machine
  // running the test.
  std::string full = BuildSystemPromptWithEnv("project rules", "", "## Skills\n\n### a\n\nA", "linux",
                                              "/home/u", "/work/ws");
  EXPECT_TRUE(full.starts_with(kCodingPrompt));
  EXPECT_THAT(full, HasSubstr(std::string(kCodingPrompt) + "\n\nproject rules\n\n## Skills"));
  EXPECT_THAT(full, HasSubstr("\n## Environment\n\n- Platform: linux (Linux)\n- Home directory: /home/u\n"
                              "- Workspace root: /work/ws\n"));
  EXPECT_TRUE(full.ends_with(kPathResolutionSection));

  // With an empty home directory its line is missing from the block, and comparing the whole
  // string proves that the empty sections leave no stray blank lines.
  std::string bare = BuildSystemPromptWithEnv("", "You are a bot.", "", "linux", "", "/w");
  EXPECT_EQ(bare, "You are a bot.\n## Environment\n\n- Platform: linux (Linux)\n- Workspace root: /w\n" +
                      std::string(kPathResolutionSection));
  EXPECT_THAT(bare, Not(HasSubstr("## Skills")));
}

}  // namespace
}  // namespace ostrel::coder::context
