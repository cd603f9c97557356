#pragma once

// Adapter is the channel adapter of one Slack workspace bot
// ("slack:<name>"). Slack reaches it only through the Events API webhook;
// there is no socket and no polling:
//
//   Start: auth.test (the bot's identity), the state "connecting", the
//   dispatcher's 4 workers, "connected" and "channel.connected"; it blocks
//   until Stop or the end of its context, then writes "disconnected".
//
//   ServeWebhook: checks the signature before anything is decoded (HMAC-
//   SHA256 of "v0:<timestamp>:<raw body>" under the account's signing
//   secret, the timestamp within 300 s of now either way, the header
//   compared in constant time), the size (413 above 256 KiB) and the JSON
//   (400); answers a URL verification with its challenge as text/plain and
//   every other callback with an empty 200 at once, queueing it for the
//   dispatcher. An event id seen in the last 10 minutes, or stored in the
//   inbound log before (answered, or in a live server's hands), is a
//   duplicate: Slack's retries of an event carry its id. A callback is
//   stored in the inbound log before its 200; when it cannot be stored (the
//   database is away) or the dispatch buffer is full it is answered 503 and
//   its id forgotten, so that Slack delivers it again instead of it being
//   lost.
//
//   Start takes over the stored events left unanswered by a server that has
//   gone and queues them, and again every takeover_interval while it runs;
//   the dispatcher marks an event answered when it
//   made no envelope, and whoever answers a run marks the event of the
//   run's message.
//
//   The dispatcher drops the bot's own messages, applies the direct-message
//   and channel policies of the account's settings, marks the message with
//   the acknowledgement reaction while the envelope handler takes it, and
//   hands it on as an Envelope (a mention in a channel is answered in its
//   thread).
//
// Send and SendInThread (outbound.cpp) convert Markdown to mrkdwn, split
// texts longer than 4000 bytes into a first message with replies in its
// thread, and upload attachments' bytes. Approval notices (HTML) are
// converted to readable mrkdwn; buttons are posted only when they open a
// URL, because presses of other buttons never reach the server.
//
// The signing secret is the account's encrypted webhook secret and nothing
// else; an account without one has no webhook. No error, state, event or log
// holds the bot token or the secret. Safe from any thread; Start is called
// once.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/channel/account.h"
#include "server/channel/adapter_state.h"
#include "server/channel/channel.h"
#include "server/channel/dispatch_queue.h"
#include "server/channel/health.h"
#include "server/channel/inbound.h"
#include "server/channel/slack/api/client.h"
#include "server/channel/slack/settings.h"

namespace ostrel::events {
class Bus;
}  // namespace ostrel::events

namespace ostrel::channel::slack {

inline constexpr std::string_view kTimestampHeader = "X-Slack-Request-Timestamp";
inline constexpr std::string_view kSignatureHeader = "X-Slack-Signature";
// The largest webhook body accepted.
inline constexpr size_t kMaxWebhookBody = 256 << 10;
// The deepest nesting of arrays and objects a webhook body may have: the
// platform's payloads stay far below it, and decoding a deeper one would
// recurse once per level.
inline constexpr size_t kMaxWebhookDepth = 64;
// The longest text of one posted message, in bytes.
inline constexpr size_t kMaxMessageBytes = 4000;

struct AdapterOptions {
  api::Client::Options api;
  size_t queue_size = 256;
  int workers = 4;
  // The bound of a stop: how long the queued messages are still processed
  // (their senders answered) and a message to Slack may still take; the
  // messages left then are given back to the inbound log for the account's
  // next adapter, with a warning.
  std::chrono::nanoseconds drain_bound = std::chrono::seconds(5);
  // How far a request's timestamp may lie from now, either way.
  std::chrono::seconds max_clock_skew{300};
  // How long an event id counts for duplicates, and how often expired ids
  // are swept (on the next webhook request after the interval).
  std::chrono::nanoseconds event_ttl = std::chrono::minutes(10);
  std::chrono::nanoseconds event_sweep = std::chrono::minutes(10);
  // Sender names: how many are kept and for how long.
  size_t user_cache_size = 500;
  std::chrono::nanoseconds user_cache_ttl = std::chrono::minutes(5);
  // The limit of the account-state writes, which run on contexts of their own.
  std::chrono::nanoseconds state_timeout = std::chrono::seconds(10);
  const Clock* clock = &RealClock();
  // Where acknowledged callbacks are stored before the webhook answers; null:
  // nothing is stored. Must outlive the adapter.
  InboundLog* inbound = nullptr;
  // The bound of one inbound log call.
  std::chrono::nanoseconds inbound_timeout = std::chrono::seconds(5);
  // How often, after Start's, the unanswered updates nobody holds are
  // taken over again.
  std::chrono::nanoseconds takeover_interval = std::chrono::seconds(5);
};

// What the webhook answers.
struct WebhookReply {
  int status = 200;
  std::string body;
  std::string content_type;  // empty: no body
};

class Adapter final : public ThreadingChannel {
 public:
  // Built from `account` (its id, bot token, settings and webhook secret,
  // which is the signing secret). `bus` and `store` may be null (then
  // nothing is published or written); both must outlive the adapter.
  Adapter(const Account& account, events::Bus* bus, AccountStore* store, log::Logger logger,
          AdapterOptions options = {});
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;
  ~Adapter() override;

  // Channel
  channel::Capabilities Capabilities() const override;
  HealthStatus Health() const override { return health_.Status(); }
  std::string Name() const override { return account_id_; }
  [[nodiscard]] Result<std::optional<DeliveryReceipt>> Send(const Context& ctx, std::string_view recipient,
                                                           const OutboundMessage& message) override;
  // Slack shows no typing indicator for bots: succeeds doing nothing.
  [[nodiscard]] Status SendTyping(const Context& ctx, std::string_view recipient) override;
  [[nodiscard]] Status Start(const Context& ctx, EnvelopeHandler handler) override;
  [[nodiscard]] Status Stop(const Context& ctx) override;
  // ThreadingChannel: a non-empty `thread_id` wins over the message's own.
  [[nodiscard]] Result<std::optional<DeliveryReceipt>> SendInThread(const Context& ctx, std::string_view recipient,
                                                                   std::string_view thread_id,
                                                                   const OutboundMessage& message) override;

  // By a receipt's message id ("slack:<channel>:<ts>"); another id fails
  // with "invalid slack message_id \"<id>\"". Edits send text only.
  [[nodiscard]] Status EditMessage(const Context& ctx, std::string_view message_id, const OutboundMessage& message);
  [[nodiscard]] Status DeleteMessage(const Context& ctx, std::string_view message_id);
  [[nodiscard]] Status React(const Context& ctx, std::string_view message_id, std::string_view emoji);

  // The workspace's people (one users.list page, bots and deleted users left
  // out) and the channels the bot is a member of (one conversations.list
  // page).
  [[nodiscard]] Result<std::vector<Peer>> ListPeers(const Context& ctx);
  [[nodiscard]] Result<std::vector<Group>> ListGroups(const Context& ctx);

  // Whether the account has a signing secret, and so a webhook.
  bool HasWebhook() const { return !signing_secret_.empty(); }
  // One webhook request: the two signature headers (nullopt when absent)
  // and the raw body. Requires: HasWebhook().
  WebhookReply ServeWebhook(const std::optional<std::string_view>& timestamp,
                            const std::optional<std::string_view>& signature, std::string_view body);

  const AccountConfig& config() const { return config_; }

  // Handles one Events API callback on the caller's thread, as a dispatch
  // worker does. Tests of the policies need to know when an event's
  // handling is over, which the queue does not tell.
  void ProcessEventForTest(const Context& ctx, const std::string& payload, const EnvelopeHandler& handler) {
    (void)ProcessEvent(ctx, payload, handler);
  }

 private:
  // Writes the account's state; a failure is ignored.
  void SetState(std::string_view state, std::string_view message);
  // SetState, then the state's event on the bus (`message` as its error).
  void Enter(std::string_view state, std::string_view message);
  bool stopped() const { return stop_.stopped(); }
  bool VerifySignature(const std::optional<std::string_view>& timestamp,
                       const std::optional<std::string_view>& signature, std::string_view body) const;
  // True the first time `event_id` is seen within the event ttl.
  bool FirstSight(const std::string& event_id);
  // Forgets `event_id`, so that the platform's next delivery of it counts.
  void Forget(const std::string& event_id);

  // Queues the callbacks a server that has gone left unanswered.
  void TakeOverUnanswered(const Context& ctx, DispatchQueue<std::string>& dispatcher);
  // Marks the event answered in the inbound log; a failure is only logged.
  void Settle(const Context& ctx, const std::string& event_id);
  // Each true when an envelope went to the handler, which then answers it.
  bool ProcessEvent(const Context& ctx, const std::string& payload, const EnvelopeHandler& handler);
  bool HandleMessage(const Context& ctx, const api::InnerEvent& event, const EnvelopeHandler& handler,
                     const std::string& event_id);
  bool HandleAppMention(const Context& ctx, const api::InnerEvent& event, const EnvelopeHandler& handler,
                        const std::string& event_id);
  bool Deliver(const Context& ctx, const api::InnerEvent& event, std::string_view chat_type,
               const EnvelopeHandler& handler, const char* rejected_log, const std::string& event_id);
  Envelope EventToEnvelope(const api::InnerEvent& event, std::string_view chat_type);
  std::string ResolveUserName(const std::string& user_id);
  std::string BotUserID() const;

  // outbound.cpp
  Result<std::optional<DeliveryReceipt>> SendMessage(const Context& ctx, std::string_view channel,
                                                     std::string_view thread, const OutboundMessage& message);
  Result<std::optional<DeliveryReceipt>> SendSplit(const Context& ctx, std::string_view channel,
                                                   std::string_view thread, const std::string& text,
                                                   const OutboundMessage& message);
  DeliveryReceipt BuildReceipt(std::string_view channel, std::string_view ts) const;

  struct CachedUser {
    std::string name;
    TimePoint expires;
  };

  // Constant after construction.
  const std::string account_id_;
  const AccountConfig config_;
  const std::string signing_secret_;
  const AdapterOptions options_;
  events::Bus* const bus_;
  AccountStore* const store_;
  const log::Logger log_;
  const api::Client client_;
  HealthTracker health_;

  StopGate stop_;
  std::atomic<bool> started_{false};

  using Queue = DispatchQueue<std::string>;
  std::atomic<std::shared_ptr<Queue>> dispatcher_;  // null until Start readies it

  mutable std::shared_mutex bot_mu_;
  std::string bot_user_id_;  // guarded by bot_mu_

  std::mutex seen_mu_;
  std::unordered_map<std::string, TimePoint> seen_events_;  // guarded by seen_mu_; id -> expiry
  TimePoint last_sweep_{};                                  // guarded by seen_mu_

  std::shared_mutex users_mu_;
  std::unordered_map<std::string, CachedUser> users_;  // guarded by users_mu_
};

// The parts of a message id: (channel, ts) of "slack:<channel>:<ts>" or of
// "<channel>:<ts>"; nullopt for any other shape or an empty part.
std::optional<std::pair<std::string, std::string>> ParseMessageID(std::string_view id);

// `text` in parts of at most `limit` bytes, each cut after the last "\n\n",
// else "\n", else ". ", else " " before the limit (never inside a UTF-8
// character), the rest losing its leading newlines and spaces. An empty
// text has no parts.
std::vector<std::string> SplitMessage(std::string_view text, size_t limit = kMaxMessageBytes);

// Content blocks as mrkdwn: code fenced, text converted, tables as their
// plain-text layout in a fence, other blocks by their converted text; the
// non-empty renderings joined by a blank line.
std::string RenderBlocks(const std::vector<ContentBlock>& blocks);

// The whole seconds of a Slack ts ("1700000000.000100"); `now` for an empty
// or zero one, and for one beyond the range of TimePoint.
TimePoint ParseSlackTimestamp(std::string_view ts, TimePoint now);

}  // namespace ostrel::channel::slack
