#include "server/app/dynamic.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/runtime/json.h"
#include "server/app/app.h"
#include "server/app/pg_events.h"
#include "server/app/startup.h"
#include "server/app/version.h"
#include "server/db/pgmanager/config.h"
#include "server/shared/home/instance_lock.h"

namespace ostrel::app {
namespace {

namespace sidecar = shared::sidecar;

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

namespace {

// Between two tries of a connect or disconnect the life cycle refused
// while a teardown still runs.
constexpr std::chrono::milliseconds kRetryPause{50};

// Whether the life cycle holds, or is trying, a connection to the managed
// instance's socket directory on another port than `params`: the instance
// was restarted on a new port (its old one taken meanwhile), and nothing
// answers on the old one any more.
bool ConnectedToAnotherPort(const dblife::Status& st, const dblife::ConnectParams& params) {
  if (st.state != dblife::kStateReady && st.state != dblife::kStateConnecting) return false;
  return st.host == params.host && st.port != params.port;
}

}  // namespace

void DynamicMode::ConnectManaged(const Context& ctx, bool after_restart) {
  if (after_restart) logger_.Info("Managed PostgreSQL ready (post-restart) — reconnecting DB pool");
  const dblife::ConnectParams params = pg_->BuildConnectParams();
  dblife::SetResult r = life_->Set(ctx, params);
  // After a restart the teardown of the lost connection may still run: the
  // connect waits for it rather than leaving the instance, maybe on a new
  // port, to reconnects that still use the old one.
  while (after_restart && r.error == dblife::kMsgTeardownInProgress && !ctx.WaitFor(kRetryPause)) {
    r = life_->Set(ctx, params);
  }
  if (r.error.empty()) return;
  if (ctx.Done()) return;  // shutting down: the connect was cut short on purpose
  if (after_restart && (r.error == dblife::kMsgAlreadyConnected || r.error == dblife::kMsgAlreadyConnecting)) {
    if (!ConnectedToAnotherPort(life_->Status(), params)) {
      // The API's local start or restart connects on its own, and after a
      // crash restart the life cycle may still hold its connection, which
      // its health monitor looks after: nothing failed.
      logger_.Info("Managed PostgreSQL restarted; database connection already handled", {{"reason", r.error}});
      return;
    }
    // The health monitor would only find the old port lost, and its
    // reconnects would go on trying that port: the connection moves to the
    // new one now. An Unset refused while a teardown still runs is retried.
    logger_.Info("Managed PostgreSQL restarted on another port; moving the connection there",
                 {{"port", params.port}});
    while (!life_->Unset(Context::Background())) {
      if (ctx.WaitFor(kRetryPause)) return;
    }
    r = life_->Set(ctx, params);
    if (r.error.empty()) return;
    if (ctx.Done()) return;
  }
  if (after_restart) {
    logger_.Error("Failed to reconnect to managed PostgreSQL after restart", {{"error", r.error}});
    events_.PGStartFailed(sidecar::kCodePGDBSetupFailed, std::string(kMsgReconnectFailed) + r.error);
  } else {
    logger_.Error("Failed to auto-connect to managed PostgreSQL", {{"error", r.error}});
    events_.PGStartFailed(sidecar::kCodePGDBSetupFailed, std::string(kMsgAutoConnectFailed) + r.error);
  }
}

void DynamicMode::StartManagedConnect(const std::string& startup_failure) {
  if (!pg_) return;
  if (!startup_failure.empty()) (void)life_->ReportFailure(pg_->BuildConnectParams(), startup_failure);
  if (pg_->IsRunning(stop_ctx_)) {
    auto_connect_ = std::jthread([this] { ConnectManaged(stop_ctx_, /*after_restart=*/false); });
  }
  // Set after the first Start, so only later starts run it.
  pg_->SetOnReady([this] { ConnectManaged(stop_ctx_, /*after_restart=*/true); });
}

void DynamicMode::Mount(std::set<std::string> allowed_hosts, std::string token) {
  front_ = std::make_unique<front::Front>(options_.front);
  front_->Use(front::HostValidationMiddleware(std::move(allowed_hosts)));
  front_->Use(front::CorsMiddleware(std::nullopt));  // any localhost or 127.0.0.1 origin
  front_->Use(front::AuthMiddleware(std::move(token)));

  dblife::Manager* life = life_.get();
  front_->Get("/health", [life](const httplib::Request&, httplib::Response& res) { HandleHealth(*life, res); });
  front_->Get("/ready", [life](const httplib::Request&, httplib::Response& res) { HandleReady(*life, res); });

  routes_ = MountRpcAndStreams(*front_, *rpc_, *bus_, *webhook_routes_, logger_);
}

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

namespace {

// The managed PostgreSQL and why it does not run, if it does not.
struct ManagedStart {
  std::unique_ptr<db::pgmanager::PostgresManager> pg;
  std::string failure;
};

// The managed PostgreSQL when OSTREL_IO_PG_MANAGED is exactly "true",
// initialised and started; no manager otherwise. An invalid configuration is
// fatal. A failed Init or Start keeps the manager, so that the local-database
// methods report it and can start it once the cause is gone.
ManagedStart StartManagedPostgres(const FatalExit& fatal) {
  if (GetEnv("OSTREL_IO_PG_MANAGED") != "true") return {};
  sidecar::Emitter& events = fatal.events();
  const log::Logger& logger = fatal.logger();
  Result<db::pgmanager::PGConfig> cfg = db::pgmanager::NewPGConfigFromEnv();
  if (!cfg) fatal(sidecar::kCodePGConfigInvalid, cfg.error().message(), "Invalid managed PostgreSQL configuration",
                  {{"error", cfg.error()}});
  ManagedStart out;
  out.pg = db::pgmanager::New(std::move(*cfg), logger, std::make_unique<PgEventAdapter>(events));
  if (Status st = out.pg->Init(Context::Background()); !st) {
    events.PGStartFailed(sidecar::kCodePGInitFailed, st.error().message());
    logger.Error("Managed PostgreSQL initialization failed", {{"error", st.error()}});
    out.failure = std::string(kMsgManagedInitFailed) + st.error().message();
    return out;
  }
  if (Status started = out.pg->Start(Context::Background()); !started) {
    events.PGStartFailed(sidecar::kCodePGStartFailed, started.error().message());
    logger.Error("Managed PostgreSQL start failed", {{"error", started.error()}});
    out.failure = std::string(kMsgManagedStartFailed) + started.error().message();
  }
  return out;
}

}  // namespace

int RunDynamicMode(bool production, sidecar::Emitter& events, const log::Logger& logger, int signal_fd,
                   HubFactory make_hub) {
  FatalExit fatal(events, logger);
  std::optional<shared::home::InstanceLock> lock = AcquireInstanceLock(
      fatal, {.already_running = sidecar::kMsgAlreadyRunning, .acquired = "Single-instance lock acquired (dynamic mode)"});
  if (!lock) return 1;

  ManagedStart managed = StartManagedPostgres(fatal);
  std::optional<config::Encryptor> encryptor = LoadEncryptor(logger);
  DynamicMode mode(DynamicMode::Options{.production = production,
                                        .make_hub = std::move(make_hub),
                                        .front = FrontOptionsFromEnv(logger)},
                   events, logger, std::move(managed.pg), std::move(encryptor));
  mode.StartManagedConnect(managed.failure);
  // From here on a fatal exit first stops the managed instance, which would
  // otherwise outlive the server.
  fatal.RunFirst([&mode] { mode.StopManaged(); });

  std::string token = CheckAuthToken(fatal);
  mode.Mount(front::AllowedHostsFromEnv(), std::move(token));
  const ListenAddress listen = ListenAddressFromEnv(logger);
  const std::string address = BindFront(mode.front(), listen, fatal);
  events.WaitingForDB(address, static_cast<int64_t>(::getpid()));
  logger.Info("Server listening (dynamic mode, awaiting database)", {{"addr", address}});

  ServeUntilStop(mode.front(), signal_fd, fatal);

  logger.Info("Shutting down (dynamic mode)...");
  mode.Shutdown();
  // Requests that outlived the drain use what goes next.
  ReportStopped(mode.WaitForRequests(), events, logger, "Server exited gracefully (dynamic mode)");
  ReleaseInstanceLock(*lock, logger);
  return 0;
}

}  // namespace ostrel::app
