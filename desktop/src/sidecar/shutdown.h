#pragma once

// ProcessHandle stops one child process that this desktop started and still
// owns: SIGTERM, a bounded wait, then SIGKILL to the process group made at
// its start (or to the child alone when that fails), and a shorter wait. It
// signals only through the owned child, which refuses once the child has
// been reaped, so a process id the system has handed to another process is
// never signalled. The relay supervision stops its agent with it too.
//
// Thread contract: one call at a time per handle; the waits block the
// calling thread (callers run them off the task pool).

#include <sys/types.h>

#include <chrono>
#include <memory>

#include "desktop/src/error/app_error.h"
#include "desktop/src/host/host.h"

namespace ostrel::desktop::sidecar {

struct ShutdownOptions {
  std::chrono::milliseconds term_wait{20'000};  // after SIGTERM
  std::chrono::milliseconds kill_wait{3'000};   // after SIGKILL
  std::chrono::milliseconds probe_interval{100};
};

class ProcessHandle {
 public:
  // `child` is the owned child (shared with whoever reads its output).
  explicit ProcessHandle(std::shared_ptr<host::Sidecar> child, ShutdownOptions options = {});

  pid_t pid() const;
  // Success when the process is gone (or was already); Internal "Failed to
  // terminate process <pid>: ..." or "Process <pid> did not terminate even
  // after SIGKILL" otherwise.
  [[nodiscard]] error::AppResult<void> shutdown();
  // True when the process is gone before `timeout`.
  bool wait_for_process_exit(std::chrono::milliseconds timeout);
  [[nodiscard]] error::AppResult<void> send_sigterm();
  [[nodiscard]] error::AppResult<void> send_sigkill();

 private:
  bool alive();

  std::shared_ptr<host::Sidecar> child_;
  ShutdownOptions options_;
};

}  // namespace ostrel::desktop::sidecar
