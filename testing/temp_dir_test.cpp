/*
 * Checks the life of a TempDir through the file system itself: creation, contents, transfer by
 * move, and removal at the end of a scope. Paths are copied out beforehand, so the checks can
 * still look for a directory after its owner has gone or taken over another.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, FreshPrivateDirectoriesThatAreRemoved) {
  fs::path first_path;
  {
    TempDir first;
    TempDir second;
    first_path = first.path();
    ASSERT_TRUE(fs::is_directory(first.path()));
    EXPECT_TRUE(first.path().is_absolute());
    EXPECT_NE(first.path(), second.path());
    EXPECT_TRUE(fs::is_empty(first.path()));
    // The mask leaves only the permission bits, so access for group or others fails the
    // comparison.
    EXPECT_EQ(fs::status(first.path()).permissions() & fs::perms::all, fs::perms::owner_all);

    first.WriteFile("a/b/c.txt", "x");
    // A directory the test made inaccessible is removed all the same.
    fs::permissions(first.Path("a/b"), fs::perms::none);
  }
  EXPECT_FALSE(fs::exists(first_path));
}

TEST(TempDirTest, WritesAndReadsFilesBelowIt) {
  TempDir dir;
  // The explicit length keeps the embedded NUL: 9 bytes for the line, 1 NUL, 6 for "binary", 1 for
  // \xff, and the literal's own terminator make 18.
  const std::string data("line one\n\0binary\xff", 18);
  const fs::path file = dir.WriteFile("nested/dir/file.bin", data);
  EXPECT_EQ(file, dir.path() / "nested/dir/file.bin");
  EXPECT_EQ(dir.ReadFile("nested/dir/file.bin"), data);

  dir.WriteFile("nested/dir/file.bin", "short");  // replaces, not appends
  EXPECT_EQ(dir.ReadFile("nested/dir/file.bin"), "short");

  EXPECT_THROW((void)dir.ReadFile("missing"), std::runtime_error);
}

TEST(TempDirTest, MoveHandsOverOwnership) {
  TempDir outer;
  // This must be a copy, as path() returns a reference that the move assignment changes.
  const fs::path replaced = outer.path();
  fs::path path;
  {
    TempDir inner;
    path = inner.path();
    outer = std::move(inner);
    EXPECT_FALSE(fs::exists(replaced));  // the directory outer held before
  }  // the moved-from object removes nothing
  EXPECT_EQ(outer.path(), path);
  EXPECT_TRUE(fs::is_directory(path));
}

}  // namespace
}  // namespace ostrel::testing
