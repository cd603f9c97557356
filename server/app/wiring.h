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

#include <memory>
#include <string>
#include <string_view>

#include "lib/llm/registry.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/app/adapters.h"
#include "server/app/channel_setup.h"
#include "server/app/escalation_setup.h"
#include "server/app/hooks.h"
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
#include "server/channel/registry.h"
#include "server/db/idempotency/eviction.h"
#include "server/db/idempotency/idempotency_store.h"
#include "server/db/runstore/run_store.h"
#include "server/db/sessionstore/session_tree_store.h"
#include "server/gateway/queue/queue.h"
#include "server/gateway/runner/runner.h"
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
  db::Pool* pool = nullptr;
  config::Manager* config = nullptr;             // loaded, or failed to load in development
  const config::Encryptor* encryptor = nullptr;  // none: secrets cannot be decrypted
  events::Bus* bus = nullptr;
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

class Services {
 public:
  Services() = default;
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;
  // Runs the stops that have not run yet, in order.
  ~Services();

  // Stops new runs: the lane queue refuses tasks and cancels running ones.
  void CloseLaneQueue();
  // Stops every channel adapter.
  void StopChannels(const Context& ctx);
  // Waits for the runs still going, then closes the stores and ends their
  // background loops (eviction, run-store listener, idempotency clean-up).
  // After it nothing of the set uses the pool.
  void CloseStores();

  // What the wiring built, for the start-up and the HTTP routes.
  std::unique_ptr<db::idempotency::IdempotencyStore> idempotency_store;
  std::unique_ptr<db::runstore::RunStore> run_store;
  std::unique_ptr<db::idempotency::Eviction> eviction;
  std::unique_ptr<db::sessionstore::SessionTreeStore> session_store;
  std::unique_ptr<gateway::runner::session::StoreHistoryAdapter> history;
  std::unique_ptr<SessionDiscoveryAdapter> session_discovery;
  std::unique_ptr<ActiveMessageAdapter> active_messages;
  std::unique_ptr<gateway::sessionlist::StoreLister> session_lister;
  std::unique_ptr<IdempotencyAdapter> idempotency;
  std::shared_ptr<RunStoreAdapter> runs;
  std::unique_ptr<gateway::runstore::SessionIndex> session_index;
  std::shared_ptr<llm::DefaultRegistry> models;
  // The coding agent's view of the conversation store.
  std::unique_ptr<CoderSessionStore> coder_sessions;
  // Approval requests of risky tool calls: the runners hold its adapter
  // from the first build; its handler is installed once the channels exist.
  std::unique_ptr<EscalationSetup> escalation;
  // What later components add to the runners (tools, prompt blocks, hooks);
  // filled in Wire before the first build.
  RunnerExtensions extensions;
  // Web search (its tools join every toolkit) and the cost ledger it writes.
  std::unique_ptr<SearchCosts::Attachment> search_costs;
  std::unique_ptr<SearchSystem> search;
  // Long-term memory: store, embedder, retriever, tools and jobs.
  std::unique_ptr<MemorySystem> memory;
  // The plugins of the workspace; null when the workspace is unusable.
  // Before the runners, whose generations borrow it.
  std::unique_ptr<PluginSetup> plugins;
  // SOUL.md, OWNER.md, AGENTS.md and the skills of the workspace, with the
  // plugins' skills in dynamic mode. Before the runners, whose prompts and
  // "use_skill" read it.
  std::shared_ptr<WorkspaceSkills> workspace_skills;
  std::unique_ptr<gateway::runner::NoopRunner> noop_runner;
  std::unique_ptr<agent::Registry> agents;
  // The runners and what they depend on (providers, workspace directory,
  // platform toolkit), rebuilt when the configuration changes; the installed
  // generation is runners->Current(). Every task goes to the agent
  // registry's runner for it.
  std::shared_ptr<Rebuilder> runners;
  std::unique_ptr<agent::DispatchRunner> dispatch;
  std::unique_ptr<channel::Registry> channels;
  std::unique_ptr<ChannelSetup> channel_setup;  // the accounts' adapters, reconciled
  std::shared_ptr<rpc::ChannelHandler> channel_rpc;  // the "channel." methods over them
  std::unique_ptr<PersonaServices> personas;    // the sender of every run
  std::unique_ptr<RunHooks> hooks;
  // The scheduler branch of the run-done hook, through delivery.
  std::unique_ptr<ScheduledRunNotifier> scheduled_runs;
  // What the ingest handler enqueues through (see LaneQueueGate).
  std::unique_ptr<LaneQueueGate> lane_gate;
  std::unique_ptr<gateway::queue::SequentialQueue> lane_queue;
  std::unique_ptr<gateway::session::Policy> session_resolver;
  // Where a dead-letter replay writes its delivery.
  std::unique_ptr<OutboxReplay> outbox_replay;
  // Null when "scheduler.enabled" is off.
  std::unique_ptr<SchedulerSystem> scheduler;
  // Presence, preferences, the outbox and its worker, the router: every
  // answer to a channel and every notification goes through it. After the
  // scheduler, whose dead-letter store its worker may use.
  std::unique_ptr<DeliverySystem> delivery;
  // The RPC method families built over the services (those not built here
  // stay null and answer "not configured").
  std::shared_ptr<rpc::IngestHandler> ingest;
  std::shared_ptr<rpc::SessionListHandler> session_list_rpc;
  std::shared_ptr<rpc::SessionHandler> session_rpc;
  std::shared_ptr<rpc::ConfigHandler> config_rpc;
  std::shared_ptr<rpc::ServerInfoHandler> server_info;
  std::shared_ptr<rpc::LLMHandler> llm_rpc;  // the hub's only
  // The hub's only: the persona and audience methods, over a persona store
  // of their own on the pool, so that requests still holding the family
  // after CloseStores find it (the store keeps no state).
  std::unique_ptr<persona::pgstore::PgStore> persona_rpc_store;
  std::shared_ptr<rpc::PersonaRPCHandler> persona_rpc;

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
channel::EnvelopeHandler AcceptChannelEnvelope(rpc::IngestHandler* ingest, channel::Registry* registry,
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

// The workspace directory: "paths.workspace" as configured (unchanged), else
// ~/.ostrel/workspace (created when missing), else the working directory,
// else ".".
std::string DefaultWorkspaceDir(const config::Manager* config, const log::Logger& logger);

}  // namespace ostrel::app
