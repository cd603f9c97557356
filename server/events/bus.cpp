/*
 * Implements the bus around a Core that holds the subscriber table, with one bounded Queue per
 * subscriber. The Bus owns the Core and a Subscription refers to it weakly, while the queue is
 * shared by the table entry and the Subscription, so a reader can drain it after the entry or the
 * bus is gone. Publishing holds the table lock shared; subscribing, unsubscribing and closing hold
 * it exclusively. A queue's own mutex is taken inside the table lock, never the other way round,
 * and readers take only the queue's.
 */
#include "server/events/bus.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace ostrel::events {
namespace bus_internal {

// A bounded FIFO with one reader. Pushing never waits.
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}

  // False when full.
  bool TryPush(const Event& event) {
    {
      std::lock_guard lock{mu_};
      // A closed queue refuses as well. Publish does not meet that case, since queues are closed
      // under the exclusive table lock, so false tells it the queue is full.
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(event);
    }
    ready_.notify_one();
    return true;
  }

  void Close() {
    {
      std::lock_guard lock{mu_};
      // The items stay, so the reader still gets what was queued before the close.
      closed_ = true;
    }
    ready_.notify_all();
  }

  std::optional<Event> TryPop() {
    std::lock_guard lock{mu_};
    return PopLocked();
  }

  // Wait leaves the event in place and TryPop locks again, so the loop goes back to waiting if the
  // queue was emptied in between.
  Result<Event> Pop(const Context& ctx) {
    for (;;) {
      if (Status queued = Wait(ctx); !queued) return Fail(queued.error());
      if (std::optional<Event> e = TryPop()) return std::move(*e);
    }
  }

  // Waits until an event is queued and leaves it there; queued events are
  // seen before the end of the queue or the context's error.
  Status Wait(const Context& ctx) {
    {
      std::lock_guard lock{mu_};
      if (!items_.empty()) return OkStatus();
      if (closed_) return Fail(kErrSubscriptionClosed);
    }
    if (std::optional<Error> err = ctx.Err()) return Fail(*err);
    // Declared before the lock, so it is unregistered only after the lock is
    // released: the callback itself takes the lock.
    DoneCallback wake = ctx.OnDone([this] {
      // Without the lock the notification could fall between the predicate's look at ctx.Done()
      // and the sleep, and the reader would sleep on.
      std::lock_guard lock{mu_};
      ready_.notify_all();
    });
    std::unique_lock lock{mu_};
    // The predicate is tested before sleeping, so a push or close since the first check above is
    // noticed.
    ready_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    if (!items_.empty()) return OkStatus();
    if (closed_) return Fail(kErrSubscriptionClosed);
    lock.unlock();
    return Fail(ctx.Err().value_or(Error(kErrCanceled)));
  }

 private:
  std::optional<Event> PopLocked() {
    if (items_.empty()) return std::nullopt;
    Event e = std::move(items_.front());
    items_.pop_front();
    return e;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Event> items_;  // guarded by mu_
  bool closed_ = false;      // guarded by mu_
};

// A row of the subscriber table. `types` is sorted and free of duplicates, as Subscribe builds it.
struct Entry {
  std::shared_ptr<Queue> ch;
  std::vector<EventType> types;
  bool closed = false;

  bool Wants(EventType type) const {
    for (EventType t : types) {
      if (t == type) return true;
    }
    return false;
  }
};

struct Core {
  explicit Core(BusOptions options)
      : buffer_size(options.buffer_size),
        log(std::move(options.logger)),
        clock(options.clock != nullptr ? options.clock : &RealClock()) {}

  // An id no longer in the table is ignored, which lets an explicit unsubscribe be followed by the
  // destructor's.
  void Unsubscribe(const std::string& id) {
    std::unique_lock lock{mu};
    auto it = subscribers.find(id);
    if (it == subscribers.end()) return;
    it->second.closed = true;
    it->second.ch->Close();
    subscribers.erase(it);
  }

  std::shared_mutex mu;
  std::unordered_map<std::string, Entry> subscribers;  // guarded by mu
  const size_t buffer_size;
  const log::Logger log;
  const Clock* const clock;
  uint64_t next_id = 0;  // guarded by mu; the last number given out
};

}  // namespace bus_internal

using bus_internal::Core;
using bus_internal::Queue;

Subscription::Subscription(std::string id, std::vector<EventType> types,
                           std::shared_ptr<Queue> queue, std::weak_ptr<Core> core)
    : id_(std::move(id)), types_(std::move(types)), queue_(std::move(queue)), core_(std::move(core)) {}

// Ends the registration held so far before taking over the other one; a memberwise move would
// leave the old entry in the table with no reader.
Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Release();
    id_ = std::move(other.id_);
    types_ = std::move(other.types_);
    queue_ = std::move(other.queue_);
    core_ = std::move(other.core_);
  }
  return *this;
}

Subscription::~Subscription() { Release(); }

void Subscription::Release() {
  // A moved-from subscription has an empty core_, and one that outlived its bus an expired one;
  // neither has anything to unregister.
  if (std::shared_ptr<Core> core = core_.lock(); core && !id_.empty()) core->Unsubscribe(id_);
  core_.reset();
}

Result<Event> Subscription::Receive(const Context& ctx) {
  // Moving a subscription away leaves it without a queue; it then reads as ended.
  if (!queue_) return Fail(kErrSubscriptionClosed);
  return queue_->Pop(ctx);
}

Status Subscription::Wait(const Context& ctx) {
  if (!queue_) return Fail(kErrSubscriptionClosed);
  return queue_->Wait(ctx);
}

std::optional<Event> Subscription::TryReceive() {
  if (!queue_) return std::nullopt;
  return queue_->TryPop();
}

Bus::Bus(BusOptions options) : core_(std::make_shared<Core>(std::move(options))) {}

Bus::~Bus() { Close(); }

void Bus::Close() {
  // Waits for the publishes in progress, so no event is pushed to a queue after it is closed here.
  std::unique_lock lock{core_->mu};
  for (auto& [id, entry] : core_->subscribers) {
    if (!entry.closed) {
      entry.closed = true;
      entry.ch->Close();
    }
  }
  core_->subscribers.clear();
}

void Bus::Publish(const Context& /*ctx*/, Event event) {
  // Stamped before the fan-out, so all subscribers see the same time.
  if (event.timestamp == std::chrono::system_clock::time_point{}) {
    event.timestamp = core_->clock->Now();
  }
  // Shared, so publishers run side by side while the table cannot change under the loop. It is
  // still held when a drop is logged, so a log sink must not subscribe to or unsubscribe from this
  // bus.
  std::shared_lock lock{core_->mu};
  for (const auto& [id, entry] : core_->subscribers) {
    if (entry.closed || !entry.Wants(event.type)) continue;
    if (!entry.ch->TryPush(event)) {
      core_->log.Warn("event dropped: subscriber buffer full",
                      {{"subscriber", id}, {"event_type", event.type.value()}});
    }
  }
}

std::optional<Subscription> Bus::Subscribe(std::span<const EventType> types) {
  if (types.empty()) return std::nullopt;
  std::vector<EventType> list(types.begin(), types.end());
  // The caller's list is kept as given for types(); the copy used for matching is sorted first
  // because std::unique removes only adjacent duplicates. {a, b, a} matches as {a, b}.
  std::vector<EventType> set = list;
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  auto queue = std::make_shared<Queue>(core_->buffer_size);
  std::string id;
  {
    std::unique_lock lock{core_->mu};
    // The number is raised and the entry added under one lock. Close leaves next_id alone, so ids
    // do not repeat.
    id = "s" + std::to_string(++core_->next_id);
    core_->subscribers.emplace(id, bus_internal::Entry{queue, std::move(set), false});
  }
  return Subscription(std::move(id), std::move(list), std::move(queue), core_);
}

void Bus::Unsubscribe(const Subscription& subscription) {
  if (subscription.id_.empty()) return;
  // A subscription of another bus carries that bus's core.
  if (subscription.core_.lock() != core_) return;
  core_->Unsubscribe(subscription.id_);
}

}  // namespace ostrel::events
