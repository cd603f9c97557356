/*
 * Reads a file through a stack buffer into a string until the limit or the end of the file, and
 * closes the descriptor in one place after the loop.
 */
#include "server/shared/fs/read_bounded.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ostrel::shared::fs {

Result<std::string> ReadBounded(std::string_view path, size_t limit) {
  const std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open", path, errno));
  std::string data;
  Status status = OkStatus();
  char buf[16384];
  while (data.size() < limit) {
    // Never asks past the limit: with a limit of 20000, a full first read leaves 3616 bytes to ask
    // for.
    size_t want = std::min(sizeof buf, limit - data.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal that arrives before any data is no failure, so the read is tried again.
      if (errno == EINTR) continue;
      status = Fail(OsError("read", path, errno));
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!status) return Fail(status.error());
  return data;
}

}  // namespace ostrel::shared::fs
