/*
 * Answers questions about processes, listening TCP sockets and memory by reading Linux's /proc
 * directly. Finding who holds a port takes two steps: the socket tables turn the port into inodes,
 * and a walk over the processes' open descriptors turns an inode into a pid, which the name and
 * liveness checks accept. No state is kept between calls, so each answer is a snapshot that may be
 * outdated by the time it is used. Failures are not reported as errors but as an empty list, 0 or
 * nullopt.
 */
#include "server/db/pgmanager/procfs.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

namespace ostrel::db::pgmanager::procfs {
namespace {

// Compared as text, in the two-digit upper case hex the kernel prints; 0A is the LISTEN state.
constexpr std::string_view kListenState = "0A";

// Picks the process and descriptor entries out of a directory listing, which also holds "." and
// "..". The cast matters because isdigit is undefined for negative char values.
bool IsNumber(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Appends to `out`, so the results of several tables can be gathered. A table that cannot be
// opened adds nothing.
void ScanNetTable(const char* path, int port, std::vector<uint64_t>& out) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (state != kListenState) continue;
    // The port is the hex number after the last colon: 0100007F:153A is port 5434.
    size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned local_port = 0;
    std::string_view hex = std::string_view(local).substr(colon + 1);
    if (std::from_chars(hex.data(), hex.data() + hex.size(), local_port, 16).ec != std::errc{}) continue;
    if (static_cast<int>(local_port) != port) continue;
    uint64_t n = 0;
    if (std::from_chars(inode.data(), inode.data() + inode.size(), n).ec != std::errc{} || n == 0) continue;
    out.push_back(n);
  }
}

}  // namespace

std::vector<uint64_t> ListeningSocketInodes(int port) {
  std::vector<uint64_t> out;
  ScanNetTable("/proc/net/tcp", port, out);
  // A server listening on an IPv6 socket shows up only in this table, even if it takes IPv4
  // connections as well.
  ScanNetTable("/proc/net/tcp6", port, out);
  return out;
}

// Returns the first process found with the socket open, or 0 if there is none or its descriptors
// may not be read. Children that inherited the socket hold it too, so the pid need not be the one
// that opened it.
int SocketOwner(uint64_t inode) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  int found = 0;
  while (found == 0) {
    dirent* e = ::readdir(proc);
    if (e == nullptr) break;
    if (!IsNumber(e->d_name)) continue;
    const std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;  // another user's process, or gone
    while (dirent* f = ::readdir(fds)) {
      if (!IsNumber(f->d_name)) continue;
      char target[128];
      const std::string link = fd_dir + "/" + f->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      // readlink does not terminate the text, so the comparison uses the returned length.
      if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == want) {
        found = std::atoi(e->d_name);
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

// The kernel cuts this name to 15 characters, so longer program names never match in full.
std::optional<std::string> ProcessName(int pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!in || !std::getline(in, name)) return std::nullopt;
  return name;
}

bool ProcessAlive(int pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // Signal 0 also reaches a zombie, so the state letter is needed to tell a running process from
  // one that has ended but was not yet waited for.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;  // signal 0 reached it; nothing more to learn
  // "<pid> (<comm>) <state> ...": the name may hold spaces and parentheses.
  size_t close = stat.rfind(')');
  // From the last ')' the state is two characters on: in "7 (a) b) S 1" that is S.
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

uint64_t MemTotalBytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t value = 0;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (!(fields >> key) || key != "MemTotal:") continue;
    if (!(fields >> value)) return 0;
    fields >> unit;
    // The kernel's kB means 1024 bytes, so 16384 kB gives 16777216. A bare number is taken as
    // bytes, and an unknown unit gives 0 rather than a wrong size.
    if (unit == "kB") return value * 1024;
    return unit.empty() ? value : 0;
  }
  return 0;
}

}  // namespace ostrel::db::pgmanager::procfs
