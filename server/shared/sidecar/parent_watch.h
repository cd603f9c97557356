#pragma once

// ParentWatch ends a server that its launcher has left: when the process
// it watches (the desktop that started this server) ends, however it ended
// (a crash, SIGKILL, a lost display), this process gets SIGTERM, so it
// shuts down as on any stop and takes its own children (the managed
// PostgreSQL) along. The watch holds the parent by a pidfd, so a pid the
// system hands on meanwhile is never mistaken for it.
//
// Thread contract: Start and the destructor from one thread; the watch runs
// on a thread of its own until the parent ends or the watch is destroyed.

#include <sys/types.h>

#include <memory>
#include <thread>

#include "lib/runtime/error.h"
#include "lib/runtime/unique_fd.h"

namespace ostrel::shared::sidecar {

class ParentWatch {
 public:
  // Watches `parent`. Fails when it cannot be held (it has ended already,
  // or the kernel has no pidfds).
  [[nodiscard]] static Result<std::unique_ptr<ParentWatch>> Start(pid_t parent);
  ParentWatch(const ParentWatch&) = delete;
  ParentWatch& operator=(const ParentWatch&) = delete;
  // Stops watching (the parent's end after this sends nothing).
  ~ParentWatch();

 private:
  ParentWatch(UniqueFd parent, UniqueFd stop);

  UniqueFd parent_;  // pidfd: readable once the parent has ended
  UniqueFd stop_;    // eventfd: readable once the watch is destroyed
  std::jthread thread_;
};

}  // namespace ostrel::shared::sidecar
