#pragma once

// The steps of start-up that static and dynamic mode share, in the order a
// mode takes them: the instance lock, the configuration encryptor, the HTTP
// front's settings and listen address, the bearer token check, the RPC
// endpoint and the two event streams on the front, binding, serving until a
// stop signal or the end of serving, and the report of the stop. Each mode's
// run function is a list of these steps with its own between them.
//
// A step that cannot go on ends the process with status 1 through a
// FatalExit: the "fatal" event line first, which the desktop application
// reads, then a log record.
//
// Threads: the steps run on the main thread of start-up, which has the stop
// signals blocked (see Run()).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/runtime/log.h"
#include "server/app/channel_setup.h"
#include "server/front/front.h"
#include "server/config/encryptor.h"
#include "server/rpc/handler.h"
#include "server/rpc/http.h"
#include "server/rpc/ui/stream.h"
#include "server/shared/home/instance_lock.h"
#include "server/shared/sidecar/emitter.h"

namespace ostrel::events {
class Bus;
}  // namespace ostrel::events

namespace ostrel::app {

// The value of the environment variable `name`; empty when it is unset.
std::string GetEnv(const char* name);

// Ends the process with status 1 at once, without the shutdown steps (the
// operating system drops the instance lock).
[[noreturn]] void ExitNow();

// How a start-up step ends the process. Borrows `events` and `logger`, which
// outlive it. One thread at a time.
class FatalExit {
 public:
  FatalExit(shared::sidecar::Emitter& events, const log::Logger& logger) : events_(events), logger_(logger) {}

  // Runs `first` before every later exit. Dynamic mode stops its managed
  // PostgreSQL there, which would otherwise outlive the server.
  void RunFirst(std::function<void()> first) { first_ = std::move(first); }

  // The "fatal" line with `code` and `error` (exit code 1), then the fatal
  // log record `message`, which ends the process with status 1.
  [[noreturn]] void operator()(std::string_view code, std::string_view error, std::string_view message,
                               log::Fields fields = {}) const;
  // As operator(), with an error record instead of the fatal one, for the
  // failures logged at that level; the process ends the same way.
  [[noreturn]] void WithErrorRecord(std::string_view code, std::string_view error, std::string_view message,
                                    log::Fields fields = {}) const;

  shared::sidecar::Emitter& events() const { return events_; }
  const log::Logger& logger() const { return logger_; }

 private:
  shared::sidecar::Emitter& events_;
  const log::Logger& logger_;
  std::function<void()> first_;
};

// The log texts of the instance lock, which differ between the modes.
struct LockTexts {
  std::string_view already_running;  // the error record when another server holds the lock
  std::string_view acquired;         // the info record once the lock is held (field "pid")
};

// The single-instance lock with this process's PID written, after the
// "lock_acquired" status line. Another server holding it is fatal
// (INSTANCE_ALREADY_RUNNING), as is any other failure to take it
// (LOCK_ACQUIRE_FAILED, "Failed to acquire single-instance lock"). nullopt
// when the PID file could not be written ("Failed to write PID file"): the
// lock is released and the caller exits with status 1.
std::optional<shared::home::InstanceLock> AcquireInstanceLock(const FatalExit& fatal, const LockTexts& texts);
// Releases `lock` at the end of an orderly stop; a failure is a warning.
void ReleaseInstanceLock(shared::home::InstanceLock& lock, const log::Logger& logger);

// The configuration encryptor; nullopt, with the warning "Config encryption
// unavailable; secrets cannot be stored", when none can be loaded or made.
std::optional<config::Encryptor> LoadEncryptor(const log::Logger& logger);

// The HTTP front's time limits from OSTREL_IO_READ_TIMEOUT (30 s),
// OSTREL_IO_WRITE_TIMEOUT (30 s) and OSTREL_IO_IDLE_TIMEOUT (120 s), and its
// "http" logger.
front::Front::Options FrontOptionsFromEnv(const log::Logger& logger);

// Where the front listens: OSTREL_IO_BIND_ADDR (default 127.0.0.1) and
// OSTREL_IO_PORT (default 8080, kept as written).
struct ListenAddress {
  std::string host;
  std::string port;
};
ListenAddress ListenAddressFromEnv(const log::Logger& logger);

// The bearer token of OSTREL_IO_AUTH_TOKEN, checked by ValidateAuthToken
// and logged redacted ("Bearer token authentication enabled"). A token that
// is not valid is fatal (AUTH_TOKEN_INVALID).
std::string CheckAuthToken(const FatalExit& fatal);

// The handlers behind /rpc and the two event streams. Declared before the
// front they are mounted on, so that they outlive it: its destruction waits
// for the requests still running.
struct RpcAndStreams {
  std::unique_ptr<rpc::HttpEndpoint> endpoint;
  std::unique_ptr<rpc::ui::BusEvents> event_source;
  std::unique_ptr<rpc::ui::SSEHandler> events_stream;
  std::unique_ptr<rpc::ui::SessionSSEHandler> session_stream;
};
// Mounts /rpc over `handler`, /api/events and /api/stream over `bus`, and
// the webhook routes over `webhooks`; every method reaches them, and they
// answer a wrong one themselves. The requests run under the front's stopping
// context. `handler`, `bus` and `webhooks` outlive the returned handlers.
[[nodiscard]] RpcAndStreams MountRpcAndStreams(front::Front& front, rpc::Handler& handler, events::Bus& bus,
                                               WebhookRoutes& webhooks, const log::Logger& logger);

// Opens the front's listener at `listen` after the "http_binding" status
// line; the actual address. A failure is fatal (PORT_BIND_FAILED, "Failed to
// bind to address").
std::string BindFront(front::Front& front, const ListenAddress& listen, const FatalExit& fatal);

// Serves on `front` (bound) until SIGINT or SIGTERM arrives on `signal_fd`
// or serving ends. A signal writes the "stopping" line and "Shutdown signal
// received"; serving that ends by itself without an error returns as well,
// and the caller's shutdown follows either way. Serving that fails is fatal
// at once (PORT_BIND_FAILED, "Server error").
void ServeUntilStop(front::Front& front, int signal_fd, const FatalExit& fatal);

// The end of an orderly stop, after the shutdown: when requests still ran
// after the front's last wait (`requests_ended` false), "HTTP requests still
// running after shutdown; exiting", the "stopped" line with status 1 and an
// exit at once, as they use what is destroyed next; else the "stopped" line
// with status 0 and the info record `exited`.
void ReportStopped(bool requests_ended, shared::sidecar::Emitter& events, const log::Logger& logger,
                   std::string_view exited);

}  // namespace ostrel::app
