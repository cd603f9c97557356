/*
 * Runs WriteFileAtomic against a fresh directory under /tmp for each test and inspects the result
 * through ordinary file calls. Besides contents and mode, several tests count directory entries,
 * since a leftover temporary file would show up as an extra one.
 */
#include "lib/afs/atomic_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace ostrel::afs {
namespace {

namespace fs = std::filesystem;

class WriteFileAtomicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/afs_atomic_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // mkdtemp replaced the X characters in place, so tmpl now holds the real name.
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t ModeOf(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    return st.st_mode & 07777;
  }
  size_t EntryCount() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++n;
    return n;
  }

  fs::path dir_;
};

TEST_F(WriteFileAtomicTest, CreatesFileWithExactModeDespiteUmask) {
  // Under this umask a plain create with 0644 would give 0600, so the mode check proves the
  // explicit chmod.
  mode_t old = ::umask(0077);
  fs::path target = dir_ / "state.json";
  ASSERT_TRUE(WriteFileAtomic(target, "{\"a\":1}\n", 0644).has_value());
  ::umask(old);
  EXPECT_EQ(ReadAll(target), "{\"a\":1}\n");
  EXPECT_EQ(ModeOf(target), 0644u);
  EXPECT_EQ(EntryCount(), 1u);  // no temporary file left over
}

TEST_F(WriteFileAtomicTest, ReplacesExistingContentsAndMode) {
  fs::path target = dir_ / "config.key";
  ASSERT_TRUE(WriteFileAtomic(target, "a much longer first version", 0644).has_value());
  // Shorter than the first version, so leftover bytes of the old contents would show.
  ASSERT_TRUE(WriteFileAtomic(target, "short", 0600).has_value());
  EXPECT_EQ(ReadAll(target), "short");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(EntryCount(), 1u);
}

TEST_F(WriteFileAtomicTest, WritesEmptyAndBinaryData) {
  fs::path empty = dir_ / "empty";
  ASSERT_TRUE(WriteFileAtomic(empty, "", 0600).has_value());
  EXPECT_EQ(fs::file_size(empty), 0u);

  // The explicit length keeps the embedded null byte; without it the string would end after "a".
  std::string binary("a\0b\xff", 4);
  fs::path bin = dir_ / "bin";
  ASSERT_TRUE(WriteFileAtomic(bin, binary, 0600).has_value());
  EXPECT_EQ(ReadAll(bin), binary);
}

TEST_F(WriteFileAtomicTest, MissingDirectoryFailsWithoutCreatingIt) {
  auto st = WriteFileAtomic(dir_ / "nope" / "f", "x", 0600);
  ASSERT_FALSE(st.has_value());
  // The text shows that the failure came from the first step, before there was a file to clean up.
  EXPECT_NE(st.error().message().find("afs: create temp file in"), std::string::npos)
      << st.error().message();
  EXPECT_FALSE(fs::exists(dir_ / "nope"));
}

TEST_F(WriteFileAtomicTest, FailedRenameKeepsTargetAndLeavesNoTemp) {
  // A non-empty directory at the target path cannot be renamed over.
  fs::path target = dir_ / "occupied";
  fs::create_directory(target);
  std::ofstream(target / "inner") << "keep";
  auto st = WriteFileAtomic(target, "x", 0600);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(ReadAll(target / "inner"), "keep");
  EXPECT_EQ(EntryCount(), 1u);
}

// A bare file name has an empty parent path, which the writer turns into ".".
TEST_F(WriteFileAtomicTest, RelativePathUsesWorkingDirectory) {
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  auto st = WriteFileAtomic("plain.txt", "hi", 0600);
  // Restored before the assertion, which would otherwise leave the test early in the wrong
  // directory.
  fs::current_path(old);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(ReadAll(dir_ / "plain.txt"), "hi");
}

}  // namespace
}  // namespace ostrel::afs
