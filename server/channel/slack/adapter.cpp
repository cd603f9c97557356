/*
 * Connects one Slack account to the server: events come in by webhook and go out to a handler as
 * envelopes. ServeWebhook verifies, deduplicates and stores an event, then offers its raw body to
 * a queue; the queue's workers run ProcessEvent, which applies the account's policies and ends in
 * Deliver. Start creates that queue, publishes it in dispatcher_ and blocks until its context
 * ends, so webhooks get a 503 before and after. Events left unanswered in the inbound store are
 * taken over at start and at intervals. Adapter state is shared between webhook threads, workers
 * and Start, hence the separate locks.
 */
#include "server/channel/slack/adapter.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "lib/runtime/hex.h"
#include "lib/runtime/text.h"
#include "lib/runtime/json.h"
#include "server/events/bus.h"

namespace ostrel::channel::slack {
namespace {

// "v0=" and the lower-case hex HMAC-SHA256 of `base` under `secret`.
std::string ExpectedSignature(std::string_view secret, std::string_view base) {
  // Large enough for any OpenSSL digest; HMAC sets len to the real size, 32 bytes for SHA-256,
  // which makes a signature of 3 + 64 characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(base.data()),
       base.size(), digest, &len);
  return "v0=" + HexLower(std::span(digest, len));
}

}  // namespace

// Reads the whole seconds before the dot: "1700000000.000200" gives 1700000000. Characters other
// than digits are skipped, and a result of zero counts as missing, so "abc" and ".5" both give
// `now`.
TimePoint ParseSlackTimestamp(std::string_view ts, TimePoint now) {
  if (ts.empty()) return now;
  // The ts comes from the event as sent: a count of seconds that the clock
  // cannot hold reads like a missing one.
  constexpr int64_t kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count();
  int64_t seconds = 0;
  for (char c : ts.substr(0, ts.find('.'))) {
    if (c < '0' || c > '9') continue;
    // Tested before the multiplication so that it cannot overflow. With a maximum of 95 and the
    // digit 7 the bound is (95 - 7) / 10 = 8: 8 goes on to 87, while 9 would give 97 and returns
    // `now`.
    if (seconds > (kMaxSeconds - (c - '0')) / 10) return now;
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds == 0) return now;
  return TimePoint(std::chrono::seconds(seconds));
}

// The parameter `options` is moved from here, so the initialisers that follow read options_.
// client_ and health_ depend on it being set first.
Adapter::Adapter(const Account& account, events::Bus* bus, AccountStore* store, log::Logger logger,
                 AdapterOptions options)
    : account_id_(account.id),
      config_(ParseAccountConfig(account.settings)),
      signing_secret_(account.webhook_secret),
      options_(std::move(options)),
      bus_(bus),
      store_(store),
      log_(logger.With({"component", "slack"}).With({"account", account.id})),
      client_(account.bot_token, logger, options_.api),
      health_(*options_.clock) {}

// Start must have returned by now, since the queue's callbacks hold `this`.
Adapter::~Adapter() { dispatcher_.store(nullptr); }

channel::Capabilities Adapter::Capabilities() const {
  // No buttons: presses of Slack buttons never reach the server, so callers
  // must not offer choices that can only be made there.
  return channel::Capabilities{.text = true,
                               .images = true,
                               .files = true,
                               .threads = true,
                               .reactions = true,
                               .edits = true,
                               .deletes = true,
                               .typing = true,
                               .rich_text_format = "mrkdwn",
                               .max_message_len = static_cast<int>(kMaxMessageBytes),
                               .max_file_size = int64_t{1} << 30};
}

void Adapter::SetState(std::string_view state, std::string_view message) {
  if (store_ == nullptr) return;
  // A context of its own: the state is written even when Start's has ended.
  auto [ctx, cancel] = WithTimeout(Context::Background(), options_.state_timeout);
  (void)store_->UpdateState(ctx, account_id_, state, message);  // a failure is ignored
}

// Stored first, then published, so a listener that reads the store on the event finds the new
// state already written, unless the write failed.
void Adapter::Enter(std::string_view state, std::string_view message) {
  SetState(state, message);
  PublishState(bus_, account_id_, state, message);
}

Status Adapter::Start(const Context& parent, EnvelopeHandler handler) {
  // The flag is not reset when Start ends or fails: one adapter object runs once, and a restart
  // needs a new one.
  if (started_.exchange(true)) return Fail("slack: adapter already started");
  auto [ctx, cancel] = WithCancel(parent);
  // Handed over before the first API call, because Stop ends this run through stop_.
  stop_.Arm(cancel);
  log_.Info("Starting Slack adapter");

  Result<api::AuthTestResponse> me = client_.AuthTest(ctx);
  if (!me) {
    // After a Stop the state is already "disconnected"; an error caused by the cancelled call must
    // not overwrite it.
    if (!stopped()) {
      const std::string reason = "auth.test failed: " + me.error().message();
      Enter(kStateError, reason);
    }
    return Fail(Wrap(me.error(), "slack auth.test"));
  }
  {
    // Set before the queue exists, so that workers can recognise the bot's own messages from the
    // first event on.
    std::unique_lock lock{bot_mu_};
    bot_user_id_ = me->user_id;
  }
  log_.Info("Bot identity verified", {{"team", me->team}, {"bot_user", me->user}, {"bot_id", me->user_id}});

  if (!stopped()) SetState(kStateConnecting, "");
  auto dispatcher = std::make_shared<Queue>(
      ctx, options_.queue_size, options_.workers,
      [this, handler = std::move(handler)](const Context& c, std::string& payload) {
        // True means that the handler accepted the envelope, and the stored event stays open until
        // the run's answer marks it. With false no answer will come, so the event is settled here;
        // otherwise a later takeover would process it again.
        if (ProcessEvent(c, payload, handler)) return;
        if (std::optional<api::EventCallback> callback = api::DecodeEventCallback(payload)) {
          Settle(c, callback->event_id);
        }
      },
      [this](const std::string&, const Error& err) { log_.Error("Event processing failed", {{"error", err}}); },
      [this](const std::deque<std::string>& dropped) {
        log_.Warn("Events left unanswered: the stop's drain ran out of time",
                  {{"count", static_cast<int64_t>(dropped.size())}});
        // Given back to the store rather than settled, so that a later takeover can still answer
        // these events.
        std::vector<std::string> ids;
        for (const std::string& payload : dropped) {
          if (std::optional<api::EventCallback> callback = api::DecodeEventCallback(payload)) {
            ids.push_back(callback->event_id);
          }
        }
        ReleaseUnanswered(options_.inbound, account_id_, ids, options_.inbound_timeout, log_);
      },
      options_.drain_bound);
  // Webhooks are accepted from here on, even while older events are still being taken over.
  dispatcher_.store(dispatcher);
  TakeOverUnanswered(ctx, *dispatcher);
  // A Stop may have come during the takeover; its "disconnected" must stand.
  if (!stopped()) {
    // Health first: whoever reads the stored state "connected" then finds
    // the adapter connected too.
    health_.MarkConnected();
    Enter(kStateConnected, "");
  }

  // Updates given up meanwhile (by an adapter of the account that stopped
  // while this one started) are taken over too.
  while (SleepFor(ctx, options_.takeover_interval)) TakeOverUnanswered(ctx, *dispatcher);

  // Unpublished before the drain, so new webhooks get a 503 instead of reaching a queue that is
  // about to close. A webhook that loaded the pointer earlier holds a reference of its own until
  // it returns.
  dispatcher_.store(nullptr);
  dispatcher.reset();  // closes the queue and joins the workers
  // Covers an end through the parent context; after a Stop the state has been entered there.
  if (!stopped()) Enter(kStateDisconnected, "");
  health_.MarkDisconnected();
  return OkStatus();
}

Status Adapter::Stop(const Context&) {
  if (!stop_.MarkStopped(options_.drain_bound)) return OkStatus();
  // Entered before the cancel: Start leaves the stored state alone once stopped() holds, so the
  // change is made here.
  Enter(kStateDisconnected, "");
  stop_.CancelStart();
  return OkStatus();
}

// Does nothing. The visible sign of work in progress is the reaction that Deliver sets when
// show_typing is on.
Status Adapter::SendTyping(const Context&, std::string_view) { return OkStatus(); }

// ---- Webhook ----

bool Adapter::VerifySignature(const std::optional<std::string_view>& timestamp,
                              const std::optional<std::string_view>& signature, std::string_view body) const {
  if (!timestamp || !signature || signature->size() <= 2 || !signature->starts_with("v0=")) return false;
  int64_t ts = 0;
  auto [end, ec] = std::from_chars(timestamp->data(), timestamp->data() + timestamp->size(), ts);
  // The whole header must be one number: for "12x" the parse stops at the x and the request is
  // refused.
  if (timestamp->empty() || ec != std::errc() || end != timestamp->data() + timestamp->size()) return false;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(options_.clock->Now().time_since_epoch()).count();
  // Bounds around now instead of a difference, which would overflow for a
  // timestamp near the ends of the range.
  const int64_t max_skew = options_.max_clock_skew.count();
  // Applies in both directions: with a skew of 300 and a clock at 1000, timestamps from 700 to
  // 1300 pass. The log text is the same for one too far ahead.
  if (ts < now - max_skew || ts > now + max_skew) {
    log_.Debug("Webhook timestamp too old (replay protection)");
    return false;
  }
  // The signature covers the body byte for byte, so it must be the body as received; parsing and
  // writing it out again could change it. The timestamp is signed too, which ties the window above
  // to this request.
  const std::string expected =
      ExpectedSignature(signing_secret_, "v0:" + std::string(*timestamp) + ":" + std::string(body));
  return ConstantTimeEqual(*signature, expected);
}

// True the first time an id is seen, and remembers it. An entry's expiry is looked at just in the
// sweep, so an id can count as a duplicate for longer than event_ttl: with a ttl of 10 minutes and
// a sweep of 5, for up to 15.
bool Adapter::FirstSight(const std::string& event_id) {
  const TimePoint now = options_.clock->Now();
  std::lock_guard lock{seen_mu_};
  if (now - last_sweep_ >= options_.event_sweep) {
    std::erase_if(seen_events_, [&](const auto& e) { return e.second < now; });
    last_sweep_ = now;
  }
  return seen_events_.try_emplace(event_id, now + options_.event_ttl).second;
}

// Undoes FirstSight. Each 503 for an event with an id needs this, or Slack's retry would be
// dropped as a duplicate.
void Adapter::Forget(const std::string& event_id) {
  std::lock_guard lock{seen_mu_};
  seen_events_.erase(event_id);
}

WebhookReply Adapter::ServeWebhook(const std::optional<std::string_view>& timestamp,
                                   const std::optional<std::string_view>& signature, std::string_view body) {
  // The cheap checks come first: size before hashing, signature before parsing.
  if (body.size() > kMaxWebhookBody) {
    log_.Warn("Webhook body too large", {{"size", body.size()}});
    return WebhookReply{.status = 413};
  }
  if (!VerifySignature(timestamp, signature, body)) {
    log_.Warn("Webhook signature verification failed");
    return WebhookReply{.status = 401};
  }
  Result<nlohmann::json> parsed = ostrel::json::ParseBounded(body, {kMaxWebhookDepth, kMaxWebhookBody});
  if (!parsed && Is(parsed.error(), ostrel::json::kErrTooDeep)) {
    log_.Warn("Webhook JSON nested too deep");
    return WebhookReply{.status = 400};
  }
  if (!parsed || !parsed->is_object()) return WebhookReply{.status = 400};
  const nlohmann::json& head = *parsed;
  // A missing key and a value that is not a string both read as "".
  const auto str = [&](const char* key) {
    auto it = head.find(key);
    return it != head.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Answered before deduplication and the queue, so Slack can verify the URL while the adapter is
  // not running.
  if (str("type") == "url_verification") {
    return WebhookReply{.status = 200, .body = str("challenge"), .content_type = "text/plain"};
  }
  std::optional<api::EventCallback> callback = api::DecodeEventCallback(body);
  // Not a 503: the same body sent again would fail to decode again.
  if (!callback) {
    log_.Warn("Webhook JSON decode error");
    return WebhookReply{};
  }
  // An event without an id can be neither deduplicated nor stored, but is still dispatched.
  if (!callback->event_id.empty() && !FirstSight(callback->event_id)) {
    log_.Debug("Duplicate event, skipping", {{"event_id", callback->event_id}});
    return WebhookReply{};
  }
  // The local reference keeps the queue alive through this call, even if Start unpublishes it
  // meanwhile.
  std::shared_ptr<Queue> dispatcher = dispatcher_.load();
  if (dispatcher == nullptr) {
    // Not started yet or stopping: a 503 makes Slack deliver the event
    // again, where a 200 would lose it.
    log_.Warn("Dispatcher not ready, asking for the event again", {{"event_id", callback->event_id}});
    if (!callback->event_id.empty()) Forget(callback->event_id);
    return WebhookReply{.status = 503};
  }
  const std::string& event_id = callback->event_id;
  const bool stored = options_.inbound != nullptr && !event_id.empty();
  // One time limit covers both the Record and a later Forget. The context is independent of
  // Start's, so a stop does not cut the write short.
  auto [store_ctx, cancel] = WithTimeout(Context::Background(), options_.inbound_timeout);
  if (stored) {
    // Stored before the 200: a callback acknowledged and then lost with the
    // process would never be delivered again.
    Result<bool> owned = options_.inbound->Record(store_ctx, account_id_, event_id, body);
    if (!owned) {
      log_.Warn("Event not stored, asking for it again", {{"event_id", event_id}, {"error", owned.error()}});
      Forget(event_id);
      return WebhookReply{.status = 503};
    }
    // The id stays in seen_events_, so another retry is turned away without asking the store.
    if (!*owned) {
      log_.Debug("Event handled before, skipping", {{"event_id", event_id}});
      return WebhookReply{};
    }
  }
  if (!dispatcher->Offer(std::string(body))) {
    log_.Warn("Event refused: dispatch buffer full", {{"event_id", event_id}});
    if (stored) {
      // The store forgets before the memory does. The other way round, a retry in between would
      // pass FirstSight, find the record and be acknowledged as handled, and then the record would
      // be deleted and the event lost.
      if (Status s = options_.inbound->Forget(store_ctx, account_id_, event_id); !s) {
        // Left stored and unanswered: the next start answers it.
        log_.Warn("Failed to forget refused event", {{"event_id", event_id}, {"error", s.error()}});
      }
    }
    if (!event_id.empty()) Forget(event_id);
    return WebhookReply{.status = 503};
  }
  return WebhookReply{};
}

void Adapter::TakeOverUnanswered(const Context& ctx, Queue& dispatcher) {
  // Qualified because the member function of the same name would hide the free one.
  std::vector<InboundUpdate> taken =
      channel::TakeOverUnanswered(options_.inbound, ctx, account_id_, options_.inbound_timeout, log_, "events");
  for (size_t i = 0; i < taken.size(); ++i) {
    (void)FirstSight(taken[i].update_id);  // a retry meanwhile is a duplicate
    // The buffer holds fewer events than a burst may have left: wait for
    // room rather than drop one.
    while (!dispatcher.Offer(taken[i].body)) {
      if (!SleepFor(ctx, std::chrono::milliseconds(20))) {
        // Stopping: what was taken and not handed on goes back.
        std::vector<std::string> rest;
        // Starts at i, since the current event was not accepted either: with 5 taken and a stop at
        // index 2, events 2, 3 and 4 go back.
        for (size_t j = i; j < taken.size(); ++j) rest.push_back(taken[j].update_id);
        ReleaseUnanswered(options_.inbound, account_id_, rest, options_.inbound_timeout, log_);
        return;
      }
    }
  }
}

void Adapter::Settle(const Context& ctx, const std::string& event_id) {
  SettleAnswered(options_.inbound, ctx, account_id_, event_id, options_.inbound_timeout, log_);
}

// ---- Inbound dispatch ----

std::string Adapter::BotUserID() const {
  // Returns a copy made under the lock; it is empty until auth.test has succeeded.
  std::shared_lock lock{bot_mu_};
  return bot_user_id_;
}

// Returns true when the handler accepted the event and false when nothing will answer it; the
// queue callback in Start settles on false. It decodes the raw body again because live events and
// those taken over both arrive in that form.
bool Adapter::ProcessEvent(const Context& ctx, const std::string& payload, const EnvelopeHandler& handler) {
  std::optional<api::EventCallback> callback = api::DecodeEventCallback(payload);
  if (!callback) {
    log_.Warn("Failed to decode event callback");
    return false;
  }
  if (callback->type == "url_verification" || callback->event.empty()) return false;
  std::optional<api::InnerEvent> event = api::DecodeInnerEvent(callback->event);
  if (!event) {
    log_.Warn("Failed to decode inner event");
    return false;
  }
  // Bot messages are skipped so that the adapter does not answer itself or get into a loop with
  // another bot.
  if (!event->bot_id.empty()) return false;
  // Without the check for an empty id, an event without a user would match a bot id that is not
  // known.
  if (const std::string bot = BotUserID(); !bot.empty() && event->user == bot) return false;
  if (event->type == "message") {
    // Other subtypes, such as edits and deletions, are not new messages. A "file_share" is one,
    // with files attached.
    if (event->subtype.empty() || event->subtype == "file_share") {
      return HandleMessage(ctx, *event, handler, callback->event_id);
    }
    return false;
  }
  if (event->type == "app_mention") return HandleAppMention(ctx, *event, handler, callback->event_id);
  log_.Debug("Unhandled event type", {{"type", event->type}});
  return false;
}

bool Adapter::HandleMessage(const Context& ctx, const api::InnerEvent& event, const EnvelopeHandler& handler,
                            const std::string& event_id) {
  // A mention in a channel also arrives as an app_mention event, so handling the plain message too
  // would answer it twice. An event without a channel_type passes as a direct message.
  if (event.channel_type == "channel" || event.channel_type == "group" || event.channel_type == "mpim") {
    log_.Debug("Ignoring non-DM message (use @mention in channels)",
               {{"channel", event.channel}, {"type", event.channel_type}});
    return false;
  }
  if (config_.dm_policy == kPolicyDisabled) {
    log_.Debug("DM dropped: DMs disabled", {{"user", event.user}});
    return false;
  }
  // Compares user ids, not names. A policy value other than these two lets the message through.
  if (config_.dm_policy == kPolicyAllowlist && !std::ranges::contains(config_.allowed_users, event.user)) {
    log_.Debug("DM dropped: user not in allowlist", {{"user", event.user}});
    return false;
  }
  return Deliver(ctx, event, kChatDirect, handler, "Handler rejected envelope", event_id);
}

bool Adapter::HandleAppMention(const Context& ctx, const api::InnerEvent& event, const EnvelopeHandler& handler,
                               const std::string& event_id) {
  if (config_.mention_behavior == kMentionIgnore) return false;
  // Decided before the group policy, so the reaction is also set in channels that the allowlist
  // below would drop.
  if (config_.mention_behavior == kMentionReactOnly) {
    (void)client_.AddReaction(ctx, {.channel = event.channel, .name = config_.ack_reaction, .timestamp = event.ts});
    return false;  // a failure is ignored
  }
  if (config_.group_policy == kPolicyDisabled) {
    log_.Debug("Group message dropped: groups disabled", {{"channel", event.channel}});
    return false;
  }
  if (config_.group_policy == kPolicyAllowlist && !std::ranges::contains(config_.allowed_channels, event.channel)) {
    log_.Debug("Group message dropped: channel not in allowlist", {{"channel", event.channel}});
    return false;
  }
  return Deliver(ctx, event, kChatChannel, handler, "Handler rejected mention envelope", event_id);
}

bool Adapter::Deliver(const Context& ctx, const api::InnerEvent& event, std::string_view chat_type,
                      const EnvelopeHandler& handler, const char* rejected_log, const std::string& event_id) {
  health_.MarkMessageReceived();
  Envelope envelope = EventToEnvelope(event, chat_type);
  // The envelope names its stored event, so that the run's answer marks it
  // answered. A handler that fails answers nothing: the event is done.
  if (options_.inbound != nullptr && !event_id.empty()) {
    envelope.metadata[std::string(kMetaInboundUpdate)] = event_id;
  }
  // Shared by the add and the remove, so that both name the same emoji on the same message.
  const api::ReactionParams reaction{.channel = event.channel, .name = config_.ack_reaction, .timestamp = event.ts};
  if (config_.show_typing) {
    // The reaction is a courtesy: its failure is logged at debug level and the message is
    // delivered all the same.
    if (Status s = client_.AddReaction(ctx, reaction); !s) {
      log_.Debug("Failed to add ack reaction", {{"error", s.error()}});
    }
  }
  // Runs on the queue's worker, which is busy until the handler returns; the reaction is shown for
  // just that time.
  const Status handled = handler(ctx, envelope);
  if (!handled) log_.Error(rejected_log, {{"envelope_id", envelope.id}, {"error", handled.error()}});
  if (config_.show_typing) {
    if (Status s = client_.RemoveReaction(ctx, reaction); !s) {
      log_.Debug("Failed to remove ack reaction", {{"error", s.error()}});
    }
  }
  return handled.has_value();
}

Envelope Adapter::EventToEnvelope(const api::InnerEvent& event, std::string_view chat_type) {
  const std::string bot = BotUserID();
  Envelope e;
  e.id = "slack:" + event.channel + ":" + event.ts;
  e.timestamp = ParseSlackTimestamp(event.event_ts, options_.clock->Now());
  e.channel_name = account_id_;
  e.account_id = account_id_;
  e.sender_id = event.user;
  e.sender_name = ResolveUserName(event.user);
  e.recipient_id = bot;
  e.body = event.text;
  // Removes the first mention of the bot, so "<@U1> hello" becomes "hello"; further mentions stay
  // in the text. With an unknown bot id the text is left as sent, untrimmed.
  if (!bot.empty()) {
    const std::string mention = "<@" + bot + ">";
    if (size_t at = e.body.find(mention); at != std::string::npos) e.body.erase(at, mention.size());
    e.body = std::string(TrimSpace(e.body));
  }
  e.content_type = std::string(event.files.empty() ? kContentText : kContentDocument);
  e.chat_type = std::string(chat_type);
  // Takes the most specific key available: the client's message id, then the event time, then the
  // envelope id built from channel and ts.
  e.idempotency_key = !event.client_msg_id.empty() ? event.client_msg_id
                      : !event.event_ts.empty()    ? "slack:" + event.event_ts
                                                   : e.id;
  // A reply carries its parent's ts, say thread_ts 1.0 with ts 2.0, and stays in thread 1.0. Equal
  // values mark the parent itself, which is treated as a top-level message: a direct message then
  // gets no thread.
  if (!event.thread_ts.empty() && event.thread_ts != event.ts) {
    e.thread_id = event.thread_ts;
  } else if (chat_type == kChatChannel) {
    e.thread_id = event.ts;  // the answer opens a thread under the mention
  }
  e.metadata["origin_sender_id"] = event.user;
  e.metadata["origin_recipient_id"] = bot;
  e.metadata["origin_chat_id"] = event.channel;
  // Copied from thread_id rather than from the event, so a top-level mention has it too.
  if (!e.thread_id.empty()) e.metadata["thread_ts"] = e.thread_id;
  if (chat_type == kChatChannel) e.metadata["channel_id"] = event.channel;
  for (const api::File& f : event.files) {
    e.attachments.push_back(Attachment{.type = std::string(kContentDocument),
                                       .url = f.url_private_download.empty() ? f.url_private : f.url_private_download,
                                       .mime_type = f.mimetype,
                                       .size = f.size,
                                       .name = f.name,
                                       .metadata = {{"file_id", f.id}}});
  }
  return e;
}

// Falls back to the id when the lookup fails. A failure is not cached, so the next message from
// that user asks Slack again.
std::string Adapter::ResolveUserName(const std::string& user_id) {
  if (user_id.empty()) return {};
  const TimePoint now = options_.clock->Now();
  {
    // Released before the API call, so a slow lookup does not block the other workers. Two of them
    // may then look up the same user, and the later write wins.
    std::shared_lock lock{users_mu_};
    if (auto it = users_.find(user_id); it != users_.end() && it->second.expires > now) return it->second.name;
  }
  // A context of its own: a stop does not cut a name lookup short.
  auto [ctx, cancel] = WithTimeout(Context::Background(), options_.api.timeout);
  Result<api::User> user = client_.UsersInfo(ctx, user_id);
  if (!user) {
    log_.Debug("Failed to resolve user name", {{"user_id", user_id}, {"error", user.error()}});
    return user_id;
  }
  std::string name = !user->profile.display_name.empty() ? user->profile.display_name
                     : !user->real_name.empty()          ? user->real_name
                                                         : user->name;
  std::unique_lock lock{users_mu_};
  if (users_.size() >= options_.user_cache_size) {
    // Makes room in two steps: expired entries go first, and if that is not enough, the one that
    // expires soonest. As each entry gets the same lifetime, that is the one looked up longest
    // ago.
    std::erase_if(users_, [&](const auto& e) { return e.second.expires <= now; });
    if (users_.size() >= options_.user_cache_size) {
      auto oldest = users_.begin();
      for (auto it = users_.begin(); it != users_.end(); ++it) {
        if (it->second.expires < oldest->second.expires) oldest = it;
      }
      users_.erase(oldest);
    }
  }
  users_[user_id] = CachedUser{.name = name, .expires = now + options_.user_cache_ttl};
  return name;
}

Result<std::vector<Peer>> Adapter::ListPeers(const Context& ctx) {
  Result<api::UsersListResult> list = client_.UsersList(ctx, {.limit = 200});
  if (!list) return Fail(list.error());
  std::vector<Peer> peers;
  for (const api::User& u : list->members) {
    // Filtered after the fetch, so the result can be shorter than the page asked for.
    if (u.is_bot || u.deleted) continue;
    peers.push_back(Peer{.id = u.id,
                         .name = u.profile.display_name.empty() ? u.real_name : u.profile.display_name,
                         .username = u.name});
  }
  return peers;
}

Result<std::vector<Group>> Adapter::ListGroups(const Context& ctx) {
  Result<api::ConversationsListResult> list = client_.ConversationsList(
      ctx, {.types = "public_channel,private_channel", .limit = 200, .exclude_archived = true});
  if (!list) return Fail(list.error());
  std::vector<Group> groups;
  for (const api::Conversation& c : list->channels) {
    // Keeps the conversations that the bot has joined; the listing also returns others.
    if (!c.is_member) continue;
    groups.push_back(Group{.id = c.id, .name = c.name, .member_count = static_cast<int>(c.num_members)});
  }
  return groups;
}

}  // namespace ostrel::channel::slack
