#include "server/channel/telegram/adapter.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "lib/runtime/base64.h"
#include "lib/runtime/text.h"
#include "lib/runtime/json.h"
#include "lib/runtime/scope_exit.h"
#include "server/events/bus.h"

namespace ostrel::channel::telegram {
namespace {

using namespace std::chrono_literals;

constexpr size_t kSecretLength = 64;

Status SystemRandom(std::string& out, size_t n) {
  out.resize(n);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("crypto/rand: read failed");
  }
  return OkStatus();
}

// 64 URL-safe base64 characters of 64 random bytes.
Result<std::string> GenerateSecret(const RandomSource& random) {
  std::string bytes;
  if (Status s = (random ? random : RandomSource(SystemRandom))(bytes, kSecretLength); !s) return Fail(s.error());
  std::string text = EncodeBase64(bytes);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  text.resize(kSecretLength);
  return text;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string FullName(const api::User& u) {
  return u.last_name.empty() ? u.first_name : u.first_name + " " + u.last_name;
}

}  // namespace

std::optional<std::string> Utf16Slice(std::string_view text, int64_t offset, int64_t length) {
  // The numbers come from the update as sent: a range whose end does not
  // fit in 64 bits lies outside any text.
  if (offset < 0 || length < 0 || length > std::numeric_limits<int64_t>::max() - offset) return std::nullopt;
  int64_t unit = 0;
  size_t start = std::string::npos;
  size_t i = 0;
  while (i <= text.size()) {
    if (unit == offset && start == std::string::npos) start = i;
    if (unit == offset + length) {
      if (start == std::string::npos) return std::nullopt;
      return std::string(text.substr(start, i - start));
    }
    if (i == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    unit += n == 4 ? 2 : 1;
    i += n;
  }
  return std::nullopt;
}

bool ServedPathPrefix(std::string_view prefix) {
  constexpr std::string_view kRoot = "/webhook/";
  return prefix.size() > kRoot.size() && prefix.starts_with(kRoot) && prefix.ends_with('/') &&
         prefix.find("//") == std::string_view::npos && !prefix.starts_with("/webhook/slack/");
}

std::string WebhookAddress(std::string_view base, std::string_view prefix, std::string_view account_id) {
  if (base.empty()) return {};
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(prefix) + std::string(account_id);
}

std::optional<EscalationPress> ParseEscalationCallback(std::string_view data) {
  if (!data.starts_with("esc:")) return std::nullopt;
  data.remove_prefix(4);
  const size_t colon = data.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view word = data.substr(0, colon);
  const std::string_view id = data.substr(colon + 1);
  if (id.empty()) return std::nullopt;
  if (word == "approve" || word == "approved") return EscalationPress{std::string(id), "approved"};
  if (word == "deny" || word == "denied") return EscalationPress{std::string(id), "denied"};
  return std::nullopt;
}

Adapter::Adapter(const Account& account, ChannelSettings settings, events::Bus* bus, AccountStore* store,
                 log::Logger logger, AdapterOptions options)
    : account_id_(account.id),
      settings_(std::move(settings)),
      config_(ParseAccountConfig(account.settings)),
      options_(std::move(options)),
      bus_(bus),
      store_(store),
      log_(logger.With({"component", "telegram"}).With({"account", account.id})),
      client_(account.bot_token, options_.api),
      health_(*options_.clock),
      limiter_(options_.limiter) {
  if (!account.webhook_secret.empty()) secret_.store(std::make_shared<const std::string>(account.webhook_secret));
}

Adapter::~Adapter() {
  dispatcher_.store(nullptr);
  limiter_.Close();
}

channel::Capabilities Adapter::Capabilities() const {
  return channel::Capabilities{.text = true,
                               .images = true,
                               .audio = true,
                               .video = true,
                               .files = true,
                               .location = true,
                               .threads = true,
                               .reactions = true,
                               .edits = true,
                               .deletes = true,
                               .buttons = true,
                               .typing = true,
                               .rich_text_format = "html",
                               .max_message_len = 4096,
                               .max_file_size = 52428800};
}

void Adapter::SetState(std::string_view state, std::string_view message) {
  if (store_ == nullptr) return;
  // A fresh context: the state is written even when Start's has ended.
  auto [ctx, cancel] = WithTimeout(Context::Background(), options_.stop_timeout);
  if (Status s = store_->UpdateState(ctx, account_id_, state, message); !s) {
    log_.Warn("Failed to update account state", {{"state", std::string(state)}, {"error", s.error()}});
  }
}

void Adapter::Enter(std::string_view state, std::string_view message) {
  SetState(state, message);
  PublishState(bus_, account_id_, state, message);
}

void Adapter::Failed(const std::string& reason) {
  if (stopped()) return;  // cut short by our own Stop: nothing to report
  Enter(kStateError, reason);
}

Status Adapter::Start(const Context& parent, EnvelopeHandler handler) {
  if (started_.exchange(true)) return Fail("telegram: adapter already started");
  auto [ctx, cancel] = WithCancel(parent);
  stop_.Arm(cancel);
  log_.Info("Starting Telegram adapter");
  ScopeExit close_limiter{[this] { limiter_.Close(); }};

  Result<api::User> me = client_.GetMe(ctx);
  if (!me) {
    Failed("getMe failed: " + me.error().message());
    return Fail(Wrap(me.error(), "telegram getMe"));
  }
  {
    std::unique_lock lock{bot_mu_};
    bot_user_ = *me;
  }
  log_.Info("Bot identity verified", {{"username", me->username}, {"bot_id", me->id}});

  if (!config_.bot_commands.empty()) {
    std::vector<api::BotCommand> commands;
    for (const BotCommandConfig& c : config_.bot_commands) commands.push_back({c.command, c.description});
    if (Status s = client_.SetMyCommands(ctx, commands); !s) {
      log_.Warn("Failed to set bot commands (non-fatal)", {{"error", s.error()}});
    } else {
      log_.Info("Bot commands set", {{"count", commands.size()}});
    }
  }
  if (!stopped()) SetState(kStateConnecting, "");

  std::shared_ptr<const std::string> secret = secret_.load();
  if (secret == nullptr || secret->empty()) {
    Result<std::string> generated = GenerateSecret(options_.random);
    if (!generated) {
      const Error err = Wrap(generated.error(), "telegram: generate webhook secret");
      Failed(err.message());
      return Fail(err);
    }
    secret = std::make_shared<const std::string>(std::move(*generated));
    secret_.store(secret);
    // The secret alone: a whole-record write would undo a change made
    // meanwhile (a disable, a settings update).
    if (store_ != nullptr) {
      if (Status s = store_->SetWebhookSecret(ctx, account_id_, *secret); !s) {
        log_.Warn("Failed to persist generated webhook secret", {{"error", s.error()}});
      }
    }
  }

  const std::string address = WebhookAddress(settings_.webhook_base_url, settings_.webhook_path_prefix, account_id_);
  if (address.empty()) {
    Failed("webhook_base_url not configured");
    return Fail(Error::FromSentinel(kErrNotConfigured, "telegram: webhook_base_url not configured"));
  }
  // The server routes webhooks below /webhook/ only: a webhook registered
  // elsewhere would never be heard.
  if (!ServedPathPrefix(settings_.webhook_path_prefix)) {
    Failed(std::string(kUnservedPrefix));
    return Fail(Error::FromSentinel(kErrNotConfigured, "telegram: " + std::string(kUnservedPrefix)));
  }

  // The dispatcher is ready before the webhook exists: updates pending at
  // the API arrive right after setWebhook.
  auto dispatcher = std::make_shared<Dispatcher>(
      ctx, options_.queue_size, options_.workers,
      [this, handler = std::move(handler)](const Context& c, api::Update& update) {
        if (!Process(c, update, handler)) Settle(c, std::to_string(update.update_id));
      },
      [this](const api::Update& update, const Error& err) {
        log_.Error("Update processing failed", {{"update_id", update.update_id}, {"error", err}});
      },
      [this](const std::deque<api::Update>& dropped) {
        log_.Warn("Updates left unanswered: the stop's drain ran out of time",
                  {{"count", static_cast<int64_t>(dropped.size())}, {"first_update_id", dropped.front().update_id}});
        std::vector<std::string> ids;
        for (const api::Update& u : dropped) ids.push_back(std::to_string(u.update_id));
        ReleaseUnanswered(options_.inbound, account_id_, ids, options_.inbound_timeout, log_);
      },
      options_.drain_bound);
  dispatcher_.store(dispatcher);
  auto drop_dispatcher = [&] {
    dispatcher_.store(nullptr);
    dispatcher.reset();
  };
  TakeOverUnanswered(ctx, *dispatcher);

  if (Status s = client_.SetWebhook(ctx, {.url = address,
                                          .secret_token = *secret,
                                          .max_connections = settings_.max_connections,
                                          .allowed_updates = settings_.allowed_updates});
      !s) {
    drop_dispatcher();
    Failed("setWebhook failed: " + s.error().message());
    return Fail(Wrap(s.error(), "telegram setWebhook"));
  }
  if (Result<api::WebhookInfo> info = client_.GetWebhookInfo(ctx); !info) {
    log_.Warn("Failed to verify webhook info", {{"error", info.error()}});
  } else {
    log_.Info("Webhook registered", {{"url", info->url}, {"pending", info->pending_update_count}});
  }
  if (!stopped()) {
    // Health first: whoever reads the stored state "connected" then finds
    // the adapter connected too.
    health_.MarkConnected();
    Enter(kStateConnected, "");
  }

  // Updates given up meanwhile (by an adapter of the account that stopped
  // while this one started) are taken over too.
  while (SleepFor(ctx, options_.takeover_interval)) TakeOverUnanswered(ctx, *dispatcher);

  drop_dispatcher();  // closes the queue and joins the workers
  if (!stopped()) {
    auto [del_ctx, del_cancel] = WithTimeout(Context::Background(), options_.stop_timeout);
    if (Status s = client_.DeleteWebhook(del_ctx, false); !s) {
      log_.Warn("Failed to delete webhook on shutdown", {{"error", s.error()}});
    }
    Enter(kStateDisconnected, "");
  }
  health_.MarkDisconnected();
  return OkStatus();
}

Status Adapter::Stop(const Context&) {
  if (!stop_.MarkStopped(options_.drain_bound)) return OkStatus();
  // The queue drains while the webhook goes, and both end within the
  // stop's bound however the platform answers: a webhook request that comes
  // meanwhile finds the queue closed and is asked for again.
  stop_.CancelStart();
  auto [timeout, cancel] = WithTimeout(Context::Background(), options_.stop_timeout);
  StopGate::Bounded call = stop_.Bound(timeout);
  if (Status s = client_.DeleteWebhook(call.ctx, false); !s) {
    log_.Warn("Failed to delete webhook", {{"error", s.error()}});
  }
  Enter(kStateDisconnected, "");
  return OkStatus();
}

Status Adapter::SendTyping(const Context& caller, std::string_view recipient) {
  std::optional<int64_t> chat = ParseInt64(recipient);
  if (!chat) return OkStatus();
  StopGate::Bounded call = stop_.Bound(caller);
  return client_.SendChatAction(call.ctx, *chat, "typing");
}

bool Adapter::FirstSight(int64_t update_id) {
  std::lock_guard lock{recent_mu_};
  if (!recent_ids_.insert(update_id).second) return false;
  recent_order_.push_back(update_id);
  if (recent_order_.size() > options_.recent_updates) {
    recent_ids_.erase(recent_order_.front());
    recent_order_.pop_front();
  }
  return true;
}

void Adapter::Forget(int64_t update_id) {
  // Its place in recent_order_ stays: when that comes to be erased, a later
  // sight of the id is forgotten early, which at worst lets one duplicate in.
  std::lock_guard lock{recent_mu_};
  recent_ids_.erase(update_id);
}

void Adapter::TakeOverUnanswered(const Context& ctx, Dispatcher& dispatcher) {
  std::vector<InboundUpdate> taken =
      channel::TakeOverUnanswered(options_.inbound, ctx, account_id_, options_.inbound_timeout, log_, "updates");
  for (size_t i = 0; i < taken.size(); ++i) {
    const InboundUpdate& stored = taken[i];
    Result<nlohmann::json> j = ostrel::json::ParseBounded(stored.body, {kMaxWebhookDepth, kMaxWebhookBody});
    Result<api::Update> update = j ? api::DecodeUpdate(*j) : Result<api::Update>(Fail(j.error()));
    if (!update) {
      // It was decoded once before it was stored: nothing will read it now.
      log_.Warn("Stored update does not decode", {{"update_id", stored.update_id}, {"error", update.error()}});
      Settle(ctx, stored.update_id);
      continue;
    }
    (void)FirstSight(update->update_id);  // a redelivery meanwhile is a duplicate
    // The buffer holds fewer updates than a burst may have left: wait for
    // room rather than drop one.
    while (!dispatcher.Offer(*update)) {
      if (!SleepFor(ctx, std::chrono::milliseconds(20))) {
        // Stopping: what was taken and not handed on goes back.
        std::vector<std::string> rest;
        for (size_t j = i; j < taken.size(); ++j) rest.push_back(taken[j].update_id);
        ReleaseUnanswered(options_.inbound, account_id_, rest, options_.inbound_timeout, log_);
        return;
      }
    }
  }
}

void Adapter::Settle(const Context& ctx, const std::string& update_id) {
  SettleAnswered(options_.inbound, ctx, account_id_, update_id, options_.inbound_timeout, log_);
}

int Adapter::ServeWebhook(const std::optional<std::string_view>& secret_header, std::string_view body) {
  std::shared_ptr<const std::string> secret = secret_.load();
  if (!secret_header || secret_header->empty() || secret == nullptr || secret->empty() ||
      !ConstantTimeEqual(*secret_header, *secret)) {
    log_.Warn("Webhook secret mismatch");
    return 401;
  }
  Result<nlohmann::json> j = ostrel::json::ParseBounded(body, {kMaxWebhookDepth, kMaxWebhookBody});
  if (!j && Is(j.error(), ostrel::json::kErrTooLarge)) {
    log_.Warn("Webhook body too large", {{"size", body.size()}});
    return 413;
  }
  if (!j && Is(j.error(), ostrel::json::kErrTooDeep)) {
    log_.Warn("Webhook JSON nested too deep");
    return 400;
  }
  Result<api::Update> update = j ? api::DecodeUpdate(*j) : Result<api::Update>(Fail("invalid JSON"));
  if (!update) {
    log_.Warn("Webhook JSON decode error", {{"error", update.error()}});
    return 400;
  }
  if (!FirstSight(update->update_id)) {
    log_.Debug("Duplicate update, skipping", {{"update_id", update->update_id}});
    return 200;
  }
  std::shared_ptr<Dispatcher> dispatcher = dispatcher_.load();
  if (dispatcher == nullptr) {
    // Not started yet (a restart's getMe) or stopping: a 503 makes the Bot
    // API deliver the update again, where a 200 would lose it.
    log_.Warn("Dispatcher not ready, asking for the update again", {{"update_id", update->update_id}});
    Forget(update->update_id);
    return 503;
  }
  const int64_t id = update->update_id;
  const std::string stored_id = std::to_string(id);
  auto [store_ctx, cancel] = WithTimeout(Context::Background(), options_.inbound_timeout);
  if (options_.inbound != nullptr) {
    // Stored before the 200: an update acknowledged and then lost with the
    // process would never be delivered again.
    Result<bool> owned = options_.inbound->Record(store_ctx, account_id_, stored_id, body);
    if (!owned) {
      log_.Warn("Update not stored, asking for it again", {{"update_id", id}, {"error", owned.error()}});
      Forget(id);
      return 503;
    }
    if (!*owned) {
      log_.Debug("Update handled before, skipping", {{"update_id", id}});
      return 200;
    }
  }
  if (!dispatcher->Offer(std::move(*update))) {
    log_.Warn("Update refused: dispatch buffer full", {{"update_id", id}});
    if (options_.inbound != nullptr) {
      if (Status s = options_.inbound->Forget(store_ctx, account_id_, stored_id); !s) {
        // Left stored and unanswered: the redelivery is taken for handled,
        // and the next start answers it.
        log_.Warn("Failed to forget refused update", {{"update_id", id}, {"error", s.error()}});
      }
    }
    Forget(id);
    return 503;
  }
  return 200;
}

std::string Adapter::BotId() const {
  std::shared_lock lock{bot_mu_};
  return bot_user_ ? std::to_string(bot_user_->id) : std::string();
}

bool Adapter::IsBotMentioned(const api::Message& message) const {
  std::string username;
  {
    std::shared_lock lock{bot_mu_};
    if (bot_user_) username = bot_user_->username;
  }
  if (username.empty()) return false;
  const std::string handle = "@" + AsciiLower(username);
  for (const api::MessageEntity& e : message.entities) {
    if (e.type != "mention" && e.type != "bot_command") continue;
    std::optional<std::string> text = Utf16Slice(message.text, e.offset, e.length);
    if (!text) continue;
    const std::string lower = AsciiLower(*text);
    if (e.type == "mention" && lower == handle) return true;
    if (e.type == "bot_command" && lower.find(handle) != std::string::npos) return true;
  }
  return false;
}

bool Adapter::ShouldProcess(const api::Message& message, bool need_mention) const {
  const std::string& type = message.chat.type;
  if (type == "private") {
    if (config_.dm_policy == kPolicyOpen) return true;
    if (config_.dm_policy == kPolicyDisabled) return false;
    return message.from && std::ranges::contains(config_.allowed_users, std::to_string(message.from->id));
  }
  if (api::IsGroupChat(type)) {
    if (config_.group_policy == kPolicyOpen) return true;
    if (config_.group_policy == kPolicyDisabled) return false;
    auto it = config_.groups.find(std::to_string(message.chat.id));
    if (it == config_.groups.end() || !it->second.enabled) return false;
    bool bot_known;
    {
      std::shared_lock lock{bot_mu_};
      bot_known = bot_user_.has_value();
    }
    if (need_mention && it->second.require_mention && bot_known && !IsBotMentioned(message)) return false;
    if (!it->second.allowed_senders.empty() && message.from &&
        !std::ranges::contains(it->second.allowed_senders, std::to_string(message.from->id))) {
      return false;
    }
    return true;
  }
  // A channel's posts come from whoever administers it, whom the account
  // knows nothing of: only the channels the owner listed are heard. Any
  // other kind of chat is nobody's the account allowed.
  if (type == "channel") return std::ranges::contains(config_.allowed_channels, std::to_string(message.chat.id));
  return false;
}

Envelope Adapter::MessageToEnvelope(const api::Message& m) const {
  Envelope e;
  const std::string chat_id = std::to_string(m.chat.id);
  e.id = "tg:" + chat_id + ":" + std::to_string(m.message_id);
  e.timestamp = TimePoint(std::chrono::seconds(m.date));
  e.channel_name = account_id_;
  e.account_id = account_id_;
  e.sender_id = m.from ? std::to_string(m.from->id) : chat_id;
  e.sender_name = m.from ? FullName(*m.from) : std::string();
  e.recipient_id = BotId();
  e.body = m.text.empty() ? m.caption : m.text;
  const std::string& type = m.chat.type;
  e.chat_type = type == "private"       ? std::string(kChatDirect)
                : api::IsGroupChat(type) ? std::string(kChatGroup)
                : type == "channel"      ? std::string(kChatChannel)
                                         : std::string();
  if (m.message_thread_id != 0) e.thread_id = std::to_string(m.message_thread_id);
  if (m.reply_to_message) e.reply_to = "tg:" + chat_id + ":" + std::to_string(m.reply_to_message->message_id);
  e.metadata["origin_chat_id"] = chat_id;
  if (api::IsGroupChat(type) || type == "channel") e.metadata["chat_id"] = chat_id;
  if (api::IsGroupChat(type)) e.metadata["chat_title"] = m.chat.title;
  if (m.message_thread_id != 0) e.metadata["thread_id"] = e.thread_id;

  auto attach = [&](std::string_view content, const std::string& file_id, std::string mime, std::string name,
                    int64_t size) {
    e.content_type = std::string(content);
    e.attachments.push_back(Attachment{.type = std::string(content),
                                       .url = "tg://file/" + file_id,
                                       .mime_type = std::move(mime),
                                       .size = size,
                                       .name = std::move(name),
                                       .metadata = {{"file_id", file_id}}});
  };
  if (!m.photo.empty()) {
    const api::PhotoSize& largest = m.photo.back();
    attach(kContentImage, largest.file_id, "image/jpeg", "", largest.file_size);
  } else if (m.video) {
    attach(kContentVideo, m.video->file_id, m.video->mime_type, m.video->file_name, m.video->file_size);
  } else if (m.audio) {
    attach(kContentAudio, m.audio->file_id, m.audio->mime_type, m.audio->file_name, m.audio->file_size);
  } else if (m.voice) {
    attach(kContentAudio, m.voice->file_id, m.voice->mime_type, "", m.voice->file_size);
  } else if (m.document) {
    attach(kContentDocument, m.document->file_id, m.document->mime_type, m.document->file_name,
           m.document->file_size);
  } else if (m.location) {
    e.content_type = std::string(kContentLocation);
  } else if (m.sticker && !m.has_contact) {
    attach(kContentImage, m.sticker->file_id, "image/webp", "", m.sticker->file_size);
  } else {
    e.content_type = std::string(kContentText);
  }
  return e;
}

Envelope Adapter::CallbackToEnvelope(const api::CallbackQuery& q) const {
  Envelope e;
  e.id = "tg:cb:" + q.id;
  e.timestamp = options_.clock->Now();
  e.channel_name = account_id_;
  e.account_id = account_id_;
  e.sender_id = std::to_string(q.from.id);
  e.sender_name = FullName(q.from);
  e.recipient_id = BotId();
  e.body = q.data;
  e.content_type = std::string(kContentText);
  const bool group = q.message && api::IsGroupChat(q.message->chat.type);
  e.chat_type = group ? std::string(kChatGroup) : std::string(kChatDirect);
  e.metadata["callback_query_id"] = q.id;
  if (q.message) {
    const std::string chat_id = std::to_string(q.message->chat.id);
    e.metadata["original_message_id"] = std::to_string(q.message->message_id);
    e.metadata["origin_chat_id"] = chat_id;
    if (group) e.metadata["chat_id"] = chat_id;
  }
  return e;
}

void Adapter::AnswerCallback(const Context& ctx, const std::string& id, const std::string& text) {
  (void)client_.AnswerCallbackQuery(ctx, {.callback_query_id = id, .text = text});  // its failure is ignored
}

void Adapter::HandleEscalationCallback(const Context& ctx, const api::CallbackQuery& q) {
  std::optional<EscalationPress> press = ParseEscalationCallback(q.data);
  if (!press) return AnswerCallback(ctx, q.id, "Invalid callback data");
  if (resolver_ == nullptr) return AnswerCallback(ctx, q.id, "Escalation system not configured");
  Result<std::string> answer = resolver_->Resolve(ctx, account_id_, *press, q.from.id);
  if (!answer) {
    log_.Error("escalation resolve failed",
               {{"escalation_id", press->escalation_id}, {"decision", press->decision}, {"error", answer.error()}});
    return AnswerCallback(ctx, q.id, "Failed to process approval request");
  }
  AnswerCallback(ctx, q.id, *answer);
}

bool Adapter::Process(const Context& ctx, const api::Update& u, const EnvelopeHandler& handler) {
  // The envelope names its stored update, so that the run's answer marks it
  // answered. A handler that fails answers nothing: the update is done.
  auto hand_on = [&](Envelope e, const char* failure) {
    if (options_.inbound != nullptr) e.metadata[std::string(kMetaInboundUpdate)] = std::to_string(u.update_id);
    if (Status s = handler(ctx, e); !s) {
      log_.Warn(failure, {{"envelope_id", e.id}, {"error", s.error()}});
      return false;
    }
    return true;
  };
  if (u.message) {
    if (!ShouldProcess(*u.message, true)) return false;
    health_.MarkMessageReceived();
    return hand_on(MessageToEnvelope(*u.message), "Handler rejected envelope");
  }
  if (u.edited_message) {
    if (!ShouldProcess(*u.edited_message, true)) return false;
    health_.MarkMessageReceived();
    Envelope e = MessageToEnvelope(*u.edited_message);
    e.metadata["edited"] = "true";
    return hand_on(std::move(e), "Handler rejected edited message");
  }
  if (u.channel_post) {
    if (!ShouldProcess(*u.channel_post, false)) return false;
    health_.MarkMessageReceived();
    Envelope e = MessageToEnvelope(*u.channel_post);
    e.chat_type = std::string(kChatChannel);
    return hand_on(std::move(e), "Handler rejected channel post");
  }
  if (u.callback_query) {
    const api::CallbackQuery& q = *u.callback_query;
    if (!q.message) return false;
    api::Message as_press = *q.message;
    as_press.from = q.from;
    if (!ShouldProcess(as_press, false)) return false;
    health_.MarkMessageReceived();
    if (q.data.size() > 3 && q.data.starts_with("esc:")) {
      HandleEscalationCallback(ctx, q);
      return false;
    }
    // A "Try again" press would reach the model as the text "retry:<run>";
    // re-running needs the run's message, which is not kept, so the user is
    // asked to send it again and no run starts.
    if (q.data.starts_with("retry:")) {
      AnswerCallback(ctx, q.id, "Please send your message again.");
      return false;
    }
    AnswerCallback(ctx, q.id, "");
    return hand_on(CallbackToEnvelope(q), "Handler rejected callback query");
  }
  if (u.my_chat_member) {
    const std::string& status = u.my_chat_member->new_chat_member.status;
    const log::Fields fields{{"chat_id", u.my_chat_member->chat.id}, {"chat_type", u.my_chat_member->chat.type}};
    if (status == "member" || status == "administrator") log_.Info("Bot added to chat", fields);
    if (status == "left" || status == "kicked") log_.Info("Bot removed from chat", fields);
  }
  return false;
}

}  // namespace ostrel::channel::telegram
