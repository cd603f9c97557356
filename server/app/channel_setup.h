#pragma once

// The channel accounts of a service set at run time: the account store, one
// Telegram or Slack adapter per enabled account, kept in line with the
// stored accounts and the "channel.telegram." (and, with
// reconcile_slack_on_config, "channel.slack.") configuration, the envelope
// sink every adapter hands its messages to, the webhook routes that find the
// adapter of an incoming update, and the persona services that put the
// sender's context into every run.
//
// Reconciliation of one account (on the store's change notification, on a
// configuration change of its type, or on request) reads the account and:
//   - removes its adapter when the account is gone, unreadable or disabled;
//   - builds and starts one when there is none;
//   - replaces a running one whose inputs changed (token and settings; for
//     Telegram the channel keys it read, for Slack the signing secret), so a
//     base address set later, or a changed one, takes effect;
//   - rebuilds one whose start failed, except on a change notification when
//     its inputs are the same: its own "error" write raises one, and a bad
//     token must not cost a getMe per notification.
// A start that fails where trying again can help (a getMe or setWebhook
// while the network is not up yet or the platform fails; not a refused token
// or a missing webhook address) is tried again by itself after a pause that
// doubles with each failure, from
// start_retry_base up to start_retry_max; meanwhile the account is in state
// "error" with its last_error ending "; retrying in <pause>". A change the
// user makes starts it at once and from the shortest pause.
// Adapters are removed from the registry and the routes only by identity, so
// the clean-up of an old adapter never removes a newer one of the account.
//
// Safe from any thread. The inputs' pointers must outlive the ChannelSetup;
// Stop (or destruction) ends reconciliation and stops the adapters.

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "server/channel/inbound.h"
#include "server/channel/pg_account_store.h"
#include "server/channel/registry.h"
#include "server/channel/slack/adapter.h"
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
class ChannelHandler;
class IngestHandler;
}  // namespace ostrel::rpc

namespace ostrel::front {
class Front;
}  // namespace ostrel::front

namespace ostrel::app {

struct WiringInputs;

// An account id → running adapter map the webhook routes read. It lives as
// long as the HTTP front; each service set puts its adapters in and takes
// them out again. Safe from any thread.
template <typename A>
class AdapterRoutes {
 public:
  void Put(const std::string& account_id, std::shared_ptr<A> adapter) {
    std::unique_lock lock{mu_};
    routes_[account_id] = std::move(adapter);
  }
  // Removes the entry when it maps to `adapter`.
  void Remove(const std::string& account_id, const channel::Channel* adapter) {
    std::unique_lock lock{mu_};
    auto it = routes_.find(account_id);
    if (it != routes_.end() && it->second.get() == adapter) routes_.erase(it);
  }
  std::shared_ptr<A> Find(std::string_view account_id) const {
    std::shared_lock lock{mu_};
    auto it = routes_.find(account_id);
    return it == routes_.end() ? nullptr : it->second;
  }
  size_t size() const {
    std::shared_lock lock{mu_};
    return routes_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<A>, std::less<>> routes_;  // guarded by mu_
};

struct WebhookRoutes {
  AdapterRoutes<channel::telegram::Adapter> telegram;
  AdapterRoutes<channel::slack::Adapter> slack;
};

// POST /webhook/telegram/<account id>: 404 with an empty body for an empty or
// unknown id, else the adapter's answer (secret, size, JSON, duplicates).
// POST /webhook/slack/<account id>: 404 for an empty or unknown id and for an
// account without a signing secret, else the adapter's answer (signature,
// size, JSON, URL verification, duplicates).
void MountWebhooks(front::Front& front, WebhookRoutes& routes, const log::Logger& logger);

// For every direct message with a sender and an account: stores the sender
// as the account's default recipient while it has none, unless the account
// takes direct messages from anyone (the default recipient gets the
// account's approval notices, and on Telegram it is the owner).
void CaptureDefaultRecipient(const Context& ctx, channel::AccountStore& accounts, const channel::Envelope& envelope,
                             const log::Logger& logger);

// What the root learns of the adapters' lives and of their inbound
// messages (delivery's presence and first-run default channel). Called on
// the adapters' start tasks and dispatch workers; must not block for long.
class AdapterEvents {
 public:
  virtual ~AdapterEvents() = default;
  // Just before an account's adapter starts.
  virtual void OnAdapterStarting(const Context& ctx, std::string_view account_id) = 0;
  // An account's adapter no longer serves: its start failed while the
  // service context was live, or the account was removed or disabled.
  virtual void OnAdapterDown(std::string_view account_id) = 0;
  // The accounts whose adapters the boot listing started (every Slack and
  // Telegram account it found enabled); called once, and only when both
  // listings were read. Any other account is down.
  virtual void OnBootListed(const std::vector<std::string>& started) = 0;
  // Every inbound message, before it is ingested.
  virtual void OnInbound(std::string_view channel) = 0;
};

// Why a reconciliation runs.
enum class ReconcileTrigger {
  kNotification,  // the store's change notification
  kConfig,        // a "channel.telegram." or "channel.slack." configuration change
  kRequest,       // the channel methods, after they changed an account
  kRetry,         // the pause after a failed start ended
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
  // What the setup notes: accounts registered, reconciled and stopped, and
  // the failures it carries on past (the service hub's wiring passes a
  // discarding logger).
  log::Logger notes;
  bool reconcile_slack_on_config = false;  // a "channel.slack." change reconciles the Slack accounts
  channel::telegram::AdapterOptions adapter;  // the Bot API base from OSTREL_IO_TELEGRAM_API_URL when set
  channel::slack::AdapterOptions slack;       // the Web API base from OSTREL_IO_SLACK_API_URL when set
  channel::AccountStoreOptions store;
  // The pause before a failed start is tried again, doubled per failure up
  // to the maximum; <= 0 gives 5 s, and the maximum is at least the base.
  std::chrono::nanoseconds start_retry_base = std::chrono::seconds(5);
  std::chrono::nanoseconds start_retry_max = std::chrono::minutes(5);
};

class ChannelSetup {
 public:
  // Opens the account store. Nothing is reconciled before Start.
  explicit ChannelSetup(ChannelSetupInputs in);
  ChannelSetup(const ChannelSetup&) = delete;
  ChannelSetup& operator=(const ChannelSetup&) = delete;
  ~ChannelSetup();  // Stop()

  // Subscribes to the store's changes and to the channel keys, and starts an
  // adapter for every enabled Telegram and Slack account whose credentials
  // decrypt, with `ingest` behind the sink. Called once; `ingest` and
  // `events` (may be null) must outlive the adapters.
  void Start(rpc::IngestHandler* ingest, AdapterEvents* events = nullptr);

  // The resolver of approval-button presses every adapter built from now
  // on gets; must outlive the adapters. Called before Start.
  void SetEscalationResolver(channel::telegram::EscalationResolver* resolver) { resolver_ = resolver; }

  channel::AccountStore& accounts() { return *accounts_; }
  // The sink of `adapter`: the inbound event, the default recipient of a
  // first direct message, then ingestion through the channel admission,
  // whose answers to a refused message go through `adapter`.
  channel::EnvelopeHandler Sink(const std::shared_ptr<channel::Channel>& adapter) const;
  // The owner's sender id on `account_id`: its default recipient.
  std::string OwnerOf(const Context& ctx, std::string_view account_id);

  // Brings the account's adapter in line with the stored account.
  void Reconcile(std::string_view account_id, ReconcileTrigger trigger) { (void)ReconcileRead(account_id, trigger); }
  // Every account of `channel_type` ("telegram", "slack").
  void ReconcileAll(std::string_view channel_type, ReconcileTrigger trigger);

  // Ends reconciliation, stops the adapters side by side (each answers what
  // its queue holds within its own drain bound) and waits for their tasks. A
  // second call does nothing.
  void Stop(const Context& ctx);

  // The adapters' Start threads still running; those that ended are joined
  // first, as the next start would (a test cannot wait for a start).
  size_t TaskCountForTest() {
    std::lock_guard lock{tasks_mu_};
    std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
    return tasks_.size();
  }

 private:
  // Reconcile; false when the account could not be read, which changes
  // nothing for a retry (the start task tries again after its next pause).
  bool ReconcileRead(std::string_view account_id, ReconcileTrigger trigger);
  // What an adapter was built from; a change means a new adapter.
  struct Inputs {
    std::string token;
    std::string settings;
    // Slack's signing secret. Not Telegram's webhook secret: the adapter
    // generates and saves that one itself.
    std::string secret;
    channel::telegram::ChannelSettings channel;  // Telegram only
    bool operator==(const Inputs&) const = default;
  };
  struct Entry {
    std::shared_ptr<channel::Channel> adapter;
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
  // Takes the account's adapter out of the map; null when there is none.
  std::shared_ptr<channel::Channel> DetachLocked(const std::string& id);
  // Stops a detached adapter (network calls: no lock needed) and takes it
  // out of the registry and the routes where it is still the account's.
  void Retire(const std::string& id, const std::shared_ptr<channel::Channel>& adapter, const char* removed_log);
  // The accounts of one type there are now, started.
  // False when the listing could not be read.
  bool BootList(std::string_view channel_type);
  void StartTask(std::shared_ptr<channel::Channel> adapter);

  const ChannelSetupInputs in_;
  const log::Logger log_;
  rpc::IngestHandler* ingest_ = nullptr;  // set once by Start; null: inbound messages are dropped
  AdapterEvents* events_ = nullptr;       // set once by Start; may stay null
  channel::telegram::EscalationResolver* resolver_ = nullptr;  // set before Start; null: presses are refused
  std::unique_ptr<channel::PostgresAccountStore> accounts_;
  std::shared_ptr<Link> link_;

  std::mutex map_mu_;
  std::map<std::string, Entry, std::less<>> adapters_;  // guarded by map_mu_
  bool started_ = false;                                // guarded by map_mu_
  bool stopped_ = false;                                // guarded by map_mu_
  // One per account reconciled: its reconciles run one after the other, so
  // that a replaced adapter has stopped before the next one starts.
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> account_mu_;  // guarded by map_mu_
  // Failed starts in a row per account, for the pause before the next try.
  std::map<std::string, int, std::less<>> start_failures_;  // guarded by map_mu_
  std::condition_variable retry_cv_;  // with map_mu_: wakes the start tasks' retry pauses at Stop
  const std::chrono::nanoseconds retry_base_;
  const std::chrono::nanoseconds retry_max_;

  // An adapter's Start thread; `done` is set as it ends, so that the next
  // start joins and drops it (replacements would keep every finished thread
  // until shutdown).
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;  // last: joined before `done` goes
  };
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;  // guarded by tasks_mu_
};

// The set's ChannelSetup from the wiring's inputs, with its adapters
// registered in `registry`. The adapters store the updates they acknowledge
// in `inbound` (null: nowhere), which must outlive the setup.
std::unique_ptr<ChannelSetup> NewChannelSetup(const WiringInputs& in, channel::Registry& registry,
                                              channel::InboundLog* inbound);

// The "channel." methods over `setup`'s accounts and `registry`: every stored
// change is reconciled at once, under the set's own context (so an adapter
// it starts outlives the request), before the method answers. The platform
// clients use the same endpoints as the adapters.
std::shared_ptr<rpc::ChannelHandler> NewChannelHandler(ChannelSetup& setup, channel::Registry& registry,
                                                       events::Bus* bus, const log::Logger& logger);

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
