/*
 * Writes a hidden temporary file beside the target, syncs it, renames it over the target and then
 * syncs the directory. Failures up to the rename remove the temporary file and come back as an
 * Error naming the step, the path and the errno text.
 */
#include "lib/afs/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ostrel::afs {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

Error OsError(std::string_view what, const std::filesystem::path& path, int err) {
  std::string message = "afs: ";
  message.append(what).append(" ").append(path.string()).append(": ").append(ErrnoText(err));
  return Error(std::move(message));
}

// Flushes the directory entry of a completed rename; without it the rename can
// be lost on power failure even though the file data was synced.
void SyncDirectory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failure is not reported, because the new contents are already in place by now.
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  if (path.empty() || !path.has_filename()) {
    return Fail("afs: write file: path has no file name: \"" + path.string() + "\"");
  }
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";

  // Same directory, because rename cannot cross file systems. For "a/state" the pattern is
  // "a/.state.tmp-XXXXXX".
  std::string tmp = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(OsError("create temp file in", dir, errno));

  // For failures while fd is still open. Callers build the message first, so the close here cannot
  // change the errno it reports.
  auto abandon = [&](Error err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };

  // mkostemp creates the file with mode 0600.
  if (::fchmod(fd, mode) != 0) return abandon(OsError("chmod", tmp, errno));
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(OsError("write", tmp, errno));
    }
    // A write may be short, so continue after the bytes taken.
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(OsError("sync", tmp, errno));
  if (::close(fd) != 0) {
    // Saved before unlink can overwrite it. The descriptor must not be closed a second time, so
    // abandon is not used.
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(OsError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(OsError("rename temp file to", path, err));
  }
  SyncDirectory(dir);
  return OkStatus();
}

}  // namespace ostrel::afs
