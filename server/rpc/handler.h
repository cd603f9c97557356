#pragma once

// Handler is the JSON-RPC endpoint POST /rpc: it checks the HTTP method,
// reads the body within its limit, parses the request, holds back every
// method that needs a database while none is ready (-32001), and routes the
// method name to the family that serves it (the method table, 109 names in
// 19 families), writing the family's reply as the response.
//
// Its members form two groups. The service group (ServiceGroup) depends on a
// connected database: SetHandlers installs a new one and ClearHandlers drops
// it, both at once. The fixed group (FixedGroup) is set at construction and
// never changes. A request copies the current service group when it begins
// and finishes with that copy, so a swap never waits for a request and a
// request in flight when the services are torn down completes with the
// members it copied; ServiceGroup::keep_alive keeps what they borrow alive
// until then.
//
// Safe from any thread: requests run concurrently; the lock is held only to
// copy one pointer.

#include <memory>
#include <shared_mutex>
#include <span>
#include <string_view>

#include "lib/runtime/context.h"
#include "lib/runtime/log.h"
#include "server/gateway/runstore/runstore.h"
#include "server/rpc/config_methods.h"
#include "server/rpc/db_life.h"
#include "server/rpc/db_methods.h"
#include "server/rpc/family.h"
#include "server/rpc/info_methods.h"
#include "server/rpc/ingest.h"
#include "server/rpc/session_methods.h"
#include "server/rpc/wire.h"

namespace ostrel::rpc {

// The members that depend on a connected database. Any may be null: its
// methods then answer the family's not-configured error.
struct ServiceGroup {
  std::shared_ptr<IngestHandler> ingest;
  std::shared_ptr<SessionListHandler> session_list;
  std::shared_ptr<SessionHandler> session;
  std::shared_ptr<MethodFamily> memory;
  std::shared_ptr<ConfigHandler> config;
  std::shared_ptr<MethodFamily> channel;
  std::shared_ptr<MethodFamily> delivery;
  std::shared_ptr<MethodFamily> escalation;
  std::shared_ptr<MethodFamily> scheduler;
  std::shared_ptr<MethodFamily> workspace;
  std::shared_ptr<MethodFamily> skills;
  std::shared_ptr<MethodFamily> persona;
  std::shared_ptr<MethodFamily> plugin;
  std::shared_ptr<gateway::runstore::Store> run_store;
  // Asked by the run methods when a run is not found.
  DatabaseProbe database;
  std::shared_ptr<LLMHandler> llm;
  std::shared_ptr<ServerInfoHandler> server_info;
  // Held with the members for as long as any request uses them: whatever
  // the members borrow (stores, queue, index), so it outlives the last
  // request that copied this group.
  std::shared_ptr<const void> keep_alive;
};

// The members set once at start (dynamic mode's database and reset
// methods); none of them in static mode.
struct FixedGroup {
  std::shared_ptr<DBHandler> db;
  // Consulted by the database-ready gate; null means no gate.
  std::shared_ptr<DBLifecycle> db_life;
  std::shared_ptr<DBLocalHandler> db_local;
  std::shared_ptr<ResetHandler> reset;
  // Handed to the run methods.
  log::Logger log = log::ForComponent("rpc");
};

// The -32001 message when the life cycle suggests no action.
inline constexpr std::string_view kDatabaseNotConnected =
    "Database is not connected. Configure your database in Settings.";

class Handler {
 public:
  explicit Handler(FixedGroup fixed, ServiceGroup services = {});
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Installs `services` whole: a null member clears the current one.
  void SetHandlers(ServiceGroup services);
  // Drops every service-group member; the fixed group stays.
  void ClearHandlers();

  // Serves one request: `http_method` as received, the body read through
  // `read_body` (at most the body limit plus one byte), `ctx` ending when
  // the client goes away or the server stops. Errors of the endpoint itself
  // (wrong method, body, parse) carry no "id"; every later answer echoes it.
  HttpReply ServeHTTP(const Context& ctx, std::string_view http_method, const BodyReader& read_body) const;
  // The same for a body already in memory.
  HttpReply ServeHTTP(const Context& ctx, std::string_view http_method, std::string_view body) const;

 private:
  HttpReply Dispatch(const Context& ctx, const ServiceGroup& services, const Request& request) const;

  const FixedGroup fixed_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const ServiceGroup> services_;  // guarded by mu_; never null
};

// Every method name of the table, grouped by family in table order.
std::span<const std::string_view> MethodNames();

}  // namespace ostrel::rpc
