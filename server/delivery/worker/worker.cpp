#include "server/delivery/worker/worker.h"

#include <algorithm>
#include <utility>

#include "lib/runtime/clock.h"
#include "lib/runtime/gotext.h"
#include "lib/runtime/guard.h"
#include "server/channel/account.h"
#include "server/channel/registry.h"
#include "server/db/listen_loop.h"
#include "server/db/pool.h"
#include "server/delivery/outbox/outbox.h"
#include "server/delivery/preferences/preferences.h"
#include "server/delivery/presence/presence.h"
#include "server/delivery/ratelimit/rate_limiter.h"
#include "server/delivery/router/router.h"
#include "server/events/bus.h"

namespace ostrel::delivery::worker {
namespace {

using namespace std::chrono_literals;

constexpr auto kMaxRetryDelay = std::chrono::nanoseconds(1h);
// Longest wait for the statements that record a send that happened.
constexpr auto kBookkeepingTimeout = 10s;

// Options out of range take the defaults the header declares.
Worker::Options Normalised(Worker::Options o) {
  const Worker::Options defaults;
  if (o.poll_interval <= 0ns) o.poll_interval = defaults.poll_interval;
  if (o.retry_base <= 0ns) o.retry_base = defaults.retry_base;
  if (o.max_retries < 1) o.max_retries = defaults.max_retries;
  if (o.maintenance_interval <= 0ns) o.maintenance_interval = defaults.maintenance_interval;
  if (o.listen_retry <= 0ns) o.listen_retry = defaults.listen_retry;
  if (o.retention <= 0ns) o.retention = defaults.retention;
  if (o.prune_interval <= 0ns) o.prune_interval = defaults.prune_interval;
  return o;
}

// The parts of a message in the row's sent_parts: each part the platform
// accepts is written down before the next one goes, so that a retry, or a
// send resumed after a crash, starts after it. The writes use the
// bookkeeping context: a stop in the middle of a send still records what
// arrived.
class OutboxPartLog final : public channel::PartLog {
 public:
  OutboxPartLog(outbox::OutboxStore& outbox, const Context& ctx, const OutboxEntry& entry, const log::Logger& log)
      : outbox_(outbox), ctx_(ctx), id_(entry.id), sent_(entry.sent_parts), log_(log) {}

  std::vector<std::string> Sent() const override { return sent_; }
  void Record(const std::string& part_id) override {
    sent_.push_back(part_id);
    auto [ctx, cancel] = WithTimeout(WithoutCancel(ctx_), kBookkeepingTimeout);
    Status st = outbox_.AddSentPart(ctx, id_, part_id);
    if (!st) log_.Warn("failed to record a delivered part", {{"id", id_}, {"error", st.error()}});
  }

 private:
  outbox::OutboxStore& outbox_;
  const Context ctx_;
  const std::string id_;
  std::vector<std::string> sent_;
  const log::Logger& log_;
};

}  // namespace

Worker::Worker(Options options, Deps deps)
    : options_(Normalised(options)), deps_(std::move(deps)), log_(deps_.logger.Component("delivery-worker")) {}

Worker::~Worker() { Stop(); }

void Worker::SetDLQ(std::shared_ptr<DLQMover> mover) {
  std::lock_guard lock{slots_mu_};
  dlq_ = std::move(mover);
}

void Worker::SetEscalator(std::shared_ptr<Escalator> escalator) {
  std::lock_guard lock{slots_mu_};
  escalator_ = std::move(escalator);
}

void Worker::Start(const Context& ctx) {
  if (started_) return;
  started_ = true;
  auto [run_ctx, cancel] = WithCancel(ctx);
  cancel_ = std::move(cancel);
  run_ctx_ = run_ctx;
  if (deps_.bus != nullptr) {
    read_loop_ = std::jthread([this, run_ctx] { ReadReceipts(run_ctx); });
  }
  if (deps_.pool != nullptr) {
    listener_ = std::jthread([this, run_ctx] { Listen(run_ctx); });
  }
  loop_ = std::jthread([this, run_ctx](std::stop_token stop) { Run(stop, run_ctx); });
}

void Worker::Stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  if (cancel_) cancel_();
  loop_.request_stop();
  wake_cv_.notify_all();
  if (read_loop_.joinable()) read_loop_.join();
  if (listener_.joinable()) listener_.join();
  if (loop_.joinable()) loop_.join();
  // The loop starts no lane any more; the lanes end with the context.
  std::map<std::string, std::unique_ptr<Lane>, std::less<>> lanes;
  {
    std::lock_guard lock{lanes_mu_};
    lanes.swap(lanes_);
  }
  lanes.clear();  // joins
}

bool Worker::Drain(std::chrono::nanoseconds bound) {
  if (!started_ || stopped_) return true;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  DispatchDue(run_ctx_);  // rows queued just now get their lanes without waiting for a wake-up
  std::unique_lock lock{lanes_mu_};
  return lanes_cv_.wait_until(lock, deadline, [this] {
    return std::ranges::all_of(lanes_, [](const auto& lane) { return lane.second->done; });
  });
}

void Worker::Wake() {
  {
    std::lock_guard lock{wake_mu_};
    woken_ = true;  // a wake-up already waiting absorbs this one
  }
  wake_cv_.notify_all();
}

void Worker::Run(std::stop_token stop, Context ctx) {
  // The end of the context wakes the wait like a stop request.
  DoneCallback on_done = ctx.OnDone([this] { wake_cv_.notify_all(); });
  auto next_poll = std::chrono::steady_clock::now() + options_.poll_interval;
  // The first maintenance pass comes at once: rows a previous process left
  // half sent, and holds that ended while it was down, wait no interval.
  auto next_maintenance = std::chrono::steady_clock::now();
  for (;;) {
    bool woken = false;
    {
      std::unique_lock lock{wake_mu_};
      wake_cv_.wait_until(lock, stop, std::min(next_poll, next_maintenance),
                          [&] { return woken_ || ctx.Done(); });
      if (stop.stop_requested() || ctx.Done()) return;
      woken = woken_;
      woken_ = false;
    }
    // Maintenance keeps its own schedule: a steady stream of wake-ups must
    // not hold back quiet-hours releases, expiry and stale-row recovery.
    auto now = std::chrono::steady_clock::now();
    if (now >= next_maintenance) {
      RunMaintenance(ctx);
      now = std::chrono::steady_clock::now();
      next_maintenance = now + options_.maintenance_interval;
    }
    if (woken || now >= next_poll) {
      DispatchDue(ctx);
      next_poll = std::chrono::steady_clock::now() + options_.poll_interval;
    }
  }
}

void Worker::DispatchDue(const Context& ctx) {
  Result<std::vector<std::string>> due = deps_.outbox.DueLanes(ctx);
  if (!due) {
    if (!ctx.Done()) log_.Error("failed to claim outbox entries", {{"error", due.error()}});
    return;
  }
  std::vector<std::unique_ptr<Lane>> ended;  // joined below, with no lock held
  std::lock_guard lock{lanes_mu_};
  for (auto it = lanes_.begin(); it != lanes_.end();) {
    if (it->second->done) {
      ended.push_back(std::move(it->second));
      it = lanes_.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::string& name : *due) {
    if (auto it = lanes_.find(name); it != lanes_.end()) {
      it->second->wake = true;
      continue;
    }
    auto lane = std::make_unique<Lane>();
    Lane* raw = lane.get();
    lane->thread = std::jthread([this, ctx, raw, name] { DrainLane(ctx, name, raw); });
    lanes_.emplace(name, std::move(lane));
  }
}

void Worker::DrainLane(const Context& ctx, const std::string& lane, Lane* self) {
  // Held from the check for a wake-up that finds none until the lane is
  // marked done: a dispatch in between would wake a lane that no longer
  // claims, and its row would wait for the next poll. After it, a dispatch
  // finds the lane done and starts a new one.
  std::unique_lock<std::mutex> retiring;
  // One row at a time: a claimed row never waits in "routing" behind a slow
  // send, where stale-row recovery would take it for abandoned.
  for (;;) {
    if (ctx.Done()) break;
    Result<std::vector<OutboxEntry>> claimed = deps_.outbox.ClaimPendingOf(ctx, lane, 1);
    if (!claimed) {
      // The next poll starts the lane again.
      if (!ctx.Done()) log_.Error("failed to claim outbox entries", {{"channel", lane}, {"error", claimed.error()}});
      break;
    }
    if (ctx.Done()) {
      // Claimed as the worker stopped: the row waits for the next start.
      ReleaseClaimed(ctx, claimed.value());
      break;
    }
    if (claimed->empty()) {
      if (self == nullptr) return;
      if (lane_idle_hook_) lane_idle_hook_(lane);
      retiring = std::unique_lock{lanes_mu_};
      // A row that came while this claim ran: claim again rather than retire.
      if (!std::exchange(self->wake, false)) break;
      retiring.unlock();
      continue;
    }
    DeliverEntry(ctx, std::move(claimed->front()));
  }
  if (self == nullptr) return;
  if (!retiring.owns_lock()) retiring = std::unique_lock{lanes_mu_};
  self->done = true;
  retiring.unlock();
  lanes_cv_.notify_all();
}

void Worker::ReleaseClaimed(const Context& ctx, const std::vector<OutboxEntry>& entries) {
  auto [book_ctx, cancel] = WithTimeout(WithoutCancel(ctx), kBookkeepingTimeout);
  for (const OutboxEntry& entry : entries) {
    if (Status st = deps_.outbox.Release(book_ctx, entry.id); !st) {
      log_.Warn("failed to release interrupted delivery", {{"id", entry.id}, {"error", st.error()}});
    }
  }
}

void Worker::ProcessBatch(const Context& ctx) {
  // The second round sends what the first routed into its targets' lanes.
  for (int round = 0; round < 2; ++round) {
    Result<std::vector<std::string>> due = deps_.outbox.DueLanes(ctx);
    if (!due) return;
    for (const std::string& lane : *due) DrainLane(ctx, lane, nullptr);
  }
}

void Worker::Listen(Context ctx) {
  db::RunListenLoop(ctx, *deps_.pool, outbox::kNotifyChannel,
                    db::ListenLoopOptions{.wait_timeout = 60s,
                                          .acquire_timeout = 10s,
                                          .initial_backoff = options_.listen_retry,
                                          .max_backoff = options_.listen_retry},
                    db::ListenHandlers{.on_notification = [this](const db::Notification&) { Wake(); }}, log_);
}

void Worker::ReadReceipts(Context ctx) {
  std::optional<events::Subscription> sub = deps_.bus->Subscribe({events::kMessageRead});
  if (!sub) return;
  for (;;) {
    Result<events::Event> event = sub->Receive(ctx);
    if (!event) return;  // cancelled, or the bus closed
    const auto* read = std::get_if<events::MessageReadPayload>(&event->payload);
    if (read == nullptr) continue;
    Result<std::pair<std::string, std::string>> marked = deps_.outbox.MarkRead(ctx, read->provider_msg_id);
    if (!marked) {
      log_.Warn("failed to mark message read", {{"provider_msg_id", read->provider_msg_id}, {"error", marked.error()}});
      continue;
    }
    if (marked->first.empty()) continue;
    log_.Debug("message read receipt processed", {{"entry_id", marked->first}, {"channel", read->channel_name}});
    deps_.bus->Publish(ctx, events::Event{.type = events::kDeliveryRead,
                                          .payload = events::DeliveryReadPayload{.delivery_id = marked->first,
                                                                                 .channel = read->channel_name,
                                                                                 .read_at = read->read_at}});
  }
}

void Worker::RunMaintenance(const Context& ctx) {
  // Expiry first: a quiet-hours row whose deadline passed must not be
  // released to "pending".
  if (Result<int64_t> n = deps_.outbox.SetExpired(ctx); !n) {
    log_.Warn("expire maintenance failed", {{"error", n.error()}});
  } else if (*n > 0) {
    log_.Info("expired outbox entries", {{"count", *n}});
  }
  if (Result<int64_t> n = deps_.outbox.ReleaseHeldQuietHours(ctx); !n) {
    log_.Warn("quiet hours release failed", {{"error", n.error()}});
  } else if (*n > 0) {
    log_.Info("released quiet-hours held entries", {{"count", *n}});
  }
  if (Result<int64_t> n = deps_.outbox.RecoverStale(ctx); !n) {
    log_.Warn("stale entry recovery failed", {{"error", n.error()}});
  } else if (*n > 0) {
    log_.Info("recovered stale outbox entries", {{"count", *n}});
  }
  const auto now = std::chrono::steady_clock::now();
  if (next_prune_ && now < *next_prune_) return;
  next_prune_ = now + options_.prune_interval;
  if (Result<int64_t> n = deps_.outbox.DeleteEndedBefore(ctx, options_.retention); !n) {
    log_.Warn("outbox pruning failed", {{"error", n.error()}});
  } else if (*n > 0) {
    log_.Info("pruned ended outbox entries", {{"count", *n}, {"retention", FormatDuration(options_.retention)}});
  }
}

void Worker::RouteUntargeted(const Context& ctx, const OutboxEntry& entry) {
  std::vector<ChannelTarget> targets;
  if (deps_.preferences != nullptr && deps_.tracker != nullptr) {
    auto [prefs, err] = deps_.preferences->Get(ctx);
    if (err) prefs = preferences::DefaultPreferences();
    std::optional<CategorySpec> spec = LookupCategory(entry.category);
    if (!spec) spec = LookupCategory(kCategoryResponse);
    targets = router::ResolveTargets(OutboundDelivery{.category = entry.category}, *spec, prefs, *deps_.tracker, log_);
  }
  if (targets.empty()) {
    log_.Warn("delivery failed: no target channel resolved", {{"id", entry.id}, {"category", entry.category}});
    GiveUp(ctx, entry, {.reason = kReasonNoTarget, .error = "no target channel resolved",
                        .event_error = "no target channel"});
    return;
  }
  // The other targets get copies of their own, keyed as the router keys its
  // fan-out copies.
  std::vector<OutboundDelivery> copies;
  for (size_t i = 1; i < targets.size(); ++i) {
    copies.push_back(OutboundDelivery{.id = NewID(),
                                      .idempotency_key = entry.idempotency_key + ":" + targets[i].channel_name,
                                      .category = entry.category,
                                      .urgency = entry.urgency,
                                      .title = entry.title,
                                      .body = entry.body,
                                      .blocks = entry.blocks,
                                      .structured_data = entry.structured_data,
                                      .expires_at = entry.deliver_by,
                                      .target_channel = targets[i].channel_name,
                                      .session_id = entry.session_id,
                                      .run_id = entry.run_id,
                                      .escalation_id = entry.escalation_id});
  }
  if (Status st = deps_.outbox.Route(ctx, entry.id, targets.front().channel_name, copies); !st) {
    if (ctx.Done()) return ReleaseClaimed(ctx, {entry});
    // Left "routing": stale-row recovery offers it again.
    log_.Error("failed to route outbox entry", {{"id", entry.id}, {"error", st.error()}});
    return;
  }
  log_.Debug("routed outbox entry", {{"id", entry.id}, {"channel", targets.front().channel_name},
                                     {"copies", static_cast<int64_t>(copies.size())}});
  Wake();  // the routed row's lane starts now, not at the next poll
}

void Worker::DeliverEntry(const Context& ctx, OutboxEntry entry) {
  if (entry.deliver_by && deps_.clock->Now() > *entry.deliver_by) {
    (void)deps_.outbox.SetFailed(ctx, entry.id, "expired: past deliver_by deadline");  // nothing else to do
    return;
  }

  // The lane of rows that name no channel only routes them: each is then
  // sent in its target's lane, and a slow platform holds back no other
  // account's copies.
  if (entry.target_channel.empty() && entry.origin_channel.empty()) return RouteUntargeted(ctx, entry);
  const std::string channel_name = entry.target_channel.empty() ? entry.origin_channel : entry.target_channel;

  std::shared_ptr<channel::Channel> ch = deps_.registry.Get(channel_name);
  if (ch == nullptr) {
    const std::string error = "channel not found: " + channel_name;
    // An enabled account without a running adapter is between the tries of
    // a failed start, or not started yet: the row keeps its retries, and
    // may find the account up before they run out.
    if (AccountEnabled(ctx, channel_name)) return HandleFailure(ctx, entry, channel_name, "", error, 0);
    GiveUp(ctx, entry, {.reason = kReasonChannelNotFound, .error = error, .escalate_channel = channel_name});
    return;
  }

  // The origin's chat and thread belong to the origin's account.
  const bool on_origin = entry.origin_channel.empty() || entry.origin_channel == channel_name;
  const std::string thread = on_origin ? entry.origin_thread_id : std::string();
  const std::string recipient = ResolveRecipient(ctx, entry, channel_name, on_origin);
  if (recipient.empty()) {
    GiveUp(ctx, entry, {.reason = kReasonNoTarget, .error = "no recipient_id for channel " + channel_name,
                        .event_error = "no recipient"});
    return;
  }

  if (Status st = deps_.outbox.SetDelivering(ctx, entry.id, channel_name); !st) {
    if (ctx.Done()) return ReleaseClaimed(ctx, {entry});
    log_.Error("failed to set delivering state", {{"id", entry.id}, {"error", st.error()}});
    return;
  }
  entry.target_channel = channel_name;

  const channel::Capabilities caps = ch->Capabilities();
  channel::OutboundMessage message{.body = entry.body,
                                   .blocks = entry.blocks,
                                   .thread_id = thread,
                                   .format = caps.rich_text_format == "markdown" ? channel::MessageFormat::kMarkdown
                                                                                 : channel::MessageFormat::kUnset};
  OutboxPartLog parts(deps_.outbox, ctx, entry, log_);
  message.parts = &parts;
  if (caps.typing && entry.sent_parts.empty()) {
    (void)ch->SendTyping(ctx, recipient);  // cosmetic; its failure changes nothing
  }

  const auto start = std::chrono::steady_clock::now();
  auto* threading = dynamic_cast<channel::ThreadingChannel*>(ch.get());
  Result<std::optional<channel::DeliveryReceipt>> sent = Guard([&] {
    if (!message.thread_id.empty() && threading != nullptr) {
      return threading->SendInThread(ctx, recipient, message.thread_id, message);
    }
    return ch->Send(ctx, recipient, message);
  });
  const int64_t latency_ms = MillisSince(start);
  // What the send did is written down even when the worker is stopping: a
  // stop between the send and its record would send the message again
  // after recovery.
  auto [book_ctx, book_cancel] = WithTimeout(WithoutCancel(ctx), kBookkeepingTimeout);
  if (!sent) {
    // Cut short by the stop, not refused: the row waits for the next start
    // with no attempt counted.
    if (ctx.Done()) return ReleaseClaimed(ctx, {entry});
    if (const auto wait = channel::RetryAfter(sent.error()); wait > std::chrono::nanoseconds::zero()) {
      Postpone(book_ctx, entry, channel_name, recipient, sent.error().message(), wait, latency_ms);
      return;
    }
    HandleFailure(book_ctx, entry, channel_name, recipient, sent.error().message(), latency_ms);
    return;
  }
  const std::string provider_id = sent->has_value() ? (*sent)->message_id : std::string();
  if (Status st = deps_.outbox.RecordAttempt(book_ctx, entry.id, channel_name, recipient, outbox::kAttemptSent,
                                              provider_id, "", latency_ms);
      !st) {
    log_.Warn("failed to record delivery attempt", {{"id", entry.id}, {"error", st.error()}});
  }
  if (Status st = deps_.outbox.SetDelivered(book_ctx, entry.id); !st) {
    log_.Warn("failed to mark entry as delivered", {{"id", entry.id}, {"error", st.error()}});
  }
  if (deps_.tracker != nullptr) deps_.tracker->RecordActivity(channel_name, presence::kOutbound, deps_.clock->Now());
  if (deps_.limiter != nullptr) deps_.limiter->Record(entry.category);
  log_.Info("message delivered",
            {{"id", entry.id}, {"channel", channel_name}, {"category", entry.category}, {"latency_ms", latency_ms}});
  if (deps_.bus != nullptr) {
    deps_.bus->Publish(ctx, events::Event{.type = events::kDeliverySent,
                                          .timestamp = deps_.clock->Now(),
                                          .session_id = entry.session_id,
                                          .run_id = entry.run_id,
                                          .payload = events::DeliverySentPayload{.delivery_id = entry.id,
                                                                                 .channel_name = channel_name,
                                                                                 .latency_ms = latency_ms}});
  }
}

void Worker::HandleFailure(const Context& ctx, const OutboxEntry& entry, const std::string& channel,
                           const std::string& recipient, const std::string& error, int64_t latency_ms) {
  // The attempt row is bookkeeping; the retry decision does not depend on it.
  (void)deps_.outbox.RecordAttempt(ctx, entry.id, channel, recipient, outbox::kAttemptFailed, "", error, latency_ms);
  const int attempt = entry.attempt_count + 1;
  if (attempt < entry.max_attempts && attempt < options_.max_retries) {
    auto delay = options_.retry_base;
    for (int i = 0; i < entry.attempt_count && delay < kMaxRetryDelay; ++i) delay *= 2;
    delay = std::min(delay, kMaxRetryDelay);
    const TimePoint retry_at =
        deps_.clock->Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(delay);
    if (Status st = deps_.outbox.ScheduleRetry(ctx, entry.id, error, retry_at); !st) {
      log_.Error("failed to schedule retry", {{"id", entry.id}, {"error", st.error()}});
    }
    log_.Info("delivery scheduled for retry",
              {{"id", entry.id}, {"channel", channel}, {"attempt", attempt}, {"retry_at", FormatRFC3339Nano(retry_at)}});
    return;
  }
  log_.Warn("delivery permanently failed",
            {{"id", entry.id}, {"channel", channel}, {"attempts", attempt}, {"error", error}});
  GiveUp(ctx, entry, {.reason = kReasonExhaustedRetries, .error = error, .attempt = attempt,
                      .escalate_channel = channel});
}

std::string Worker::ResolveRecipient(const Context& ctx, const OutboxEntry& entry, const std::string& channel,
                                     bool on_origin) {
  // A copy for another account goes to that account's own default
  // recipient, as the origin's chat belongs to the origin's account.
  if (on_origin && !entry.origin_recipient.empty()) return entry.origin_recipient;
  if (deps_.accounts == nullptr) return {};
  Result<std::optional<channel::Account>> account = deps_.accounts->Get(ctx, channel);
  if (!account || !account->has_value() || (*account)->default_recipient.empty()) return {};
  log_.Debug("using default_recipient for delivery", {{"id", entry.id}, {"channel", channel}});
  return (*account)->default_recipient;
}

bool Worker::AccountEnabled(const Context& ctx, const std::string& channel) {
  if (deps_.accounts == nullptr) return false;
  Result<std::optional<channel::Account>> account = deps_.accounts->Get(ctx, channel);
  return account && account->has_value() && (*account)->enabled;
}

void Worker::GiveUp(const Context& ctx, const OutboxEntry& entry, const Failure& failure) {
  (void)deps_.outbox.SetFailed(ctx, entry.id, failure.error);  // escalation or the DLQ keeps the record
  PublishFailed(ctx, entry, failure.event_error.empty() ? failure.error : failure.event_error, failure.attempt);
  if (!failure.escalate_channel.empty() && Escalate(ctx, entry, failure.escalate_channel, failure.error)) return;
  MoveToDLQ(ctx, entry, failure.reason, failure.error);
}

void Worker::Postpone(const Context& ctx, const OutboxEntry& entry, const std::string& channel,
                      const std::string& recipient, const std::string& error, std::chrono::nanoseconds wait,
                      int64_t latency_ms) {
  (void)deps_.outbox.RecordAttempt(ctx, entry.id, channel, recipient, outbox::kAttemptFailed, "", error, latency_ms);
  const TimePoint retry_at =
      deps_.clock->Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(wait);
  if (Status st = deps_.outbox.Postpone(ctx, entry.id, error, retry_at); !st) {
    log_.Error("failed to postpone delivery", {{"id", entry.id}, {"error", st.error()}});
    return;
  }
  log_.Info("delivery postponed at the platform's request",
            {{"id", entry.id}, {"channel", channel}, {"retry_at", FormatRFC3339Nano(retry_at)}});
}

bool Worker::Escalate(const Context& ctx, const OutboxEntry& entry, std::string_view channel,
                      std::string_view error) {
  std::shared_ptr<Escalator> escalator;
  {
    std::lock_guard lock{slots_mu_};
    escalator = escalator_;
  }
  if (escalator == nullptr) return false;
  Result<bool> done = Guard([&] { return escalator->Escalate(ctx, entry, channel, error); });
  if (!done) {
    log_.Warn("escalation failed", {{"id", entry.id}, {"error", done.error()}});
    return false;
  }
  return *done;
}

void Worker::MoveToDLQ(const Context& ctx, const OutboxEntry& entry, std::string_view reason,
                       std::string_view detail) {
  std::shared_ptr<DLQMover> mover;
  {
    std::lock_guard lock{slots_mu_};
    mover = dlq_;
  }
  if (mover == nullptr) return;
  Status moved = Guard([&] { return mover->MoveToDLQ(ctx, entry, reason, detail.empty() ? reason : detail); });
  const std::optional<Error> err = moved ? std::nullopt : std::optional<Error>(moved.error());
  if (err) log_.Warn("failed to move to DLQ", {{"id", entry.id}, {"error", *err}});
}

void Worker::PublishFailed(const Context& ctx, const OutboxEntry& entry, std::string error, int attempt) {
  if (deps_.bus == nullptr) return;
  deps_.bus->Publish(ctx, events::Event{.type = events::kDeliveryFailed,
                                        .timestamp = deps_.clock->Now(),
                                        .session_id = entry.session_id,
                                        .run_id = entry.run_id,
                                        .payload = events::DeliveryFailedPayload{.delivery_id = entry.id,
                                                                                 .channel_name = entry.target_channel,
                                                                                 .error = std::move(error),
                                                                                 .attempt = attempt}});
}

}  // namespace ostrel::delivery::worker
