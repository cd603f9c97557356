#pragma once

// FileLock holds an exclusive advisory lock (flock(2)) on a whole file: the
// platform's lock that the operating system drops when the holding process
// ends, however it ends, so a lock left by a killed process never blocks. The
// lock belongs to the open file, so a second FileLock on the same path
// conflicts even within one process. The file is opened read-only and never
// written; only the lock on it carries meaning. Move only; one thread at a
// time.

#include <sys/types.h>

#include <string>
#include <utility>

#include "lib/runtime/error.h"
#include "lib/runtime/unique_fd.h"

namespace ostrel {

// The file is locked by another open file (usually another process).
inline constexpr Sentinel kErrLocked{"file already locked"};

class FileLock {
 public:
  // Opens `path` read-only, creating it empty with permission bits `mode`
  // when missing (the file is never truncated), and takes the exclusive lock
  // without waiting. kErrLocked when it is held elsewhere; an OsError ("open
  // <path>: ...", "flock <path>: ...") for other failures, the file closed.
  static Result<FileLock> TryLock(const std::string& path, mode_t mode = 0600);

  FileLock() = default;  // holds nothing
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock if still held; errors are ignored.
  ~FileLock();

  // Releases the lock and closes the file; reports the first failure (the
  // lock is gone either way, as closing drops it). OK when nothing is held.
  // The file stays on disk.
  Status Unlock();

  bool held() const { return fd_.valid(); }
  const std::string& path() const { return path_; }

 private:
  FileLock(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
};

}  // namespace ostrel
