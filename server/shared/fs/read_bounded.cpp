#include "server/shared/fs/read_bounded.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace ostrel::shared::fs {
namespace {

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(std::string(op) + " " + std::string(path) + ": " + reason);
}

}  // namespace

Result<std::string> ReadBounded(std::string_view path, size_t limit) {
  const std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string data;
  Status status = OkStatus();
  char buf[16384];
  while (data.size() < limit) {
    size_t want = std::min(sizeof buf, limit - data.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = Fail(PathError("read", path, errno));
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
