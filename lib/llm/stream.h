#pragma once

// The stream half of the provider interface: the bounded event queue a stream
// delivers through, the StreamIterator every streaming provider hands out, and
// StartStream, which runs a producer function on one of the worker threads it
// is given, under the iterator contract below, so adapters only write the
// producing loop.
//
// Contract of every StreamIterator: events arrive in the order the provider
// produced them; a stream that runs to its end sends exactly one "done" as its
// last event, preceded by "usage" on success and by "error" on failure; the
// producer never drops an event while the consumer reads: it waits for a free
// slot or for cancellation; Result() may be called at any time and blocks
// until the producer has finished, and on failure returns a response carrying
// only the model name together with the error; Cancel() may be called any
// number of times from any thread. One consumer reads Events(); Result() and
// Cancel() may come from other threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/llm/message.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/worker_threads.h"

namespace ostrel::llm {

// Slots of a stream's event queue: the producer runs at most this far ahead of
// a slow consumer.
inline constexpr size_t kStreamQueueCapacity = 16;

// The receiving side of a stream's event queue. Safe from any thread; meant
// for one consumer.
class StreamEvents {
 public:
  StreamEvents(const StreamEvents&) = delete;
  StreamEvents& operator=(const StreamEvents&) = delete;

  // The next event; blocks until one is queued. nullopt once the queue is
  // closed and drained.
  std::optional<StreamEvent> Receive();
  // As Receive(), but also gives nullopt when `ctx` ends first (test
  // ctx.Done() to tell the two apart). Events stay queued for a later call.
  std::optional<StreamEvent> Receive(const Context& ctx);

  // Range-for over Receive(): `for (StreamEvent& ev : it->Events()) ...` ends
  // when the queue is closed and drained.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = StreamEvent;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    StreamEvent& operator*() { return *current_; }
    StreamEvent* operator->() { return &*current_; }
    Iterator& operator++() {
      current_ = events_->Receive();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return !current_.has_value(); }

   private:
    friend class StreamEvents;
    explicit Iterator(StreamEvents* events) : events_(events), current_(events->Receive()) {}
    StreamEvents* events_ = nullptr;
    std::optional<StreamEvent> current_;
  };
  Iterator begin() { return Iterator(this); }
  std::default_sentinel_t end() { return {}; }

 protected:
  explicit StreamEvents(size_t capacity);
  ~StreamEvents() = default;

  // Queues `event`, waiting for a free slot or the end of `ctx`. False when
  // the event was dropped: `ctx` ended with the queue full, or the queue is
  // closed. Once `ctx` has ended no call waits.
  bool Send(const Context& ctx, StreamEvent event);
  // Queues `event` only when a slot is free now.
  bool TrySend(StreamEvent event);
  // Ends the stream: queued events can still be received, then Receive gives
  // nullopt. Later sends are dropped.
  void Close();

 private:
  // Waits on `cv` until `ready()` holds or `ctx` ends; returns ready().
  template <typename Ready>
  bool WaitWithContext(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                       const Context& ctx, Ready ready);

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable readable_;  // an event was queued or the queue closed
  std::condition_variable writable_;  // a slot came free or the queue closed
  std::deque<StreamEvent> events_;    // guarded by mu_
  bool closed_ = false;               // guarded by mu_
};

// The queue with its producing side open. The producer owns it; consumers see
// it as StreamEvents.
class StreamEventQueue final : public StreamEvents {
 public:
  explicit StreamEventQueue(size_t capacity = kStreamQueueCapacity) : StreamEvents(capacity) {}
  using StreamEvents::Close;
  using StreamEvents::Send;
  using StreamEvents::TrySend;
};

// The end of a stream: the final response and, on failure, the error (the
// response then carries only the model name).
struct StreamResult {
  Response response;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

class StreamIterator {
 public:
  virtual ~StreamIterator() = default;
  // Cancels the producer's context. Any number of times, from any thread.
  virtual void Cancel() = 0;
  // The events, closed after the last one. Valid while the iterator lives.
  virtual StreamEvents& Events() = 0;
  // Blocks until the producer has finished; then always the same outcome.
  virtual StreamResult Result() = 0;
};

// What a producer function writes its events through.
class StreamWriter {
 public:
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // The stream's own context: derived from the caller's and also ended by
  // Cancel(). The producer stops reading from the provider once it has ended.
  const Context& context() const { return ctx_; }
  // Queues `event`, waiting for a free slot or the end of context(). False
  // when the event was dropped because the context ended first; once it has
  // ended, events are queued only where a slot is free.
  bool Emit(StreamEvent event) { return queue_.Send(ctx_, std::move(event)); }
  // Queues `event` only when a slot is free now.
  bool TryEmit(StreamEvent event) { return queue_.TrySend(std::move(event)); }

 private:
  friend class ProducerStream;
  StreamWriter(const Context& ctx, StreamEventQueue& queue) : ctx_(ctx), queue_(queue) {}
  const Context& ctx_;
  StreamEventQueue& queue_;
};

// A producing loop: reads the provider's stream, emits events (the "usage",
// "error" and "done" events included) and returns the final outcome.
using StreamProducer = std::function<StreamResult(StreamWriter& out)>;

// Starts `produce` on one of `threads` (a waiting one, or a new one), under
// a context derived from `ctx` that Cancel() ends. When
// `produce` returns, its outcome becomes Result() and then the event queue
// closes, so Result() can return while events are still queued. An
// exception from `produce` becomes the outcome's error, with "error" and
// "done" queued where slots are free.
// Destroying the iterator cancels the stream and waits for the producer,
// which must therefore honour context(). `threads` outlives the iterator.
std::unique_ptr<StreamIterator> StartStream(const Context& ctx, WorkerThreads& threads, StreamProducer produce,
                                            size_t capacity = kStreamQueueCapacity);

}  // namespace ostrel::llm
