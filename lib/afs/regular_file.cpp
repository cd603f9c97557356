#include "lib/afs/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace ostrel::afs {

Result<UniqueFd> OpenRegularFile(const std::string& path, int flags, mode_t mode) {
  // Without O_NONBLOCK the open of a FIFO waits for its other end forever.
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode));
  if (!fd) return Fail(ostrel::OsError("open", path, errno));
  if (Status regular = RequireRegularFile(fd.get(), path); !regular) return Fail(regular.error());
  return fd;
}

Status RequireRegularFile(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ostrel::OsError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file: " + path);
  return OkStatus();
}

}  // namespace ostrel::afs
