#pragma once

// Adapter is the channel adapter of one Telegram bot account
// ("telegram:<name>"). It receives updates only through a webhook that it
// registers with the Bot API when it starts, never by polling:
//
//   Start: getMe (the bot identity), setMyCommands, the state "connecting",
//   a webhook secret (generated once and saved with the account), the
//   dispatcher's 4 workers, setWebhook to base + path prefix + account id,
//   then "connected" and "channel.connected"; it blocks until Stop or the
//   end of its context, then deletes the webhook (keeping pending updates at
//   the API) and writes "disconnected".
//
//   ServeWebhook: checks the secret-token header in constant time (401),
//   the size (413 above 1 MiB) and the JSON (400), stores the update in the
//   inbound log, answers 200 and queues the update for the dispatcher
//   without waiting. An update id seen among the recent ones, or stored
//   before (answered, or in a live server's hands), is a duplicate and
//   answered 200 only; ids may arrive in any order, as the API delivers over
//   parallel connections. When the update cannot be stored (the database is
//   away) or the dispatch buffer is full, it is answered 503 and forgotten,
//   so that the API delivers it again instead of it being lost.
//
//   Start takes over the stored updates left unanswered by a server that has
//   gone and queues them before the webhook is registered, and again every
//   takeover_interval while it runs (an update another adapter of the
//   account gave up as it stopped); the dispatcher
//   marks an update answered when no run was made of it (it was filtered,
//   or was a button press), and whoever answers a run marks the update of
//   the run's message.
//
//   The dispatcher applies the sender policies of the account's settings
//   (direct chats: open, allowlist of user ids, disabled; groups: open,
//   allowlist of chats with optional mention and sender lists, disabled;
//   channels: only those of "allowed_channels", none by default; any other
//   kind of chat: none), settles approval-button presses through the EscalationResolver and hands
//   every other message to the envelope handler.
//
// Send (outbound.cpp) paces every call with the adapter's rate limiter and
// converts Markdown to the API's HTML.
//
// Failures to start write the state "error" with the reason and publish
// "channel.error"; a start cut short by Stop writes and publishes nothing.
// No error, state, event or log holds the bot token. Safe from any thread;
// Start is called once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/channel/account.h"
#include "server/channel/adapter_state.h"
#include "server/channel/channel.h"
#include "server/channel/dispatch_queue.h"
#include "server/channel/health.h"
#include "server/channel/inbound.h"
#include "server/channel/telegram/api/client.h"
#include "server/channel/telegram/rate_limiter.h"
#include "server/channel/telegram/settings.h"

namespace ostrel::events {
class Bus;
}  // namespace ostrel::events

namespace ostrel::channel::telegram {

// The decision of an approval-button press: "esc:<word>:<id>" with the word
// "approve"/"approved" (decision "approved") or "deny"/"denied" ("denied")
// and a non-empty id.
struct EscalationPress {
  std::string escalation_id;
  std::string decision;
};

// Settles an approval-button press ("esc:approve:<id>").
class EscalationResolver {
 public:
  virtual ~EscalationResolver() = default;
  // Settles `press`, made by the user `user_id` in a chat of the bot of
  // `account_id`, and returns the text the press is answered with (the
  // request's outcome, or why the press changed nothing). An error is
  // answered "Failed to process approval request".
  [[nodiscard]] virtual Result<std::string> Resolve(const Context& ctx, std::string_view account_id,
                                                    const EscalationPress& press, int64_t user_id) = 0;
};

// The webhook header that carries the secret.
inline constexpr std::string_view kSecretHeader = "X-Telegram-Bot-Api-Secret-Token";
// The largest webhook body accepted.
inline constexpr size_t kMaxWebhookBody = 1 << 20;
// The deepest nesting of arrays and objects a webhook body may have: the
// platform's payloads stay far below it, and decoding a deeper one would
// recurse once per level.
inline constexpr size_t kMaxWebhookDepth = 64;

// Fills `out` with random bytes; the system's cryptographic source by default.
using RandomSource = std::function<Status(std::string& out, size_t n)>;

struct AdapterOptions {
  api::Client::Options api;
  RateLimiter::Options limiter;
  // The webhook secret's random bytes.
  RandomSource random;
  size_t queue_size = 256;
  int workers = 4;
  // The bound of a stop: how long the queued messages are still processed
  // (their senders answered) and any call to the Bot API may still take,
  // the webhook's removal included; the messages left then are given back
  // to the inbound log for the account's next adapter, with a warning. It
  // keeps the server's whole stop well inside the time a supervisor gives
  // it before it kills the process.
  std::chrono::nanoseconds drain_bound = std::chrono::seconds(5);
  // How many recent update ids count for duplicates.
  size_t recent_updates = 1024;
  std::chrono::nanoseconds stop_timeout = std::chrono::seconds(10);
  const Clock* clock = &RealClock();
  // Where acknowledged updates are stored before the webhook answers; null:
  // nothing is stored and only the recent ids count for duplicates. Must
  // outlive the adapter.
  InboundLog* inbound = nullptr;
  // The bound of one inbound log call.
  std::chrono::nanoseconds inbound_timeout = std::chrono::seconds(5);
  // How often, after Start's, the unanswered updates nobody holds are
  // taken over again.
  std::chrono::nanoseconds takeover_interval = std::chrono::seconds(5);
};

class Adapter final : public Channel {
 public:
  // Built from `account` (its id, token, settings and webhook secret) and
  // the channel-type settings. `bus` and `store` may be null (then nothing is
  // published or written); both must outlive the adapter.
  Adapter(const Account& account, ChannelSettings settings, events::Bus* bus, AccountStore* store,
          log::Logger logger, AdapterOptions options = {});
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;
  ~Adapter() override;

  // Channel
  channel::Capabilities Capabilities() const override;
  HealthStatus Health() const override { return health_.Status(); }
  std::string Name() const override { return account_id_; }
  [[nodiscard]] Result<std::optional<DeliveryReceipt>> Send(const Context& ctx, std::string_view recipient,
                                                           const OutboundMessage& message) override;
  [[nodiscard]] Status SendTyping(const Context& ctx, std::string_view recipient) override;
  [[nodiscard]] Status Start(const Context& ctx, EnvelopeHandler handler) override;
  [[nodiscard]] Status Stop(const Context& ctx) override;

  // One webhook request: the header's value (nullopt when absent) and the
  // body. The HTTP status to answer, with an empty body.
  int ServeWebhook(const std::optional<std::string_view>& secret_header, std::string_view body);

  // Set right after construction, before Start.
  void SetEscalationResolver(EscalationResolver* resolver) { resolver_ = resolver; }

  const ChannelSettings& settings() const { return settings_; }
  const AccountConfig& config() const { return config_; }

 private:
  using Dispatcher = DispatchQueue<api::Update>;

  // Writes the account's state; a failure is only logged.
  void SetState(std::string_view state, std::string_view message);
  // SetState, then the state's event on the bus (`message` as its error).
  void Enter(std::string_view state, std::string_view message);
  // Writes "error" and publishes "channel.error" unless Stop came first.
  void Failed(const std::string& reason);
  bool stopped() const { return stop_.stopped(); }
  // True the first time `update_id` is seen among the recent ones.
  bool FirstSight(int64_t update_id);
  // Forgets `update_id`, so that the API's next delivery of it counts.
  void Forget(int64_t update_id);

  // Queues the updates a server that has gone left unanswered.
  void TakeOverUnanswered(const Context& ctx, Dispatcher& dispatcher);
  // Marks the update answered in the inbound log; a failure is only logged.
  void Settle(const Context& ctx, const std::string& update_id);
  // Handles one update; true when an envelope of it went to the handler,
  // which then answers it.
  bool Process(const Context& ctx, const api::Update& update, const EnvelopeHandler& handler);
  bool ShouldProcess(const api::Message& message, bool need_mention) const;
  bool IsBotMentioned(const api::Message& message) const;
  Envelope MessageToEnvelope(const api::Message& message) const;
  Envelope CallbackToEnvelope(const api::CallbackQuery& query) const;
  void HandleEscalationCallback(const Context& ctx, const api::CallbackQuery& query);
  void AnswerCallback(const Context& ctx, const std::string& id, const std::string& text);
  std::string BotId() const;

  // outbound.cpp
  Result<std::optional<DeliveryReceipt>> SendText(const Context& ctx, int64_t chat_id, const std::string& html,
                                                  const OutboundMessage& message,
                                                  const std::optional<api::InlineKeyboardMarkup>& keyboard,
                                                  const std::optional<int64_t>& thread);
  Result<std::optional<DeliveryReceipt>> SendMedia(const Context& ctx, int64_t chat_id, const OutboundMessage& message,
                                                   const std::optional<api::InlineKeyboardMarkup>& keyboard,
                                                   const std::optional<int64_t>& thread);
  Result<std::optional<DeliveryReceipt>> EditMessage(const Context& ctx, int64_t chat_id,
                                                     const OutboundMessage& message,
                                                     const std::optional<api::InlineKeyboardMarkup>& keyboard);
  DeliveryReceipt BuildReceipt(int64_t chat_id, int64_t message_id) const;
  // Marks the failure; a Bot API pause ("retry_after") pauses the chat and
  // comes back with the wait attached (channel::RetryLater).
  Error HandleSendError(int64_t chat_id, const Error& err);

  // Constant after construction.
  const std::string account_id_;
  const ChannelSettings settings_;
  const AccountConfig config_;
  const AdapterOptions options_;
  events::Bus* const bus_;
  AccountStore* const store_;
  const log::Logger log_;
  api::Client client_;
  HealthTracker health_;
  RateLimiter limiter_;
  EscalationResolver* resolver_ = nullptr;

  StopGate stop_;
  std::atomic<bool> started_{false};

  std::atomic<std::shared_ptr<const std::string>> secret_;  // empty until Start has one
  std::atomic<std::shared_ptr<Dispatcher>> dispatcher_;   // null until Start readies it

  mutable std::shared_mutex bot_mu_;
  std::optional<api::User> bot_user_;  // guarded by bot_mu_

  std::mutex recent_mu_;
  std::deque<int64_t> recent_order_;         // guarded by recent_mu_
  std::unordered_set<int64_t> recent_ids_;  // guarded by recent_mu_
};

// The account-id form the adapter builds its webhook address with: base
// without trailing "/", then the prefix, then the id; empty for an empty base.
std::string WebhookAddress(std::string_view base, std::string_view prefix, std::string_view account_id);
// Whether the server routes webhooks under `prefix`: a path below /webhook/
// (not Slack's) that ends with "/", such as the default "/webhook/telegram/".
bool ServedPathPrefix(std::string_view prefix);
// Why an adapter with any other prefix does not start.
inline constexpr std::string_view kUnservedPrefix =
    "webhook_path_prefix must be a path below /webhook/ that ends with /";

// `text` cut to the UTF-16 range [offset, offset+length) that a message
// entity names; nullopt when the range does not lie within the text.
std::optional<std::string> Utf16Slice(std::string_view text, int64_t offset, int64_t length);

// The press `data` stands for; nullopt when it is no approval press.
std::optional<EscalationPress> ParseEscalationCallback(std::string_view data);

}  // namespace ostrel::channel::telegram
