#include "server/app/app.h"

#include <pthread.h>
#include <signal.h>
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
#include "server/front/front.h"
#include "server/app/hub.h"
#include "server/app/scheduler_setup.h"
#include "server/app/startup.h"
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

// The database settings from the environment, checked; a missing or unsafe
// setting ends the process.
db::DBConfig CheckDatabaseConfig(bool production, const FatalExit& fatal) {
  const log::Logger& logger = fatal.logger();
  // The environment check: the values are not used, only the verdict.
  if (Result<env::Config> checked = env::Load(shared::env::ServerVars()); !checked) {
    fatal(sidecar::kCodeDBConfigMissing, checked.error().message(), "invalid configuration",
          {{"error", checked.error()}});
  }

  std::optional<db::DBConfig> db_config = db::NewDBConfigFromEnv();
  if (!db_config) {
    constexpr std::string_view kMissing =
        "Database connection is required: set OSTREL_IO_DB_HOST, OSTREL_IO_DB_USER and OSTREL_IO_DB_NAME";
    fatal(sidecar::kCodeDBConfigMissing, kMissing, kMissing);
  }
  if (db_config->password.empty()) db_config->password = db::ResolvePassword(*db_config, logger);
  if (production) {
    if (Status st = db::EnforceProductionSSL(*db_config, production, logger); !st) {
      fatal(sidecar::kCodeDBSSLRequired, st.error().message(), "Database SSL enforcement failed",
            {{"error", st.error()}});
    }
    if (db_config->password.empty()) {
      constexpr std::string_view kNoPassword =
          "Database password is required in production. Set OSTREL_IO_DB_PASSWORD or use pgpass.";
      fatal(sidecar::kCodeDBConfigMissing, kNoPassword, kNoPassword);
    }
  }
  return std::move(*db_config);
}

// The connection pool to a database whose schema and job queue are ready;
// any failure ends the process.
std::unique_ptr<db::Pool> OpenDatabase(const Context& ctx, const db::DBConfig& db_config, const FatalExit& fatal) {
  const log::Logger& logger = fatal.logger();
  sidecar::Emitter& events = fatal.events();
  const std::string conn_string = db_config.ConnectionString();
  logger.Info("Database connection configured",
              {{"host", db_config.host}, {"port", db_config.port}, {"database", db_config.database}});

  events.Status(sidecar::kPhaseDBConnecting, sidecar::kMsgDBConnecting);
  Result<std::unique_ptr<db::Pool>> pool = db::NewPool(ctx, conn_string, {db::PoolSizeOption(db_config.max_conns)}, logger);
  if (!pool) {
    fatal(sidecar::kCodeDBConnectFailed, pool.error().message(), "Failed to connect to PostgreSQL",
          {{"error", pool.error()}});
  }
  events.Status(sidecar::kPhaseDBReady, sidecar::kMsgDBReady);
  logger.Info("PostgreSQL connection established");

  events.Status(sidecar::kPhaseDBMigrating, sidecar::kMsgDBMigrating);
  db::Partial<db::DBPrepareResult> prepared = db::PrepareDatabase(ctx, **pool, logger);
  if (!prepared.status) {
    fatal(sidecar::kCodeDBMigrationFailed, prepared.status.error().message(), "Database preparation failed",
          {{"error", prepared.status.error()}});
  }
  logger.Info("Database prepared", {{"version", prepared.value.capabilities.server_version},
                                    {"pgvector", prepared.value.capabilities.has_pgvector},
                                    {"uuid_ossp", prepared.value.capabilities.has_uuid_ossp},
                                    {"schema_was", prepared.value.schema_before.state},
                                    {"migrations_run", prepared.value.migrations_run}});
  if (Status st = MigrateScheduler(ctx, **pool); !st) {
    fatal(sidecar::kCodeDBMigrationFailed, st.error().message(), "Job queue migration failed",
          {{"error", st.error()}});
  }
  return std::move(*pool);
}

// The configuration manager over `pool`, loaded. A failed load ends the
// process in production; elsewhere the server goes on with what it has.
std::unique_ptr<config::Manager> LoadConfig(const Context& ctx, db::Pool& pool, const config::Encryptor* encryptor,
                                            bool production, const log::Logger& logger) {
  std::unique_ptr<config::Manager> config = config::NewManager(pool, encryptor, logger);
  if (Status st = config->Load(ctx); !st) {
    if (production) logger.Fatal("Config manager failed to load (fatal in production)", {{"error", st.error()}});
    logger.Warn("Config manager failed to load (continuing in development mode)", {{"error", st.error()}});
  }
  return config;
}

// The route handlers of the front; they outlive it, as its destruction
// waits for the requests still running.
struct Routes {
  std::unique_ptr<rpc::Handler> rpc_handler;
  RpcAndStreams rpc_and_streams;
};

// The bearer token check, then every route of static mode: health, ready,
// /rpc, the two event streams and the webhooks. A token that is not valid
// ends the process.
void MountRoutes(front::Front& front, Routes& routes, const std::shared_ptr<Services>& services, events::Bus& bus,
                 const config::Manager& config, WebhookRoutes& webhook_routes, const FatalExit& fatal) {
  front.Use(front::AuthMiddleware(CheckAuthToken(fatal)));
  front.Get("/health", [&config](const httplib::Request&, httplib::Response& res) { HandleHealth(config, res); });
  front.Get("/ready", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ready":true})", "application/json; charset=utf-8");
  });
  const log::Logger& logger = fatal.logger();
  routes.rpc_handler = std::make_unique<rpc::Handler>(rpc::FixedGroup{.log = logger.Component("rpc")},
                                                      RPCServiceGroup(services));
  routes.rpc_and_streams = MountRpcAndStreams(front, *routes.rpc_handler, bus, webhook_routes, logger);
}

// The first steps of the shutdown: no new runs, the front stops (at most
// kShutdownDeadline for its requests), the cancelled runs' replies go into
// the outbox, then the channels stop. What the channels cannot send now is
// sent after the next start.
void StopServing(Services& services, front::Front& front, const Context& service_ctx, const log::Logger& logger) {
  services.CloseLaneQueue();
  if (Status st = front.Shutdown(kShutdownDeadline); !st) {
    logger.Error("HTTP server shutdown error", {{"error", st.error()}});
  }
  if (!services.FinishRuns(kFinishRunsBound)) {
    logger.Warn("Runs still going at shutdown; their replies are not queued");
  }
  services.StopChannels(WithoutCancel(service_ctx));
}

int RunStatic(bool production, sidecar::Emitter& events, const log::Logger& logger, int signal_fd) {
  const FatalExit fatal(events, logger);
  const db::DBConfig db_config = CheckDatabaseConfig(production, fatal);
  std::optional<shared::home::InstanceLock> lock = AcquireInstanceLock(
      fatal, {.already_running =
                  "Another Ostrel I/O server is already running for this user. Only one instance is allowed.",
              .acquired = "Single-instance lock acquired"});
  if (!lock) return 1;

  auto [service_ctx, cancel_service] = WithCancel(Context::Background());
  std::unique_ptr<db::Pool> pool = OpenDatabase(service_ctx, db_config, fatal);
  const std::optional<config::Encryptor> encryptor = LoadEncryptor(logger);
  const config::Encryptor* encryptor_or_null = encryptor ? &*encryptor : nullptr;
  std::unique_ptr<config::Manager> config_mgr = LoadConfig(service_ctx, *pool, encryptor_or_null, production, logger);

  auto [hook_ctx, cancel_hooks] = WithCancel(Context::Background());
  events::Bus bus(events::BusOptions{.logger = logger});
  WebhookRoutes webhook_routes;  // outlives the front, whose routes read it
  Result<std::shared_ptr<Services>> services = Wire(WiringInputs{.pool = *pool,
                                                                 .config = *config_mgr,
                                                                 .encryptor = encryptor_or_null,
                                                                 .bus = bus,
                                                                 .logger = logger,
                                                                 .notes = logger,
                                                                 .service_ctx = service_ctx,
                                                                 .hook_ctx = hook_ctx,
                                                                 .webhook_routes = &webhook_routes});
  if (!services) logger.Fatal("Failed to build services", {{"error", services.error()}});

  // The HTTP front: its settings, then the middleware in chain order.
  const ListenAddress listen = ListenAddressFromEnv(logger);
  Routes routes;
  front::Front front(FrontOptionsFromEnv(logger));
  front.Use(front::HostValidationMiddleware(front::AllowedHostsFromEnv()));
  front.Use(front::CorsMiddleware(front::CorsOriginsFromConfig(config_mgr.get())));
  events.Status(sidecar::kPhaseServicesBooting, sidecar::kMsgServicesBooting);
  MountRoutes(front, routes, *services, bus, *config_mgr, webhook_routes, fatal);
  const std::string address = BindFront(front, listen, fatal);
  events.Ready(address, static_cast<int64_t>(::getpid()));
  logger.Info("Server listening", {{"addr", address}});

  ServeUntilStop(front, signal_fd, fatal);

  logger.Info("Shutting down...");
  StopServing(**services, front, service_ctx, logger);
  cancel_service();
  cancel_hooks();
  bus.Close();
  // Requests that outlived the shutdown deadline use what is closed next.
  ReportStopped(front.WaitForRequests(), events, logger, "Server exited gracefully");
  (*services)->CloseStores();
  config_mgr->Close();
  pool->Close();
  ReleaseInstanceLock(*lock, logger);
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
