#pragma once

// What the manager learns about other processes, read from Linux's /proc:
// which socket listens on a TCP port and who holds it, whether a process still
// runs, and its command name. Internal to pgmanager; every function is a
// best effort that never fails (an unreadable entry counts as not found).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::db::pgmanager::procfs {

// The inodes of the sockets in LISTEN state on `port` (any local address),
// from /proc/net/tcp and /proc/net/tcp6.
std::vector<uint64_t> ListeningSocketInodes(int port);
// The first process with a descriptor open on socket `inode`; 0 when none is
// found among the processes whose descriptors this user may read.
int SocketOwner(uint64_t inode);
// The command name (/proc/<pid>/comm, without the line feed).
std::optional<std::string> ProcessName(int pid);
// Signal 0 reaches the process and it has not exited: a zombie, which keeps
// its process id until its parent reaps it, counts as gone.
bool ProcessAlive(int pid);
// MemTotal of /proc/meminfo in bytes; 0 when it cannot be read.
uint64_t MemTotalBytes();

}  // namespace ostrel::db::pgmanager::procfs
