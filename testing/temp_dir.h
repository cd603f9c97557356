#pragma once

// TempDir is a fresh directory for one test, removed with everything in it when
// the object goes away. It lives under $TEST_TMPDIR when set, else under the
// system temporary directory ($TMPDIR or /tmp), and is private to the current
// user (mode 0700). One thread at a time; the files inside are the test's own.

#include <filesystem>
#include <string>
#include <string_view>

namespace ostrel::testing {

class TempDir {
 public:
  // Creates the directory. Throws std::runtime_error when it cannot, which
  // GoogleTest reports as a failure of the test that asked for it.
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  // Removes the directory and its contents, restoring permissions a test took
  // away so that nothing is left behind.
  ~TempDir();

  // The absolute path of the directory; empty for a moved-from object.
  const std::filesystem::path& path() const { return path_; }
  // path() / relative.
  std::filesystem::path Path(std::string_view relative) const;

  // Writes `content` to path()/relative, creating parent directories, and
  // returns the full path. Throws std::runtime_error on failure.
  std::filesystem::path WriteFile(std::string_view relative, std::string_view content) const;
  // The content of path()/relative. Throws std::runtime_error when unreadable.
  std::string ReadFile(std::string_view relative) const;

 private:
  void Remove();
  std::filesystem::path path_;
};

}  // namespace ostrel::testing
