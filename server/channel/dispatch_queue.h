#pragma once

// DispatchQueue is the inbound queue of a webhook adapter: the webhook
// offers each accepted item without waiting (a full or closed queue refuses
// it), and a fixed set of workers takes the items one at a time and
// processes them, concurrently, so their order is not kept. When the context
// given at construction ends or the queue is closed, the queue takes no new
// item and the workers end once the items already queued are processed: the
// webhook answered each of them as taken, so none is dropped (the handler
// sees the ended context and answers the sender instead of waiting). That
// drain is bounded: an item still queued `drain_bound` after the close (a
// platform that no longer answers makes each answer wait its full time-out)
// is not processed but handed to `on_dropped`, so that a stop never takes
// longer than the bound plus one item's processing. A processing call that
// throws is reported to `on_panic` and the worker goes on.
//
// Safe from any thread; destruction closes the queue and joins the workers.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/guard.h"

namespace ostrel::channel {

template <typename T>
class DispatchQueue {
 public:
  using Process = std::function<void(const Context& ctx, T& item)>;
  using OnPanic = std::function<void(const T& item, const Error& err)>;
  // The items the drain's bound left unprocessed, once, on a worker.
  using OnDropped = std::function<void(const std::deque<T>& items)>;

  static constexpr std::chrono::nanoseconds kDefaultDrainBound = std::chrono::seconds(10);

  DispatchQueue(const Context& ctx, size_t capacity, int workers, Process process, OnPanic on_panic,
                OnDropped on_dropped = {}, std::chrono::nanoseconds drain_bound = kDefaultDrainBound)
      : ctx_(ctx),
        capacity_(capacity),
        drain_bound_(drain_bound),
        process_(std::move(process)),
        on_panic_(std::move(on_panic)),
        on_dropped_(std::move(on_dropped)) {
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
    done_ = ctx_.OnDone([this] { Close(); });
  }
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;
  ~DispatchQueue() {
    done_.Reset();
    Close();
    for (std::jthread& w : workers_) w.join();
  }

  // False when the queue is full or closed.
  bool Offer(T item) {
    {
      std::lock_guard lock{mu_};
      if (closed_ || queue_.size() >= capacity_) return false;
      queue_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  void Close() {
    {
      std::lock_guard lock{mu_};
      if (!closed_) drain_until_ = std::chrono::steady_clock::now() + drain_bound_;
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  void Work() {
    for (;;) {
      T item;
      std::deque<T> dropped;
      {
        std::unique_lock lock{mu_};
        cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;  // closed and drained
        if (closed_ && std::chrono::steady_clock::now() >= drain_until_) dropped.swap(queue_);
        if (dropped.empty()) {
          item = std::move(queue_.front());
          queue_.pop_front();
        }
      }
      if (!dropped.empty()) {
        if (on_dropped_) (void)Guard([&] { on_dropped_(dropped); });  // a report only
        return;
      }
      if (Status s = Guard([&] { process_(ctx_, item); }); !s && on_panic_) on_panic_(item, s.error());
    }
  }

  const Context ctx_;
  const size_t capacity_;
  const std::chrono::nanoseconds drain_bound_;
  const Process process_;
  const OnPanic on_panic_;
  const OnDropped on_dropped_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  std::chrono::steady_clock::time_point drain_until_;  // guarded by mu_: set by the first close
  std::vector<std::jthread> workers_;
  DoneCallback done_;  // last: unregistered before the rest goes
};

}  // namespace ostrel::channel
