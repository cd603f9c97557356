/*
 * Calls the file tools on real files in a temporary workspace and compares both the answer text
 * and what is left on disk. The fixture's wrappers serialize a JSON object, so argument parsing is
 * tested along with the work itself. Many tests walk a table of named cases, and the failure
 * tables compare only the start of a message where the rest may vary. Tests that need a special
 * context or special options call the tool functions directly. Links, FIFOs and cancellation are
 * covered as refusals that must leave files unchanged.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "coder/tools/tools.h"
#include "testing/deep_json.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::coder::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds only the start of a PNG: the signature and the header chunk with the two sizes, followed
// by zero bytes. There is no real picture data, which is enough because ReadImage decodes no more
// than the configuration.
std::string Png(uint32_t w, uint32_t h) {
  std::string s = "\x89PNG\r\n\x1a\n";
  // The length is given because the literal holds NUL bytes, at which a plain conversion to
  // std::string would stop.
  s += std::string("\0\0\0\x0d", 4) + "IHDR";
  for (uint32_t v : {w, h}) {
    // PNG numbers are stored with the high byte first: 800 is 0x320 and becomes 00 00 03 20.
    for (int k = 3; k >= 0; --k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  }
  s += std::string("\x08\x02\0\0\0", 5) + std::string(64, '\0');
  return s;
}

// Each test gets its own directory and a policy rooted there, so relative paths in the arguments
// land in that directory and tests do not see each other's files.
class FileToolsTest : public ::testing::Test {
 protected:
  FileToolsTest() : policy_(dir_.path().string()) {}

  ToolResult Read(const nlohmann::json& args) { return ReadTool(ctx_, policy_, "c", args.dump(), Options{}); }
  ToolResult Write(const nlohmann::json& args) { return WriteTool(ctx_, policy_, "c", args.dump(), Options{}); }
  ToolResult Edit(const nlohmann::json& args, Options o = Options{}) {
    return EditTool(ctx_, policy_, "c", args.dump(), o);
  }
  ToolResult Truncate(const nlohmann::json& args) {
    return TruncateFileTool(ctx_, policy_, "c", args.dump(), Options{});
  }
  // Both ends are included and no line feed follows the last line: Lines(1, 2) is "line1\nline2".
  // Tests that need a final line feed add it themselves.
  std::string Lines(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "line" + std::to_string(i) + (i < to ? "\n" : "");
    return s;
  }

  // Declared before policy_ because the constructor reads its path while the policy is being
  // built.
  testing::TempDir dir_;
  afs::Policy policy_;
  Context ctx_ = Context::Background();
};

TEST_F(FileToolsTest, ReadWindowsAndNotices) {
  // 2500 lines exceed the default window of 2000, and the next file fills it exactly; together
  // they pin down when the notice appears.
  dir_.WriteFile("long.txt", Lines(1, 2500) + "\n");
  dir_.WriteFile("exact.txt", Lines(1, 2000) + "\n");
  dir_.WriteFile("blank.txt", "\n\nthird\n");
  dir_.WriteFile("crlf.txt", "a\r\nb\r\n");
  dir_.WriteFile("empty.txt", "");
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string want;
  };
  const Case cases[] = {
      {"default window is cut", {{"path", "long.txt"}}, Lines(1, 2000) + "\n... [truncated]"},
      {"offset to the end has no notice", {{"path", "long.txt"}, {"offset", 2400}}, Lines(2401, 2500)},
      {"exactly the window", {{"path", "exact.txt"}}, Lines(1, 2000)},
      {"limit and offset", {{"path", "long.txt"}, {"offset", 9}, {"limit", 2}}, "line10\nline11\n... [truncated]"},
      {"negative offset counts as 0", {{"path", "blank.txt"}, {"offset", -3}}, "\n\nthird"},
      {"crlf read without carriage returns", {{"path", "crlf.txt"}}, "a\nb"},
      {"empty file", {{"path", "empty.txt"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r = Read(c.args);
    EXPECT_FALSE(r.error) << r.output;
    EXPECT_EQ(r.output, c.want);
  }
}

TEST_F(FileToolsTest, ReadFailuresAndBinarySniffing) {
  std::string controls40, controls20;
  for (int i = 0; i < 100; ++i) {
    // 40 and 20 control characters in 100. The first file must be refused and the second read as
    // text, so a few control characters alone do not make a file binary.
    controls40.push_back(i < 40 ? '\x01' : 'a');
    controls20.push_back(i < 20 ? '\x01' : 'a');
  }
  dir_.WriteFile("c40.bin", controls40);
  dir_.WriteFile("c20.txt", controls20);
  // The explicit length of 7 keeps the NUL and what follows it in the string.
  dir_.WriteFile("nul.bin", std::string("abc\0def", 7));
  dir_.WriteFile("pic.png", Png(800, 600));
  // Only the width breaks the limit of 4096, which shows that one side is enough for a refusal.
  dir_.WriteFile("wide.png", Png(5000, 10));
  dir_.WriteFile("pic.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(40, '\0'));
  // One byte more than 1048576 before the line feed. The file is plain text, so it gets past the
  // binary check and fails in the line reader.
  dir_.WriteFile("long_line.txt", std::string(1048577, 'x') + "\n");
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string want;  // prefix
  };
  // 1.5 is a JSON number but not an integer, and must be refused instead of being rounded.
  const Case cases[] = {
      {"no path", {{"path", ""}}, "error: path is required"},
      {"bad arguments", {{"path", "a"}, {"limit", 1.5}}, "error: invalid args: "},
      {"missing file", {{"path", "nope.txt"}}, "error: open "},
      {"40 percent controls", {{"path", "c40.bin"}}, "error: file appears to be binary"},
      {"NUL byte", {{"path", "nul.bin"}}, "error: file appears to be binary"},
      {"webp is not accepted", {{"path", "pic.webp"}}, "error: file appears to be binary"},
      {"too wide", {{"path", "wide.png"}}, "error: image dimensions 5000x10 exceed maximum 4096 pixels per side"},
      {"line too long", {{"path", "long_line.txt"}}, "error: line too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r = Read(c.args);
    EXPECT_TRUE(r.error);
    EXPECT_THAT(r.output, StartsWith(c.want));
  }
  // The other side of the 40 percent case above: 20 percent still counts as text.
  EXPECT_FALSE(Read({{"path", "c20.txt"}}).error);
  // Arguments a model nested 200,000 levels deep are refused before they are built.
  for (auto shape : {::ostrel::testing::DeepShape::kArrays, ::ostrel::testing::DeepShape::kObjects}) {
    // The path is valid and "x" is no argument of the tool, so the refusal can come only from the
    // nesting depth.
    ToolResult deep = ReadTool(ctx_, policy_, "c",
                               R"({"path":"c20.txt","x":)" +
                                   ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, shape) + "}",
                               Options{});
    EXPECT_TRUE(deep.error);
    EXPECT_EQ(deep.output, "error: invalid args: JSON nested deeper than 256 levels");
  }

  ToolResult image = Read({{"path", "pic.png"}});
  EXPECT_FALSE(image.error);
  EXPECT_EQ(image.output, "Read image file [image/png] 800x600.");
  EXPECT_EQ(image.mime_type, "image/png");
  // The bytes must be the whole file. This would fail if ReadImage did not rewind after decoding
  // the header.
  EXPECT_EQ(image.image, Png(800, 600));

  // The header says 10x10, well within the side limit, so the file size alone causes the refusal.
  // The zeros fill the limit by themselves and the header goes over it.
  const std::string big = Png(10, 10) + std::string(5242880, '\0');
  dir_.WriteFile("big.png", big);
  EXPECT_EQ(Read({{"path", "big.png"}}).output,
            "error: image file size " + std::to_string(big.size()) + " exceeds maximum 5242880 bytes");
}

// A FIFO has no end and its open waits for a writer: every file tool refuses
// it (and a device) at once instead of holding the run.
TEST_F(FileToolsTest, SpecialFilesAreRefusedAtOnce) {
  // Asserted, because without the pipe the read and edit cases would fail merely for a missing
  // file. No writer ever opens it, so an open that waits would hang the test.
  ASSERT_EQ(::mkfifo(dir_.Path("pipe").c_str(), 0600), 0);
  const nlohmann::json edit{{"path", "pipe"}, {"oldText", "a"}, {"newText", "b"}};
  // The tools run while this table is built; reaching the loop already means that all four calls
  // returned.
  const std::vector<std::pair<std::string, ToolResult>> cases = {
      {"read a FIFO", Read({{"path", "pipe"}})},
      {"edit a FIFO", Edit(edit)},
      {"write over a FIFO", Write({{"path", "pipe"}, {"content", "x"}})},
      {"read a device", Read({{"path", "/dev/zero"}})},
  };
  // The error flag is what counts for every case, as the tools may word the refusal differently;
  // the text is checked for the first case only.
  for (const auto& [name, r] : cases) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(r.error) << r.output;
  }
  EXPECT_THAT(cases[0].second.output, HasSubstr("not a regular file"));
}

TEST_F(FileToolsTest, WriteCreatesParentsAndKeepsPermissions) {
  // Neither "deep" nor "deep/er" exists yet, so the tool has to make both.
  ToolResult r = Write({{"path", "deep/er/file.txt"}, {"content", "hello"}});
  EXPECT_EQ(r.output, "ok");
  EXPECT_EQ(dir_.ReadFile("deep/er/file.txt"), "hello");

  const std::string existing = dir_.WriteFile("script.sh", "old").string();
  ::chmod(existing.c_str(), 0750);
  // Empty content is a valid write and empties the file. Mode 0750 differs from the 0644 that
  // WriteTool passes on, so the check below shows that an existing file keeps its own mode.
  EXPECT_EQ(Write({{"path", existing}, {"content", ""}}).output, "ok");
  EXPECT_EQ(dir_.ReadFile("script.sh"), "");
  struct stat st {};
  ::stat(existing.c_str(), &st);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  EXPECT_THAT(Write({{"path", "/tmp/outside-of-workspace.txt"}, {"content", "x"}}).output,
              StartsWith("error: afs: path is outside workspace"));
  EXPECT_EQ(Write({{"path", ""}, {"content", "x"}}).output, "error: path is required");
  Options small;
  // The content "12345" has 5 bytes, one more than allowed.
  small.max_write_size = 4;
  EXPECT_EQ(WriteTool(ctx_, policy_, "c", R"({"path":"a","content":"12345"})", small).output,
            "error: content exceeds maximum size of 4B");
}

TEST_F(FileToolsTest, EditReplacesAndReportsTheDiff) {
  dir_.WriteFile("a.txt", "one\ntwo\nthree\n");
  ToolResult r = Edit({{"path", "a.txt"}, {"oldText", "two"}, {"newText", "2"}});
  ASSERT_FALSE(r.error) << r.output;
  EXPECT_EQ(r.output, "ok");
  EXPECT_EQ(dir_.ReadFile("a.txt"), "one\n2\nthree\n");
  EXPECT_EQ(r.details, nlohmann::json({{"diff", "- 2 two\n+ 2 2"}, {"firstChangedLine", 2}}));
}

TEST_F(FileToolsTest, EditKeepsCrlfAndByteOrderMark) {
  // The literal is split after the mark because the 'a' of "alpha" is a hex digit and would be
  // taken into the escape before it.
  dir_.WriteFile("crlf.txt", "\xEF\xBB\xBF" "alpha\r\nbeta\r\ngamma\r\n");
  // The old text is given with plain line feeds, yet must match the CRLF lines. The added line
  // "extra" must get the file's ending too.
  ToolResult r = Edit({{"path", "crlf.txt"}, {"oldText", "alpha\nbeta"}, {"newText", "alpha\nBETA\nextra"}});
  ASSERT_FALSE(r.error) << r.output;
  EXPECT_EQ(dir_.ReadFile("crlf.txt"), "\xEF\xBB\xBF" "alpha\r\nBETA\r\nextra\r\ngamma\r\n");
}

// A tolerant match replaces only the bytes it stands for: curly quotes and
// trailing blanks on other lines survive.
TEST_F(FileToolsTest, TolerantEditLeavesOtherLinesUntouched) {
  // Three kinds of characters with tolerant forms: curly double quotes, curly single quotes and a
  // long dash, each line also ending in blanks or a tab. Only the second line is edited.
  const std::string before =
      "keep \xE2\x80\x9Cthis\xE2\x80\x9D   \n"
      "say \xE2\x80\x98hello\xE2\x80\x99  \n"
      "tail\xE2\x80\x94line\t\n";
  dir_.WriteFile("q.txt", before);
  // Straight quotes do not occur in the file, so the exact search fails and the tolerant path with
  // its mapping back to the original bytes is used. The match ends at the closing quote, so even
  // the two blanks after it on the edited line remain.
  ToolResult r = Edit({{"path", "q.txt"}, {"oldText", "say 'hello'"}, {"newText", "say 'bye'"}});
  ASSERT_FALSE(r.error) << r.output;
  EXPECT_EQ(dir_.ReadFile("q.txt"),
            "keep \xE2\x80\x9Cthis\xE2\x80\x9D   \n"
            "say 'bye'  \n"
            "tail\xE2\x80\x94line\t\n");
  // The diff compares the original and the new content.
  EXPECT_EQ(r.details["diff"], "- 2 say \xE2\x80\x98hello\xE2\x80\x99  \n+ 2 say 'bye'  ");
  EXPECT_EQ(r.details["firstChangedLine"], 2);
}

TEST_F(FileToolsTest, EditFailures) {
  // One straight and one curly apostrophe: "it's" occurs exactly once byte for byte, but twice in
  // the tolerant form.
  dir_.WriteFile("dup.txt", "it's and it\xE2\x80\x99s\n");
  dir_.WriteFile("same.txt", "abc\n");
  dir_.WriteFile("spaces.txt", "a    b    c\n");
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string want;
  };
  const Case cases[] = {
      {"no path", {{"path", ""}, {"oldText", "a"}, {"newText", "b"}}, "error: path is required"},
      {"no old text", {{"path", "same.txt"}, {"oldText", ""}, {"newText", "b"}},
       "error: oldText is required and cannot be empty"},
      {"not found", {{"path", "same.txt"}, {"oldText", "zzz"}, {"newText", "b"}},
       "error: oldText not found in file. The old text must match exactly including all whitespace and newlines, "
       "or use unique context so fuzzy match can apply."},
      {"straight and curly count as two", {{"path", "dup.txt"}, {"oldText", "it's"}, {"newText", "x"}},
       "error: oldText appears more than once in file. Provide more context so the match is unique."},
      {"identical replacement", {{"path", "same.txt"}, {"oldText", "abc"}, {"newText", "abc"}},
       "error: no changes would be made: the replacement produces identical content. Check for special "
       "characters or that the text exists as expected."},
      {"outside the workspace", {{"path", "/etc/hostname"}, {"oldText", "a"}, {"newText", "b"}},
       "error: afs: path is outside workspace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r = Edit(c.args);
    EXPECT_TRUE(r.error);
    EXPECT_THAT(r.output, StartsWith(c.want));
  }
  // The refused edit must not have written the first match.
  EXPECT_EQ(dir_.ReadFile("dup.txt"), "it's and it\xE2\x80\x99s\n");
  // Four spaces that occur are replaced at their first place.
  Edit({{"path", "spaces.txt"}, {"oldText", "    "}, {"newText", "_"}});
  // The four spaces occur twice in the file. This edit is not refused as ambiguous, and the second
  // run stays.
  EXPECT_EQ(dir_.ReadFile("spaces.txt"), "a_b    c\n");
  Options small;
  // The file holds 4 bytes, "abc" and a line feed, so it is over the limit of 2.
  small.max_edit_file_size = 2;
  EXPECT_EQ(Edit({{"path", "same.txt"}, {"oldText", "a"}, {"newText", "b"}}, small).output,
            "error: file exceeds maximum size of 2B for edit");
}

TEST_F(FileToolsTest, TruncateLinesAndBytes) {
  struct Case {
    std::string name, content;
    nlohmann::json args;
    std::string answer, after;
  };
  // In the head case 9 bytes would end between the two bytes of 'é', so 8 are kept, while the
  // answer still says 9B. In the tail case 5 - 4 = 1 falls inside 'é' and the cut moves on to 2. A
  // limit equal to the size, 100 of 100, changes nothing.
  const Case cases[] = {
      {"head lines", "a\nb\nc\n", {{"mode", "head"}, {"lines", 2}}, "truncated file to head (2 lines)", "a\nb"},
      {"tail lines", "a\nb\nc\n", {{"mode", "tail"}, {"lines", 2}}, "truncated file to tail (2 lines)", "b\nc"},
      {"head loses the final line feed", "a\nb\nc\n", {{"mode", "head"}, {"lines", 3}},
       "truncated file to head (3 lines)", "a\nb\nc"},
      {"mode is trimmed and lower-cased", "a\nb\n", {{"mode", " HEAD "}, {"lines", 1}},
       "truncated file to head (1 lines)", "a"},
      {"bytes never split a character", "12345678\xC3\xA9xyz", {{"mode", "head"}, {"bytes", 9}},
       "truncated file to head (9B)", "12345678"},
      {"tail bytes start at a character", "\xC3\xA9" "abc", {{"mode", "tail"}, {"bytes", 4}},
       "truncated file to tail (4B)", "abc"},
      {"within the byte limit", std::string(100, 'x'), {{"mode", "head"}, {"bytes", 100}},
       "file unchanged (already within byte limit)", std::string(100, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file is written anew for each case, so no case sees the result of the one before.
    dir_.WriteFile("t.txt", c.content);
    // A copy is needed because the cases are const; the shared path is added here instead of in
    // every row.
    nlohmann::json args = c.args;
    args["path"] = "t.txt";
    ToolResult r = Truncate(args);
    // A file already within the limit also counts as success, not as an error.
    EXPECT_FALSE(r.error) << r.output;
    EXPECT_EQ(r.output, c.answer);
    EXPECT_EQ(dir_.ReadFile("t.txt"), c.after);
  }
}

TEST_F(FileToolsTest, TruncateFailures) {
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string want;
  };
  // No file "t" is ever made, yet its cases get the messages about their arguments, so those
  // checks must come before the file is opened. A count given as the string "1" is refused and not
  // converted.
  const Case cases[] = {
      {"no path", {{"mode", "head"}, {"lines", 1}}, "error: path is required"},
      {"bad mode", {{"path", "t"}, {"mode", "middle"}, {"lines", 1}}, "error: mode must be 'head' or 'tail'"},
      {"both", {{"path", "t"}, {"mode", "head"}, {"lines", 1}, {"bytes", 1}},
       "error: exactly one of lines or bytes must be set and positive"},
      {"neither", {{"path", "t"}, {"mode", "head"}}, "error: exactly one of lines or bytes must be set and positive"},
      {"missing", {{"path", "gone.txt"}, {"mode", "head"}, {"lines", 1}}, "error: file not found: gone.txt"},
      {"wrong type", {{"path", "t"}, {"mode", "head"}, {"lines", "1"}}, "error: invalid args: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r = Truncate(c.args);
    EXPECT_TRUE(r.error);
    EXPECT_THAT(r.output, StartsWith(c.want));
  }
}

// A link in the workspace to a file outside it: every writing tool is
// refused with the policy's text and the outside file stays as it was.
TEST_F(FileToolsTest, WritesThroughALinkToOutsideAreRefused) {
  // A second directory beside the workspace, outside the policy's root; its file is the witness
  // that nothing was written through the links.
  testing::TempDir outside;
  const std::string secret = outside.WriteFile("secret.txt", "original\n").string();
  std::filesystem::create_symlink(secret, dir_.Path("link.txt"));
  // The first link is the last part of the path, this one a directory in the middle. Both ways out
  // must be closed.
  std::filesystem::create_directory_symlink(outside.path(), dir_.Path("linkdir"));
  // "linkdir/new.txt" does not exist, so its refusal must come from where the directory leads and
  // not from the file.
  for (const std::string path : {"link.txt", "linkdir/secret.txt", "linkdir/new.txt"}) {
    SCOPED_TRACE(path);
    const ToolResult results[] = {
        Write({{"path", path}, {"content", "pwned"}}),
        Edit({{"path", path}, {"oldText", "original"}, {"newText", "pwned"}}),
        Truncate({{"path", path}, {"mode", "head"}, {"bytes", 1}}),
    };
    for (const ToolResult& r : results) {
      EXPECT_TRUE(r.error);
      EXPECT_THAT(r.output, StartsWith("error: afs: path is outside workspace"));
    }
  }
  EXPECT_EQ(outside.ReadFile("secret.txt"), "original\n");
  // WriteTool creates files that are missing, so this checks that its refusal came before any
  // creation.
  EXPECT_FALSE(std::filesystem::exists(outside.Path("new.txt")));
  // A link that stays inside the workspace is written through to its target.
  dir_.WriteFile("real.txt", "inside");
  std::filesystem::create_symlink(dir_.Path("real.txt"), dir_.Path("inner_link.txt"));
  // Links as such are not refused; what counts is where they lead.
  EXPECT_EQ(Write({{"path", "inner_link.txt"}, {"content", "changed"}}).output, "ok");
  EXPECT_EQ(dir_.ReadFile("real.txt"), "changed");
}

TEST_F(FileToolsTest, CancelledContextIsReported) {
  dir_.WriteFile("a.txt", "x");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the first call, so each tool must notice it at a check of its own. The file
  // exists and the arguments are valid, which leaves the context as the only reason to fail.
  cancel();
  EXPECT_EQ(ReadTool(ctx, policy_, "c", R"({"path":"a.txt"})", Options{}).output, "error: context canceled");
  EXPECT_EQ(WriteTool(ctx, policy_, "c", R"({"path":"a.txt","content":"y"})", Options{}).output,
            "error: context canceled");
  // The write was given new content "y"; the old "x" shows that the context is checked before the
  // file is touched.
  EXPECT_EQ(dir_.ReadFile("a.txt"), "x");
  EXPECT_EQ(WorkspaceInfoTool(ctx, "linux", "/h", "/w", "c", "{}").output, "error: context canceled");
}

}  // namespace
}  // namespace ostrel::coder::tools
