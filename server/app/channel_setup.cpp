#include "server/app/channel_setup.h"

#include <cstdlib>
#include <utility>

#include <httplib.h>

#include "server/app/front.h"
#include "server/app/wiring.h"
#include "server/channel/telegram/settings.h"
#include "server/config/manager.h"
#include "server/rpc/ingest.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
namespace telegram = channel::telegram;

constexpr std::string_view kTelegramPrefix = "telegram:";
constexpr auto kStoreTimeout = 10s;
constexpr auto kReplyTimeout = 60s;

// The adapters' options: the Bot API endpoint from the environment when set.
telegram::AdapterOptions AdapterOptionsFromEnv() {
  telegram::AdapterOptions options;
  if (const char* url = std::getenv(std::string(telegram::api::kBaseURLEnv).c_str()); url != nullptr && *url != '\0') {
    options.api.base_url = url;
  }
  return options;
}

}  // namespace

// ---- WebhookRoutes ----

void WebhookRoutes::Put(const std::string& account_id, std::shared_ptr<telegram::Adapter> adapter) {
  std::unique_lock lock{mu_};
  routes_[account_id] = std::move(adapter);
}

void WebhookRoutes::Remove(const std::string& account_id, const telegram::Adapter* adapter) {
  std::unique_lock lock{mu_};
  auto it = routes_.find(account_id);
  if (it != routes_.end() && it->second.get() == adapter) routes_.erase(it);
}

std::shared_ptr<telegram::Adapter> WebhookRoutes::Find(std::string_view account_id) const {
  std::shared_lock lock{mu_};
  auto it = routes_.find(account_id);
  return it == routes_.end() ? nullptr : it->second;
}

size_t WebhookRoutes::size() const {
  std::shared_lock lock{mu_};
  return routes_.size();
}

void MountTelegramWebhook(Front& front, WebhookRoutes& routes) {
  front.Post(R"(/webhook/telegram/(.*))", [&routes](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches.size() > 1 ? req.matches[1].str() : std::string();
    std::shared_ptr<telegram::Adapter> adapter = id.empty() ? nullptr : routes.Find(id);
    if (adapter == nullptr) {
      res.status = 404;
      return;
    }
    std::optional<std::string_view> secret;
    std::string header;
    if (req.has_header(std::string(telegram::kSecretHeader))) {
      header = req.get_header_value(std::string(telegram::kSecretHeader));
      secret = header;
    }
    res.status = adapter->ServeWebhook(secret, req.body);
  });
}

void CaptureDefaultRecipient(const Context& ctx, channel::AccountStore& accounts, const channel::Envelope& envelope,
                             const log::Logger& logger) {
  if (envelope.chat_type != channel::kChatDirect || envelope.sender_id.empty() || envelope.account_id.empty()) return;
  // The default recipient is also the sender a Telegram account treats as
  // its owner, so it is captured only from a sender the account already
  // vetted: never from anyone at all when its direct messages are open.
  Result<std::optional<channel::Account>> account = accounts.Get(ctx, envelope.account_id);
  if (!account) {
    logger.Warn("failed to capture default recipient", {{"account", envelope.account_id}, {"error", account.error()}});
    return;
  }
  if (!account->has_value() || !(*account)->default_recipient.empty()) return;
  if ((*account)->channel_type == "telegram" &&
      channel::telegram::ParseAccountConfig((*account)->settings).dm_policy == channel::telegram::kPolicyOpen) {
    logger.Debug("default recipient not captured: direct messages are open to anyone",
                 {{"account", envelope.account_id}});
    return;
  }
  Result<bool> stored = accounts.SetDefaultRecipient(ctx, envelope.account_id, envelope.sender_id);
  if (!stored) {
    logger.Warn("failed to capture default recipient", {{"account", envelope.account_id}, {"error", stored.error()}});
  } else if (*stored) {
    logger.Info("Default recipient captured from first DM",
                {{"account", envelope.account_id}, {"recipient", envelope.sender_id}});
  }
}

// ---- ChannelSetup ----

ChannelSetup::ChannelSetup(ChannelSetupInputs in)
    : in_(std::move(in)),
      log_(in_.logger),
      accounts_(channel::NewPostgresAccountStore(*in_.pool, in_.encryptor, in_.logger, in_.store)),
      link_(std::make_shared<Link>()) {}

ChannelSetup::~ChannelSetup() { Stop(Context::Background()); }

void ChannelSetup::Start(rpc::IngestHandler* ingest) {
  {
    std::lock_guard lock{map_mu_};
    ingest_ = ingest;
    started_ = true;
  }
  {
    std::unique_lock lock{link_->mu};
    link_->target = this;
  }
  accounts_->OnChange([link = link_](const std::string& id) {
    std::shared_lock lock{link->mu};
    if (link->target != nullptr) link->target->Reconcile(id, ReconcileTrigger::kNotification);
  });
  in_.config->OnChange("channel.telegram.", [link = link_, hub = in_.hub, log = log_](const std::string& key,
                                                                                      const std::string& value) {
    std::shared_lock lock{link->mu};
    if (link->target == nullptr) return;
    if (!hub) log.Info("Telegram config changed, reconciling accounts", {{"key", key}, {"value", value}});
    link->target->ReconcileAll(ReconcileTrigger::kConfig);
  });

  // The accounts there are now.
  auto [ctx, cancel] = WithTimeout(in_.ctx, kStoreTimeout);
  Result<std::vector<channel::Account>> listed = accounts_->ListByType(ctx, "telegram");
  cancel();
  if (!listed) {
    if (!in_.hub) log_.Warn("Failed to list telegram accounts (continuing without)", {{"error", listed.error()}});
    return;
  }
  std::lock_guard lock{map_mu_};
  for (const channel::Account& account : *listed) {
    if (!account.enabled || adapters_.contains(account.id)) continue;
    if (!account.credential_error.empty()) {
      if (!in_.hub) log_.Warn("Skipping account with undecryptable credentials", {{"account", account.id}});
      continue;
    }
    AddLocked(account, InputsOf(account), "Telegram adapter registered");
  }
}

channel::EnvelopeHandler ChannelSetup::Sink() const {
  channel::EnvelopeHandler accept =
      ingest_ != nullptr ? AcceptChannelEnvelope(ingest_, log_) : channel::EnvelopeHandler();
  return [accounts = accounts_.get(), log = log_, accept = std::move(accept)](const Context& ctx,
                                                                             const channel::Envelope& envelope) {
    CaptureDefaultRecipient(ctx, *accounts, envelope, log);
    return accept ? accept(ctx, envelope) : OkStatus();
  };
}

std::string ChannelSetup::OwnerOf(const Context& ctx, std::string_view account_id) {
  Result<std::optional<channel::Account>> account = accounts_->Get(ctx, account_id);
  if (!account || !account->has_value()) return {};
  return (*account)->default_recipient;
}

void ChannelSetup::OnRunDone(const gateway::domain::Task& task, const std::optional<Error>& err) {
  const std::string& account_id = task.message.channel;
  if (err || !account_id.starts_with(kTelegramPrefix)) return;
  const auto text = task.result.find("outputText");
  if (text == task.result.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) return;
  std::string chat = task.message.Meta("origin_chat_id");
  if (chat.empty()) chat = task.message.Meta("chat_id");
  std::shared_ptr<channel::Channel> adapter = in_.registry->Get(account_id);
  if (adapter == nullptr || chat.empty()) return;
  auto [ctx, cancel] = WithTimeout(in_.ctx, kReplyTimeout);
  Result<std::optional<channel::DeliveryReceipt>> sent =
      adapter->Send(ctx, chat, channel::OutboundMessage{.body = text->get<std::string>()});
  cancel();
  if (!sent) log_.Warn("Channel reply failed", {{"account", account_id}, {"run_id", task.run_id}, {"error", sent.error()}});
}

ChannelSetup::Inputs ChannelSetup::InputsOf(const channel::Account& account) const {
  return Inputs{.token = account.bot_token,
                .settings = account.settings,
                .channel = telegram::ChannelSettingsFromConfig(*in_.config)};
}

void ChannelSetup::AddLocked(const channel::Account& account, Inputs inputs, const char* added_log) {
  telegram::AdapterOptions options = in_.adapter;
  auto adapter = std::make_shared<telegram::Adapter>(account, inputs.channel, in_.bus, accounts_.get(), in_.logger,
                                                     options);
  adapter->SetEscalationResolver(resolver_);
  if (Status st = in_.registry->Register(adapter); !st) {
    if (!in_.hub) log_.Error("Failed to register telegram adapter", {{"account", account.id}, {"error", st.error()}});
    return;
  }
  adapters_[account.id] = Entry{.adapter = adapter, .inputs = std::move(inputs)};
  if (in_.routes != nullptr) in_.routes->Put(account.id, adapter);
  if (!in_.hub) log_.Info(added_log, {{"account", account.id}, {"display_name", account.display_name}});
  StartTask(std::move(adapter));
}

void ChannelSetup::RemoveLocked(std::string id, const char* removed_log) {
  auto it = adapters_.find(id);
  if (it == adapters_.end()) return;
  std::shared_ptr<telegram::Adapter> adapter = std::move(it->second.adapter);
  adapters_.erase(it);
  (void)adapter->Stop(WithoutCancel(in_.ctx));  // always succeeds
  if (in_.registry->Get(id).get() == adapter.get()) in_.registry->Unregister(id);
  if (in_.routes != nullptr) in_.routes->Remove(id, adapter.get());
  if (!in_.hub) log_.Info(removed_log, {{"account", id}});
}

void ChannelSetup::StartTask(std::shared_ptr<telegram::Adapter> adapter) {
  std::lock_guard lock{tasks_mu_};
  tasks_.emplace_back([this, adapter = std::move(adapter)] {
    const std::string id = adapter->Name();
    Status started = adapter->Start(in_.ctx, Sink());
    if (started || in_.ctx.Done()) return;
    if (!in_.hub) log_.Error("Telegram adapter stopped with error", {{"account", id}, {"error", started.error()}});
    // Only this adapter's traces go: a newer one of the account stays.
    std::lock_guard map_lock{map_mu_};
    auto it = adapters_.find(id);
    if (it == adapters_.end() || it->second.adapter != adapter) return;
    it->second.failed = true;
    if (in_.registry->Get(id).get() == adapter.get()) in_.registry->Unregister(id);
    if (in_.routes != nullptr) in_.routes->Remove(id, adapter.get());
  });
}

void ChannelSetup::Reconcile(std::string_view account_id, ReconcileTrigger trigger) {
  if (!account_id.starts_with(kTelegramPrefix)) {
    if (!account_id.starts_with("slack:")) {
      log_.Warn("Unknown channel type in account ID, ignoring", {{"account_id", std::string(account_id)}});
    }
    return;
  }
  const std::string id(account_id);
  std::lock_guard lock{map_mu_};
  if (stopped_ || !started_) return;
  auto [ctx, cancel] = WithTimeout(in_.ctx, kStoreTimeout);
  Result<std::optional<channel::Account>> read = accounts_->Get(ctx, id);
  cancel();
  if (!read || !read->has_value()) return RemoveLocked(id, "Telegram adapter removed");
  const channel::Account& account = **read;
  if (!account.enabled) return RemoveLocked(id, "Telegram adapter disabled");
  Inputs inputs = InputsOf(account);
  if (auto it = adapters_.find(id); it != adapters_.end()) {
    const bool same = it->second.inputs == inputs;
    if (same && !it->second.failed) return;
    // A failed adapter's own "error" write notifies too: only other triggers
    // (or new inputs) try it again.
    if (same && trigger == ReconcileTrigger::kNotification) return;
    RemoveLocked(id, "Telegram adapter replaced");
  }
  AddLocked(account, std::move(inputs), "Telegram adapter started via reconcile");
}

void ChannelSetup::ReconcileAll(ReconcileTrigger trigger) {
  auto [ctx, cancel] = WithTimeout(in_.ctx, kStoreTimeout);
  Result<std::vector<channel::Account>> listed = accounts_->ListByType(ctx, "telegram");
  cancel();
  if (!listed) {
    if (!in_.hub) log_.Error("Failed to list telegram accounts for config reconcile", {{"error", listed.error()}});
    return;
  }
  for (const channel::Account& account : *listed) Reconcile(account.id, trigger);
}

void ChannelSetup::Stop(const Context& ctx) {
  (void)ctx;
  {
    // Waits for a callback in progress; none starts afterwards.
    std::unique_lock lock{link_->mu};
    link_->target = nullptr;
  }
  {
    std::lock_guard lock{map_mu_};
    if (stopped_) return;
    stopped_ = true;
    while (!adapters_.empty()) RemoveLocked(adapters_.begin()->first, "Telegram adapter stopped");
  }
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock{tasks_mu_};
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
  accounts_->Close();
}

std::unique_ptr<ChannelSetup> NewChannelSetup(const WiringInputs& in, channel::Registry& registry) {
  return std::make_unique<ChannelSetup>(ChannelSetupInputs{.pool = in.pool,
                                                           .config = in.config,
                                                           .encryptor = in.encryptor,
                                                           .bus = in.bus,
                                                           .registry = &registry,
                                                           .routes = in.telegram_routes,
                                                           .logger = in.logger,
                                                           .ctx = in.service_ctx,
                                                           .hub = in.hub,
                                                           .adapter = AdapterOptionsFromEnv()});
}

// ---- Personas ----

std::unique_ptr<PersonaServices> NewPersonaServices(db::Pool& pool, events::Bus* bus, const log::Logger& logger) {
  auto p = std::make_unique<PersonaServices>();
  p->store = std::make_unique<persona::pgstore::PgStore>(pool);
  p->resolver = std::make_unique<persona::Resolver>(
      *p->store, bus, persona::Resolver::Options{.logger = logger.Component("persona-resolver")});
  return p;
}

gateway::queue::TaskRunner& WrapRunner(PersonaServices& personas, gateway::queue::TaskRunner& inner,
                                       ChannelSetup* channels) {
  gateway::sender::PersonaRunner::Options options;
  if (channels != nullptr) {
    options.owner_of_account = [channels](const Context& ctx, std::string_view account_id) {
      return account_id.starts_with(kTelegramPrefix) ? channels->OwnerOf(ctx, account_id) : std::string();
    };
  }
  personas.runner =
      std::make_unique<gateway::sender::PersonaRunner>(*personas.resolver, personas.store.get(), inner, options);
  return *personas.runner;
}

}  // namespace ostrel::app
