#pragma once

// The server's in-process publish/subscribe bus. Components publish events;
// each subscriber receives the events of the types it asked for through a
// bounded queue of its own. Publishing never waits for a subscriber: when a
// subscriber's queue is full the event is dropped for that subscriber, with
// one warning record per dropped event. Nothing is stored; the bus has no
// history.
//
// The start-up makes one Bus per process and hands it to every component.
// Bus is safe from any thread; any number of publishers run at once.
// Events from one publisher reach a subscriber in publication order. A
// Subscription has one reader.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/events/catalogue.h"
#include "server/events/event.h"

namespace ostrel::events {

namespace bus_internal {
struct Core;
class Queue;
}  // namespace bus_internal

struct BusOptions {
  // Capacity of each new subscriber's queue.
  size_t buffer_size = 256;
  // Receives the drop warnings.
  log::Logger logger;
  // Stamps events published without a time stamp. Must outlive the bus.
  const Clock* clock = &RealClock();
};

// Returned by Subscription::Receive once the subscription has ended (by
// Unsubscribe or Bus::Close) and the events queued before that are read.
inline constexpr Sentinel kErrSubscriptionClosed{"events: subscription closed"};

// One subscriber's registration and the receiving end of its queue. Move-only;
// destroying it unsubscribes. It may outlive the bus (it then reads the end of
// its queue).
class Subscription {
 public:
  Subscription(Subscription&& other) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // "s" and the bus's sequence number: "s1", "s2", ...; never reused.
  const std::string& id() const { return id_; }
  // The types asked for, as given to Subscribe.
  const std::vector<EventType>& types() const { return types_; }

  // The next event, waiting for one. kErrSubscriptionClosed once the
  // subscription has ended and its queue is drained; the context's error
  // when it ends first (queued events are still returned before that).
  [[nodiscard]] Result<Event> Receive(const Context& ctx);
  // The next queued event without waiting, or nullopt.
  std::optional<Event> TryReceive();
  // Waits until an event is queued, leaving it to Receive or TryReceive;
  // ends as Receive would.
  [[nodiscard]] Status Wait(const Context& ctx);

 private:
  friend class Bus;
  Subscription(std::string id, std::vector<EventType> types,
               std::shared_ptr<bus_internal::Queue> queue, std::weak_ptr<bus_internal::Core> core);
  void Release();

  std::string id_;
  std::vector<EventType> types_;
  std::shared_ptr<bus_internal::Queue> queue_;
  std::weak_ptr<bus_internal::Core> core_;
};

class Bus {
 public:
  explicit Bus(BusOptions options = {});
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus();  // closes every subscriber's queue

  // Ends every subscription (each reader sees the end of its queue after the
  // events still in it) and forgets them. The bus stays usable: later
  // subscriptions register normally and continue the numbering.
  void Close();

  // Delivers `event` to every subscriber of its type without waiting; a full
  // queue drops it for that subscriber with a warning "event dropped:
  // subscriber buffer full" (fields "subscriber", "event_type"). An unset
  // time stamp becomes the clock's now. `ctx` is not used.
  void Publish(const Context& ctx, Event event);

  // A subscription to `types`, or nullopt for an empty list (there is no
  // subscription to all types).
  std::optional<Subscription> Subscribe(std::span<const EventType> types);
  std::optional<Subscription> Subscribe(std::initializer_list<EventType> types) {
    return Subscribe(std::span<const EventType>(types.begin(), types.size()));
  }

  // Ends `subscription` and forgets it. A subscription already ended, or one
  // of another bus, is ignored.
  void Unsubscribe(const Subscription& subscription);

 private:
  std::shared_ptr<bus_internal::Core> core_;
};

}  // namespace ostrel::events
