#include "server/app/wiring.h"

#include "server/app/version.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "lib/afs/policy.h"
#include "lib/runtime/scope_exit.h"
#include "lib/runtime/worker_threads.h"
#include "server/app/channel_admission.h"
#include "server/app/settings.h"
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
// Bound of the ping that tells an outage from a missing run or a full queue.
constexpr auto kDatabaseProbeTimeout = 2s;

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

void RunBookkeeping::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (eviction) eviction->Close();
  if (run_store) run_store->Close();
  if (idempotency_store) idempotency_store->Close();
}

void RunnerServices::Stop() {
  if (stopped_) return;
  stopped_ = true;
  dispatch.reset();
  // No rebuild from now on; the registry falls back to the no-LLM runner
  // before the generations go.
  if (rebuilder) rebuilder->Close();
  rebuilder.reset();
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
}

void ChannelServices::StopAdapters(const Context& ctx) {
  if (adapters_stopped_) return;
  adapters_stopped_ = true;
  if (setup) setup->Stop(ctx);
  if (registry) registry->StopAll(ctx);
}

void ChannelServices::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // The channels' start tasks end with the registry.
  setup.reset();
  registry.reset();
}

void RunQueue::Close() {
  if (closed_.exchange(true)) return;
  if (lane_queue) lane_queue->Close();
}

bool RunQueue::WaitForRuns(std::chrono::nanoseconds bound) {
  std::unique_lock lock{runs_mu_};
  return runs_cv_.wait_for(lock, bound, [this] { return running_.empty(); });
}

void RunQueue::RunStarted(const std::string& run_id) {
  std::lock_guard lock{runs_mu_};
  running_.insert(run_id);
}

void RunQueue::RunDone(const std::string& run_id) {
  {
    std::lock_guard lock{runs_mu_};
    // A task Close dropped before it ran never started: nothing to erase.
    if (running_.erase(run_id) == 0) return;
  }
  runs_cv_.notify_all();
}

void RunQueue::Detach() {
  if (detached_) return;
  detached_ = true;
  if (lane_gate) lane_gate->Detach();
}

void RunQueue::Stop() {
  if (stopped_) return;
  stopped_ = true;
  lane_queue.reset();
  hooks.reset();
}

Services::~Services() {
  CloseLaneQueue();
  StopChannels(Context::Background());
  CloseStores();
}

void Services::CloseLaneQueue() {
  if (lane_closed_) return;
  lane_closed_ = true;
  // The scheduler hands over no more runs first: a run the close cuts short
  // is made due again for the next start, and must not be taken up (and
  // refused) by this server on its way out.
  if (runners && runners->scheduler) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kSchedulerHandOverBound);
    runners->scheduler->StopHandingOver(ctx);
  }
  if (queue) queue->Close();
}

bool Services::FinishRuns(std::chrono::nanoseconds bound) {
  const bool ended = queue == nullptr || queue->WaitForRuns(bound);
  // What the channels can still send goes out now; the rest, and a send the
  // stop cuts short, waits in the outbox for the next start. The worker
  // stops before the channels, so that no row finds its channel gone.
  if (delivery && delivery->worker) {
    (void)delivery->worker->Drain(kDrainDeliveryBound);  // what is left is sent after the next start
    delivery->worker->Stop();
  }
  return ended;
}

void Services::StopChannels(const Context& ctx) {
  if (channels_stopped_) return;
  channels_stopped_ = true;
  if (channels) channels->StopAdapters(ctx);
}

void Services::CloseStores() {
  if (stores_closed_) return;
  stores_closed_ = true;
  // The queue first: destroying it waits for the runs still going, which
  // use the runners, the hooks and the stores. The scheduler submits no
  // more, requests still running reach the gate, which answers "server
  // shutting down" from now on, and runs still waiting for a decision give
  // their requests up, so the queue is not held until they expire.
  if (runners && runners->scheduler) runners->scheduler->Stop(Context::Background());
  if (queue) queue->Detach();
  if (runners && runners->escalation) runners->escalation->Stop();
  if (queue) queue->Stop();
  if (runners) runners->Stop();
  // Delivery before the channels it sends through and the pool it uses:
  // digest processor, worker, then presence with its last flush.
  if (delivery) delivery->Stop(Context::Background());
  if (channels) channels->Stop();
  if (bookkeeping) bookkeeping->Stop();
}

rpc::ServiceGroup RPCServiceGroup(const std::shared_ptr<Services>& services) {
  rpc::ServiceGroup g;
  if (services == nullptr) return g;
  if (const RpcFamilies* m = services->methods.get()) {
    g.ingest = m->ingest;
    g.session_list = m->session_list_rpc;
    g.session = m->session_rpc;
    g.config = m->config_rpc;
    g.llm = m->llm_rpc;
    g.persona = m->persona_rpc;
  }
  if (services->bookkeeping) g.run_store = services->bookkeeping->runs;
  if (services->methods) g.database = services->methods->database;
  if (const RunnerServices* r = services->runners.get()) {
    g.server_info = r->server_info;
    if (r->memory) g.memory = r->memory->rpc();
    if (r->plugins) g.plugin = r->plugins->rpc();
    if (r->scheduler) g.scheduler = r->scheduler->rpc;
    if (r->workspace_skills) {
      g.skills = r->workspace_skills->skills_rpc();
      g.workspace = r->workspace_skills->workspace_rpc();
    }
    if (r->escalation) g.escalation = r->escalation->rpc();
  }
  if (services->channels) g.channel = services->channels->rpc;
  if (services->delivery) g.delivery = services->delivery->rpc;
  g.keep_alive = services;
  return g;
}

channel::EnvelopeHandler AcceptChannelEnvelope(rpc::IngestHandler& ingest, channel::Registry& registry,
                                               log::Logger logger) {
  return ChannelAdmission(ingest, &registry, std::move(logger)).Sink();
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
  // The refusal carries its reason, which config.set answers.
  if (!resolved) return Fail(config::store::MakeValidationError(std::string(kWorkspaceKey), resolved.error().message()));
  return OkStatus();
}

Status ValidateCoderWorkspacePath(std::string_view value) {
  if (value.empty()) return OkStatus();
  Status usable = afs::CheckWorkspaceCanBeMade(value);
  if (!usable) return Fail(config::store::MakeValidationError(std::string(kCoderWorkspaceKey), usable.error().message()));
  return OkStatus();
}

std::string ConfiguredWorkspaceDir(const std::string& configured, const log::Logger& logger, bool create) {
  if (configured.empty()) return configured;
  // Expanded here once ("~" and relative paths), so the tools' root and the
  // prompt name the same directory.
  Result<std::string> resolved = afs::ResolveWorkspace(configured, create);
  if (resolved) return *resolved;
  logger.Warn("Configured workspace directory not usable", {{"dir", configured}, {"error", resolved.error()}});
  return create ? std::string() : configured;
}

std::string DefaultWorkspaceDir(const config::Manager* config, const log::Logger& logger) {
  if (config != nullptr) {
    if (std::string configured = config->GetString("paths.workspace"); !configured.empty()) {
      return ConfiguredWorkspaceDir(configured, logger);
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
std::unique_ptr<RunBookkeeping> BuildRunBookkeeping(const WiringInputs& in) {
  const log::Logger& logger = in.logger;
  auto b = std::make_unique<RunBookkeeping>();
  b->idempotency_store = db::idempotency::NewIdempotencyStore(in.pool, logger);
  b->run_store = db::runstore::NewRunStore(in.pool, SharedWorkerThreads(), logger);
  b->eviction = db::idempotency::NewEviction(in.pool, kRunTTL, logger);
  b->idempotency = std::make_unique<IdempotencyAdapter>(*b->idempotency_store);
  // Runs a stopped server left "accepted" or "running" would keep run.wait
  // and the UI waiting for ever: nothing of this process runs yet, so they
  // are ended now. A failure leaves them as they were and start-up goes on.
  {
    auto [sweep_ctx, cancel_sweep] = WithTimeout(in.service_ctx, kUnfinishedRunsTimeout);
    if (Result<int64_t> ended = b->run_store->EndUnfinished(sweep_ctx); !ended) {
      logger.Error("Failed to end runs left unfinished", {{"error", ended.error()}});
    }
  }

  // Conversations, and the runners' view of a session's history.
  b->session_store = std::make_unique<db::sessionstore::SessionTreeStore>(in.pool);
  b->runs = std::make_shared<RunStoreAdapter>(*b->run_store, *b->session_store);
  b->store_history = std::make_unique<gateway::runner::session::StoreHistoryAdapter>(*b->session_store);
  b->history = std::make_unique<OutageTolerantHistory>(*b->store_history);
  b->session_index = std::make_unique<gateway::runstore::SessionIndex>();
  // How long what was answered, delivered, failed or decided is kept.
  b->retention = ParseDurationEnv(kDeliveryRetentionEnv, kDefaultDeliveryRetention, in.notes);
  b->inbound = std::make_unique<channel::PgInboundLog>(in.pool, b->run_store->instance(),
                                                       channel::InboundLogOptions{.retention = b->retention},
                                                       logger.Component("channel"));
  return b;
}

// What the runners are extended with: web search, long-term memory, the
// workspace's context files and skills, the plugins and the scheduler's
// tools.
void BuildExtensions(RunnerServices& r, const WiringInputs& in) {
  config::Manager& config = in.config;
  const log::Logger& logger = in.logger;
  // Web search: one cost ledger for the process, and the engines, cache and
  // tools rebuilt with every generation.
  r.search_costs = ProcessSearchCosts().Attach(in.pool);
  r.search = std::make_unique<SearchSystem>(ProcessSearchCosts(), in.service_ctx);
  SearchSystem* search = r.search.get();
  r.extensions.refresh.push_back(
      [search](const BuildContext& b) { search->Refresh(*b.config, b.workspace_dir, b.logger); });
  r.extensions.toolkit.push_back([search](platform::Toolkit& toolkit, const BuildContext& b) {
    RegisterSearchTools(toolkit, search->Current(), b.logger);
  });

  // Long-term memory on the shared pool: the memory tools join every
  // toolkit, the runners recall and extract, and consolidation follows the
  // main provider, generation after generation.
  r.memory = std::make_unique<MemorySystem>(in.pool, in.service_ctx, logger, MemorySystem::Options{});
  ExtendRunners(*r.memory, r.extensions);
  // The workspace context files and the skills, scanned once and polled:
  // SOUL.md and their blocks reach every runner's prompt, "use_skill" every
  // toolkit. Their settings are read again before a rebuild for them.
  r.workspace_skills = InitWorkspaceAndSkills(in.service_ctx, in.pool, config, logger);
  WorkspaceSkills::Subscribe(config, r.workspace_skills);
  AddWorkspaceSkillsExtensions(*r.workspace_skills, r.extensions);
  // The plugins of the workspace: their tools reach the loop runner and the
  // coding agent, their block the coding agent's prompt.
  r.plugins = InitPluginManager(logger, config, DefaultWorkspaceDir(&config, logger), &in.pool, in.encryptor,
                                in.bus);
  if (r.plugins) AddPluginExtensions(*r.plugins, r.extensions);
  // In dynamic mode the plugins' skills join the skills manager, rescanned
  // as plugins start, stop and are revoked.
  if (in.plugin_skills && r.plugins) {
    r.workspace_skills->ConnectPlugins(r.plugins->manager(), in.bus);
  }
  // The scheduler: its tools join every generation of the platform toolkit;
  // it starts once the lane queue exists.
  r.outbox_replay = std::make_unique<OutboxReplay>();
  r.scheduler = BuildScheduler(SchedulerInputs{
      .pool = in.pool, .config = config, .bus = in.bus, .logger = logger, .outbox = r.outbox_replay.get()});
  if (SchedulerSystem* scheduler = r.scheduler.get()) {
    r.extensions.toolkit.push_back(
        [scheduler](platform::Toolkit& toolkit, const BuildContext&) { scheduler->RegisterTools(toolkit); });
  }
}

// The no-LLM runner, the registry every task is dispatched through, the
// sender of each run, the extensions, and the runners the configuration
// asks for (the coding agent when it is enabled and the provider has a key,
// else the configured task runner, else the no-LLM runner), which follow
// the configuration from now on.
std::unique_ptr<RunnerServices> BuildRunners(const WiringInputs& in, const RunBookkeeping& b) {
  config::Manager& config = in.config;
  const log::Logger& logger = in.logger;
  auto runners = std::make_unique<RunnerServices>();
  RunnerServices& r = *runners;
  // The model registry every model look-up of the process reads.
  r.models = std::make_shared<llm::DefaultRegistry>();
  llm::RegisterBuiltinModels(*r.models);
  llm::RegisterDefaultRegistry(r.models);

  r.noop_runner = std::make_unique<gateway::runner::NoopRunner>(logger.Component("noop-runner"));
  r.agents = std::make_unique<agent::Registry>(r.noop_runner.get(), logger);
  r.coder_sessions = std::make_unique<CoderSessionStore>(*b.session_store);
  r.escalation = std::make_unique<EscalationSetup>();
  // Who the sender of each run is, and what the persona gate lets them do.
  r.personas = NewPersonaServices(in.pool, &in.bus, logger);
  BuildExtensions(r, in);

  // What the server reports about itself, and the check of a new workspace
  // directory before it is saved.
  config.RegisterValidator(std::string(kWorkspaceKey),
                           [](std::string_view value) { return ValidateWorkspacePath(value); });
  config.RegisterValidator(std::string(kCoderWorkspaceKey),
                           [](std::string_view value) { return ValidateCoderWorkspacePath(value); });
  config.RegisterValidator(std::string(kRiskOverridesKey),
                           [](std::string_view value) { return ValidateRiskOverrides(value); });
  for (std::string_view key : {kCompactionReserveKey, kCompactionWindowKey}) {
    config.RegisterValidator(std::string(key), [&config, key](std::string_view value) {
      return ValidateCompactionSetting(config, key, value);
    });
  }
  r.server_info = std::make_shared<rpc::ServerInfoHandler>(DefaultWorkspaceDir(&config, logger),
                                                           std::string(ServerVersion()));
  r.rebuilder = std::make_shared<Rebuilder>(Rebuilder::Deps{.config = config,
                                                            .agents = *r.agents,
                                                            .noop = *r.noop_runner,
                                                            .bus = &in.bus,
                                                            .history = b.history.get(),
                                                            .coder_sessions = r.coder_sessions.get(),
                                                            .escalation = &r.escalation->adapter(),
                                                            .server_info = r.server_info.get(),
                                                            .extensions = &r.extensions,
                                                            .memory = r.memory.get(),
                                                            .plugins = r.plugins.get(),
                                                            .personas = r.personas->resolver.get(),
                                                            .workspace_skills = r.workspace_skills.get(),
                                                            .constructors = in.constructors,
                                                            .ctx = in.service_ctx,
                                                            .logger = logger,
                                                            .notes = in.notes});
  r.rebuilder->Start();
  Rebuilder::Subscribe(r.rebuilder);
  // A change of the files or skills, found by a scan or made through the
  // methods, rebuilds the runners so the next run sees it.
  const std::weak_ptr<Rebuilder> rebuilder = r.rebuilder;
  r.workspace_skills->OnChange([rebuilder](const std::string& reason) {
    if (std::shared_ptr<Rebuilder> live = rebuilder.lock()) live->RebuildOnConfigChange(reason, "");
  });

  // Every task goes to the runner of its agent.
  r.dispatch = std::make_unique<agent::DispatchRunner>(r.agents.get());
  return runners;
}

// The channels every inbound message and every answer passes: the web UI
// and the command line, both connected from the start, and the accounts'
// adapters with their methods.
Result<std::unique_ptr<ChannelServices>> BuildChannels(const WiringInputs& in, const RunBookkeeping& b) {
  const log::Logger& logger = in.logger;
  auto c = std::make_unique<ChannelServices>();
  c->registry = std::make_unique<channel::Registry>(logger);
  if (Status st = c->registry->Register(ConnectedAdapter<channel::web::Adapter>()); !st) {
    return Fail(Wrap(st.error(), "register web channel"));
  }
  if (Status st = c->registry->Register(ConnectedAdapter<channel::cli::Adapter>()); !st) {
    return Fail(Wrap(st.error(), "register cli channel"));
  }
  c->setup = NewChannelSetup(in, *c->registry, b.inbound.get());
  c->rpc = NewChannelHandler(*c->setup, *c->registry, &in.bus, logger);
  return c;
}

// Delivery: every answer to a channel message and every notification
// leaves through its outbox; finally undeliverable ones go to the
// scheduler's dead-letter queue when there is a scheduler. Then the
// approval requests, before the lane queue runs anything: the notice goes
// to the owner of the run's channel account, and the Telegram adapters
// settle the owner's button presses.
std::unique_ptr<DeliverySystem> BuildDelivery(const WiringInputs& in, const RunBookkeeping& b,
                                              RunnerServices& r, ChannelServices& c) {
  const std::chrono::nanoseconds retention = b.retention;
  std::unique_ptr<DeliverySystem> delivery = SetupDeliverySystem(DeliveryInputs{.pool = in.pool,
                                                                                 .registry = *c.registry,
                                                                                 .bus = in.bus,
                                                                                 .accounts = &c.setup->accounts(),
                                                                                 .logger = in.logger,
                                                                                 .ctx = in.service_ctx,
                                                                                 .hook_ctx = in.hook_ctx,
                                                                                 .notes = in.notes,
                                                                                 .owner = b.run_store->instance(),
                                                                                 .inbound = b.inbound.get(),
                                                                                 .worker = {.retention = retention}});
  if (r.scheduler) delivery->InstallDLQ(*r.scheduler->dlq);

  ChannelSetup* channel_setup = c.setup.get();
  r.escalation->Start(EscalationInputs{
      .pool = &in.pool,
      .channels = c.registry.get(),
      .runs = b.run_store.get(),
      .bus = &in.bus,
      .owner = [channel_setup](const Context& ctx, std::string_view channel) {
        return channel_setup->OwnerOf(ctx, channel);
      },
      .ctx = in.service_ctx,
      .logger = in.logger,
      .retention = retention});
  c.setup->SetEscalationResolver(r.escalation->resolver());
  return delivery;
}

// The hooks around every run, the queue that runs them (with the queue's
// own limits per conversation and of chats answered at once), the gate the
// ingest handler enqueues through, and the scheduler on it.
std::unique_ptr<RunQueue> BuildRunQueue(const WiringInputs& in, const RunBookkeeping& b, RunnerServices& r,
                                        const ChannelServices& c, DeliverySystem& delivery) {
  auto q = std::make_unique<RunQueue>();
  q->hooks = std::make_unique<gateway::runhooks::RunHooks>(*b.runs, *b.session_index, b.idempotency.get(), in.bus,
                                                          in.hook_ctx);
  gateway::runhooks::RunHooks* hooks = q->hooks.get();
  RunQueue* runs = q.get();
  q->scheduled_runs = std::make_unique<ScheduledRunNotifier>(
      &delivery, r.scheduler ? std::weak_ptr<scheduler::Manager>(r.scheduler->manager) : std::weak_ptr<scheduler::Manager>(),
      in.notes, in.hook_ctx, [runs] { return runs->Closed(); });
  ScheduledRunNotifier* scheduled_runs = q->scheduled_runs.get();
  q->lane_queue = gateway::queue::NewSequentialQueue(
      WrapRunner(*r.personas, *r.dispatch, c.setup.get()),
      gateway::queue::Config{
          .on_task_start =
              [hooks, runs](const gateway::domain::Task& task) {
                runs->RunStarted(task.run_id);
                hooks->OnTaskStart(task);
              },
          .on_task_done =
              [hooks, scheduled_runs, runs, delivery = &delivery](const gateway::domain::Task& task,
                                                                  const std::optional<Error>& err) {
                ScopeExit done{[&] { runs->RunDone(task.run_id); }};
                const std::optional<Error> recorded = hooks->OnTaskDone(task, err);
                scheduled_runs->OnTaskDone(task, recorded);
                delivery->OnTaskDone(task, recorded);
              },
          .logger = in.logger.Component("lane-queue")});

  q->lane_gate = std::make_unique<LaneQueueGate>(q->lane_queue.get());
  if (r.scheduler) {
    r.scheduler->Start(q->lane_gate.get(), in.service_ctx);
    in.notes.Info("Scheduler system initialized");
  }
  return q;
}

// Ingestion, where every message of the API and the channels is accepted,
// and the RPC method families over the services.
std::unique_ptr<RpcFamilies> BuildRpcFamilies(const WiringInputs& in, const RunBookkeeping& b, const RunQueue& q) {
  config::Manager& config = in.config;
  const log::Logger& logger = in.logger;
  auto m = std::make_unique<RpcFamilies>();
  m->session_discovery = std::make_unique<SessionDiscoveryAdapter>(*b.session_store);
  m->session_lister = std::make_unique<gateway::sessionlist::StoreLister>(*m->session_discovery, logger);
  m->session_resolver = std::make_unique<gateway::session::Policy>("default");
  m->database = [&pool = in.pool](const Context& ctx) {
    auto [ping_ctx, cancel] = WithTimeout(ctx, kDatabaseProbeTimeout);
    return pool.Ping(ping_ctx).has_value();
  };
  m->ingest = std::make_shared<rpc::IngestHandler>(rpc::IngestHandler::Deps{
      .accept = {.log = logger,
                 .resolve = m->session_resolver.get(),
                 .store = b.idempotency.get(),
                 .queue = q.lane_gate.get(),
                 .run_store = b.runs.get(),
                 .session_index = b.session_index.get(),
                 .events = &in.bus,
                 .sessions = m->session_lister.get(),
                 .database = m->database},
      .validate = gateway::ingestion::Config{}});

  m->session_list_rpc = std::make_shared<rpc::SessionListHandler>(rpc::SessionListHandler::Deps{
      .lister = m->session_lister.get(), .session_index = b.session_index.get()});
  m->active_messages = std::make_unique<ActiveMessageAdapter>(*b.session_store);
  m->session_rpc = std::make_shared<rpc::SessionHandler>(rpc::SessionHandler::Deps{
      .store = b.session_store.get(),
      .session_index = b.session_index.get(),
      .active_writer = m->active_messages.get()});
  m->config_rpc = std::make_shared<rpc::ConfigHandler>(config);
  if (in.llm_and_persona_methods) {
    m->llm_rpc = std::make_shared<rpc::LLMHandler>(ToRPCTester(NewProviderTester(&config, logger)));
    // Its events on the bus are what empty the resolver's cache, so a change
    // holds from the sender's next message on.
    m->persona_rpc_store = std::make_unique<persona::pgstore::PgStore>(in.pool);
    m->persona_rpc = std::make_shared<rpc::PersonaRPCHandler>(*m->persona_rpc_store, &in.bus, logger);
  }
  return m;
}

// Starts the channels, their accounts' adapters and the approval expirer.
void StartChannels(Services& s, const WiringInputs& in) {
  ChannelServices& c = *s.channels;
  rpc::IngestHandler* ingest = s.methods->ingest.get();
  c.registry->StartAll(in.service_ctx, AcceptChannelEnvelope(*ingest, *c.registry, in.logger));
  c.setup->Start(ingest, s.delivery.get());
  // After the channels: the accounts' adapters are registered by now, so
  // the answers a stop left in the outbox find them.
  if (s.delivery) s.delivery->StartSending(in.service_ctx);
  s.runners->escalation->StartExpirer();  // after the channels: it edits the notices of requests a stopped server left
  std::string names;
  for (const std::string& name : c.registry->Names()) names += (names.empty() ? "" : ",") + name;
  in.notes.Info("Channel registry started", {{"channels", names}});
}

}  // namespace

Result<std::shared_ptr<Services>> Wire(const WiringInputs& in) {
  // Each group is owned by `s` once its builder returns, so an early return
  // stops what was built before (see ~Services).
  auto s = std::make_shared<Services>();

  // Log level follows the configuration from now on.
  in.config.OnChange("log.level", [logger = in.logger](const std::string& key, const std::string& value) {
    ApplyLogLevel(key, value, logger);
  });

  s->bookkeeping = BuildRunBookkeeping(in);
  s->runners = BuildRunners(in, *s->bookkeeping);
  Result<std::unique_ptr<ChannelServices>> channels = BuildChannels(in, *s->bookkeeping);
  if (!channels) return Fail(channels.error());
  s->channels = std::move(*channels);
  s->delivery = BuildDelivery(in, *s->bookkeeping, *s->runners, *s->channels);
  s->queue = BuildRunQueue(in, *s->bookkeeping, *s->runners, *s->channels, *s->delivery);
  s->methods = BuildRpcFamilies(in, *s->bookkeeping, *s->queue);
  StartChannels(*s, in);
  return s;
}

}  // namespace ostrel::app
