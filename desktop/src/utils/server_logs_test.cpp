/*
 * Runs the log writer against real files in a temporary directory and checks both the bytes on
 * disk and the writer's own size count. Most cases lay out files first, create the writer, then
 * write lines and look at which files exist and what they hold. Creating a writer leaves the log
 * file unopened, so a test either opens it explicitly or lets the first write do so. The rotation
 * cases work right at the 10 MiB limit, where one byte decides the outcome.
 */
#include "desktop/src/utils/server_logs.h"

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace ostrel::desktop::utils::server_logs {
namespace {

namespace fs = std::filesystem;

// A failure is thrown because gtest's ASSERT macros cannot be used in a function that returns a
// value; the exception fails the calling test.
std::shared_ptr<ServerLogWriter> make_writer(const ostrel::testing::TempDir& dir, size_t max_files = 10) {
  auto writer = ServerLogWriter::create(dir.Path("logs/server.log"), max_files);
  if (!writer) throw std::runtime_error(writer.error().message());
  return *writer;
}

TEST(ServerLogWriterTest, FormatsLinesWithTimeAndStream) {
  ostrel::testing::TempDir dir;
  auto writer = make_writer(dir);
  log_server_output(*writer, "ready", /*is_stderr=*/false);
  // The text already ends with a line feed, so the pattern below expects no blank line after it.
  log_server_output(*writer, "oops\n", /*is_stderr=*/true);
  log_server_output(*writer, "", /*is_stderr=*/false);
  const std::string text = dir.ReadFile("logs/server.log");
  // The line breaks inside the raw string are part of the pattern, and regex_match must cover the
  // whole text, so a missing or additional line fails. The empty input still gives a stamped line,
  // ending in the space after its tag.
  const std::regex want(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[STDOUT\] ready
\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[STDERR\] oops
\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[STDOUT\] 
)");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
  // The count covers the stamp, the tag and the line feed as well as the caller's text.
  EXPECT_EQ(writer->current_size(), text.size());
}

TEST(ServerLogWriterTest, RotatesOnlyPastTheLimit) {
  struct Case {
    std::string name;
    size_t line_bytes;  // the newline included
    bool rotates;
  };
  // From 10,485,700 bytes, a 60-byte line ends exactly at 10,485,760 and stays; a 61-byte line
  // would end at 10,485,761, so the writer rotates first.
  const Case cases[] = {{"exactly at the limit", 60, false}, {"one byte over", 61, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ostrel::testing::TempDir dir;
    fs::create_directories(dir.Path("logs"));
    // Growing an empty file by resizing gives it the wanted length without writing the content.
    // This has to precede open_log_file, which takes the size count from the file's length.
    fs::resize_file(dir.WriteFile("logs/server.log", ""), 10'485'700);
    auto writer = make_writer(dir);
    ASSERT_TRUE(writer->open_log_file());
    ASSERT_EQ(writer->current_size(), 10'485'700u);
    // One character less than line_bytes, because the writer adds the line feed.
    ASSERT_TRUE(writer->write_line(std::string(c.line_bytes - 1, 'x')));
    if (c.rotates) {
      // The line that did not fit goes whole into the new file, and the backup keeps its old
      // length.
      EXPECT_EQ(fs::file_size(dir.Path("logs/server.log.1")), 10'485'700u);
      EXPECT_EQ(fs::file_size(dir.Path("logs/server.log")), c.line_bytes);
      EXPECT_EQ(writer->current_size(), c.line_bytes);
    } else {
      EXPECT_FALSE(fs::exists(dir.Path("logs/server.log.1")));
      EXPECT_EQ(fs::file_size(dir.Path("logs/server.log")), 10'485'760u);
    }
  }
}

TEST(ServerLogWriterTest, RotationShiftsBackupsThatExist) {
  ostrel::testing::TempDir dir;
  dir.WriteFile("logs/server.log", "live\n");
  dir.WriteFile("logs/server.log.1", "one\n");
  // Backups 2 to 8 are absent, so the shift has to pass over gaps: 1 becomes 2, while 9 stays
  // because no 8 exists to replace it.
  dir.WriteFile("logs/server.log.9", "nine\n");
  auto writer = make_writer(dir);
  ASSERT_TRUE(writer->open_log_file());
  ASSERT_TRUE(writer->rotate_logs());
  EXPECT_EQ(dir.ReadFile("logs/server.log"), "");
  EXPECT_EQ(dir.ReadFile("logs/server.log.1"), "live\n");
  EXPECT_EQ(dir.ReadFile("logs/server.log.2"), "one\n");
  EXPECT_EQ(dir.ReadFile("logs/server.log.9"), "nine\n") << "no backup 8 replaced it";
  // A max_files of 10 includes the live file, which makes 9 the highest backup number.
  EXPECT_FALSE(fs::exists(dir.Path("logs/server.log.10")));
}

TEST(ServerLogWriterTest, DeletedFileIsRecreatedOnReopen) {
  ostrel::testing::TempDir dir;
  auto writer = make_writer(dir);
  ASSERT_TRUE(writer->write_line("first"));  // opens the file
  // This relies on POSIX behaviour: an open file stays writable after its name is removed, so the
  // next write succeeds and gives the writer no cause to reopen.
  fs::remove(dir.Path("logs/server.log"));
  ASSERT_TRUE(writer->write_line("into the deleted file"));
  EXPECT_FALSE(fs::exists(dir.Path("logs/server.log"))) << "lines go to the open file until a reopen";
  ASSERT_TRUE(writer->open_log_file());
  ASSERT_TRUE(writer->write_line("after reopen"));
  EXPECT_EQ(dir.ReadFile("logs/server.log"), "after reopen\n");
}

TEST(ServerLogWriterTest, UnopenableFileLosesTheLineAndRetriesLater) {
  ostrel::testing::TempDir dir;
  auto writer = make_writer(dir);
  fs::create_directories(dir.Path("logs/server.log"));  // a directory where the file should be
  EXPECT_FALSE(writer->write_line("lost"));
  fs::remove(dir.Path("logs/server.log"));
  // No explicit open is needed after the failure, as the next write tries to open the file again.
  ASSERT_TRUE(writer->write_line("kept"));
  EXPECT_EQ(dir.ReadFile("logs/server.log"), "kept\n");
}

TEST(ServerLogWriterTest, AboveLimitRuleRotatesOnlyAFileAlreadyPastTheLimit) {
  struct Case {
    std::string name;
    uint64_t size;
    bool rotated;
  };
  // This rule looks at the size before the line is added. At exactly 10,485,760 bytes the line is
  // still appended, although it takes the file past the limit; at 10,485,761 the file is rotated
  // first.
  const Case cases[] = {{"at the limit", kRotationLimit, false}, {"one byte past", kRotationLimit + 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path path = dir.Path("logs/relay.log");
    auto writer = ServerLogWriter::create(path, 2, Rotation::kAboveLimit);
    ASSERT_TRUE(writer.has_value());
    { std::ofstream(path) << ""; }
    // The writer has not opened the file yet, so the append below finds it at this length.
    fs::resize_file(path, c.size);
    append_log_line(**writer, "next");
    EXPECT_EQ(fs::exists(dir.Path("logs/relay.log.1")), c.rotated);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Without a rotation the line follows 10 MiB of filler from the resize. Searching back for the
    // last bracket finds the start of the new line in both cases.
    const std::string last = text.substr(text.rfind('['));
    EXPECT_TRUE(std::regex_match(last, std::regex(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00\] next\n)"))) << last;
  }
}

}  // namespace
}  // namespace ostrel::desktop::utils::server_logs
