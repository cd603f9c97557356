#include "server/app/dynamic.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/runtime/json.h"
#include "server/app/app.h"
#include "server/app/pg_events.h"
#include "server/app/settings.h"
#include "server/app/version.h"
#include "server/db/pgmanager/config.h"
#include "server/shared/home/instance_lock.h"
#include "server/shared/logging/logging.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
namespace sidecar = shared::sidecar;

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Ends the process with status 1 at once, without the shutdown steps.
[[noreturn]] void ExitNow() {
  std::fflush(nullptr);
  std::_Exit(1);
}

rpc::DBConnectParams ToRpc(const dblife::ConnectParams& p) {
  return rpc::DBConnectParams{p.host, p.port, p.database, p.user, p.password, p.ssl_mode};
}

dblife::ConnectParams FromRpc(const rpc::DBConnectParams& p) {
  dblife::ConnectParams out;
  out.host = p.host;
  // The API's check keeps ports to 0..65535; anything else is left to
  // dblife's own check, which refuses it.
  out.port = p.port >= 0 && p.port <= 65535 ? static_cast<int>(p.port) : -1;
  out.database = p.database;
  out.user = p.user;
  out.password = p.password;
  out.ssl_mode = p.sslmode;
  return out;
}

// "llm.test" before any database: the provider tester without a
// configuration store, so every key comes from the request.
rpc::ProviderTester FrontTester(const log::Logger& logger, const ProviderConstructors& constructors) {
  ProviderTester tester = NewProviderTester(nullptr, logger.Component("llm.test"), constructors);
  return [tester = std::move(tester)](const Context& ctx, std::string_view provider, std::string_view api_key,
                                      std::string_view model,
                                      std::string_view base_url) -> Result<rpc::LLMTestResult> {
    LLMTestResult r = tester(ctx, provider, api_key, model, base_url);
    return rpc::LLMTestResult{r.ok, r.model, r.message, r.latency_ms, r.error};
  };
}

constexpr const char* kJSON = "application/json; charset=utf-8";

// GET /health of dynamic mode: the database life cycle's state.
void HandleHealth(const dblife::Manager& life, httplib::Response& res) {
  const dblife::Status st = life.Status();
  std::string_view status = "ok";
  res.status = 200;
  if (st.state == dblife::kStateError) {
    status = "db_error";
    res.status = 503;
  } else if (st.state == dblife::kStateConnecting || st.state == dblife::kStateDisconnected) {
    status = "waiting_for_db";
  }
  nlohmann::json body;  // keys in byte order
  body["status"] = status;
  body["service"] = kServiceName;
  body["mode"] = "dynamic";
  body["db"] = {{"state", st.state},
                {"since", st.since},
                {"host", st.host},
                {"database", st.database},
                {"error", st.error},
                {"error_category", st.error_category},
                {"error_action", st.error_action}};
  res.set_content(json::MarshalGo(body), kJSON);
}

// GET /ready: 200 only while a database is ready.
void HandleReady(const dblife::Manager& life, httplib::Response& res) {
  const dblife::Status st = life.Status();
  nlohmann::json body;
  if (st.state == dblife::kStateReady) {
    body["ready"] = true;
    res.status = 200;
  } else {
    body["ready"] = false;
    body["db_state"] = st.state;
    res.status = 503;
  }
  res.set_content(json::MarshalGo(body), kJSON);
}

}  // namespace

// The database life cycle as the RPC methods and the database-ready gate use
// it. Borrows the Manager, which must outlive it.
class DynamicMode::LifeAdapter final : public rpc::DBLifecycle {
 public:
  explicit LifeAdapter(dblife::Manager& life) : life_(life) {}

  // rpc::DBLifecycle
  rpc::DBTestResult Test(const Context& ctx, const rpc::DBConnectParams& params) override {
    dblife::TestResult r = life_.Test(ctx, FromRpc(params));
    return rpc::DBTestResult{r.ok,           r.latency,       r.error,        r.error_category,
                             r.error_action, r.server_version, r.has_pgvector, r.has_uuid_ossp,
                             r.data_checksums, r.ssl_in_use,   r.schema};
  }
  rpc::DBSetResult Set(const Context& ctx, const rpc::DBConnectParams& params) override {
    dblife::SetResult r = life_.Set(ctx, FromRpc(params));
    return rpc::DBSetResult{r.state,          r.server_version, r.schema_was,  r.migrations_run,
                            r.error,          r.error_category, r.error_action};
  }
  // A refusal (a teardown still running) leaves the state as it is.
  ostrel::Status Unset(const Context& ctx) override { return life_.Unset(ctx); }
  std::optional<rpc::DBConnectParams> LastConnectParams() override {
    std::optional<dblife::ConnectParams> p = life_.LastConnectParams();
    if (!p) return std::nullopt;
    return ToRpc(*p);
  }
  rpc::DBStatus Status() override {
    dblife::Status s = life_.Status();
    return rpc::DBStatus{s.state,      s.since, s.host,           s.port,           s.database,
                         s.server_version, s.migrations, s.error, s.error_category, s.error_action};
  }

 private:
  dblife::Manager& life_;
};

DynamicMode::DynamicMode(Options options, sidecar::Emitter& events, log::Logger logger,
                         std::unique_ptr<db::pgmanager::PostgresManager> pg,
                         std::optional<config::Encryptor> encryptor)
    : options_(std::move(options)),
      events_(events),
      logger_(std::move(logger)),
      encryptor_(std::move(encryptor)),
      pg_(std::move(pg)) {
  std::tie(stop_ctx_, cancel_stop_) = WithCancel(Context::Background());
  bus_ = std::make_unique<events::Bus>(events::BusOptions{.logger = logger_.Component("events")});
  webhook_routes_ = std::make_unique<WebhookRoutes>();
  hub_ = options_.make_hub(HubInputs{.encryptor = encryptor_ ? &*encryptor_ : nullptr,
                                     .bus = bus_.get(),
                                     .production = options_.production,
                                     .logger = logger_,
                                     .webhook_routes = webhook_routes_.get()});

  front_llm_ = std::make_shared<rpc::LLMHandler>(FrontTester(logger_, options_.constructors));
  front_info_ = std::make_shared<rpc::ServerInfoHandler>(std::string(), std::string(ServerVersion()));

  life_ = dblife::NewManager(
      *hub_, [this](const std::shared_ptr<dblife::ServiceSet>& set) { OnReady(set); },
      [this](const std::shared_ptr<dblife::ServiceSet>& set) { OnTeardown(set); }, bus_.get(),
      logger_.Component("dblife"), options_.health, options_.life);
  life_api_ = std::make_shared<LifeAdapter>(*life_);
  wiper_ = std::make_unique<rpc::PgSchemaWiper>();

  rpc::FixedGroup fixed;
  fixed.db = std::make_shared<rpc::DBHandler>(*life_api_);
  fixed.db_life = life_api_;
  fixed.reset = std::make_shared<rpc::ResetHandler>(
      rpc::ResetHandler::Deps{.life = *life_api_, .wiper = *wiper_, .log = logger_.Component("rpc")});
  if (pg_) {
    pg_api_ = std::make_shared<rpc::PgManagerAdapter>(*pg_);
    fixed.db_local = std::make_shared<rpc::DBLocalHandler>(*pg_api_, *life_api_);
  }
  fixed.log = logger_.Component("rpc");
  rpc_ = std::make_unique<rpc::Handler>(std::move(fixed), FrontGroups());
}

DynamicMode::~DynamicMode() { Shutdown(); }

rpc::ServiceGroup DynamicMode::FrontGroups() const {
  rpc::ServiceGroup g;
  g.llm = front_llm_;
  g.server_info = front_info_;
  return g;
}

void DynamicMode::OnReady(const std::shared_ptr<dblife::ServiceSet>& set) {
  const auto* booted = dynamic_cast<const FrontServiceSet*>(set.get());
  if (booted == nullptr) return;
  rpc::ServiceGroup groups = booted->RPCHandler();
  // "llm.test" and "server.info" answer in every state: a set without its
  // own keeps the front's.
  if (!groups.llm) groups.llm = front_llm_;
  if (!groups.server_info) groups.server_info = front_info_;

  std::lock_guard lock(handlers_mu_);
  // A disconnect that ran between the life cycle's commit and this call has
  // already torn the set down: it must not be installed after the fact.
  if (!retired_.owner_before(set) && !set.owner_before(retired_)) return;
  const dblife::Status st = life_->Status();
  // The handlers first: whoever acts on "db_connected" (the desktop, a
  // test) must find the booted methods answering, not "not configured".
  rpc_->SetHandlers(std::move(groups));
  events_.DBConnected(st.host, st.database, st.server_version, st.migrations);
}

void DynamicMode::OnTeardown(const std::shared_ptr<dblife::ServiceSet>& set) {
  std::lock_guard lock(handlers_mu_);
  if (set) retired_ = set;
  events_.DBDisconnected();
  // Back to the reduced set; the front's own "llm.test" and "server.info"
  // stay, so they never answer "not configured" after a disconnect.
  rpc_->SetHandlers(FrontGroups());
}

void DynamicMode::ConnectManaged(const Context& ctx, bool after_restart) {
  if (after_restart) logger_.Info("Managed PostgreSQL ready (post-restart) — reconnecting DB pool");
  const dblife::SetResult r = life_->Set(ctx, pg_->BuildConnectParams());
  if (r.error.empty()) return;
  if (ctx.Done()) return;  // shutting down: the connect was cut short on purpose
  if (after_restart && (r.error == dblife::kMsgAlreadyConnected || r.error == dblife::kMsgAlreadyConnecting)) {
    // The API's local start or restart connects on its own, and after a crash
    // restart the life cycle may still hold its connection, which its health
    // monitor looks after: nothing failed.
    logger_.Info("Managed PostgreSQL restarted; database connection already handled", {{"reason", r.error}});
    return;
  }
  if (after_restart) {
    logger_.Error("Failed to reconnect to managed PostgreSQL after restart", {{"error", r.error}});
    events_.PGStartFailed(sidecar::kCodePGDBSetupFailed, std::string(kMsgReconnectFailed) + r.error);
  } else {
    logger_.Error("Failed to auto-connect to managed PostgreSQL", {{"error", r.error}});
    events_.PGStartFailed(sidecar::kCodePGDBSetupFailed, std::string(kMsgAutoConnectFailed) + r.error);
  }
}

void DynamicMode::StartManagedConnect() {
  if (!pg_) return;
  if (pg_->IsRunning(stop_ctx_)) {
    auto_connect_ = std::jthread([this] { ConnectManaged(stop_ctx_, /*after_restart=*/false); });
  }
  // Set after the first Start, so only later starts run it.
  pg_->SetOnReady([this] { ConnectManaged(stop_ctx_, /*after_restart=*/true); });
}

void DynamicMode::Mount(std::set<std::string> allowed_hosts, std::string token) {
  front_ = std::make_unique<Front>(options_.front);
  front_->Use(HostValidationMiddleware(std::move(allowed_hosts)));
  front_->Use(CorsMiddleware(std::nullopt));  // any localhost or 127.0.0.1 origin
  front_->Use(AuthMiddleware(std::move(token)));

  dblife::Manager* life = life_.get();
  front_->Get("/health", [life](const httplib::Request&, httplib::Response& res) { HandleHealth(*life, res); });
  front_->Get("/ready", [life](const httplib::Request&, httplib::Response& res) { HandleReady(*life, res); });

  endpoint_ = std::make_unique<rpc::HttpEndpoint>(*rpc_, rpc::HttpEndpoint::Options{.base = front_->stopping_context()});
  rpc::HttpEndpoint* endpoint = endpoint_.get();
  const auto serve_rpc = [endpoint](const httplib::Request& req, httplib::Response& res) { endpoint->Serve(req, res); };
  // Every method reaches the endpoint and the streams, which answer a wrong
  // one themselves (-32600 and 405).
  front_->Any("/rpc", serve_rpc);

  event_source_ = std::make_unique<rpc::ui::BusEvents>(*bus_);
  const rpc::ui::StreamOptions stream{.shutdown = front_->stopping_context()};
  sse_ = std::make_unique<rpc::ui::SSEHandler>(event_source_.get(), stream);
  session_sse_ = std::make_unique<rpc::ui::SessionSSEHandler>(event_source_.get(), stream);
  const rpc::ui::SSEHandler* sse = sse_.get();
  const rpc::ui::SessionSSEHandler* session_sse = session_sse_.get();
  front_->Any("/api/events", [sse](const httplib::Request& req, httplib::Response& res) { sse->ServeHTTP(req, res); });
  front_->Any("/api/stream",
              [session_sse](const httplib::Request& req, httplib::Response& res) { session_sse->ServeHTTP(req, res); });
  MountWebhooks(*front_, *webhook_routes_, logger_.Component("http"));
}

Result<std::string> DynamicMode::Bind(std::string_view host, int port) { return front_->Bind(host, port); }

void DynamicMode::Serve(std::function<void(const Status&)> on_end) { front_->Serve(std::move(on_end)); }

void DynamicMode::StopManaged() {
  if (!pg_) return;
  // No connect to the instance from here on: the automatic ones end, and a
  // start no longer reconnects.
  cancel_stop_();
  pg_->SetOnReady(nullptr);
  // Idempotent: once it has succeeded, further calls return at once.
  if (Status st = pg_->Shutdown(Context::Background()); !st) {
    logger_.Warn("Managed PostgreSQL shutdown error", {{"error", st.error()}});
  }
}

bool DynamicMode::WaitForRequests() { return front_ == nullptr || front_->WaitForRequests(); }

void DynamicMode::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (shut_down_) return;
    shut_down_ = true;
  }
  if (front_) {
    if (Status st = front_->Shutdown(options_.drain); !st) {
      logger_.Error("HTTP server shutdown error", {{"error", st.error()}});
    }
  }
  // No new connect from here on: the automatic one ends, and a restart of
  // the managed instance no longer reconnects.
  cancel_stop_();
  if (pg_) pg_->SetOnReady(nullptr);
  if (auto_connect_.joinable()) auto_connect_.join();

  // Refused only while a lost database's teardown still runs: the shutdown
  // waits for it, one bounded wait after the other.
  while (!life_->Unset(Context::Background())) {
  }
  StopManaged();
  // A ready hook that was already running may have connected after the
  // unset; with the instance stopped nothing can connect any more.
  if (life_->Status().state != dblife::kStateDisconnected) (void)life_->Unset(Context::Background());
  bus_->Close();
}

int RunDynamicMode(bool production, sidecar::Emitter& events, const log::Logger& logger, int signal_fd,
                   HubFactory make_hub) {
  Result<shared::home::InstanceLock> lock = shared::home::Acquire();
  if (!lock) {
    if (Is(lock.error(), shared::home::kErrAlreadyRunning)) {
      events.Fatal(sidecar::kCodeInstanceAlreadyRunning, sidecar::kMsgAlreadyRunning, 1);
      logger.Error(sidecar::kMsgAlreadyRunning);
      ExitNow();
    }
    events.Fatal(sidecar::kCodeLockAcquireFailed, lock.error().message(), 1);
    logger.Fatal("Failed to acquire single-instance lock", {{"error", lock.error()}});
  }
  if (Status st = lock->WritePID(); !st) {
    logger.Error("Failed to write PID file", {{"error", st.error()}, {"path", lock->pid_path()}});
    (void)lock->Release();  // exiting with status 1 either way
    return 1;
  }
  events.Status(sidecar::kPhaseLockAcquired, sidecar::kMsgLockAcquired);
  logger.Info("Single-instance lock acquired (dynamic mode)", {{"pid", static_cast<int64_t>(::getpid())}});

  // The managed PostgreSQL, only for the exact value "true".
  std::unique_ptr<db::pgmanager::PostgresManager> pg;
  if (GetEnv("OSTREL_IO_PG_MANAGED") == "true") {
    Result<db::pgmanager::PGConfig> cfg = db::pgmanager::NewPGConfigFromEnv();
    if (!cfg) {
      events.Fatal(sidecar::kCodePGConfigInvalid, cfg.error().message(), 1);
      logger.Fatal("Invalid managed PostgreSQL configuration", {{"error", cfg.error()}});
    }
    pg = db::pgmanager::New(std::move(*cfg), logger, std::make_unique<PgEventAdapter>(events));
    if (Status st = pg->Init(Context::Background()); !st) {
      events.PGStartFailed(sidecar::kCodePGInitFailed, st.error().message());
      logger.Error("Managed PostgreSQL initialization failed", {{"error", st.error()}});
      pg.reset();
    } else if (Status started = pg->Start(Context::Background()); !started) {
      // The manager stays, so that the local-database methods can start it.
      events.PGStartFailed(sidecar::kCodePGStartFailed, started.error().message());
      logger.Error("Managed PostgreSQL start failed", {{"error", started.error()}});
    }
  }

  std::optional<config::Encryptor> encryptor;
  if (Result<config::Encryptor> enc = config::LoadOrCreateEncryptor(); enc) {
    encryptor.emplace(std::move(*enc));
  } else {
    logger.Warn("Config encryption unavailable; secrets cannot be stored", {{"error", enc.error()}});
  }

  DynamicMode::Options options;
  options.production = production;
  options.make_hub = std::move(make_hub);
  options.front = Front::Options{.read_timeout = ParseDurationEnv("OSTREL_IO_READ_TIMEOUT", 30s, logger),
                                 .write_timeout = ParseDurationEnv("OSTREL_IO_WRITE_TIMEOUT", 30s, logger),
                                 .idle_timeout = ParseDurationEnv("OSTREL_IO_IDLE_TIMEOUT", 120s, logger),
                                 .logger = logger.Component("http")};
  DynamicMode mode(std::move(options), events, logger, std::move(pg), std::move(encryptor));
  mode.StartManagedConnect();

  // From here on a fatal exit first stops the managed instance, which would
  // otherwise outlive the server.
  const auto fatal = [&](std::string_view code, std::string_view error, std::string_view message,
                         log::Fields fields) {
    mode.StopManaged();
    events.Fatal(code, error, 1);
    logger.Fatal(message, std::move(fields));
  };

  const std::string token = GetEnv(std::string(kAuthTokenEnv).c_str());
  if (Status st = ValidateAuthToken(token); !st) {
    fatal(sidecar::kCodeAuthTokenInvalid, st.error().message(),
          "Auth token validation failed. Set OSTREL_IO_AUTH_TOKEN (min 32 chars). Generate with: openssl rand "
          "-base64 32",
          {{"error", st.error()}});
  }
  logger.Info("Bearer token authentication enabled", {{"token", shared::logging::RedactAuthToken(token)}});
  mode.Mount(AllowedHostsFromEnv(), token);

  const std::string bind_addr = [] {
    std::string v = GetEnv("OSTREL_IO_BIND_ADDR");
    return v.empty() ? std::string("127.0.0.1") : v;
  }();
  const std::string port = ParsePortEnv("OSTREL_IO_PORT", "8080", logger);
  events.Status(sidecar::kPhaseHTTPBinding, sidecar::kMsgHTTPBinding);
  Result<std::string> address = mode.Bind(bind_addr, std::stoi(port));
  if (!address) {
    fatal(sidecar::kCodePortBindFailed, address.error().message(), "Failed to bind to address",
          {{"error", address.error()}, {"addr", bind_addr + ":" + port}});
  }
  events.WaitingForDB(*address, static_cast<int64_t>(::getpid()));
  logger.Info("Server listening (dynamic mode, awaiting database)", {{"addr", *address}});

  // Serving reports its end through an eventfd, so that this thread waits
  // for it and for the stop signals at once.
  const int served_fd = ::eventfd(0, EFD_CLOEXEC);
  std::optional<Error> serving_error;  // written before the eventfd is signalled
  mode.Serve([&serving_error, served_fd](const Status& result) {
    if (!result) serving_error = result.error();
    const uint64_t one = 1;
    (void)!::write(served_fd, &one, sizeof(one));
  });

  std::optional<int> signal;
  pollfd fds[2] = {{signal_fd, POLLIN, 0}, {served_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signal_fd, &info, sizeof(info)) == sizeof(info)) {
        signal = static_cast<int>(info.ssi_signo);
        break;
      }
    }
    if ((fds[1].revents & POLLIN) != 0) break;
  }
  if (signal) {
    const std::string_view reason = *signal == SIGINT ? sidecar::kReasonInterrupt : sidecar::kReasonTerminated;
    events.Stopping(reason);
    logger.Info("Shutdown signal received", {{"signal", reason}});
  } else if (serving_error) {
    mode.StopManaged();
    events.Fatal(sidecar::kCodePortBindFailed, serving_error->message(), 1);
    logger.Error("Server error", {{"error", *serving_error}});
    ExitNow();
  }

  // Signals stay blocked, so a second one changes nothing.
  logger.Info("Shutting down (dynamic mode)...");
  mode.Shutdown();
  // Requests that outlived the drain use what goes next: when they still
  // run after the front's last wait, the stop is reported as failed and the
  // process ends at once with status 1.
  if (!mode.WaitForRequests()) {
    logger.Error("HTTP requests still running after shutdown; exiting");
    events.Stopped(1);
    ExitNow();
  }
  events.Stopped(0);
  logger.Info("Server exited gracefully (dynamic mode)");
  ::close(served_fd);
  if (Status st = lock->Release(); !st) {
    logger.Warn("Failed to release instance lock", {{"error", st.error()}});
  }
  return 0;
}

}  // namespace ostrel::app
