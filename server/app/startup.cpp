/*
 * Takes a server process from claiming its single-instance lock to reporting its stop, as free
 * functions that a caller runs in sequence. Steps whose failure can end the process take a
 * FatalExit and reach the event emitter and the logger through it; its exits do not return, so the
 * code after a failed check relies on the success value. Settings and the bearer token come from
 * environment variables. BindFront has to come before ServeUntilStop, which starts the front and
 * then blocks its own thread in poll() until a stop signal or a ServingEnd wakes it.
 */
#include "server/app/startup.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "lib/runtime/error.h"
#include "server/app/settings.h"
#include "server/events/bus.h"
#include "server/shared/logging/logging.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
namespace sidecar = shared::sidecar;

// How serving ended, told by the serving thread to the one waiting in
// ServeUntilStop through an eventfd, so that the waiting thread polls for it
// and for the stop signals at once. Shared by the two: the front may call
// its end callback after the wait has returned (at shutdown).
class ServingEnd {
 public:
  ServingEnd() : fd_(::eventfd(0, EFD_CLOEXEC)) {}
  ServingEnd(const ServingEnd&) = delete;
  ServingEnd& operator=(const ServingEnd&) = delete;
  // Runs when the last shared_ptr owner lets go, so a late end callback still writes to an open
  // descriptor and not to a number the process has reused.
  ~ServingEnd() { ::close(fd_); }

  int fd() const { return fd_; }

  // From the serving thread, once.
  void Announce(const Status& result) {
    {
      // The error is stored before the descriptor becomes readable, so a waiter woken by it finds
      // the final result. The inner scope drops the lock before the write, so the woken thread
      // does not run into a mutex still held here.
      std::lock_guard lock(mu_);
      if (!result) error_ = result.error();
    }
    // An eventfd takes writes of exactly 8 bytes and adds them to its counter. WaitForStop does
    // not read the counter back, so after 0 + 1 = 1 the descriptor stays readable.
    const uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof(one));
  }
  // After fd() became readable: the error serving ended with, if any.
  std::optional<Error> error() const {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  const int fd_;
  // Mutable so that the const error() can lock it.
  mutable std::mutex mu_;
  std::optional<Error> error_;  // guarded by mu_
};

// What ended the wait for the end of serving: a signal, or serving itself
// (nullopt; also when polling fails, which ends the wait the same way).
std::optional<int> WaitForStop(int signal_fd, int served_fd) {
  pollfd fds[2] = {{signal_fd, POLLIN, 0}, {served_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      // A signal handler running in this thread interrupts poll() without either descriptor being
      // ready, so the wait starts again.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // The signal is looked at first: when both descriptors are ready in one round, the stop counts
    // as requested and a serving error is not looked at. With SIGINT pending, for example,
    // ssi_signo is 2 and 2 is returned. A failed or short read falls through to the other
    // descriptor and then to another poll.
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signal_fd, &info, sizeof(info)) == sizeof(info)) return static_cast<int>(info.ssi_signo);
    }
    if ((fds[1].revents & POLLIN) != 0) return std::nullopt;
  }
}

}  // namespace

std::string GetEnv(const char* name) {
  // getenv gives null for an unset variable, and building a std::string from null is undefined.
  // Callers cannot tell unset from set but empty.
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

void ExitNow() {
  // _Exit runs no destructors or atexit handlers and need not flush stdio, so buffered output,
  // such as a last log line, could be lost without this.
  std::fflush(nullptr);
  std::_Exit(1);
}

void FatalExit::operator()(std::string_view code, std::string_view error, std::string_view message,
                           log::Fields fields) const {
  // Calling an empty std::function throws, and first_ stays empty until RunFirst is called. The
  // hook runs ahead of the event line because nothing after the log call below is reached.
  if (first_) first_();
  events_.Fatal(code, error, 1);
  logger_.Fatal(message, std::move(fields));
}

void FatalExit::WithErrorRecord(std::string_view code, std::string_view error, std::string_view message,
                                log::Fields fields) const {
  if (first_) first_();
  events_.Fatal(code, error, 1);
  logger_.Error(message, std::move(fields));
  ExitNow();
}

std::optional<shared::home::InstanceLock> AcquireInstanceLock(const FatalExit& fatal, const LockTexts& texts) {
  Result<shared::home::InstanceLock> lock = shared::home::Acquire();
  if (!lock) {
    // Only a lock held by another server gets the mode's own text and an error-level record.
    // WithErrorRecord does not return, so the general failure below is not reported as well.
    if (Is(lock.error(), shared::home::kErrAlreadyRunning)) {
      fatal.WithErrorRecord(sidecar::kCodeInstanceAlreadyRunning, sidecar::kMsgAlreadyRunning, texts.already_running);
    }
    fatal(sidecar::kCodeLockAcquireFailed, lock.error().message(), "Failed to acquire single-instance lock",
          {{"error", lock.error()}});
  }
  if (Status st = lock->WritePID(); !st) {
    fatal.logger().Error("Failed to write PID file", {{"error", st.error()}, {"path", lock->pid_path()}});
    (void)lock->Release();  // exiting with status 1 either way
    return std::nullopt;
  }
  // Announced only once the PID is written, so a reader of this status line can count on both.
  fatal.events().Status(sidecar::kPhaseLockAcquired, sidecar::kMsgLockAcquired);
  fatal.logger().Info(texts.acquired, {{"pid", static_cast<int64_t>(::getpid())}});
  // *lock is an lvalue, so without the move the return would ask for a copy of the lock.
  return std::move(*lock);
}

void ReleaseInstanceLock(shared::home::InstanceLock& lock, const log::Logger& logger) {
  if (Status st = lock.Release(); !st) {
    logger.Warn("Failed to release instance lock", {{"error", st.error()}});
  }
}

std::optional<config::Encryptor> LoadEncryptor(const log::Logger& logger) {
  Result<config::Encryptor> enc = config::LoadOrCreateEncryptor();
  if (!enc) {
    logger.Warn("Config encryption unavailable; secrets cannot be stored", {{"error", enc.error()}});
    return std::nullopt;
  }
  return std::move(*enc);
}

front::Front::Options FrontOptionsFromEnv(const log::Logger& logger) {
  return front::Front::Options{.read_timeout = ParseDurationEnv("OSTREL_IO_READ_TIMEOUT", 30s, logger),
                        .write_timeout = ParseDurationEnv("OSTREL_IO_WRITE_TIMEOUT", 30s, logger),
                        .idle_timeout = ParseDurationEnv("OSTREL_IO_IDLE_TIMEOUT", 120s, logger),
                        .logger = logger.Component("http")};
}

ListenAddress ListenAddressFromEnv(const log::Logger& logger) {
  std::string host = GetEnv("OSTREL_IO_BIND_ADDR");
  // Covers a variable set to an empty string as well as an unset one; both listen on loopback
  // only.
  if (host.empty()) host = "127.0.0.1";
  return ListenAddress{.host = std::move(host), .port = ParsePortEnv("OSTREL_IO_PORT", "8080", logger)};
}

std::string CheckAuthToken(const FatalExit& fatal) {
  // The temporary string supplies the terminating null that getenv needs, and it lives until the
  // whole statement ends.
  std::string token = GetEnv(std::string(front::kAuthTokenEnv).c_str());
  if (Status st = front::ValidateAuthToken(token); !st) {
    fatal(sidecar::kCodeAuthTokenInvalid, st.error().message(),
          "Auth token validation failed. Set OSTREL_IO_AUTH_TOKEN (min 32 chars). Generate with: openssl rand "
          "-base64 32",
          {{"error", st.error()}});
  }
  fatal.logger().Info("Bearer token authentication enabled", {{"token", shared::logging::RedactAuthToken(token)}});
  return token;
}

RpcAndStreams MountRpcAndStreams(front::Front& front, rpc::Handler& handler, events::Bus& bus, WebhookRoutes& webhooks,
                                 const log::Logger& logger) {
  RpcAndStreams routes;
  routes.endpoint =
      std::make_unique<rpc::HttpEndpoint>(handler, rpc::HttpEndpoint::Options{.base = front.stopping_context()});
  // The route lambdas capture raw pointers to the heap objects, not to `routes`. Returning or
  // moving the struct moves only the unique_ptrs, so the captured addresses stay valid as long as
  // the caller keeps the result.
  rpc::HttpEndpoint* endpoint = routes.endpoint.get();
  // Every method reaches the endpoint and the streams, which answer a wrong
  // one themselves (-32600 and 405).
  front.Any("/rpc", [endpoint](const httplib::Request& req, httplib::Response& res) { endpoint->Serve(req, res); });

  // Created before the two streams, which both take its raw pointer. RpcAndStreams declares it
  // ahead of them, and members are destroyed in reverse order, so it also outlives them.
  routes.event_source = std::make_unique<rpc::ui::BusEvents>(bus);
  const rpc::ui::StreamOptions stream_options{.shutdown = front.stopping_context()};
  routes.events_stream = std::make_unique<rpc::ui::SSEHandler>(routes.event_source.get(), stream_options);
  routes.session_stream = std::make_unique<rpc::ui::SessionSSEHandler>(routes.event_source.get(), stream_options);
  const rpc::ui::SSEHandler* all_events = routes.events_stream.get();
  const rpc::ui::SessionSSEHandler* per_session = routes.session_stream.get();
  front.Any("/api/events",
            [all_events](const httplib::Request& req, httplib::Response& res) { all_events->ServeHTTP(req, res); });
  front.Any("/api/stream",
            [per_session](const httplib::Request& req, httplib::Response& res) { per_session->ServeHTTP(req, res); });
  MountWebhooks(front, webhooks, logger.Component("http"));
  return routes;
}

std::string BindFront(front::Front& front, const ListenAddress& listen, const FatalExit& fatal) {
  fatal.events().Status(sidecar::kPhaseHTTPBinding, sidecar::kMsgHTTPBinding);
  // std::stoi throws when the text does not start with a number, so listen.port must hold a
  // decimal one, such as "8080".
  Result<std::string> address = front.Bind(listen.host, std::stoi(listen.port));
  if (!address) {
    fatal(sidecar::kCodePortBindFailed, address.error().message(), "Failed to bind to address",
          {{"error", address.error()}, {"addr", listen.host + ":" + listen.port}});
  }
  return std::move(*address);
}

// The signals stay blocked after the wait, so a second one during the
// caller's shutdown changes nothing.
void ServeUntilStop(front::Front& front, int signal_fd, const FatalExit& fatal) {
  // The callback holds its own reference, so the object survives this function's return.
  auto end = std::make_shared<ServingEnd>();
  front.Serve([end](const Status& result) { end->Announce(result); });

  const std::optional<int> signal = WaitForStop(signal_fd, end->fd());
  if (signal) {
    // Any signal other than SIGINT is reported as terminated, so a further signal added to
    // signal_fd's mask would need its own case here.
    const std::string_view reason = *signal == SIGINT ? sidecar::kReasonInterrupt : sidecar::kReasonTerminated;
    fatal.events().Stopping(reason);
    fatal.logger().Info("Shutdown signal received", {{"signal", reason}});
    return;
  }
  // Reached only without a signal. An empty error means there is nothing to report, and the
  // function returns as it does after a signal.
  if (std::optional<Error> err = end->error()) {
    fatal.WithErrorRecord(sidecar::kCodePortBindFailed, err->message(), "Server error", {{"error", *err}});
  }
}

void ReportStopped(bool requests_ended, sidecar::Emitter& events, const log::Logger& logger,
                   std::string_view exited) {
  // The "stopped" line comes before ExitNow because that call does not return; the 1 it carries
  // matches the process's exit status.
  if (!requests_ended) {
    logger.Error("HTTP requests still running after shutdown; exiting");
    events.Stopped(1);
    ExitNow();
  }
  events.Stopped(0);
  logger.Info(exited);
}

}  // namespace ostrel::app
