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
// that ended and returns interrupted sends to "pending". It also turns
// "message.read" events into "delivery.read".
//
// The delivery loop runs claims, sends and maintenance strictly one at a
// time; a listener thread and a read-receipt thread feed it. SetDLQ and
// SetEscalator may be called from any thread while it runs; the loop reads
// each once per dead-letter or escalation. Start and Stop from one thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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
    int batch_size = 10;  // rows per claim; < 1 gives 10
    std::chrono::nanoseconds poll_interval = std::chrono::seconds(5);  // <= 0 gives 5 s
    // The first retry's delay; doubled per failed attempt, at most an hour.
    std::chrono::nanoseconds retry_base = std::chrono::seconds(60);  // <= 0 gives 60 s
    int max_retries = 3;  // sends per notification; < 1 gives 3
    std::chrono::nanoseconds maintenance_interval = std::chrono::seconds(30);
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
  // Cancels and joins every loop. Rows claimed but not finished stay in
  // "routing" or "delivering" until RecoverStale. A second call, or one
  // without Start, does nothing.
  void Stop();

  // One claim-and-send pass and one maintenance pass, on the caller's thread,
  // for tests that drive the worker without its loop.
  void ProcessBatchForTest(const Context& ctx) { ProcessBatch(ctx); }
  void RunMaintenanceForTest(const Context& ctx) { RunMaintenance(ctx); }

 private:
  void Run(std::stop_token stop, Context ctx);
  void Listen(Context ctx);
  void ReadReceipts(Context ctx);
  void ProcessBatch(const Context& ctx);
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
  // Routes a row held without any target; false when nothing resolves.
  bool RouteUntargeted(const Context& ctx, OutboxEntry& entry);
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

  bool started_ = false;
  bool stopped_ = false;
  CancelFunc cancel_;
  // Last: joined before the members above go.
  std::jthread read_loop_;
  std::jthread listener_;
  std::jthread loop_;
};

}  // namespace ostrel::delivery::worker
