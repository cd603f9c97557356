#pragma once

// The channel accounts of a service set at run time: the account store, one
// Telegram adapter per enabled account, kept in line with the stored
// accounts and the "channel.telegram." configuration, the envelope sink
// every adapter hands its messages to, the webhook route that finds the
// adapter of an incoming update, and the persona services that put the
// sender's context into every run.
//
// Reconciliation of one account (on the store's change notification, on a
// "channel.telegram." change, or on request) reads the account and:
//   - removes its adapter when the account is gone, unreadable or disabled;
//   - builds and starts one when there is none;
//   - replaces a running one whose inputs changed (token, settings, the
//     channel keys it read), so a base address set later, or a changed one,
//     takes effect;
//   - rebuilds one whose start failed, except on a change notification when
//     its inputs are the same: its own "error" write raises one, and a bad
//     token must not cost a getMe per notification.
// Adapters are removed from the registry and the routes only by identity, so
// the clean-up of an old adapter never removes a newer one of the account.
//
// Safe from any thread. The inputs' pointers must outlive the ChannelSetup;
// Stop (or destruction) ends reconciliation and stops the adapters.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/channel/channel.h"
#include "server/channel/pg_account_store.h"
#include "server/channel/registry.h"
#include "server/channel/telegram/adapter.h"
#include "server/gateway/queue/queue.h"
#include "server/gateway/sender/sender.h"
#include "server/persona/pgstore/pgstore.h"
#include "server/persona/resolver.h"

namespace ostrel::config {
class Encryptor;
class Manager;
}  // namespace ostrel::config
namespace ostrel::db {
class Pool;
}  // namespace ostrel::db
namespace ostrel::events {
class Bus;
}  // namespace ostrel::events
namespace ostrel::rpc {
class IngestHandler;
}  // namespace ostrel::rpc

namespace ostrel::app {

class Front;
struct WiringInputs;

// The account id → running Telegram adapter map the webhook route reads. It
// lives as long as the HTTP front; each service set puts its adapters in and
// takes them out again. Safe from any thread.
class WebhookRoutes {
 public:
  void Put(const std::string& account_id, std::shared_ptr<channel::telegram::Adapter> adapter);
  // Removes the entry when it maps to `adapter`.
  void Remove(const std::string& account_id, const channel::telegram::Adapter* adapter);
  std::shared_ptr<channel::telegram::Adapter> Find(std::string_view account_id) const;
  size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<channel::telegram::Adapter>, std::less<>> routes_;  // guarded by mu_
};

// POST /webhook/telegram/<account id>: 404 with an empty body for an empty or
// unknown id, else the adapter's answer (secret, size, JSON, duplicates).
void MountTelegramWebhook(Front& front, WebhookRoutes& routes);

// For every direct message with a sender and an account: stores the sender
// as the account's default recipient while it has none.
void CaptureDefaultRecipient(const Context& ctx, channel::AccountStore& accounts, const channel::Envelope& envelope,
                             const log::Logger& logger);

// Why a reconciliation runs.
enum class ReconcileTrigger {
  kNotification,  // the store's change notification
  kConfig,        // a "channel.telegram." configuration change
  kRequest,       // the channel methods, after they changed an account
};

struct ChannelSetupInputs {
  db::Pool* pool = nullptr;
  config::Manager* config = nullptr;
  const config::Encryptor* encryptor = nullptr;
  events::Bus* bus = nullptr;
  channel::Registry* registry = nullptr;
  WebhookRoutes* routes = nullptr;  // may be null: no webhook route
  log::Logger logger;
  Context ctx = Context::Background();  // the adapters run under it
  bool hub = false;                     // the service hub's quieter wiring
  channel::telegram::AdapterOptions adapter;  // the Bot API base from OSTREL_IO_TELEGRAM_API_URL when set
  channel::AccountStoreOptions store;
};

class ChannelSetup {
 public:
  // Opens the account store. Nothing is reconciled before Start.
  explicit ChannelSetup(ChannelSetupInputs in);
  ChannelSetup(const ChannelSetup&) = delete;
  ChannelSetup& operator=(const ChannelSetup&) = delete;
  ~ChannelSetup();  // Stop()

  // Subscribes to the store's changes and to the "channel.telegram." keys,
  // and starts an adapter for every enabled account whose credentials
  // decrypt, with `ingest` behind the sink. Called once; `ingest` must
  // outlive the adapters.
  void Start(rpc::IngestHandler* ingest);

  // The resolver of approval-button presses every adapter built from now
  // on gets; must outlive the adapters. Called before Start.
  void SetEscalationResolver(channel::telegram::EscalationResolver* resolver) { resolver_ = resolver; }

  channel::AccountStore& accounts() { return *accounts_; }
  // The sink of every adapter: the default recipient of a first direct
  // message, then ingestion; a refusal is only logged.
  channel::EnvelopeHandler Sink() const;
  // The owner's sender id on `account_id`: its default recipient.
  std::string OwnerOf(const Context& ctx, std::string_view account_id);

  // The answer of a finished run that came from a Telegram account goes back
  // to its chat through the running adapter (there is no delivery outbox in
  // this server yet). Runs of other channels, failed runs and empty answers
  // send nothing; a failed send is logged.
  void OnRunDone(const gateway::domain::Task& task, const std::optional<Error>& err);

  void Reconcile(std::string_view account_id, ReconcileTrigger trigger);
  void ReconcileAll(ReconcileTrigger trigger);

  // Ends reconciliation, stops the adapters and waits for their tasks. A
  // second call does nothing.
  void Stop(const Context& ctx);

 private:
  // What an adapter was built from; a change means a new adapter.
  struct Inputs {
    std::string token;
    std::string settings;
    channel::telegram::ChannelSettings channel;
    bool operator==(const Inputs&) const = default;
  };
  struct Entry {
    std::shared_ptr<channel::telegram::Adapter> adapter;
    Inputs inputs;
    bool failed = false;
  };
  // Calls from the store's and the manager's callbacks go through it, so
  // none reaches a stopped ChannelSetup.
  struct Link {
    std::shared_mutex mu;
    ChannelSetup* target = nullptr;  // guarded by mu
  };

  Inputs InputsOf(const channel::Account& account) const;
  // Requires map_mu_.
  void AddLocked(const channel::Account& account, Inputs inputs, const char* added_log);
  void RemoveLocked(std::string id, const char* removed_log);
  void StartTask(std::shared_ptr<channel::telegram::Adapter> adapter);

  const ChannelSetupInputs in_;
  const log::Logger log_;
  rpc::IngestHandler* ingest_ = nullptr;  // set once by Start; null: inbound messages are dropped
  channel::telegram::EscalationResolver* resolver_ = nullptr;  // set before Start; null: presses are refused
  std::unique_ptr<channel::PostgresAccountStore> accounts_;
  std::shared_ptr<Link> link_;

  std::mutex map_mu_;
  std::map<std::string, Entry, std::less<>> adapters_;  // guarded by map_mu_
  bool started_ = false;                                // guarded by map_mu_
  bool stopped_ = false;                                // guarded by map_mu_

  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;  // guarded by tasks_mu_
};

// The set's ChannelSetup from the wiring's inputs, with its adapters
// registered in `registry`.
std::unique_ptr<ChannelSetup> NewChannelSetup(const WiringInputs& in, channel::Registry& registry);

// The persona services of a service set: the persona store, the one resolver
// on the bus, and the runner that resolves each run's sender before the
// dispatch runner runs it.
struct PersonaServices {
  std::unique_ptr<persona::pgstore::PgStore> store;
  std::unique_ptr<persona::Resolver> resolver;
  std::unique_ptr<gateway::sender::PersonaRunner> runner;  // set by WrapRunner
};

std::unique_ptr<PersonaServices> NewPersonaServices(db::Pool& pool, events::Bus* bus, const log::Logger& logger);
// The runner the lane queue runs: `inner` behind the sender's resolution,
// with each Telegram account's owner taken from `channels`.
gateway::queue::TaskRunner& WrapRunner(PersonaServices& personas, gateway::queue::TaskRunner& inner,
                                       ChannelSetup* channels);

}  // namespace ostrel::app
