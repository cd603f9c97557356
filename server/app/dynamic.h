#pragma once

// Dynamic mode: the server comes up without a database and connects to one
// later, chosen through the API ("db.set") or, in managed mode, its own
// PostgreSQL instance. The HTTP front serves from the start with a reduced
// RPC method set (the "db." methods, "llm.test" and "server.info"); each
// time the database life cycle has booted the services on a new pool, the
// booted set's handler groups are installed in the running front, and each
// time the services go away the front falls back to the reduced set.
//
// RunDynamicMode is the whole start-up, serving and shutdown, called by
// Run(). DynamicMode is the part of it between the managed PostgreSQL's
// start and the exit, as an object a test can drive in process: it owns the
// event bus, the service hub, the database life cycle, the RPC handler and
// the HTTP front, in that order of construction.
//
// Threads: DynamicMode's set-up methods (StartManagedConnect, Mount, then
// Bind and Serve on its front) and Shutdown are called from one thread, in
// that order; requests, the health monitor, the automatic connects and the
// managed instance's tasks run on threads of their own and call the ready
// and teardown handlers, which are safe from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/app/channel_setup.h"
#include "server/front/front.h"
#include "server/app/providers.h"
#include "server/app/startup.h"
#include "server/config/encryptor.h"
#include "server/db/pgmanager/manager.h"
#include "server/dblife/hub.h"
#include "server/dblife/manager.h"
#include "server/events/bus.h"
#include "server/rpc/handler.h"
#include "server/shared/sidecar/emitter.h"

namespace ostrel::app {

// A booted service set as the front serves it. The service hub's sets
// implement it; a set of another kind is never installed.
class FrontServiceSet : public dblife::ServiceSet {
 public:
  // The set's RPC handler groups; a member the set lacks is null. The group's
  // keep_alive must hold what the members borrow.
  virtual rpc::ServiceGroup RPCHandler() const = 0;
};

// What the service hub is made from: the configuration encryptor (null when
// none could be loaded), the process's bus, the production flag and the
// logger every boot copies. The pointers outlive the hub.
struct HubInputs {
  const config::Encryptor* encryptor = nullptr;
  events::Bus* bus = nullptr;
  bool production = false;
  log::Logger logger;
  WebhookRoutes* webhook_routes = nullptr;  // the front's; each set fills it with its adapters
};
using HubFactory = std::function<std::unique_ptr<dblife::ServiceHub>(const HubInputs& in)>;

// The texts of the connects to the managed instance that fail.
inline constexpr std::string_view kMsgAutoConnectFailed = "Database started but connection failed: ";
inline constexpr std::string_view kMsgReconnectFailed = "Database restarted but reconnection failed: ";
// The database life cycle's error while the managed instance could not be
// prepared or started at start-up, followed by the cause.
inline constexpr std::string_view kMsgManagedInitFailed = "Managed PostgreSQL initialization failed: ";
inline constexpr std::string_view kMsgManagedStartFailed = "Managed PostgreSQL start failed: ";

class DynamicMode {
 public:
  struct Options {
    bool production = false;
    // Makes the service hub. Required.
    HubFactory make_hub;
    // The settings of the HTTP server.
    front::Front::Options front;

    // Tuning. How the connection is watched (empty: a ping every 10 s,
    // three failures in a row count as lost) and how reconnects back off.
    dblife::HealthConfig health;
    dblife::Manager::Options life;
    // How long the HTTP server may take to finish running requests at
    // shutdown.
    std::chrono::nanoseconds drain = std::chrono::seconds(5);
    // How "llm.test" builds its providers while no database is connected.
    ProviderConstructors constructors = DefaultProviderConstructors();
  };

  // `events` must outlive the object. `pg` is the managed instance when
  // managed mode is on (its Init or Start may have failed); null otherwise.
  // `encryptor` is nullopt when none could be loaded.
  DynamicMode(Options options, shared::sidecar::Emitter& events, log::Logger logger,
              std::unique_ptr<db::pgmanager::PostgresManager> pg, std::optional<config::Encryptor> encryptor);
  DynamicMode(const DynamicMode&) = delete;
  DynamicMode& operator=(const DynamicMode&) = delete;
  // Runs Shutdown when it has not run.
  ~DynamicMode();

  // With a managed instance: connects to it in the background when it runs,
  // and sets its ready hook, which reconnects after every later start (a
  // restart after a crash, a start or repair through the API). When it could
  // not be prepared or started, `startup_failure` says why, and the database
  // life cycle reports that (in /health and db.status) until a connect.
  void StartManagedConnect(const std::string& startup_failure = "");

  // The middleware (host check, cross-origin headers for local origins,
  // bearer token) and the routes: GET /health, GET /ready, /rpc, the two
  // event streams. Requires: `token` passed ValidateAuthToken; called once.
  void Mount(std::set<std::string> allowed_hosts, std::string token);
  // The HTTP front, for binding and serving. Requires: Mount.
  front::Front& front() { return *front_; }

  // The orderly end, once: the HTTP server drains (at most `drain`), the
  // life cycle is unset (teardown handler, the hub's Teardown, pool closed),
  // the automatic connects end, the managed instance shuts down, the bus
  // closes.
  void Shutdown();
  // After Shutdown: Front::WaitForRequests of the HTTP front (true when
  // every request has ended).
  [[nodiscard]] bool WaitForRequests();
  // Ends the automatic connects and shuts the managed instance down now, for
  // an exit that skips Shutdown (a fatal failure after its start). Safe to
  // call more than once, from any thread.
  void StopManaged();

  dblife::Manager& life() { return *life_; }
  events::Bus& bus() { return *bus_; }
  db::pgmanager::PostgresManager* managed() { return pg_.get(); }

 private:
  class LifeAdapter;

  // The database life cycle's handlers.
  void OnReady(const std::shared_ptr<dblife::ServiceSet>& set);
  void OnTeardown(const std::shared_ptr<dblife::ServiceSet>& set);
  // The groups served in every database state ("llm.test", "server.info").
  rpc::ServiceGroup FrontGroups() const;
  // Connects to the managed instance; `after_restart` selects the ready
  // hook's texts.
  void ConnectManaged(const Context& ctx, bool after_restart);

  // Constant after construction.
  const Options options_;
  shared::sidecar::Emitter& events_;
  const log::Logger logger_;
  const std::optional<config::Encryptor> encryptor_;
  Context stop_ctx_ = Context::Background();  // ends when Shutdown begins; the automatic connects run under it
  CancelFunc cancel_stop_;

  std::unique_ptr<events::Bus> bus_;
  std::unique_ptr<WebhookRoutes> webhook_routes_;  // read by the webhook route, written by the sets
  std::unique_ptr<dblife::ServiceHub> hub_;
  std::shared_ptr<rpc::LLMHandler> front_llm_;
  std::shared_ptr<rpc::ServerInfoHandler> front_info_;
  std::unique_ptr<rpc::Handler> rpc_;
  std::unique_ptr<dblife::Manager> life_;
  std::shared_ptr<LifeAdapter> life_api_;
  std::shared_ptr<rpc::ManagedPostgres> pg_api_;
  std::unique_ptr<rpc::PgSchemaWiper> wiper_;

  std::mutex mu_;
  bool shut_down_ = false;  // guarded by mu_

  // Serialises the ready and teardown handlers.
  std::mutex handlers_mu_;
  std::weak_ptr<dblife::ServiceSet> retired_;  // guarded by handlers_mu_; the set torn down last

  // The HTTP side, made by Mount; the routes' handlers outlive the front.
  RpcAndStreams routes_;
  std::unique_ptr<front::Front> front_;

  // Last of the pieces the ready hook and the automatic connect use: its
  // destructor waits for its background tasks (the ready hook among them)
  // while the life cycle still exists.
  std::unique_ptr<db::pgmanager::PostgresManager> pg_;
  std::jthread auto_connect_;  // last: joined first
};

// The dynamic start-up, serving and shutdown, with the production flag and
// the event lines of the entry point. Returns 0 after an orderly stop on
// SIGINT or SIGTERM read from `signal_fd`; 1 when the pid file cannot be
// written. Fatal failures end the process with status 1 after their "fatal"
// line, and after the managed instance, once started, has been shut down.
int RunDynamicMode(bool production, shared::sidecar::Emitter& events, const log::Logger& logger, int signal_fd,
                   HubFactory make_hub);

}  // namespace ostrel::app
