#include "server/shared/sidecar/parent_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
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
