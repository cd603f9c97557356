#pragma once

// The approval requests of one service set: the loop adapter the runners
// are built with (it exists before anything else of the set), and once the
// channels exist the PostgreSQL store, the waiter, the notifier over the
// channel registry, the handler (requests live 5 minutes), the resolver of
// Telegram button presses, the "escalation." method family, and the
// listener and expirer on the service context.
//
// Used by the wiring's thread (start-up, teardown); what it hands out is safe
// from any thread and borrows the EscalationSetup, which must outlive it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "lib/runtime/context.h"
#include "lib/runtime/log.h"
#include "server/escalation/adapter.h"
#include "server/escalation/handler.h"
#include "server/escalation/notifier.h"
#include "server/escalation/resolver.h"
#include "server/escalation/store.h"
#include "server/escalation/waiter.h"
#include "server/rpc/escalation_methods.h"

namespace ostrel::channel {
class Registry;
}  // namespace ostrel::channel
namespace ostrel::db {
class Pool;
namespace runstore {
class RunStore;
}  // namespace runstore
}  // namespace ostrel::db
namespace ostrel::events {
class Bus;
}  // namespace ostrel::events

namespace ostrel::app {

struct EscalationInputs {
  // Each must outlive the EscalationSetup.
  db::Pool* pool = nullptr;
  channel::Registry* channels = nullptr;
  db::runstore::RunStore* runs = nullptr;
  events::Bus* bus = nullptr;
  // The owner's chat of a channel account (see escalation::OwnerLookup).
  escalation::OwnerLookup owner;
  Context ctx = Context::Background();  // the listener and the expirer run under it
  log::Logger logger;
  // Tuning for tests.
  std::chrono::nanoseconds lifetime = std::chrono::minutes(5);
  std::chrono::nanoseconds expire_interval = std::chrono::seconds(30);
  // How long decided requests are kept.
  std::chrono::nanoseconds retention = std::chrono::hours(24 * 30);
};

class EscalationSetup {
 public:
  EscalationSetup();
  EscalationSetup(const EscalationSetup&) = delete;
  EscalationSetup& operator=(const EscalationSetup&) = delete;
  ~EscalationSetup();

  // What the runners raise requests through; refuses them until Start.
  escalation::LoopAdapter& adapter() { return adapter_; }

  // Builds the handler and installs it in the adapter, then starts the
  // listener. Called once.
  void Start(EscalationInputs in);
  // Starts the expirer, once the channels have started: its first pass, at
  // once, expires the requests a stopped server left and edits their
  // notices, which needs the channels' adapters. Does nothing before Start
  // or a second time.
  void StartExpirer();

  // Null before Start.
  channel::telegram::EscalationResolver* resolver() { return resolver_.get(); }
  std::shared_ptr<rpc::EscalationRPCHandler> rpc() const { return rpc_; }

  // Ends every wait still in progress (the runs give up their requests),
  // then the listener and the expirer. A second call does nothing.
  void Stop();

 private:
  class Runs;

  escalation::LoopAdapter adapter_;
  std::unique_ptr<Runs> runs_;
  std::unique_ptr<escalation::PostgresStore> store_;
  std::unique_ptr<escalation::Waiter> waiter_;
  std::unique_ptr<escalation::Notifier> notifier_;
  std::unique_ptr<escalation::Handler> handler_;
  std::unique_ptr<escalation::TelegramResolver> resolver_;
  std::shared_ptr<rpc::EscalationRPCHandler> rpc_;
  CancelFunc cancel_;
  Context expirer_ctx_ = Context::Background();
  std::chrono::nanoseconds expire_interval_{};
  std::chrono::nanoseconds retention_{};
  log::Logger logger_;
  std::jthread listener_;  // last two: joined before the rest goes
  std::jthread expirer_;
};

}  // namespace ostrel::app
