/*
 * Runs the search tools against real files in temporary directories and compares their output
 * text. The fixture points a path policy at a fresh directory, and its helpers turn JSON arguments
 * into the string form the tools take. Most cases are tables of arguments and expected output. The
 * last test builds its own home directory and workspace, because it checks what the policy keeps
 * out of a walk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "coder/tools/tools.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace ostrel::coder::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each test gets its own directory and policy, so files written by one test are not seen by
// another.
class SearchToolsTest : public ::testing::Test {
 protected:
  // `dir_` is declared before `policy_` and is therefore constructed first. Swapping the two
  // members would read the path of a directory object that does not exist yet.
  SearchToolsTest() : policy_(dir_.path().string()) {}

  // Relative paths in the arguments resolve against the workspace root, which is `dir_`, so
  // expected output can use short names.
  ToolResult Grep(const nlohmann::json& args, Options o = Options{}) {
    return GrepTool(Context::Background(), policy_, "c", args.dump(), o);
  }
  ToolResult Find(const nlohmann::json& args, Options o = Options{}) {
    return FindTool(Context::Background(), policy_, "c", args.dump(), o);
  }
  ToolResult Ls(const nlohmann::json& args) { return LsTool(Context::Background(), policy_, "c", args.dump(), Options{}); }

  testing::TempDir dir_;
  afs::Policy policy_;
};

TEST_F(SearchToolsTest, GrepGlobsAndSkippedDirectories) {
  dir_.WriteFile("a.txt", "needle one\n");
  dir_.WriteFile("sub/b.txt", "needle two\n");
  dir_.WriteFile("sub/c.md", "needle three\n");
  dir_.WriteFile(".git/config", "needle git\n");
  dir_.WriteFile("node_modules/m/x.txt", "needle module\n");
  // The explicit length of 8 keeps the two NUL bytes, which a plain C string would lose. The file
  // contains the searched word, yet no case expects it, which shows that binary files are left
  // out.
  dir_.WriteFile("bin.dat", std::string("needle\0\0", 8));
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string want;
  };
  const Case cases[] = {
      {"no glob", {{"pattern", "needle"}},
       "a.txt:1: needle one\nsub/b.txt:1: needle two\nsub/c.md:1: needle three"},
      {"glob matches the top only", {{"pattern", "needle"}, {"glob", "*.txt"}}, "a.txt:1: needle one"},
      {"recursive glob", {{"pattern", "needle"}, {"glob", "**/*.txt"}},
       "a.txt:1: needle one\nsub/b.txt:1: needle two"},
      {"single file by base name", {{"pattern", "needle"}, {"path", "sub/b.txt"}}, "b.txt:1: needle two"},
      {"single file, glob misses", {{"pattern", "needle"}, {"path", "sub/b.txt"}, {"glob", "*.md"}},
       "No files matched glob"},
      {"no match", {{"pattern", "absent"}}, "No matches found"},
      {"searching a skipped directory finds nothing", {{"pattern", "needle"}, {"path", "node_modules"}},
       "No matches found"},
  };
  // The trace names the failing row, since all rows share the same assertions.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r = Grep(c.args);
    EXPECT_FALSE(r.error) << r.output;
    EXPECT_EQ(r.output, c.want);
  }
}

TEST_F(SearchToolsTest, GrepLiteralCaseAndContext) {
  dir_.WriteFile("lit.txt", "a.b\naxb\nABC\n");
  // With context 2, l2 and l3 lead up to MATCH4, and l5 and MATCH6 follow it. MATCH6 is consumed
  // as context, so it appears indented and without a number, and l7 and l8 are not printed.
  dir_.WriteFile("ctx.txt", "l1\nl2\nl3\nMATCH4\nl5\nMATCH6\nl7\nl8\nl9\n");
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string want;
  };
  const Case cases[] = {
      {"literal", {{"pattern", "a.b"}, {"literal", true}, {"path", "lit.txt"}}, "lit.txt:1: a.b"},
      {"regex", {{"pattern", "a.b"}, {"path", "lit.txt"}}, "lit.txt:1: a.b\nlit.txt:2: axb"},
      {"ignore case", {{"pattern", "abc"}, {"ignoreCase", true}, {"path", "lit.txt"}}, "lit.txt:3: ABC"},
      {"context with a match inside the after-context",
       {{"pattern", "MATCH"}, {"context", 2}, {"path", "ctx.txt"}},
       "  l2\n  l3\nctx.txt:4: MATCH4\n  l5\n  MATCH6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Grep(c.args).output, c.want);
  }
  // A context of 50 is held to 20.
  std::string many;
  for (int i = 0; i < 30; ++i) many += "x\n";
  dir_.WriteFile("many.txt", many + "HIT\n" + many);
  const std::string out = Grep({{"pattern", "HIT"}, {"context", 50}, {"path", "many.txt"}}).output;
  // 20 lines before, the match and 20 lines after make 41 lines, joined by 40 line feeds.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 40);
}

TEST_F(SearchToolsTest, GrepLimitsAndFailures) {
  std::string lines;
  for (int i = 0; i < 10; ++i) lines += "hit\n";
  dir_.WriteFile("hits.txt", lines);
  // The limit counts output lines; reaching it uncut gets no notice.
  EXPECT_EQ(Grep({{"pattern", "hit"}, {"limit", 3}}).output, "hits.txt:1: hit\nhits.txt:2: hit\nhits.txt:3: hit");
  Options capped;
  capped.max_grep_matches = 2;
  // The requested 50 is lowered to the option's 2.
  EXPECT_EQ(Grep({{"pattern", "hit"}, {"limit", 50}}, capped).output, "hits.txt:1: hit\nhits.txt:2: hit");
  // Output above 50KB is cut with the size notice.
  std::string wide;
  // Each of the 200 output lines is a little over 400 bytes with its prefix, about 82,900 bytes in
  // all. The cut keeps 123 whole lines, or 50,936 bytes, so the size shown begins with 4.
  for (int i = 0; i < 200; ++i) wide += std::string(400, 'w') + "\n";
  dir_.WriteFile("wide.txt", wide);
  Options roomy;
  roomy.max_grep_matches = 1000;
  const std::string short_of_limit = Grep({{"pattern", "w"}, {"path", "wide.txt"}, {"limit", 300}}, roomy).output;
  // The extra 64 bytes leave room for the notice that follows the cut text.
  EXPECT_LE(short_of_limit.size(), 51200u + 64);
  EXPECT_NE(short_of_limit.find("\n... [truncated]\n(output truncated at 4"), std::string::npos);
  EXPECT_TRUE(short_of_limit.ends_with("KB)"));
  // The same file and the same byte cut as above, but now the 200 collected lines equal the limit,
  // which selects the other notice.
  const std::string at_limit = Grep({{"pattern", "w"}, {"path", "wide.txt"}, {"limit", 200}}, roomy).output;
  EXPECT_TRUE(at_limit.ends_with("\n... [truncated]\n(match limit: 200 matches)"));
  // A match line is cut after 500 characters.
  dir_.WriteFile("longline.txt", std::string(600, 'z') + "\n");
  EXPECT_EQ(Grep({{"pattern", "z"}, {"path", "longline.txt"}}).output,
            "longline.txt:1: " + std::string(500, 'z') + "... [truncated]");

  struct Case {
    std::string name;
    nlohmann::json args;
    std::string want;
  };
  // The pattern of 2049 characters is one over the limit. Only the start of each message is
  // compared, because the regex error goes on with text that comes from RE2.
  const Case cases[] = {
      {"no pattern", {{"pattern", ""}}, "error: pattern is required"},
      {"pattern too long", {{"pattern", std::string(2049, 'a')}},
       "error: pattern exceeds maximum length of 2048 characters"},
      {"bad regex", {{"pattern", "(unclosed"}}, "error: invalid regex: "},
      {"missing path", {{"pattern", "x"}, {"path", "nope"}}, "error: path not found: nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r = Grep(c.args);
    EXPECT_TRUE(r.error);
    EXPECT_THAT(r.output, StartsWith(c.want));
  }
}

TEST_F(SearchToolsTest, FindPatternsAndLimits) {
  dir_.WriteFile("README.md", "");
  dir_.WriteFile("notes.txt", "");
  dir_.WriteFile("docs/guide.md", "");
  dir_.WriteFile("docs/deep/more.md", "");
  dir_.WriteFile(".git/HEAD.md", "");
  dir_.WriteFile("node_modules/pkg/readme.md", "");
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string want;
  };
  const Case cases[] = {
      {"top level only", {{"pattern", "*.md"}}, "README.md"},
      {"any depth", {{"pattern", "**/*.md"}}, "README.md\ndocs/deep/more.md\ndocs/guide.md"},
      {"double star inside a segment", {{"pattern", "**.md"}}, "README.md"},
      {"under a directory", {{"pattern", "docs/**/*.md"}}, "docs/deep/more.md\ndocs/guide.md"},
      {"from a sub-directory", {{"pattern", "*.md"}, {"path", "docs"}}, "guide.md"},
      {"nothing", {{"pattern", "*.go"}}, "No files found matching pattern"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r = Find(c.args);
    EXPECT_FALSE(r.error) << r.output;
    EXPECT_EQ(r.output, c.want);
  }
  EXPECT_EQ(Find({{"pattern", "x"}, {"path", "nope"}}).output, "error: path not found: nope");
  EXPECT_EQ(Find({{"pattern", "x"}, {"path", "notes.txt"}}).output, "error: not a directory: notes.txt");
  EXPECT_EQ(Find({{"pattern", ""}}).output, "error: pattern is required");
}

TEST_F(SearchToolsTest, FindStopsAtTheLimitWithoutNotice) {
  // Five more files than the default limit of 1000. Paths of about a dozen bytes each keep the
  // output far below the byte budget, so no cut and no notice can come from there.
  for (int i = 0; i < 1005; ++i) dir_.WriteFile("f/" + std::to_string(10000 + i) + ".txt", "");
  const std::string out = Find({{"pattern", "**/*.txt"}}).output;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 999);  // 1000 paths
  EXPECT_EQ(out.find("[truncated]"), std::string::npos);
}

TEST_F(SearchToolsTest, LsSortsCaseInsensitivelyAndMarksDirectories) {
  dir_.WriteFile("B", "");
  dir_.WriteFile("a", "");
  dir_.WriteFile("c/x", "");
  std::filesystem::create_directory_symlink(dir_.Path("c"), dir_.Path("d_link"));
  EXPECT_EQ(Ls({}).output, "a\nB\nc/\nd_link/");
  // The limit applies after sorting, so the first two names in sorted order remain. Stopping at
  // the limit alone adds no notice.
  EXPECT_EQ(Ls({{"limit", 2}}).output, "a\nB");
  EXPECT_EQ(Ls({{"path", "c/x"}}).output, "error: not a directory: c/x");
  EXPECT_EQ(Ls({{"path", "zz"}}).output, "error: path not found: zz");
  EXPECT_EQ(Ls({{"path", "c/"}}).output, "x");
  std::filesystem::create_directory(dir_.Path("empty"));
  ToolResult empty = Ls({{"path", "empty"}});
  // An empty directory is a success with empty output, not an error.
  EXPECT_EQ(empty.output, "");
  EXPECT_FALSE(empty.error);
}


// The walk of grep and find passes every entry through the path policy, not
// only its starting point: a search from the workspace or from the home
// directory never reads a key in ~/.ssh, a cloud credential or the
// configuration key, a link out of the workspace is not followed, and a FIFO
// is not opened.
TEST(SearchConfinementTest, WalksNeverReachBlockedFilesOrLeaveThroughLinks) {
  testing::TempDir home;
  // The policy resolves "~" through HOME, so it must point at the temporary directory before the
  // policy is built and used below.
  testing::ScopedEnv home_env("HOME", home.path().c_str());
  home.WriteFile(".ssh/id_ed25519", "SECRET ssh key\n");
  home.WriteFile(".aws/credentials", "SECRET aws\n");
  home.WriteFile(".ostrel/config.key", "SECRET config key\n");
  home.WriteFile("notes.txt", "SECRET plain notes outside\n");
  home.WriteFile("ws/real.txt", "SECRET in the workspace\n");
  const std::filesystem::path ws = home.Path("ws");
  // Four links cover the cases: two lead to the key file and its directory, one to a readable file
  // outside the workspace, and one stays inside it. Only the last may be followed.
  std::filesystem::create_symlink(home.Path(".ssh/id_ed25519"), ws / "k");
  std::filesystem::create_symlink(home.Path("notes.txt"), ws / "out");
  std::filesystem::create_symlink(ws / "real.txt", ws / "inside");
  std::filesystem::create_directory_symlink(home.Path(".ssh"), ws / "sshdir");
  // Opening a FIFO for reading normally blocks until a writer appears, so a search that opened it
  // would hang here rather than fail.
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
  const afs::Policy policy(ws.string());

  auto grep = [&](std::string path) {
    nlohmann::json args{{"pattern", "SECRET"}, {"path", std::move(path)}};
    return GrepTool(Context::Background(), policy, "c", args.dump(), Options{});
  };
  ToolResult in_ws = grep(".");
  EXPECT_FALSE(in_ws.error) << in_ws.output;
  // Exact equality also proves that "k", "out", "sshdir" and "pipe" contributed nothing. "inside"
  // comes first by byte order.
  EXPECT_EQ(in_ws.output, "inside:1: SECRET in the workspace\nreal.txt:1: SECRET in the workspace");

  ToolResult from_home = grep("~");
  EXPECT_FALSE(from_home.error) << from_home.output;
  // The same notes.txt is found when reached directly from the home directory, though the
  // workspace link to it was refused above. Links are held to a stricter rule than ordinary
  // entries.
  EXPECT_THAT(from_home.output, HasSubstr("notes.txt:1: SECRET plain notes outside"));
  EXPECT_THAT(from_home.output, HasSubstr("ws/real.txt:1: SECRET in the workspace"));
  for (const char* secret : {"ssh key", "aws", "config key"}) {
    EXPECT_THAT(from_home.output, Not(HasSubstr(secret)));
  }

  nlohmann::json all{{"pattern", "**"}, {"path", "~"}};
  ToolResult found = FindTool(Context::Background(), policy, "c", all.dump(), Options{});
  EXPECT_FALSE(found.error) << found.output;
  // Find prints names rather than contents, so this checks that refused entries are not even
  // listed.
  for (const char* hidden : {".ssh", ".aws", "config.key", "ws/k", "ws/out"}) {
    EXPECT_THAT(found.output, Not(HasSubstr(hidden)));
  }
  EXPECT_THAT(found.output, HasSubstr("ws/inside"));
}

}  // namespace
}  // namespace ostrel::coder::tools
