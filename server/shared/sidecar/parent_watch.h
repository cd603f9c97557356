#pragma once

// ParentWatch ends a server that its launcher has left: when the process
// it watches (the desktop that started this server) ends, however it ended
// (a crash, SIGKILL, a lost display), this process gets SIGTERM, so it
// shuts down as on any stop and takes its own children (the managed
// PostgreSQL) along. The watch holds the parent by a pidfd, so a pid the
// system hands on meanwhile is never mistaken for it.
//
// A launcher names itself in the server's environment (kParentPidVar), and
// the server watches it from the first moment of its start: a launcher that
// ended before then is noticed as well (it is no longer among this
// process's ancestors), instead of leaving a server nobody will stop.
//
// Thread contract: Start and the destructor from one thread; the watch runs
// on a thread of its own until the parent ends or the watch is destroyed.

#include <sys/types.h>

#include <memory>
#include <string_view>
#include <thread>

#include "lib/runtime/error.h"
#include "lib/runtime/unique_fd.h"

namespace ostrel::shared::sidecar {

// The variable in which a launcher names its own pid.
inline constexpr std::string_view kParentPidVar = "OSTREL_IO_PARENT_PID";

// The launcher named in the environment is not this process's parent any
// more: it has ended.
inline constexpr Sentinel kErrParentGone{"parent watch: the launching process has ended"};

class ParentWatch {
 public:
  // Watches `parent`. Fails when it cannot be held (it has ended already,
  // or the kernel has no pidfds).
  [[nodiscard]] static Result<std::unique_ptr<ParentWatch>> Start(pid_t parent);
  // Watches the launcher that named itself as `named` (the text of
  // kParentPidVar), which must be this process's parent or an ancestor of it
  // (through wrappers such as a switch of user): kErrParentGone when it is
  // not, an error when the text is no pid or it cannot be held.
  [[nodiscard]] static Result<std::unique_ptr<ParentWatch>> StartNamed(std::string_view named);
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
