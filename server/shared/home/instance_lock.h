#pragma once

// The server's home directory and the per-user instance lock. At most one
// server runs per home: it holds an exclusive advisory lock on
// <home>/run/server.lock and writes its process id to <home>/run/server.pid,
// so the desktop application can name, and stop, the server holding it.
//
// <home> is OSTREL_IO_HOME when that is non-empty (used unchanged: neither
// trimmed nor made absolute), else ~/.ostrel. The lock is dropped by the
// operating system when the process ends, however it ends; a stale pid file
// never blocks a start.
//
// The path functions are safe from any thread. An InstanceLock is used by
// one thread at a time.

#include <string>

#include "lib/runtime/error.h"
#include "lib/runtime/file_lock.h"

namespace ostrel::shared::home {

// Another process holds the instance lock of this home.
inline constexpr Sentinel kErrAlreadyRunning{"Ostrel I/O server is already running for this user"};

// <home>. Fails only when the user's home directory cannot be determined
// ($HOME unset or empty while OSTREL_IO_HOME is empty).
[[nodiscard]] Result<std::string> OstrelHome();
// <home>/run.
[[nodiscard]] Result<std::string> RuntimeDir();
// <home>/run/server.lock.
[[nodiscard]] Result<std::string> LockPath();
// <home>/run/server.pid.
[[nodiscard]] Result<std::string> PIDPath();

// The held instance lock. Move only. Destroying it without Release closes the
// lock file (dropping the lock) and leaves the pid file, as a crash would.
class InstanceLock {
 public:
  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) noexcept = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Writes this process's id in decimal and a line feed to the pid file,
  // creating it with mode 0600 or truncating it. Errors: "open <path>: ..."
  // or "write <path>: ...".
  [[nodiscard]] Status WritePID();

  // Removes the pid file (a failure to remove is ignored), then releases the
  // lock and closes the lock file, which stays on disk. Returns the failure
  // of the release, if any. Calling it again does nothing.
  [[nodiscard]] Status Release();

  const std::string& pid_path() const { return pid_path_; }

 private:
  friend Result<InstanceLock> Acquire();
  InstanceLock(FileLock file_lock, std::string pid_path)
      : file_lock_(std::move(file_lock)), pid_path_(std::move(pid_path)) {}

  FileLock file_lock_;
  std::string pid_path_;
};

// Creates <home>/run (mode 0700, with missing parents) and takes the lock on
// server.lock (created with mode 0600 when missing) without waiting.
// kErrAlreadyRunning when another process holds it; otherwise failures read
// "runtime dir: <cause>", "create runtime dir: <cause>" or "lock: <cause>",
// the cause reachable.
[[nodiscard]] Result<InstanceLock> Acquire();

}  // namespace ostrel::shared::home
