#pragma once

// The wiring: builds every database-backed service of the server in one
// fixed order on a connected, prepared pool and a loaded configuration
// manager, connects the services to each other, subscribes them to
// configuration changes and starts their background work. Static start-up
// runs it once; the service hub runs it on every boot.
//
// The Services it returns own what it built. Whoever holds them stops them,
// in the order the stop methods are listed; destroying Services runs every
// stop that has not run yet, so a wiring abandoned half-way (an error, an
// early exit) never leaves a loop running on a pool that is about to close.
// Services is used by one thread at a time (start-up, shutdown or teardown);
// the services inside are safe from any thread. It is shared: the RPC handler
// groups of a set keep it alive while a request still uses them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "lib/llm/registry.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/app/adapters.h"
#include "server/app/channel_setup.h"
#include "server/app/escalation_setup.h"
#include "server/app/lane_gate.h"
#include "server/app/memory_setup.h"
#include "server/app/plugin_setup.h"
#include "server/app/providers.h"
#include "server/app/rebuild.h"
#include "server/app/coder.h"
#include "server/app/delivery_setup.h"
#include "server/app/runners.h"
#include "server/app/scheduler_setup.h"
#include "server/app/search_setup.h"
#include "server/app/skills_setup.h"
#include "server/agent/registry.h"
#include "server/channel/pg_inbound_log.h"
#include "server/channel/registry.h"
#include "server/db/idempotency/eviction.h"
#include "server/db/idempotency/idempotency_store.h"
#include "server/db/runstore/run_store.h"
#include "server/db/sessionstore/session_tree_store.h"
#include "server/gateway/queue/queue.h"
#include "server/gateway/runner/runner.h"
#include "server/gateway/runhooks/run_hooks.h"
#include "server/gateway/runner/session/session.h"
#include "server/gateway/runstore/runstore.h"
#include "server/gateway/session/session.h"
#include "server/gateway/sessionlist/sessionlist.h"
#include "server/rpc/channel_methods.h"
#include "server/rpc/handler.h"
#include "server/rpc/info_methods.h"
#include "server/rpc/ingest.h"
#include "server/rpc/persona_methods.h"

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

namespace ostrel::app {

struct WiringInputs {
  // Each must outlive the Services built from them.
  db::Pool& pool;
  config::Manager& config;                       // loaded, or failed to load in development
  const config::Encryptor* encryptor = nullptr;  // none: secrets cannot be decrypted
  events::Bus& bus;
  log::Logger logger;
  // Where the wiring and its components note what they set up and the
  // failures they carry on past (channels started, accounts reconciled,
  // runners rebuilt, a delivery falling back to a direct send). Static
  // start-up passes its logger; the service hub passes log::Discard().
  log::Logger notes;
  // Every service and background task of the wiring runs on the service
  // context; the run hooks publish under the hook context.
  Context service_ctx = Context::Background();
  Context hook_ctx = Context::Background();
  // In dynamic mode: the plugins' skills join the skills manager (rescanned
  // as plugins start, stop and are revoked), a "channel.slack." change
  // reconciles the Slack accounts, and the provider ("llm.") and persona
  // methods are built.
  bool plugin_skills = false;
  bool reconcile_slack_on_config = false;
  bool llm_and_persona_methods = false;
  ProviderConstructors constructors = DefaultProviderConstructors();
  WebhookRoutes* webhook_routes = nullptr;  // the front's webhook routes; may be null
};

// Run bookkeeping (BuildRunBookkeeping): the run and idempotency stores
// with their background loops (completion listener, idempotency clean-up,
// eviction of old runs), the conversations, and which run is active in
// which session. The last group to stop: every other one writes to it.
class RunBookkeeping {
 public:
  RunBookkeeping() = default;
  RunBookkeeping(const RunBookkeeping&) = delete;
  RunBookkeeping& operator=(const RunBookkeeping&) = delete;
  ~RunBookkeeping() { Stop(); }

  // Ends the eviction loop, the run-store listener and the idempotency
  // clean-up; the stores stay for requests still holding them. Idempotent.
  void Stop();

  std::unique_ptr<db::idempotency::IdempotencyStore> idempotency_store;
  std::unique_ptr<db::runstore::RunStore> run_store;
  std::unique_ptr<db::idempotency::Eviction> eviction;
  std::unique_ptr<IdempotencyAdapter> idempotency;
  std::unique_ptr<db::sessionstore::SessionTreeStore> session_store;
  // Over run_store, with session_store for a run's last save.
  std::shared_ptr<RunStoreAdapter> runs;
  std::unique_ptr<gateway::runner::session::StoreHistoryAdapter> store_history;
  // The runners' view: store_history, waiting out a short outage.
  std::unique_ptr<OutageTolerantHistory> history;
  std::unique_ptr<gateway::runstore::SessionIndex> session_index;
  // The channel updates acknowledged to their platforms, owned as the run
  // store's instance.
  // How long what was answered, delivered, failed or decided is kept
  // (kDeliveryRetentionEnv): the stored updates, the outbox and the
  // approval requests.
  std::chrono::nanoseconds retention{};
  std::unique_ptr<channel::PgInboundLog> inbound;

 private:
  bool stopped_ = false;
};

// The runners and what extends them (BuildRunners): the registry every task
// is dispatched through, the generations the configuration selects, and
// web search, memory, the workspace's files and skills, the plugins and
// the scheduler. Declared so that the members Stop releases go in reverse
// order: the dispatcher and the generations before the registry and the
// no-LLM runner they fall back to, search before its ledger, the skills
// before memory before the plugins, the senders' personas last.
class RunnerServices {
 public:
  RunnerServices() = default;
  RunnerServices(const RunnerServices&) = delete;
  RunnerServices& operator=(const RunnerServices&) = delete;
  ~RunnerServices() { Stop(); }

  // Ends rebuilding and releases the runners, search and the personas;
  // closes the skills and memory and stops the plugins. What the RPC
  // families hold (the scheduler, the approvals, the plugin, memory and
  // skills methods) stays. Requires: no run is going. Idempotent.
  void Stop();

  // The model registry every model look-up of the process reads.
  std::shared_ptr<llm::DefaultRegistry> models;
  // The coding agent's view of the conversation store.
  std::unique_ptr<CoderSessionStore> coder_sessions;
  // Approval requests of risky tool calls: the runners hold its adapter
  // from the first build; BuildDelivery starts it once the channels exist.
  std::unique_ptr<EscalationSetup> escalation;
  std::unique_ptr<PersonaServices> personas;  // the sender of every run
  // What the components below add to the runners (tools, prompt blocks,
  // hooks); filled before the first build.
  RunnerExtensions extensions;
  // Where a dead-letter replay writes its delivery.
  std::unique_ptr<OutboxReplay> outbox_replay;
  // Null when "scheduler.enabled" is off; started by BuildRunQueue.
  std::unique_ptr<SchedulerSystem> scheduler;
  // The plugins of the workspace; null when the workspace is unusable.
  // Before the skills, which may rescan the plugins' skills.
  std::unique_ptr<PluginSetup> plugins;
  // Long-term memory: store, embedder, retriever, tools and jobs.
  std::unique_ptr<MemorySystem> memory;
  // SOUL.md, OWNER.md, AGENTS.md and the skills of the workspace, with the
  // plugins' skills in dynamic mode.
  std::shared_ptr<WorkspaceSkills> workspace_skills;
  // Web search (its tools join every toolkit) and the cost ledger it writes.
  std::unique_ptr<SearchCosts::Attachment> search_costs;
  std::unique_ptr<SearchSystem> search;
  std::shared_ptr<rpc::ServerInfoHandler> server_info;
  std::unique_ptr<gateway::runner::NoopRunner> noop_runner;
  std::unique_ptr<agent::Registry> agents;
  // The runners and what they depend on (providers, workspace directory,
  // platform toolkit), rebuilt when the configuration changes; the
  // installed generation is rebuilder->Current(). Every task goes to the
  // agent registry's runner for it.
  std::shared_ptr<Rebuilder> rebuilder;
  std::unique_ptr<agent::DispatchRunner> dispatch;

 private:
  bool stopped_ = false;
};

// The channels (BuildChannels) every inbound message and every answer
// passes: the registry with the web UI and the command line, and the
// accounts' adapters with their methods.
class ChannelServices {
 public:
  ChannelServices() = default;
  ChannelServices(const ChannelServices&) = delete;
  ChannelServices& operator=(const ChannelServices&) = delete;
  ~ChannelServices() {
    StopAdapters(Context::Background());
    Stop();
  }

  // Stops every channel adapter. Idempotent.
  void StopAdapters(const Context& ctx);
  // Releases the accounts' setup, then the registry (their start tasks end
  // with it). Requires: delivery has stopped. Idempotent.
  void Stop();

  std::unique_ptr<channel::Registry> registry;
  std::unique_ptr<ChannelSetup> setup;      // the accounts' adapters, reconciled
  std::shared_ptr<rpc::ChannelHandler> rpc;  // the "channel." methods over them

 private:
  bool adapters_stopped_ = false;
  bool stopped_ = false;
};

// The queue every run goes through (BuildRunQueue): the hooks around each
// run, the scheduler's branch of the run-done hook, the lane queue and the
// gate the ingest handler and the scheduler enqueue through.
class RunQueue {
 public:
  RunQueue() = default;
  RunQueue(const RunQueue&) = delete;
  RunQueue& operator=(const RunQueue&) = delete;
  ~RunQueue() {
    Close();
    Detach();
    Stop();
  }

  // The lane queue refuses tasks and cancels the running ones. Idempotent.
  void Close();
  // Whether Close was called: a run that fails from now on was cut short by
  // the stop. Safe from any thread.
  bool Closed() const { return closed_.load(); }
  // Waits until every run that had started when the queue closed has ended
  // and its done hook (the reply into the outbox among them) has returned,
  // at most `bound`; false when runs were still going.
  [[nodiscard]] bool WaitForRuns(std::chrono::nanoseconds bound);
  // Requests still reaching the gate are answered "server shutting down".
  void Detach();
  // Destroys the queue, which waits for the runs still going, then the
  // hooks they call. Idempotent.
  void Stop();

  std::unique_ptr<gateway::runhooks::RunHooks> hooks;
  // The scheduler branch of the run-done hook, through delivery.
  std::unique_ptr<ScheduledRunNotifier> scheduled_runs;
  std::unique_ptr<gateway::queue::SequentialQueue> lane_queue;
  // What the ingest handler enqueues through (see LaneQueueGate).
  std::unique_ptr<LaneQueueGate> lane_gate;

  // Called by the queue's hooks: a run starts, a task's done hook returned.
  void RunStarted(const std::string& run_id);
  void RunDone(const std::string& run_id);

 private:
  std::mutex runs_mu_;
  std::condition_variable runs_cv_;
  std::set<std::string> running_;  // guarded by runs_mu_: started, done hook not yet returned
  std::atomic<bool> closed_{false};
  bool detached_ = false;
  bool stopped_ = false;
};

// The RPC method families built over the services (BuildRpcFamilies); those
// not built here stay null and answer "not configured". They stay until
// the set goes, for requests still holding them.
struct RpcFamilies {
  std::unique_ptr<SessionDiscoveryAdapter> session_discovery;
  std::unique_ptr<gateway::sessionlist::StoreLister> session_lister;
  std::unique_ptr<gateway::session::Policy> session_resolver;
  // A ping of the set's pool, for answers that would otherwise blame a
  // missing run or a full queue on an outage.
  rpc::DatabaseProbe database;
  // Ingestion, where every message of the API and the channels is accepted.
  std::shared_ptr<rpc::IngestHandler> ingest;
  std::shared_ptr<rpc::SessionListHandler> session_list_rpc;
  std::unique_ptr<ActiveMessageAdapter> active_messages;
  std::shared_ptr<rpc::SessionHandler> session_rpc;
  std::shared_ptr<rpc::ConfigHandler> config_rpc;
  // With llm_and_persona_methods only. The persona family has a persona
  // store of its own on the pool, so that requests still holding it after
  // CloseStores find it (the store keeps no state).
  std::shared_ptr<rpc::LLMHandler> llm_rpc;
  std::unique_ptr<persona::pgstore::PgStore> persona_rpc_store;
  std::shared_ptr<rpc::PersonaRPCHandler> persona_rpc;
};

// The variable naming how long delivered, failed and expired notifications
// (with their send attempts) and decided approval requests are kept, as a
// duration text; 30 days when unset or invalid.
inline constexpr std::string_view kDeliveryRetentionEnv = "OSTREL_IO_DELIVERY_RETENTION";
inline constexpr std::chrono::hours kDefaultDeliveryRetention{24 * 30};

// How long a stop waits for the cancelled runs to hand over their replies,
// and then for delivery to send what is due. With the channel adapters'
// own stop bound after it, a stop whose platforms no longer answer still
// ends well inside the time a supervisor (the desktop) gives the server
// before it kills it; what delivery could not send waits in the outbox.
inline constexpr std::chrono::seconds kFinishRunsBound{15};
inline constexpr std::chrono::seconds kDrainDeliveryBound{4};
// How long a stop waits for the scheduler's jobs in progress (each only
// hands a run over) before the lane queue closes.
inline constexpr std::chrono::seconds kSchedulerHandOverBound{5};

// What the wiring built, one group per area in build order; a group the
// wiring did not reach is null.
class Services {
 public:
  Services() = default;
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;
  // Runs the stops that have not run yet, in order.
  ~Services();

  // Stops new runs: the scheduler hands over no more, and the lane queue
  // refuses tasks and cancels running ones.
  void CloseLaneQueue();
  // After CloseLaneQueue: waits, at most `bound`, for the cancelled runs to
  // end and hand their replies to delivery, so that the replies reach the
  // outbox while the channels and the hook context are still there; then
  // lets delivery send what is due (at most kDrainDeliveryBound) and stops
  // its worker, before the channels stop. False when runs were still going
  // after `bound`.
  [[nodiscard]] bool FinishRuns(std::chrono::nanoseconds bound);
  // Stops every channel adapter.
  void StopChannels(const Context& ctx);
  // Waits for the runs still going, then closes the stores and ends their
  // background loops (eviction, run-store listener, idempotency clean-up).
  // After it nothing of the set uses the pool.
  void CloseStores();

  std::unique_ptr<RunBookkeeping> bookkeeping;
  std::unique_ptr<RunnerServices> runners;
  std::unique_ptr<ChannelServices> channels;
  // Presence, preferences, the outbox and its worker, the router: every
  // answer to a channel and every notification goes through it. After the
  // runners' scheduler, whose dead-letter store its worker may use.
  std::unique_ptr<DeliverySystem> delivery;
  std::unique_ptr<RunQueue> queue;
  std::unique_ptr<RpcFamilies> methods;

 private:
  bool lane_closed_ = false;
  bool channels_stopped_ = false;
  bool stores_closed_ = false;
};

// The set's RPC handler groups, keeping `services` alive for the requests
// that copied them.
rpc::ServiceGroup RPCServiceGroup(const std::shared_ptr<Services>& services);

// The sink every channel adapter hands its inbound messages to: a
// ChannelAdmission (channel_admission.h) over the ingest handler, answering
// a message that finds no free slot through `registry`. Both must outlive
// the sink's use.
channel::EnvelopeHandler AcceptChannelEnvelope(rpc::IngestHandler& ingest, channel::Registry& registry,
                                               log::Logger logger);

// An rpc tester over `tester`.
rpc::ProviderTester ToRPCTester(ProviderTester tester);

// Builds the services in order (see wiring.cpp). Fails only where a piece the
// server cannot run without fails to come up; what was built before is
// stopped again before the error is returned.
[[nodiscard]] Result<std::shared_ptr<Services>> Wire(const WiringInputs& in);

// Sets the process-wide minimum log level from a "log.level" value; a value
// that is no level name changes nothing.
void ApplyLogLevel(const std::string& key, const std::string& value, const log::Logger& logger);

// The extra check of "paths.workspace": empty passes; anything else must
// name an existing directory (nothing is created).
[[nodiscard]] Status ValidateWorkspacePath(std::string_view value);

// The extra check of "coder.workspace_dir": empty passes; anything else,
// with a leading "~" expanded, must be a directory or a path one can be
// made at (its nearest existing ancestor a directory), as the coding agent
// makes a missing one.
[[nodiscard]] Status ValidateCoderWorkspacePath(std::string_view value);

// A configured workspace directory ("paths.workspace", "coder.workspace_dir")
// as the tools and the prompt use it: absolute, with a leading "~" expanded,
// whether the directory exists or not; with `create`, a missing one is made.
// A directory that cannot be used is logged and returned as configured
// without `create`, and as "" with it (the caller's default then serves
// the tools and the prompt alike); "" stays "".
std::string ConfiguredWorkspaceDir(const std::string& configured, const log::Logger& logger, bool create = false);

// The workspace directory: "paths.workspace" as ConfiguredWorkspaceDir gives
// it, else ~/.ostrel/workspace (created when missing), else the working
// directory, else ".".
std::string DefaultWorkspaceDir(const config::Manager* config, const log::Logger& logger);

}  // namespace ostrel::app
