#pragma once

// The service hub of dynamic mode: the database life cycle calls Boot each
// time it has connected and prepared a database, and Teardown when that
// database goes away (a disconnect, a lost connection, shutdown). Boot runs
// the wiring on the new pool with the hub's settings (the process's bus, a
// copy of the hub's logger, contexts of the set's own) and returns the
// services as one ServerServiceSet; Teardown stops them again.
//
// Boot and Teardown run on the thread that changes the life cycle's state;
// the services of a set run on their own threads and end with Teardown. A
// set is shared: the front's RPC handler groups keep it alive while a
// request still uses them, so a teardown never pulls an object from under a
// running request (the request then meets closed stores, not freed ones).

#include <memory>

#include <nlohmann/json.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/app/dynamic.h"
#include "server/app/wiring.h"
#include "server/config/manager.h"
#include "server/db/pool.h"
#include "server/dblife/hub.h"

namespace ostrel::app {

// The services booted on one pool.
class ServerServiceSet final : public FrontServiceSet,
                               public std::enable_shared_from_this<ServerServiceSet> {
 public:
  ServerServiceSet() = default;
  ServerServiceSet(const ServerServiceSet&) = delete;
  ServerServiceSet& operator=(const ServerServiceSet&) = delete;
  // Stops what is still running (see Stop).
  ~ServerServiceSet() override;

  // dblife::ServiceSet. Null without a configuration manager, else
  // "status", "total_keys", "configured", "missing" and "invalid" of its
  // health.
  nlohmann::ordered_json ConfigHealth() const override;
  // FrontServiceSet. The set's handler groups, keeping the set alive.
  rpc::ServiceGroup RPCHandler() const override;

  // Stops the services in order: the lane queue, the channels (with `ctx`),
  // the set's contexts, the stores' loops, the configuration notifier. A
  // second call does nothing.
  void Stop(const Context& ctx);

 private:
  friend class ServerServiceHub;

  std::shared_ptr<db::Pool> pool_;  // owned by the life cycle; kept so references stay valid
  std::unique_ptr<config::Manager> config_;
  std::shared_ptr<Services> services_;  // after config_: its handlers borrow the manager
  Context store_ctx_ = Context::Background();
  CancelFunc cancel_store_;
  Context event_ctx_ = Context::Background();
  CancelFunc cancel_event_;
  bool stopped_ = false;
};

class ServerServiceHub final : public dblife::ServiceHub {
 public:
  // The pointers of `in` must outlive the hub and every set it boots.
  explicit ServerServiceHub(HubInputs in) : in_(std::move(in)) {}

  // dblife::ServiceHub
  //
  // Fails when the configuration cannot be loaded in production, or when a
  // piece the services need cannot come up (the web or command-line
  // channel); what was started is stopped first. `ctx` is not kept: the
  // set's services run on contexts of their own.
  [[nodiscard]] Result<std::shared_ptr<dblife::ServiceSet>> Boot(const Context& ctx,
                                                                 std::shared_ptr<db::Pool> pool) override;
  // Stops a ServerServiceSet; a set of another kind is ignored. Never fails.
  [[nodiscard]] Status Teardown(const Context& ctx, dblife::ServiceSet& set) override;

 private:
  const HubInputs in_;
};

// The hub factory dynamic mode is started with.
std::unique_ptr<dblife::ServiceHub> NewServiceHub(const HubInputs& in);

}  // namespace ostrel::app
