/*
 * Runs one adapter per enabled Telegram or Slack account and routes webhook requests to it. Start
 * subscribes to store and configuration changes before it lists the stored accounts, and
 * ReconcileRead then brings a single account in line: it reads the account, retires an adapter
 * that no longer fits, and has AddLocked register a new one and start its thread. That thread,
 * made by StartTask, also handles a failed start and its retries. The webhook handlers find
 * adapters through the shared routes, and the sink passes their messages on to ingestion. Locks
 * are taken in the order account's mutex, map_mu_, tasks_mu_; Stop cuts off the callbacks first
 * and closes the store last.
 */
#include "server/app/channel_setup.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <httplib.h>

#include "lib/env/env.h"
#include "lib/runtime/gotext.h"
#include "lib/runtime/scope_exit.h"
#include "server/app/channel_admission.h"
#include "server/front/front.h"
#include "server/app/wiring.h"
#include "server/channel/slack/api/client.h"
#include "server/channel/telegram/api/client.h"
#include "server/channel/telegram/settings.h"
#include "server/config/manager.h"
#include "server/rpc/channel_methods.h"
#include "server/rpc/ingest.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
namespace slack = channel::slack;
namespace telegram = channel::telegram;

// Title, InputsOf and AddLocked test just for the Slack prefix and treat any other id as
// Telegram's; ReconcileRead turns away ids with neither prefix before they get that far.
constexpr std::string_view kTelegramPrefix = "telegram:";
constexpr std::string_view kSlackPrefix = "slack:";
// Bounds each store call the setup makes for itself: the listings, a reconcile's read and the
// retry note. CaptureDefaultRecipient and OwnerOf run under their caller's context instead.
constexpr auto kStoreTimeout = 10s;

// "Telegram" or "Slack", for the log lines of an account's type.
const char* Title(std::string_view account_id) {
  return account_id.starts_with(kSlackPrefix) ? "Slack" : "Telegram";
}

// Msg("slack:T1", "disabled") gives "Slack adapter disabled".
std::string Msg(std::string_view account_id, std::string_view rest) {
  return std::string(Title(account_id)) + " adapter " + std::string(rest);
}

// Whether an account of this type takes direct messages from anyone.
bool OpenToAnyone(const channel::Account& account) {
  if (account.channel_type == "telegram") {
    return telegram::ParseAccountConfig(account.settings).dm_policy == telegram::kPolicyOpen;
  }
  if (account.channel_type == "slack") return slack::ParseAccountConfig(account.settings).dm_policy == slack::kPolicyOpen;
  return false;
}

// Whether a failed Start may succeed later without a change: not when the
// platform refused the credentials or the request (Telegram's 4xx answers
// other than 429, Slack's error codes other than its transient ones), nor
// when the adapter's own settings are wrong; yes when the platform was
// unreachable, failing or asked for a pause.
bool StartWorthRetrying(const Error& err) {
  // Waiting does not supply a missing setting; a changed account reaches the adapter through a
  // reconcile of its own.
  if (Is(err, channel::kErrNotConfigured)) return false;
  if (const auto* refused = err.As<telegram::api::APIError>()) {
    // So 401 ends the attempts, while 429 and 502 are tried again, as is an error that carries
    // code 0.
    return refused->code == 429 || refused->code >= 500 || refused->code == 0;
  }
  if (const auto* refused = err.As<slack::api::APIError>()) {
    static constexpr std::string_view kTransient[] = {"ratelimited", "internal_error", "fatal_error",
                                                      "service_unavailable", "request_timeout"};
    // Slack names its errors by string, so a code missing from this list, such as "invalid_auth",
    // counts as final.
    return std::ranges::find(kTransient, refused->code) != std::end(kTransient);
  }
  // An error that is neither platform's API error, such as a failed connection, is taken as
  // passing.
  return true;
}

// Hands a Telegram webhook request to `adapter` (404 without one).
void ServeTelegram(const std::shared_ptr<telegram::Adapter>& adapter, const httplib::Request& req,
                   httplib::Response& res) {
  if (adapter == nullptr) {
    res.status = 404;
    return;
  }
  // `secret` is a view into `header`, so `header` must live until ServeWebhook returns. A request
  // without the header gives nullopt, which the adapter can tell from an empty value.
  std::optional<std::string_view> secret;
  std::string header;
  if (req.has_header(std::string(telegram::kSecretHeader))) {
    header = req.get_header_value(std::string(telegram::kSecretHeader));
    secret = header;
  }
  res.status = adapter->ServeWebhook(secret, req.body);
}

}  // namespace

// The handlers keep a reference to `routes`, which must therefore outlive the front, and a copy of
// the logger. Each handler holds the adapter by shared_ptr while it serves, so a Retire at the
// same moment can take the adapter out of the routes without destroying it under the request.
void MountWebhooks(front::Front& front, WebhookRoutes& routes, const log::Logger& logger) {
  front.Post(R"(/webhook/telegram/(.*))", [&routes](const httplib::Request& req, httplib::Response& res) {
    // matches[0] is the whole path and matches[1] the part after the prefix. The pattern also
    // accepts nothing there, so "/webhook/telegram/" arrives here with an empty id and is answered
    // 404.
    const std::string id = req.matches.size() > 1 ? req.matches[1].str() : std::string();
    ServeTelegram(id.empty() ? nullptr : routes.telegram.Find(id), req, res);
  });
  front.Post(R"(/webhook/slack/(.*))", [&routes, log = logger](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches.size() > 1 ? req.matches[1].str() : std::string();
    if (id.empty()) {
      log.Debug("Slack webhook: empty account path");
      res.status = 404;
      return;
    }
    std::shared_ptr<slack::Adapter> adapter = routes.slack.Find(id);
    if (adapter == nullptr) {
      log.Warn("Slack webhook: adapter not found in map", {{"account", id}, {"registered", routes.slack.size()}});
      res.status = 404;
      return;
    }
    // The adapter is known but cannot check a signature, so the caller gets the same 404 as for an
    // unknown account and the log tells the two apart.
    if (!adapter->HasWebhook()) {
      log.Warn("Slack webhook: handler nil (signing_secret empty?)", {{"account", id}});
      res.status = 404;
      return;
    }
    auto header = [&](std::string_view name) -> std::optional<std::string> {
      if (!req.has_header(std::string(name))) return std::nullopt;
      return req.get_header_value(std::string(name));
    };
    // These optionals own the header text; the views passed to ServeWebhook below point into them,
    // so they must stay in scope across the call.
    const std::optional<std::string> timestamp = header(slack::kTimestampHeader);
    const std::optional<std::string> signature = header(slack::kSignatureHeader);
    const slack::WebhookReply reply =
        adapter->ServeWebhook(timestamp ? std::optional<std::string_view>(*timestamp) : std::nullopt,
                              signature ? std::optional<std::string_view>(*signature) : std::nullopt, req.body);
    res.status = reply.status;
    // Without a content type the reply is its status alone.
    if (!reply.content_type.empty()) res.set_content(reply.body, reply.content_type);
  });
  // Last, after the routes above: a Telegram account configured with another
  // path prefix below /webhook/ is served where it registered its webhook.
  front.Post(R"((/webhook/.+/)([^/]+))", [&routes](const httplib::Request& req, httplib::Response& res) {
    // The first group is greedy up to the last slash: "/webhook/bots/telegram:7" splits into the
    // prefix "/webhook/bots/" and the id "telegram:7".
    std::shared_ptr<telegram::Adapter> adapter = routes.telegram.Find(req.matches[2].str());
    // The prefix must match exactly, trailing slash included. Dropping the pointer turns a request
    // under a foreign prefix into the 404 of an unknown account.
    if (adapter != nullptr && adapter->settings().webhook_path_prefix != req.matches[1].str()) adapter.reset();
    ServeTelegram(adapter, req, res);
  });
}

// Runs for each inbound message before it is ingested, so the checks on the envelope come before
// the store read. Failures are logged and not returned: the message goes on to ingestion either
// way.
void CaptureDefaultRecipient(const Context& ctx, channel::AccountStore& accounts, const channel::Envelope& envelope,
                             const log::Logger& logger) {
  if (envelope.chat_type != channel::kChatDirect || envelope.sender_id.empty() || envelope.account_id.empty()) return;
  // The default recipient is also the sender a Telegram account treats as
  // its owner, and the chat every account's approval notices go to, so it
  // is captured only from a sender the account already vetted: never from
  // anyone at all when its direct messages are open.
  Result<std::optional<channel::Account>> account = accounts.Get(ctx, envelope.account_id);
  if (!account) {
    logger.Warn("failed to capture default recipient", {{"account", envelope.account_id}, {"error", account.error()}});
    return;
  }
  // Once a recipient is set, by the user or by an earlier message, later senders leave it alone.
  if (!account->has_value() || !(*account)->default_recipient.empty()) return;
  if (OpenToAnyone(**account)) {
    logger.Debug("default recipient not captured: direct messages are open to anyone",
                 {{"account", envelope.account_id}});
    return;
  }
  // Two first messages can both get past the check above; the result says whether this call stored
  // its sender, and just then is the capture logged.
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
      link_(std::make_shared<Link>()),
      retry_base_(in_.start_retry_base > std::chrono::nanoseconds::zero() ? in_.start_retry_base : 5s),
      retry_max_(std::max(retry_base_, in_.start_retry_max)) {}

// Harmless after an explicit Stop, which leaves `stopped_` set and makes this call return early.
ChannelSetup::~ChannelSetup() { Stop(Context::Background()); }

// The order matters. The pointers are set before any adapter thread can read them, and the
// subscriptions come before the boot listing, so an account changed between the two is still
// noticed. An account that both paths find is started once, since each checks `adapters_` under
// map_mu_.
void ChannelSetup::Start(rpc::IngestHandler* ingest, AdapterEvents* events) {
  {
    std::lock_guard lock{map_mu_};
    ingest_ = ingest;
    events_ = events;
    started_ = true;
  }
  {
    std::unique_lock lock{link_->mu};
    link_->target = this;
  }
  // The callback owns the link and not the setup, so it may fire after the setup is gone and finds
  // a null target. Holding the shared lock for the whole reconcile is what lets Stop wait for it.
  accounts_->OnChange([link = link_](const std::string& id) {
    std::shared_lock lock{link->mu};
    if (link->target != nullptr) link->target->Reconcile(id, ReconcileTrigger::kNotification);
  });
  in_.config->OnChange("channel.telegram.", [link = link_, notes = in_.notes](const std::string& key,
                                                                             const std::string& value) {
    std::shared_lock lock{link->mu};
    if (link->target == nullptr) return;
    notes.Info("Telegram config changed, reconciling accounts", {{"key", key}, {"value", value}});
    link->target->ReconcileAll("telegram", ReconcileTrigger::kConfig);
  });
  if (in_.reconcile_slack_on_config) {
    in_.config->OnChange("channel.slack.", [link = link_](const std::string&, const std::string&) {
      std::shared_lock lock{link->mu};
      if (link->target != nullptr) link->target->ReconcileAll("slack", ReconcileTrigger::kConfig);
    });
  }
  // Both listings run before either result is looked at, so a failed Telegram listing does not
  // keep the Slack accounts from starting.
  const bool telegram_listed = BootList("telegram");
  const bool slack_listed = BootList("slack");
  if (telegram_listed && slack_listed && events_ != nullptr) {
    std::vector<std::string> started;
    {
      // The ids are copied under the lock and reported after it is released.
      std::lock_guard lock{map_mu_};
      for (const auto& [id, entry] : adapters_) started.push_back(id);
    }
    events_->OnBootListed(started);
  }
}

bool ChannelSetup::BootList(std::string_view channel_type) {
  auto [ctx, cancel] = WithTimeout(in_.ctx, kStoreTimeout);
  Result<std::vector<channel::Account>> listed = accounts_->ListByType(ctx, channel_type);
  // The timeout is released as soon as the store has answered; the adapters below run under the
  // service context, not this one.
  cancel();
  const bool is_slack = channel_type == "slack";
  if (!listed) {
    in_.notes.Warn(is_slack ? "Failed to list slack accounts (continuing without)"
                            : "Failed to list telegram accounts (continuing without)",
                   {{"error", listed.error()}});
    // The service carries on without these accounts, and the false result keeps Start from
    // reporting a partial list through OnBootListed.
    return false;
  }
  std::lock_guard lock{map_mu_};
  for (const channel::Account& account : *listed) {
    // A notification may have started the account already, since the subscriptions are active by
    // now.
    if (!account.enabled || adapters_.contains(account.id)) continue;
    if (!account.credential_error.empty()) {
      in_.notes.Warn(is_slack ? "Skipping slack account with undecryptable credentials"
                              : "Skipping account with undecryptable credentials",
                     {{"account", account.id}});
      continue;
    }
    AddLocked(account, InputsOf(account), "registered");
  }
  return true;
}

// Builds the handler that an adapter calls for each message. It holds plain pointers to the
// account store and the events, which is why Stop joins the adapter threads before it closes the
// store.
channel::EnvelopeHandler ChannelSetup::Sink(const std::shared_ptr<channel::Channel>& adapter) const {
  // The adapter answers the senders of messages refused while it stops: it
  // is no longer registered by then.
  channel::EnvelopeHandler accept = ingest_ != nullptr
                                        ? ChannelAdmission(*ingest_, in_.registry, log_,
                                                           ChannelAdmissionOptions{.inbound = in_.adapter.inbound})
                                              .Sink(adapter)
                                        : channel::EnvelopeHandler();
  return [accounts = accounts_.get(), events = events_, log = log_, accept = std::move(accept)](
             const Context& ctx, const channel::Envelope& envelope) {
    if (events != nullptr) events->OnInbound(envelope.channel_name);
    // Captured before ingestion, so that a run started by this first message can already find the
    // owner through OwnerOf.
    CaptureDefaultRecipient(ctx, *accounts, envelope, log);
    return accept ? accept(ctx, envelope) : OkStatus();
  };
}

// Empty stands for a failed read, a missing account and an account without a recipient alike; the
// caller cannot tell them apart.
std::string ChannelSetup::OwnerOf(const Context& ctx, std::string_view account_id) {
  Result<std::optional<channel::Account>> account = accounts_->Get(ctx, account_id);
  if (!account || !account->has_value()) return {};
  return (*account)->default_recipient;
}

// Gathers what decides whether an adapter must be rebuilt: ReconcileRead compares the result with
// the one kept in the map entry. A field an adapter is built from but that is left out here would
// change without any effect on a running adapter.
ChannelSetup::Inputs ChannelSetup::InputsOf(const channel::Account& account) const {
  Inputs inputs{.token = account.bot_token, .settings = account.settings};
  if (account.id.starts_with(kSlackPrefix)) {
    inputs.secret = account.webhook_secret;
  } else {
    // Read from the configuration at this moment, so a "channel.telegram." change shows up as
    // different inputs. For Slack the field keeps its default and compares equal.
    inputs.channel = telegram::ChannelSettingsFromConfig(*in_.config);
  }
  return inputs;
}

// Expects no entry for the account in the map. The registry, the map and the routes are filled
// before the thread starts, so an update that arrives as soon as the platform knows the webhook
// finds its adapter, and a failed start finds its own entry.
void ChannelSetup::AddLocked(const channel::Account& account, Inputs inputs, const char* added_log) {
  std::shared_ptr<channel::Channel> adapter;
  std::shared_ptr<telegram::Adapter> telegram_adapter;
  std::shared_ptr<slack::Adapter> slack_adapter;
  if (account.id.starts_with(kSlackPrefix)) {
    slack_adapter = std::make_shared<slack::Adapter>(account, in_.bus, accounts_.get(), in_.logger, in_.slack);
    adapter = slack_adapter;
  } else {
    telegram_adapter = std::make_shared<telegram::Adapter>(account, inputs.channel, in_.bus, accounts_.get(),
                                                           in_.logger, in_.adapter);
    // Set before StartTask below, so no button press can reach the adapter without it.
    telegram_adapter->SetEscalationResolver(resolver_);
    adapter = telegram_adapter;
  }
  // On failure there is no entry, route or thread, so a later reconcile sees an account without an
  // adapter and tries again.
  if (Status st = in_.registry->Register(adapter); !st) {
    in_.notes.Error(account.id.starts_with(kSlackPrefix) ? "Failed to register slack adapter"
                                                         : "Failed to register telegram adapter",
                    {{"account", account.id}, {"error", st.error()}});
    return;
  }
  // The inputs are kept for the next comparison, and `failed` begins false for each new adapter.
  adapters_[account.id] = Entry{.adapter = adapter, .inputs = std::move(inputs)};
  if (in_.routes != nullptr) {
    if (telegram_adapter) in_.routes->telegram.Put(account.id, telegram_adapter);
    if (slack_adapter) in_.routes->slack.Put(account.id, slack_adapter);
  }
  in_.notes.Info(Msg(account.id, added_log), {{"account", account.id}, {"display_name", account.display_name}});
  StartTask(std::move(adapter));
}

// Touches the map alone; the registry and the routes still hold the adapter until Retire. Whoever
// gets the pointer must retire it, and since the entry is gone a second caller gets null, so an
// adapter is not retired twice.
std::shared_ptr<channel::Channel> ChannelSetup::DetachLocked(const std::string& id) {
  auto it = adapters_.find(id);
  if (it == adapters_.end()) return nullptr;
  std::shared_ptr<channel::Channel> adapter = std::move(it->second.adapter);
  adapters_.erase(it);
  return adapter;
}

// Must run without map_mu_, because the stop can take seconds. The stop gets a context that is not
// cancelled with the service's, so its platform calls can still be made during shutdown.
void ChannelSetup::Retire(const std::string& id, const std::shared_ptr<channel::Channel>& adapter,
                          const char* removed_log) {
  (void)adapter->Stop(WithoutCancel(in_.ctx));  // always succeeds
  if (in_.registry->Get(id).get() == adapter.get()) in_.registry->Unregister(id);
  if (in_.routes != nullptr) {
    // Neither call needs to know the account's type: Remove does nothing for an id it lacks or one
    // that maps to another adapter.
    in_.routes->telegram.Remove(id, adapter.get());
    in_.routes->slack.Remove(id, adapter.get());
  }
  in_.notes.Info(Msg(id, removed_log), {{"account", id}});
}

// Runs the adapter's Start on a thread of its own, since it lasts as long as the adapter serves.
// The same thread then records a failure and waits to retry; a retry that builds a new adapter
// gives it a new thread, and this one ends.
void ChannelSetup::StartTask(std::shared_ptr<channel::Channel> adapter) {
  std::lock_guard lock{tasks_mu_};
  // The caller may itself be one of these threads, when a retry replaces its adapter. Its `done`
  // is still false then, so it does not try to join itself.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });  // joins ended threads
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{.done = done, .thread = std::jthread([this, done, adapter = std::move(adapter)] {
    // Declared first so that it runs last on every return path: once `done` is true the thread
    // holds no lock, and joining it under tasks_mu_ cannot block on one.
    ScopeExit mark_done{[&done] { done->store(true); }};
    const std::string id = adapter->Name();
    if (events_ != nullptr) events_->OnAdapterStarting(in_.ctx, id);
    const auto began = std::chrono::steady_clock::now();
    Status started = adapter->Start(in_.ctx, Sink(adapter));
    // A clean end or a cancelled service context is not a failure, so nothing is recorded or
    // retried.
    if (started || in_.ctx.Done()) return;
    in_.notes.Error(Msg(id, "stopped with error"), {{"account", id}, {"error", started.error()}});
    const bool retry = StartWorthRetrying(started.error());
    std::chrono::nanoseconds pause{};
    {
      // Only this adapter's traces go: a newer one of the account stays, and
      // so does the presence it reported.
      std::lock_guard map_lock{map_mu_};
      auto it = adapters_.find(id);
      // If the entry is gone or belongs to another adapter, whoever detached this one also retires
      // it and reports its state.
      if (stopped_ || it == adapters_.end() || it->second.adapter != adapter) return;
      // The entry stays in the map, marked, so that a request, a configuration change or the retry
      // below can rebuild the adapter even with the same inputs.
      it->second.failed = true;
      // Called under map_mu_, so no newer adapter of the account can be added between the check
      // above and this report. An implementation must not call back into the setup here, as the
      // mutex is not recursive.
      if (events_ != nullptr) events_->OnAdapterDown(id);
      if (in_.registry->Get(id).get() == adapter.get()) in_.registry->Unregister(id);
      if (in_.routes != nullptr) {
        in_.routes->telegram.Remove(id, adapter.get());
        in_.routes->slack.Remove(id, adapter.get());
      }
      // The failed entry then waits for new inputs, a configuration change or a request.
      if (!retry) return;
      // An adapter that served a while before it failed starts again from
      // the shortest pause.
      int& failures = start_failures_[id];
      if (std::chrono::steady_clock::now() - began >= retry_max_) failures = 0;
      pause = retry_base_;
      // With a base of 5 s and a maximum of 5 min, no earlier failure gives 5 s, two give 20 s,
      // and six give 320 s, cut to 300 s below. Ending the loop at the maximum also keeps a long
      // row of failures from overflowing the duration.
      for (int i = 0; i < failures && pause < retry_max_; ++i) pause *= 2;
      pause = std::min(pause, retry_max_);
      ++failures;
    }
    // The account shows the failure (as the adapter recorded it) and that it
    // is being retried.
    {
      // The map's lock is released by now, so a slow store holds up no other account. The note is
      // still written if the service context ends meanwhile, but within the store timeout.
      auto [ctx, cancel] = WithTimeout(WithoutCancel(in_.ctx), kStoreTimeout);
      std::string note = started.error().message();
      if (Result<std::optional<channel::Account>> now = accounts_->Get(ctx, id);
          now && now->has_value() && !(*now)->last_error.empty()) {
        // The stored text is preferred to the returned error, because the adapter wrote it for the
        // account.
        note = (*now)->last_error;
      }
      constexpr std::string_view kRetrying = "; retrying in ";
      // Without the cut, each failure would add another "; retrying in" to the text that the last
      // one left.
      if (const size_t at = note.find(kRetrying); at != std::string::npos) note.erase(at);  // an earlier try's
      note += std::string(kRetrying) + FormatDuration(pause);
      if (Status st = accounts_->UpdateState(ctx, id, channel::kStateError, note); !st) {
        in_.notes.Warn("Failed to record the adapter's retry", {{"account", id}, {"error", st.error()}});
      }
    }
    for (;;) {
      {
        std::unique_lock lock{map_mu_};
        // The condition variable does not notice the context ending by itself, so this callback
        // notifies it. It lasts for this one wait.
        DoneCallback wake = in_.ctx.OnDone([this] { retry_cv_.notify_all(); });
        // True means that the setup stopped or the context ended; false means that the pause ran
        // out and it is time to try.
        if (retry_cv_.wait_for(lock, pause, [this] { return stopped_ || in_.ctx.Done(); })) return;
      }
      // True ends this thread, whether the account got a new adapter, was removed, or already has
      // a running one that a request started during the pause. False comes from a failed read
      // alone.
      if (ReconcileRead(id, ReconcileTrigger::kRetry)) return;
      // A failed read lengthens this wait, for example from 20 s to 40 s, but does not count in
      // start_failures_.
      pause = std::min(pause * 2, retry_max_);
    }
  })});
}

// Works in three steps under the account's mutex: read the account, detach and retire the old
// adapter, add the new one. map_mu_ is released between them, so `stopped_` and the map must be
// checked again each time it is taken. True means there is nothing left to retry.
bool ChannelSetup::ReconcileRead(std::string_view account_id, ReconcileTrigger trigger) {
  if (!account_id.starts_with(kTelegramPrefix) && !account_id.starts_with(kSlackPrefix)) {
    log_.Warn("Unknown channel type in account ID, ignoring", {{"account_id", std::string(account_id)}});
    return true;
  }
  const std::string id(account_id);
  // The map's lock is held for the map's changes only: the store read and
  // an old adapter's Stop (a deleteWebhook of up to seconds) would hold up
  // every other account's reconcile and the adapters' own reports. The
  // account's lock keeps its reconciles in order instead.
  std::shared_ptr<std::mutex> account_mu;
  {
    std::lock_guard lock{map_mu_};
    if (stopped_ || !started_) return true;
    // The mutex is shared so that the copy stays valid once map_mu_ is released. Its entries are
    // not erased while the setup lives, so all reconciles of an account meet at the same mutex.
    std::shared_ptr<std::mutex>& slot = account_mu_[id];
    if (!slot) slot = std::make_shared<std::mutex>();
    account_mu = slot;
  }
  std::lock_guard account_lock{*account_mu};
  auto [ctx, cancel] = WithTimeout(in_.ctx, kStoreTimeout);
  // Read after the account's mutex is taken, so a reconcile that had to wait acts on the account
  // as it is now and not as it was when its trigger fired.
  Result<std::optional<channel::Account>> read = accounts_->Get(ctx, id);
  cancel();
  const auto detach = [&] {
    std::lock_guard lock{map_mu_};
    return DetachLocked(id);
  };
  // A removed or disabled account is no longer reachable: delivery must
  // stop choosing it (a failed read leaves everything as it was).
  if (read && (!read->has_value() || !(*read)->enabled)) {
    if (std::shared_ptr<channel::Channel> old = detach()) Retire(id, old, read->has_value() ? "disabled" : "removed");
    // Reported even when there was no adapter to retire, so an account disabled before it ever
    // started is marked down too.
    if (events_ != nullptr) events_->OnAdapterDown(id);
    return true;
  }
  if (!read) {
    // A retry of a failed start learns nothing from a failed read: the
    // failed adapter stays in the map and the start task tries again.
    if (trigger == ReconcileTrigger::kRetry) {
      in_.notes.Warn(Msg(id, "retry could not read the account; trying again"),
                     {{"account", id}, {"error", read.error()}});
      return false;
    }
    if (std::shared_ptr<channel::Channel> old = detach()) Retire(id, old, "removed");
    return true;
  }
  const channel::Account& account = **read;
  Inputs inputs = InputsOf(account);
  std::shared_ptr<channel::Channel> old;
  {
    std::lock_guard lock{map_mu_};
    if (stopped_) return true;
    if (auto it = adapters_.find(id); it != adapters_.end()) {
      const bool same = it->second.inputs == inputs;
      // The usual end of a notification: a write that leaves the inputs alone, such as a captured
      // default recipient, does not restart a running adapter.
      if (same && !it->second.failed) return true;
      // A failed adapter's own "error" write notifies too: only other triggers
      // (or new inputs) try it again.
      if (same && trigger == ReconcileTrigger::kNotification) return true;
      old = DetachLocked(id);
    }
    // A start the user asked for begins again from the shortest pause.
    if (trigger != ReconcileTrigger::kRetry) start_failures_.erase(id);
  }
  // The old adapter drops its webhook before the new one registers its own.
  if (old) Retire(id, old, "replaced");
  std::lock_guard lock{map_mu_};
  if (stopped_ || adapters_.contains(id)) return true;  // stopped meanwhile, or the boot listing started one
  // On a retry the count in start_failures_ has survived, so if this adapter fails as well its
  // pause is longer. The call returns before the platform has answered; the outcome shows on the
  // new thread.
  AddLocked(account, std::move(inputs), "started via reconcile");
  return true;
}

// Reconciles the accounts one after another, and ReconcileRead reads each of them again, so the
// listing serves for its ids alone. Disabled accounts are passed on too, and an account no longer
// listed is not touched.
void ChannelSetup::ReconcileAll(std::string_view channel_type, ReconcileTrigger trigger) {
  auto [ctx, cancel] = WithTimeout(in_.ctx, kStoreTimeout);
  Result<std::vector<channel::Account>> listed = accounts_->ListByType(ctx, channel_type);
  cancel();
  if (!listed) {
    in_.notes.Error("Failed to list " + std::string(channel_type) + " accounts for config reconcile",
                    {{"error", listed.error()}});
    return;
  }
  for (const channel::Account& account : *listed) Reconcile(account.id, trigger);
}

// Callbacks are cut off first, then retries, then the adapters and their threads, and the store
// goes last because all of these use it.
void ChannelSetup::Stop(const Context& ctx) {
  (void)ctx;
  {
    // Waits for a callback in progress; none starts afterwards.
    std::unique_lock lock{link_->mu};
    link_->target = nullptr;
  }
  std::vector<std::pair<std::string, std::shared_ptr<channel::Channel>>> running;
  {
    std::lock_guard lock{map_mu_};
    // A second caller returns at once, even if the first is still waiting for the adapters.
    if (stopped_) return;
    stopped_ = true;
    retry_cv_.notify_all();  // start tasks waiting to retry end
    while (!adapters_.empty()) {
      std::string id = adapters_.begin()->first;
      // Detaching under the lock hands each adapter either to this loop or to a reconcile in
      // progress, not to both.
      std::shared_ptr<channel::Channel> adapter = DetachLocked(id);
      running.emplace_back(std::move(id), std::move(adapter));
    }
  }
  {
    // Side by side: each adapter's stop answers what its queue holds within
    // its own bound, and the accounts' bounds do not add up.
    std::vector<std::jthread> stopping;
    for (auto& [id, adapter] : running) {
      // The threads hold references into `running`, which must not change until they are joined at
      // the end of this block.
      stopping.emplace_back([this, &id = id, &adapter = adapter] { Retire(id, adapter, "stopped"); });
    }
  }  // joins
  std::vector<Task> tasks;
  {
    std::lock_guard lock{tasks_mu_};
    // Taken out first so that the joins below happen without tasks_mu_.
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
  accounts_->Close();
}

namespace {

// The adapters' options: the platform endpoints from the environment when set.
telegram::AdapterOptions TelegramOptionsFromEnv() {
  telegram::AdapterOptions options;
  // The default that the options were built with stays when the variable is not set.
  options.api.base_url = env::EnvOr(telegram::api::kBaseURLEnv, options.api.base_url);
  return options;
}
slack::AdapterOptions SlackOptionsFromEnv() {
  slack::AdapterOptions options;
  options.api.base_url = env::EnvOr(slack::api::kBaseURLEnv, options.api.base_url);
  return options;
}

}  // namespace

std::unique_ptr<ChannelSetup> NewChannelSetup(const WiringInputs& in, channel::Registry& registry,
                                              channel::InboundLog* inbound) {
  telegram::AdapterOptions telegram = TelegramOptionsFromEnv();
  telegram.inbound = inbound;
  slack::AdapterOptions slack = SlackOptionsFromEnv();
  slack.inbound = inbound;
  // The store options and the retry pauses are not named here and keep their defaults, 5 s up to 5
  // min.
  return std::make_unique<ChannelSetup>(ChannelSetupInputs{.pool = &in.pool,
                                                           .config = &in.config,
                                                           .encryptor = in.encryptor,
                                                           .bus = &in.bus,
                                                           .registry = &registry,
                                                           .routes = in.webhook_routes,
                                                           .logger = in.logger,
                                                           .ctx = in.service_ctx,
                                                           .notes = in.notes,
                                                           .reconcile_slack_on_config = in.reconcile_slack_on_config,
                                                           .adapter = telegram,
                                                           .slack = slack});
}

std::shared_ptr<rpc::ChannelHandler> NewChannelHandler(ChannelSetup& setup, channel::Registry& registry,
                                                       events::Bus* bus, const log::Logger& logger) {
  return std::make_shared<rpc::ChannelHandler>(rpc::ChannelHandler::Deps{
      .accounts = setup.accounts(),
      .registry = registry,
      .bus = bus,
      .log = logger,
      .on_account_changed = [&setup](const Context&, const std::string& id) {
        // kRequest clears the failure count and rebuilds a failed adapter even with unchanged
        // inputs. The handler refers to `setup`, which must outlive it.
        setup.Reconcile(id, ReconcileTrigger::kRequest);
      },
      .slack_api = SlackOptionsFromEnv().api,
      .telegram_api = TelegramOptionsFromEnv().api});
}

// ---- Personas ----

std::unique_ptr<PersonaServices> NewPersonaServices(db::Pool& pool, events::Bus* bus, const log::Logger& logger) {
  auto p = std::make_unique<PersonaServices>();
  p->store = std::make_unique<persona::pgstore::PgStore>(pool);
  // The resolver refers to the store. PersonaServices declares the store first, so it is destroyed
  // after the resolver and the runner.
  p->resolver = std::make_unique<persona::Resolver>(
      *p->store, bus, persona::Resolver::Options{.logger = logger.Component("persona-resolver")});
  return p;
}

// The returned runner belongs to `personas`, so the reference ends with it, and a second call
// replaces the runner and invalidates the earlier reference. `inner` and `channels` must outlive
// it.
gateway::queue::TaskRunner& WrapRunner(PersonaServices& personas, gateway::queue::TaskRunner& inner,
                                       ChannelSetup* channels) {
  gateway::sender::PersonaRunner::Options options;
  if (channels != nullptr) {
    options.owner_of_account = [channels](const Context& ctx, std::string_view account_id) {
      // The owner is looked up for Telegram alone; a Slack account's default recipient gets
      // notices but is not its owner, so the answer there is empty.
      return account_id.starts_with(kTelegramPrefix) ? channels->OwnerOf(ctx, account_id) : std::string();
    };
  }
  personas.runner =
      std::make_unique<gateway::sender::PersonaRunner>(*personas.resolver, personas.store.get(), inner, options);
  return *personas.runner;
}

}  // namespace ostrel::app
