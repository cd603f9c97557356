#include "server/front/worker_pool.h"

#include <cstdio>
#include <iterator>
#include <utility>

#include "lib/runtime/guard.h"

namespace ostrel::front {

WorkerPool::WorkerPool(Options options) : options_(options) {
  std::lock_guard lock{mu_};
  for (size_t i = 0; i < options_.min_workers && i < options_.max_workers; ++i) StartLocked();
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::StartLocked() {
  workers_.emplace_back();
  auto self = std::prev(workers_.end());
  ++running_;
  // The new worker waits for mu_, held here, before it looks at anything.
  self->thread = std::thread([this, self] { Loop(self); });
}

bool WorkerPool::enqueue(std::function<void()> fn) {
  JoinEnded();
  std::lock_guard lock{mu_};
  if (shutdown_) return false;
  jobs_.push_back(std::move(fn));
  // Every waiting worker may already be promised to an earlier job.
  if (idle_ < jobs_.size() && running_ < options_.max_workers) StartLocked();
  wake_.notify_one();
  return true;
}

void WorkerPool::shutdown() {
  std::list<Worker> all;
  {
    std::lock_guard lock{mu_};
    shutdown_ = true;
    all.splice(all.end(), workers_);
  }
  wake_.notify_all();
  for (Worker& w : all) w.thread.join();
}

size_t WorkerPool::workers() const {
  std::lock_guard lock{mu_};
  return running_;
}

void WorkerPool::Loop(std::list<Worker>::iterator self) {
  std::unique_lock lock{mu_};
  for (;;) {
    ++idle_;
    const bool woken = wake_.wait_for(lock, options_.idle_retire, [&] { return !jobs_.empty() || shutdown_; });
    --idle_;
    if (jobs_.empty()) {
      if (shutdown_) break;
      if (!woken && running_ > options_.min_workers) break;  // idle for idle_retire
      continue;
    }
    std::function<void()> fn = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    // A connection handler that throws must not take the worker with it.
    if (Status st = Guard(fn, "http worker panic"); !st) {
      std::fprintf(stderr, "ostrel-server: %s\n", st.error().message().c_str());
    }
    lock.lock();
  }
  --running_;
  self->done = true;
}

void WorkerPool::JoinEnded() {
  std::list<Worker> ended;
  {
    std::lock_guard lock{mu_};
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done) ended.splice(ended.end(), workers_, it);
      it = next;
    }
  }
  // Each has set `done` as its last step under mu_; the join waits only for
  // its thread to leave.
  for (Worker& w : ended) w.thread.join();
}

}  // namespace ostrel::front
