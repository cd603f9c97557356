/*
 * Wraps POSIX and std::filesystem calls for making, listing, reading and emptying directories and
 * for reading files and links. Failures come back as a Status or Result built from the operation,
 * the path and the errno value, not as an exception. The functions share no state; EmptyDirectory
 * gets its listing from ReadDirNames.
 */
#include "server/db/pgmanager/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace ostrel::db::pgmanager {

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return Fail(OsError("mkdir", path, ENOTDIR));
  }
  // The parent is what precedes the last component, trailing slashes ignored: "/a/b/" recurses
  // into "/a". A slash at index 0 ends the recursion, since the root needs no making.
  size_t slash = path.find_last_not_of('/');
  if (slash != std::string::npos) slash = path.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (Status st_parent = MkdirAll(path.substr(0, slash), mode); !st_parent) return st_parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Another process may have made the directory since the stat above; that counts as success
    // too.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OkStatus();
    return Fail(OsError("mkdir", path, err));
  }
  return OkStatus();
}

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(OsError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; errno, cleared beforehand, tells them
  // apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(OsError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> ReadFileWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(OsError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> ReadLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(OsError("readlink", path, errno));
    // readlink cuts a long target without an error, so a full buffer may hold a cut one: 256 bytes
    // read into 256 means another try with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Status EmptyDirectory(const std::string& dir) {
  Result<std::vector<std::string>> names = ReadDirNames(dir);
  if (!names) {
    if (Is(names.error(), kErrNotExist)) return OkStatus();
    return Fail(names.error());
  }
  for (const std::string& name : *names) {
    const std::string path = dir + "/" + name;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return Fail(OsError("remove", path, ec.value()));
  }
  return OkStatus();
}

}  // namespace ostrel::db::pgmanager
