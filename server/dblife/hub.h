#pragma once

// What the database life cycle needs from the composition root: a hub that
// boots every database-backed service on a freshly connected pool and tears
// them down again, the opaque set of services it hands back, and the
// handlers the life cycle calls when a set becomes ready or goes away.
//
// The Manager calls Boot and Teardown from the thread of Set or Unset, or
// from its health monitor's thread (teardown after a lost connection, boot on
// reconnect); it never holds its lock while doing so, so the hub and the
// handlers may call Manager::Status. An exception escaping a hub method or a
// handler is caught by the Manager and treated as an error.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/db/pool.h"

namespace ostrel::dblife {

// The services booted on one pool. The Manager only carries it between Boot
// and Teardown and hands it to the handlers; it never calls into it.
class ServiceSet {
 public:
  virtual ~ServiceSet() = default;
  // The configuration's health (keys "status", "total_keys", "configured",
  // "missing", "invalid"), for the health report.
  virtual nlohmann::ordered_json ConfigHealth() const = 0;
};

class ServiceHub {
 public:
  virtual ~ServiceHub() = default;

  // Builds and starts every database-backed service on `pool` and returns
  // them as one set. On failure it first stops what it had started and
  // returns the error with no set. It never closes the pool: the Manager
  // closes it after Teardown (or after a failed Boot). The set may keep
  // `pool` so that the objects referring to it stay valid as long as the set
  // lives; once closed, the pool refuses new work with db::kErrPoolClosed.
  // `ctx` is the connect request's context (or the health monitor's for a
  // reconnect): long-lived services must not inherit its cancellation.
  [[nodiscard]] virtual Result<std::shared_ptr<ServiceSet>> Boot(
      const Context& ctx, std::shared_ptr<db::Pool> pool) = 0;

  // Stops every service of `set` (a set of another kind is ignored). An
  // error is logged by the Manager and otherwise ignored; the pool is closed
  // afterwards either way.
  [[nodiscard]] virtual ostrel::Status Teardown(const Context& ctx, ServiceSet& set) = 0;
};

// Called with a set that has become ready (never null), or with the set that
// is about to be torn down (null when a disconnect interrupted a connect).
// Called outside the Manager's lock; it may call Manager::Status.
using HandlerSetter = std::function<void(const std::shared_ptr<ServiceSet>& set)>;

// Through these a booted set reports messaging adapters that appear
// (`present` true) or go away after the boot; the Manager never calls them.
using TelegramAdapterNotifier = std::function<void(const std::string& account_id, bool present)>;
using SlackAdapterNotifier = std::function<void(const std::string& account_id, bool present)>;

}  // namespace ostrel::dblife
