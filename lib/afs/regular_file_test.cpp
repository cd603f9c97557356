/*
 * Checks that opening yields a descriptor for regular files and an error for anything else, using
 * real files, a directory and a FIFO in a temporary directory. An open that waits would hang the
 * test instead of failing it.
 */
#include "lib/afs/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::afs {
namespace {

using ::ostrel::testing::IsOk;

TEST(OpenRegularFileTest, OpensOnlyRegularFilesAndNeverWaits) {
  ::ostrel::testing::TempDir dir;
  dir.WriteFile("plain.txt", "text");
  std::filesystem::create_directories(dir.Path("sub"));
  const std::string fifo = dir.Path("fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  EXPECT_THAT(OpenRegularFile(dir.Path("plain.txt").string(), O_RDONLY), IsOk());
  EXPECT_THAT(OpenRegularFile(dir.Path("new.txt").string(), O_WRONLY | O_CREAT), IsOk());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.Path("new.txt")));

  struct Case {
    std::string name;
    std::string path;
    int flags;
    std::string want;  // the start of the error
  };
  // The prefix tells which step refused. A FIFO opened for writing without a reader fails in open
  // itself, as does a missing file; the FIFO read, the device and the directory open successfully
  // and are turned away by the file type check.
  const Case cases[] = {
      {"a FIFO read", fifo, O_RDONLY, "not a regular file: " + fifo},
      {"a FIFO written without a reader", fifo, O_WRONLY, "open " + fifo + ": "},
      {"a device", "/dev/null", O_RDWR, "not a regular file: /dev/null"},
      {"a directory", dir.Path("sub").string(), O_RDONLY, "not a regular file: " + dir.Path("sub").string()},
      {"a missing file", dir.Path("none").string(), O_RDONLY, "open " + dir.Path("none").string() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<UniqueFd> fd = OpenRegularFile(c.path, c.flags);
    ASSERT_FALSE(fd);
    EXPECT_THAT(fd.error().message(), ::testing::StartsWith(c.want));
  }
}

}  // namespace
}  // namespace ostrel::afs
