#pragma once

// The delivery worker: claims due outbox rows, sends each through its
// channel adapter, records every attempt, retries failed sends with
// exponential backoff (a platform's rate-limit pause postpones the row
// instead, and the loop goes on to other rows; the parts of a long message
// that arrived are recorded and not sent again), and hands a notification
// that finally failed to the
// escalator (another reachable channel) or else to the dead-letter mover. It
// wakes on the "outbox_new" notification and also polls; every maintenance
// interval it expires rows past their deadline, releases quiet-hours holds
// that ended and returns interrupted sends to "pending", and now and then it
// deletes the rows that ended longer than the retention ago. It also turns
// "message.read" events into "delivery.read".
//
// Each channel (account) has a lane of its own: a thread, started when the
// channel has due rows and retired once it has none, that claims and sends
// that channel's rows one at a time, oldest first. A slow or unreachable
// platform so holds back only its own account's messages, and one account's
// messages keep their order. Rows that name no channel (held through quiet
// hours, say) have a lane that only routes them: each goes on, with the
// copies for the other targets, in its target's lane. The loop itself runs maintenance and starts or
// wakes the lanes; a listener thread and a read-receipt thread feed it. A
// send cut short by Stop puts its row back to "pending" uncounted. SetDLQ and
// SetEscalator may be called from any thread while it runs; the loop reads
// each once per dead-letter or escalation. Start and Stop from one thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/delivery/delivery.h"

namespace ostrel::channel {
class AccountStore;
class Registry;
}  // namespace ostrel::channel
namespace ostrel::db {
class Pool;
}  // namespace ostrel::db
namespace ostrel::events {
class Bus;
}  // namespace ostrel::events
namespace ostrel::delivery::outbox {
class OutboxStore;
}  // namespace ostrel::delivery::outbox
namespace ostrel::delivery::preferences {
class Store;
}  // namespace ostrel::delivery::preferences
namespace ostrel::delivery::presence {
class Tracker;
}  // namespace ostrel::delivery::presence
namespace ostrel::delivery::ratelimit {
class RateLimiter;
}  // namespace ostrel::delivery::ratelimit

namespace ostrel::delivery::worker {

// Dead-letter reasons.
inline constexpr std::string_view kReasonNoTarget = "no_target";
inline constexpr std::string_view kReasonChannelNotFound = "channel_not_found";
inline constexpr std::string_view kReasonExhaustedRetries = "exhausted_retries";

// Where notifications go that nothing can deliver.
class DLQMover {
 public:
  virtual ~DLQMover() = default;
  // `reason` is one of the three above; `detail` the failure text.
  [[nodiscard]] virtual Status MoveToDLQ(const Context& ctx, const OutboxEntry& entry, std::string_view reason,
                                         std::string_view detail) = 0;
};

// Re-queues a finally failed notification on another channel.
class Escalator {
 public:
  virtual ~Escalator() = default;
  // True when a replacement row was queued.
  virtual bool Escalate(const Context& ctx, const OutboxEntry& entry, std::string_view failed_channel,
                        std::string_view reason) = 0;
};

class Worker {
 public:
  struct Options {
    std::chrono::nanoseconds poll_interval = std::chrono::seconds(5);  // <= 0 gives 5 s
    // The first retry's delay; doubled per failed attempt, at most an hour.
    std::chrono::nanoseconds retry_base = std::chrono::seconds(60);  // <= 0 gives 60 s
    int max_retries = 3;  // sends per notification; < 1 gives 3
    std::chrono::nanoseconds maintenance_interval = std::chrono::seconds(30);
    // Rows that ended longer ago than this are deleted, by a maintenance
    // pass at most once per prune_interval (the first pass prunes); <= 0
    // gives 30 days and an hour.
    std::chrono::nanoseconds retention = std::chrono::hours(24 * 30);
    std::chrono::nanoseconds prune_interval = std::chrono::hours(1);
    // Wait before the listener tries again after it lost its connection.
    std::chrono::nanoseconds listen_retry = std::chrono::seconds(5);
  };
  struct Deps {
    outbox::OutboxStore& outbox;
    channel::Registry& registry;
    channel::AccountStore* accounts = nullptr;    // optional: no default recipients
    presence::Tracker* tracker = nullptr;         // optional
    ratelimit::RateLimiter* limiter = nullptr;    // optional
    // Optional: with it and a tracker, a row released without any target is
    // routed when claimed.
    preferences::Store* preferences = nullptr;
    events::Bus* bus = nullptr;                   // optional
    db::Pool* pool = nullptr;                     // for LISTEN; optional: polling only
    const Clock* clock = &RealClock();
    log::Logger logger;  // component "delivery-worker" is added
  };

  // Collaborators must outlive the worker.
  Worker(Options options, Deps deps);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();  // Stop()

  // Install (or replace, or with null remove) the optional collaborators;
  // they must outlive their installation. Safe while the worker runs.
  void SetDLQ(std::shared_ptr<DLQMover> mover);
  void SetEscalator(std::shared_ptr<Escalator> escalator);

  // Starts the delivery loop, the listener and (with a bus) the read-receipt
  // loop under a context derived from `ctx`. Once.
  void Start(const Context& ctx);
  // Before a stop: sends what is due now (rows queued a moment ago too) and
  // waits, at most `bound`, until no lane has anything left; false when
  // some still had. The worker goes on running either way.
  [[nodiscard]] bool Drain(std::chrono::nanoseconds bound);
  // Cancels and joins every loop. A send cut short, and a row claimed but
  // not yet sent, go back to "pending" with no attempt counted. A second
  // call, or one without Start, does nothing.
  void Stop();

  // One pass over every channel with due rows, sending them all (and what
  // it routes into other channels), and one maintenance pass, on the
  // caller's thread, for tests that drive the worker without its loop.
  void ProcessBatchForTest(const Context& ctx) { ProcessBatch(ctx); }
  void RunMaintenanceForTest(const Context& ctx) { RunMaintenance(ctx); }
  // Called on a lane's thread each time its claim found nothing, before it
  // decides whether to retire: a test queues a row at that moment, which no
  // public call can reach. Requires: before Start.
  void OnLaneIdleForTest(std::function<void(const std::string& lane)> hook) { lane_idle_hook_ = std::move(hook); }

 private:
  void Run(std::stop_token stop, Context ctx);
  void Listen(Context ctx);
  void ReadReceipts(Context ctx);
  // A channel's lane: `wake` asks it to claim again before it retires;
  // `done` is set as it ends, and the loop then joins and drops it.
  struct Lane {
    bool wake = false;  // guarded by lanes_mu_
    bool done = false;  // guarded by lanes_mu_
    std::jthread thread;
  };
  // Starts a lane for every channel with due rows that has none, and wakes
  // the others.
  void DispatchDue(const Context& ctx);
  // Claims and sends the due rows of `lane` one by one until there are none;
  // `self` (null on a test's pass) is the lane's record.
  void DrainLane(const Context& ctx, const std::string& lane, Lane* self);
  void ProcessBatch(const Context& ctx);
  // Claimed rows back to "pending", as a stop leaves them.
  void ReleaseClaimed(const Context& ctx, const std::vector<OutboxEntry>& entries);
  void RunMaintenance(const Context& ctx);
  void DeliverEntry(const Context& ctx, OutboxEntry entry);
  void HandleFailure(const Context& ctx, const OutboxEntry& entry, const std::string& channel,
                     const std::string& recipient, const std::string& error, int64_t latency_ms);
  // A send the platform asked to hold off: the row waits `wait` without
  // counting an attempt, and the loop goes on to other rows.
  void Postpone(const Context& ctx, const OutboxEntry& entry, const std::string& channel,
                const std::string& recipient, const std::string& error, std::chrono::nanoseconds wait,
                int64_t latency_ms);
  // The recipient of a send on `channel`: the origin's chat when the send
  // goes to the origin's account, else the account's default recipient;
  // empty when there is none.
  std::string ResolveRecipient(const Context& ctx, const OutboxEntry& entry, const std::string& channel,
                               bool on_origin);
  // Whether `channel` names an account that is enabled; false without an
  // account store or when the read fails.
  bool AccountEnabled(const Context& ctx, const std::string& channel);
  // Why a row is given up, and how.
  struct Failure {
    std::string_view reason;  // the dead-letter reason
    std::string error;        // stored on the row and in the dead-letter record
    std::string event_error;  // the delivery.failed event's text; empty: `error`
    int attempt = 0;
    std::string_view escalate_channel;  // the failed channel to escalate from; empty: no escalation
  };
  // Marks the row failed, publishes delivery.failed, then escalates it (when
  // asked and an escalator takes it) or moves it to the dead-letter queue.
  void GiveUp(const Context& ctx, const OutboxEntry& entry, const Failure& failure);
  // True when the row was re-queued elsewhere.
  bool Escalate(const Context& ctx, const OutboxEntry& entry, std::string_view channel, std::string_view error);
  void MoveToDLQ(const Context& ctx, const OutboxEntry& entry, std::string_view reason, std::string_view detail);
  // Routes a claimed row that names no channel to its targets (back to
  // "pending" in the first one's lane, copies for the others), or gives it
  // up when none resolves.
  void RouteUntargeted(const Context& ctx, const OutboxEntry& entry);
  void PublishFailed(const Context& ctx, const OutboxEntry& entry, std::string error, int attempt);
  void Wake();

  const Options options_;
  const Deps deps_;
  const log::Logger log_;

  std::mutex slots_mu_;
  std::shared_ptr<DLQMover> dlq_;          // guarded by slots_mu_
  std::shared_ptr<Escalator> escalator_;   // guarded by slots_mu_

  std::mutex wake_mu_;
  std::condition_variable_any wake_cv_;
  bool woken_ = false;  // guarded by wake_mu_: the one-slot wake-up queue

  std::mutex lanes_mu_;
  std::condition_variable lanes_cv_;  // with lanes_mu_: a lane ended
  std::map<std::string, std::unique_ptr<Lane>, std::less<>> lanes_;  // guarded by lanes_mu_

  std::function<void(const std::string&)> lane_idle_hook_;  // set before Start; see OnLaneIdleForTest

  std::optional<std::chrono::steady_clock::time_point> next_prune_;  // maintenance's own; none: prune now

  bool started_ = false;
  bool stopped_ = false;
  CancelFunc cancel_;
  Context run_ctx_ = Context::Background();  // set by Start
  // Last: joined before the members above go.
  std::jthread read_loop_;
  std::jthread listener_;
  std::jthread loop_;
};

}  // namespace ostrel::delivery::worker
