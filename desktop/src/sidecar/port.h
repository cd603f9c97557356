#pragma once

// Before each server launch: a free loopback port of 19200..19300 for the
// server (probed, not held: a port taken in between shows up as the server's
// bind failure), and the removal of server processes left behind by a
// desktop run that ended without stopping them. Synchronous; safe from any
// thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/error/app_error.h"
#include "lib/runtime/unique_fd.h"

namespace ostrel::desktop::sidecar {

inline constexpr uint16_t kPortRangeStart = 19200;
inline constexpr uint16_t kPortRangeEnd = 19300;

// Whether a listener can be bound to 127.0.0.1:`port` now.
bool is_port_available(uint16_t port);

// One of 10 ports sampled at random, else the first free one in ascending
// order; NoAvailablePorts {19200, 19300} when all are taken.
[[nodiscard]] error::AppResult<uint16_t> find_available_port();

// The kernel's name of process `pid` (its first 15 bytes) from `proc_dir`,
// or "" when it cannot be read.
std::string process_name(pid_t pid, const std::string& proc_dir = "/proc");

// The whole of a small file such as /proc/<pid>/stat, or "" when it can't be
// read. A process that exits while its files are read makes read() fail with
// ESRCH; that means "gone", never an error to raise.
std::string read_proc_file(const std::string& path);

// A process held by a pidfd from the moment it is looked at: a signal sent
// through it reaches that process or fails once it has ended, never another
// process that got its pid since. Move-only.
class HeldProcess {
 public:
  // Nullopt when `pid` runs no process (or the kernel has no pidfds).
  static std::optional<HeldProcess> open(pid_t pid);
  pid_t pid() const { return pid_; }
  // False when the process has ended (or the signal was refused).
  bool signal(int sig) const;
  bool alive() const { return signal(0); }

 private:
  HeldProcess(UniqueFd fd, pid_t pid) : fd_(std::move(fd)), pid_(pid) {}
  UniqueFd fd_;
  pid_t pid_ = 0;
};

struct OrphanOptions {
  // Program names of the desktop (a parent with one of these names still
  // supervises its server).
  std::vector<std::string> desktop_programs = {"ostrel_io_desktop"};
  // Program names of the processes that adopt orphans besides pid 1: the
  // system's and a user's service manager, which desktop sessions run as a
  // child subreaper, so a dead desktop's server is handed to it.
  std::vector<std::string> reapers = {"systemd"};
  // The pause after the scan.
  std::chrono::milliseconds settle{100};
  // Where the process table is read.
  std::string proc_dir = "/proc";
};

// Whether `pid` is a server left behind by a desktop: its name holds
// "ostrel-server", its environment holds OSTREL_IO_SIDECAR_EVENTS=1 (a
// desktop's child), and it has been handed to a reaper (parent 1, one of
// `reapers`, or a parent that is gone) rather than to a running desktop.
bool is_orphan_server(pid_t pid, const OrphanOptions& options);

// SIGKILL to every orphan server while some server answers on a port of the
// range, and a fast shutdown to the managed PostgreSQL a killed server leaves
// in its home (stop_left_postmaster); then the settle pause. Each process is
// held (HeldProcess) before it is checked, so the kill reaches the process
// that was checked. Never fails.
void cleanup_orphan_processes(const OrphanOptions& options = {});

}  // namespace ostrel::desktop::sidecar
