/*
 * Builds the services for one database pool and takes them down again. Boot fills a set step by
 * step: contexts, scheduler migration, configuration, then the wiring that borrows from them. Stop
 * undoes this and copes with a set only partly filled, so the destructor can clean up after a
 * failed boot as well as after normal use. Whichever of Teardown and the destructor comes first
 * does the work; the later call returns at once.
 */
#include "server/app/hub.h"

#include <utility>

#include "server/app/scheduler_setup.h"
#include "server/config/pg_manager.h"

namespace ostrel::app {

ServerServiceSet::~ServerServiceSet() { Stop(Context::Background()); }

nlohmann::ordered_json ServerServiceSet::ConfigHealth() const {
  if (config_ == nullptr) return nullptr;
  const config::HealthSummary h = config_->Health();
  nlohmann::ordered_json j;
  j["status"] = h.status;
  j["total_keys"] = h.total_keys;
  j["configured"] = h.configured;
  j["missing"] = h.missing;
  j["invalid"] = h.invalid;
  return j;
}

rpc::ServiceGroup ServerServiceSet::RPCHandler() const {
  // shared_from_this below needs the set to be held by a shared_ptr, as Boot's make_shared
  // provides; otherwise it throws std::bad_weak_ptr.
  rpc::ServiceGroup group = RPCServiceGroup(services_);
  // The whole set, not only its services: the configuration handler borrows
  // the manager the set owns.
  group.keep_alive = shared_from_this();
  return group;
}

void ServerServiceSet::Stop(const Context& ctx) {
  if (stopped_) return;
  stopped_ = true;
  // Null when Boot failed before Wire succeeded; each later step likewise checks its own member.
  if (services_) {
    services_->CloseLaneQueue();
    // The cancelled runs' replies reach the outbox before the channels go.
    if (!services_->FinishRuns(kFinishRunsBound)) {
      log::Default().Warn("Runs still going at shutdown; their replies are not queued");
    }
    services_->StopChannels(ctx);
  }
  // Cancelled only after the channels have stopped, since the services were wired with these two
  // contexts.
  if (cancel_store_) cancel_store_();
  if (cancel_event_) cancel_event_();
  if (services_) services_->CloseStores();
  // Last, because the services' handlers borrow this manager.
  if (config_) config_->Close();
}

Result<std::shared_ptr<dblife::ServiceSet>> ServerServiceHub::Boot(const Context& ctx,
                                                                   std::shared_ptr<db::Pool> pool) {
  (void)ctx;  // the services must not end with the connect request
  const log::Logger logger = in_.logger;
  // Owned by the set from the start: a boot that fails half-way destroys it,
  // which stops whatever had started before the life cycle closes the pool.
  auto set = std::make_shared<ServerServiceSet>();
  set->pool_ = std::move(pool);
  std::tie(set->store_ctx_, set->cancel_store_) = WithCancel(Context::Background());
  std::tie(set->event_ctx_, set->cancel_event_) = WithCancel(Context::Background());

  // On failure the only reference to the set goes, and its destructor runs Stop: with services_
  // and config_ still null, that just cancels the two contexts.
  if (Status st = MigrateScheduler(set->store_ctx_, *set->pool_); !st) return Fail(st.error());
  set->config_ = config::NewManager(*set->pool_, in_.encryptor, logger);
  if (Status st = set->config_->Load(set->store_ctx_); !st) {
    if (in_.production) return Fail(st.error());
    // The manager stays in the set despite the failed load, so the wiring below still gets one and
    // ConfigHealth still reports on it.
    logger.Warn("Config manager failed to load (continuing in development mode)", {{"error", st.error()}});
  }

  // The pool and the manager are passed as references into the set, which must therefore outlive
  // the services' use of them.
  Result<std::shared_ptr<Services>> services = Wire(WiringInputs{.pool = *set->pool_,
                                                                 .config = *set->config_,
                                                                 .encryptor = in_.encryptor,
                                                                 .bus = *in_.bus,
                                                                 .logger = logger,
                                                                 .notes = log::Discard(),
                                                                 .service_ctx = set->store_ctx_,
                                                                 .hook_ctx = set->event_ctx_,
                                                                 .plugin_skills = true,
                                                                 .reconcile_slack_on_config = true,
                                                                 .llm_and_persona_methods = true,
                                                                 .webhook_routes = in_.webhook_routes});
  if (!services) return Fail(services.error());
  set->services_ = std::move(*services);
  return std::shared_ptr<dblife::ServiceSet>(std::move(set));
}

Status ServerServiceHub::Teardown(const Context& ctx, dblife::ServiceSet& set) {
  if (auto* s = dynamic_cast<ServerServiceSet*>(&set)) s->Stop(ctx);
  return OkStatus();
}

std::unique_ptr<dblife::ServiceHub> NewServiceHub(const HubInputs& in) {
  return std::make_unique<ServerServiceHub>(in);
}

}  // namespace ostrel::app
