#pragma once

// Handler keeps the approval requests of risky tool calls: Escalate stores a
// pending request, marks its run "paused_escalation", publishes
// "escalation.created" and has the notifier tell the owner; WaitForResolution
// blocks the run until the request is decided, expires or the wait ends, and
// then sets the run back to "running" (unless it left "paused_escalation" or
// another request of the run is still pending); Resolve records a decision,
// wakes the waiting run, publishes "escalation.resolved" and has the
// notifier edit the request's message. ExpireStale expires overdue requests
// the same way: the run wakes, "escalation.expired" goes out and the message
// is edited to say so; a decision that comes after expires_at is refused and
// expires the request likewise.
//
// The notice goes to the owner's chat of the run's channel account, never to
// whoever sent the run's message: the request's recipient is replaced by
// what the owner look-up answers for the channel (empty: no notice, the
// request is decided in the UI).
//
// A notice that fails to send is sent again like other deliveries: up to
// notice_sends sends in all, the first retry notice_retry after the failure
// and each later one twice as long after the one before (RetryNotices, from
// the expirer's passes). The last failure's text is kept until a send
// succeeds or the request leaves "pending", so the UI can show a request
// whose owner was never told. These retries live in this process only: a
// request outlives its process only as an expired one.
//
// The Handler's only state is that table of failed notices, under its
// mutex; the database settles racing decisions. Safe from any thread. Every
// collaborator must outlive it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/escalation/notifier.h"
#include "server/escalation/store.h"
#include "server/escalation/types.h"
#include "server/escalation/waiter.h"

namespace ostrel::events {
class Bus;
}  // namespace ostrel::events

namespace ostrel::escalation {

// What the handler needs of the run store: a run waiting for a decision
// reads "paused_escalation".
class RunPauser {
 public:
  virtual ~RunPauser() = default;
  // Records the run as "paused_escalation"; failures are the store's to log.
  virtual void MarkPaused(std::string_view run_id) = 0;
};

// The owner's chat of a channel account (its default recipient); empty when
// the channel has no account or the account has no owner yet.
using OwnerLookup = std::function<std::string(const Context& ctx, std::string_view channel_name)>;

// The detail of a kErrAlreadyResolved from Resolve: the record as stored.
struct AlreadyResolved final : ErrorDetail {
  explicit AlreadyResolved(Escalation e) : current(std::move(e)) {}
  Escalation current;
};

class Handler {
 public:
  struct Deps {
    Store& store;
    Waiter& waiter;
    RunPauser& runs;
    Notices* notices = nullptr;  // none: no messages
    OwnerLookup owner;           // empty: every request goes without a notice
    events::Bus* bus = nullptr;  // none: no events
    const Clock* clock = &RealClock();
    log::Logger logger;  // records carry "component" "escalation-handler"
  };
  struct Options {
    // The lifetime of a request, and the wait when a caller gives none; 5
    // minutes when zero or less.
    std::chrono::nanoseconds default_timeout = std::chrono::minutes(5);
    // The budget of setting the run back to "running" after a wait.
    std::chrono::nanoseconds resume_timeout = std::chrono::seconds(3);
    // Sends of one notice in all, and the pause before the first retry;
    // 3 and 60 s when zero or less.
    int notice_sends = 3;
    std::chrono::nanoseconds notice_retry = std::chrono::seconds(60);
    // The bound of one notice edit or retried notice, which run off the
    // caller's thread.
    std::chrono::nanoseconds notice_timeout = std::chrono::seconds(30);
  };

  Handler(Deps deps, Options options);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  // Ends the notice edits and retried notices under way and waits for them.
  ~Handler();

  // The new pending record, with the persona fields and escalate_to_owner of
  // the request and the notice's message id when one was sent. Fails with
  // "generate escalation ID: ..." or "create escalation: ..." (a second
  // pending request of the run and non-empty tool call id, an unknown run);
  // then nothing is left behind. A failed notice is only logged.
  [[nodiscard]] Result<Escalation> Escalate(const Context& ctx, const EscalateRequest& request);

  // True exactly when the request ends "approved"; denied, expired and
  // cancelled give false. Waits at most `timeout` (the default timeout when
  // zero or less); fails with the waiter's error when the time passes or
  // `ctx` ends with the request still pending, or a read fails.
  [[nodiscard]] Result<bool> WaitForResolution(const Context& ctx, std::string_view id,
                                               std::chrono::nanoseconds timeout);

  // Records `decision` ("approved" or "denied", exactly) by `resolved_by` on
  // a pending request and returns the record as stored after it, once the
  // decision is stored and the run woken: the edit of the request's message
  // follows off the caller's thread (a platform that hangs holds up no
  // decision). Fails with
  // "invalid decision ..." for any other decision, kErrNotFound, or
  // kErrAlreadyResolved carrying an AlreadyResolved detail with the stored
  // record when one could be read (no event, signal or edit then), or
  // kErrExpired, with the same detail, when the request was past its
  // expires_at: it is then expired as by ExpireStale.
  [[nodiscard]] Result<Escalation> Resolve(const Context& ctx, std::string_view id, std::string_view decision,
                                           std::string_view resolved_by, std::string_view reason);

  // Expires every pending request past its expires_at or of a run that has
  // ended (see Store::ExpireStale); for each, in the store's order,
  // publishes "escalation.expired" and wakes the waiting run, then has the
  // requests' messages edited off the caller's thread. The ids expired, or
  // the store's error.
  [[nodiscard]] Result<std::vector<std::string>> ExpireStale(const Context& ctx);

  // Has every failed notice whose retry is due, of a request still pending,
  // sent again off the caller's thread; a success stores the message id and
  // forgets the failure.
  void RetryNotices(const Context& ctx);
  // The last send failure of request `id`'s notice while it is pending and
  // no send has succeeded; empty otherwise.
  std::string NoticeFailure(std::string_view id) const;

  Store& store() const { return store_; }

 private:
  // A notice that failed to send: the request as raised (with its persona
  // fields), the sends so far, when the next is due (none after the last)
  // and the last failure.
  struct FailedNotice {
    Escalation request;
    int sends = 0;
    std::optional<TimePoint> next;
    std::string error;
  };

  // What follows the expiry of request `id`: event, wake-up, message edit.
  void AfterExpiry(const Context& ctx, std::string_view id);
  // The event and the wake-up alone; the request as stored for the edit,
  // none when it could not be read.
  std::optional<Escalation> AnnounceExpiry(const Context& ctx, std::string_view id);
  // Sends request `e`'s notice and stores its message id, which it returns;
  // a failure is recorded for a retry (and gives no id). `sends_before`
  // counts the earlier sends.
  std::string SendNotice(const Context& ctx, Escalation e, int sends_before);
  void ForgetNotice(std::string_view id);
  // Runs `call` on a worker thread after the calls queued before it for
  // the same channel, the channels side by side: a platform that hangs
  // holds back its own account's messages only, and nobody's caller. The
  // call's context ends with its timeout or the handler.
  void Later(const std::string& channel, std::function<void(const Context&)> call);
  // Runs the calls queued for `channel` until none is left.
  void RunLane(const std::string& channel);

  Store& store_;
  Waiter& waiter_;
  RunPauser& runs_;
  Notices* const notices_;
  const OwnerLookup owner_;
  events::Bus* const bus_;
  const Clock& clock_;
  const log::Logger log_;
  const Options options_;

  mutable std::mutex mu_;
  std::map<std::string, FailedNotice, std::less<>> failed_notices_;  // guarded by mu_

  Context lanes_ctx_ = Context::Background();  // set in the constructor; ends with the handler
  CancelFunc end_lanes_;
  std::mutex lanes_mu_;
  std::condition_variable lanes_idle_;
  // Channel -> its calls not yet begun; a channel is here while a worker
  // runs its lane. Guarded by lanes_mu_.
  std::map<std::string, std::deque<std::function<void(const Context&)>>> lanes_;
};

// The request's expires_at as the "escalation.created" event shows it: RFC
// 3339 to the second at the server's local offset ("Z" for UTC).
std::string EventTime(TimePoint t);

}  // namespace ostrel::escalation
