#pragma once

// The workers of the HTTP front. A request runs on a worker from its whole
// head to its answer, and an open event stream holds its worker the whole
// time. A pool of a fixed size would let a few such streams stall every
// other request. This pool starts a
// worker whenever a connection finds none free, up to `max_workers`, and
// lets a worker above `min_workers` retire after `idle_retire` without work.
//
// Safe from any thread; the workers it owns are joined by Shutdown.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace ostrel::front {

class WorkerPool final : public httplib::TaskQueue {
 public:
  struct Options {
    size_t min_workers = 8;     // kept even when idle
    size_t max_workers = 1024;  // beyond them, connections wait for a free worker
    std::chrono::nanoseconds idle_retire = std::chrono::seconds(60);  // then a worker above min_workers ends
  };

  explicit WorkerPool(Options options);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Shutdown.
  ~WorkerPool() override;

  // httplib::TaskQueue. Queues `fn` and starts a worker when none is free;
  // false after Shutdown.
  bool enqueue(std::function<void()> fn) override;
  // Refuses new work, lets the workers finish what is queued and joins them.
  // Idempotent.
  void shutdown() override;

  // The workers running now.
  size_t workers() const;

 private:
  struct Worker {
    std::thread thread;
    bool done = false;  // guarded by mu_; set as the worker ends
  };

  // Starts one more worker. Requires: mu_ held.
  void StartLocked();
  void Loop(std::list<Worker>::iterator self);
  // Joins the workers that have ended. Requires: mu_ not held.
  void JoinEnded();

  const Options options_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::list<Worker> workers_;               // guarded by mu_
  size_t running_ = 0;                      // guarded by mu_; workers not done
  size_t idle_ = 0;                         // guarded by mu_; workers waiting for work
  bool shutdown_ = false;                   // guarded by mu_
};

}  // namespace ostrel::front
