#include "server/app/app.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/env/env.h"
#include "lib/runtime/error.h"
#include "lib/runtime/json.h"
#include "lib/runtime/log.h"
#include "server/app/dynamic.h"
#include "server/app/front.h"
#include "server/app/hub.h"
#include "server/app/scheduler_setup.h"
#include "server/app/settings.h"
#include "server/app/version.h"
#include "server/app/wiring.h"
#include "server/config/encryptor.h"
#include "server/config/manager.h"
#include "server/config/pg_manager.h"
#include "server/db/config.h"
#include "server/db/pool.h"
#include "server/db/prepare.h"
#include "server/events/bus.h"
#include "server/rpc/handler.h"
#include "server/rpc/http.h"
#include "server/rpc/ui/stream.h"
#include "server/shared/env/server_env.h"
#include "server/shared/home/instance_lock.h"
#include "server/shared/logging/logging.h"
#include "server/shared/sidecar/parent_watch.h"
#include "server/shared/sidecar/emitter.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
namespace sidecar = shared::sidecar;

constexpr auto kShutdownDeadline = 30s;

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A hosted deployment (K_SERVICE set) or OSTREL_IO_ENV "production" in any
// letter case.
bool IsProductionEnv() {
  return !GetEnv("K_SERVICE").empty() || EqualFold(GetEnv("OSTREL_IO_ENV"), "production");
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

// A failure of start-up that the desktop application must be told about:
// the "fatal" event line, then the fatal log record, which ends the process
// with status 1.
[[noreturn]] void Fatal(sidecar::Emitter& events, const log::Logger& logger, std::string_view code,
                        std::string_view error, std::string_view log_message, log::Fields fields = {}) {
  events.Fatal(code, error, 1);
  logger.Fatal(log_message, std::move(fields));
}

// Ends the process with status 1 at once, without running the shutdown (the
// operating system drops the instance lock).
[[noreturn]] void ExitNow() {
  std::fflush(nullptr);
  std::_Exit(1);
}

// The GET /health answer of static mode: the configuration's health.
void HandleHealth(const config::Manager& config, httplib::Response& res) {
  const config::HealthSummary health = config.Health();
  nlohmann::ordered_json summary = health;
  nlohmann::ordered_json body;  // keys in byte order
  body["config"] = std::move(summary);
  body["mode"] = "static";
  body["service"] = kServiceName;
  body["status"] = health.status;
  res.status = health.status == config::kHealthUnhealthy ? 503 : 200;
  res.set_content(json::MarshalOrdered(body), "application/json; charset=utf-8");
}

// What ended the wait for the end of serving.
struct WaitOutcome {
  std::optional<int> signal;  // the signal received, or
  Status serving = OkStatus();  // how serving ended
};

// Waits for SIGINT or SIGTERM on `signal_fd` or for the end of serving,
// announced on `served_fd`; whichever comes first.
WaitOutcome WaitForStop(int signal_fd, int served_fd, const std::optional<Error>& serving_error) {
  pollfd fds[2] = {{signal_fd, POLLIN, 0}, {served_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signal_fd, &info, sizeof(info)) == sizeof(info)) {
        return {.signal = static_cast<int>(info.ssi_signo)};
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      WaitOutcome out;
      if (serving_error) out.serving = Fail(*serving_error);
      return out;
    }
  }
}

// The database settings from the environment, checked; a missing or unsafe
// setting ends the process.
db::DBConfig CheckDatabaseConfig(bool production, sidecar::Emitter& events, const log::Logger& logger) {
  // The environment check: the values are not used, only the verdict.
  if (Result<env::Config> checked = env::Load(shared::env::ServerVars()); !checked) {
    Fatal(events, logger, sidecar::kCodeDBConfigMissing, checked.error().message(), "invalid configuration",
          {{"error", checked.error()}});
  }

  std::optional<db::DBConfig> db_config = db::NewDBConfigFromEnv();
  if (!db_config) {
    constexpr std::string_view kMissing =
        "Database connection is required: set OSTREL_IO_DB_HOST, OSTREL_IO_DB_USER and OSTREL_IO_DB_NAME";
    Fatal(events, logger, sidecar::kCodeDBConfigMissing, kMissing, kMissing);
  }
  if (db_config->password.empty()) db_config->password = db::ResolvePassword(*db_config, logger);
  if (production) {
    if (Status st = db::EnforceProductionSSL(*db_config, production, logger); !st) {
      Fatal(events, logger, sidecar::kCodeDBSSLRequired, st.error().message(), "Database SSL enforcement failed",
            {{"error", st.error()}});
    }
    if (db_config->password.empty()) {
      constexpr std::string_view kNoPassword =
          "Database password is required in production. Set OSTREL_IO_DB_PASSWORD or use pgpass.";
      Fatal(events, logger, sidecar::kCodeDBConfigMissing, kNoPassword, kNoPassword);
    }
  }
  return std::move(*db_config);
}

// The single-instance lock with this process's PID written; another
// instance ends the process, and nullopt means the PID file could not be
// written (logged).
std::optional<shared::home::InstanceLock> AcquireInstanceLock(sidecar::Emitter& events, const log::Logger& logger) {
  Result<shared::home::InstanceLock> lock = shared::home::Acquire();
  if (!lock) {
    if (Is(lock.error(), shared::home::kErrAlreadyRunning)) {
      events.Fatal(sidecar::kCodeInstanceAlreadyRunning, sidecar::kMsgAlreadyRunning, 1);
      logger.Error("Another Ostrel I/O server is already running for this user. Only one instance is allowed.");
      ExitNow();
    }
    Fatal(events, logger, sidecar::kCodeLockAcquireFailed, lock.error().message(),
          "Failed to acquire single-instance lock", {{"error", lock.error()}});
  }
  if (Status st = lock->WritePID(); !st) {
    logger.Error("Failed to write PID file", {{"error", st.error()}, {"path", lock->pid_path()}});
    (void)lock->Release();  // exiting with status 1 either way
    return std::nullopt;
  }
  events.Status(sidecar::kPhaseLockAcquired, sidecar::kMsgLockAcquired);
  logger.Info("Single-instance lock acquired", {{"pid", static_cast<int64_t>(::getpid())}});
  return std::move(*lock);
}

// The connection pool to a database whose schema and job queue are ready;
// any failure ends the process.
std::unique_ptr<db::Pool> OpenDatabase(const Context& ctx, const db::DBConfig& db_config, sidecar::Emitter& events,
                                       const log::Logger& logger) {
  const std::string conn_string = db_config.ConnectionString();
  logger.Info("Database connection configured",
              {{"host", db_config.host}, {"port", db_config.port}, {"database", db_config.database}});

  events.Status(sidecar::kPhaseDBConnecting, sidecar::kMsgDBConnecting);
  Result<std::unique_ptr<db::Pool>> pool = db::NewPool(ctx, conn_string, {db::PoolSizeOption(db_config.max_conns)}, logger);
  if (!pool) {
    Fatal(events, logger, sidecar::kCodeDBConnectFailed, pool.error().message(), "Failed to connect to PostgreSQL",
          {{"error", pool.error()}});
  }
  events.Status(sidecar::kPhaseDBReady, sidecar::kMsgDBReady);
  logger.Info("PostgreSQL connection established");

  events.Status(sidecar::kPhaseDBMigrating, sidecar::kMsgDBMigrating);
  db::Partial<db::DBPrepareResult> prepared = db::PrepareDatabase(ctx, **pool, logger);
  if (!prepared.status) {
    Fatal(events, logger, sidecar::kCodeDBMigrationFailed, prepared.status.error().message(),
          "Database preparation failed", {{"error", prepared.status.error()}});
  }
  logger.Info("Database prepared", {{"version", prepared.value.capabilities.server_version},
                                    {"pgvector", prepared.value.capabilities.has_pgvector},
                                    {"uuid_ossp", prepared.value.capabilities.has_uuid_ossp},
                                    {"schema_was", prepared.value.schema_before.state},
                                    {"migrations_run", prepared.value.migrations_run}});
  if (Status st = MigrateScheduler(ctx, **pool); !st) {
    Fatal(events, logger, sidecar::kCodeDBMigrationFailed, st.error().message(), "Job queue migration failed",
          {{"error", st.error()}});
  }
  return std::move(*pool);
}

// The route handlers of the front; they outlive it, as its destruction
// waits for the requests still running.
struct Routes {
  std::unique_ptr<rpc::Handler> rpc_handler;
  std::unique_ptr<rpc::HttpEndpoint> rpc_endpoint;
  std::unique_ptr<rpc::ui::BusEvents> event_source;
  std::unique_ptr<rpc::ui::SSEHandler> events_stream;
  std::unique_ptr<rpc::ui::SessionSSEHandler> session_stream;
};

// The bearer token check, then every route of static mode: health, ready,
// /rpc, the two event streams and the webhooks. A token that is not valid
// ends the process.
void MountRoutes(Front& front, Routes& routes, const std::shared_ptr<Services>& services, events::Bus& bus,
                 config::Manager* config, WebhookRoutes& webhook_routes, sidecar::Emitter& events, const log::Logger& logger) {
  const std::string token = GetEnv(std::string(kAuthTokenEnv).c_str());
  if (Status st = ValidateAuthToken(token); !st) {
    Fatal(events, logger, sidecar::kCodeAuthTokenInvalid, st.error().message(),
          "Auth token validation failed. Set OSTREL_IO_AUTH_TOKEN (min 32 chars). Generate with: openssl rand "
          "-base64 32",
          {{"error", st.error()}});
  }
  front.Use(AuthMiddleware(token));
  logger.Info("Bearer token authentication enabled", {{"token", shared::logging::RedactAuthToken(token)}});

  front.Get("/health", [config](const httplib::Request&, httplib::Response& res) { HandleHealth(*config, res); });
  front.Get("/ready", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ready":true})", "application/json; charset=utf-8");
  });
  routes.rpc_handler = std::make_unique<rpc::Handler>(rpc::FixedGroup{.log = logger.Component("rpc")},
                                                      RPCServiceGroup(services));
  routes.rpc_endpoint = std::make_unique<rpc::HttpEndpoint>(
      *routes.rpc_handler, rpc::HttpEndpoint::Options{.base = front.stopping_context()});
  rpc::HttpEndpoint* endpoint = routes.rpc_endpoint.get();
  // Every method reaches the endpoint and the streams, which answer a wrong
  // one themselves (-32600 and 405).
  front.Any("/rpc", [endpoint](const httplib::Request& req, httplib::Response& res) { endpoint->Serve(req, res); });
  routes.event_source = std::make_unique<rpc::ui::BusEvents>(bus);
  const rpc::ui::StreamOptions stream_options{.shutdown = front.stopping_context()};
  routes.events_stream = std::make_unique<rpc::ui::SSEHandler>(routes.event_source.get(), stream_options);
  routes.session_stream = std::make_unique<rpc::ui::SessionSSEHandler>(routes.event_source.get(), stream_options);
  rpc::ui::SSEHandler* all_events = routes.events_stream.get();
  rpc::ui::SessionSSEHandler* per_session = routes.session_stream.get();
  front.Any("/api/events", [all_events](const httplib::Request& req, httplib::Response& res) {
    all_events->ServeHTTP(req, res);
  });
  front.Any("/api/stream", [per_session](const httplib::Request& req, httplib::Response& res) {
    per_session->ServeHTTP(req, res);
  });
  MountWebhooks(front, webhook_routes, logger.Component("http"));
}

int RunStatic(bool production, sidecar::Emitter& events, const log::Logger& logger, int signal_fd) {
  const db::DBConfig db_config = CheckDatabaseConfig(production, events, logger);
  std::optional<shared::home::InstanceLock> lock = AcquireInstanceLock(events, logger);
  if (!lock) return 1;

  auto [service_ctx, cancel_service] = WithCancel(Context::Background());
  std::unique_ptr<db::Pool> pool = OpenDatabase(service_ctx, db_config, events, logger);

  std::optional<config::Encryptor> encryptor;
  if (Result<config::Encryptor> enc = config::LoadOrCreateEncryptor(); enc) {
    encryptor.emplace(std::move(*enc));
  } else {
    logger.Warn("Config encryption unavailable; secrets cannot be stored", {{"error", enc.error()}});
  }

  std::unique_ptr<config::Manager> config_mgr =
      config::NewManager(*pool, encryptor ? &*encryptor : nullptr, logger);
  if (Status st = config_mgr->Load(service_ctx); !st) {
    if (production) logger.Fatal("Config manager failed to load (fatal in production)", {{"error", st.error()}});
    logger.Warn("Config manager failed to load (continuing in development mode)", {{"error", st.error()}});
  }

  auto [hook_ctx, cancel_hooks] = WithCancel(Context::Background());
  events::Bus bus(events::BusOptions{.logger = logger});
  WebhookRoutes webhook_routes;  // outlives the front, whose routes read it

  Result<std::shared_ptr<Services>> services = Wire(WiringInputs{.pool = *pool,
                                                                 .config = *config_mgr,
                                                                 .encryptor = encryptor ? &*encryptor : nullptr,
                                                                 .bus = bus,
                                                                 .logger = logger,
                                                                 .notes = logger,
                                                                 .service_ctx = service_ctx,
                                                                 .hook_ctx = hook_ctx,
                                                                 .webhook_routes = &webhook_routes});
  if (!services) logger.Fatal("Failed to build services", {{"error", services.error()}});

  // The HTTP front: its settings, then the middleware in chain order.
  const std::string bind_addr = [] {
    std::string v = GetEnv("OSTREL_IO_BIND_ADDR");
    return v.empty() ? std::string("127.0.0.1") : v;
  }();
  const std::string port = ParsePortEnv("OSTREL_IO_PORT", "8080", logger);
  Routes routes;
  Front front(Front::Options{
      .read_timeout = ParseDurationEnv("OSTREL_IO_READ_TIMEOUT", 30s, logger),
      .write_timeout = ParseDurationEnv("OSTREL_IO_WRITE_TIMEOUT", 30s, logger),
      .idle_timeout = ParseDurationEnv("OSTREL_IO_IDLE_TIMEOUT", 120s, logger),
      .logger = logger.Component("http")});
  front.Use(HostValidationMiddleware(AllowedHostsFromEnv()));
  front.Use(CorsMiddleware(CorsOriginsFromConfig(config_mgr.get())));

  events.Status(sidecar::kPhaseServicesBooting, sidecar::kMsgServicesBooting);
  MountRoutes(front, routes, *services, bus, config_mgr.get(), webhook_routes, events, logger);

  events.Status(sidecar::kPhaseHTTPBinding, sidecar::kMsgHTTPBinding);
  Result<std::string> address = front.Bind(bind_addr, std::stoi(port));
  if (!address) {
    Fatal(events, logger, sidecar::kCodePortBindFailed, address.error().message(), "Failed to bind to address",
          {{"error", address.error()}, {"addr", bind_addr + ":" + port}});
  }
  events.Ready(*address, static_cast<int64_t>(::getpid()));
  logger.Info("Server listening", {{"addr", *address}});

  // Serving reports its end through an eventfd, so that the main thread can
  // wait for it and for the stop signals at once.
  const int served_fd = ::eventfd(0, EFD_CLOEXEC);
  std::optional<Error> serving_error;  // written before the eventfd is signalled
  front.Serve([&serving_error, served_fd](const Status& result) {
    if (!result) serving_error = result.error();
    const uint64_t one = 1;
    (void)!::write(served_fd, &one, sizeof(one));
  });

  const WaitOutcome outcome = WaitForStop(signal_fd, served_fd, serving_error);
  if (outcome.signal) {
    const std::string_view reason =
        *outcome.signal == SIGINT ? sidecar::kReasonInterrupt : sidecar::kReasonTerminated;
    events.Stopping(reason);
    logger.Info("Shutdown signal received", {{"signal", reason}});
  } else if (!outcome.serving) {
    events.Fatal(sidecar::kCodePortBindFailed, outcome.serving.error().message(), 1);
    logger.Error("Server error", {{"error", outcome.serving.error()}});
    ExitNow();
  }

  // Shutdown, in order. Signals stay blocked, so a second one changes nothing.
  logger.Info("Shutting down...");
  (*services)->CloseLaneQueue();
  if (Status st = front.Shutdown(kShutdownDeadline); !st) {
    logger.Error("HTTP server shutdown error", {{"error", st.error()}});
  }
  // The cancelled runs' replies go into the outbox before the channels stop:
  // what the channels cannot send now is sent after the next start.
  if (!(*services)->FinishRuns(kFinishRunsBound)) {
    logger.Warn("Runs still going at shutdown; their replies are not queued");
  }
  (*services)->StopChannels(WithoutCancel(service_ctx));
  cancel_service();
  cancel_hooks();
  bus.Close();
  // Requests that outlived the shutdown deadline use what is closed next:
  // when they still run after the front's last wait, the stop is reported
  // as failed and the process ends at once with status 1.
  if (!front.WaitForRequests()) {
    logger.Error("HTTP requests still running after shutdown; exiting");
    events.Stopped(1);
    ExitNow();
  }
  events.Stopped(0);
  logger.Info("Server exited gracefully");

  (*services)->CloseStores();
  config_mgr->Close();
  pool->Close();
  ::close(served_fd);
  if (Status st = lock->Release(); !st) {
    logger.Warn("Failed to release instance lock", {{"error", st.error()}});
  }
  return 0;
}

}  // namespace

int Run() {
  // SIGINT and SIGTERM are read from a signalfd, not taken by handlers:
  // blocked here, before any thread exists, so every later thread inherits
  // the mask and the signals stay queued for the main thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A parent may have started us with them ignored (a background job of a
  // shell), and an ignored signal is discarded rather than queued: take them
  // back, blocked, so they still reach the signalfd.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  // A closed standard error (or any broken pipe) must not end the server: the
  // write fails with EPIPE and the line is lost.
  ::signal(SIGPIPE, SIG_IGN);
  const int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);

  // A server the desktop started ends with the desktop, however the desktop
  // ended: its end is taken as SIGTERM. The desktop names itself in the
  // environment, and the watch starts before anything else, so a desktop
  // that ended even before this line is noticed. Without the name, the
  // launcher is this process's parent as it is found now.
  std::unique_ptr<sidecar::ParentWatch> parent_watch;
  std::optional<Error> watch_error;
  const std::string named_parent = GetEnv(sidecar::kParentPidVar.data());
  if (!named_parent.empty()) {
    if (Result<std::unique_ptr<sidecar::ParentWatch>> watch = sidecar::ParentWatch::StartNamed(named_parent)) {
      parent_watch = std::move(*watch);
    } else {
      watch_error = watch.error();
    }
  }

  // The emitter first: whether event lines are written is the launcher's
  // choice, made in the environment it starts the server with, and an
  // environment file in the working directory cannot switch them on.
  std::unique_ptr<sidecar::Emitter> events = sidecar::FromEnv();
  LoadEnvFiles();

  const std::string level = GetEnv("LOG_LEVEL");
  shared::logging::Initialize(level.empty() ? "info" : level, kServiceName, ServerVersion());
  const log::Logger logger = log::Default();
  logger.Info("Starting Ostrel I/O server");
  if (watch_error && Is(*watch_error, sidecar::kErrParentGone)) {
    logger.Warn("The launching process has ended; not starting", {{"parent", named_parent}});
    ::close(signal_fd);
    return 0;
  }
  if (watch_error) {
    logger.Warn("Cannot watch the launching process", {{"error", *watch_error}});
  } else if (!parent_watch && events->active()) {
    if (Result<std::unique_ptr<sidecar::ParentWatch>> watch = sidecar::ParentWatch::Start(::getppid())) {
      parent_watch = std::move(*watch);
    } else {
      logger.Warn("Cannot watch the launching process", {{"error", watch.error()}});
    }
  }
  events->Status(sidecar::kPhaseEnvLoaded, sidecar::kMsgEnvLoaded);

  const bool production = IsProductionEnv();
  const std::string db_mode = GetEnv("OSTREL_IO_DB_MODE");
  events->Version(ServerVersion(), db_mode);
  if (EqualFold(db_mode, "dynamic")) {
    logger.Info("Database mode: dynamic (awaiting db.set)");
    const int status = RunDynamicMode(production, *events, logger, signal_fd, NewServiceHub);
    ::close(signal_fd);
    return status;
  }
  const int status = RunStatic(production, *events, logger, signal_fd);
  ::close(signal_fd);
  return status;
}

}  // namespace ostrel::app
