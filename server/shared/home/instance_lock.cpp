/*
 * Works out the paths below the home directory, takes the lock that admits one server per home,
 * and keeps the pid file beside it. The paths build on one another, from OstrelHome through
 * RuntimeDir to the file names, and are computed from the environment at each call. Acquire
 * creates the directory, takes the lock and returns an InstanceLock that stores the pid path;
 * WritePID and Release work on that stored path, even if the environment changes later.
 */
#include "server/shared/home/instance_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "lib/runtime/unique_fd.h"

namespace ostrel::shared::home {
namespace {

// The process umask can take bits away from these modes but not add any, so group and others get
// no access to what is created here.
constexpr mode_t kRunDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

std::string Join(const std::string& dir, std::string_view name) {
  // An empty directory gives the bare name; adding a separator would turn a relative path into one
  // at the root.
  if (dir.empty()) return std::string(name);
  std::string path = dir;
  if (path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// Creates `path` and its missing parents with `mode`; an existing directory
// is success, an existing non-directory "mkdir <path>: not a directory".
Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return Fail(OsError("mkdir", path, ENOTDIR));
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // trailing separators
  // For "/a/b//" end is 4, the search finds the slash at index 2 and the parent is "/a". A name
  // without a slash, or with its only slash at index 0, has no parent to create, which ends the
  // recursion.
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parent_end = slash;
    while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
    if (Status st2 = MkdirAll(path.substr(0, parent_end), mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, because the stat below may overwrite errno.
    const int err = errno;
    // Made by someone else meanwhile: as good as made here.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OkStatus();
    return Fail(OsError("mkdir", path, err));
  }
  return OkStatus();
}

}  // namespace

Result<std::string> OstrelHome() {
  if (const char* home = std::getenv("OSTREL_IO_HOME"); home != nullptr && *home != '\0') {
    return std::string(home);
  }
  const char* user_home = std::getenv("HOME");
  if (user_home == nullptr || *user_home == '\0') return Fail("$HOME is not defined");
  return Join(user_home, ".ostrel");
}

Result<std::string> RuntimeDir() {
  Result<std::string> home = OstrelHome();
  if (!home) return Fail(home.error());
  return Join(*home, "run");
}

Result<std::string> LockPath() {
  Result<std::string> dir = RuntimeDir();
  if (!dir) return Fail(dir.error());
  return Join(*dir, "server.lock");
}

Result<std::string> PIDPath() {
  Result<std::string> dir = RuntimeDir();
  if (!dir) return Fail(dir.error());
  return Join(*dir, "server.pid");
}

Result<InstanceLock> Acquire() {
  Result<std::string> dir = RuntimeDir();
  if (!dir) return Fail(Wrap(dir.error(), "runtime dir"));
  if (Status st = MkdirAll(*dir, kRunDirMode); !st) return Fail(Wrap(st.error(), "create runtime dir"));
  Result<FileLock> lock = FileLock::TryLock(Join(*dir, "server.lock"), kPrivateFileMode);
  if (!lock) {
    if (Is(lock.error(), kErrLocked)) return Fail(kErrAlreadyRunning);
    return Fail(Wrap(lock.error(), "lock"));
  }
  // Both file names are joined to the same dir value, so the lock and the pid file share a
  // directory even if the environment changes during the call.
  return InstanceLock(std::move(*lock), Join(*dir, "server.pid"));
}

Status InstanceLock::WritePID() {
  UniqueFd fd(::open(pid_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode));
  if (!fd.valid()) return Fail(OsError("open", pid_path_, errno));
  const std::string text = std::to_string(::getpid()) + "\n";
  const char* p = text.data();
  size_t left = text.size();
  // A write may take only part of the text, so the loop goes on with the rest.
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write", pid_path_, errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Closed by hand because a destructor could not return the failure; release() gives up
  // ownership, so the descriptor is not closed a second time.
  if (::close(fd.release()) != 0) return Fail(OsError("close", pid_path_, errno));
  return OkStatus();
}

Status InstanceLock::Release() {
  // Once the lock is gone the pid file may belong to a newer holder, so a repeated call must not
  // reach the unlink.
  if (!file_lock_.held()) return OkStatus();
  // Removed before the lock goes, so a pid file never names a process that
  // no longer holds the lock after an orderly stop.
  (void)::unlink(pid_path_.c_str());  // a failure to remove is ignored
  return file_lock_.Unlock();
}

}  // namespace ostrel::shared::home
