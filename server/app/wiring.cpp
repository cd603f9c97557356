#include "server/app/wiring.h"

#include "server/app/version.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "lib/afs/policy.h"
#include "server/app/channel_admission.h"
#include "server/channel/cli/cli.h"
#include "server/channel/health.h"
#include "server/channel/web/web.h"
#include "server/config/manager.h"
#include "server/db/pool.h"
#include "server/events/bus.h"
#include "server/gateway/ingestion/ingestion.h"
#include "server/rpc/config_methods.h"
#include "server/rpc/session_methods.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;

// Finished runs older than this are deleted by the eviction loop.
constexpr auto kRunTTL = 24h;
// Bound of ending the runs a stopped server left unfinished, at start-up.
constexpr auto kUnfinishedRunsTimeout = 30s;

std::string WorkingDirectory() {
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return {};
  std::string dir(cwd);
  std::free(cwd);
  return dir;
}

// A channel adapter over a health tracker that is already connected.
template <typename Adapter>
std::shared_ptr<channel::Channel> ConnectedAdapter() {
  auto health = std::make_unique<channel::HealthTracker>();
  health->MarkConnected();
  return std::make_shared<Adapter>(std::move(health));
}

}  // namespace

Services::~Services() {
  CloseLaneQueue();
  StopChannels(Context::Background());
  CloseStores();
}

void Services::CloseLaneQueue() {
  if (lane_closed_) return;
  lane_closed_ = true;
  if (lane_queue) lane_queue->Close();
}

void Services::StopChannels(const Context& ctx) {
  if (channels_stopped_) return;
  channels_stopped_ = true;
  if (channel_setup) channel_setup->Stop(ctx);
  if (channels) channels->StopAll(ctx);
}

void Services::CloseStores() {
  if (stores_closed_) return;
  stores_closed_ = true;
  // The queue first: destroying it waits for the runs still going, which
  // use the runners, the hooks and the stores. Requests still running reach
  // the gate, which answers "server shutting down" from now on.
  if (scheduler) scheduler->Stop(Context::Background());
  if (lane_gate) lane_gate->Detach();
  // Runs still waiting for a decision give their requests up, so the queue
  // is not held until they expire.
  if (escalation) escalation->Stop();
  lane_queue.reset();
  hooks.reset();
  dispatch.reset();
  // No rebuild from now on; the registry falls back to the no-LLM runner
  // before the generations go.
  if (runners) runners->Close();
  runners.reset();
  agents.reset();
  noop_runner.reset();
  search.reset();
  search_costs.reset();
  // Its poll loops and plugin-event rescans use the pool and the plugins.
  if (workspace_skills) workspace_skills->Close();
  if (memory) memory->Close();  // after the runners and tools that use it
  // The plugins stop before the pool closes; the setup itself stays for
  // requests still holding its method family, and goes with the set.
  if (plugins) plugins->Stop(Context::Background());
  personas.reset();
  // Delivery before the channels it sends through and the pool it uses:
  // digest processor, worker, then presence with its last flush.
  if (delivery) delivery->Stop(Context::Background());
  // The channels' start tasks end with the registry.
  channel_setup.reset();
  channels.reset();
  if (eviction) eviction->Close();
  if (run_store) run_store->Close();
  if (idempotency_store) idempotency_store->Close();
}

rpc::ServiceGroup RPCServiceGroup(const std::shared_ptr<Services>& services) {
  rpc::ServiceGroup g;
  if (services == nullptr) return g;
  g.ingest = services->ingest;
  g.session_list = services->session_list_rpc;
  g.session = services->session_rpc;
  g.config = services->config_rpc;
  g.run_store = services->runs;
  g.llm = services->llm_rpc;
  g.persona = services->persona_rpc;
  g.server_info = services->server_info;
  if (services->memory) g.memory = services->memory->rpc();
  if (services->plugins) g.plugin = services->plugins->rpc();
  if (services->scheduler) g.scheduler = services->scheduler->rpc;
  if (services->workspace_skills) {
    g.skills = services->workspace_skills->skills_rpc();
    g.workspace = services->workspace_skills->workspace_rpc();
  }
  g.channel = services->channel_rpc;
  if (services->escalation) g.escalation = services->escalation->rpc();
  if (services->delivery) g.delivery = services->delivery->rpc;
  g.keep_alive = services;
  return g;
}

channel::EnvelopeHandler AcceptChannelEnvelope(rpc::IngestHandler* ingest, channel::Registry* registry,
                                               log::Logger logger) {
  return ChannelAdmission(*ingest, registry, std::move(logger)).Sink();
}

rpc::ProviderTester ToRPCTester(ProviderTester tester) {
  return [tester = std::move(tester)](const Context& ctx, std::string_view provider, std::string_view api_key,
                                      std::string_view model,
                                      std::string_view base_url) -> Result<rpc::LLMTestResult> {
    const LLMTestResult r = tester(ctx, provider, api_key, model, base_url);
    return rpc::LLMTestResult{
        .ok = r.ok, .model = r.model, .message = r.message, .latency_ms = r.latency_ms, .error = r.error};
  };
}

void ApplyLogLevel(const std::string& key, const std::string& value, const log::Logger& logger) {
  (void)key;
  const std::optional<log::Level> level = log::ParseLevel(value);
  if (!level) return;
  log::SetMinLevel(*level);
  logger.Info("Log level changed via config", {{"level", value}});
}

Status ValidateWorkspacePath(std::string_view value) {
  if (value.empty()) return OkStatus();
  Result<std::string> resolved = afs::ResolveWorkspace(value, /*create=*/false);
  if (!resolved) return Fail(resolved.error());
  return OkStatus();
}

std::string DefaultWorkspaceDir(const config::Manager* config, const log::Logger& logger) {
  if (config != nullptr) {
    if (std::string configured = config->GetString("paths.workspace"); !configured.empty()) {
      // Expanded here once ("~" and relative paths), so the tools' root and
      // the prompt name the same directory.
      Result<std::string> resolved = afs::ResolveWorkspace(configured, /*create=*/false);
      if (resolved) return *resolved;
      logger.Warn("Configured workspace directory not usable", {{"dir", configured}, {"error", resolved.error()}});
      return configured;
    }
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    const std::string dir = std::string(home) + "/.ostrel/workspace";
    Result<std::string> resolved = afs::ResolveWorkspace(dir, /*create=*/true);
    if (resolved) return *resolved;
    logger.Warn("Failed to create default workspace directory", {{"dir", dir}, {"error", resolved.error()}});
  }
  if (std::string cwd = WorkingDirectory(); !cwd.empty()) return cwd;
  return ".";
}

namespace {

// Run bookkeeping, with its background loops (completion listener,
// idempotency clean-up, eviction of old runs), the conversations, and which
// run is active in which session.
void BuildRunBookkeeping(Services& s, const WiringInputs& in) {
  const log::Logger& logger = in.logger;
  s.idempotency_store = db::idempotency::NewIdempotencyStore(*in.pool, logger);
  s.run_store = db::runstore::NewRunStore(*in.pool, logger);
  s.eviction = db::idempotency::NewEviction(*in.pool, kRunTTL, logger);
  s.idempotency = std::make_unique<IdempotencyAdapter>(*s.idempotency_store);
  s.runs = std::make_shared<RunStoreAdapter>(*s.run_store);
  // Runs a stopped server left "accepted" or "running" would keep run.wait
  // and the UI waiting for ever: nothing of this process runs yet, so they
  // are ended now. A failure leaves them as they were and start-up goes on.
  {
    auto [sweep_ctx, cancel_sweep] = WithTimeout(in.service_ctx, kUnfinishedRunsTimeout);
    if (Result<int64_t> ended = s.run_store->EndUnfinished(sweep_ctx); !ended) {
      logger.Error("Failed to end runs left unfinished", {{"error", ended.error()}});
    }
  }

  // Conversations, and the runners' view of a session's history.
  s.session_store = std::make_unique<db::sessionstore::SessionTreeStore>(*in.pool);
  s.history = std::make_unique<gateway::runner::session::StoreHistoryAdapter>(*s.session_store);
  s.session_index = std::make_unique<gateway::runstore::SessionIndex>();
}

// What the runners are extended with: web search, long-term memory, the
// workspace's context files and skills, the plugins and the scheduler's
// tools.
void BuildExtensions(Services& s, const WiringInputs& in) {
  config::Manager& config = *in.config;
  const log::Logger& logger = in.logger;
  // Web search: one cost ledger for the process, and the engines, cache and
  // tools rebuilt with every generation.
  s.search_costs = ProcessSearchCosts().Attach(*in.pool);
  s.search = std::make_unique<SearchSystem>(ProcessSearchCosts(), in.service_ctx);
  SearchSystem* search = s.search.get();
  s.extensions.refresh.push_back(
      [search](const BuildContext& b) { search->Refresh(*b.config, b.workspace_dir, b.logger); });
  s.extensions.toolkit.push_back([search](platform::Toolkit& toolkit, const BuildContext& b) {
    RegisterSearchTools(toolkit, search->Current(), b.logger);
  });

  // Long-term memory on the shared pool: the memory tools join every
  // toolkit, the runners recall and extract, and consolidation follows the
  // main provider, generation after generation.
  s.memory = std::make_unique<MemorySystem>(*in.pool, in.service_ctx, logger, MemorySystem::Options{});
  ExtendRunners(*s.memory, s.extensions);
  // The workspace context files and the skills, scanned once and polled:
  // SOUL.md and their blocks reach every runner's prompt, "use_skill" every
  // toolkit. Their settings are read again before a rebuild for them.
  s.workspace_skills = InitWorkspaceAndSkills(in.service_ctx, *in.pool, config, logger);
  WorkspaceSkills::Subscribe(config, s.workspace_skills);
  AddWorkspaceSkillsExtensions(*s.workspace_skills, s.extensions);
  // The plugins of the workspace: their tools reach the loop runner and the
  // coding agent, their block the coding agent's prompt.
  s.plugins = InitPluginManager(logger, &config, DefaultWorkspaceDir(&config, logger), in.pool, in.encryptor,
                                in.bus);
  if (s.plugins) AddPluginExtensions(*s.plugins, s.extensions);
  // In dynamic mode the plugins' skills join the skills manager, rescanned
  // as plugins start, stop and are revoked.
  if (in.plugin_skills && s.plugins && in.bus != nullptr) s.workspace_skills->ConnectPlugins(s.plugins->manager(), *in.bus);
  // The scheduler: its tools join every generation of the platform toolkit;
  // it starts once the lane queue exists.
  s.outbox_replay = std::make_unique<OutboxReplay>();
  s.scheduler = BuildScheduler(
      SchedulerInputs{.pool = in.pool, .config = &config, .bus = in.bus, .logger = logger, .outbox = s.outbox_replay.get()});
  if (SchedulerSystem* scheduler = s.scheduler.get()) {
    s.extensions.toolkit.push_back(
        [scheduler](platform::Toolkit& toolkit, const BuildContext&) { scheduler->RegisterTools(toolkit); });
  }
}

// The no-LLM runner, the registry every task is dispatched through, the
// sender of each run, the extensions, and the runners the configuration
// asks for (the coding agent when it is enabled and the provider has a key,
// else the configured task runner, else the no-LLM runner), which follow
// the configuration from now on.
void BuildRunners(Services& s, const WiringInputs& in) {
  config::Manager& config = *in.config;
  const log::Logger& logger = in.logger;
  // The model registry every model look-up of the process reads.
  s.models = std::make_shared<llm::DefaultRegistry>();
  llm::RegisterBuiltinModels(*s.models);
  llm::RegisterDefaultRegistry(s.models);

  s.noop_runner = std::make_unique<gateway::runner::NoopRunner>(logger.Component("noop-runner"));
  s.agents = std::make_unique<agent::Registry>(s.noop_runner.get(), logger);
  s.coder_sessions = std::make_unique<CoderSessionStore>(*s.session_store);
  s.escalation = std::make_unique<EscalationSetup>();
  // Who the sender of each run is, and what the persona gate lets them do.
  s.personas = NewPersonaServices(*in.pool, in.bus, logger);
  BuildExtensions(s, in);

  // What the server reports about itself, and the check of a new workspace
  // directory before it is saved.
  config.RegisterValidator(std::string(kWorkspaceKey),
                           [](std::string_view value) { return ValidateWorkspacePath(value); });
  for (std::string_view key : {kCompactionReserveKey, kCompactionWindowKey}) {
    config.RegisterValidator(std::string(key), [&config, key](std::string_view value) {
      return ValidateCompactionSetting(config, key, value);
    });
  }
  s.server_info = std::make_shared<rpc::ServerInfoHandler>(DefaultWorkspaceDir(&config, logger),
                                                           std::string(ServerVersion()));
  s.runners = std::make_shared<Rebuilder>(Rebuilder::Deps{.config = &config,
                                                          .bus = in.bus,
                                                          .agents = s.agents.get(),
                                                          .noop = s.noop_runner.get(),
                                                          .history = s.history.get(),
                                                          .coder_sessions = s.coder_sessions.get(),
                                                          .escalation = &s.escalation->adapter(),
                                                          .server_info = s.server_info.get(),
                                                          .extensions = &s.extensions,
                                                          .memory = s.memory.get(),
                                                          .plugins = s.plugins.get(),
                                                          .personas = s.personas->resolver.get(),
                                                          .workspace_skills = s.workspace_skills.get(),
                                                          .constructors = in.constructors,
                                                          .ctx = in.service_ctx,
                                                          .logger = logger,
                                                          .notes = in.notes});
  s.runners->Start();
  Rebuilder::Subscribe(s.runners);
  // A change of the files or skills, found by a scan or made through the
  // methods, rebuilds the runners so the next run sees it.
  const std::weak_ptr<Rebuilder> rebuilder = s.runners;
  s.workspace_skills->OnChange([rebuilder](const std::string& reason) {
    if (std::shared_ptr<Rebuilder> r = rebuilder.lock()) r->RebuildOnConfigChange(reason, "");
  });

  // Every task goes to the runner of its agent.
  s.dispatch = std::make_unique<agent::DispatchRunner>(s.agents.get());
}

// The channels every inbound message and every answer passes: the web UI
// and the command line, both connected from the start, and the accounts'
// adapters with their methods.
Status BuildChannels(Services& s, const WiringInputs& in) {
  const log::Logger& logger = in.logger;
  s.channels = std::make_unique<channel::Registry>(logger);
  if (Status st = s.channels->Register(ConnectedAdapter<channel::web::Adapter>()); !st) {
    return Fail(Wrap(st.error(), "register web channel"));
  }
  if (Status st = s.channels->Register(ConnectedAdapter<channel::cli::Adapter>()); !st) {
    return Fail(Wrap(st.error(), "register cli channel"));
  }
  s.channel_setup = NewChannelSetup(in, *s.channels);
  s.channel_rpc = NewChannelHandler(*s.channel_setup, *s.channels, in.bus, logger);
  return OkStatus();
}

// Delivery: every answer to a channel message and every notification
// leaves through its outbox; finally undeliverable ones go to the
// scheduler's dead-letter queue when there is a scheduler. Then the
// approval requests, before the lane queue runs anything: the notice goes
// to the owner of the run's channel account, and the Telegram adapters
// settle the owner's button presses.
void BuildDelivery(Services& s, const WiringInputs& in) {
  s.delivery = SetupDeliverySystem(DeliveryInputs{.pool = in.pool,
                                                  .registry = s.channels.get(),
                                                  .accounts = &s.channel_setup->accounts(),
                                                  .bus = in.bus,
                                                  .logger = in.logger,
                                                  .ctx = in.service_ctx,
                                                  .hook_ctx = in.hook_ctx,
                                                  .notes = in.notes});
  if (s.scheduler) s.delivery->InstallDLQ(*s.scheduler->dlq);

  ChannelSetup* channel_setup = s.channel_setup.get();
  s.escalation->Start(EscalationInputs{
      .pool = in.pool,
      .channels = s.channels.get(),
      .runs = s.run_store.get(),
      .bus = in.bus,
      .owner = [channel_setup](const Context& ctx, std::string_view channel) {
        return channel_setup->OwnerOf(ctx, channel);
      },
      .ctx = in.service_ctx,
      .logger = in.logger});
  s.channel_setup->SetEscalationResolver(s.escalation->resolver());
}

// The hooks around every run, the queue that runs them (with the queue's
// own limits per conversation and of chats answered at once), the gate the
// ingest handler enqueues through, and the scheduler on it.
void BuildRunQueue(Services& s, const WiringInputs& in) {
  s.hooks = std::make_unique<RunHooks>(*s.runs, *s.session_index, s.idempotency.get(), *in.bus, in.hook_ctx);
  RunHooks* hooks = s.hooks.get();
  s.scheduled_runs = std::make_unique<ScheduledRunNotifier>(s.delivery.get(), in.notes, in.hook_ctx);
  ScheduledRunNotifier* scheduled_runs = s.scheduled_runs.get();
  s.lane_queue = gateway::queue::NewSequentialQueue(
      WrapRunner(*s.personas, *s.dispatch, s.channel_setup.get()),
      gateway::queue::Config{
          .on_task_start = [hooks](const gateway::domain::Task& task) { hooks->OnTaskStart(task); },
          .on_task_done =
              [hooks, scheduled_runs, delivery = s.delivery.get()](const gateway::domain::Task& task,
                                                                   const std::optional<Error>& err) {
                hooks->OnTaskDone(task, err);
                scheduled_runs->OnTaskDone(task, err);
                delivery->OnTaskDone(task, err);
              },
          .logger = in.logger.Component("lane-queue")});

  s.lane_gate = std::make_unique<LaneQueueGate>(s.lane_queue.get());
  if (s.scheduler) {
    s.scheduler->Start(s.lane_gate.get(), in.service_ctx);
    in.notes.Info("Scheduler system initialized");
  }
}

// Ingestion, where every message of the API and the channels is accepted,
// and the RPC method families over the services.
void BuildRpcFamilies(Services& s, const WiringInputs& in) {
  config::Manager& config = *in.config;
  const log::Logger& logger = in.logger;
  s.session_discovery = std::make_unique<SessionDiscoveryAdapter>(*s.session_store);
  s.session_lister = std::make_unique<gateway::sessionlist::StoreLister>(*s.session_discovery, logger);
  s.session_resolver = std::make_unique<gateway::session::Policy>("default");
  s.ingest = std::make_shared<rpc::IngestHandler>(rpc::IngestHandler::Deps{
      .log = logger,
      .resolve = s.session_resolver.get(),
      .store = s.idempotency.get(),
      .queue = s.lane_gate.get(),
      .validate = gateway::ingestion::Config{},
      .run_store = s.runs.get(),
      .session_index = s.session_index.get(),
      .events = in.bus,
      .sessions = s.session_lister.get()});

  s.session_list_rpc = std::make_shared<rpc::SessionListHandler>(rpc::SessionListHandler::Deps{
      .lister = s.session_lister.get(), .session_index = s.session_index.get()});
  s.active_messages = std::make_unique<ActiveMessageAdapter>(*s.session_store);
  s.session_rpc = std::make_shared<rpc::SessionHandler>(rpc::SessionHandler::Deps{
      .store = s.session_store.get(),
      .session_index = s.session_index.get(),
      .active_writer = s.active_messages.get()});
  s.config_rpc = std::make_shared<rpc::ConfigHandler>(config);
  if (in.llm_and_persona_methods) {
    s.llm_rpc = std::make_shared<rpc::LLMHandler>(ToRPCTester(NewProviderTester(&config, logger)));
    // Its events on the bus are what empty the resolver's cache, so a change
    // holds from the sender's next message on.
    s.persona_rpc_store = std::make_unique<persona::pgstore::PgStore>(*in.pool);
    s.persona_rpc = std::make_shared<rpc::PersonaRPCHandler>(*s.persona_rpc_store, in.bus, logger);
  }
}

// Starts the channels, their accounts' adapters and the approval expirer.
void StartChannels(Services& s, const WiringInputs& in) {
  s.channels->StartAll(in.service_ctx, AcceptChannelEnvelope(s.ingest.get(), s.channels.get(), in.logger));
  s.channel_setup->Start(s.ingest.get(), s.delivery.get());
  s.escalation->StartExpirer();  // after the channels: it edits the notices of requests a stopped server left
  std::string names;
  for (const std::string& name : s.channels->Names()) names += (names.empty() ? "" : ",") + name;
  in.notes.Info("Channel registry started", {{"channels", names}});
}

}  // namespace

Result<std::shared_ptr<Services>> Wire(const WiringInputs& in) {
  // Whatever is built below is owned by `s` from the moment it exists, so an
  // early return stops it again (see ~Services).
  auto s = std::make_shared<Services>();

  // Log level follows the configuration from now on.
  in.config->OnChange("log.level", [logger = in.logger](const std::string& key, const std::string& value) {
    ApplyLogLevel(key, value, logger);
  });

  BuildRunBookkeeping(*s, in);
  BuildRunners(*s, in);
  if (Status st = BuildChannels(*s, in); !st) return Fail(st.error());
  BuildDelivery(*s, in);
  BuildRunQueue(*s, in);
  BuildRpcFamilies(*s, in);
  StartChannels(*s, in);
  return s;
}

}  // namespace ostrel::app
