#pragma once

// Registry is the name-keyed set of channel adapters the server runs. Every
// sender (delivery, escalation notices, channel.test_send) finds its adapter
// here by name. The registry starts adapters on tasks it owns (StartAll) and
// stops them on request (StopAll); it never removes an entry by itself.
//
// Safe from any thread. Register and Unregister take the lock exclusively;
// the other operations take it shared, and StopAll and HealthAll call the
// adapters' Stop and Health while holding it, so an adapter must not call
// Register or Unregister from inside those.

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/channel/channel.h"

namespace ostrel::channel {

class Registry {
 public:
  // An empty registry logging with the field component "channel-registry".
  explicit Registry(log::Logger logger = log::Default());
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  // Ends the contexts of the Start tasks it launched and waits for them.
  ~Registry();

  // Adds `channel` under its Name. Fails, changing nothing, with "channel is
  // nil", "channel name is empty" or "channel \"<name>\" already registered".
  [[nodiscard]] Status Register(std::shared_ptr<Channel> channel);
  // Removes the entry when there is one; never fails.
  void Unregister(std::string_view name);
  // The channel under `name`, or null. The pointer stays usable after an
  // Unregister.
  std::shared_ptr<Channel> Get(std::string_view name) const;
  // The registered names in ascending byte order.
  std::vector<std::string> Names() const;

  // Starts every registered channel on a task of the registry's: Start with a
  // context derived from `ctx` and `handler`; a Start that fails while `ctx`
  // is live is logged ("channel stopped with error"). Returns at once;
  // entries stay registered when their Start returns.
  void StartAll(const Context& ctx, EnvelopeHandler handler);
  // Calls Stop of every entry in turn with `ctx`, logging failures ("channel
  // stop error") and going on. Entries stay registered.
  void StopAll(const Context& ctx);
  // Every registered name with its adapter's health.
  std::map<std::string, HealthStatus> HealthAll() const;

 private:
  const log::Logger log_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Channel>, std::less<>> channels_;  // guarded by mu_

  std::mutex tasks_mu_;
  std::vector<CancelFunc> task_cancels_;  // guarded by tasks_mu_
  std::vector<std::jthread> tasks_;       // guarded by tasks_mu_; last: joined first
};

}  // namespace ostrel::channel
