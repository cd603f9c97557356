#include "lib/llm/stream.h"

#include "lib/runtime/worker_threads.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace ostrel::llm {

StreamEvents::StreamEvents(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

template <typename Ready>
bool StreamEvents::WaitWithContext(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                   const Context& ctx, Ready ready) {
  if (ready()) return true;
  // The wake-up takes mu_, so it is registered, and later dropped (which waits
  // for a wake-up in progress), without mu_ held. ctx.Done() is never asked
  // under mu_ either: it may fire a due deadline, and with it the wake-up, on
  // this thread.
  bool ended = false;  // guarded by mu_
  lock.unlock();
  DoneCallback wake = ctx.OnDone([this, &cv, &ended] {
    std::lock_guard guard{mu_};
    ended = true;
    cv.notify_all();
  });
  lock.lock();
  cv.wait(lock, [&] { return ready() || ended; });
  lock.unlock();
  wake.Reset();
  lock.lock();
  return ready();
}

// Every wake-up below comes after mu_ is released, so the woken thread does
// not wake only to wait for mu_. The producer's end is waited for before the
// queue goes, so no wake-up outlives it.
std::optional<StreamEvent> StreamEvents::Receive() {
  std::unique_lock lock{mu_};
  readable_.wait(lock, [&] { return !events_.empty() || closed_; });
  if (events_.empty()) return std::nullopt;
  StreamEvent ev = std::move(events_.front());
  events_.pop_front();
  lock.unlock();
  writable_.notify_one();
  return ev;
}

std::optional<StreamEvent> StreamEvents::Receive(const Context& ctx) {
  std::unique_lock lock{mu_};
  if (!WaitWithContext(lock, readable_, ctx, [&] { return !events_.empty() || closed_; })) {
    return std::nullopt;  // ctx ended first
  }
  if (events_.empty()) return std::nullopt;
  StreamEvent ev = std::move(events_.front());
  events_.pop_front();
  lock.unlock();
  writable_.notify_one();
  return ev;
}

bool StreamEvents::Send(const Context& ctx, StreamEvent event) {
  std::unique_lock lock{mu_};
  if (!WaitWithContext(lock, writable_, ctx, [&] { return events_.size() < capacity_ || closed_; })) {
    return false;  // ctx ended with the queue full
  }
  if (closed_) return false;
  events_.push_back(std::move(event));
  lock.unlock();
  readable_.notify_one();
  return true;
}

bool StreamEvents::TrySend(StreamEvent event) {
  {
    std::lock_guard lock{mu_};
    if (closed_ || events_.size() >= capacity_) return false;
    events_.push_back(std::move(event));
  }
  readable_.notify_one();
  return true;
}

void StreamEvents::Close() {
  {
    std::lock_guard lock{mu_};
    closed_ = true;
  }
  readable_.notify_all();
  writable_.notify_all();
}

namespace {

// The end of one producer's run, shared by the stream and the thread that
// runs it, so that the stream may go as soon as the run has ended.
struct ProducerEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;  // guarded by mu

  void Signal() {
    std::lock_guard lock{mu};
    ended = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock{mu};
    cv.wait(lock, [&] { return ended; });
  }
};

}  // namespace

// The iterator StartStream hands out: the producer, run on a producer thread,
// the queue, and the outcome, written once before `done_` is set.
class ProducerStream final : public StreamIterator {
 public:
  ProducerStream(const Context& parent, WorkerThreads& threads, StreamProducer produce, size_t capacity)
      : queue_(capacity) {
    auto [ctx, cancel] = WithCancel(parent);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
    threads.Run(
        [this, produce = std::move(produce)]() mutable {
          Run(produce);
          produce = nullptr;  // released before the stream may go, as a joined thread's would be
        },
        [end = end_] { end->Signal(); });
  }
  ProducerStream(const ProducerStream&) = delete;
  ProducerStream& operator=(const ProducerStream&) = delete;
  ~ProducerStream() override {
    Cancel();
    end_->Wait();
  }

  // StreamIterator
  void Cancel() override { std::call_once(cancel_once_, [this] { cancel_(); }); }
  StreamEvents& Events() override { return queue_; }
  StreamResult Result() override {
    std::unique_lock lock{mu_};
    done_cv_.wait(lock, [&] { return done_; });
    return result_;
  }

 private:
  void Run(const StreamProducer& produce) {
    StreamWriter writer(ctx_, queue_);
    StreamResult outcome;
    // The producer is an adapter's code; an exception from it must not take
    // the process down, and the consumer still needs its end of stream.
    try {
      outcome = produce(writer);
    } catch (const std::exception& e) {
      outcome = StreamResult{.error = Error(std::string("llm: stream producer failed: ") + e.what())};
      (void)writer.TryEmit(StreamEvent{.type = std::string(kEventError), .err = outcome.error});
      (void)writer.TryEmit(StreamEvent{.type = std::string(kEventDone)});
    } catch (...) {
      outcome = StreamResult{.error = Error("llm: stream producer failed: non-standard exception")};
      (void)writer.TryEmit(StreamEvent{.type = std::string(kEventError), .err = outcome.error});
      (void)writer.TryEmit(StreamEvent{.type = std::string(kEventDone)});
    }
    {
      std::lock_guard lock{mu_};
      result_ = std::move(outcome);
      done_ = true;
    }
    done_cv_.notify_all();
    queue_.Close();
  }

  Context ctx_ = Context::Background();  // the stream's own context
  CancelFunc cancel_;
  std::once_flag cancel_once_;
  StreamEventQueue queue_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;     // guarded by mu_
  StreamResult result_;   // guarded by mu_; final once done_
  std::shared_ptr<ProducerEnd> end_ = std::make_shared<ProducerEnd>();  // before the run starts
};

std::unique_ptr<StreamIterator> StartStream(const Context& ctx, WorkerThreads& threads, StreamProducer produce,
                                            size_t capacity) {
  return std::make_unique<ProducerStream>(ctx, threads, std::move(produce), capacity);
}

}  // namespace ostrel::llm
