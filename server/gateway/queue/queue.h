#pragma once

// The lane queue: every unit of agent work (a chat message, a scheduled run)
// is filed under a queue key and runs through one TaskRunner. Each distinct
// key has a first-in-first-out partition with a worker of its own, so the
// tasks of one key run strictly one after another, in arrival order, while
// different keys run side by side. With "main:" plus the session key as the
// key, the messages of one conversation are answered in order and never
// overlap.
//
// Admission never blocks: the main lane has a fixed number of slots counting
// its waiting and running tasks across all keys, and each partition holds at
// most a number of waiting tasks; a task beyond either limit is refused with
// kErrQueueOverloaded and gives back any slot it took. Keys without a lane
// prefix (the scheduler's) take no slot.
//
// Every task that was accepted reaches the done hook exactly once: after its
// run, or, when Close drops it before it ran, with kErrShuttingDown. A runner
// or hook that throws does not end its worker; the exception becomes the
// run's error. A partition whose worker has been idle for `idle_retire` is
// removed and its thread ends; the next task of that key makes a new one.
// At most `max_idle_workers` workers wait idle at once: a worker that finds
// its partition empty while that many already wait retires at once, so a
// burst of conversations leaves no thread behind for each of them. A key's
// tasks still run one after another in order: a partition retires only
// empty, and its next task starts a new worker.
//
// Safe from any thread. Runs execute on the queue's workers; the hooks are
// called from many workers at once and must be safe for concurrent use.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/gateway/domain/domain.h"

namespace ostrel::gateway::queue {

// The queue is closed.
inline constexpr Sentinel kErrShuttingDown{"server shutting down"};
// No free main-lane slot, or the key's partition is full.
inline constexpr Sentinel kErrQueueOverloaded{"queue overloaded"};

// Runs one task: reads its message, gives the task its output and returns
// the run's error. Implementations are called from many workers at once.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  [[nodiscard]] virtual Status Run(const Context& ctx, domain::Task& task) = 0;
};

// What callers of the queue see of it.
class LaneQueue {
 public:
  virtual ~LaneQueue() = default;
  // Refuses new tasks from now on, cancels the context of running tasks and
  // finishes every waiting task through the done hook with kErrShuttingDown
  // (on the calling thread, before returning). Does not wait for running
  // tasks. A second call does nothing.
  virtual void Close() = 0;
  // Files `message` under `queue_key` and returns the new run ID (32
  // lowercase hexadecimal characters). kErrShuttingDown after Close,
  // kErrQueueOverloaded beyond a limit; a refused task is never run and
  // reaches no hook. `ctx` is not used: a run never sees the context of the
  // request that queued it.
  [[nodiscard]] virtual Result<std::string> Enqueue(const Context& ctx, std::string_view queue_key,
                                                    domain::UnifiedMessage message) = 0;
};

inline constexpr int kDefaultMaxDepthPerPartition = 100;
inline constexpr int kDefaultMaxConcurrentMain = 4;
inline constexpr std::chrono::seconds kDefaultIdleRetire{60};
inline constexpr int kDefaultMaxIdleWorkers = 16;

struct Config {
  // Most tasks waiting in one partition (the running one not counted); zero
  // or negative: no limit.
  int max_depth_per_partition = kDefaultMaxDepthPerPartition;
  // Main-lane slots, counting waiting and running main-lane tasks; zero or
  // negative: no main-lane limit.
  int max_concurrent_main = kDefaultMaxConcurrentMain;
  // Called on the worker right before a task runs. May be empty.
  std::function<void(const domain::Task&)> on_task_start;
  // Called once per accepted task, on its worker right after the run (the
  // error absent on success), or from Close for a task dropped before it ran.
  // May be empty.
  std::function<void(const domain::Task&, const std::optional<Error>&)> on_task_done;

  // Tuning.
  // An idle worker retires after this long; zero or negative: never.
  std::chrono::nanoseconds idle_retire = kDefaultIdleRetire;
  // Most workers waiting idle at once; beyond, an idle worker retires at
  // once. Zero or negative: no bound.
  int max_idle_workers = kDefaultMaxIdleWorkers;
  // Where exceptions escaping a hook are logged.
  log::Logger logger = log::ForComponent("lane-queue");
};

// The lane queue with one worker thread per live partition.
class SequentialQueue final : public LaneQueue {
 public:
  // `runner` must outlive the queue. No worker exists until the first
  // Enqueue.
  SequentialQueue(TaskRunner& runner, Config config);
  SequentialQueue(const SequentialQueue&) = delete;
  SequentialQueue& operator=(const SequentialQueue&) = delete;
  // Close(), then waits for every worker (and so every running task) to end.
  ~SequentialQueue() override;

  // LaneQueue
  void Close() override;
  [[nodiscard]] Result<std::string> Enqueue(const Context& ctx, std::string_view queue_key,
                                            domain::UnifiedMessage message) override;

  // The number of live partitions (each with one worker).
  size_t PartitionCount() const;
  // Main-lane slots taken now.
  int MainSlotsTaken() const { return main_taken_.load(); }
  // Waits until PartitionCount() is `n`, at most `timeout`; whether it got
  // there.
  [[nodiscard]] bool WaitForPartitionCount(size_t n, std::chrono::nanoseconds timeout) const;

 private:
  struct Partition {
    explicit Partition(std::string k) : key(std::move(k)) {}
    const std::string key;
    std::mutex mu;
    std::condition_variable wake;
    std::deque<domain::Task> tasks;  // guarded by mu
    bool closed = false;             // guarded by mu
    std::jthread worker;             // set once, under the queue's mu_
  };

  void Work(Partition* p);
  // Under mu_ and p->mu: removes an idle, open partition from the table.
  // Returns the partition to destroy on the worker once no lock is held, or
  // null when the partition got work or was closed meanwhile.
  std::unique_ptr<Partition> TryRetire(Partition* p, std::jthread& previous);
  void RunTask(domain::Task& task);
  void Finish(const domain::Task& task, const std::optional<Error>& err);
  bool TakeMainSlot();
  void ReleaseMainSlot();

  TaskRunner& runner_;
  const Config config_;
  Context run_ctx_;
  CancelFunc cancel_run_ctx_;
  std::atomic<int> main_taken_{0};
  std::atomic<int> idle_workers_{0};  // workers waiting on an empty partition

  mutable std::mutex mu_;  // before any partition's mu
  mutable std::condition_variable parts_changed_;
  bool closed_ = false;                                                   // guarded by mu_
  std::unordered_map<std::string, std::unique_ptr<Partition>> parts_;    // guarded by mu_
  std::vector<std::unique_ptr<Partition>> closed_parts_;                 // guarded by mu_
  // The thread of the most recently retired worker; the next one to retire
  // (or the destructor) joins it, so at most one ended thread waits unjoined.
  std::jthread last_retired_;  // guarded by mu_
};

// A SequentialQueue over `runner` (which must outlive it).
std::unique_ptr<SequentialQueue> NewSequentialQueue(TaskRunner& runner, Config config = {});

// 16 bytes from the system's cryptographic random source as 32 lowercase
// hexadecimal characters.
std::string GenerateRunID();

}  // namespace ostrel::gateway::queue
