#pragma once

// Channel<T> is a bounded first-in, first-out queue between threads, in the
// manner of a buffered Go channel: any number of senders and receivers;
// Send and Recv block, bounded by a Context; TrySend and TryRecv never block;
// Close ends sending while receivers drain what is left. Safe from any
// thread. T must be movable (move-only types are fine).

#include <cstddef>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel {

// Send on a closed channel, or Recv on a closed channel with nothing left.
inline constexpr Sentinel kErrChannelClosed{"channel closed"};
// TrySend on a full channel.
inline constexpr Sentinel kErrChannelFull{"channel full"};
// TryRecv on an empty, open channel.
inline constexpr Sentinel kErrChannelEmpty{"channel empty"};

template <typename T>
class Channel {
 public:
  // A channel holding up to `capacity` values (0 is taken as 1).
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  // Requires: no thread is blocked in Send or Recv.
  ~Channel() = default;

  // Queues `value`, waiting for room. Fails with kErrChannelClosed when the
  // channel is or becomes closed, and with the context's error when `ctx`
  // is or becomes done first (checked before the channel, even when there is
  // room). On failure the value is dropped.
  Status Send(const Context& ctx, T value) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (auto st = TryPush(value); st || !Is(st.error(), kErrChannelFull)) return st;
    bool ended = false;  // guarded by mu_
    // Registered before taking mu_: it runs at once when ctx is already done,
    // and it takes mu_ itself. Declared before `lock`, so it is unregistered
    // only after mu_ is released.
    DoneCallback on_done = ctx.OnDone([&] { Wake(ended); });
    std::unique_lock lock{mu_};
    not_full_.wait(lock, [&] { return closed_ || ended || queue_.size() < capacity_; });
    if (closed_) return Fail(kErrChannelClosed);
    if (ended) return Fail(*ctx.Err());
    queue_.push_back(std::move(value));
    not_empty_.notify_all();
    return OkStatus();
  }

  // Queues `value` if there is room: kErrChannelFull when there is none,
  // kErrChannelClosed when closed. On failure the value is dropped.
  Status TrySend(T value) { return TryPush(value); }

  // The oldest value, waiting for one. Fails with kErrChannelClosed once the
  // channel is closed and drained, and with the context's error when `ctx`
  // is or becomes done first (checked first, even when a value is waiting).
  Result<T> Recv(const Context& ctx) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (auto r = TryRecv(); r || !Is(r.error(), kErrChannelEmpty)) return r;
    bool ended = false;  // guarded by mu_
    DoneCallback on_done = ctx.OnDone([&] { Wake(ended); });  // see Send
    std::unique_lock lock{mu_};
    not_empty_.wait(lock, [&] { return closed_ || ended || !queue_.empty(); });
    if (ended) return Fail(*ctx.Err());
    if (queue_.empty()) return Fail(kErrChannelClosed);
    return Pop();
  }

  // The oldest value if there is one: kErrChannelEmpty when the channel is
  // empty and open, kErrChannelClosed when it is closed and drained.
  Result<T> TryRecv() {
    std::lock_guard lock{mu_};
    if (queue_.empty()) return Fail(closed_ ? kErrChannelClosed : kErrChannelEmpty);
    return Pop();
  }

  // Closes the channel: later sends fail, blocked senders and receivers
  // wake, values already queued can still be received. True for the call
  // that closed it; later calls do nothing.
  bool Close() {
    std::lock_guard lock{mu_};
    if (closed_) return false;
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
    return true;
  }

  bool closed() const {
    std::lock_guard lock{mu_};
    return closed_;
  }
  // The number of queued values (a snapshot).
  size_t size() const {
    std::lock_guard lock{mu_};
    return queue_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  Status TryPush(T& value) {
    std::lock_guard lock{mu_};
    if (closed_) return Fail(kErrChannelClosed);
    if (queue_.size() >= capacity_) return Fail(kErrChannelFull);
    queue_.push_back(std::move(value));
    not_empty_.notify_all();
    return OkStatus();
  }

  // Requires: mu_ held and queue_ not empty.
  T Pop() {
    T value = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_all();
    return value;
  }

  // Marks a waiter's context as done and wakes every waiter (notify_all, so a
  // wake-up meant for a live waiter is never swallowed by an ended one).
  void Wake(bool& ended) {
    std::lock_guard lock{mu_};
    ended = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> queue_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace ostrel
