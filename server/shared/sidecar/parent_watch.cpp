#include "server/shared/sidecar/parent_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace ostrel::shared::sidecar {

Result<std::unique_ptr<ParentWatch>> ParentWatch::Start(pid_t parent) {
  if (parent <= 1) return Fail("parent watch: no parent to watch");
  const long fd = ::syscall(SYS_pidfd_open, parent, 0);
  if (fd < 0) return Fail("parent watch: pidfd_open: " + std::string(std::strerror(errno)));
  UniqueFd pidfd(static_cast<int>(fd));
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) return Fail("parent watch: eventfd: " + std::string(std::strerror(errno)));
  return std::unique_ptr<ParentWatch>(new ParentWatch(std::move(pidfd), std::move(stop)));
}

namespace {

// The parent of `pid` from /proc, 0 when it cannot be read.
pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  // "<pid> (<name>) <state> <ppid> ...": the name may hold anything, so the
  // fields are read after its last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  if (!(fields >> state >> parent)) return 0;
  return parent;
}

// Whether `pid` is this process's parent, or an ancestor further up: a
// wrapper between the launcher and the server (a switch of user, a script)
// may run in between.
bool IsAncestor(pid_t pid) {
  pid_t p = ::getppid();
  for (int depth = 0; depth < 64 && p > 1; ++depth) {
    if (p == pid) return true;
    p = ParentOf(p);
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<ParentWatch>> ParentWatch::StartNamed(std::string_view named) {
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(named.data(), named.data() + named.size(), pid);
  if (ec != std::errc() || end != named.data() + named.size() || pid <= 1) {
    return Fail("parent watch: " + std::string(kParentPidVar) + " is no pid: \"" + std::string(named) + "\"");
  }
  if (!IsAncestor(pid)) return Fail(kErrParentGone);
  Result<std::unique_ptr<ParentWatch>> watch = Start(pid);
  if (!watch) return watch;
  // Held from here on; still an ancestor after the hold means the pidfd is
  // the launcher's, not that of a process that took its pid meanwhile.
  if (!IsAncestor(pid)) return Fail(kErrParentGone);
  return watch;
}

ParentWatch::ParentWatch(UniqueFd parent, UniqueFd stop) : parent_(std::move(parent)), stop_(std::move(stop)) {
  thread_ = std::jthread([parent = parent_.get(), stop = stop_.get()] {
    pollfd fds[2] = {{parent, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        // The stop signals are read from a signalfd by the main thread.
        (void)::kill(::getpid(), SIGTERM);
        return;
      }
    }
  });
}

ParentWatch::~ParentWatch() {
  const uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

}  // namespace ostrel::shared::sidecar
