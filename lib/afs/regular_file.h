#pragma once

// Opening the files a tool reads or writes. A tool must never wait on what
// is not a regular file: the open of a FIFO blocks until its other end
// appears, and a device may never end a read. OpenRegularFile opens without
// waiting and refuses everything but a regular file, so a tool call on a
// special file fails at once. Pure functions, safe from any thread.

#include <sys/types.h>

#include <string>

#include "lib/runtime/error.h"
#include "lib/runtime/unique_fd.h"

namespace ostrel::afs {

// open(2) of `path` with `flags`, O_CLOEXEC and O_NONBLOCK added (the file
// descriptor keeps O_NONBLOCK, which changes nothing for a regular file),
// `mode` for a file O_CREAT makes. Errors: "open <path>: <reason>" (a FIFO
// opened for writing without a reader ends here), and "not a regular file:
// <path>" for a directory, FIFO, socket or device, which is closed again.
[[nodiscard]] Result<UniqueFd> OpenRegularFile(const std::string& path, int flags, mode_t mode = 0644);

// Fails with "not a regular file: <path>" unless `fd` is one; "stat <path>:
// <reason>" when fstat fails.
[[nodiscard]] Status RequireRegularFile(int fd, const std::string& path);

}  // namespace ostrel::afs
