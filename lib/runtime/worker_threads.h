#pragma once

// Threads for short pieces of work that must not wait for a thread to
// start: the model streams' producers, work a run starts beside its own.
// A thread whose work has ended waits a while for the next piece: handing
// work to a waiting thread costs a turn much less than starting one. As many
// threads as pieces run at once, the idle ones ending after a while; a
// thread that ends is joined by the next one to end, and every thread still
// there when the process exits is joined then. Safe from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace ostrel {

// The threads alive, and of them those waiting for work.
struct WorkerThreadCounts {
  size_t total = 0;
  size_t idle = 0;
};

class WorkerThreads {
 public:
  // A thread without work waits `idle` for the next piece before it ends.
  explicit WorkerThreads(std::chrono::nanoseconds idle = std::chrono::seconds(30)) : idle_wait_(idle) {}
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  // Wakes the waiting threads and joins every thread, a busy one once its
  // work has ended.
  ~WorkerThreads();

  // Runs `work` on a waiting thread, or on a new one, then `ended` (may be
  // empty). What `work` holds is released before `ended` runs, and the
  // thread counts as waiting by then, so that work started as soon as
  // `ended` told the last one's end finds it. Throws when no thread can be
  // started, and then neither runs.
  void Run(std::function<void()> work, std::function<void()> ended = {});

  WorkerThreadCounts CountsForTest();

 private:
  void Serve(std::list<std::jthread>::iterator self, std::function<void()> work, std::function<void()> ended);

  const std::chrono::nanoseconds idle_wait_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::pair<std::function<void()>, std::function<void()>>> work_;  // guarded by mu_
  std::list<std::jthread> threads_;  // the threads in Serve; guarded by mu_
  std::jthread retired_;             // the last thread that left Serve; guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  size_t total_ = 0;                 // threads alive; guarded by mu_
  size_t idle_ = 0;                  // of which wait for work; guarded by mu_
};

// The process's worker threads, made on first use.
WorkerThreads& SharedWorkerThreads();

}  // namespace ostrel
