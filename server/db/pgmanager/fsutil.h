#pragma once

// Small file-system helpers of the manager, with errors worded as Go's os
// package words them ("open <path>: no such file or directory"), so that the
// messages built on them read the same everywhere. Internal to pgmanager.

#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/runtime/error.h"

namespace ostrel::db::pgmanager {

// Creates `path` and its missing parents with `mode` (before the umask);
// an existing directory is success.
[[nodiscard]] Status MkdirAll(const std::string& path, mode_t mode);
// The names in `dir` ("." and ".." left out), sorted by byte order.
[[nodiscard]] Result<std::vector<std::string>> ReadDirNames(const std::string& dir);
// The whole content of a file.
[[nodiscard]] Result<std::string> ReadFileWhole(const std::string& path);
// Removes everything inside `dir`, which itself stays (a symbolic link to
// it too); a missing `dir` is success.
[[nodiscard]] Status EmptyDirectory(const std::string& dir);
// The target of a symbolic link.
[[nodiscard]] Result<std::string> ReadLink(const std::string& path);

}  // namespace ostrel::db::pgmanager
