/*
 * Records approval requests through the store and moves each through its stages. Escalate runs on
 * the caller's thread up to and including the first notice. Later puts message edits and repeated
 * notices into a queue per channel, which RunLane drains on a shared worker thread. Expiry has two
 * entrances, ExpireStale and a late Resolve, which meet in AnnounceExpiry. failed_notices_ under
 * mu_ and lanes_ under lanes_mu_ are the mutable tables; neither mutex is held during a call to
 * the store, the notifier or the bus. The collaborators must outlive the handler, since its
 * destructor waits for queued calls that use them.
 */
#include "server/escalation/handler.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/runtime/gotext.h"
#include "lib/runtime/guard.h"
#include "lib/runtime/worker_threads.h"
#include "server/events/bus.h"
#include "server/events/catalogue.h"

namespace ostrel::escalation {
namespace {

// The server's offset from UTC at `t`; zero when the zone cannot be read.
std::chrono::seconds LocalOffset(TimePoint t) {
  // The zone lookup throws when the time zone database cannot be loaded; falling back to UTC keeps
  // an event from failing over its time format.
  try {
    return std::chrono::current_zone()->get_info(std::chrono::time_point_cast<std::chrono::seconds>(t)).offset;
  } catch (const std::exception&) {
    return std::chrono::seconds{0};
  }
}

// Replaces values that would make a request expire at birth or a retry fall due at once. A
// notice_sends of 0 becomes 3, while 1 is kept and means no retry. The two other budgets pass
// through as given.
Handler::Options Normalized(Handler::Options o) {
  if (o.default_timeout <= std::chrono::nanoseconds::zero()) o.default_timeout = std::chrono::minutes(5);
  if (o.notice_sends <= 0) o.notice_sends = 3;
  if (o.notice_retry <= std::chrono::nanoseconds::zero()) o.notice_retry = std::chrono::seconds(60);
  return o;
}

}  // namespace

// The offset is looked up for `t` itself, not for the present, so a time beyond a daylight saving
// change is shown with the offset in force then.
std::string EventTime(TimePoint t) { return FormatRFC3339(t, LocalOffset(t)); }

Handler::Handler(Deps deps, Options options)
    : store_(deps.store),
      waiter_(deps.waiter),
      runs_(deps.runs),
      notices_(deps.notices),
      owner_(std::move(deps.owner)),
      bus_(deps.bus),
      clock_(*deps.clock),
      log_(deps.logger.Component("escalation-handler")),
      options_(Normalized(options)) {
  // Parent of the context of every lane call, so a single cancel in the destructor reaches the
  // running call and those still queued.
  std::tie(lanes_ctx_, end_lanes_) = WithCancel(Context::Background());
}

// Cancels first and waits second: the queued calls still run, but under a context that has already
// ended. The wait is needed because they capture `this`. No other thread may still be calling the
// handler, as a call queued now would extend the wait.
Handler::~Handler() {
  end_lanes_();
  std::unique_lock lock{lanes_mu_};
  lanes_idle_.wait(lock, [this] { return lanes_.empty(); });
}

void Handler::Later(const std::string& channel, std::function<void(const Context&)> call) {
  {
    std::lock_guard lock{lanes_mu_};
    // The presence of the key, not the length of the queue, says that a worker owns the lane. An
    // empty queue can still have an owner, busy with the call it has just taken out.
    auto [it, idle] = lanes_.try_emplace(channel);
    it->second.push_back(std::move(call));
    if (!idle) return;  // its worker takes it up after the calls before it
  }
  try {
    // The channel name is copied into the task, because the caller's string may be gone by the
    // time a thread picks it up.
    SharedWorkerThreads().Run([this, channel] { RunLane(channel); });
  } catch (const std::exception&) {
    RunLane(channel);  // no thread to hand it to: the caller waits after all
  }
}

// Exactly one thread runs a given lane at a time, which keeps the order of messages within a
// channel. The lock covers the queue alone and is released before the call, so others can queue
// meanwhile.
void Handler::RunLane(const std::string& channel) {
  for (;;) {
    std::function<void(const Context&)> call;
    {
      std::lock_guard lock{lanes_mu_};
      auto it = lanes_.find(channel);
      if (it->second.empty()) {
        // Erased under the same lock that found the queue empty. A concurrent Later therefore
        // either added its call before this check, and it is run here, or finds no key and starts
        // a new worker.
        lanes_.erase(it);
        // Notified with the lock still held: the destructor cannot get past its wait, and destroy
        // the condition variable, before this call is done with it.
        lanes_idle_.notify_all();
        return;
      }
      call = std::move(it->second.front());
      it->second.pop_front();
    }
    // The time limit starts when the call begins, so time spent queued behind a slow call does not
    // count against it.
    auto [ctx, cancel] = WithTimeout(lanes_ctx_, options_.notice_timeout);
    // A call that fails under the guard is logged and the loop goes on; leaving here would keep
    // the channel's key in the map and strand both its later calls and the destructor.
    if (Status st = Guard([&] { call(ctx); }); !st) {
      log_.Error("notice call failed", {{"channel", channel}, {"error", st.error()}});
    }
  }
}

Result<Escalation> Handler::Escalate(const Context& ctx, const EscalateRequest& r) {
  Result<std::string> id = NewEscalationID();
  if (!id) return Fail(id.error());
  // One reading of the clock serves both times, so expires_at minus created_at is exactly the
  // configured lifetime.
  const TimePoint now = clock_.Now();
  Escalation e{.id = std::move(*id),
               .run_id = r.run_id,
               .session_id = r.session_id,
               .tool_name = r.tool_name,
               .tool_call_id = r.tool_call_id,
               .args_summary = r.args_summary,
               .risk_level = r.risk_level,
               .reason = r.reason,
               .confidence = r.confidence,
               .status = std::string(kStatusPending),
               .channel_name = r.channel_name,
               // The owner decides, so the notice goes to the owner's chat
               // of the run's account, not to the run's sender.
               .recipient_id = owner_ ? owner_(ctx, r.channel_name) : std::string(),
               .escalate_to_owner = r.escalate_to_owner,
               .persona_tier = r.persona_tier,
               .persona_id = r.persona_id,
               .created_at = now,
               .expires_at = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       options_.default_timeout)};
  // The row comes first: when it is refused, the run has not been paused and neither an event nor
  // a notice has gone out.
  if (Status st = store_.Create(ctx, e); !st) return Fail(Wrap(st.error(), "create escalation"));

  runs_.MarkPaused(e.run_id);

  if (bus_ != nullptr) {
    bus_->Publish(ctx, events::Event{.type = events::kEscalationCreated,
                                     .session_id = e.session_id,
                                     .run_id = e.run_id,
                                     .payload = events::EscalationCreatedPayload{.escalation_id = e.id,
                                                                                 .tool_name = e.tool_name,
                                                                                 .args_summary = e.args_summary,
                                                                                 .risk_level = e.risk_level,
                                                                                 .reason = e.reason,
                                                                                 .confidence = e.confidence,
                                                                                 .expires_at = EventTime(e.expires_at),
                                                                                 .persona_tier = e.persona_tier,
                                                                                 .persona_id = e.persona_id}});
  }

  if (notices_ != nullptr) {
    // Sent on the caller's thread, so the returned record can carry the message id. A failure
    // yields an empty id and is queued for RetryNotices.
    e.notify_message_id = SendNotice(ctx, e, 0);
  }

  log_.Info("escalation created, run paused",
            {{"escalation_id", e.id}, {"run_id", e.run_id}, {"tool", e.tool_name}, {"risk", e.risk_level}});
  return e;
}

Result<bool> Handler::WaitForResolution(const Context& ctx, std::string_view id, std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = options_.default_timeout;
  Result<Escalation> e = waiter_.Wait(ctx, store_, id, timeout);

  // However the wait ended, the run is no longer waiting on this request.
  auto [resume_ctx, cancel] = WithTimeout(WithoutCancel(ctx), options_.resume_timeout);
  // Uses a context detached from the caller's cancellation, with its own time limit; otherwise a
  // cancelled wait would leave the run marked as paused. A failure here is logged and does not
  // replace the answer of the wait.
  if (Result<bool> resumed = store_.ResumeRun(resume_ctx, id); !resumed) {
    log_.Warn("failed to set run back to running after escalation", {{"escalation_id", std::string(id)},
                                                                      {"error", resumed.error()}});
  }

  if (!e) return Fail(e.error());
  return e->status == kStatusApproved;
}

Result<Escalation> Handler::Resolve(const Context& ctx, std::string_view id, std::string_view decision,
                                    std::string_view resolved_by, std::string_view reason) {
  if (decision != kStatusApproved && decision != kStatusDenied) {
    return Fail("invalid decision " + Quote(decision) + ": must be " + Quote(kStatusApproved) + " or " +
                Quote(kStatusDenied));
  }
  Status st = store_.Resolve(ctx, Resolution{.escalation_id = std::string(id),
                                             .decision = std::string(decision),
                                             .resolved_by = std::string(resolved_by),
                                             .reason = std::string(reason)});
  if (!st) {
    // The store makes the decision atomic and its error tells the cases apart. Only the expired
    // case has follow-up work here; an already resolved request was announced by whoever resolved
    // it.
    const bool expired = Is(st.error(), kErrExpired);
    if (expired) {
      log_.Info("decision after expiry refused", {{"escalation_id", std::string(id)},
                                                  {"resolved_by", std::string(resolved_by)}});
      // Must precede the read below, which supplies the record handed back with the refusal.
      AfterExpiry(ctx, id);
    }
    if (expired || Is(st.error(), kErrAlreadyResolved)) {
      const Sentinel& refusal = expired ? kErrExpired : kErrAlreadyResolved;
      Result<Escalation> current = store_.Get(ctx, id);
      // Without a readable record the caller still gets the right sentinel, only without the
      // detail.
      if (!current) return Fail(refusal);
      const Error cause{refusal};
      return Fail(Error::WithDetail(std::string(refusal.text()),
                                    std::make_shared<const AlreadyResolved>(std::move(*current)), &cause));
    }
    if (Is(st.error(), kErrNotFound)) return Fail(st.error());
    return Fail(Wrap(st.error(), "resolve escalation"));
  }

  ForgetNotice(id);
  Result<Escalation> e = store_.Get(ctx, id);
  if (!e) return Fail(e.error());
  waiter_.Signal(id);
  if (bus_ != nullptr) {
    bus_->Publish(ctx, events::Event{.type = events::kEscalationResolved,
                                     .session_id = e->session_id,
                                     .run_id = e->run_id,
                                     .payload = events::EscalationResolvedPayload{.escalation_id = e->id,
                                                                                  .decision = e->status,
                                                                                  .resolved_by = e->resolved_by,
                                                                                  .tool_name = e->tool_name}});
  }
  if (notices_ != nullptr) {
    // Captures a copy of the record, since the edit may run after this method has returned `e` to
    // its caller.
    Later(e->channel_name, [this, request = *e](const Context& c) { notices_->NotifyResolution(c, request); });
  }
  log_.Info("escalation resolved",
            {{"escalation_id", e->id}, {"decision", e->status}, {"resolved_by", e->resolved_by}});
  return e;
}

Result<std::vector<std::string>> Handler::ExpireStale(const Context& ctx) {
  Result<std::vector<std::string>> expired = store_.ExpireStale(ctx);
  if (!expired) return Fail(expired.error());
  // Every waiting run wakes before any notice is edited.
  std::vector<Escalation> edits;
  // Announcing and editing are separate loops because Later may run a lane on this thread when no
  // worker is available; a hanging edit would then delay the wake-ups after it.
  for (const std::string& id : *expired) {
    std::optional<Escalation> e = AnnounceExpiry(ctx, id);
    log_.Info("escalation expired", {{"escalation_id", id}});
    if (notices_ != nullptr && e) edits.push_back(std::move(*e));
  }
  for (Escalation& e : edits) {
    // Copied out before the move below, since the order in which the arguments of Later are
    // evaluated is not fixed.
    const std::string channel = e.channel_name;
    Later(channel, [this, request = std::move(e)](const Context& c) { notices_->NotifyResolution(c, request); });
  }
  return expired;
}

std::string Handler::SendNotice(const Context& ctx, Escalation e, int sends_before) {
  Result<std::string> message_id = notices_->Notify(ctx, e);
  if (message_id) {
    // On a retry this clears the entry left by the earlier failure; on a first send there is
    // nothing to erase.
    ForgetNotice(e.id);
    if (!message_id->empty()) {
      (void)store_.UpdateNotifyMessageID(ctx, e.id, *message_id);  // the edit is best effort anyway
    }
    return std::move(*message_id);
  }
  const int sends = sends_before + 1;
  std::optional<TimePoint> next;
  if (sends < options_.notice_sends) {
    auto pause = options_.notice_retry;
    // The pause doubles with every failure after the first. With 3 sends and 60 s, failure 1 plans
    // a retry after 60 s, failure 2 one after 120 s, and failure 3 leaves `next` empty, so the
    // entry stays for display alone.
    for (int i = 1; i < sends; ++i) pause *= 2;
    next = clock_.Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(pause);
  }
  log_.Warn(next ? "failed to notify, will retry; escalation still visible in admin UI"
                 : "failed to notify, escalation still visible in admin UI",
            {{"escalation_id", e.id}, {"sends", sends}, {"error", message_id.error()}});
  std::lock_guard lock{mu_};
  // Taken before `e` is moved: the right side of the assignment is evaluated first, so e.id could
  // be empty by the time it served as the key.
  const std::string id = e.id;
  failed_notices_[id] =
      FailedNotice{.request = std::move(e), .sends = sends, .next = next, .error = message_id.error().message()};
  return {};
}

void Handler::RetryNotices(const Context& ctx) {
  if (notices_ == nullptr) return;
  std::vector<FailedNotice> due;
  {
    // Due entries are copied out under the lock and sent after it is released, because SendNotice
    // takes the same mutex to record its result.
    std::lock_guard lock{mu_};
    const TimePoint now = clock_.Now();
    for (auto& [id, notice] : failed_notices_) {
      if (notice.next && *notice.next <= now) {
        due.push_back(notice);
        // An empty `next` also keeps an overlapping pass from sending the same notice twice while
        // this one is queued.
        notice.next.reset();  // this pass sends it; SendNotice plans the next
      }
    }
  }
  (void)ctx;  // the sends outlive the pass: each has a context of its own
  for (FailedNotice& notice : due) {
    const std::string channel = notice.request.channel_name;
    Later(channel, [this, notice = std::move(notice)](const Context& ctx) mutable {
      // Read again when the lane gets to it, since the request may have been decided while queued.
      // If the read fails, the notice is sent anyway.
      Result<Escalation> current = store_.Get(ctx, notice.request.id);
      if (current && current->IsResolved()) {
        ForgetNotice(notice.request.id);
        return;
      }
      const std::string id = notice.request.id;
      if (SendNotice(ctx, std::move(notice.request), notice.sends).empty()) return;
      // A decision or an expiry that came while the notice was on its way
      // found no message to edit: the new one is edited now.
      if (Result<Escalation> now = store_.Get(ctx, id); now && now->IsResolved()) {
        notices_->NotifyResolution(ctx, *now);
      }
    });
  }
}

std::string Handler::NoticeFailure(std::string_view id) const {
  std::lock_guard lock{mu_};
  auto it = failed_notices_.find(id);
  return it == failed_notices_.end() ? std::string() : it->second.error;
}

void Handler::ForgetNotice(std::string_view id) {
  std::lock_guard lock{mu_};
  if (auto it = failed_notices_.find(id); it != failed_notices_.end()) failed_notices_.erase(it);
}

void Handler::AfterExpiry(const Context& ctx, std::string_view id) {
  std::optional<Escalation> e = AnnounceExpiry(ctx, id);
  // The owner's message loses its buttons and says the request expired.
  if (notices_ != nullptr && e) {
    const std::string channel = e->channel_name;
    Later(channel, [this, request = std::move(*e)](const Context& c) { notices_->NotifyResolution(c, request); });
  }
}

std::optional<Escalation> Handler::AnnounceExpiry(const Context& ctx, std::string_view id) {
  ForgetNotice(id);
  // The event goes out before the waiting run is woken: the run's own
  // events then follow it, and a waiter that ends the caller at once cannot
  // cut the row's lookup short.
  Result<Escalation> e = store_.Get(ctx, id);
  if (bus_ != nullptr) {
    events::Event event{.type = events::kEscalationExpired,
                        .payload = events::EscalationExpiredPayload{.escalation_id = std::string(id)}};
    // The event is published even when the row could not be read; it then carries the escalation
    // id without session, run or tool.
    if (e) {
      event.session_id = e->session_id;
      event.run_id = e->run_id;
      std::get<events::EscalationExpiredPayload>(event.payload).tool_name = e->tool_name;
    }
    bus_->Publish(ctx, std::move(event));
  }
  waiter_.Signal(id);
  if (!e) return std::nullopt;
  return std::move(*e);
}

}  // namespace ostrel::escalation
