/*
 * Creates a uniquely named directory with mkdtemp, and hands out paths and file contents below it.
 * The stored path doubles as the ownership mark: moves empty it in the source, and Remove, which
 * the destructor and move assignment share, does nothing when it is empty. Removal reports failure
 * on stderr rather than throwing, since both callers are noexcept; creating, writing and reading
 * throw.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;

// An empty TEST_TMPDIR counts as unset. The error_code overload keeps a bad system setting from
// throwing, and /tmp is used instead.
fs::path BaseDir() {
  if (const char* dir = std::getenv("TEST_TMPDIR"); dir != nullptr && *dir != '\0') return dir;
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

// Gives the owner full access to every directory below `root`, so that a test
// that made a directory unreadable or unwritable cannot keep it from removal.
void RestoreAccess(const fs::path& root) {
  std::error_code ec;
  // The root comes first, because the walk below cannot list it without access.
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a directory only on the next increment, so access granted here comes in
    // time for the descent. Symlinks are skipped because is_directory and permissions follow them,
    // which would change modes outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in this buffer, so templ holds the real name
  // afterwards.
  std::string templ = (BaseDir() / "ostrel-test-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("temp dir: mkdtemp in " + BaseDir().string() + ": " +
                             std::strerror(errno));
  }
  // An absolute path keeps working if the test later changes its working directory.
  path_ = std::filesystem::absolute(templ);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // Without this check, self-assignment would delete the directory still in use.
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() { Remove(); }

void TempDir::Remove() {
  if (path_.empty()) return;
  std::error_code ec;
  // A directory that is already gone is no error here. Permissions are touched only after a first
  // attempt fails, then removal is tried once more.
  fs::remove_all(path_, ec);
  if (ec) {
    RestoreAccess(path_);
    ec.clear();
    fs::remove_all(path_, ec);
  }
  if (ec) std::fprintf(stderr, "temp dir: cannot remove %s: %s\n", path_.c_str(), ec.message().c_str());
  path_.clear();
}

fs::path TempDir::Path(std::string_view relative) const { return path_ / relative; }

fs::path TempDir::WriteFile(std::string_view relative, std::string_view content) const {
  const fs::path file = Path(relative);
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  if (ec) throw std::runtime_error("temp dir: create " + file.parent_path().string() + ": " + ec.message());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so a late write error, such as a full disk, shows in the check
  // below.
  out.close();
  if (!out) throw std::runtime_error("temp dir: write " + file.string());
  return file;
}

std::string TempDir::ReadFile(std::string_view relative) const {
  const fs::path file = Path(relative);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("temp dir: open " + file.string());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("temp dir: read " + file.string());
  return data;
}

}  // namespace ostrel::testing
