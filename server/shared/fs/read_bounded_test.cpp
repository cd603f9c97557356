/*
 * Checks the bounded read at its edges: limits around the file's size and zero, a file larger than
 * one read buffer, and failures at open and at read. Each test works in its own temporary
 * directory.
 */
#include "server/shared/fs/read_bounded.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace ostrel::shared::fs {
namespace {

TEST(ReadBoundedTest, CutsAtTheLimitWithoutError) {
  ostrel::testing::TempDir dir;
  const std::string twenty = "0123456789abcdefghij";
  const std::string path = dir.WriteFile("f", twenty).string();
  struct Case {
    std::string name;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"shorter limit", 10, "0123456789"},
      {"exact size", 20, twenty},
      {"one more than the size", 21, twenty},
      {"zero", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = ReadBounded(path, c.limit);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ReadBoundedTest, ReadsPastOneBuffer) {
  ostrel::testing::TempDir dir;
  std::string big(100000, 'q');
  // The last byte differs from the rest, so a cut in the wrong place shows: the first 99999 bytes
  // are all 'q', and only the full read ends in 'z'.
  big[99999] = 'z';
  const std::string path = dir.WriteFile("big", big).string();
  Result<std::string> got = ReadBounded(path, 99999);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big.substr(0, 99999));
  // The limit is now 1048576, far above the size, so the end of the file stops the loop and not
  // the limit.
  got = ReadBounded(path, 1 << 20);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);
}

TEST(ReadBoundedTest, ReportsOpenAndReadFailures) {
  ostrel::testing::TempDir dir;
  const std::string missing = dir.Path("missing").string();
  Result<std::string> got = ReadBounded(missing, 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(Is(got.error(), kErrNotExist));

  got = ReadBounded(dir.path().string(), 10);  // a directory opens, then fails to read
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read " + dir.path().string() + ": is a directory");
}

}  // namespace
}  // namespace ostrel::shared::fs
