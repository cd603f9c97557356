#include "lib/runtime/worker_threads.h"

#include <tuple>

namespace ostrel {

WorkerThreads::~WorkerThreads() {
  std::list<std::jthread> running;
  std::jthread retired;
  {
    std::lock_guard lock{mu_};
    stopping_ = true;
    running = std::move(threads_);
    retired = std::move(retired_);
  }
  wake_.notify_all();
  // Joined as they go out of scope: idle ones at once, a busy one when its
  // work has ended.
}

void WorkerThreads::Run(std::function<void()> work, std::function<void()> ended) {
  std::unique_lock lock{mu_};
  if (idle_ > 0) {
    --idle_;  // that waiting thread takes it
    work_.emplace_back(std::move(work), std::move(ended));
    lock.unlock();  // the woken thread finds mu_ free
    wake_.notify_one();
    return;
  }
  ++total_;
  // The thread finds its own entry only after this lock is released.
  auto self = threads_.emplace(threads_.end());
  try {
    *self = std::jthread([this, self, work = std::move(work), ended = std::move(ended)]() mutable {
      Serve(self, std::move(work), std::move(ended));
    });
  } catch (...) {  // no thread: nothing of this work is left behind
    threads_.erase(self);
    --total_;
    throw;
  }
}

WorkerThreadCounts WorkerThreads::CountsForTest() {
  std::lock_guard lock{mu_};
  return {.total = total_, .idle = idle_};
}

void WorkerThreads::Serve(std::list<std::jthread>::iterator self, std::function<void()> work,
                          std::function<void()> ended) {
  for (;;) {
    work();
    work = nullptr;  // what the work holds goes before its end is told
    {
      std::lock_guard lock{mu_};
      ++idle_;
    }
    if (ended) ended();
    ended = nullptr;
    std::unique_lock lock{mu_};
    if (!wake_.wait_for(lock, idle_wait_, [&] { return stopping_ || !work_.empty(); }) || work_.empty()) {
      --idle_;
      --total_;
      if (stopping_) return;  // the destructor holds this thread and joins it
      // This thread becomes the retired one; the one retired before it,
      // which has left its loop, is joined here.
      std::jthread previous = std::move(retired_);
      retired_ = std::move(*self);
      threads_.erase(self);
      lock.unlock();
      return;  // `previous` is joined on the way out
    }
    std::tie(work, ended) = std::move(work_.front());
    work_.pop_front();
  }
}

WorkerThreads& SharedWorkerThreads() {
  static WorkerThreads threads;
  return threads;
}

}  // namespace ostrel
