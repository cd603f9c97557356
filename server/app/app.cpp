#include "server/app/app.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "lib/env/env.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/shared/home/instance_lock.h"
#include "server/shared/logging/logging.h"
#include "server/shared/sidecar/emitter.h"

namespace ostrel::app {
namespace {

namespace sidecar = shared::sidecar;

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Merges the dotenv files of the working directory before anything reads
// the environment. Logging is not set up yet, so failures are plain lines on
// standard error, and start-up goes on with whatever was applied.
void LoadEnvFiles() {
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) {
    const Error err = OsError("getwd", "", errno);
    std::fprintf(stderr, "ostrel-server: could not get working directory, skipping .env load: %s\n",
                 err.message().c_str());
    return;
  }
  const std::string dir(cwd);
  std::free(cwd);
  if (Status st = env::LoadForService(dir, "OSTREL_IO_ENV_FILE"); !st) {
    std::fprintf(stderr, "ostrel-server: warning: loading env file: %s\n", st.error().message().c_str());
  }
}

// Waits for one of the signals in `set`, which the calling thread (and every
// thread started after it) keeps blocked, and returns it.
int WaitForSignal(const sigset_t& set) {
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) == 0) return sig;
  }
}

}  // namespace

int Run() {
  // SIGINT and SIGTERM are taken by sigwait below, not by handlers: blocked
  // here, before any thread exists, so every later thread inherits the mask
  // and the signal always reaches the waiting main thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A closed standard error (or any broken pipe) must not end the server: the
  // write fails with EPIPE and the line is lost.
  ::signal(SIGPIPE, SIG_IGN);

  LoadEnvFiles();

  const std::string level = GetEnv("LOG_LEVEL");
  shared::logging::Initialize(level.empty() ? "info" : level, kServiceName, kVersion);
  const log::Logger logger = log::Default();

  std::unique_ptr<sidecar::Emitter> events = sidecar::FromEnv();
  events->Status(sidecar::kPhaseEnvLoaded, sidecar::kMsgEnvLoaded);
  events->Version(kVersion, GetEnv("OSTREL_IO_DB_MODE"));

  Result<shared::home::InstanceLock> lock = shared::home::Acquire();
  if (!lock) {
    if (Is(lock.error(), shared::home::kErrAlreadyRunning)) {
      events->Fatal(sidecar::kCodeInstanceAlreadyRunning, sidecar::kMsgAlreadyRunning, 1);
      logger.Error("Another Ostrel I/O server holds the instance lock", {{"error", lock.error()}});
      return 1;
    }
    events->Fatal(sidecar::kCodeLockAcquireFailed, lock.error().message(), 1);
    logger.Fatal("Failed to acquire single-instance lock", {{"error", lock.error()}});
  }
  if (Status st = lock->WritePID(); !st) {
    logger.Error("Failed to write PID file", {{"error", st.error()}, {"path", lock->pid_path()}});
    (void)lock->Release();  // exiting with status 1 either way
    return 1;
  }
  events->Status(sidecar::kPhaseLockAcquired, sidecar::kMsgLockAcquired);
  logger.Info("Instance lock acquired", {{"pid", static_cast<int64_t>(::getpid())}});

  const int sig = WaitForSignal(stop_signals);
  const std::string_view reason = sig == SIGINT ? sidecar::kReasonInterrupt : sidecar::kReasonTerminated;
  events->Stopping(reason);
  logger.Info("Shutting down", {{"reason", reason}});

  events->Stopped(0);
  if (Status st = lock->Release(); !st) {
    logger.Warn("Failed to release instance lock", {{"error", st.error()}});
  }
  return 0;
}

}  // namespace ostrel::app
