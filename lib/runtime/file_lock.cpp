/*
 * Takes an exclusive flock without waiting and ties it to an owned descriptor. The descriptor is
 * the only record that a lock is held, so unlocking, destruction and move assignment all go
 * through it.
 */
#include "lib/runtime/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace ostrel {

Result<FileLock> FileLock::TryLock(const std::string& path, mode_t mode) {
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, mode)};
  if (!fd) return Fail(OsError("open", path, errno));
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    // A signal interrupted the call before it decided anything, so try again.
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Fail(kErrLocked);
    return Fail(OsError("flock", path, errno));
  }
  return FileLock(path, std::move(fd));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    (void)Unlock();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

FileLock::~FileLock() { (void)Unlock(); }

Status FileLock::Unlock() {
  if (!fd_) return OkStatus();
  Status result = OkStatus();
  if (::flock(fd_.get(), LOCK_UN) != 0) result = Fail(OsError("unlock", path_, errno));
  // Close even when the unlock failed, since closing also drops the lock.
  Status closed = fd_.Close();
  if (result && !closed) result = closed;
  return result;
}

}  // namespace ostrel
